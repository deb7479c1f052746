"""``check --try`` and ``check --gdal-args`` of the command line.

Checked options written by GDAL itself, or printed as GDAL's own tools take them.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from typing import Any

from kiv.cli import _common

# The flag of GDAL's tools for each kind of option: gdal_translate and gdalwarp
# take -co, ogr2ogr -dsco and -lco, both -oo.
_FLAGS = {"layer": "-lco", "open": "-oo"}


def declare(parser: argparse.ArgumentParser) -> frozenset[str]:
    """Add the trial's arguments to the parser of ``check``; return those that take
    a value.
    """
    group = parser.add_argument_group(
        "trying the options on GDAL",
        "--try writes a small dataset with the checked options and reports what "
        "GDAL did: exit 1 when GDAL refuses them, its warnings as notes.",
    )
    declared = []
    group.add_argument(
        "--try",
        dest="try_",
        action="store_true",
        help="write a small dataset with the options and read it back",
    )
    declared.append(
        group.add_argument(
            "--dtype", metavar="T", help="with --try: the raster's data type (Byte)"
        )
    )
    declared.append(
        group.add_argument(
            "--bands",
            metavar="N",
            type=int,
            help="with --try: the raster's band count (1; 0 writes a vector dataset "
            "with a driver of both kinds)",
        )
    )
    declared.append(
        group.add_argument(
            "--geometry",
            metavar="G",
            help="with --try: the layer's geometry type (Point)",
        )
    )
    parser.add_argument(
        "--gdal-args",
        action="store_true",
        help="print the options as GDAL's tools take them, with the output format: "
        "-of and -co for gdal_translate, -f, -dsco and -lco for ogr2ogr, -oo",
    )
    parser.set_defaults(try_=False, gdal_args=False)
    return _common.value_options(declared)


def wanted(args: argparse.Namespace) -> bool:
    """Whether the command line asks for a trial or GDAL's arguments."""
    names = ("dtype", "bands", "geometry")
    given = [f"--{n}" for n in names if getattr(args, n) is not None]
    if given and not args.try_:
        args.parser.error(f"{', '.join(given)} need --try")
    if args.gdal_args and args.json:
        args.parser.error("--gdal-args and --json print different things: give one")
    return args.try_ or args.gdal_args


def _writes(d) -> bool:
    from kiv._algos.geo import gateway

    return gateway.flag(d, "DCAP_CREATE") or gateway.flag(d, "DCAP_CREATECOPY")


def _format_flag(d, vector: bool) -> list[str]:
    """Give the output format as GDAL's tools take it.

    gdal_translate's ``-of``, or ogr2ogr's ``-f`` for vector data; none for a
    driver that writes nothing.
    """
    import shlex

    if not _writes(d):
        return []
    return [f"{'-f' if vector else '-of'} {shlex.quote(d.name)}"]


def gdal_args(d, kind: str, texts: list[str]) -> tuple[str, str | None]:
    """Give the options as arguments of GDAL's tools, quoted for a POSIX shell.

    Also a note for a driver whose dataset options two tools take under two flags.

    Creation options come after the output format they are for (``-of`` for
    gdal_translate, ``-f`` for ogr2ogr), so the line pastes into the tool as it is.
    Open options are for the source, whatever the output: they come alone.
    """
    import shlex

    note = None
    flag = _FLAGS.get(kind)
    head: list[str] = []
    if kind == "layer":
        head = _format_flag(d, vector=True)
    elif flag is None:
        flag = "-co" if d.is_raster else "-dsco"
        head = _format_flag(d, vector=not d.is_raster)
        if d.is_raster and d.is_vector and texts:
            note = (
                f"{d.name} writes rasters and vector data: these are for "
                f"gdal_translate; ogr2ogr takes them as -dsco, after -f "
                f"{shlex.quote(d.name)}"
            )
    parts = head + [f"{flag} {shlex.quote(text)}" for text in texts]
    return " ".join(parts), note


def whole_write_args(d, kinds: list[tuple[str, Mapping[str, Any]]]) -> str:
    """Give one line of GDAL's arguments for the options of several kinds.

    With layer options the write is ogr2ogr's, which takes dataset options as -dsco.
    """
    import shlex

    from kiv._algos.geo.base import format_options

    vector = any(kind == "layer" for kind, _ in kinds)
    writes = any(kind != "open" for kind, _ in kinds)
    parts = _format_flag(d, vector or not d.is_raster) if writes else []
    for kind, chosen in kinds:
        try:
            texts = format_options(chosen)
        except ValueError as exc:
            raise _common.UserError(str(exc)) from None
        if kind == "dataset" and vector:
            flag = "-dsco"
        else:
            flag = _FLAGS.get(kind) or ("-co" if d.is_raster else "-dsco")
        parts += [f"{flag} {shlex.quote(text)}" for text in texts]
    return " ".join(parts)


def _shown(key: str, value: Any) -> str:
    """One line of what GDAL made: ``key: value``."""
    if value is None:
        return f"{key}: (none)"
    if isinstance(value, list):
        return f"{key}: {' x '.join(str(v) for v in value)}"
    return f"{key}: {value}"


def run(args: argparse.Namespace, d, kind: str, chosen: Mapping[str, Any]) -> int:
    """Print GDAL's arguments and/or the trial of the chosen options."""
    from kiv._algos.geo.base import format_options

    try:
        texts = format_options(chosen)
    except ValueError as exc:
        raise _common.UserError(str(exc)) from None
    out = []
    if args.gdal_args:
        line, note = gdal_args(d, kind, texts)
        if note:
            _common.note(note)
        out.append(line)
    elif not args.json:
        out.extend(texts)
    if not args.try_:
        sys.stdout.write("".join(line + "\n" for line in out))
        return 0
    done = _trial(args, d, kind, chosen)
    for warning in done.warnings:
        for line in warning.splitlines():
            _common.note(f"GDAL: {line}")
    if args.json:
        _common.print_json(done._asdict())
    else:
        out.extend(_shown(k, v) for k, v in done.result.items())
        if done.dtype is not None:
            out.append(_shown("dtype", done.dtype))
        if done.ok:
            sys.stdout.write("".join(line + "\n" for line in out))
    if not done.ok:
        if args.json:
            return 1
        raise _common.UserError(
            "\n".join(f"{d.name}: GDAL refused: {e}" for e in done.errors)
        )
    return 0


def _trial(args: argparse.Namespace, d, kind: str, chosen: Mapping[str, Any]):
    from kiv import options

    if kind not in ("dataset", "layer", "open"):  # pragma: no cover - check's flags
        raise _common.UserError(
            f"--try takes dataset, layer or open options, not {kind}"
        )
    extra = {
        name: getattr(args, name)
        for name in ("dtype", "bands", "geometry")
        if getattr(args, name) is not None
    }
    try:
        # The options go apart from the trial's own parameters (CSV's GEOMETRY).
        return options.trial(d, kind, **extra, options=dict(chosen))
    except (ValueError, TypeError) as exc:
        raise _common.UserError(f"{exc}") from None
