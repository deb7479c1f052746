"""Command-line tool over the GDAL drivers installed on this machine.

``kiv-drivers`` reads everything through the driver module
``kiv._algos.geo.driver``:

``list``
    every registered driver (position, short name, long name, category,
    extensions, create / update / virtual-I/O flags), optionally filtered; as an
    aligned table, JSON or a standalone HTML page.
``show NAME``
    one driver's facts and its creation, layer-creation and open options.
``check NAME OPTION=VALUE ...``
    validates option names through the driver's own setters and prints the
    options then chosen (configured defaults included).
``report FILE``
    one standalone HTML page with the full statistics table and every driver's
    details.

Per-driver default options come from a JSON file named by ``KIV_CONFIG`` and/or
``--config``: ``{"raster": {"GTiff": {"COMPRESS": "LZW"}}, "vector": {...}}``.
They are merged into ``env.RasterConfig`` / ``env.VectorConfig`` under
``"creation.options"`` before any driver is read, so the driver objects seed
them as chosen values.

Exit codes: 0 success, 1 failure (unknown driver or option, bad config file,
unwritable output), 2 bad usage. Errors are one line on stderr.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import sys
from collections.abc import Iterable, Mapping, Sequence
from itertools import zip_longest
from pathlib import Path
from typing import Any

__all__ = ["main"]

PROG = "kiv-drivers"
CONFIG_ENV = "KIV_CONFIG"

# (option, DriveStatistics list, help) for the filters of ``list``.
_FILTERS = (
    ("raster", "rasters", "raster drivers only"),
    ("vector", "vectors", "vector drivers only"),
    ("creatable", "creatables", "drivers that can create datasets"),
    ("updatable", "updatables", "drivers that can update datasets in place"),
    ("virtualio", "virtualios", "drivers that read through GDAL's virtual file I/O"),
)

# Keys of one option in JSON output, in this order; other attributes go in "extra".
_OPTION_KEYS = ("type", "default", "value", "current", "description")


class UserError(Exception):
    """A mistake of the user's that ends the run with exit code 1."""


# --- driver access ----------------------------------------------------------------


def _module():
    from kiv._algos.geo import driver

    return driver


def _statistics():
    return _module().DriveStatistics()


def _resolve(stats, name: str):
    """Return ``(position, driver)`` for a short name (any case) or a position."""
    error = _module().error
    if name.isascii() and name.isdigit() and not any(d.name == name for d in stats):
        pos = int(name)
        if pos >= len(stats):
            raise UserError(f"no driver at position {pos} (there are {len(stats)})")
        return pos, stats[pos]
    try:
        found = stats[name]
    except error.FormatError as exc:
        raise UserError(str(exc)) from None
    pos = next(i for i, d in enumerate(stats) if d is found)
    return pos, found


def _facts(pos: int, d) -> dict[str, Any]:
    return {
        "position": pos,
        "name": d.name,
        "long_name": d.long_name,
        "category": d.category,
        "extension": d.extension,
        "extensions": list(d.extensions),
        "is_raster": bool(d.is_raster),
        "is_vector": bool(d.is_vector),
        "creatable": bool(d.creatable),
        "updatable": bool(d.updatable),
        "virtualio": bool(d.virtualio),
    }


def _option_sections(d) -> dict[str, Mapping[str, Mapping[str, Any]] | None]:
    """Return the driver's creation, layer creation and open option tables.

    A driver that is not a vector driver has its dataset creation options in the
    plain creation table; a vector driver has layer creation options (from
    ``VectorDriver``); a driver of both kinds has both. ``None`` marks a table that
    does not apply to the driver.
    """
    module = _module()
    creation = layer = None
    if d.is_vector:
        layer = module.VectorDriver(d.name).creation_options_info
        if d.is_raster:
            creation = d.creation_options_info
    else:
        creation = d.creation_options_info
    return {"creation": creation, "layer": layer, "open": d.open_options_info}


_SECTION_TITLES = {
    "creation": "Creation options",
    "layer": "Layer creation options",
    "open": "Open options",
}

_HTML_SECTION_TITLES = {
    "creation": "Creation Options",
    "layer": "Layer Creation Options",
    "open": "Open Options",
}


# --- configuration ----------------------------------------------------------------


def _check_value(value: Any) -> bool:
    scalar = (str, int, float, bool, type(None))
    if isinstance(value, list):
        return all(isinstance(v, scalar) and v is not None for v in value)
    return isinstance(value, scalar)


# A config file names a few drivers and options; anything this big is a mistake.
CONFIG_MAX_BYTES = 1024 * 1024


def load_config(path: str | os.PathLike[str], label: str | None = None) -> None:
    """Merge a JSON config file's per-driver defaults into the package settings.

    Parameters
    ----------
    path : path-like
        A JSON file ``{"raster": {DRIVER: {OPTION: VALUE}}, "vector": {...}}``;
        both sections are optional. Values are texts, numbers, booleans, ``null``
        (the driver's own default) or lists of those.
    label : str, optional
        How to name the file in messages (default: the path).

    Raises
    ------
    UserError
        The file cannot be read, is not JSON or is not of that shape. Nothing is
        merged then.
    """
    from kiv._algos.geo import env

    where = label or os.fspath(path)
    try:
        # Read at most one byte past the limit: a device such as /dev/zero never ends.
        with open(path, "rb") as f:
            raw = f.read(CONFIG_MAX_BYTES + 1)
        if len(raw) > CONFIG_MAX_BYTES:
            raise UserError(
                f"config {where}: larger than {CONFIG_MAX_BYTES} bytes, not read"
            )
        text = raw.decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else exc
        raise UserError(f"config {where}: cannot read: {reason}") from None
    import json  # imported here: most commands never need it

    try:
        data = json.loads(text)
    except json.JSONDecodeError as exc:
        raise UserError(f"config {where}: not valid JSON: {exc}") from None
    if not isinstance(data, dict):
        raise UserError(f"config {where}: expected a JSON object at the top")
    targets = {"raster": env.RasterConfig, "vector": env.VectorConfig}
    for section in data:
        if section not in targets:
            raise UserError(
                f"config {where}: unknown section {section!r} "
                "(expected 'raster' and/or 'vector')"
            )
    merges = []
    for section, per_driver in data.items():
        if not isinstance(per_driver, dict):
            raise UserError(f"config {where}: {section!r} must map driver names")
        for driver_name, options in per_driver.items():
            if not driver_name or not isinstance(options, dict):
                raise UserError(
                    f"config {where}: {section}.{driver_name!r} must map "
                    "option names to values"
                )
            for option, value in options.items():
                if not option or not _check_value(value):
                    raise UserError(
                        f"config {where}: {section}.{driver_name}.{option}: "
                        "a value must be a text, number, boolean, null or list"
                    )
            merges.append((targets[section], driver_name, options))
    for config, driver_name, options in merges:
        config.set_driver_options(driver_name, **options)


# --- text output ------------------------------------------------------------------


def _width() -> int:
    return max(60, shutil.get_terminal_size((100, 24)).columns)


def _yes(flag: Any) -> str:
    return "yes" if flag else "no"


def _table(head: Sequence[str], rows: Iterable[Sequence[str]]) -> list[str]:
    """Lines of a table with left-aligned columns two spaces apart."""
    rows = [list(head), *(list(r) for r in rows)]
    widths = [max(len(r[k]) for r in rows) for k in range(len(head))]
    return [
        "  ".join(cell.ljust(w) for cell, w in zip(row, widths, strict=True)).rstrip()
        for row in rows
    ]


def _wrapped_table(
    head: Sequence[str], rows: Iterable[Sequence[str]], limits: Sequence[int]
) -> list[str]:
    """Lines of a table whose cells wrap at per-column widths (0: no limit).

    A cell's line breaks separate paragraphs, each wrapped on its own.
    """
    import textwrap  # imported here: only `show` wraps text

    rows = [list(r) for r in rows]
    widths = []
    for k, title in enumerate(head):
        longest = max(len(line) for r in rows for line in r[k].split("\n"))
        natural = max(len(title), longest)
        widths.append(min(natural, limits[k]) if limits[k] else natural)
    lines = ["  ".join(t.ljust(w) for t, w in zip(head, widths, strict=True)).rstrip()]
    for row in rows:
        cells = [
            [
                part
                for paragraph in text.split("\n")
                for part in textwrap.wrap(paragraph, w, break_on_hyphens=False)
            ]
            or [""]
            for text, w in zip(row, widths, strict=True)
        ]
        for parts in zip_longest(*cells, fillvalue=""):
            lines.append(
                "  ".join(
                    p.ljust(w) for p, w in zip(parts, widths, strict=True)
                ).rstrip()
            )
    return lines


def _cell(value: Any) -> str:
    if value is None:
        return ""
    if value is True:
        return "YES"
    if value is False:
        return "NO"
    if isinstance(value, (list, tuple)):
        return ", ".join(_cell(v) for v in value)
    return " ".join(str(value).split())


def _extras(attrs: Mapping[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in attrs.items() if k not in _OPTION_KEYS}


def _option_lines(table: Mapping[str, Mapping[str, Any]], width: int) -> list[str]:
    """Lay out an option table as text lines.

    Name, type and default (and the chosen value, when any option has one) are
    columns; the description column takes the rest of the width and also lists
    the allowed values and the other attributes.
    """
    with_current = any("current" in attrs for attrs in table.values())
    head = ["NAME", "TYPE", "DEFAULT"] + (["CURRENT"] if with_current else [])
    head.append("DESCRIPTION")
    rows = []
    for name, attrs in table.items():
        about = [_cell(attrs.get("description"))]
        if attrs.get("value"):
            about.append("Values: " + _cell(attrs["value"]))
        about += [f"{k}: {_cell(v)}" for k, v in _extras(attrs).items()]
        row = [name, _cell(attrs.get("type")), _cell(attrs.get("default"))]
        if with_current:
            row.append(_cell(attrs.get("current")))
        row.append("\n".join(text for text in about if text))
        rows.append(row)
    limits = [30, 16, 12] + ([12] if with_current else [])
    used = 2  # the indent
    for k, limit in enumerate(limits):
        natural = max([len(head[k]), *(len(r[k]) for r in rows)])
        used += min(natural, limit) + 2
    limits.append(max(30, width - used))
    return ["  " + line for line in _wrapped_table(head, rows, limits)]


# --- HTML output ------------------------------------------------------------------

_PAGE_STYLE = """
:root { color-scheme: light dark; }
body { margin: 1.5em; font-family: system-ui, sans-serif; }
h1 { font-size: 1.4em; margin: 0 0 0.5em 0; }
h2 { font-size: 1.15em; margin: 1.4em 0 0.3em 0; }
h2 .long-name { font-weight: normal; opacity: 0.8; }
nav.toc { display: flex; flex-wrap: wrap; gap: 0.2em 0.9em; margin: 0.5em 0 1em 0; }
nav.toc a { white-space: nowrap; }
.note { opacity: 0.8; margin: 0.3em 0; }
"""

_STYLE_BLOCK = re.compile(r"<style>.*?</style>", re.S)


def _page(title: str, fragments: Sequence[str]) -> str:
    """Return a standalone HTML page around fragments of the package's builders.

    The builders start each view with the same ``<style>`` block; it moves into the
    page head once instead of being repeated in every fragment.
    """
    import html  # imported here: only HTML output needs it

    styles = []
    body = []
    for fragment in fragments:
        match = _STYLE_BLOCK.search(fragment)
        if match and match.group(0) in styles:
            fragment = fragment.replace(match.group(0), "", 1)
        elif match and fragment.lstrip().startswith('<div class="kiv-repr">'):
            styles.append(match.group(0))
            fragment = fragment.replace(match.group(0), "", 1)
        body.append(fragment)
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>{html.escape(title)}</title>\n"
        f"<style>{_PAGE_STYLE}</style>\n"
        + "\n".join(styles)
        + "\n</head>\n<body>\n"
        + "\n".join(body)
        + "\n</body>\n</html>\n"
    )


def _write(path: str, text: str) -> None:
    try:
        Path(path).write_text(text, encoding="utf-8")
    except OSError as exc:
        raise UserError(f"cannot write {path}: {exc.strerror or exc}") from None


def _open_sections(fragment: str) -> str:
    """Show a details view's option sections opened (a single-driver page)."""
    closed = '<details class="kiv-section">'
    return fragment.replace(closed, '<details class="kiv-section" open>')


def _driver_details_html(facts: Mapping[str, Any], sections) -> str:
    gdata = _module().gdata
    view = gdata.KIVHTMLDetails()
    view.set_base_info(
        {
            "Name": facts["name"],
            "Long name": facts["long_name"],
            "Position": facts["position"],
            "Category": facts["category"],
            "Extensions": " ".join(facts["extensions"]),
            "Creatable": facts["creatable"],
            "Updatable": facts["updatable"],
            "Virtual I/O": facts["virtualio"],
        }
    )
    view.add_details(
        {
            _HTML_SECTION_TITLES[key]: table
            for key, table in sections.items()
            if table is not None
        }
    )
    return view.to_html()


# --- commands ---------------------------------------------------------------------


def _cmd_list(args: argparse.Namespace) -> int:
    stats = _statistics()
    chosen = [name for name, _, _ in _FILTERS if getattr(args, name)]
    keep = [
        {id(d) for d in getattr(stats, attr)}
        for name, attr, _ in _FILTERS
        if getattr(args, name)
    ]
    drivers = [(i, d) for i, d in enumerate(stats) if all(id(d) in ids for ids in keep)]
    if args.json:
        import json  # imported here: most commands never need it
        json.dump([_facts(i, d) for i, d in drivers], sys.stdout, indent=2)
        print()
    elif args.html:
        gdata = _module().gdata
        fields = ["name", "long name", "category", "extensions"]
        fields += ["creatable", "updatable", "virtualio"]
        table = gdata.KIVHTMLTable(len(fields), 1)
        info = {"Shown": len(drivers), "Total": len(stats)}
        if chosen:
            info["Filters"] = ", ".join(chosen)
        table.set_base_info(info)
        table.add_head(["#", *fields])
        for i, d in drivers:
            table.add_row(
                [i, d.name, d.long_name, d.category, " ".join(d.extensions)]
                + [bool(d.creatable), bool(d.updatable), bool(d.virtualio)]
            )
        heading = "<h1>GDAL drivers</h1>"
        _write(args.html, _page("GDAL drivers", [heading, table.to_html()]))
    else:
        head = ["#", "name", "long name", "category", "extensions"]
        head += ["create", "update", "virtualio"]
        rows = (
            [str(i), d.name, d.long_name, d.category or "-"]
            + [" ".join(d.extensions) or "-"]
            + [_yes(d.creatable), _yes(d.updatable), _yes(d.virtualio)]
            for i, d in drivers
        )
        sys.stdout.write("".join(line + "\n" for line in _table(head, rows)))
    return 0


def _option_json(table: Mapping[str, Mapping[str, Any]] | None):
    if table is None:
        return None
    return [
        {
            "name": name,
            "type": attrs.get("type"),
            "default": attrs.get("default"),
            "values": list(attrs["value"]) if "value" in attrs else None,
            "current": attrs.get("current"),
            "description": attrs.get("description"),
            "extra": _extras(attrs),
        }
        for name, attrs in table.items()
    ]


def _cmd_show(args: argparse.Namespace) -> int:
    pos, d = _resolve(_statistics(), args.name)
    facts = _facts(pos, d)
    sections = _option_sections(d)
    if args.json:
        out = dict(facts)
        for key, table in sections.items():
            out[f"{key}_options"] = _option_json(table)
        import json  # imported here: most commands never need it
        json.dump(out, sys.stdout, indent=2)
        print()
        return 0
    if args.html:
        import html  # imported here: only HTML output needs it

        title = f"{d.name} — GDAL driver"
        heading = (
            f"<h1>{html.escape(d.name)} "
            f'<span class="long-name">{html.escape(d.long_name)}</span></h1>'
        )
        view = _open_sections(_driver_details_html(facts, sections))
        _write(args.html, _page(title, [heading, view]))
        return 0
    width = _width()
    lines = [f"{d.name} — {d.long_name}" if d.long_name else d.name]
    labels = [
        ("position", str(pos)),
        ("category", d.category or "-"),
        ("extensions", " ".join(d.extensions) or "-"),
        ("creatable", _yes(d.creatable)),
        ("updatable", _yes(d.updatable)),
        ("virtualio", _yes(d.virtualio)),
    ]
    lines += ["  " + line for line in _table(["", ""], labels)[1:]]
    for key, table in sections.items():
        if table is None:
            continue
        lines.append("")
        if not table:
            lines.append(f"{_SECTION_TITLES[key]}: none")
            continue
        lines.append(f"{_SECTION_TITLES[key]} ({len(table)})")
        lines += _option_lines(table, width)
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


def _parse_assignments(parser: argparse.ArgumentParser, items: Sequence[str]):
    chosen: dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"expected OPTION=VALUE, got {item!r}")
        chosen[name] = value
    return chosen


def _cmd_check(args: argparse.Namespace) -> int:
    module = _module()
    options = _parse_assignments(args.parser, args.options)
    _, d = _resolve(_statistics(), args.name)
    if args.layer:
        try:
            d = module.VectorDriver(d.name)
        except module.error.FormatError as exc:
            raise UserError(str(exc)) from None
    if args.open:
        kind, setter, chosen_attr = "open", d.set_open_options, "open_options"
    else:
        kind = "layer creation" if args.layer else "creation"
        setter, chosen_attr = d.set_creation_options, "creation_options"
    try:
        setter(**options)
    except module.error.FormatError as exc:
        if exc.errors is None:
            raise UserError(str(exc)) from None
        valid = [str(n) for n in (exc.all_sels or ())]
        unknown = ", ".join(repr(str(n)) for n in exc.errors)
        message = f"{d.name}: unknown {kind} option(s) {unknown}"
        by_case = {n.upper(): n for n in valid}
        near = [
            by_case[n.upper()] for n in map(str, exc.errors) if n.upper() in by_case
        ]
        if near:
            message += f" (names are case-sensitive: {', '.join(near)}?)"
        message += f"; valid: {', '.join(valid)}" if valid else "; it takes none"
        raise UserError(message) from None
    chosen = getattr(d, chosen_attr)
    if args.json:
        import json  # imported here: most commands never need it
        json.dump(chosen, sys.stdout, indent=2)
        print()
        return 0
    try:
        texts = _gdal_texts(chosen)
    except ValueError as exc:
        raise UserError(str(exc)) from None
    sys.stdout.write("".join(text + "\n" for text in texts))
    return 0


def _gdal_texts(chosen: Mapping[str, Any]) -> list[str]:
    from kiv._algos.geo.base import format_options

    return format_options(chosen)


def _cmd_report(args: argparse.Namespace) -> int:
    import html

    from osgeo import gdal

    module = _module()
    env = module.env
    stats = _statistics()
    shape = env.JupyterShowMaxShape
    env.JupyterShowMaxShape = (len(stats), max(shape[1], 16))
    try:
        table = stats._repr_html_()
    finally:
        env.JupyterShowMaxShape = shape
    toc = "".join(
        f'<a href="#driver-{i}">{html.escape(d.name)}</a>' for i, d in enumerate(stats)
    )
    parts = [
        "<h1>GDAL drivers</h1>",
        f'<p class="note">GDAL {html.escape(gdal.__version__)}, '
        f"{len(stats)} drivers registered.</p>",
        f'<nav class="toc" aria-label="Drivers">{toc}</nav>',
        '<section id="statistics">',
        table,
        "</section>",
    ]
    for i, d in enumerate(stats):
        long_name = html.escape(d.long_name)
        parts += [
            f'<section class="driver" id="driver-{i}">',
            f"<h2>{i} · {html.escape(d.name)} "
            f'<span class="long-name">{long_name}</span></h2>',
            d._repr_html_(),
            "</section>",
        ]
    _write(args.file, _page("GDAL drivers", parts))
    return 0


# --- parser and entry point -------------------------------------------------------


def _config_option(parser: argparse.ArgumentParser, dest: str) -> None:
    parser.add_argument(
        "--config",
        metavar="FILE",
        action="append",
        dest=dest,
        default=[],
        help="JSON file of per-driver default options "
        '({"raster": {"GTiff": {"COMPRESS": "LZW"}}, "vector": {...}}), '
        f"read after ${CONFIG_ENV}; may be repeated",
    )


def _output_options(parser: argparse.ArgumentParser, json_help: str) -> None:
    out = parser.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help=json_help)
    out.add_argument("--html", metavar="FILE", help="write a standalone HTML page")


def _parser() -> argparse.ArgumentParser:
    # Before the command and after it, --config fills separate lists: a
    # subcommand's defaults would otherwise replace what was given before it.
    common = argparse.ArgumentParser(add_help=False)
    _config_option(common, "config")
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Inspect the GDAL drivers installed here. "
        "Without a command, lists them.",
        epilog=f"Per-driver default options are also read from the JSON file named "
        f"by ${CONFIG_ENV}. Exit codes: 0 success, 1 failure, 2 bad usage.",
    )
    _config_option(p, "config_before")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    ls = sub.add_parser(
        "list",
        parents=[common],
        help="list every installed driver",
        description="List the installed drivers: position, short name, long name, "
        "category, extensions and the create / update / virtual-I/O flags. "
        "Filters combine: a driver is listed when all of them hold.",
    )
    for name, _, text in _FILTERS:
        ls.add_argument(f"--{name}", action="store_true", help=text)
    _output_options(ls, "print a JSON list")
    ls.set_defaults(func=_cmd_list)

    show = sub.add_parser(
        "show",
        parents=[common],
        help="a driver's facts and options",
        description="Show a driver's facts and its creation, layer creation and "
        "open options (name, type, default, allowed values, description).",
    )
    show.add_argument("name", metavar="NAME", help="short name (any case) or position")
    _output_options(show, "print a JSON object")
    show.set_defaults(func=_cmd_show)

    check = sub.add_parser(
        "check",
        parents=[common],
        help="validate options for a driver",
        description="Check option names against a driver and print the options "
        "then chosen, configured defaults included, as GDAL receives them. "
        "Creation options by default; for a vector-only driver these are its "
        "layer creation options.",
    )
    check.add_argument("name", metavar="NAME", help="short name (any case) or position")
    check.add_argument("options", metavar="OPTION=VALUE", nargs="*")
    kind = check.add_mutually_exclusive_group()
    kind.add_argument("--open", action="store_true", help="check open options")
    kind.add_argument(
        "--layer", action="store_true", help="check layer creation options"
    )
    check.add_argument("--json", action="store_true", help="print a JSON object")
    check.set_defaults(func=_cmd_check, parser=check)

    report = sub.add_parser(
        "report",
        parents=[common],
        help="write an HTML page of all drivers",
        description="Write one standalone HTML page (no scripts, nothing loaded "
        "from elsewhere) with the table of all drivers and every driver's details.",
    )
    report.add_argument("file", metavar="FILE.html")
    report.set_defaults(func=_cmd_report)
    return p


def _fail(message: str) -> int:
    sys.stderr.write(f"{PROG}: error: {' '.join(message.split())}\n")
    return 1


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command-line tool; return the process exit code."""
    argv = list(sys.argv[1:] if argv is None else argv)
    # Driver texts are not all ASCII; a terminal that cannot show a character
    # gets a replacement mark rather than a failure.
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="replace")
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        args = parser.parse_args([*argv, "list"])
    try:
        try:
            from_env = os.environ.get(CONFIG_ENV)
            if from_env:
                load_config(from_env, f"{from_env} (from ${CONFIG_ENV})")
            for path in [*args.config_before, *args.config]:
                load_config(path)
            status = args.func(args)
            sys.stdout.flush()
            return status
        except UserError as exc:
            return _fail(str(exc))
        except ImportError as exc:
            # Without GDAL's binding the package says so in one line; anything else
            # missing is a fault of the installation, with its traceback.
            if not str(exc).startswith("kiv needs GDAL's Python binding"):
                raise
            return _fail(str(exc))
    except BrokenPipeError:
        # The reader went away: drop what is left instead of failing again at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
