"""Option values checked against a driver, and the drivers that fit a path.

``validate(driver, kind, **values)`` checks each option's name and value against the
driver's option table of that kind (``kiv.facts.option_tables``), the way GDAL
itself reads them: names in any case, documented aliases, values by the option's
documented type. It returns the options under their canonical names, or raises
``OptionError`` listing every problem at once.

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

import functools
import math
import os
import re
from collections.abc import Mapping
from typing import Any, NamedTuple

from kiv._algos.geo.error import OptionError
from kiv.facts import flag
from kiv.paths import which

__all__ = [
    "DriverOptions",
    "GENERIC_OPEN_OPTIONS",
    "OptionError",
    "Problem",
    "Validated",
    "validate",
    "which",
]

# GDAL compares names and values with its EQUAL: ASCII letters in any case, every other
# character as it is (so "ß" is not "ss", nor "K" the Kelvin sign).
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _fold(text: str) -> str:
    """The text as GDAL's case-insensitive comparisons see it."""
    return text.translate(_ASCII_LOWER)


_BOOLEANS = frozenset(("yes", "no", "true", "false", "on", "off"))
# GDAL's drivers read 1 and 0 as YES and NO, but GDAL's check warns about them.
_NUMERIC_BOOLEANS = frozenset(("1", "0"))
_INT = re.compile(r"[0-9+-]*")
_UNSIGNED = re.compile(r"[0-9+]*")
_FLOAT = re.compile(r"\s*[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
# What C's strtod reads besides decimals, and the spellings GDAL's CPLStrtod adds
# (read whole, whatever follows them).
_STRTOD_WORDS = re.compile(r"\s*[+-]?(inf|infinity|nan(\([0-9a-z_]*\))?)", re.I | re.A)
_GDAL_FLOAT_WORDS = ("-1.#QNAN", "-1.#IND", "1.#QNAN", "-1.#INF", "1.#INF")
_TEXT_TYPES = "a text, number, boolean, None, bytes, path, or a list of these"


class Problem(NamedTuple):
    """One option GDAL would not take as given.

    Attributes
    ----------
    name : str
        The option's canonical name; the name as given when it is unknown.
    value : object
        The value as given.
    expected : str or None
        What the option takes, in words ("one of NONE, LZW", "an integer from 1
        to 9"); ``None`` when the name itself is unknown.
    hint : str or None
        For an unknown name, the documented name closest to it, if any; for a
        value that only GDAL's own check refuses, GDAL's words.
    """

    name: str
    value: Any
    expected: str | None
    hint: str | None = None

    def __str__(self) -> str:
        if self.expected is None:
            close = f" ({self.hint}?)" if self.hint else ""
            return f"{self.name}: unknown{close}"
        said = f" (GDAL: {self.hint})" if self.hint else ""
        return f"{self.name}={_shown(self.value)}: expected {self.expected}{said}"


class Validated(NamedTuple):
    """What ``validate`` found.

    Attributes
    ----------
    options : dict
        Canonical option name -> value: the value as given, or the listed spelling
        of a value chosen from a list (``lzw`` -> ``LZW``).
    notes : list of str
        One line for each name or value taken in another spelling than given.
    driver : str
        The driver's short name.
    kind : str
        The kind of option checked (``"dataset"``, ``"layer"``, ``"open"``, ...).
    """

    options: dict[str, Any]
    notes: list[str]
    driver: str
    kind: str


# --- names ------------------------------------------------------------------------


def _label(kind: str) -> str:
    from kiv import facts

    return facts.option_label(kind).lower()


def _escaped(text: str) -> str:
    """A text as it can be printed: bytes of another encoding (which Python keeps as
    surrogates) as ``\\xff``, lone surrogates as ``\\ud800``."""
    return "".join(
        f"\\x{ord(c) - 0xDC00:02x}"
        if 0xDC80 <= ord(c) <= 0xDCFF
        else f"\\u{ord(c):04x}"
        if 0xD800 <= ord(c) <= 0xDFFF
        else c
        for c in text
    )


def _shown(value: Any) -> str:
    """A value as GDAL would receive it, quoted when it is empty or has spaces."""
    try:
        text = value if isinstance(value, str) else _text(value)
    except (TypeError, ValueError):
        try:
            return repr(value)
        except ValueError:  # an integer too long to write (sys.get_int_max_str_digits)
            return f"<{type(value).__name__} of {value.bit_length()} bits>"
    if _escaped(text) != text:  # not valid Unicode: escaped, never printed raw
        return _escaped(text)
    return text if re.fullmatch(r"\S+", text) else repr(text)


class _Table:
    """An option table with what GDAL's name and value matching needs."""

    def __init__(self, table: Mapping[str, Mapping[str, Any]], xml: str | None):
        self.table = table
        self.xml = xml
        self.by_name: dict[str, str] = {}
        self.aliases: dict[str, tuple[str, str]] = {}
        self.patterns: list[tuple[re.Pattern[str], str]] = []
        for name, attrs in table.items():
            self.by_name.setdefault(_fold(name), name)
            for key in ("alias", "deprecated_alias"):
                alias = attrs.get(key)
                if alias:
                    self.aliases.setdefault(_fold(alias), (name, key))
            if "*" in name:
                parts = name.split("*")
                # A final star matches any end, none too (GDAL compares the text
                # before it as a prefix: BLOCKA_BLANKS_ is a name of BLOCKA_BLANKS_*).
                stars = ["(.+)"] * (len(parts) - 2) + [
                    "(.*)" if name.endswith("*") else "(.+)"
                ]
                pattern = "".join(
                    f"({re.escape(part)})" + (stars[k] if k < len(stars) else "")
                    for k, part in enumerate(parts)
                )
                self.patterns.append((re.compile(pattern, re.I | re.A | re.S), name))
        self.value_aliases, self.open_ended = _select_extras(xml)

    def lookup(self, given: str) -> tuple[str, str, str | None] | None:
        """``(canonical name, table key, alias kind)`` of a given name, or None.

        The alias kind is ``"alias"`` or ``"deprecated_alias"`` when the name is one.
        A name that matches a pattern such as ``BAND_*`` keeps the text that stands
        for the star as given.
        """
        if given in self.table and "*" not in given:
            return given, given, None
        found = self.by_name.get(_fold(given))
        if found is not None and "*" not in found:
            return found, found, None
        alias = self.aliases.get(_fold(given))
        if alias is not None:
            return alias[0], alias[0], alias[1]
        for pattern, name in self.patterns:
            match = pattern.fullmatch(given)
            if match:
                literal = iter(name.split("*"))
                pieces = [
                    next(literal) if k % 2 == 0 else text
                    for k, text in enumerate(match.groups())
                ]
                return "".join(pieces), name, None
        return None


@functools.lru_cache(maxsize=256)
def _select_extras(text: str | None):
    """Per option: the values' aliases, and whether GDAL allows other values.

    The option tables keep each listed value but not the ``alias`` attribute a
    value may have (COG's ``PREDICTOR`` takes ``2`` for ``STANDARD``), nor the
    ``OtherValues`` element by which a list declares itself open-ended. Read with
    the package's XML parser, once per list. A list it refuses leaves every
    ``string-select`` option open-ended here: GDAL's own check has the last word.
    """
    aliases: dict[str, dict[str, str]] = {}
    open_ended: set[str] = set()
    if not text:
        return aliases, frozenset(open_ended)
    from kiv._algos.geo import xet

    try:
        root = xet.fromstring(text)
    except xet.ParseError:
        return aliases, _ALL
    for option in root.iter("Option"):
        name = option.get("name")
        for child in option if name else ():
            if child.tag == "OtherValues":
                open_ended.add(name)
            elif child.tag == "Value":
                for key in ("alias", "deprecated_alias"):
                    if child.get(key):
                        value = (child.text or "").strip()
                        aliases.setdefault(name, {})[child.get(key)] = value
    return aliases, frozenset(open_ended)


class _Everything(frozenset):
    """Holds every name."""

    def __contains__(self, item: object) -> bool:
        return True


_ALL = _Everything()


def _close(given: str, names) -> str | None:
    import difflib

    folded = {_fold(name): name for name in names}
    found = difflib.get_close_matches(_fold(given), list(folded), n=1)
    return folded[found[0]] if found else None


# --- values -----------------------------------------------------------------------


def _text(value: Any) -> str:
    """The value as GDAL receives it (see ``kiv._algos.geo.base.format_options``)."""
    from kiv._algos.geo.base import format_options

    formatted = format_options({"X": value})
    return formatted[0][2:] if formatted else ""


def _strtod_whole(text: str) -> float | None:
    """What GDAL's ``CPLStrtod`` reads from the whole text, or None."""
    from kiv._algos.geo import capi

    try:
        number, rest = capi.strtod(text)
    except OSError:  # GDAL's library out of reach: C's rules, and GDAL's spellings
        if _FLOAT.fullmatch(text) or _STRTOD_WORDS.fullmatch(text):
            word = _fold(text.strip()).lstrip("+")
            return float(re.sub(r"\(.*\)", "", word))
        if text.startswith(_GDAL_FLOAT_WORDS):
            return (
                float("nan")
                if "#Q" in text or "#IND" in text
                else (-math.inf if text.startswith("-") else math.inf)
            )
        try:
            return float.fromhex(text) if "0x" in _fold(text) else None
        except ValueError:
            return None
    return None if rest else number


def _number(text: str, integer: bool, unsigned: bool = False) -> float | None:
    """The number GDAL reads from a text, or None when GDAL would refuse it.

    As GDAL checks them, an integer is any run of digits and signs (``+`` only for
    an unsigned one) read up to its first misplaced sign, and a number is what
    GDAL's ``CPLStrtod`` reads whole (``nan(1)``, ``1.#INF`` and hexadecimal
    too); an empty text reads as 0.
    """
    if integer:
        if not (_UNSIGNED if unsigned else _INT).fullmatch(text):
            return None
        lead = re.match(r"[+-]?[0-9]*", text).group()  # type: ignore[union-attr]
        return float(lead) if lead.strip("+-") else 0.0
    if not text:
        return 0.0
    return _strtod_whole(text)


def _range(attrs: Mapping[str, Any]) -> tuple[float | None, float | None, str]:
    bounds = []
    for key in ("min", "max"):
        try:
            bounds.append(float(attrs[key]) if key in attrs else None)
        except (TypeError, ValueError):
            bounds.append(None)
    low, high = bounds
    words = {
        (True, True): f" from {attrs.get('min')} to {attrs.get('max')}",
        (True, False): f" of at least {attrs.get('min')}",
        (False, True): f" of at most {attrs.get('max')}",
        (False, False): "",
    }
    return low, high, words[low is not None, high is not None]


def _in_list(text: str, values, aliases) -> str | None:
    """The listed spelling of a value, or None when it is not listed."""
    folded = _fold(text)
    for value in values:
        if _fold(value) == folded:
            return value
    for alias in aliases:
        if _fold(alias) == folded:
            return alias
    return None


_BOOLEAN_WORDS = "a boolean: YES or NO (also TRUE/FALSE, ON/OFF)"


def _kind_of(attrs: Mapping[str, Any]) -> str:
    return _fold(str(attrs.get("type") or "string"))


def _choices(table: _Table, key: str, several: bool) -> str:
    values = [str(v) for v in table.table[key].get("value") or () if v is not None]
    others: dict[str, list[str]] = {}
    for alias, of in table.value_aliases.get(key, {}).items():
        others.setdefault(of, []).append(alias)
    choices = ", ".join(
        v + (f" (or {', '.join(others[v])})" if v in others else "") for v in values
    )
    lead = "one or more (comma-separated) of " if several else "one of "
    return lead + choices


def _expected(table: _Table, key: str) -> str:
    """What an option takes, in words."""
    attrs = table.table[key]
    kind = _kind_of(attrs)
    if kind in ("int", "integer", "unsigned int", "float"):
        noun = {"float": "a number", "unsigned int": "an unsigned integer"}
        return noun.get(kind, "an integer") + _range(attrs)[2]
    if kind in ("boolean", "bool"):
        return _BOOLEAN_WORDS
    if kind == "string-select" and attrs.get("value"):
        return _choices(table, key, "comma" in _fold(str(attrs.get("description"))))
    size = attrs.get("maxsize")
    return f"a text of at most {size} bytes (in UTF-8)" if size else "a text"


class _Judged(NamedTuple):
    """kiv's reading of one value: the value to keep, and either what the option
    expects (refused), or why kiv takes what GDAL's own check may warn about."""

    kept: Any
    expected: str | None = None
    lenient: str | None = None


def _check_value(table: _Table, key: str, value: Any) -> _Judged:
    """kiv's own rules for one value of the option under ``key``."""
    attrs = table.table[key]
    try:
        text = _text(value)
    except TypeError:
        return _Judged(value, _TEXT_TYPES)
    except ValueError:  # an integer too long to write as text
        return _Judged(value, f"{_TEXT_TYPES}, that Python can write as text")
    # GDAL checks NAME=VALUE without the blanks after the "=" (drivers keep them).
    given, text = text, text.lstrip(" \t")
    kind = _kind_of(attrs)
    # A documented default is a value like any other: some are prose ("automatically
    # detected") or words the driver reads otherwise, and GDAL's check refuses them.
    if kind in ("int", "integer", "unsigned int", "float"):
        number = _number(text, kind != "float", kind == "unsigned int")
        if number is None:  # no int or float option of GDAL's takes a word
            return _Judged(value, _expected(table, key))
        low, high, _ = _range(attrs)
        if (low is not None and number < low) or (high is not None and number > high):
            return _Judged(value, _expected(table, key))
        return _Judged(value)
    if kind in ("boolean", "bool"):
        if _fold(text) in _BOOLEANS:
            return _Judged(value)
        if text in _NUMERIC_BOOLEANS:
            word = "YES" if text == "1" else "NO"
            return _Judged(
                value,
                lenient=f"the driver reads {text} as {word}: write {word}",
            )
        return _Judged(value, _BOOLEAN_WORDS)
    if kind == "string-select":
        # GDAL's own check matches no value element without text (None in the table).
        values = [str(v) for v in attrs.get("value") or () if v is not None]
        if not values or key in table.open_ended:
            return _Judged(value)
        aliases = table.value_aliases.get(key, {})
        several = "comma" in _fold(str(attrs.get("description") or ""))
        items = text.split(",") if several else [text]
        spelled = [_in_list(item.strip(), values, aliases) for item in items]
        if all(s is not None for s in spelled):
            canonical = ",".join(spelled)  # type: ignore[arg-type]
            kept = value if canonical == given else canonical
            if len(items) > 1:
                return _Judged(kept, lenient="the description speaks of a list")
            return _Judged(kept)
        return _Judged(value, _choices(table, key, several))
    size = attrs.get("maxsize")
    if size is not None:
        try:
            limit = int(size)
        except (TypeError, ValueError):
            return _Judged(value)
        # GDAL counts bytes of UTF-8, not characters.
        length = len(text.encode("utf-8", "surrogatepass"))
        if length > limit:
            return _Judged(
                value,
                f"a text of at most {limit} bytes in UTF-8 (this has {length})",
            )
    return _Judged(value)


# --- validate ---------------------------------------------------------------------


def _driver(driver):
    """Return the driver object for a driver object or a short name in any case.

    Anything else is refused with ``TypeError`` before GDAL is asked.
    """
    from kiv._algos.geo import gateway

    return gateway.find_driver(driver)


def _tables(d) -> tuple[dict[str, Any], dict[str, str]]:
    from kiv import facts

    items = facts.metadata(d)
    return facts.option_tables(d, items), items


def _table(tables, items, kind: str) -> _Table:
    from kiv import facts

    item = next(k.item for k in facts.OPTION_KINDS if k.key == kind)
    return _Table(tables[kind], items.get(item))


def _why(given: str, name: str, alias: str | None, respelled: bool, kind: str) -> str:
    """Why a name (and a value, when ``respelled``) was taken in another spelling."""
    if given.startswith("@") and _fold(given[1:]) != _fold(name):
        given = given[1:]  # the @ has its own note
    elif given.startswith("@"):  # open options only: creation names keep theirs
        why = "GDAL drops the @ from open options; it only keeps GDAL quiet about "
        why += "unknown names"
        also = "; GDAL matches listed values in any case" if respelled else ""
        return why + also
    if alias:
        what = "a deprecated" if alias == "deprecated_alias" else "another"
        also = "; GDAL matches listed values in any case" if respelled else ""
        return f"{given} is {what} name of {name}{also}"
    if name == given:
        return "GDAL matches listed values in any case"
    if respelled:
        return "GDAL matches option names and listed values in any case"
    return "GDAL matches option names in any case"


# Open options GDAL handles itself, for every driver, before the driver's own check
# (GDALOpenEx). A driver that documents one of these names keeps its own entry.
GENERIC_OPEN_OPTIONS: dict[str, dict[str, str]] = {
    "OVERVIEW_LEVEL": {
        "type": "string",
        "description": "Open an overview level instead of the full resolution (0 is "
        "the first overview); 'only' after the level hides the levels below it; "
        "NONE opens the full resolution without overviews. GDAL handles it for "
        "every raster driver.",
    },
    "VALIDATE_OPEN_OPTIONS": {
        "type": "boolean",
        "default": "YES",
        "description": "NO keeps GDAL quiet about open options that the driver does "
        "not document (given before this one).",
    },
}
_OVERVIEW_LEVEL = re.compile(r"\s*([+-]?[0-9]+\s*(only)?|NONE)\s*")
_FALSE = frozenset(("no", "false", "off", "0"))
# Names GDAL's check of dataset creation options skips (GDAL 3.6; a later GDAL
# answers for itself): used only when GDAL's library is out of reach.
_SKIPPED = {"dataset": ("append_subdataset", "validate_open_options")}
_EMPTY_LIST = "<OptionList/>"


@functools.lru_cache(maxsize=1)
def _generic_table() -> _Table:
    return _Table(GENERIC_OPEN_OPTIONS, None)


def _gdal_verdict(
    driver_name: str, kind: str, table: _Table, item: str
) -> tuple[bool | None, list[str]]:
    """GDAL's own check of one ``NAME=VALUE`` text: ``(takes it, GDAL's words)``;
    ``None`` where GDAL's check cannot be asked here.

    Dataset creation options go to ``GDALValidateCreationOptions`` with the driver
    itself; the other kinds to the same check with the list of that kind (GDAL
    checks them with the same rules), except the names that check skips for
    dataset creation only. An absent list makes GDAL take every option.
    """
    from kiv._algos.geo import capi

    name = _fold(item.partition("=")[0].lstrip("@"))
    try:
        if kind == "dataset":
            return capi.validate_options(driver_name, [item])
        if not table.xml:
            return True, []
        takes, said = capi.validate_options(driver_name, [item], table.xml)
        if takes and capi.validate_options(driver_name, [item], _EMPTY_LIST)[0]:
            return None, []
        label = _label(kind)[:-1]
        return takes, [m.replace("creation option", label) for m in said]
    except OSError:
        if name in _SKIPPED.get(kind, ("validate_open_options",)):
            return True, []
        return (True, []) if not table.xml and kind != "dataset" else (None, [])


def _invalid_text(text: str) -> str | None:
    """What is wrong with a text GDAL cannot be given as UTF-8, or None."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        bad = text[exc.start : exc.start + 1]
        if 0xDC80 <= ord(bad) <= 0xDCFF:  # a byte that was no UTF-8, kept as such
            what = f"the byte {_escaped(bad)} of another encoding"
        else:
            what = f"the lone surrogate {ascii(bad)}"
        return f"valid Unicode text (it holds {what}, which is no UTF-8)"
    return None


def _unicode_problems(values: Mapping[Any, Any]) -> dict[Any, Problem]:
    """Given name -> its problem, for names or values that are not valid Unicode."""
    problems = {}
    for given, value in values.items():
        if isinstance(given, str):
            wrong = _invalid_text(given)
            if wrong is not None:
                problems[given] = Problem(_escaped(given), value, f"a name in {wrong}")
                continue
        texts = value if isinstance(value, (list, tuple)) else [value]
        for text in texts:
            wrong = _invalid_text(text) if isinstance(text, str) else None
            if wrong is not None:
                problems[given] = Problem(str(given), value, wrong)
                break
    return problems


def check_unicode(driver_name: str, kind: str, values: Mapping[Any, Any]) -> None:
    """Refuse option names or values that are not valid Unicode text.

    GDAL could not be given them; ``OptionError`` names each such option.
    """
    problems = _unicode_problems(values)
    if problems:
        raise OptionError(list(problems.values()), driver_name, kind, [])


_CREATION_KINDS_KEEP_AT = "GDAL's drivers never read a creation option named with an @"


def _check(driver_name: str, kind: str, table: _Table, values: Mapping[str, Any]):
    """``(options, notes, problems)`` for the given values against one table.

    kiv's rules read each name and value; GDAL's own check has the last word: a
    value it takes is never refused, and one it refuses is refused unless kiv
    takes it on purpose (then a note says why, in GDAL's words too).
    """
    from kiv._algos.geo.base import format_options

    label = _label(kind)[:-1]
    options: dict[str, Any] = {}
    notes: list[str] = []
    problems: list[Problem] = []
    # One option per name as GDAL reads names (any case; a name and its alias; an
    # open option with and without its @): the first spelling given of each.
    first_given: dict[str, str] = {}
    refused_text = _unicode_problems(values)
    problems += refused_text.values()
    quiet_all = kind == "open" and any(
        isinstance(n, str)
        and _fold(n.lstrip("@")) == "validate_open_options"
        and _fold(_safe_text(v).strip()) in _FALSE
        for n, v in values.items()
    )

    def note(text: str) -> None:
        notes.append(f"{driver_name}: {label} {text}")

    def once(key: str, given: str, value: Any) -> bool:
        """Whether this is the first spelling of the option; else a problem."""
        first = first_given.setdefault(_fold(key), given)
        if first == given:
            return True
        problems.append(
            Problem(
                given,
                value,
                f"{key} once: it is also given as {first!r}, and GDAL would read "
                "only the first",
            )
        )
        return False

    for given, value in values.items():
        if not isinstance(given, str) or not given:
            problems.append(Problem(str(given), value, None, None))
            continue
        if given in refused_text:
            continue
        try:  # the text GDAL receives; a None value sends the name alone
            [item] = format_options({given: "" if value is None else value})
        except (TypeError, ValueError):
            item = None
        at = given.startswith("@") and len(given) > 1
        bare = given[1:] if at else given
        found = table.lookup(bare)
        generic = None
        if found is None and kind == "open" and item is not None:
            generic = _generic_table().lookup(bare)
        if found is None and generic is None:
            takes, said = (
                (None, [])
                if item is None
                else _gdal_verdict(driver_name, kind, table, item)
            )
            why = None
            if item is not None and at and takes is not False:
                why = "the @ asks GDAL to pass an unknown name on unchecked"
                if kind != "open":
                    why += f"; {_CREATION_KINDS_KEEP_AT}"
            elif item is not None and quiet_all:
                why = "VALIDATE_OPEN_OPTIONS=NO asks GDAL to pass it on unchecked"
            elif takes:
                why = (
                    f"{driver_name} lists no {_label(kind)}, so GDAL checks none"
                    if not table.table
                    else "GDAL's own check takes it"
                )
            if why is None:
                hint = _close(bare, table.table)
                problems.append(Problem(given, value, None, hint))
                continue
            if not once(bare if kind == "open" else given, given, value):
                continue
            note(f"{given} is not documented by {driver_name}; taken as given ({why})")
            options.pop(given, None)
            options[given] = value
            continue
        judge_table = table if found is not None else _generic_table()
        name, key, alias = found if found is not None else generic  # type: ignore
        # A creation option named with an @ is no spelling of the option: GDAL
        # checks its value, and the driver never reads it.
        kept_at = at and kind != "open"
        if not once(given if kept_at else name, given, value):
            continue
        judged = (
            _Judged(None) if value is None else _check_value(judge_table, key, value)
        )
        shown = "" if value is None else f"={_shown(value)}"
        if found is None:  # GDAL itself handles it, with no check of its own
            takes, said = None, []
            text = _safe_text(value)
            numeric = judged.lenient and text.strip() in _NUMERIC_BOOLEANS
            if judged.expected is not None or numeric:
                what = judged.expected or judged.lenient
                note(f"{name}{shown}: GDAL reads it unchecked; the option takes {what}")
            elif key == "OVERVIEW_LEVEL" and value is not None:
                if not _OVERVIEW_LEVEL.fullmatch(text):
                    note(
                        f"{name}{shown}: GDAL reads it unchecked, as the number it "
                        "starts with (0 for none); the option takes a level from 0, "
                        "maybe followed by 'only', or NONE"
                    )
            judged = _Judged(judged.kept)
        elif value is None or item is None:  # None: a value GDAL cannot be given
            takes, said = None, []
        else:
            takes, said = _gdal_verdict(driver_name, kind, table, item)
        words = "; ".join(said) or None
        if judged.expected is not None:
            if not takes:
                problems.append(
                    Problem(given if kept_at else name, value, judged.expected)
                )
                continue
            note(
                f"{name}{shown}: GDAL's own check takes it, though the option is "
                f"documented as {judged.expected}"
            )
        elif takes is False:
            if judged.lenient is None and "*" in key:  # GDAL matches no such name
                problems.append(Problem(given, value, None, key))
                continue
            if judged.lenient is None:
                expected = _expected(judge_table, key)
                problems.append(
                    Problem(given if kept_at else name, value, expected, words)
                )
                continue
            note(
                f"{name}{shown}: GDAL's check warns ({words}); taken, as "
                f"{judged.lenient}"
            )
        elif (
            takes is None
            and judged.lenient
            and _safe_text(value).strip() in _NUMERIC_BOOLEANS
        ):
            note(f"{name}{shown}: taken, as {judged.lenient}")
        if kept_at:
            note(
                f"{given}{shown} kept as given, with no effect: GDAL checks its "
                f"value as {name}'s, but {_CREATION_KINDS_KEEP_AT} (write {name} "
                "for the option to apply)"
            )
            options.pop(given, None)
            options[given] = value
            continue
        kept = judged.kept
        if name != given or kept is not value:
            why = _why(given, name, alias, kept is not value, kind)
            taken = "" if kept is None else f"={_shown(kept)}"
            note(f"{given}{shown} taken as {name}{taken} ({why})")
        options.pop(name, None)
        options[name] = kept
    # GDAL 3.6 reads VALIDATE_OPEN_OPTIONS only for the names given before it.
    for name in [n for n in options if _fold(n.lstrip("@")) == "validate_open_options"]:
        options[name] = options.pop(name)
    return options, notes, problems


def _safe_text(value: Any) -> str:
    try:
        return _text(value)
    except (TypeError, ValueError):
        return ""


def validate(driver, kind: str = "dataset", /, **values: Any) -> Validated:
    """Check option names and values against a driver's documented options.

    Parameters
    ----------
    driver : driver object or str
        A driver of ``kiv._algos.geo.driver`` or a short name in any case.
    kind : str, default "dataset"
        Which options: ``"dataset"`` (dataset creation), ``"layer"`` (layer
        creation, vector drivers), ``"open"``, or a multidimensional kind of
        ``kiv.facts.OPTION_KINDS``.
    **values
        Option name -> value. Names match in any case and by their documented
        aliases; values are texts or Python values, read as the driver module
        writes them for GDAL (``True`` -> ``YES``, lists joined with commas). A
        value of ``None`` (the driver's default) is not checked.

    Returns
    -------
    Validated
        ``options`` under their canonical names, ``notes`` on names and values
        taken in another spelling, the driver's short name and the kind.

    Raises
    ------
    OptionError
        Some names are unknown or some values are not of the option's type; its
        ``problems`` list every one of them.
    ValueError
        The driver has no options of that kind, or the kind is unknown.
    TypeError
        ``driver`` is neither a short name nor a driver object of the driver
        module, or a driver object holds no driver handle of GDAL's binding.
    kiv._algos.geo.error.FormatError
        No driver of that name is registered.

    Examples
    --------
    >>> validate("GTiff", compress="lzw", TILED=True).options
    {'COMPRESS': 'LZW', 'TILED': True}
    >>> validate("GTiff", ZLEVEL="abc")            # doctest: +SKIP
    OptionError: GTiff: dataset creation option ZLEVEL=abc: expected an integer
    """
    from kiv import facts

    if kind not in {k.key for k in facts.OPTION_KINDS}:
        keys = ", ".join(k.key for k in facts.OPTION_KINDS)
        raise ValueError(f"unknown kind of option {kind!r}; expected one of {keys}")
    d = _driver(driver)
    tables, items = _tables(d)
    return _validated(d, tables, items, kind, values)


def _validated(d, tables, items, kind: str, values: Mapping[str, Any]) -> Validated:
    from kiv._algos.geo import gateway

    name = gateway.driver_name(d)
    if kind not in tables:
        raise ValueError(f"{name} has no {_label(kind)}")
    table = _table(tables, items, kind)
    options, notes, problems = _check(name, kind, table, values)
    if problems:
        raise OptionError(problems, name, kind, list(table.table))
    return Validated(options, notes, name, kind)


class DriverOptions:
    """A driver's option tables of every kind, read once, and the checks against them.

    For callers that ask several questions of one driver (the command-line tool, the
    config file reader); ``validate`` reads the tables anew at each call.

    Parameters
    ----------
    driver : driver object or str
        As for ``validate``.

    Attributes
    ----------
    driver : driver object
        The driver asked.
    tables : dict
        Kind of option -> its option table (``kiv.facts.option_tables``); the
        tables of the driver objects made for the purpose, so options chosen in
        them (``_set_opts_``) touch no other driver object.
    """

    def __init__(self, driver) -> None:
        from kiv._algos.geo import gateway

        self.driver = _driver(driver)
        self._name = gateway.driver_name(self.driver)
        self.tables, self._items = _tables(self.driver)
        self._read: dict[str, _Table] = {}

    def _of(self, kind: str) -> _Table:
        if kind not in self._read:
            self._read[kind] = _table(self.tables, self._items, kind)
        return self._read[kind]

    def canonical(self, kind: str, name: str) -> str | None:
        """The documented name a given name stands for (any case, an alias, a name
        of a pattern such as ``BAND_*``), or None when the driver has none."""
        if kind not in self.tables:
            return None
        found = self._of(kind).lookup(name)
        return found[0] if found else None

    def close(self, name: str, kinds) -> str | None:
        """The documented name of these kinds closest to an unknown one, if any."""
        tables = [self.tables[k] for k in kinds if k in self.tables]
        names = dict.fromkeys(n for table in tables for n in table)
        return _close(name, names)

    def check(self, kind: str, values: Mapping[str, Any]):
        """``(options, notes, problems)``: what ``validate`` finds, without raising."""
        return _check(self._name, kind, self._of(kind), values)

    def validate(self, kind: str, values: Mapping[str, Any]) -> Validated:
        """``validate(driver, kind, **values)`` against the tables read here."""
        return _validated(self.driver, self.tables, self._items, kind, values)


# --- options proven on GDAL itself ---------------------------------------------------

__all__ += ["Trial", "trial"]


def __getattr__(name: str) -> Any:
    # kiv._trial (and the temporary-file modules it needs) loads on first use only.
    if name in ("Trial", "trial"):
        from kiv import _trial

        return getattr(_trial, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
