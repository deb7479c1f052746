"""Options and arguments as GDAL's binding takes them, checked for what GDAL would
misread: GDAL's ``NAME=VALUE`` lists, the mapping form, and texts it reads whole.

``format_options`` turns a mapping into GDAL's list, ``option_mapping`` reads either
form as a mapping, ``merged_options`` joins the two forms a function takes
(``options=`` and keyword values), and ``gdal_argument`` is any argument as the
binding is to receive it. Importing this module loads nothing of GDAL.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

from kiv._algos.geo.gateway import fold

__all__ = ["format_options", "gdal_argument", "merged_options", "option_mapping"]

_BAD_CHARS = ("\n", "\r", "\0")


def _format_value(value: Any, name: str) -> str | None:
    if value is None:
        return None
    if value is True:
        return "YES"
    if value is False:
        return "NO"
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8")
    if isinstance(value, (list, tuple)):
        items = (_format_value(item, name) for item in value)
        return ",".join(item for item in items if item is not None)
    if isinstance(value, os.PathLike):
        return os.fsdecode(value)
    import numbers

    if isinstance(value, numbers.Number):
        return str(value)
    # Anything else would reach GDAL as whatever its str() happens to be.
    raise TypeError(
        f"option {name!r}: a value of type {type(value).__name__} cannot be given to "
        "GDAL (give a text, number, boolean, None, bytes, path, or a list of these)"
    )


def format_options(options: Mapping[Any, Any]) -> list[str]:
    """Turn an option mapping into GDAL's list of ``"NAME=VALUE"`` texts.

    Parameters
    ----------
    options : Mapping
        Option name (str) -> value, in the order GDAL should see them.

    Returns
    -------
    list of str
        One text per option whose value is not ``None``.

    Raises
    ------
    ValueError
        A name that is not a str, is empty or contains ``=``; a name or value
        containing a line break or NUL; bytes that are not UTF-8.
    TypeError
        A value that is none of: text, number, boolean, None, bytes, path, or a
        list or tuple of these.
    """
    result = []
    for name, value in options.items():
        if not isinstance(name, str):
            raise ValueError(f"option name must be a str, not {type(name).__name__}")
        if not name:
            raise ValueError("option name must not be empty")
        if "=" in name:
            raise ValueError(f"option name {name!r} must not contain '='")
        text = _format_value(value, name)
        if text is None:
            continue
        item = f"{name}={text}"
        if any(char in item for char in _BAD_CHARS):
            raise ValueError(f"option {name!r} contains a line break or NUL")
        result.append(item)
    return result


def option_mapping(options: Any) -> Mapping[Any, Any]:
    """Options as a mapping, whether given as one or as GDAL's list of texts.

    Parameters
    ----------
    options : Mapping, or list or tuple of str
        A mapping (returned as it is), or ``["NAME=VALUE", ...]`` as GDAL's tools
        take them: each text is split at its first ``=``, in order.

    Returns
    -------
    Mapping

    Raises
    ------
    ValueError
        An item of the list without ``=`` or with an empty name, or a name given
        twice (GDAL would take the first and drop the other unsaid), named in the
        message.
    TypeError
        Neither a mapping nor a list or tuple; an item of the list that is no str.
    """
    if isinstance(options, Mapping):
        return options
    if not isinstance(options, (list, tuple)):
        raise TypeError(
            "options must be a mapping or a list of 'NAME=VALUE' texts, not "
            + type(options).__name__
        )
    result: dict[str, str] = {}
    for item in options:
        if not isinstance(item, str):
            raise TypeError(
                f"option {item!r}: a list of options holds 'NAME=VALUE' texts, not "
                + type(item).__name__
            )
        name, equals, value = item.partition("=")
        if not equals or not name:
            raise ValueError(f"option {item!r} is not of the form NAME=VALUE")
        if name in result:
            raise ValueError(f"option {name!r} is given twice: give it once")
        result[name] = value
    return result


# Arguments of these exact types reach the binding as they are: checking them against
# the abstract Mapping and PathLike first would cost more than many a GDAL call.
_PLAIN = frozenset({list, tuple, int, float, bool, type(None)})


def gdal_argument(arg: Any) -> Any:
    """An argument as GDAL's binding is to receive it, or ``ValueError``.

    A mapping becomes GDAL's ``NAME=VALUE`` list (``format_options``), a path its
    text; a text (or bytes) holding NUL, which GDAL would cut it at, or that is no
    valid UTF-8, which the binding needs, is refused. Anything else is left as it
    is.
    """
    kind = type(arg)
    if kind in _PLAIN:
        return arg
    if kind is dict or (kind is not str and isinstance(arg, Mapping)):
        return format_options(arg)
    # The binding takes paths only as text.
    if isinstance(arg, os.PathLike):
        path = os.fspath(arg)
        arg = os.fsdecode(path) if isinstance(path, bytes) else path
    if not isinstance(arg, (str, bytes, bytearray)):
        return arg
    # GDAL reads texts up to their first NUL: "a\0b.tif" would silently be "a".
    nul = "\0" if isinstance(arg, str) else b"\0"
    if nul in arg:
        raise ValueError(f"{arg!r} contains NUL, which GDAL would cut the text at")
    # GDAL's messages about such a text could not reach Python as text.
    try:
        arg.encode("utf-8") if isinstance(arg, str) else bytes(arg).decode("utf-8")
    except UnicodeError:
        raise ValueError(
            f"{arg!r} is not valid UTF-8, which GDAL's binding needs"
        ) from None
    return arg


def merged_options(options: Any, values: Mapping[str, Any]) -> dict[str, Any]:
    """One mapping of ``options`` (a mapping or GDAL's list, or None), then ``values``.

    The two forms in which ``validate`` and ``trial`` take options: ``options=``
    for names that a keyword cannot give (``@COMPRESS``, or a name of the
    function's own parameters) and keyword ``values``. A name given in both, in any
    case as GDAL compares names, is refused with ``ValueError``: GDAL would take
    the first and drop the other without a word.
    """
    if options is None:
        return dict(values)
    merged = dict(option_mapping(options))
    seen = {fold(str(n)): n for n in merged}
    for name, value in values.items():
        if fold(name) in seen:
            raise ValueError(
                f"option {name!r} is given twice (as {seen[fold(name)]!r} in "
                "options): give it once"
            )
        merged[name] = value
    return merged
