"""Option values checked against a driver, and the drivers that fit a path.

``validate(driver, kind, options=..., **values)`` checks each option's name and value
against the driver's option table of that kind (``kiv.facts.option_tables``), the
way GDAL itself reads them: names in any case, documented aliases, values by the
option's documented type. It returns the options under their canonical names, or
raises ``OptionError`` listing every problem at once. ``options`` (a mapping, or
GDAL's ``["NAME=VALUE", ...]``) gives the names no keyword can (``@COMPRESS``).

``which`` (of ``kiv.paths``, importable from here too) tells which drivers fit a path.

Value rules, per documented type, as GDAL's own check reads values (blanks after the
``=`` dropped, every comparison in any case):

- ``int``/``integer``: digits and signs, within ``min``/``max``; ``unsigned int``:
  digits and ``+``; an empty value reads as 0;
- ``float``: what GDAL's ``CPLStrtod`` reads whole (``1.5``, ``nan(1)``,
  ``1.#INF``, ``0x1p3``), within ``min``/``max``;
- ``boolean``: YES/NO, TRUE/FALSE or ON/OFF; 1 and 0 pass with a note, as the
  drivers read them but GDAL's check warns;
- ``string-select``: one of the listed values or their aliases; any value when GDAL
  lists other values as allowed; a comma-separated list of them when the option's
  description speaks of commas;
- ``string`` (and any type GDAL adds later): any text, at most ``maxsize`` bytes
  of UTF-8 when that is given.

Names as GDAL matches them: a name ending in ``*`` is a prefix (``BLOCKA_BLANKS_``
is a name of ``BLOCKA_BLANKS_*``). A leading ``@`` asks GDAL not to warn about an
unknown name; GDAL still checks the value of a name it knows. For open options GDAL
drops the ``@`` and the driver reads the name without it (kiv does the same, with a
note); GDAL's drivers never read a creation option named with an ``@``, so kiv keeps
such a name as given, with a note that it has no effect. Open options also take the
names GDAL handles for every driver (``GENERIC_OPEN_OPTIONS``: ``OVERVIEW_LEVEL``,
``VALIDATE_OPEN_OPTIONS``).

One option given twice, in two spellings (``COMPRESS`` and ``compress``, or a name
and its alias), is refused with both spellings named: GDAL would read the first and
drop the other without a word. Texts that are not valid Unicode (a lone surrogate,
such as a byte of another encoding read from a command line) are refused as
``OptionError`` naming the option: GDAL could not be given them.

GDAL's own check has the last word, asked one option at a time
(``GDALValidateCreationOptions`` in the library the binding loaded; for the other
kinds the same check with that kind's list): a value it takes is never refused,
and a value it refuses is refused, save one that kiv takes on purpose, with a note
in GDAL's words: 1/0 for a boolean, which the drivers read as YES/NO. A value is
never taken because the option's documented default or its description names it:
GDAL's drivers read such words as numbers (``NBITS=BITS`` as 0) or refuse them. An
option GDAL's check skips (``APPEND_SUBDATASET``) or a list a driver does not
publish makes GDAL take any value: kiv takes it too, with a note.
"""

from __future__ import annotations

from typing import Any

from kiv._algos.geo.option_check import (
    GENERIC_OPEN_OPTIONS,
    DriverOptions,
    OptionError,
    Problem,
    Validated,
    check_unicode,
    validate,
)
from kiv.paths import which

__all__ = [
    "DriverOptions",
    "GENERIC_OPEN_OPTIONS",
    "OptionError",
    "Problem",
    "Trial",
    "Validated",
    "check_unicode",
    "trial",
    "validate",
    "which",
]


def __getattr__(name: str) -> Any:
    # kiv._trial (and the temporary-file modules it needs) loads on first use only.
    if name in ("Trial", "trial"):
        from kiv import _trial

        return getattr(_trial, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
