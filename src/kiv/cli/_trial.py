"""``check --try`` and ``check --gdal-args``: checked options written by GDAL itself,
or printed as GDAL's own tools take them."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from typing import Any

from kiv.cli import _common

# The flag of GDAL's tools for each kind of option: gdal_translate and gdalwarp
# take -co, ogr2ogr -dsco and -lco, both -oo.
_FLAGS = {"layer": "-lco", "open": "-oo"}


def declare(parser: argparse.ArgumentParser) -> None:
    """Add the trial's arguments to the parser of ``check``."""
    group = parser.add_argument_group(
        "trying the options on GDAL",
        "--try writes a small dataset with the checked options and reports what "
        "GDAL did: exit 1 when GDAL refuses them, its warnings as notes.",
    )
    group.add_argument(
        "--try",
        dest="try_",
        action="store_true",
        help="write a small dataset with the options and read it back",
    )
    group.add_argument(
        "--dtype", metavar="T", help="with --try: the raster's data type (Byte)"
    )
    group.add_argument(
        "--bands",
        metavar="N",
        type=int,
        help="with --try: the raster's band count (1; 0 writes a vector dataset "
        "with a driver of both kinds)",
    )
    group.add_argument(
        "--geometry",
        metavar="G",
        help="with --try: the layer's geometry type (Point)",
    )
    parser.add_argument(
        "--gdal-args",
        action="store_true",
        help="print the options as GDAL's tools take them (-co, -dsco, -lco, -oo)",
    )
    parser.set_defaults(try_=False, gdal_args=False)


def wanted(args: argparse.Namespace) -> bool:
    """Whether the command line asks for a trial or GDAL's arguments."""
    names = ("dtype", "bands", "geometry")
    given = [f"--{n}" for n in names if getattr(args, n) is not None]
    if given and not args.try_:
        args.parser.error(f"{', '.join(given)} need --try")
    if args.gdal_args and args.json:
        args.parser.error("--gdal-args and --json print different things: give one")
    return args.try_ or args.gdal_args


def gdal_args(d, kind: str, texts: list[str]) -> tuple[str, str | None]:
    """The options as arguments of GDAL's tools, quoted for a POSIX shell, and a
    note for a driver whose dataset options two tools take under two flags."""
    import shlex

    note = None
    flag = _FLAGS.get(kind)
    if flag is None:
        flag = "-co" if d.is_raster else "-dsco"
        if d.is_raster and d.is_vector and texts:
            note = (
                f"{d.name} writes rasters and vector data: these are for "
                "gdal_translate; ogr2ogr takes them as -dsco"
            )
    return " ".join(f"{flag} {shlex.quote(text)}" for text in texts), note


def whole_write_args(d, kinds: list[tuple[str, Mapping[str, Any]]]) -> str:
    """One line of GDAL's arguments for the options of several kinds: with layer
    options the write is ogr2ogr's, which takes dataset options as -dsco."""
    from kiv._algos.geo.base import format_options

    vector = any(kind == "layer" for kind, _ in kinds)
    parts = []
    for kind, chosen in kinds:
        try:
            texts = format_options(chosen)
        except ValueError as exc:
            raise _common.UserError(str(exc)) from None
        if kind == "dataset" and vector:
            import shlex

            parts += [f"-dsco {shlex.quote(text)}" for text in texts]
        else:
            line, _ = gdal_args(d, kind, texts)
            parts += [line] if line else []
    return " ".join(parts)


def _shown(key: str, value: Any) -> str:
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
            _common_note(note)
        out.append(line)
    elif not args.json:
        out.extend(texts)
    if not args.try_:
        sys.stdout.write("".join(line + "\n" for line in out))
        return 0
    done = _trial(args, d, kind, chosen)
    for warning in done.warnings:
        for line in warning.splitlines():
            _common_note(f"GDAL: {line}")
    if args.json:
        _common.print_json(done._asdict())
    else:
        out.extend(_shown(k, v) for k, v in done.result.items())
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
        return options.trial(d, kind, **extra, **chosen)
    except (ValueError, TypeError) as exc:
        raise _common.UserError(f"{exc}") from None


def _common_note(text: str) -> None:
    sys.stderr.write(f"{_common.PROG}: note: {text}\n")
