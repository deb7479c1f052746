"""Plain-text tables for the terminal."""

from __future__ import annotations

import re
import shutil
from collections.abc import Iterable, Mapping, Sequence
from itertools import zip_longest
from typing import Any

# Keys of an option's attributes that have columns of their own.
OPTION_KEYS = ("type", "default", "value", "current", "description")

# A word, or the part of a word up to and including a comma: lines break between
# words and after commas, never inside a name or a value.
_PIECE = re.compile(r"[^\s,]*,|[^\s,]+")


def width() -> int:
    """The terminal width (COLUMNS when set), at least 60."""
    return max(60, shutil.get_terminal_size((100, 24)).columns)


def wrap(text: str, limit: int) -> list[str]:
    """Lines of ``text`` at most ``limit`` wide, broken at spaces and after commas.

    A piece longer than the limit stays whole on a line of its own: overflowing
    reads better than a name or a value cut in two.
    """
    lines: list[str] = []
    line = ""
    for word in text.split():
        for k, piece in enumerate(_PIECE.findall(word)):
            joiner = "" if k else " "
            if not line:
                line = piece
            elif len(line) + len(joiner) + len(piece) <= limit:
                line += joiner + piece
            else:
                lines.append(line)
                line = piece
    if line:
        lines.append(line)
    return lines


def table(head: Sequence[str], rows: Iterable[Sequence[str]]) -> list[str]:
    """Lines of a table with left-aligned columns two spaces apart."""
    rows = [list(head), *(list(r) for r in rows)]
    widths = [max(len(r[k]) for r in rows) for k in range(len(head))]
    return [
        "  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip()
        for row in rows
    ]


def wrapped_table(
    head: Sequence[str], rows: Iterable[Sequence[str]], limits: Sequence[int]
) -> list[str]:
    """Lines of a table whose cells wrap at per-column widths (0: no limit).

    A cell's line breaks separate paragraphs, each wrapped on its own. A column is
    as wide as its widest line, so a piece that overflows its limit widens it.
    """
    rows = [list(r) for r in rows]
    cells = [
        [
            [
                part
                for paragraph in text.split("\n")
                for part in (wrap(paragraph, limit) if limit else [paragraph])
            ]
            or [""]
            for text, limit in zip(row, limits, strict=True)
        ]
        for row in rows
    ]
    widths = [
        max([len(title), *(len(part) for row in cells for part in row[k])])
        for k, title in enumerate(head)
    ]
    lines = ["  ".join(t.ljust(w) for t, w in zip(head, widths, strict=True)).rstrip()]
    for row in cells:
        for parts in zip_longest(*row, fillvalue=""):
            lines.append(
                "  ".join(
                    p.ljust(w) for p, w in zip(parts, widths, strict=True)
                ).rstrip()
            )
    return lines


def cell(value: Any) -> str:
    """One value as table text: lists joined with commas, spaces collapsed."""
    if value is None:
        return ""
    if value is True:
        return "YES"
    if value is False:
        return "NO"
    if isinstance(value, (list, tuple)):
        return ", ".join(cell(v) for v in value)
    return " ".join(str(value).split())


def yes(flag: Any) -> str:
    """A capability in text: yes, no, or unknown where GDAL does not say."""
    if flag is None:
        return "unknown"
    return "yes" if flag else "no"


def fact_text(form: str, value: Any) -> str:
    """A driver fact as text, by its form (see ``kiv.facts.Fact``); ``-`` for none."""
    if form == "flag":
        return yes(value)
    if isinstance(value, list):
        return (" " if form == "words" else ", ").join(value) if value else "-"
    return "-" if value is None else " ".join(str(value).split())


def extras(attrs: Mapping[str, Any]) -> dict[str, Any]:
    """An option's attributes that have no column of their own."""
    return {k: v for k, v in attrs.items() if k not in OPTION_KEYS}


def option_lines(options: Mapping[str, Mapping[str, Any]], total: int) -> list[str]:
    """Lay out an option table as text lines, indented by two spaces.

    Name, type and default (and the chosen value, when any option has one) are
    columns; the description column takes the rest of the width and also lists
    the allowed values and the other attributes.
    """
    with_current = any("current" in attrs for attrs in options.values())
    head = ["NAME", "TYPE", "DEFAULT"] + (["CURRENT"] if with_current else [])
    head.append("DESCRIPTION")
    rows = []
    for name, attrs in options.items():
        about = [cell(attrs.get("description"))]
        if attrs.get("value"):
            about.append("Values: " + cell(attrs["value"]))
        about += [f"{k}: {cell(v)}" for k, v in extras(attrs).items()]
        row = [name, cell(attrs.get("type")), cell(attrs.get("default"))]
        if with_current:
            row.append(cell(attrs.get("current")))
        row.append("\n".join(text for text in about if text))
        rows.append(row)
    limits = [30, 16, 12] + ([12] if with_current else [])
    used = 2  # the indent
    for k, limit in enumerate(limits):
        natural = max([len(head[k]), *(len(r[k]) for r in rows)])
        used += min(natural, limit) + 2
    limits.append(max(30, total - used))
    return ["  " + line for line in wrapped_table(head, rows, limits)]
