"""What the commands share: errors, driver lookup and where output goes."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterable, Sequence
from typing import Any

PROG = "kiv-drivers"

# Control characters (those that end a line among them) are written as escapes, so
# that a name holding one can neither make a line of its own nor steer the terminal.
LINE_BREAKS = {c: repr(chr(c))[1:-1] for c in (*range(0x20), 0x7F, 0x85) if c != 0x09}
LINE_BREAKS.update({0x2028: "\\u2028", 0x2029: "\\u2029"})


def one_line(text: str) -> str:
    """A text as one line of stderr: its own line breaks and control characters
    escaped.
    """
    return text.translate(LINE_BREAKS)


def note(text: str) -> None:
    """Write a note on stderr, one line (``-q`` leaves notes out)."""
    sys.stderr.write(f"{PROG}: note: {one_line(text)}\n")


class UserError(Exception):
    """A mistake of the user's that ends the run with exit code 1.

    Attributes
    ----------
    problems : list of str
        One line each; the message joins them.
    """

    def __init__(self, problems: str | Sequence[str]) -> None:
        self.problems = [problems] if isinstance(problems, str) else list(problems)
        super().__init__("\n".join(self.problems))


def module():
    """The driver module (loaded on first use)."""
    from kiv._algos.geo import driver

    return driver


def statistics():
    m = module()
    try:
        return m.DriveStatistics()
    except m.error.FormatError as exc:
        # Every position below GDAL's count names a driver unless one was
        # deregistered while the snapshot was taken.
        raise UserError(
            f"GDAL's driver registry changed while it was read ({exc}): run again"
        ) from None


def close_name(given: str, names: Sequence[str]) -> str | None:
    """The name closest to a refused one: the driver that lists it as an extension
    (``shp`` -> ESRI Shapefile, the first in registry order), else the name
    closest in spelling, compared as GDAL compares names, if one is close.
    """
    from kiv._algos.geo import gateway

    by_extension = _by_extension(given, names)
    if by_extension:
        return by_extension
    return gateway.closest(given, names)


def _by_extension(given: str, names: Sequence[str]) -> str | None:
    """The first of these drivers that lists ``given`` (``shp``, ``.shp``) as an
    extension, matched as GDAL's tools match extensions (``EQUAL``: in any case).
    """
    if not isinstance(given, str) or not given.strip("."):
        return None
    from kiv._algos.geo import gateway

    wanted = gateway.fold(given.lstrip("."))
    error = module().error
    for name in names:
        try:
            listed = gateway.metadata_item(name, "DMD_EXTENSIONS") or ""
        except error.FormatError:  # deregistered meanwhile
            continue
        if wanted in (gateway.fold(e) for e in listed.split()):
            return name
    return None


def resolve(stats, name):
    """Return ``(position, driver)`` for a short name, a position or a driver object.

    A short name is found as GDAL's ``GetDriverByName`` finds it (ASCII letters in
    any case); a position counts from the end when negative, as ``DriveStatistics``
    does. The driver returned is the one of ``stats`` at that position. Anything
    else than a text or a driver object of the driver module is refused with
    ``TypeError`` before GDAL is asked.
    """
    from kiv._algos.geo import gateway

    error = module().error
    if isinstance(name, str):
        digits = name[1:] if name[:1] == "-" else name
        if (
            digits.isascii()
            and digits.isdigit()
            and not any(d.name == name for d in stats)
        ):
            pos = int(name)
            if not -len(stats) <= pos < len(stats):
                raise UserError(f"no driver at position {pos} (there are {len(stats)})")
            return pos % len(stats), stats[pos]
    try:
        short = gateway.driver_name(name)
    except error.FormatError as exc:
        close = close_name(name, [d.name for d in stats])
        raise UserError(str(exc) + (f" ({close}?)" if close else "")) from None
    for pos, d in enumerate(stats):
        if d.name == short:
            return pos, d
    raise UserError(
        f"GDAL's driver registry changed while it was read ({short} is not in it): "
        "run again"
    )


def output_path(text: str) -> str:
    """The argparse type of an output file: ``-`` is standard output; empty refused."""
    if not text:
        raise argparse.ArgumentTypeError("an empty path names no file (- for stdout)")
    return text


def write(path: str, text: str) -> None:
    """Write a whole output to a file, or to standard output for ``-``.

    A file is written whole or not at all: the text goes to a new file beside it,
    which then takes its place, so a full disk or an interruption leaves the old
    file (or none) and no part of the new one. A path that is no regular file (a
    device, a pipe) is written to as it is.
    """
    if path == "-":
        sys.stdout.write(text)
        return
    try:
        _replace(path, text.encode("utf-8"))
    except OSError as exc:
        raise UserError(f"cannot write {path}: {exc.strerror or exc}") from None


def _replace(path: str, data: bytes) -> None:
    import stat
    import tempfile

    target = os.path.realpath(path)  # a link keeps pointing at the new file
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with open(target, "wb") as f:
            f.write(data)
        return
    folder, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if mode is None:  # what a new file gets: the user's umask applies
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
        else:
            os.chmod(temporary, stat.S_IMODE(mode))
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_json(path: str, value: Any) -> None:
    """A JSON document to a file (written whole, see ``write``) or, for ``-``, to
    standard output as ``print_json`` writes it.
    """
    if path == "-":
        print_json(value)
        return
    write(path, _json_text(value))


def _json_text(value: Any) -> str:
    """JSON text that encodes to UTF-8: non-ASCII text as it is, and JSON's own
    escapes only where a text holds a lone surrogate.
    """
    import json  # imported here: most commands never need it

    text = json.dumps(value, indent=2, ensure_ascii=False) + "\n"
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return json.dumps(value, indent=2) + "\n"
    return text


def print_json(value: Any) -> None:
    """Print a JSON document in UTF-8, non-ASCII text as it is (as GDAL writes
    JSON), whatever the terminal's encoding.
    """
    import json  # imported here: most commands never need it

    text = json.dumps(value, indent=2, ensure_ascii=False) + "\n"
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:  # a text stream without bytes below (a test's StringIO)
        sys.stdout.write(text)
        return
    try:
        data = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a lone surrogate: JSON's own escapes carry it
        data = (json.dumps(value, indent=2) + "\n").encode("ascii")
    sys.stdout.flush()
    buffer.write(data)
    buffer.flush()


def driver_argument(parser, dest: str = "name", metavar: str = "NAME") -> None:
    """Declare a positional driver argument: a short name in any case, or a position."""
    parser.add_argument(dest, metavar=metavar, help="short name (any case) or position")


def value_options(actions: Iterable[argparse.Action]) -> frozenset[str]:
    """The option strings of these declared options that take a value (``--dtype
    T``), as ``add_argument`` returned them.
    """
    return frozenset(s for a in actions if a.nargs != 0 for s in a.option_strings)
