"""Shared services for kiv's GDAL driver module.

This module re-exports the namespaces ``error``, ``gdata``, ``dtypes``, ``env`` and
``xet``, the raw binding module ``_gdal``, and defines ``call_gdal_fun``,
``mem_temp_path`` and ``get_sel``. Importing it imports ``osgeo.gdal`` (so that
binding calls return ``osgeo.gdal.Dataset`` proxies, which close their dataset when
released) but calls no GDAL function and reads no configuration.

Error policy of ``call_gdal_fun``: GDAL's messages never reach stderr. During the
call a GDAL error handler records them; warnings are then re-issued as
``error.GDALWarning`` and failures raise ``error.GDALError`` with GDAL's own
message. A call that returns ``None`` counts as failed. Debug messages are dropped.
The user's exceptions mode of the GDAL bindings is left untouched; if it is on, the
binding's ``RuntimeError`` is re-raised as ``error.GDALError``.

Option mappings given to ``call_gdal_fun`` become GDAL's ``NAME=VALUE`` lists. A
value of ``None`` leaves the option out, so the driver's default applies; ``True``
and ``False`` become ``YES`` and ``NO``; lists are joined with ``,``. Texts that
could smuggle extra options into GDAL (line breaks, NUL, ``=`` in a name) are
refused with ``ValueError``.
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Callable, Mapping
from typing import Any

from osgeo import _gdal
from osgeo import gdal as _gdal_proxies  # noqa: F401  (registers the proxy classes)

from . import dtypes, env, error, gdata, xet

__all__ = [
    "error",
    "gdata",
    "dtypes",
    "env",
    "xet",
    "_gdal",
    "call_gdal_fun",
    "ErrorCapture",
    "format_options",
    "mem_temp_path",
    "get_sel",
]

CE_DEBUG = 1
CE_WARNING = 2
CE_FAILURE = 3
CE_FATAL = 4

_BAD_CHARS = ("\n", "\r", "\0")


# --- option lists ---------------------------------------------------------------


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


def _convert(arg: Any) -> Any:
    if isinstance(arg, Mapping):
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
        raise ValueError(f"{arg!r} is not valid UTF-8, which GDAL's binding needs") from None
    return arg


# --- error capture --------------------------------------------------------------


class ErrorCapture:
    """Context manager that records GDAL errors instead of printing them.

    On entry it clears GDAL's last error and pushes an error handler; on exit it
    pops the handler, whatever happened. ``records`` holds
    ``(err_class, err_no, message)`` tuples of warnings and failures.
    """

    def __init__(self) -> None:
        self.records: list[tuple[int, int, str]] = []

    def _handler(self, err_class: int, err_no: int, message: str) -> None:
        if err_class != CE_DEBUG:
            self.records.append((err_class, err_no, message))

    def __enter__(self) -> ErrorCapture:
        _gdal.PushErrorHandler(self._handler)
        _gdal.ErrorReset()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        _gdal.PopErrorHandler()

    def warn(self, stacklevel: int = 2) -> None:
        """Issue each recorded warning as ``error.GDALWarning``."""
        for err_class, _, message in self.records:
            if err_class == CE_WARNING:
                warnings.warn(message, error.GDALWarning, stacklevel=stacklevel + 1)

    def failure(self) -> error.GDALError | None:
        """Return a ``GDALError`` for the last recorded failure, if any."""
        for err_class, err_no, message in reversed(self.records):
            if err_class >= CE_FAILURE:
                return error.GDALError(message, err_no, err_class)
        return None


def _name_of(fun: Callable[..., Any]) -> str:
    return getattr(fun, "__name__", None) or repr(fun)


def call_gdal_fun(fun: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Call a GDAL binding function with error capture.

    Parameters
    ----------
    fun : callable
        A function of ``osgeo._gdal`` (or any callable that calls GDAL).
    *args, **kwargs
        Its arguments. Each ``Mapping`` among them is converted to GDAL's
        ``"NAME=VALUE"`` list first (see ``format_options``).

    Returns
    -------
    object
        The function's result, never ``None``.

    Raises
    ------
    error.GDALError
        GDAL reported a failure, the result is ``None``, or the binding raised
        ``RuntimeError`` (exceptions mode).
    ValueError
        An option mapping holds an invalid name or text, or a text argument holds
        NUL.
    TypeError
        An option value of a type GDAL cannot take.

    Warns
    -----
    error.GDALWarning
        For each warning GDAL issued during the call.
    """
    args = tuple(_convert(arg) for arg in args)
    kwargs = {key: _convert(value) for key, value in kwargs.items()}
    with ErrorCapture() as log:
        try:
            result = fun(*args, **kwargs)
        except RuntimeError as exc:
            failed = log.failure()
            err_no = failed.err_no if failed else None
            err_class = failed.err_class if failed else CE_FAILURE
            log.warn(stacklevel=2)
            raise error.GDALError(str(exc), err_no, err_class) from exc
        last_msg = _gdal.GetLastErrorMsg()
        last_no = _gdal.GetLastErrorNo()
    log.warn(stacklevel=2)
    failed = log.failure()
    if failed is not None:
        raise failed
    if result is None:
        message = last_msg or f"{_name_of(fun)}() failed without a GDAL message"
        raise error.GDALError(message, last_no or None, CE_FAILURE)
    return result


# --- small helpers --------------------------------------------------------------


def mem_temp_path(extension: str = "") -> str:
    """Return a new unique path in GDAL's in-memory file system.

    Parameters
    ----------
    extension : str
        File extension, with or without one leading dot; empty for none.

    Returns
    -------
    str
        ``/vsimem/kiv_<uuid4 hex>`` plus ``.<extension>`` when given, directly in
        the root of the in-memory file system (which GDAL treats as an existing
        directory, as drivers such as CSV require of a new file's folder). The
        caller owns the file and should unlink it when done.
    """
    if not isinstance(extension, str):
        raise TypeError(f"extension must be a str, not {type(extension).__name__}")
    if any(char in extension for char in ("/", "\\", "\0")):
        raise ValueError(f"extension must not contain '/', '\\' or NUL: {extension!r}")
    if extension.startswith("."):
        extension = extension[1:]
    import uuid  # imported here: it costs the package import a few milliseconds

    path = f"/vsimem/kiv_{uuid.uuid4().hex}"
    return f"{path}.{extension}" if extension else path


def get_sel(count: int, maximum: int | None):
    """Choose which rows (or columns) of a table to show.

    Parameters
    ----------
    count : int
        Number of rows available (>= 0).
    maximum : int or None
        Most rows to show; ``None`` or <= 0 means no limit.

    Returns
    -------
    tuple
        ``(((s1, e1), (s2, e2)), shown)``: two half-open ranges to show and the
        number of rows they cover. Without a limit, or when everything fits, the
        first range is ``(0, count)`` and the second ``(0, 0)``. Otherwise the head
        has ``(maximum + 1) // 2`` rows and the tail ``maximum // 2`` rows, the
        tail ending at ``count``; the caller shows an ellipsis between them.

    Examples
    --------
    >>> get_sel(3, 10)
    (((0, 3), (0, 0)), 3)
    >>> get_sel(100, 5)
    (((0, 3), (98, 100)), 5)
    """
    if isinstance(count, bool) or not isinstance(count, int):
        raise TypeError(f"count must be an int, not {type(count).__name__}")
    if count < 0:
        raise ValueError(f"count must be >= 0, got {count}")
    if maximum is not None and (
        isinstance(maximum, bool) or not isinstance(maximum, int)
    ):
        raise TypeError(f"maximum must be an int or None, not {type(maximum).__name__}")
    if maximum is None or maximum <= 0 or count <= maximum:
        return ((0, count), (0, 0)), count
    head = (maximum + 1) // 2
    tail = maximum // 2
    return ((0, head), (count - tail, count)), head + tail
