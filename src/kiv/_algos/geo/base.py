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
from collections.abc import Callable
from typing import Any

from osgeo import _gdal
from osgeo import gdal as _gdal_proxies  # noqa: F401  (registers the proxy classes)

from . import dtypes, env, error, gdata, xet
from .datasets import (
    busy_dataset,
    discard_dataset,
    mem_temp_path,
    memory_folder,
    release_dataset,
    remove_memory_folder,
)
from .gateway import (
    CE_FAILURE,
    CPLE_OpenFailed,
    ErrorCapture,
    is_local_path,
    restated,
)
from .gateway import call as _call
from .option_lists import (
    format_options,
    gdal_argument,
    merged_options,
    option_mapping,
)

__all__ = [
    "error",
    "gdata",
    "dtypes",
    "env",
    "xet",
    "_gdal",
    "call_gdal_fun",
    "ErrorCapture",
    "Interrupts",
    "busy_dataset",
    "check_destination",
    "discard_dataset",
    "format_options",
    "gdal_argument",
    "merged_options",
    "option_mapping",
    "mem_temp_path",
    "memory_folder",
    "release_dataset",
    "remove_memory_folder",
    "spatial_reference",
    "get_sel",
]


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
    args = tuple(gdal_argument(arg) for arg in args)
    kwargs = {key: gdal_argument(value) for key, value in kwargs.items()}
    if getattr(fun, "__name__", None) in _CREATE_FUNCTIONS:
        return _create(fun, args, kwargs)
    return _call(fun, args, kwargs, 3)


# --- creating datasets ----------------------------------------------------------

# The binding's create calls: a failed or interrupted one leaves nothing behind.
_CREATE_FUNCTIONS = frozenset({"Driver_Create", "Driver_CreateCopy"})


class Interrupts:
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

    def __enter__(self) -> Interrupts:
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


def check_destination(path: str) -> None:
    """Refuse a new local dataset whose folder is missing or may not be written.

    Raises
    ------
    error.MissingFolderError
        The folder of ``path`` does not exist.
    error.ReadOnlyError
        This process may not write to it.
    """
    if not is_local_path(path):
        return
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise error.MissingFolderError(
            f"cannot create {path}: the folder {parent} does not exist",
            CPLE_OpenFailed,
            CE_FAILURE,
        )
    if not os.access(parent, os.W_OK):
        raise error.ReadOnlyError(
            f"cannot create {path}: this process may not write to the folder {parent}",
            CPLE_OpenFailed,
            CE_FAILURE,
        )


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
    with Interrupts() as interrupts:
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
            if is_local_path(path):
                # Some drivers (Shapefile, CSV) write nothing until the first layer
                # and "succeed" into a folder that is missing or may not be written.
                check_destination(path)
            write.commit()
        except BaseException as exc:
            if result is not None:
                discard_dataset(result)
            clean = write.rollback()
            if interrupts.pending and not isinstance(exc, KeyboardInterrupt):
                raise KeyboardInterrupt from exc  # a Ctrl-C is never lost
            if clean or not isinstance(exc, Exception):
                raise
            raise restated(
                exc,
                f"{exc} (the incomplete {path} could not be removed)",
                error.GDALError,
            ) from exc
    if interrupts.pending:
        # Noted once the dataset was in place (leaving the guard runs a handler
        # still pending): the write is complete, the Ctrl-C too late to undo it.
        discard_dataset(result)
        raise KeyboardInterrupt
    return result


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
