"""``check NAME [--dataset|--layer|--open] OPTION=VALUE ...``: options validated
against a driver, one kind at a time or a whole write in one call.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

from kiv.cli import _common, _text, _trial

KIND_FLAGS = {"--dataset": "dataset", "--layer": "layer", "--open": "open"}


class Checked(NamedTuple):
    """One kind of option checked: what passed, the notes, the problems."""

    kind: str
    options: dict[str, Any]
    notes: list[str]
    problems: list[Any]  # kiv.options.Problem
    valid: list[str]


def parse_assignments(
    parser: argparse.ArgumentParser,
    items: Sequence[str],
    before: Mapping[str, str] | None = None,
):
    """The OPTION=VALUE items as a mapping; a name given twice is refused (GDAL's
    tools would read the first and drop the other without a word).
    """
    chosen: dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"expected OPTION=VALUE, got {item!r}")
        for seen in (chosen, before or {}):
            if name in seen:
                raise _common.UserError(
                    f"{name} given twice ({name}={seen[name]} and {item}): GDAL "
                    "would read only the first; give it once"
                )
        chosen[name] = value
    return chosen


def _chosen(table: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    return {n: attrs["current"] for n, attrs in table.items() if "current" in attrs}


def groups(args: argparse.Namespace) -> list[tuple[str | None, list[str]]]:
    """The OPTION=VALUE items by the kind flag before them, in the order given.

    Items before any kind flag come first, under None. A flag followed by no item
    still counts: its kind is shown. Read from the words of the command line, as
    argparse keeps no order between positionals and flags.
    """
    words = list(getattr(args, "argv", None) or [])
    takes_value = args.parser.get_default("value_options") or frozenset()
    for at, word in enumerate(words):  # the command's own words follow its name
        if word == "check" and (at == 0 or words[at - 1] != "--defaults"):
            words = words[at + 1 :]
            break
    else:
        words = []
    out: list[tuple[str | None, list[str]]] = [(None, [])]
    seen_name = False
    only_positionals = False
    skip = False
    for word in words:
        if skip:
            skip = False
        elif not only_positionals and word == "--":
            only_positionals = True
        elif not only_positionals and word in KIND_FLAGS:
            out.append((KIND_FLAGS[word], []))
        elif not only_positionals and word.startswith("-") and len(word) > 1:
            skip = "=" not in word and word in takes_value
        elif not seen_name:
            seen_name = True
        else:
            out[-1][1].append(word)
    return [(kind, items) for kind, items in out if kind is not None or items]


def infer_kind(checker, names: Sequence[str]) -> tuple[str, str | None]:
    """The kind of option meant without a flag, and a note when it is not the default.

    Dataset creation options, unless the driver has layer creation options and
    every name known to it is one of those and none a dataset creation option (or
    it has no dataset creation options at all). Names of both kinds, or names that
    are both, are for the user to sort out.
    """
    d, tables = checker.driver, checker.tables
    if "layer" not in tables:
        return "dataset", None
    bare = [n[1:] if n.startswith("@") and len(n) > 1 else n for n in names]
    in_dataset = [n for n in bare if checker.canonical("dataset", n)]
    in_layer = [n for n in bare if checker.canonical("layer", n)]
    both = [n for n in in_dataset if n in in_layer]
    ask = "give --dataset or --layer"
    if both:
        what = (
            "is both a dataset and a layer creation option"
            if len(both) == 1
            else "are both dataset and layer creation options"
        )
        raise _common.UserError(f"{d.name}: {', '.join(both)} {what}: {ask}")
    if in_dataset and in_layer:
        raise _common.UserError(
            f"{d.name}: dataset creation option(s) {', '.join(in_dataset)} and layer "
            f"creation option(s) {', '.join(in_layer)} given together: {ask}, one "
            "kind at a time"
        )
    if in_layer or (not in_dataset and not tables.get("dataset") and tables["layer"]):
        return "layer", (
            f"{d.name}: checked as layer creation options (--dataset for dataset "
            "creation options)"
        )
    return "dataset", None


def plan(args, checker) -> tuple[dict[str, dict[str, str]], list[str]]:
    """``({kind: {name: value}}, notes)``: the items of each kind to check.

    Items given before any flag take the kind of the only flag given, or else the
    kind ``infer_kind`` finds for them.
    """
    found = groups(args)
    if not getattr(args, "argv", None):  # called without the command line's words
        kinds = dict.fromkeys(args.kinds or [])
        found = [(None, list(args.options))] + [(k, []) for k in kinds]
    flagged = {kind for kind, _ in found if kind is not None}
    wanted: dict[str, dict[str, str]] = {}
    notes: list[str] = []
    for kind, words in found:
        given = parse_assignments(args.parser, words)
        if kind is None and len(flagged) == 1:
            kind = next(iter(flagged))
        elif kind is None:
            kind, inferred = infer_kind(checker, list(given))
            notes += [inferred] if inferred else []
        parse_assignments(args.parser, words, wanted.get(kind))
        wanted.setdefault(kind, {}).update(given)
    if not wanted:
        wanted["dataset"] = {}
    from kiv import facts

    order = [k.key for k in facts.OPTION_KINDS]
    return {k: wanted[k] for k in sorted(wanted, key=order.index)}, notes


def check_kind(checker, kind: str, given: Mapping[str, str]) -> Checked:
    """Check one kind's items; the valid ones become the driver's chosen values."""
    from kiv import facts

    d = checker.driver
    if kind not in checker.tables:
        raise _common.UserError(f"{d.name} has no {facts.option_label(kind).lower()}")
    taken, notes, problems = checker.check(kind, given)
    rows = checker.tables[kind]
    # Names outside the table (NITF's BLOCKA_*, @ names, the open options GDAL
    # handles for every driver) have no row to hold a chosen value.
    outside = {k: v for k, v in taken.items() if k not in rows}
    module = _common.module()
    try:
        d._set_opts_(rows, **{k: v for k, v in taken.items() if k not in outside})
    except module.error.FormatError as exc:  # pragma: no cover - validated above
        raise _common.UserError(str(exc)) from None
    chosen = {**_chosen(rows), **outside}
    return Checked(kind, chosen, notes, problems, list(rows))


def as_json(d, results: Sequence[Checked], notes: Sequence[str]) -> dict[str, Any]:
    """The one object ``--json`` prints, on success and on refusal alike.

    For one kind: ``kind`` is its key and ``options`` maps names to values. For a
    whole write (several kinds): ``kind`` lists the keys and ``options`` maps each
    to its names and values. Each problem also names its kind.
    """
    problems = [
        {
            "kind": r.kind,
            "name": p.name,
            "value": _text.shown_value(p.value),
            "expected": p.expected,
            "hint": p.hint,
        }
        for r in results
        for p in r.problems
    ]
    one = len(results) == 1
    return {
        "driver": d.name,
        "kind": results[0].kind if one else [r.kind for r in results],
        "options": results[0].options if one else {r.kind: r.options for r in results},
        "notes": [*notes, *(n for r in results for n in r.notes)],
        "problems": problems,
        "ok": not problems,
    }


def print_text(results: Sequence[Checked]) -> None:
    """The chosen options as GDAL receives them; a heading per kind when several."""
    from kiv import facts
    from kiv._algos.geo.base import format_options

    out = []
    for r in results:
        try:
            texts = format_options(r.options)
        except ValueError as exc:
            raise _common.UserError(str(exc)) from None
        if len(results) > 1:
            out.append(f"{facts.option_label(r.kind)}:")
            texts = ["  " + text for text in texts]
        out += texts
    sys.stdout.write("".join(line + "\n" for line in out))


def refusal(d, results: Sequence[Checked]) -> list[str]:
    """The error lines of every problem found, all kinds together."""
    from kiv import options

    lines = []
    for r in results:
        if r.problems:
            error = options.OptionError(r.problems, d.name, r.kind, r.valid)
            lines += error.lines()
    return lines


def run(args: argparse.Namespace) -> int:
    from kiv import options

    _, d = _common.resolve(_common.statistics(), args.name)
    checker = options.DriverOptions(d)
    wanted, notes = plan(args, checker)
    results = [check_kind(checker, k, v) for k, v in wanted.items()]
    trying = _trial.wanted(args)
    refused = any(r.problems for r in results)
    if args.json and (refused or not trying):
        _common.print_json(as_json(d, results, notes))
        return 1 if refused else 0
    if refused:
        raise _common.UserError(refusal(d, results))
    for note in [*notes, *(n for r in results for n in r.notes)]:
        _common.note(note)
    if not trying:
        print_text(results)
        return 0
    if args.try_ and len(results) > 1:
        raise _common.UserError(
            "--try tries one kind of option at a time: give the items after one of "
            "--dataset, --layer or --open"
        )
    if len(results) > 1:  # --gdal-args of a whole write: one line, ogr2ogr's flags
        print(_trial.whole_write_args(d, [(r.kind, r.options) for r in results]))
        return 0
    status = 0
    for r in results:
        status = max(status, _trial.run(args, d, r.kind, r.options))
    return status


DESCRIPTION = (
    "Check options, names and values, against a driver and print "
    "the options then chosen, configured defaults included, as GDAL receives "
    "them. Names match in any case; each value is checked against the option's "
    "documented type, GDAL's own check has the last word, and every problem is "
    "reported. The items after --dataset, --layer or --open are of that kind, so "
    "a whole write is checked in one call (as ogr2ogr's -dsco, -lco and -oo); "
    "items before any flag are dataset creation options, or layer creation "
    "options when every name is one of those and none a dataset creation option."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    _common.driver_argument(parser)
    parser.add_argument("options", metavar="OPTION=VALUE", nargs="*", default=[])
    for flag, kind in KIND_FLAGS.items():
        what = "creation options" if kind != "open" else "options"
        parser.add_argument(
            flag,
            dest="kinds",
            action="append_const",
            const=kind,
            help=f"the items after it are {kind} {what}",
        )
    parser.set_defaults(kinds=None)
    parser.add_argument(
        "--json",
        action="store_true",
        help="print one JSON object: driver, kind, options, notes, problems, ok",
    )
    parser.set_defaults(func=run, parser=parser)
    trial_values = _trial.declare(parser)
    common = parser.get_default("value_options") or frozenset()
    parser.set_defaults(value_options=common | trial_values)
