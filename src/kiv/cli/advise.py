"""``advise FILE``: the options to write a file with, measured on its own data."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from kiv.cli import _common

GOALS = ("balanced", "size", "read", "write")


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, not {text!r}") from None
    if value != value or value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {text}")
    return value


def _path(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty path names no file")
    return text


class _Bar:
    """A progress bar on stderr, redrawn in place (only on a terminal)."""

    WIDTH = 30

    def __init__(self, enabled: bool) -> None:
        self.enabled = enabled
        self.shown = -1

    def __call__(self, fraction: float) -> None:
        if not self.enabled:
            return
        filled = int(fraction * self.WIDTH)
        percent = int(fraction * 100)
        if percent == self.shown:
            return
        self.shown = percent
        bar = "#" * filled + "." * (self.WIDTH - filled)
        sys.stderr.write(f"\r{_common.PROG}: measuring [{bar}] {percent:3d}%")
        sys.stderr.flush()

    def close(self) -> None:
        if self.enabled and self.shown >= 0:
            sys.stderr.write("\r" + " " * (len(_common.PROG) + self.WIDTH + 20) + "\r")
            sys.stderr.flush()


def _size(value: int | None) -> str:
    from kiv._advise.view import size_text

    return size_text(value)


def run(args: argparse.Namespace) -> int:
    """Advise on the file, show the advice, and apply it when asked."""
    from kiv import advise as advice_module
    from kiv._algos.geo import error

    quiet = getattr(args, "config_quiet", False) or getattr(
        args, "config_before_quiet", False
    )
    bar = _Bar(not quiet and sys.stderr.isatty())
    drivers: Any = None
    if args.driver:
        drivers = args.driver[0] if len(args.driver) == 1 else list(args.driver)
    try:
        try:
            advice = advice_module.advise(
                args.file,
                drivers,
                goal=args.goal,
                lossless=not args.lossy,
                max_error=args.max_error,
                progress=bar,
            )
        finally:
            bar.close()
    except (error.KivError, ValueError, TypeError, OSError) as exc:
        raise _common.UserError(_lines(exc)) from None
    if args.html:
        _common.write(args.html, advice.to_html())
    if args.json:
        _common.print_json(advice.to_json())
    elif args.html != "-":
        from kiv._advise import view

        sys.stdout.write(
            "".join(line.replace("\n", " ") + "\n" for line in view.text_lines(advice))
        )
    if args.apply:
        return _apply(advice, args.apply, sys.stderr if args.json else sys.stdout)
    return 0


def _lines(exc: BaseException) -> list[str]:
    lines = getattr(exc, "lines", None)
    if callable(lines):
        try:
            return list(lines())
        except Exception:  # noqa: BLE001 - fall back on the message
            pass
    return [str(exc).replace("\n", " ") or type(exc).__name__]


def _apply(advice, destination: str, stream) -> int:
    from kiv._advise import common
    from kiv._algos.geo import error

    if advice.best_row is None:
        raise _common.UserError("no candidate is eligible: nothing to apply")
    try:
        made = advice.apply(destination)
    except (error.KivError, ValueError, TypeError, OSError) as exc:
        raise _common.UserError(_lines(exc)) from None
    path = made.path
    made.close()
    actual = common.size_of(path)
    if os.path.isdir(path):
        actual = sum(
            os.path.getsize(os.path.join(root, name))
            for root, _, names in os.walk(path)
            for name in names
        )
    predicted = advice.best_row.predicted_bytes or 0
    off = (predicted - actual) / actual * 100 if actual else 0.0
    lead = f"{_common.PROG}: note: " if stream is sys.stderr else ""
    stream.write(
        f"{lead}wrote {destination} with {advice.driver} "
        f"{advice.best_row.label()}: predicted {_size(predicted)}, actual "
        f"{_size(actual)} ({off:+.1f} %)\n"
    )
    return 0


DESCRIPTION = (
    "Measure candidate options on a sample of FILE with the GDAL installed here and "
    "rank them: for a raster, the codecs, predictors, levels and layouts the "
    "driver's option table offers (GTiff by default); for vector data, the vector "
    "writers present with their spatial index on and off. Each candidate is "
    "written and read back: its predicted size, write and read speed, exactness "
    "(raster) or what the format loses on this data (vector). A progress bar goes "
    "to stderr on a terminal (-q: none)."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    parser.add_argument(
        "file", metavar="FILE", type=_path, help="a raster or vector file"
    )
    parser.add_argument(
        "-of",
        dest="driver",
        metavar="DRIVER",
        action="append",
        help="the format to advise on (repeat for several): GTiff for rasters by "
        "default, the common vector writers for vector data",
    )
    parser.add_argument(
        "--goal", choices=GOALS, default="balanced", help="what the ranking favours"
    )
    loss = parser.add_mutually_exclusive_group()
    loss.add_argument(
        "--lossy", action="store_true", help="admit lossy candidates (JPEG, WEBP...)"
    )
    loss.add_argument(
        "--max-error",
        type=_number,
        metavar="E",
        help="admit lossy candidates whose largest absolute error is at most E",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument(
        "--html",
        metavar="OUT",
        type=_common.output_path,
        help="write a standalone HTML page with the plot (- for standard output)",
    )
    parser.add_argument(
        "--apply",
        metavar="DST",
        type=_path,
        help="write the whole file to DST with the recommended options, then "
        "print the predicted size against the actual one",
    )
    parser.set_defaults(func=run)
