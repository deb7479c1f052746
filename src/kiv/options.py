"""Option values checked against a driver, and the drivers that fit a path.

``validate(driver, kind, **values)`` checks each option's name and value against the
driver's option table of that kind (``kiv.facts.option_tables``), the way GDAL
itself reads them: names in any case, documented aliases, values by the option's
documented type. It returns the options under their canonical names, or raises
``OptionError`` listing every problem at once.

``which(path)`` tells which drivers GDAL identifies an existing file with, or, for a
new path, which drivers write its extension and which one GDAL's tools would pick.

Value rules, per documented type, as GDAL's own check reads values (blanks after the
``=`` dropped, every comparison in any case):

- ``int``/``integer``: digits and signs, within ``min``/``max``; ``unsigned int``:
  digits and ``+``; an empty value reads as 0;
- ``float``: a decimal number, within ``min``/``max``;
- ``boolean``: YES/NO, TRUE/FALSE, ON/OFF or 1/0;
- ``string-select``: one of the listed values or their aliases; any value when GDAL
  lists other values as allowed; a comma-separated list of them when the option's
  description speaks of commas;
- ``string`` (and any type GDAL adds later): any text, at most ``maxsize``
  characters when that is given.

A value equal to the option's documented default always passes, and so does, for a
number, a word in capitals that its description names (``ALL_CPUS``): GDAL's own lists
are not always complete, and a false alarm costs more than a miss.
"""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from typing import Any, NamedTuple

from kiv.facts import flag

__all__ = ["OptionError", "Problem", "Validated", "validate", "which"]

# GDAL compares names and values with its EQUAL: ASCII letters in any case, every other
# character as it is (so "ß" is not "ss", nor "K" the Kelvin sign).
_ASCII_LOWER = str.maketrans(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"
)


def _fold(text: str) -> str:
    """The text as GDAL's case-insensitive comparisons see it."""
    return text.translate(_ASCII_LOWER)


_BOOLEANS = frozenset(("yes", "no", "true", "false", "on", "off", "1", "0"))
_INT = re.compile(r"[0-9+-]*")
_UNSIGNED = re.compile(r"[0-9+]*")
_FLOAT = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_SPECIAL_FLOATS = frozenset(("inf", "infinity", "nan"))
_CAPS_WORD = re.compile(r"\b[A-Z][A-Z0-9_]+\b")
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
        For an unknown name, the documented name closest to it, if any.
    """

    name: str
    value: Any
    expected: str | None
    hint: str | None = None

    def __str__(self) -> str:
        if self.expected is None:
            close = f" ({self.hint}?)" if self.hint else ""
            return f"{self.name}: unknown{close}"
        return f"{self.name}={_shown(self.value)}: expected {self.expected}"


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


class OptionError(ValueError):
    """Options a driver would not take: every problem found, at once.

    Attributes
    ----------
    problems : list of Problem
        One per rejected option, in the order given.
    driver : str
        The driver's short name.
    kind : str
        The kind of option checked.
    valid : list of str
        The names the driver documents for that kind.
    """

    def __init__(self, problems, driver: str, kind: str, valid) -> None:
        self.problems = list(problems)
        self.driver = driver
        self.kind = kind
        self.valid = list(valid)
        super().__init__("\n".join(self.lines()))

    def lines(self) -> list[str]:
        """One line per problem; unknown names share one line with the valid ones."""
        label = _label(self.kind)
        lines = [
            f"{self.driver}: {label[:-1]} {problem}"
            for problem in self.problems
            if problem.expected is not None
        ]
        unknown = [p for p in self.problems if p.expected is None]
        if unknown:
            names = ", ".join(
                repr(p.name) + (f" ({p.hint}?)" if p.hint else "") for p in unknown
            )
            valid = ", ".join(self.valid)
            line = f"{self.driver}: unknown {label[:-1]}(s) {names}"
            line += f"; valid: {valid}" if valid else "; it takes none"
            lines.insert(0, line)
        return lines

    def __reduce__(self):
        return (type(self), (self.problems, self.driver, self.kind, self.valid))


# --- names ------------------------------------------------------------------------


def _label(kind: str) -> str:
    from kiv import facts

    return facts.option_label(kind).lower()


def _shown(value: Any) -> str:
    """A value as GDAL would receive it, quoted when it is empty or has spaces."""
    try:
        text = value if isinstance(value, str) else _text(value)
    except (TypeError, ValueError):
        return repr(value)
    return text if re.fullmatch(r"\S+", text) else repr(text)


class _Table:
    """An option table with what GDAL's name and value matching needs."""

    def __init__(self, table: Mapping[str, Mapping[str, Any]], xml: str | None):
        self.table = table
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
                pattern = "(.+)".join(f"({re.escape(p)})" for p in parts)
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


def _select_extras(text: str | None):
    """Per option: the values' aliases, and whether GDAL allows other values.

    The option tables keep each listed value but not the ``alias`` attribute a
    value may have (COG's ``PREDICTOR`` takes ``2`` for ``STANDARD``), nor the
    ``OtherValues`` element by which a list declares itself open-ended.
    """
    aliases: dict[str, dict[str, str]] = {}
    open_ended: set[str] = set()
    if not text:
        return aliases, open_ended
    import xml.etree.ElementTree as ET  # imported here: only validation reads XML

    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return aliases, open_ended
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
    return aliases, open_ended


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


def _number(text: str, integer: bool, unsigned: bool = False) -> float | None:
    """The number GDAL reads from a text, or None when GDAL would refuse it.

    As GDAL checks them, an integer is any run of digits and signs (``+`` only for
    an unsigned one) read up to its first misplaced sign, and a number is what
    ``strtod`` reads whole; an empty text reads as 0.
    """
    if integer:
        if not (_UNSIGNED if unsigned else _INT).fullmatch(text):
            return None
        lead = re.match(r"[+-]?[0-9]*", text).group()  # type: ignore[union-attr]
        return float(lead) if lead.strip("+-") else 0.0
    if not text:
        return 0.0
    if _FLOAT.fullmatch(text) or _fold(text).lstrip("+-") in _SPECIAL_FLOATS:
        return float(text)
    try:
        return float.fromhex(text) if "0x" in _fold(text) else None
    except ValueError:
        return None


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


def _check_value(
    table: _Table, key: str, value: Any
) -> tuple[Any, str | None]:
    """``(value to keep, None)`` when GDAL would take it, else ``(value, expected)``."""
    attrs = table.table[key]
    try:
        text = _text(value)
    except (TypeError, ValueError):
        return value, _TEXT_TYPES
    # GDAL checks NAME=VALUE without the blanks after the "=" (drivers keep them).
    given, text = text, text.lstrip(" \t")
    kind = _fold(str(attrs.get("type") or "string"))
    default = attrs.get("default")
    if default is not None and _fold(text) == _fold(str(default)):
        return value, None
    if kind in ("int", "integer", "unsigned int", "float"):
        integer = kind != "float"
        number = _number(text, integer, kind == "unsigned int")
        low, high, words = _range(attrs)
        noun = "an integer" if integer else "a number"
        noun = "an unsigned integer" if kind == "unsigned int" else noun
        if number is None:
            described = set(_CAPS_WORD.findall(str(attrs.get("description") or "")))
            if any(_fold(word) == _fold(text) for word in described):
                return value, None
            return value, noun + words
        if (low is not None and number < low) or (high is not None and number > high):
            return value, noun + words
        return value, None
    if kind in ("boolean", "bool"):
        if _fold(text) in _BOOLEANS:
            return value, None
        return value, "a boolean: YES or NO (also TRUE/FALSE, ON/OFF, 1/0)"
    if kind == "string-select":
        # GDAL's own check matches no value element without text (None in the table).
        values = [str(v) for v in attrs.get("value") or () if v is not None]
        if not values or key in table.open_ended:
            return value, None
        aliases = table.value_aliases.get(key, {})
        description = str(attrs.get("description") or "")
        several = "comma" in _fold(description)
        items = text.split(",") if several else [text]
        spelled = [_in_list(item.strip(), values, aliases) for item in items]
        if all(s is not None for s in spelled):
            canonical = ",".join(spelled)  # type: ignore[arg-type]
            return (value if canonical == given else canonical), None
        others: dict[str, list[str]] = {}
        for alias, of in aliases.items():
            others.setdefault(of, []).append(alias)
        choices = ", ".join(
            v + (f" (or {', '.join(others[v])})" if v in others else "") for v in values
        )
        lead = "one or more (comma-separated) of " if several else "one of "
        return value, lead + choices
    size = attrs.get("maxsize")
    if size is not None:
        try:
            limit = int(size)
        except (TypeError, ValueError):
            return value, None
        if len(text) > limit:
            return value, f"a text of at most {limit} characters (this has {len(text)})"
    return value, None


# --- validate ---------------------------------------------------------------------


def _driver(driver):
    """The driver object for a driver object or a short name in any case."""
    if isinstance(driver, str):
        from kiv._algos.geo import driver as module

        return module.DriveStatistics()[driver]
    if not hasattr(driver, "name") or not hasattr(driver, "is_vector"):
        raise TypeError(
            "driver must be a driver object or a short name, not "
            + type(driver).__name__
        )
    return driver


def _tables(d) -> tuple[dict[str, Any], dict[str, str]]:
    from kiv import facts

    items = facts.metadata(d)
    return facts.option_tables(d, items), items


def _table(tables, items, kind: str) -> _Table:
    from kiv import facts

    item = next(k.item for k in facts.OPTION_KINDS if k.key == kind)
    return _Table(tables[kind], items.get(item))


def _why(given: str, name: str, alias: str | None, respelled: bool) -> str:
    """Why a name (and a value, when ``respelled``) was taken in another spelling."""
    if alias:
        what = "a deprecated" if alias == "deprecated_alias" else "another"
        also = "; GDAL matches listed values in any case" if respelled else ""
        return f"{given} is {what} name of {name}{also}"
    if name == given:
        return "GDAL matches listed values in any case"
    if respelled:
        return "GDAL matches option names and listed values in any case"
    return "GDAL matches option names in any case"


def _check(driver_name: str, kind: str, table: _Table, values: Mapping[str, Any]):
    """``(options, notes, problems)`` for the given values against one table."""
    label = _label(kind)[:-1]
    options: dict[str, Any] = {}
    notes: list[str] = []
    problems: list[Problem] = []
    given_as: dict[str, str] = {}
    for given, value in values.items():
        found = table.lookup(given) if isinstance(given, str) and given else None
        if found is None:
            hint = _close(str(given), table.table)
            problems.append(Problem(str(given), value, None, hint))
            continue
        name, key, alias = found
        if name in given_as:
            notes.append(
                f"{driver_name}: {label} {name} given as both {given_as[name]!r} and "
                f"{given!r}; the last value counts"
            )
        given_as[name] = given
        kept, expected = (value, None) if value is None else _check_value(
            table, key, value
        )
        if expected is not None:
            problems.append(Problem(name, value, expected))
            continue
        if name != given or kept is not value:
            why = _why(given, name, alias, kept is not value)
            shown = "" if value is None else f"={_shown(value)}"
            taken = "" if kept is None else f"={_shown(kept)}"
            notes.append(
                f"{driver_name}: {label} {given}{shown} taken as {name}{taken} ({why})"
            )
        options.pop(name, None)
        options[name] = kept
    return options, notes, problems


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
    if kind not in tables:
        raise ValueError(f"{d.name} has no {_label(kind)}")
    table = _table(tables, items, kind)
    options, notes, problems = _check(d.name, kind, table, values)
    if problems:
        raise OptionError(problems, d.name, kind, list(table.table))
    return Validated(options, notes, d.name, kind)


# --- which ------------------------------------------------------------------------


def _exists(path: str) -> bool:
    if path.startswith("/vsi"):
        from osgeo import gdal

        return gdal.VSIStatL(path) is not None
    return os.path.lexists(path)


_NO_DRIVER = "(no such driver)"


def _identified(path: str) -> tuple[str | None, list[dict[str, Any]]]:
    """GDAL's own pick for the file, and every driver that identifies it, pick first."""
    from osgeo import gdal

    from kiv._algos.geo.base import ErrorCapture

    def identify(flags: int, names=None):
        # A driver asked alone may take any file (GDAL lets the only allowed driver
        # force its way, e.g. OGCAPI from 3.10 on); a second name that matches no
        # driver keeps the question "does this driver recognise the file?".
        restrict = {} if names is None else {"allowed_drivers": [*names, _NO_DRIVER]}
        try:
            found = gdal.IdentifyDriverEx(path, flags, **restrict)
        except RuntimeError:  # the binding's exceptions mode
            return None
        return found.ShortName if found is not None else None

    kinds = (("raster", gdal.OF_RASTER), ("vector", gdal.OF_VECTOR))
    found: list[dict[str, Any]] = []
    with ErrorCapture():
        pick = identify(0)
        for i in range(gdal.GetDriverCount()):
            handle = gdal.GetDriver(i)
            name = handle.ShortName
            items = handle.GetMetadata_Dict() or {}
            own = [(k, f) for k, f in kinds if flag(items, f"DCAP_{k.upper()}")]
            if own:  # asked once per kind: a driver may take a file as one only
                hits = [k for k, f in own if identify(f, [name]) == name]
                if hits:
                    found.append({"name": name, "kinds": hits})
            elif identify(0, [name]) == name:  # neither raster nor vector
                found.append({"name": name, "kinds": []})
    if pick is not None and not any(entry["name"] == pick for entry in found):
        found.append({"name": pick, "kinds": []})
    found.sort(key=lambda entry: entry["name"] != pick)
    return pick, found


def _writers(path: str) -> dict[str, Any]:
    """The drivers that write the path's extension (or connection prefix), by kind."""
    from osgeo import gdal

    base = os.path.basename(path.rstrip("/\\")) if "/" in path or "\\" in path else path
    folded_base = _fold(base)
    folded_path = _fold(path)
    out: dict[str, Any] = {}
    lists: dict[str, list[tuple[str, bool]]] = {"raster": [], "vector": []}
    matched: list[str] = []  # the extensions matched: "shp.zip" is one
    for i in range(gdal.GetDriverCount()):
        handle = gdal.GetDriver(i)
        items = handle.GetMetadata_Dict() or {}
        create = flag(items, "DCAP_CREATE")
        if not (create or flag(items, "DCAP_CREATECOPY")):
            continue
        listed = items.get("DMD_EXTENSIONS") or items.get("DMD_EXTENSION") or ""
        tokens = listed.split()
        prefix = items.get("DMD_CONNECTION_PREFIX")
        hits = [t for t in tokens if folded_base.endswith("." + _fold(t))]
        matched.extend(hits)
        if not (hits or (prefix and folded_path.startswith(_fold(prefix)))):
            continue
        for kind in lists:
            if flag(items, f"DCAP_{kind.upper()}"):
                lists[kind].append((handle.ShortName, create))
    extension = max(matched, key=len) if matched else base.rpartition(".")[2]
    extension = _fold(extension) if matched else extension
    for kind, found in lists.items():
        names = [name for name, _ in found]
        # GMT is registered before netCDF to open files, but GDAL writes .nc files
        # with netCDF.
        if _fold(extension) == "nc" and [n.upper() for n in names] == [
            "GMT",
            "NETCDF",
        ]:
            found.reverse()
        out[kind] = {
            "pick": found[0][0] if found else None,
            "create": [name for name, create in found if create],
            "copy_only": [name for name, create in found if not create],
        }
    out["extension"] = extension
    return out


def _advice(path: str, writers: Mapping[str, Any]) -> list[str]:
    """What ``RasterDriver().create`` / ``VectorDriver().create`` would do here."""
    from kiv._algos.geo import driver as module

    notes = []
    for kind, cls, args in (
        ("raster", module.RasterDriver, ", ..."),
        ("vector", module.VectorDriver, ""),
    ):
        found = writers[kind]
        if found["pick"] is None:
            continue
        default = cls().name
        call = f"{cls.__name__}().create({path!r}{args})"
        if found["create"] and found["create"][0] == default == found["pick"]:
            continue
        if found["create"]:
            chosen = found["create"][0]
            if chosen == default:
                line = f"{call} writes {default}, which creates such files"
            else:
                line = (
                    f"{call} would write {default} (its default driver), not "
                    f"{chosen}: pass {cls.__name__}({chosen!r})"
                )
            if found["pick"] != chosen:
                line += (
                    f"; GDAL's tools would pick {found['pick']}, which writes only "
                    "by copying"
                )
        else:
            copiers = found["copy_only"]
            verb = "writes" if len(copiers) == 1 else "write"
            line = (
                f"{call} would write {default} (its default driver); no driver "
                f"creates such files directly: {', '.join(copiers)} {verb} them only "
                "by copying (GDAL's CreateCopy)"
            )
        notes.append(line)
    return notes


def which(path: str | os.PathLike[str], /) -> dict[str, Any]:
    """Tell which drivers fit a path: those that identify it, or that write it.

    Parameters
    ----------
    path : str or path-like
        A file (or folder, or GDAL virtual path) that exists, or a new one:
        GDAL's tools choose a driver for a new file by its extension, or by a
        connection prefix such as ``PG:``.

    Returns
    -------
    dict
        For an existing path: ``{"path", "exists": True, "pick", "identified":
        [{"name", "kinds"}], "notes": []}``: ``pick`` is the driver GDAL itself
        identifies it with (None if none does), first in ``identified``, then
        every other driver that also identifies it, in registry order; ``kinds``
        are those of ``"raster"``/``"vector"`` it takes the file as.

        For a new path: ``{"path", "exists": False, "extension", "raster": {...},
        "vector": {...}, "notes"}``; each kind maps ``"pick"`` (the driver GDAL's
        tools would take: the first in registry order, netCDF before GMT for
        ``.nc``), ``"create"`` (drivers that create such files) and
        ``"copy_only"`` (drivers that write them only by copying), in registry
        order. The extension matches each driver's listed extensions exactly,
        in any case. ``notes`` say what ``RasterDriver().create`` and
        ``VectorDriver().create`` would write there, and which driver to pass.

    Raises
    ------
    ValueError
        The path is empty.
    """
    text = os.fsdecode(os.fspath(path))
    if not text:
        raise ValueError("an empty path names no file")
    if _exists(text):
        pick, found = _identified(text)
        return {
            "path": text,
            "exists": True,
            "pick": pick,
            "identified": found,
            "notes": [],
        }
    writers = _writers(text)
    return {
        "path": text,
        "exists": False,
        "extension": writers.pop("extension"),
        **writers,
        "notes": _advice(text, writers),
    }
