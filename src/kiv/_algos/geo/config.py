"""Per-driver default options read from a JSON file into ``env``.

A file ``{"raster": {DRIVER: {OPTION: VALUE}}, "vector": {...}}`` (both sections
optional) names default options per driver short name; ``load`` merges them into
``env.RasterConfig`` / ``env.VectorConfig`` under ``"creation.options"``, where driver
objects read them.

A typo would otherwise be ignored without a word (a driver reads only the names it
documents), so ``load`` checks each entry against the installed GDAL first: the
driver must be registered and of the section's kind, each option one it documents
for that kind (raster: dataset creation and open options; vector: dataset creation,
layer creation and open options), each value of the option's type (see
``kiv.options``). Driver and option names match in any case and are stored under
their canonical spelling.
"""

from __future__ import annotations

import os
from typing import Any

from .error import ConfigError, FormatError

__all__ = ["ConfigError", "MAX_BYTES", "load"]

# A config file names a few drivers and options; anything this big is a mistake.
MAX_BYTES = 1024 * 1024


# The kinds of option a section's defaults may be, in the order names are looked up.
SECTION_KINDS = {"raster": ("dataset", "open"), "vector": ("dataset", "layer", "open")}


def _check_value(value: Any) -> bool:
    scalar = (str, int, float, bool, type(None))
    if isinstance(value, list):
        return all(isinstance(v, scalar) and v is not None for v in value)
    return isinstance(value, scalar)


def load(path, label: str | None = None) -> None:
    """Merge a JSON config file's per-driver defaults into the package settings.

    Parameters
    ----------
    path : path-like or binary file object
        A JSON file ``{"raster": {DRIVER: {OPTION: VALUE}}, "vector": {...}}``;
        both sections are optional. Values are texts, numbers, booleans, ``null``
        (the driver's own default) or lists of those. A path must name a regular
        file (a named pipe or a device is refused, not waited on); a file object
        (``sys.stdin.buffer``) is read as it is.
    label : str, optional
        How to name the file in messages (default: the path).

    Raises
    ------
    ConfigError
        The file cannot be read, is no regular file, is not JSON or is not of that
        shape, or it names a driver that is not registered or not of the section's
        kind, an option the driver does not document for that kind (or one option
        twice, in two spellings), or a value of the wrong type. Every such problem
        is listed; nothing is merged then.
    """
    from kiv._algos.geo import env

    stream = hasattr(path, "read")
    where = _printable(label or ("standard input" if stream else os.fspath(path)))
    try:
        raw = _read(path) if stream else _read_file(path, where)
        if len(raw) > MAX_BYTES:
            raise ConfigError(
                f"config {where}: larger than {MAX_BYTES} bytes, not read"
            )
        # A UTF-8 byte-order mark, as some editors write, is no part of the JSON.
        text = raw.decode("utf-8-sig")
    except (OSError, UnicodeDecodeError) as exc:
        reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else exc
        raise ConfigError(f"config {where}: cannot read: {reason}") from None
    data = _parse(text, where)
    if not isinstance(data, dict):
        raise ConfigError(f"config {where}: expected a JSON object at the top")
    targets = {"raster": env.RasterConfig, "vector": env.VectorConfig}
    # Every problem of shape is listed at once, as are those of names and values.
    shape: list[str] = []
    merges = []
    for section, per_driver in data.items():
        if section not in targets:
            shape.append(
                f"config {where}: unknown section {_printable(repr(section))} "
                "(expected 'raster' and/or 'vector')"
            )
            continue
        if not isinstance(per_driver, dict):
            shape.append(f"config {where}: {section!r} must map driver names")
            continue
        for driver_name, options in per_driver.items():
            if not driver_name or not isinstance(options, dict):
                shape.append(
                    f"config {where}: {section}.{_printable(repr(driver_name))} must "
                    "map option names to values"
                )
                continue
            bad = [
                option
                for option, value in options.items()
                if not option or not _check_value(value)
            ]
            shape += [
                f"config {where}: {section}.{_printable(driver_name)}."
                f"{_printable(option)}: a value must be a text, number, boolean, null "
                "or list"
                for option in bad
            ]
            if not bad:
                merges.append((section, driver_name, options))
    merges, problems = _checked(where, merges)
    if shape or problems:
        raise ConfigError(shape + problems)
    for section, driver_name, options in merges:
        targets[section].set_driver_options(driver_name, **options)


def _printable(text: str) -> str:
    """A text with what cannot be written as UTF-8 (bytes of another encoding,
    lone surrogates) escaped.
    """
    from kiv._algos.geo.option_check import escaped

    return escaped(text)


def _read(stream) -> bytes:
    """At most one byte past the limit: a device such as /dev/zero never ends."""
    data = stream.read(MAX_BYTES + 1)
    if isinstance(data, str):  # a text stream (a test's StringIO)
        data = data.encode("utf-8", "surrogateescape")
    return data


def _read_file(path, where: str) -> bytes:
    """The bytes of a regular file; anything else is refused before it is read.

    The file is opened without waiting (a named pipe that no one writes would hold
    the open for ever), then its type is read from the open file itself.
    """
    import stat

    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            what = (
                "a folder"
                if stat.S_ISDIR(mode)
                else "a named pipe"
                if stat.S_ISFIFO(mode)
                else "a device"
                if stat.S_ISCHR(mode) or stat.S_ISBLK(mode)
                else "a socket"
                if stat.S_ISSOCK(mode)
                else "no regular file"
            )
            raise ConfigError(
                f"config {where}: {what}, not a regular file; give - to read "
                "standard input"
            )
        with os.fdopen(fd, "rb", closefd=False) as f:
            return _read(f)
    finally:
        os.close(fd)


class _Refused(ValueError):
    """A JSON text that parses but that a config file may not hold."""


# No option takes a number this long; Python would refuse one of 4,300 digits anyway.
_MAX_DIGITS = 100


def _number(text: str, kind):
    if len(text.lstrip("-")) > _MAX_DIGITS:
        raise _Refused(f"a number of more than {_MAX_DIGITS} digits: {text[:20]}...")
    value = kind(text)
    if kind is float and value in (float("inf"), float("-inf")):
        raise _Refused(f"a number too large for GDAL: {text}")
    return value


def _constant(text: str):
    raise _Refused(f"{text} is no number GDAL takes; write it as a text")


def _parse(text: str, where: str):
    """The JSON value of a config file; every object's keys unique."""
    import json  # imported here: most runs never read a config

    def unique(pairs):
        out = {}
        for key, value in pairs:
            if key in out:
                raise _Refused(f"key {key!r} given twice in one object")
            out[key] = value
        return out

    try:
        return json.loads(
            text,
            object_pairs_hook=unique,
            parse_int=lambda t: _number(t, int),
            parse_float=lambda t: _number(t, float),
            parse_constant=_constant,
        )
    except _Refused as exc:
        raise ConfigError(f"config {where}: {exc}") from None
    except RecursionError:
        raise ConfigError(f"config {where}: nested too deeply to be a config") from None
    except ValueError as exc:  # json.JSONDecodeError among them
        raise ConfigError(f"config {where}: not valid JSON: {exc}") from None


def _kinds_text(kinds) -> str:
    """``dataset creation, layer creation or open``: the kinds a section takes."""
    from kiv._algos.geo.kinds import option_label

    words = [option_label(k).lower().removesuffix(" options") for k in kinds]
    return ", ".join(words[:-1]) + " or " + words[-1] if words[1:] else words[0]


def _checked(where: str, entries):
    """The entries under canonical names, and a line for each problem found."""
    from kiv._algos.geo import gateway
    from kiv._algos.geo.option_check import DriverOptions, unicode_problems

    out, problems = [], []
    seen: dict[tuple[str, str], str] = {}
    for section, driver_name, given in entries:
        at = f"config {where}: {section}.{driver_name}"
        try:  # found as GDAL finds drivers by name: in any case
            d = gateway.find_driver(driver_name)
        except FormatError:
            close = gateway.closest(driver_name, (n for n, _ in gateway.registered()))
            hint = f" ({close}?)" if close else ""
            problems.append(f"{at}: no such driver{hint}")
            continue
        if not (d.is_raster if section == "raster" else d.is_vector):
            problems.append(f"{at}: {d.name} is not a {section} driver")
            continue
        at = f"config {where}: {section}.{d.name}"
        if (section, d.name) in seen:
            problems.append(
                f"{at}: given twice, as {seen[section, d.name]!r} and {driver_name!r}"
            )
            continue
        seen[section, d.name] = driver_name
        checker = DriverOptions(d)
        kinds = [k for k in SECTION_KINDS[section] if k in checker.tables]
        options: dict = {}
        spelled: dict[str, str] = {}  # option as GDAL reads names -> first spelling
        for name, value in given.items():
            wrong = unicode_problems({name: value}).get(name)
            if wrong is not None:
                problems.append(f"{at}.{wrong}")
                continue
            found = [k for k in kinds if checker.canonical(k, name)]
            if not found:
                hint = checker.close(name, kinds)
                names = list(dict.fromkeys(n for k in kinds for n in checker.tables[k]))
                valid = f" ({hint}?)" if hint else f"; valid: {', '.join(names)}"
                problems.append(
                    f"{at}.{name}: {d.name} has no such {_kinds_text(kinds)} "
                    f"option{valid}"
                )
                continue
            first = None
            for kind in found:
                taken, _, wrong = checker.check(kind, {name: value})
                if not wrong:
                    break
                first = first or wrong[0]
            else:
                problems.append(f"{at}.{first}")
                continue
            for key in taken:
                before = spelled.setdefault(gateway.fold(key), name)
                if before != name:
                    problems.append(
                        f"{at}.{name}: given twice, as {before!r} and {name!r} (GDAL "
                        "would read only the first)"
                    )
                    break
            else:
                options.update(taken)
        out.append((section, d.name, options))
    return out, problems
