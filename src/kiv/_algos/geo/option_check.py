"""Option names and values checked against a driver, as GDAL reads them.

The rules themselves; ``kiv.options`` is their public face and its docstring says
what they are. ``validate`` and ``DriverOptions`` check options against a driver's
option tables (``option_tables``), and ask GDAL's own check (``gdal_api``) for the
last word; ``check_unicode`` refuses text GDAL cannot be given; ``value_text`` is a
value as GDAL receives it, ``escaped`` a text as it can be printed.
"""

from __future__ import annotations

import functools
import math
import re
from collections.abc import Mapping
from typing import Any, NamedTuple

from kiv._algos.geo import gateway
from kiv._algos.geo.error import OptionError
from kiv._algos.geo.gateway import fold as _fold
from kiv._algos.geo.kinds import OPTION_KINDS, option_label
from kiv._algos.geo.option_lists import format_options, merged_options
from kiv._algos.geo.option_tables import option_tables, select_extras

__all__ = [
    "DriverOptions",
    "GENERIC_OPEN_OPTIONS",
    "OptionError",
    "Problem",
    "Validated",
    "check_unicode",
    "escaped",
    "unicode_problems",
    "validate",
    "value_text",
]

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
    return option_label(kind).lower()


def escaped(text: str) -> str:
    r"""A text as it can be printed: bytes of another encoding (which Python keeps as
    surrogates) as ``\xff``, lone surrogates as ``\ud800``.
    """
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
        text = value if isinstance(value, str) else value_text(value)
    except (TypeError, ValueError):
        try:
            return repr(value)
        except ValueError:  # an integer too long to write (sys.get_int_max_str_digits)
            return f"<{type(value).__name__} of {value.bit_length()} bits>"
    if escaped(text) != text:  # not valid Unicode: escaped, never printed raw
        return escaped(text)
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
        self.value_aliases, self.open_ended = select_extras(xml)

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


# --- values -----------------------------------------------------------------------


def value_text(value: Any) -> str:
    """The value as GDAL receives it (see ``kiv._algos.geo.base.format_options``).

    Raises ``TypeError`` or ``ValueError`` for a value GDAL cannot be given.
    """
    formatted = format_options({"X": value})
    return formatted[0][2:] if formatted else ""


def _strtod_whole(text: str) -> float | None:
    """What GDAL's ``CPLStrtod`` reads from the whole text, or None."""
    from kiv._algos.geo import gdal_api

    try:
        number, rest = gdal_api.strtod(text)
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
    expects (refused), or why kiv takes what GDAL's own check may warn about.
    """

    kept: Any
    expected: str | None = None
    lenient: str | None = None


def _check_value(table: _Table, key: str, value: Any) -> _Judged:
    """The judgement of kiv's own rules on one value of the option under ``key``."""
    attrs = table.table[key]
    try:
        text = value_text(value)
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


def _tables(d) -> tuple[dict[str, Any], dict[str, str]]:
    items = gateway.metadata(d)
    return option_tables(d, items), items


def _table(tables, items, kind: str) -> _Table:
    item = next(k.item for k in OPTION_KINDS if k.key == kind)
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
    from kiv._algos.geo import gdal_api

    name = _fold(item.partition("=")[0].lstrip("@"))
    try:
        if kind == "dataset":
            return gdal_api.validate_options(driver_name, [item])
        if not table.xml:
            return True, []
        takes, said = gdal_api.validate_options(driver_name, [item], table.xml)
        if takes and gdal_api.validate_options(driver_name, [item], _EMPTY_LIST)[0]:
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
            what = f"the byte {escaped(bad)} of another encoding"
        else:
            what = f"the lone surrogate {ascii(bad)}"
        return f"valid Unicode text (it holds {what}, which is no UTF-8)"
    return None


def unicode_problems(values: Mapping[Any, Any]) -> dict[Any, Problem]:
    """Given name -> its problem, for names or values that are not valid Unicode."""
    problems = {}
    for given, value in values.items():
        if isinstance(given, str):
            wrong = _invalid_text(given)
            if wrong is not None:
                problems[given] = Problem(escaped(given), value, f"a name in {wrong}")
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
    problems = unicode_problems(values)
    if problems:
        raise OptionError(list(problems.values()), driver_name, kind, [])


_CREATION_KINDS_KEEP_AT = "GDAL's drivers never read a creation option named with an @"


def _check(driver_name: str, kind: str, table: _Table, values: Mapping[str, Any]):
    """``(options, notes, problems)`` for the given values against one table.

    Each option goes through the same steps: its name is resolved
    (``_resolve``); a name the driver does not document is GDAL's to take or
    refuse (``_take_unknown``); a documented one gets kiv's judgement of its value
    (``_check_value``), GDAL's verdict (``_gdal_verdict``), and what follows from
    both (``_take_known``): a note, a problem, or the option taken. GDAL's own
    check has the last word: a value it takes is never refused, and one it refuses
    is refused unless kiv takes it on purpose (then a note says why, in GDAL's
    words too).
    """
    found = _Found(driver_name, kind)
    refused_text = unicode_problems(values)
    found.problems += refused_text.values()
    quiet_all = kind == "open" and _validation_off(values)
    for given, value in values.items():
        if not isinstance(given, str) or not given:
            found.problems.append(Problem(str(given), value, None, None))
            continue
        if given in refused_text:
            continue
        option = _resolve(table, kind, given, value)
        if option.key is None:
            _take_unknown(found, table, option, quiet_all)
        else:
            _take_known(found, table, option)
    return found.options_in_gdal_order(), found.notes, found.problems


class _Found:
    """What a check found so far: the options taken, notes and problems.

    Each option is taken once per name as GDAL reads names (any case; a name and
    its alias; an open option with and without its @): the first spelling given.
    """

    def __init__(self, driver_name: str, kind: str) -> None:
        self.driver_name = driver_name
        self.kind = kind
        self.label = _label(kind)[:-1]
        self.options: dict[str, Any] = {}
        self.notes: list[str] = []
        self.problems: list[Problem] = []
        self._first_given: dict[str, str] = {}

    def note(self, text: str) -> None:
        self.notes.append(f"{self.driver_name}: {self.label} {text}")

    def take(self, name: str, value: Any) -> None:
        """Take an option, after those taken before it (GDAL reads them in order)."""
        self.options.pop(name, None)
        self.options[name] = value

    def once(self, key: str, given: str, value: Any) -> bool:
        """Whether this is the first spelling of the option; else a problem."""
        first = self._first_given.setdefault(_fold(key), given)
        if first == given:
            return True
        self.problems.append(
            Problem(
                given,
                value,
                f"{key} once: it is also given as {first!r}, and GDAL would read "
                "only the first",
            )
        )
        return False

    def options_in_gdal_order(self) -> dict[str, Any]:
        # GDAL 3.6 reads VALIDATE_OPEN_OPTIONS only for the names given before it.
        options = self.options
        for name in [
            n for n in options if _fold(n.lstrip("@")) == "validate_open_options"
        ]:
            options[name] = options.pop(name)
        return options


class _Option(NamedTuple):
    """One option as given, and what its name resolves to."""

    given: str
    value: Any
    item: str | None  # the NAME=VALUE text GDAL receives; None when it cannot
    at: bool  # named with a leading @
    bare: str  # the name without it
    name: str | None  # the canonical name; None when the driver documents none
    key: str | None  # the option's key in its table
    alias: str | None  # "alias" or "deprecated_alias" when given as one
    generic: bool  # an open option GDAL handles for every driver

    @property
    def shown(self) -> str:
        return "" if self.value is None else f"={_shown(self.value)}"


def _validation_off(values: Mapping[str, Any]) -> bool:
    """Whether VALIDATE_OPEN_OPTIONS=NO (by GDAL's rule) is among the values."""
    return any(
        isinstance(n, str)
        and _fold(n.lstrip("@")) == "validate_open_options"
        and not gateway.is_true(_safe_text(v).strip())
        for n, v in values.items()
    )


def _resolve(table: _Table, kind: str, given: str, value: Any) -> _Option:
    """Step 1: the text GDAL receives, and the documented name a given name is."""
    try:  # the text GDAL receives; a None value sends the name alone
        [item] = format_options({given: "" if value is None else value})
    except (TypeError, ValueError):
        item = None
    at = given.startswith("@") and len(given) > 1
    bare = given[1:] if at else given
    found = table.lookup(bare)
    generic = False
    if found is None and kind == "open" and item is not None:
        found = _generic_table().lookup(bare)
        generic = found is not None
    name, key, alias = found if found is not None else (None, None, None)
    return _Option(given, value, item, at, bare, name, key, alias, generic)


def _take_unknown(
    found: _Found, table: _Table, option: _Option, quiet_all: bool
) -> None:
    """A name the driver does not document: taken only where GDAL passes it on
    (an @ name, VALIDATE_OPEN_OPTIONS=NO) or its own check takes it.
    """
    kind, driver_name, given = found.kind, found.driver_name, option.given
    takes, _ = (
        (None, [])
        if option.item is None
        else _gdal_verdict(driver_name, kind, table, option.item)
    )
    why = None
    if option.item is not None and option.at and takes is not False:
        why = "the @ asks GDAL to pass an unknown name on unchecked"
        if kind != "open":
            why += f"; {_CREATION_KINDS_KEEP_AT}"
    elif option.item is not None and quiet_all:
        why = "VALIDATE_OPEN_OPTIONS=NO asks GDAL to pass it on unchecked"
    elif takes:
        why = (
            f"{driver_name} lists no {_label(kind)}, so GDAL checks none"
            if not table.table
            else "GDAL's own check takes it"
        )
    if why is None:
        hint = gateway.closest(option.bare, table.table)
        found.problems.append(Problem(given, option.value, None, hint))
        return
    if not found.once(option.bare if kind == "open" else given, given, option.value):
        return
    found.note(f"{given} is not documented by {driver_name}; taken as given ({why})")
    found.take(given, option.value)


def _take_known(found: _Found, table: _Table, option: _Option) -> None:
    """A documented name: kiv's judgement of the value, GDAL's verdict, and what
    follows from both.
    """
    name, key, value = option.name, option.key, option.value
    assert name is not None and key is not None
    # A creation option named with an @ is no spelling of the option: GDAL checks
    # its value, and the driver never reads it.
    kept_at = option.at and found.kind != "open"
    if not found.once(option.given if kept_at else name, option.given, value):
        return
    judge_table = _generic_table() if option.generic else table
    judged = _Judged(None) if value is None else _check_value(judge_table, key, value)
    if value is not None and judged.expected is None:
        deadly = _deadly(found.driver_name, name, value)
        if deadly is not None:  # GDAL would end the process rather than refuse it
            found.problems.append(Problem(name, value, deadly, None))
            return
    if option.generic:  # GDAL itself handles it, with no check of its own
        _note_unchecked(found, option, judged)
        judged, takes, said = _Judged(judged.kept), None, []
    elif value is None or option.item is None:  # None: a value GDAL cannot take
        takes, said = None, []
    else:
        takes, said = _gdal_verdict(found.driver_name, found.kind, table, option.item)
    problem = _judged_with_verdict(found, judge_table, option, judged, takes, said)
    if problem is not None:
        found.problems.append(problem)
        return
    if kept_at:
        found.note(
            f"{option.given}{option.shown} kept as given, with no effect: GDAL "
            f"checks its value as {name}'s, but {_CREATION_KINDS_KEEP_AT} (write "
            f"{name} for the option to apply)"
        )
        found.take(option.given, value)
        return
    kept = judged.kept
    if name != option.given or kept is not value:
        why = _why(option.given, name, option.alias, kept is not value, found.kind)
        taken = "" if kept is None else f"={_shown(kept)}"
        found.note(f"{option.given}{option.shown} taken as {name}{taken} ({why})")
    found.take(name, kept)


def _deadly(driver_name: str, name: str, value: Any) -> str | None:
    """What the option takes instead, when GDAL would end the process for value."""
    from .fatal_options import refused_value

    try:
        text = value_text(value)
    except (TypeError, ValueError):
        return None
    return refused_value(driver_name, name, text)


def _note_unchecked(found: _Found, option: _Option, judged: _Judged) -> None:
    """Notes on an open option GDAL handles for every driver without a check."""
    text = _safe_text(option.value)
    numeric = judged.lenient and text.strip() in _NUMERIC_BOOLEANS
    if judged.expected is not None or numeric:
        what = judged.expected or judged.lenient
        found.note(
            f"{option.name}{option.shown}: GDAL reads it unchecked; the option takes "
            f"{what}"
        )
    elif option.key == "OVERVIEW_LEVEL" and option.value is not None:
        if not _OVERVIEW_LEVEL.fullmatch(text):
            found.note(
                f"{option.name}{option.shown}: GDAL reads it unchecked, as the number "
                "it starts with (0 for none); the option takes a level from 0, maybe "
                "followed by 'only', or NONE"
            )


def _judged_with_verdict(
    found: _Found,
    judge_table: _Table,
    option: _Option,
    judged: _Judged,
    takes: bool | None,
    said: list[str],
) -> Problem | None:
    """The judgement of kiv weighed against GDAL's verdict: the problem, if the option
    is refused; otherwise the notes on what GDAL and kiv read differently.
    """
    name, key, value = option.name, option.key, option.value
    assert name is not None and key is not None
    refused_as = option.given if option.at and found.kind != "open" else name
    words = "; ".join(said) or None
    if judged.expected is not None:
        if not takes:
            return Problem(refused_as, value, judged.expected)
        found.note(
            f"{name}{option.shown}: GDAL's own check takes it, though the option is "
            f"documented as {judged.expected}"
        )
    elif takes is False:
        if judged.lenient is None and "*" in key:  # GDAL matches no such name
            return Problem(option.given, value, None, key)
        if judged.lenient is None:
            return Problem(refused_as, value, _expected(judge_table, key), words)
        found.note(
            f"{name}{option.shown}: GDAL's check warns ({words}); taken, as "
            f"{judged.lenient}"
        )
    elif (
        takes is None
        and judged.lenient
        and _safe_text(value).strip() in _NUMERIC_BOOLEANS
    ):
        found.note(f"{name}{option.shown}: taken, as {judged.lenient}")
    return None


def _safe_text(value: Any) -> str:
    try:
        return value_text(value)
    except (TypeError, ValueError):
        return ""


def validate(
    driver, kind: str = "dataset", /, *, options: Any = None, **values: Any
) -> Validated:
    """Check option names and values against a driver's documented options.

    Parameters
    ----------
    driver : driver object or str
        A driver of ``kiv._algos.geo.driver`` or a short name in any case.
    kind : str, default "dataset"
        Which options: ``"dataset"`` (dataset creation), ``"layer"`` (layer
        creation, vector drivers), ``"open"``, or a multidimensional kind of
        ``kiv.facts.OPTION_KINDS``.
    options : Mapping or list of str, optional
        The options, name -> value, or GDAL's ``["NAME=VALUE", ...]``: the way to
        give options whose names are no Python names (``@COMPRESS``) or are
        ``options`` itself.
    **values
        More options, name -> value. Names match in any case and by their
        documented aliases; values are texts or Python values, read as the driver
        module writes them for GDAL (``True`` -> ``YES``, lists joined with
        commas). A value of ``None`` (the driver's default) is not checked. A name
        given both here and in ``options``, in any case, is refused.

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
        The driver has no options of that kind, or the kind is unknown; an item
        of ``options`` that is no ``NAME=VALUE`` text; an option given twice.
    TypeError
        ``driver`` is neither a short name nor a driver object of the driver
        module, or a driver object holds no driver handle of GDAL's binding;
        ``options`` is neither a mapping nor a list.
    kiv._algos.geo.error.FormatError
        No driver of that name is registered.

    Examples
    --------
    >>> validate("GTiff", compress="lzw", TILED=True).options
    {'COMPRESS': 'LZW', 'TILED': True}
    >>> validate("GTiff", ZLEVEL="abc")            # doctest: +SKIP
    OptionError: GTiff: dataset creation option ZLEVEL=abc: expected an integer
    >>> validate("GTiff", options=["@COMPRESS=LZW"]).options
    {'@COMPRESS': 'LZW'}
    """
    if kind not in {k.key for k in OPTION_KINDS}:
        keys = ", ".join(k.key for k in OPTION_KINDS)
        raise ValueError(f"unknown kind of option {kind!r}; expected one of {keys}")
    values = merged_options(options, values)
    d = gateway.find_driver(driver)
    tables, items = _tables(d)
    return _validated(d, tables, items, kind, values)


def _validated(d, tables, items, kind: str, values: Mapping[str, Any]) -> Validated:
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
        self.driver = gateway.find_driver(driver)
        self._name = gateway.driver_name(self.driver)
        self.tables, self._items = _tables(self.driver)
        self._read: dict[str, _Table] = {}

    def _of(self, kind: str) -> _Table:
        if kind not in self._read:
            self._read[kind] = _table(self.tables, self._items, kind)
        return self._read[kind]

    def canonical(self, kind: str, name: str) -> str | None:
        """The documented name a given name stands for (any case, an alias, a name
        of a pattern such as ``BAND_*``), or None when the driver has none.
        """
        if kind not in self.tables:
            return None
        found = self._of(kind).lookup(name)
        return found[0] if found else None

    def close(self, name: str, kinds) -> str | None:
        """The documented name of these kinds closest to an unknown one, if any."""
        tables = [self.tables[k] for k in kinds if k in self.tables]
        names = dict.fromkeys(n for table in tables for n in table)
        return gateway.closest(name, names)

    def check(self, kind: str, values: Mapping[str, Any]):
        """``(options, notes, problems)``: what ``validate`` finds, without raising."""
        return _check(self._name, kind, self._of(kind), values)

    def validate(self, kind: str, values: Mapping[str, Any]) -> Validated:
        """``validate(driver, kind, **values)`` against the tables read here."""
        return _validated(self.driver, self.tables, self._items, kind, values)
