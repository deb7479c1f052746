"""Option values with which a driver of GDAL ends the process instead of refusing.

GDAL checks most option values, or leaves them to the format, which refuses what it
cannot write. A few it hands to a library that then aborts or jumps into nowhere,
taking the Python interpreter with it. The option checks refuse these values
(``option_check``), and a trial, which sends options unchecked, does not send them.
Each rule names the releases it was seen on; GDAL's verdict stands for every other
value.

GDAL reads these options with ``atoi`` and ``CPLAtof``, which take the number a text
starts with, and 0 for a text that starts with none: the rules read them the same way.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterable

from .gateway import gdal_version_at_least

__all__ = ["c_atof", "c_atoi", "fatal_option", "refused_value"]

_INTEGER = re.compile(r"\s*([+-]?\d+)")
_FLOAT = re.compile(
    r"\s*([+-]?(?:inf(?:inity)?|nan|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?))", re.I
)


def c_atoi(text: str) -> int:
    """The integer C's ``atoi`` reads at the start of a text (0 when none)."""
    found = _INTEGER.match(text)
    return int(found.group(1)) if found else 0


def c_atof(text: str) -> float:
    """The number ``CPLAtof`` reads at the start of a text (0 when none)."""
    found = _FLOAT.match(text)
    return float(found.group(1)) if found else 0.0


def _cog_block_size(text: str) -> str | None:
    # Memory runs out building the overview plan (std::bad_alloc): 3.6 to 3.13.
    if c_atoi(text) <= 0:
        return "a block size above 0 (GDAL's COG driver ends the process for 0 or less)"
    return None


def _png_gamma(text: str) -> str | None:
    # libpng's error on a gamma it cannot store jumps into nowhere: on 3.6 any
    # gamma outside its range (GDAL writes even 0), from 3.10 on one too large for
    # its fixed-point number (GDAL writes none of 0 or less).
    gamma = c_atof(text)
    if not gdal_version_at_least(3, 10):
        if not 0.00016 <= gamma <= 6250:
            return (
                "a gamma from 0.00016 to 6250 (GDAL's PNG driver ends the process "
                "for others)"
            )
        return None
    if math.isnan(gamma) or gamma * 100000 > 2147483647:
        return "a gamma up to 21474.83647 (GDAL's PNG driver ends the process above)"
    return None


# (driver, option) -> the check of its value as GDAL sends it.
_RULES: dict[tuple[str, str], Callable[[str], str | None]] = {
    ("COG", "BLOCKSIZE"): _cog_block_size,
    ("PNG", "PNG_GAMMA"): _png_gamma,
}


def refused_value(driver: str, option: str, text: str) -> str | None:
    """What the option takes, in words, when GDAL would end the process for
    ``text``; None when GDAL may have it.
    """
    rule = _RULES.get((driver, option.upper()))
    return None if rule is None else rule(text)


def fatal_option(driver: str, options: Iterable[str]) -> str | None:
    """Why GDAL would end the process for one of these ``NAME=VALUE`` texts (the
    first of a name counts, as GDAL reads it), or None.
    """
    seen: set[str] = set()
    for item in options:
        name, _, text = item.partition("=")
        name = name.upper()
        if name in seen:
            continue
        seen.add(name)
        takes = refused_value(driver, name, text)
        if takes is not None:
            return f"{name}={text} was not sent: {driver}'s {name} takes {takes}"
    return None
