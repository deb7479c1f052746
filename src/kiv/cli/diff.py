"""``diff A B``: two drivers' facts and options side by side, where they differ.

What is compared comes from ``kiv.facts.diff``: the facts that differ, then per kind
of option the options only one driver has and the options both have whose default,
type, allowed values, minimum, maximum (or any other attribute but the description)
differ.

``--json`` prints ``kiv.facts.diff``'s object with the drivers' positions added::

    {"names": ["GTiff", "COG"], "positions": [2, 3], "same": false,
     "facts": {"openable": [true, false], ...},
     "other": {"LIBTIFF": ["...", null], ...},
     "options": {"dataset": {"only_a": [...], "only_b": [...],
                             "differ": {"COMPRESS": {"default": [null, "LZW"],
                                                     "values": [[...], [...]]}}},
                 ...}}

A difference is what the command reports, not a failure: it exits 0 either way
(``"same"`` tells them apart).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping, Sequence
from typing import Any

from kiv.cli import _common, _text

NOT_APPLICABLE = "n/a"  # a fact for the other kind of driver (raster or vector)
INDENT = "  "
# Facts that say which driver it is rather than what it does: they head the output
# for both drivers instead of appearing among the differences.
IDENTITY = ("long_name", "help")


def _option_text(value: Any) -> str:
    if value is None:
        return "-"
    return _text.cell(value) or '""'


def fact_rows(
    found: Mapping[str, Any], facts_a: Mapping[str, Any], facts_b: Mapping[str, Any]
) -> list[tuple[str, str, str]]:
    """(label, text of A, text of B) of the facts and metadata items that differ.

    The driver's long name and help page are left out: ``identity`` gives them.
    """
    from kiv.facts import FACTS

    rows = []
    for fact in FACTS:
        if fact.key in found["facts"] and fact.key not in IDENTITY:
            texts = [
                _text.fact_text(fact.form, value) if fact.key in own else NOT_APPLICABLE
                for value, own in zip(
                    found["facts"][fact.key], (facts_a, facts_b), strict=True
                )
            ]
            rows.append((fact.label, *texts))
    for item, (a, b) in found["other"].items():
        rows.append((item, _text.fact_text("text", a), _text.fact_text("text", b)))
    return rows


def identity(pos: int, facts: Mapping[str, Any]) -> tuple[str, str | None, int, Any]:
    """What heads the output for a driver: name, long name, position, help page."""
    return (facts["name"], facts.get("long_name"), pos, facts.get("help"))


def option_rows(changes: Mapping[str, Mapping[str, list]]) -> list[tuple[str, ...]]:
    """(option, attribute, A, B) per differing attribute; the name on its first row."""
    return [
        (name if k == 0 else "", attr, _option_text(a), _option_text(b))
        for name, attrs in changes.items()
        for k, (attr, (a, b)) in enumerate(attrs.items())
    ]


def _counts(entry: Mapping[str, Any], names: Sequence[str]) -> list[str]:
    parts = []
    for side, name in zip(("only_a", "only_b"), names, strict=True):
        if entry[side]:
            parts.append(f"{len(entry[side])} only in {name}")
    if entry["differ"]:
        parts.append(f"{len(entry['differ'])} in both that differ")
    return parts


# --- text --------------------------------------------------------------------------


def _longest_piece(texts: Sequence[str]) -> int:
    # Wrapped to width 1, a text falls into its unbreakable pieces.
    return max((len(p) for t in texts for p in _text.wrap(t, 1)), default=0)


def _share(room: int, a: Sequence[str], b: Sequence[str]) -> list[int]:
    """Widths of two side-by-side columns that share ``room`` characters.

    Each gets half, or its longest unbreakable piece when both such pieces fit,
    and no more than its widest text: what one does not need goes to the other.
    """
    natural = [max((len(t) for t in col), default=0) for col in (a, b)]
    least = [_longest_piece(col) for col in (a, b)]
    wa = max(room // 2, least[0])
    if sum(least) <= room:
        wa = min(wa, room - least[1])
    wa = min(wa, natural[0])
    wb = min(room - wa, natural[1])
    wa = min(natural[0], room - wb)
    return [max(1, wa), max(1, wb)]


def _side_by_side(
    head: Sequence[str],
    rows: Sequence[Sequence[str]],
    leading: Sequence[int],
    total: int,
) -> list[str]:
    """Indented table lines; the last two columns share what the others leave.

    ``leading`` are the wrap limits of the other columns (0: no limit).
    """
    used = len(INDENT)
    for k, limit in enumerate(leading):
        natural = max([len(head[k]), *(len(r[k]) for r in rows)])
        used += (min(natural, limit) if limit else natural) + 2
    room = max(20, total - used - 2)
    n = len(leading)
    limits = [*leading, *_share(room, [r[n] for r in rows], [r[n + 1] for r in rows])]
    return [INDENT + line for line in _text.wrapped_table(head, rows, limits)]


def _pairs(rows: Sequence[tuple[str, str]], total: int) -> list[str]:
    """Indented label / text lines, the text wrapped to the rest of the width."""
    label = max(len(r[0]) for r in rows)
    room = max(30, total - len(INDENT) - label - 2)
    return [
        INDENT + line for line in _text.wrapped_table(["", ""], rows, [0, room])[1:]
    ]


def text_lines(
    found: Mapping[str, Any],
    heading: list[tuple[str, str | None, int, Any]],
    fact_table: list[tuple[str, str, str]],
    total: int,
) -> list[str]:
    from kiv.facts import option_label

    name_a, name_b = found["names"]
    rows = [
        (name, ", ".join(p for p in (long, f"position {pos}", url) if p))
        for name, long, pos, url in heading
    ]
    lines = [line.removeprefix(INDENT) for line in _pairs(rows, total)]
    if found["same"]:
        return [*lines, "", "No difference."]
    if fact_table:
        lines += ["", f"Facts that differ ({len(fact_table)})"]
        lines += _side_by_side(["FACT", name_a, name_b], fact_table, [26], total)
    for kind, entry in found["options"].items():
        counts = ", ".join(_counts(entry, [name_a, name_b]))
        lines += ["", f"{option_label(kind)}: {counts}"]
        only = [
            (f"only in {name}", ", ".join(entry[side]))
            for side, name in (("only_a", name_a), ("only_b", name_b))
            if entry[side]
        ]
        if only:
            lines += _pairs(only, total)
        if entry["differ"]:
            if only:
                lines.append("")
            head = ["OPTION", "ATTRIBUTE", name_a, name_b]
            lines += _side_by_side(head, option_rows(entry["differ"]), [30, 0], total)
    return lines


# --- HTML --------------------------------------------------------------------------


def html_page(
    found: Mapping[str, Any],
    heading: list[tuple[str, str | None, int, Any]],
    fact_table: list[tuple[str, str, str]],
) -> str:
    import html  # imported here: only HTML output needs it

    from kiv._algos.geo import gdata
    from kiv.facts import option_label

    esc = html.escape
    name_a, name_b = found["names"]
    drivers = gdata.KIVHTMLTable(3, 1)
    drivers.add_head(["Driver", "Long name", "Position", "Help page"])
    for row in heading:
        drivers.add_row(row)
    parts: list[Any] = [
        f'<h1>{esc(name_a)} <span class="long-name">and</span> {esc(name_b)}</h1>',
        drivers,
    ]
    if found["same"]:
        parts.append('<p class="note kiv-same">No difference.</p>')
    if fact_table:
        parts.append("<h2>Facts that differ</h2>")
        table = gdata.KIVHTMLTable(2, 1)
        table.add_head(["Fact", name_a, name_b])
        for row in fact_table:
            table.add_row(row)
        parts.append(table)
    for kind, entry in found["options"].items():
        parts.append(f'<h2 class="kiv-kind">{esc(option_label(kind))}</h2>')
        counts = _counts(entry, [name_a, name_b])
        parts.append(f'<p class="note">{esc(", ".join(counts))}</p>')
        only = [
            (f"only in {name}", len(entry[side]), ", ".join(entry[side]))
            for side, name in (("only_a", name_a), ("only_b", name_b))
            if entry[side]
        ]
        if only:
            table = gdata.KIVHTMLTable(2, 1)
            table.add_head(["", "Count", "Options"])
            for row in only:
                table.add_row(row)
            parts.append(table)
        if entry["differ"]:
            table = gdata.KIVHTMLTable(2, 2)
            table.add_head(["Option", "Attribute", name_a, name_b])
            for row in option_rows(entry["differ"]):
                table.add_row(row)
            parts.append(table)
    return gdata.page(f"{name_a} and {name_b} — GDAL drivers compared", parts)


# --- the command -------------------------------------------------------------------


def run(args: argparse.Namespace) -> int:
    from kiv import facts as facts_module

    stats = _common.statistics()
    pos_a, a = _common.resolve(stats, args.a)
    pos_b, b = _common.resolve(stats, args.b)
    diff = facts_module.diff(a, b)
    found = {"names": diff["names"], "positions": [pos_a, pos_b], **diff}
    status = 1 if args.exit_code and not found["same"] else 0
    if args.json:
        _common.print_json(found)
        return status
    facts_a, facts_b = facts_module.driver_facts(a), facts_module.driver_facts(b)
    heading = [identity(pos_a, facts_a), identity(pos_b, facts_b)]
    fact_table = fact_rows(found, facts_a, facts_b)
    if args.html:
        _common.write(args.html, html_page(found, heading, fact_table))
        return status
    lines = text_lines(found, heading, fact_table, _text.width())
    sys.stdout.write("".join(line + "\n" for line in lines))
    return status


DESCRIPTION = (
    "Compare two drivers: the facts that differ (what they are, "
    "what they can do, what they write; n/a for a fact of the other kind of "
    "driver), and per kind of option the options only one of them has and "
    "the options both have whose default, type, allowed values, minimum or "
    "maximum differ. A difference is not a failure: the exit code is 0 "
    'either way (--json says "same": true or false), unless --exit-code asks '
    "for 1 when the drivers differ, as git diff --exit-code does."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    _common.driver_argument(parser, "a", "A")
    _common.driver_argument(parser, "b", "B")
    output_options(parser, "print a JSON object (see kiv.facts.diff)")
    parser.add_argument(
        "--exit-code",
        action="store_true",
        help="exit with 1 when the drivers differ (0 when they are the same)",
    )
    parser.set_defaults(func=run)
