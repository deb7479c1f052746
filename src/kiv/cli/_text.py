"""Plain-text tables for the terminal."""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping, Sequence
from itertools import zip_longest
from typing import Any

# Keys of an option's attributes that have columns of their own.
OPTION_KEYS = ("type", "default", "value", "value_aliases", "current", "description")

# A word, or the part of a word up to and including a comma: lines break between
# words and after commas, never inside a name or a value.
_PIECE = re.compile(r"[^\s,]*,|[^\s,]+")


def width() -> int:
    """The terminal width (COLUMNS when set), at least 60."""
    import shutil  # imported here: list, the most frequent command, has no use for it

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


# Ends a line of a value that goes on with no space between (a break after a comma).
CONTINUED = "\\"


def value_lines(text: str | None, limit: int) -> list[str]:
    """Lines of an option value shown as it is, at most ``limit`` wide.

    A value breaks where it has a space (the line break stands for it) or after a
    comma; a line broken after a comma ends with ``CONTINUED``, as in a shell, so
    GTiff's ``PAM,INTERNAL,TABFILE,WORLDFILE`` never reads as ``PAM, INTERNAL``.
    A piece longer than the limit overflows. A value that wrapping would change
    (empty, leading, trailing or repeated spaces, tabs, line breaks) is shown
    quoted, in JSON's escapes, on one line.
    """
    if text is None:
        return []
    if not text or text != " ".join(text.split()) or not text.isprintable():
        import json

        return [json.dumps(text, ensure_ascii=False)]
    lines: list[str] = []
    for k, word in enumerate(text.split(" ")):
        for j, piece in enumerate(_PIECE.findall(word)):
            joiner = " " if j == 0 else ""
            if k == 0 and j == 0:
                lines.append(piece)
            elif len(lines[-1]) + len(joiner) + len(piece) + len(CONTINUED) <= limit:
                lines[-1] += joiner + piece
            else:
                lines[-1] += CONTINUED if not joiner else ""
                lines.append(piece)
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

    A cell's line breaks separate paragraphs, each wrapped on its own; a cell
    given as a list of lines is taken as it is. A column is as wide as its widest
    line, so a piece that overflows its limit widens it.
    """
    rows = [list(r) for r in rows]
    cells = [
        [
            (
                list(text)
                if isinstance(text, list)
                else [
                    part
                    for paragraph in text.split("\n")
                    for part in (wrap(paragraph, limit) if limit else [paragraph])
                ]
            )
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
    limits = [30, 16, 12] + ([12] if with_current else [])
    rows = []
    for name, attrs in options.items():
        about = [cell(attrs.get("description"))]
        if attrs.get("value"):
            about.append("Values: " + cell(attrs["value"]))
        if attrs.get("value_aliases"):
            about.append("Aliases: " + aliases_text(attrs["value_aliases"]))
        about += [f"{k}: {cell(v)}" for k, v in extras(attrs).items()]
        default = attrs.get("default")
        row: list[Any] = [
            name,
            cell(attrs.get("type")),
            value_lines(None if default is None else str(default), limits[2]),
        ]
        if with_current:
            row.append(value_lines(current_text(attrs.get("current")), limits[3]))
        row.append("\n".join(text for text in about if text))
        rows.append(row)
    used = 2  # the indent
    for k, limit in enumerate(limits):
        texts = [len(r[k]) for r in rows if isinstance(r[k], str)]
        natural = max([len(head[k]), *texts])
        # A value column is as wide as its widest line: a value may overflow.
        lines = [len(line) for r in rows if isinstance(r[k], list) for line in r[k]]
        used += max([min(natural, limit), *lines]) + 2
    limits.append(max(30, total - used))
    return ["  " + line for line in wrapped_table(head, rows, limits)]


def aliases_text(aliases: Mapping[str, str]) -> str:
    """Other spellings of listed values: ``2 for STANDARD, 3 for FLOATING_POINT``."""
    return ", ".join(f"{alias} for {value}" for alias, value in aliases.items())


def shown_value(value: Any) -> str:
    """A value as GDAL receives it (``True`` is ``YES``, a list is joined with commas
    and no spaces); its ``repr`` when GDAL could not be given it.
    """
    from kiv._algos.geo.option_check import value_text

    try:
        return value_text(value)
    except (TypeError, ValueError):
        return repr(value)


def current_text(value: Any) -> str | None:
    """A chosen value as GDAL receives it (``shown_value``); None when nothing is
    chosen.
    """
    return None if value is None else shown_value(value)
