"""``check NAME OPTION=VALUE ...``: options validated against a driver."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping, Sequence
from typing import Any

from kiv.cli import _common, _trial


def parse_assignments(parser: argparse.ArgumentParser, items: Sequence[str]):
    chosen: dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"expected OPTION=VALUE, got {item!r}")
        chosen[name] = value
    return chosen


def _chosen(table: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    return {n: attrs["current"] for n, attrs in table.items() if "current" in attrs}


def _note(text: str) -> None:
    sys.stderr.write(f"{_common.PROG}: note: {text}\n")


def infer_kind(d, tables, items, names: Sequence[str]) -> tuple[str, str | None]:
    """The kind of option meant without a flag, and a note when it is not the default.

    Dataset creation options, unless the driver has layer creation options and
    every name known to it is one of those and none a dataset creation option (or
    it has no dataset creation options at all). Names of both kinds, or names that
    are both, are for the user to sort out.
    """
    from kiv import options

    if "layer" not in tables:
        return "dataset", None
    dataset = options._table(tables, items, "dataset")
    layer = options._table(tables, items, "layer")
    in_dataset = [n for n in names if dataset.lookup(n)]
    in_layer = [n for n in names if layer.lookup(n)]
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
    if in_layer or (not in_dataset and not dataset.table and layer.table):
        return "layer", (
            f"{d.name}: checked as layer creation options (--dataset for dataset "
            "creation options)"
        )
    return "dataset", None


def run(args: argparse.Namespace) -> int:
    from kiv import facts, options

    given = parse_assignments(args.parser, args.options)
    _, d = _common.resolve(_common.statistics(), args.name)
    tables, items = options._tables(d)
    kind, inferred = args.kind, None
    if kind is None:
        kind, inferred = infer_kind(d, tables, items, list(given))
    label = facts.option_label(kind).lower()
    if kind not in tables:
        raise _common.UserError(f"{d.name} has no {label}")
    try:
        checked = options._validated(d, tables, items, kind, given)
    except options.OptionError as exc:
        raise _common.UserError("\n".join(exc.lines())) from None
    for note in ([inferred] if inferred else []) + checked.notes:
        _note(note)
    table = tables[kind]
    # Names of a pattern (NITF's BLOCKA_*) have no row of their own in the table.
    patterned = {k: v for k, v in checked.options.items() if k not in table}
    module = _common.module()
    try:
        d._set_opts_(
            table, **{k: v for k, v in checked.options.items() if k not in patterned}
        )
    except module.error.FormatError as exc:  # pragma: no cover - validated above
        raise _common.UserError(str(exc)) from None
    chosen = {**_chosen(table), **patterned}
    if _trial.wanted(args):
        return _trial.run(args, d, kind, chosen)
    if args.json:
        _common.print_json(chosen)
        return 0
    from kiv._algos.geo.base import format_options

    try:
        texts = format_options(chosen)
    except ValueError as exc:
        raise _common.UserError(str(exc)) from None
    sys.stdout.write("".join(text + "\n" for text in texts))
    return 0


DESCRIPTION = (
    "Check options, names and values, against a driver and print "
    "the options then chosen, configured defaults included, as GDAL receives "
    "them. Names match in any case; each value is checked against the option's "
    "documented type, and every problem is reported. Without a flag, dataset "
    "creation options, or layer creation options when every name is one of "
    "those and none a dataset creation option."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    parser.add_argument(
        "name", metavar="NAME", help="short name (any case) or position"
    )
    parser.add_argument("options", metavar="OPTION=VALUE", nargs="*")
    kind = parser.add_mutually_exclusive_group()
    kind.add_argument(
        "--dataset",
        dest="kind",
        action="store_const",
        const="dataset",
        help="check dataset creation options",
    )
    kind.add_argument(
        "--layer",
        dest="kind",
        action="store_const",
        const="layer",
        help="check layer creation options",
    )
    kind.add_argument(
        "--open",
        dest="kind",
        action="store_const",
        const="open",
        help="check open options",
    )
    parser.set_defaults(kind=None)
    parser.add_argument("--json", action="store_true", help="print a JSON object")
    _trial.declare(parser)
    parser.set_defaults(func=run, parser=parser)
