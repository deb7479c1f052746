"""``which PATH``: the drivers that identify a file, or that would write a new one."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from kiv.cli import _common, _text

KINDS = ("raster", "vector")


def _path(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty path names no file")
    return text


def _names(names) -> str:
    return ", ".join(names) or "-"


def _writer_rows(found: dict[str, Any]) -> list[list[str]]:
    return [
        [kind, found[kind]["pick"] or "-", _names(found[kind]["create"])]
        + [_names(found[kind]["copy_only"])]
        for kind in KINDS
    ]


def _headline(found: dict[str, Any]) -> str:
    if found["exists"]:
        return (
            f"{found['path']} exists; the drivers that identify it, GDAL's pick first:"
        )
    if found["prefixes"]:
        prefixes = " or ".join(f"`{p}`" for p in found["prefixes"])
        what = f"take the {prefixes} connection prefix"
    elif found["extension"]:
        what = f"write .{found['extension']} files"
    else:
        return (
            f"{found['path']} is new and has no extension; "
            "what GDAL's tools write there:"
        )
    return f"{found['path']} is new; the drivers that {what}:"


def _html(found: dict[str, Any]) -> str:
    import html  # imported here: only HTML output needs it

    from kiv._algos.geo import gdata

    if found["exists"]:
        view = gdata.KIVHTMLTable(1, 1)
        view.set_base_info({"Path": found["path"], "GDAL picks": found["pick"]})
        view.add_head(["driver", "kinds"])
        for entry in found["identified"]:
            view.add_row([entry["name"], ", ".join(entry["kinds"]) or "-"])
    else:
        view = gdata.KIVHTMLTable(3, 1)
        info = {"Path": found["path"], "Extension": found["extension"] or "none"}
        if found["prefixes"]:
            prefixes = ", ".join(found["prefixes"])
            info = {"Path": found["path"], "Connection prefix": prefixes}
        view.set_base_info(info)
        view.add_head(["kind", "GDAL picks", "create", "copy only"])
        for row in _writer_rows(found):
            view.add_row(row)
    notes = "".join(
        f'<p class="note">{html.escape(note)}</p>' for note in found["notes"]
    )
    heading = f"<h1>{html.escape(_headline(found).rstrip(':'))}</h1>"
    return gdata.page(f"Drivers for {found['path']}", [heading, view, notes])


def run(args: argparse.Namespace) -> int:
    from kiv import paths

    try:
        found = paths.which(args.path)
    except (OSError, ValueError) as exc:
        raise _common.UserError(str(exc)) from None
    if found.get("refused"):  # not opened, from its type: that is the whole answer
        raise _common.UserError(found["refused"])
    if found["exists"] and not found["identified"]:
        raise _common.UserError(
            [f"no driver identifies {found['path']}", *found["notes"]]
        )
    if not found["exists"] and not any(found[k]["pick"] for k in KINDS):
        ext = found["extension"]
        raise _common.UserError(
            f"no driver writes {found['path']}: "
            + (f"none lists the extension .{ext}" if ext else "it has no extension")
            + " and none takes its connection prefix"
        )
    if args.json:
        _common.print_json(found)
        return 0
    if args.html:
        _common.write(args.html, _html(found))
        return 0
    if found["exists"]:
        rows = [
            [entry["name"], ", ".join(entry["kinds"]) or "-"]
            for entry in found["identified"]
        ]
        lines = _text.table(["driver", "kinds"], rows)
    else:
        lines = _text.table(
            ["kind", "GDAL picks", "create", "copy only"], _writer_rows(found)
        )
    out = [_headline(found), *lines, *(f"note: {note}" for note in found["notes"])]
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


DESCRIPTION = (
    "For a path that exists: the drivers GDAL identifies it with, "
    "the one GDAL picks first, and as what kind. For a new path: the drivers "
    "that write its extension (or connection prefix, such as PG:), raster and "
    "vector apart, those that create such files and those that write them only "
    "by copying, in registry order, with the one GDAL's tools would pick; and "
    "what RasterDriver().create or VectorDriver().create would write there."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    parser.add_argument("path", metavar="PATH", type=_path, help="a file, or a new one")
    output_options(parser, "print a JSON object")
    parser.set_defaults(func=run)
