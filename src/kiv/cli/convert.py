"""``convert SRC DST``: a dataset written in another format, options checked first.

The driver is ``-of`` (a short name in any case, or a position), else the one GDAL's
tools would pick for a new file at DST (``kiv.paths``: by extension or connection
prefix, the raster pick for a source with raster bands, the vector pick for one with
only layers). ``-co``, ``-lco`` and ``-oo`` are checked as ``check`` checks them
(configured defaults included), every problem reported, before anything is opened
for writing: a refusal writes nothing. The source is opened read-only with its open
options, and ``kiv.copy`` writes the copy, so a failed or interrupted copy leaves
nothing of itself behind.

Nothing goes to standard output on success. A progress bar in GDAL's style
(``0...10...20...`` ending ``100 - done.``) goes to stderr when stderr is a terminal,
unless ``-q``; notes go to stderr too (``-q`` silences them), GDAL's warnings always.
Exit codes: 0 success, 1 a refused option, an unknown driver, a source that does not
open or a copy GDAL refuses, 2 bad usage, 130 Ctrl-C (one line; nothing is left,
unless the copy was already made: then the close is waited for and the copy kept).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence
from typing import Any, TextIO

from kiv._algos.geo.gateway import OF_RASTER, OF_VECTOR
from kiv.cli import _common, check

PROG = _common.PROG
# GDAL's open flags: raster and vector, read-only.
_OF_READ = OF_RASTER | OF_VECTOR


def _path(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty path names no dataset")
    return text


def _assignment(text: str) -> tuple[str, str]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    return name, value


def _given(
    pairs: Sequence[tuple[str, str]] | None, flag: str, problems: list[str]
) -> dict[str, str]:
    """Map the NAME=VALUE items of one flag; report a name given twice.

    GDAL's tools would read the first of the two and drop the other without a word.
    """
    chosen: dict[str, str] = {}
    for name, value in pairs or ():
        if name in chosen:
            problems.append(
                f"{flag} {name} given twice ({name}={chosen[name]} and "
                f"{name}={value}): GDAL would read only the first; give it once"
            )
            continue
        chosen[name] = value
    return chosen


# --- progress ---------------------------------------------------------------------


class Progress:
    """GDAL's terminal progress (``GDALTermProgress``) on a stream of ours.

    A dot for every 2.5 %, the tens as numbers, ``" - done."`` and the end of the
    line at 100 %: ``0...10...20...30...40...50...60...70...80...90...100 - done.``
    Called with ``(complete)`` or GDAL's ``(complete, message, data)``; it never
    cancels. A stream that fails (a terminal gone) ends the bar, not the copy.
    """

    def __init__(self, stream: TextIO) -> None:
        self.stream: TextIO | None = stream
        self.last = -1  # the last tick drawn, 0..40; -1 before the first

    @property
    def open_line(self) -> bool:
        """Whether the bar has drawn part of a line that is not ended yet."""
        return 0 <= self.last < 40

    def __call__(self, complete: Any, *rest: Any) -> bool:
        """Draw the ticks reached since the last call; continue the copy."""
        try:
            fraction = float(complete)
        except (TypeError, ValueError):
            return True
        if not math.isfinite(fraction):
            return True
        tick = min(40, max(0, int(fraction * 40.0)))
        if tick < self.last and self.last >= 39:  # a new run after a complete one
            self.last = -1
        if tick <= self.last:
            return True
        out = []
        while tick > self.last:
            self.last += 1
            out.append(str(self.last // 4 * 10) if self.last % 4 == 0 else ".")
        if tick == 40:
            out.append(" - done.\n")
        self._write("".join(out))
        return True

    def finish(self) -> None:
        """Draw the bar to its end (a driver that never reported 100 %)."""
        if self.last < 40:
            self(1.0)

    def break_line(self) -> None:
        """End a line the bar left open, so that what follows starts a line."""
        if self.open_line:
            self._write("\n")
            self.last = 40

    def _write(self, text: str) -> None:
        if self.stream is None:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            self.stream = None


def _quiet(args: argparse.Namespace) -> bool:
    """Whether the tool's ``-q`` was given, before or after the command."""
    names = ("config_quiet", "config_before_quiet")
    return any(getattr(args, name, False) for name in names)


def _progress(args: argparse.Namespace) -> Progress | None:
    """Make the bar, when stderr is a terminal and ``-q`` is not given."""
    if _quiet(args):
        return None
    try:
        tty = sys.stderr.isatty()
    except (AttributeError, ValueError):
        tty = False
    return Progress(sys.stderr) if tty else None


# --- the source -------------------------------------------------------------------


def _source_driver(stats, path: str):
    """Find the driver GDAL identifies the source with (None when none does).

    A named pipe or a device, or a file beside such an entry, is refused before
    GDAL reads it (GDAL would wait for ever on a pipe nobody writes).
    """
    from osgeo import gdal

    from kiv._algos.geo.file_kinds import refusal as special_file_refusal
    from kiv._algos.geo.gateway import ErrorCapture

    refusal = special_file_refusal(path)
    if refusal is not None:
        raise _common.UserError(f"cannot open the source {path}: {refusal}")
    with ErrorCapture():
        try:
            found = gdal.IdentifyDriverEx(path, _OF_READ)
        except RuntimeError:  # the binding's exceptions mode
            found = None
    if found is None:
        return None
    try:
        return _common.resolve(stats, found.ShortName)[1]
    except _common.UserError:  # a driver deregistered meanwhile
        return None


def _open_source(path: str, open_options):
    from kiv._algos.geo import error
    from kiv._algos.geo.geodatabase import open_file

    try:
        return open_file(path, _OF_READ, None, open_options or None)
    except (error.KivError, ValueError, TypeError, OSError) as exc:
        said = str(exc) or type(exc).__name__
        lines = said.splitlines() or [said]
        first = lines[0].removeprefix(f"{path}: ")
        raise _common.UserError(
            [f"cannot open the source {path}: {first}", *lines[1:]]
        ) from None


def _kinds(source, source_driver) -> list[str]:
    """Order the kinds of data to pick a driver for, by what the source holds.

    From the open source: raster first when it has raster bands, vector when it has
    only layers. Without it, from its driver's kinds.
    """
    if source is not None:
        bands, layers = source.band_count, source.layer_count
        if layers and not bands:
            return ["vector", "raster"]
        return ["raster", "vector"]
    if source_driver is not None and source_driver.is_vector:
        if not source_driver.is_raster:
            return ["vector", "raster"]
    return ["raster", "vector"]


# --- the driver -------------------------------------------------------------------


def _writes(d) -> bool:
    from kiv._algos.geo import gateway

    return gateway.flag(d, "DCAP_CREATE") or gateway.flag(d, "DCAP_CREATECOPY")


def _output_driver(stats, args: argparse.Namespace, kinds: Sequence[str]):
    """Find the driver named by ``-of``, else the one GDAL's tools pick for DST."""
    if args.driver is not None:
        _, d = _common.resolve(stats, args.driver)
        if not _writes(d):
            raise _common.UserError(f"{d.name} cannot write datasets")
        return d
    from kiv import paths

    path = args.destination
    try:
        found = paths.writers(path)
    except (OSError, ValueError) as exc:
        raise _common.UserError(str(exc)) from None
    for kind in kinds:
        if found[kind]["pick"] is not None:
            return _common.resolve(stats, found[kind]["pick"])[1]
    ext = found["extension"]
    why = f"none lists the extension .{ext}" if ext else "it has no extension"
    raise _common.UserError(
        f"no driver writes {path}: {why} and none takes its connection prefix; "
        "name one with -of DRIVER"
    )


# --- options ----------------------------------------------------------------------


def _checked(d, kind: str, given, problems: list[str], notes: list[str]):
    """Check one kind of option as ``check`` does; return those then chosen.

    The chosen options include the configured defaults; None when the options are
    refused (their lines go to ``problems``).
    """
    from kiv import options

    try:
        result = check.check_kind(options.DriverOptions(d), kind, given)
    except _common.UserError as exc:  # the driver has no options of that kind
        problems += exc.problems
        return None
    if result.problems:
        problems += check.refusal(d, [result])
        return None
    notes += result.notes
    return result.options


def _copy_takes_layer_options() -> bool:
    import inspect

    import kiv

    try:
        return "layer_options" in inspect.signature(kiv.copy).parameters
    except (TypeError, ValueError):
        return False


def _same_file(source: str, destination: str) -> bool:
    if source.startswith("/vsi") or destination.startswith("/vsi"):
        return False
    try:
        return os.path.samefile(source, destination)
    except (OSError, ValueError):
        return False


# --- the command ------------------------------------------------------------------


class _Copy:
    """How far a run got: whether ``kiv.copy`` made the copy (a Ctrl-C after that
    leaves it in place).
    """

    def __init__(self) -> None:
        self.written = False


def _convert(args: argparse.Namespace, bar: Progress | None, made: _Copy) -> int:
    import kiv
    from kiv._algos.geo import error
    from kiv._algos.geo.base import Interrupts

    stats = _common.statistics()
    problems: list[str] = []
    notes: list[str] = []

    source_driver = _source_driver(stats, args.source)
    open_options: dict[str, Any] | None = _given(args.open, "-oo", problems)
    if source_driver is not None:
        open_options = _checked(source_driver, "open", open_options, problems, notes)
    source = None
    if not problems:
        source = _open_source(args.source, open_options)
    try:
        d = _output_driver(stats, args, _kinds(source, source_driver))
        dataset_options = _checked(
            d, "dataset", _given(args.creation, "-co", problems), problems, notes
        )
        layer_options = None
        if args.layer is not None:
            layer_options = _checked(
                d, "layer", _given(args.layer, "-lco", problems), problems, notes
            )
        if problems:
            raise _common.UserError(problems)
        if args.layer is not None and not _copy_takes_layer_options():
            raise _common.UserError(
                "-lco: this kiv's copy takes no layer creation options yet: "
                "convert without -lco"
            )
        if _same_file(args.source, args.destination):
            raise _common.UserError(
                f"{args.destination} is the source itself: write the copy elsewhere"
            )
        if not _quiet(args):
            for note in notes:
                _common.note(note)
        wanted: dict[str, Any] = {"options": dataset_options, "progress": bar}
        if layer_options is not None:
            wanted["layer_options"] = layer_options
        try:
            copied = kiv.copy(source, args.destination, d.name, **wanted)
            made.written = True
            # The copy is made: a Ctrl-C now waits for the close, so that it
            # cannot tear what the close still writes (a GeoJSON's last lines).
            with Interrupts() as late:
                try:
                    copied.close()
                finally:
                    if bar is not None:
                        bar.finish()
        except (error.KivError, ValueError, TypeError, OSError) as exc:
            raise _common.UserError(_failure(exc, args.destination, d)) from None
        if late.pending:
            raise KeyboardInterrupt
        return 0
    finally:
        if source is not None:
            source.close()


def _failure(exc: BaseException, path: str, d) -> list[str]:
    """Word a failed copy: the first line names the destination and driver."""
    text = str(exc) or type(exc).__name__
    lines = text.splitlines() or [text]
    if path not in lines[0]:
        lines[0] = f"cannot write {path} as {d.name}: {lines[0]}"
    return lines


def _warn(said) -> None:
    """GDAL's warnings (and any other) of the copy, a line each on stderr."""
    for item in said:
        text = " ".join(str(item.message).split())
        sys.stderr.write(f"{PROG}: warning: {_common.one_line(text)}\n")
    said.clear()


def run(args: argparse.Namespace) -> int:
    """Convert; return the exit code (130 after Ctrl-C, with one line)."""
    import warnings

    bar = _progress(args)
    made = _Copy()
    # GDAL's warnings (through kiv's calls) come as Python warnings: each becomes a
    # line of ours, after the bar.
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        try:
            status = _convert(args, bar, made)
        except KeyboardInterrupt:
            if bar is not None:
                bar.break_line()
            _warn(said)
            where = _common.one_line(args.destination)
            said_line = (
                f"interrupted once {where} was written whole: it is kept"
                if made.written
                else f"interrupted; nothing was written to {where}"
            )
            sys.stderr.write(f"{PROG}: error: {said_line}\n")
            sys.stderr.flush()
            return 130
        except _common.UserError:
            if bar is not None:
                bar.break_line()
            _warn(said)
            raise
        _warn(said)
    return status


DESCRIPTION = (
    "Write a copy of a dataset in another format, as gdal_translate and ogr2ogr do. "
    "The driver is -of, else the one GDAL's tools pick for DST (by its extension "
    "or connection prefix; see `which`). -co, -lco and -oo are checked first, as "
    "`check` checks them (names in any case, every problem reported, configured "
    "defaults included): a refusal writes nothing. The source is opened "
    "read-only. Prints nothing on standard output; a progress bar goes to stderr "
    "on a terminal, unless -q. Ctrl-C leaves nothing of the copy (exit 130)."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    parser.add_argument("source", metavar="SRC", type=_path, help="the dataset to copy")
    parser.add_argument(
        "destination", metavar="DST", type=_path, help="where to write the copy"
    )
    parser.add_argument(
        "-of",
        dest="driver",
        metavar="DRIVER",
        help="the driver to write with: short name (any case) or position; "
        "default: GDAL's tools' pick for DST",
    )
    for flag, dest, what in (
        ("-co", "creation", "a dataset creation option"),
        ("-lco", "layer", "a layer creation option (vector drivers)"),
        ("-oo", "open", "an open option of the source's driver"),
    ):
        parser.add_argument(
            flag,
            dest=dest,
            metavar="NAME=VALUE",
            type=_assignment,
            action="append",
            help=f"{what}; may be repeated",
        )
    parser.set_defaults(func=run)
