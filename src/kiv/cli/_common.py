"""What the commands share: errors, driver lookup and where output goes."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

PROG = "kiv-drivers"


class UserError(Exception):
    """A mistake of the user's that ends the run with exit code 1."""


def module():
    """The driver module (loaded on first use)."""
    from kiv._algos.geo import driver

    return driver


def statistics():
    return module().DriveStatistics()


def resolve(stats, name: str):
    """Return ``(position, driver)`` for a short name (any case) or a position."""
    error = module().error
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


def output_path(text: str) -> str:
    """argparse type of an output file: ``-`` is standard output; empty is refused."""
    if not text:
        raise argparse.ArgumentTypeError("an empty path names no file (- for stdout)")
    return text


def write(path: str, text: str) -> None:
    """Write a whole output to a file, or to standard output for ``-``."""
    if path == "-":
        sys.stdout.write(text)
        return
    try:
        Path(path).write_text(text, encoding="utf-8")
    except OSError as exc:
        raise UserError(f"cannot write {path}: {exc.strerror or exc}") from None


def print_json(value: Any) -> None:
    """Print a JSON document in UTF-8, non-ASCII text as it is (as GDAL writes
    JSON), whatever the terminal's encoding."""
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
