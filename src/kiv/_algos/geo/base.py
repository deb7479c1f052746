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
    "option_mapping",
    "mem_temp_path",
    "memory_folder",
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


def _convert(arg: Any) -> Any:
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
        raise ValueError(f"{arg!r} is not valid UTF-8, which GDAL's binding needs") from None
    return arg


# --- error capture --------------------------------------------------------------


class ErrorCapture:
    """Context manager that records GDAL errors instead of printing them.

    On entry it pushes an error handler and clears GDAL's last error (``reset=False``
    leaves it, for callers that read only ``records``); on exit it pops the handler,
    whatever happened. ``records`` holds ``(err_class, err_no, message)`` tuples of
    warnings and failures.
    """

    def __init__(self, reset: bool = True) -> None:
        self.records: list[tuple[int, int, str]] = []
        self._reset = reset

    def _handler(self, err_class: int, err_no: int, message: str) -> None:
        if err_class != CE_DEBUG:
            self.records.append((err_class, err_no, message))
        else:  # CPL_DEBUG=ON: to the "kiv.gdal" logger, logging imported on the first
            import logging

            logging.getLogger("kiv.gdal").debug("%s", message)

    def __enter__(self) -> ErrorCapture:
        _gdal.PushErrorHandler(self._handler)
        if self._reset:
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
    if getattr(fun, "__name__", None) in _CREATE_FUNCTIONS:
        return _create(fun, args, kwargs)
    return _call(fun, args, kwargs, 3)


def _call(fun: Callable[..., Any], args: tuple, kwargs: dict, stacklevel: int) -> Any:
    # Warnings point at the caller of call_gdal_fun, ``stacklevel`` frames up.
    with ErrorCapture() as log:
        try:
            result = fun(*args, **kwargs)
        except RuntimeError as exc:
            failed = log.failure()
            err_no = failed.err_no if failed else None
            err_class = failed.err_class if failed else CE_FAILURE
            log.warn(stacklevel=stacklevel)
            raise error.GDALError(str(exc), err_no, err_class) from exc
        last_msg = _gdal.GetLastErrorMsg()
        last_no = _gdal.GetLastErrorNo()
    log.warn(stacklevel=stacklevel)
    failed = log.failure()
    if failed is not None:
        raise failed
    if result is None:
        message = last_msg or f"{_name_of(fun)}() failed without a GDAL message"
        raise error.GDALError(message, last_no or None, CE_FAILURE)
    return result


# --- memory datasets ------------------------------------------------------------


def mem_temp_path(extension: str = "") -> str:
    """Return a new unique path in GDAL's in-memory file system, in a folder of its own.

    Parameters
    ----------
    extension : str
        File extension, with or without one leading dot; empty for none.

    Returns
    -------
    str
        ``/vsimem/kiv_<uuid4 hex>/kiv_<uuid4 hex>`` plus ``.<extension>`` when given.
        The folder is made here, as drivers such as CSV require of a new file's
        folder. Everything the dataset writes (sidecars included) lands in it, and
        ``memory_folder`` gives it back for removal as one folder. A failed create
        at such a path removes the folder; a ``GeoDatabase`` around the dataset
        removes it when closed.
    """
    if not isinstance(extension, str):
        raise TypeError(f"extension must be a str, not {type(extension).__name__}")
    if any(char in extension for char in ("/", "\\", "\0")):
        raise ValueError(f"extension must not contain '/', '\\' or NUL: {extension!r}")
    if extension.startswith("."):
        extension = extension[1:]
    import uuid  # imported here: it costs the package import a few milliseconds

    stem = f"kiv_{uuid.uuid4().hex}"
    folder = _MEMORY_ROOT + stem
    _gdal.Mkdir(folder, 0o755)
    path = f"{folder}/{stem}"
    return f"{path}.{extension}" if extension else path


_MEMORY_ROOT = "/vsimem/"
_HEX = frozenset("0123456789abcdef")


def memory_folder(path: Any) -> str | None:
    """The folder ``mem_temp_path`` made for ``path``; ``None`` for any other path."""
    if not isinstance(path, str) or not path.startswith(_MEMORY_ROOT + "kiv_"):
        return None
    stem = path[len(_MEMORY_ROOT) : len(_MEMORY_ROOT) + 36]
    if len(stem) != 36 or not _HEX.issuperset(stem[4:]):
        return None
    if not path[len(_MEMORY_ROOT) + 36 :].startswith("/"):
        return None
    return _MEMORY_ROOT + stem


def remove_memory_folder(folder: str) -> None:
    """Remove a folder of ``mem_temp_path`` with everything in it."""
    with ErrorCapture():  # a folder already gone is no error here
        _gdal.RmdirRecursive(folder)


# --- creating datasets ----------------------------------------------------------

# The binding's create calls: a failed or interrupted one leaves nothing behind.
_CREATE_FUNCTIONS = frozenset({"Driver_Create", "Driver_CreateCopy"})


class _Interrupts:
    """Holds Ctrl-C back while GDAL writes, so that what it wrote can be removed.

    GDAL does not look at Python's signals while it creates a dataset (a large
    create can take seconds); the ``KeyboardInterrupt`` would surface at some later
    point, with the dataset made and nobody left to remove it. While this is active
    (in the main thread, with Python's own handler installed) a Ctrl-C is only
    noted, and ``pending`` tells whether one came.
    """

    def __init__(self) -> None:
        self.pending = False
        self._old: Any = None

    def _note(self, signum: int, frame: Any) -> None:
        self.pending = True

    def __enter__(self) -> _Interrupts:
        import signal
        import threading

        if threading.current_thread() is threading.main_thread():
            try:
                if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                    self._old = signal.signal(signal.SIGINT, self._note)
            except ValueError:  # pragma: no cover - not the main interpreter
                self._old = None
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._old is not None:
            import signal

            # Setting a handler first runs any handler still pending: ours.
            signal.signal(signal.SIGINT, self._old)
            self._old = None


def _local(path: str) -> bool:
    # Virtual file systems and connection texts ("PG:dbname=...") have no folder.
    return not path.startswith("/vsi") and ":" not in path.split("/", 1)[0]


def check_destination(path: str) -> None:
    """Refuse a new local dataset whose folder is missing or may not be written.

    Raises
    ------
    error.MissingFolderError
        The folder of ``path`` does not exist.
    error.ReadOnlyError
        This process may not write to it.
    """
    if not _local(path):
        return
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise error.MissingFolderError(
            f"cannot create {path}: the folder {parent} does not exist", 4, CE_FAILURE
        )
    if not os.access(parent, os.W_OK):
        raise error.ReadOnlyError(
            f"cannot create {path}: this process may not write to the folder {parent}",
            4,
            CE_FAILURE,
        )


def _dataset_close(handle: Any) -> bool:
    # Whether the dataset class has Close() (GDAL 3.8 on): asked of the class, once,
    # since a missing attribute costs the binding's proxy an exception each time.
    kind = type(handle)
    found = _HAS_CLOSE.get(kind)
    if found is None:
        found = _HAS_CLOSE[kind] = hasattr(handle, "Close")
    return found


_HAS_CLOSE: dict[type, bool] = {}

# Datasets a copy reads at this moment, by the address of GDAL's dataset: how many
# copies read each, and the handles whose close waits for the last of them.
_BUSY: dict[int, int] = {}
_WAITING: dict[int, list[Any]] = {}


class busy_dataset:
    """Keeps a dataset open while GDAL reads it, whatever closes it meanwhile.

    A progress callback may close the very dataset a copy reads (its
    ``GeoDatabase``); GDAL would then read freed memory. While this is active,
    ``release_dataset`` of that dataset leaves the closing to the end of this block
    (a ``GeoDatabase`` is closed for its user all the same), so that the handle the
    copy holds stays whole. What GDAL says when it finally closes the dataset is
    issued as ``error.GDALWarning``.
    """

    def __init__(self, handle: Any) -> None:
        self._raw = getattr(handle, "this", None)
        self._key = int(self._raw) if self._raw is not None else None

    def __enter__(self) -> busy_dataset:
        if self._key is not None:
            _BUSY[self._key] = _BUSY.get(self._key, 0) + 1
        return self

    def __exit__(self, *exc_info: Any) -> None:
        key = self._key
        if key is None:
            return
        left = _BUSY.pop(key) - 1
        if left:
            _BUSY[key] = left
            return
        for handle in _WAITING.pop(key, ()):
            if handle.this is None:
                continue  # closed some other way meanwhile
            with ErrorCapture() as log:
                path = handle.GetDescription()
                try:
                    release_dataset(handle)
                except RuntimeError:  # exceptions mode: the message is in the log
                    pass
            for err_class, _, message in log.records:
                if err_class >= CE_WARNING:
                    warnings.warn(
                        f"{path}: closed once the copy that read it ended: {message}",
                        error.GDALWarning,
                        stacklevel=2,
                    )


def release_dataset(handle: Any) -> None:
    """Close a dataset handle at once, whatever the GDAL version; errors are GDAL's.

    Raises ``RuntimeError`` (the binding's) when GDAL fails to write and its
    exceptions are on; otherwise GDAL's messages go to the error handler in force.
    A dataset that a copy reads at this moment (``busy_dataset``) is closed when the
    copy ends.
    """
    if _BUSY:
        raw = handle.this
        key = int(raw) if raw is not None else None
        if key in _BUSY:
            waiting = _WAITING.setdefault(key, [])
            if not any(h is handle for h in waiting):
                waiting.append(handle)
            return
    try:
        if _dataset_close(handle):  # GDAL >= 3.8
            try:
                handle.Close()
            except RuntimeError:
                # GDAL closed it all the same; the binding of 3.8 to 3.10 keeps
                # owning it and would close it a second time when released (later
                # ones let go of it themselves).
                if handle.this is not None:
                    handle.thisown = 0
                raise
        elif handle.thisown:
            _gdal.delete_Dataset(handle)  # flushes, closes and drops ownership
        else:
            handle.FlushCache()
    finally:
        handle.this = None


def discard_dataset(handle: Any) -> None:
    """Close a dataset that is being given up; what GDAL says meanwhile is dropped
    (nobody is left to hear it)."""
    with ErrorCapture():
        try:
            release_dataset(handle)
        except RuntimeError:  # the binding's exceptions mode
            pass


def _create(fun: Callable[..., Any], args: tuple, kwargs: dict) -> Any:
    """Make a create or copy call that keeps the user's files.

    What a failed or interrupted call wrote is removed, and what was at the
    destination is kept until the call succeeds (``transaction.Transaction``).
    """
    path = args[1] if len(args) > 1 else None
    if not isinstance(path, str):
        return _call(fun, args, kwargs, 4)
    from .transaction import Transaction, source_files

    copying = getattr(fun, "__name__", None) == "Driver_CreateCopy"
    sources = source_files(args[2]) if copying and len(args) > 2 else ()
    options = args[4 if copying else 6] if len(args) > (4 if copying else 6) else ()
    try:
        driver = str(_gdal.Driver_ShortName_get(args[0]))
    except Exception:  # noqa: BLE001 - not a driver: GDAL will say so
        driver = ""
    result = None
    with _Interrupts() as interrupts:
        write = Transaction(
            path,
            sources,
            driver=driver,
            options=options if isinstance(options, (list, tuple)) else (),
            copy=copying,
        ).begin()
        try:
            result = _call(fun, args, kwargs, 4)
            if interrupts.pending:
                raise KeyboardInterrupt
            if _local(path):
                # Some drivers (Shapefile, CSV) write nothing until the first layer
                # and "succeed" into a folder that is missing or may not be written.
                check_destination(path)
            write.commit()
            return result
        except BaseException as exc:
            if result is not None:
                discard_dataset(result)
            clean = write.rollback()
            if interrupts.pending and not isinstance(exc, KeyboardInterrupt):
                raise KeyboardInterrupt from exc  # a Ctrl-C is never lost
            if clean or not isinstance(exc, Exception):
                raise
            raise error.GDALError(
                f"{exc} (the incomplete {path} could not be removed)",
                getattr(exc, "err_no", None),
                getattr(exc, "err_class", CE_FAILURE),
            ) from exc


# --- small helpers --------------------------------------------------------------


def spatial_reference() -> Any:
    """A new, empty ``osr.SpatialReference``, made as its constructor makes it.

    From GDAL 3.9 on the constructor also warns (``FutureWarning``, once a process)
    that its caller chose no exceptions mode; the package's own objects are no such
    choice of the caller's, so they are made without that warning.
    """
    from osgeo import _osr, osr

    init = getattr(_osr, "SpatialReference_swiginit", None)
    if init is None:  # pragma: no cover - SWIG before 4
        return osr.SpatialReference()
    reference = osr.SpatialReference.__new__(osr.SpatialReference)
    init(reference, _osr.new_SpatialReference(""))
    return reference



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
