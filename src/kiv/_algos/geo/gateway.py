"""The package's one way to GDAL for its Python side: drivers, their metadata, flags,
GDAL's numbers and rules, and the funnel every GDAL message goes through.

Every function of the package that takes a driver takes a short name (in any case,
as GDAL's ``GetDriverByName`` finds it) or a driver object of the driver module
(``Driver``, ``RasterDriver``, ``VectorDriver`` or a subclass), and refuses anything
else with ``TypeError`` before anything reaches GDAL's binding: ``find_driver``.

GDAL is then asked through a handle taken fresh from the binding by the driver's
short name (``driver_handle``), never through the handle a driver object holds: that
attribute can be replaced by anything, and the binding follows whatever it is given
without limit. The short name itself is read through the driver module's own
``name`` property, which checks the handle it reads before the binding sees it.

The module also holds GDAL's numbers the package uses (open flags, error classes,
error numbers), the rule by which GDAL reads a metadata flag or a boolean option
(``is_true``), the way GDAL compares names (``fold``), the release test
(``gdal_version_at_least``), and the error funnel: ``ErrorCapture`` records what GDAL
says during a call (nothing reaches stderr), passes its warnings on as
``error.GDALWarning`` at the caller's line, and gives GDAL's failure as
``error.GDALError`` (``failure``, ``restated``). GDAL's C functions that the binding
does not offer are reached through ``gdal_api``, the other half of this gateway.

Importing the module loads neither GDAL's binding nor the driver module: both are
imported at their first use.
"""

from __future__ import annotations

import functools
import sys
import warnings
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

from kiv._algos.geo.error import FormatError, GDALError, GDALWarning

__all__ = [
    "CE_DEBUG",
    "CE_FAILURE",
    "CE_FATAL",
    "CE_NONE",
    "CE_WARNING",
    "CPLE_AppDefined",
    "CPLE_AssertionFailed",
    "CPLE_FileIO",
    "CPLE_IllegalArg",
    "CPLE_None",
    "CPLE_NotSupported",
    "CPLE_NoWriteAccess",
    "CPLE_ObjectNull",
    "CPLE_OpenFailed",
    "CPLE_OutOfMemory",
    "CPLE_UserInterrupt",
    "ErrorCapture",
    "OF_GNM",
    "OF_MULTIDIM_RASTER",
    "OF_RASTER",
    "OF_READONLY",
    "OF_SHARED",
    "OF_UPDATE",
    "OF_VECTOR",
    "OF_VERBOSE_ERROR",
    "binding",
    "call",
    "closest",
    "creation_table_as_read",
    "driver_handle",
    "driver_name",
    "find_driver",
    "first_and_last",
    "flag",
    "fold",
    "gdal_version_at_least",
    "is_local_path",
    "is_true",
    "metadata",
    "metadata_item",
    "registered",
    "restated",
]

# GDAL's open flags (GDAL_OF_*).
OF_READONLY = 0x00
OF_UPDATE = 0x01
OF_RASTER = 0x02
OF_VECTOR = 0x04
OF_GNM = 0x08
OF_MULTIDIM_RASTER = 0x10
OF_SHARED = 0x20
OF_VERBOSE_ERROR = 0x40

# GDAL's error classes (CPLErr).
CE_NONE = 0
CE_DEBUG = 1
CE_WARNING = 2
CE_FAILURE = 3
CE_FATAL = 4

# GDAL's error numbers (CPLE_*, GDAL's own spelling), the same in every release.
CPLE_None = 0
CPLE_AppDefined = 1
CPLE_OutOfMemory = 2
CPLE_FileIO = 3
CPLE_OpenFailed = 4
CPLE_IllegalArg = 5
CPLE_NotSupported = 6
CPLE_AssertionFailed = 7
CPLE_NoWriteAccess = 8
CPLE_UserInterrupt = 9
CPLE_ObjectNull = 10

_NOT_A_DRIVER = "driver must be a short name or a driver object of kiv, not "
_FALSE_WORDS = frozenset(("no", "false", "off", "0"))
# GDAL compares names and values with its EQUAL: ASCII letters in any case, every other
# character as it is (so "ß" is not "ss", nor "K" the Kelvin sign).
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


# What is imported on first use (GDAL's binding loads libgdal), kept once imported.
_loaded: dict[str, Any] = {}
_gdal: Any = None  # the binding, once imported: read at every capture


def binding():
    """Return GDAL's Python binding module ``osgeo._gdal`` (imported on first use).

    The package calls the binding's own functions, not the wrappers of
    ``osgeo.gdal`` (which warn, from GDAL 3.9 on, that the caller chose no
    exceptions mode); ``osgeo.gdal`` is imported by ``base`` so that the functions
    hand out its proxies.
    """
    global _gdal
    if _gdal is None:
        from osgeo import _gdal as found

        _gdal = _loaded.setdefault("binding", found)
    return _gdal


# --- GDAL's rules -------------------------------------------------------------------


@functools.lru_cache(maxsize=1)
def _version_num() -> int:
    return int(binding().VersionInfo("VERSION_NUM"))


def gdal_version_at_least(major: int, minor: int, patch: int = 0) -> bool:
    """Tell whether the installed GDAL is this release or a later one.

    GDAL numbers its releases ``major * 1000000 + minor * 10000 + patch * 100``
    (``GDAL_COMPUTE_VERSION``); the installed number is read once.
    """
    return _version_num() >= major * 1_000_000 + minor * 10_000 + patch * 100


def is_true(text: Any) -> bool:
    """Tell whether GDAL reads a metadata flag as set: its ``CPLTestBool`` rule.

    Absent (``None``) is False; ``NO``, ``FALSE``, ``OFF`` and ``0`` in any case
    (ASCII letters, as GDAL compares them) are False; any other text is True.

    The rule kiv used before, "``YES`` in any case", answers the same for every
    value GDAL's drivers publish (each flag set is exactly ``YES``); it differs
    only for values no driver gives: ``TRUE``, ``ON``, ``1``, any other word and an
    empty text are True here, as GDAL's own ``CPLFetchBool`` reads them.
    """
    if text is None:
        return False
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("latin-1")
    if not isinstance(text, str):
        raise TypeError(f"a metadata flag is a text, not {type(text).__name__}")
    return not (text.isascii() and text.lower() in _FALSE_WORDS)


def fold(text: str) -> str:
    """The text as GDAL's case-insensitive comparisons (``EQUAL``) see it.

    ASCII letters in any case; every other character as it is.
    """
    return text.translate(_ASCII_LOWER)


def closest(given: str, names: Iterable[str]) -> str | None:
    """The name closest in spelling to one GDAL does not know, compared as GDAL
    compares names (``fold``); None when none is close.
    """
    import difflib

    folded = {fold(name): name for name in names}
    found = difflib.get_close_matches(fold(given), list(folded), n=1)
    return folded[found[0]] if found else None


# --- drivers ------------------------------------------------------------------------


def _driver_class():
    try:
        return _loaded["Driver"]
    except KeyError:
        from kiv._algos.geo.driver import Driver

        return _loaded.setdefault("Driver", Driver)


def _is_driver_object(obj: Any) -> bool:
    # The object's own type, not what its `__class__` claims.
    return issubclass(type(obj), _driver_class())


def _unknown(name: str):
    """Make the error for a name no driver has, worded as the registry's lookup."""
    shown = name.replace("\0", "\\x00")
    why = " (GDAL would cut the name at its NUL)" if "\0" in name else ""
    return FormatError(f'"{shown}" is not a driver!{why}')


def _by_name(name: Any):
    """Return the binding's handle of the driver of this short name (any case)."""
    if not isinstance(name, str):
        raise TypeError(_NOT_A_DRIVER + type(name).__name__)
    text = str.__str__(name)  # the text itself, whatever a subclass of str defines
    # GDAL reads a name up to its first NUL: "GTiff\0x" would find GTiff.
    if "\0" in text:
        raise _unknown(text)
    handle = binding().GetDriverByName(text)
    if handle is None:
        raise _unknown(text)
    return handle


def find_driver(driver: Any):
    """Return the driver object for a short name (any case) or a driver object.

    A name gives one new ``Driver`` of the driver GDAL's ``GetDriverByName`` finds
    (ASCII letters in any case); a driver object of the driver module (subclasses
    included) is returned as it is.

    Raises
    ------
    TypeError
        ``driver`` is neither a text nor a driver object of the driver module.
    kiv._algos.geo.error.FormatError
        No driver of that name is registered (a name holding NUL names none).
    """
    if isinstance(driver, str):
        return _driver_class()(_by_name(driver))
    if _is_driver_object(driver):
        return driver
    raise TypeError(_NOT_A_DRIVER + type(driver).__name__)


def driver_name(driver: Any) -> str:
    """Return a driver's short name as GDAL spells it.

    ``driver`` is a short name in any case or a driver object. A driver object's
    name is read through the driver module's own ``name`` property, whatever a
    subclass defines, so that the handle it holds is checked before GDAL's binding
    reads it.
    """
    if isinstance(driver, str):
        return _short_name(_by_name(driver))
    cls = _driver_class()
    if not issubclass(type(driver), cls):
        raise TypeError(_NOT_A_DRIVER + type(driver).__name__)
    try:
        name = cls.name.__get__(driver)
    except AttributeError as exc:
        raise TypeError(f"the driver object holds no driver handle: {exc}") from None
    if not isinstance(name, str):
        raise TypeError(
            f"the driver object's handle gave a short name of type "
            f"{type(name).__name__}, not str"
        )
    return str(name)


def _short_name(handle) -> str:
    name = binding().Driver_ShortName_get(handle)
    if not isinstance(name, str):
        raise TypeError(f"GDAL gave a short name of type {type(name).__name__}")
    return name


def driver_handle(driver: Any):
    """Return a handle of the driver for calls of GDAL's binding.

    The handle is taken fresh from the binding by the driver's short name. A
    driver object held across its driver's deregistration (GDAL keeps the driver,
    but no longer finds it by name) gives the handle it holds, if that is provably
    one the binding made: the binding's own driver proxy holding the binding's own
    SWIG object of a driver, or that SWIG object itself.

    Raises
    ------
    TypeError, kiv._algos.geo.error.FormatError
        As ``find_driver``; ``TypeError`` also for a driver object whose handle is
        none of the binding's.
    ValueError
        The driver object's driver is no longer registered, and it holds no handle
        of the binding's own.
    """
    if isinstance(driver, str):
        return _by_name(driver)
    name = driver_name(driver)
    handle = binding().GetDriverByName(name)
    if handle is not None:
        return handle
    held = _held_handle(driver)
    if held is None:
        raise ValueError(f"the driver {name} is no longer registered with GDAL")
    return held


def _swig_type() -> type | None:
    """Learn SWIG's object type from a driver handle the binding makes.

    None while no driver is registered to learn it from.
    """
    if "swig" in _loaded:
        return _loaded["swig"]
    gdal = binding()
    made = gdal.GetDriver(0) if gdal.GetDriverCount() else None
    if made is not None and not _static_swig(type(made)):
        made = vars(made).get("this")  # the binding's proxy, once osgeo.gdal is loaded
    if made is None or not _static_swig(type(made)):
        return None
    return _loaded.setdefault("swig", type(made))


def _static_swig(t: type) -> bool:
    # A SWIG runtime's object type is a static type: no class made in Python is one.
    return t.__name__ == "SwigPyObject" and not t.__flags__ & (1 << 9)  # heap type


def _held_handle(driver: Any):
    """Return the handle a driver object holds if the binding provably made it."""
    swig = _swig_type()
    if swig is None:
        return None
    held = getattr(driver, "_driver", None)
    proxy = getattr(sys.modules.get("osgeo.gdal"), "Driver", None)
    if proxy is not None and type(held) is proxy:
        held = vars(held).get("this")
    if type(held) is not swig:
        return None
    # SWIG's own repr (C code of a static type) names the pointer's type.
    if "'GDALDriverShadow *'" not in repr(held):
        return None
    return held


def creation_table_as_read(driver: Any) -> Mapping[str, Any] | None:
    """The creation option table a driver object holds, as it stands; None when it
    has not read one yet (a table is never built here: an unread table holds no
    chosen option). For a ``VectorDriver``, its layer creation options.
    """
    table = getattr(driver, "_creation_opts", None)
    return table if isinstance(table, Mapping) else None


def metadata(driver: Any) -> dict[str, str]:
    """Return every metadata item GDAL holds for a driver (default domain)."""
    handle = driver_handle(driver)
    items = binding().MajorObject_GetMetadata_Dict(handle, "")
    return items if type(items) is dict else dict(items or {})


def metadata_item(driver: Any, key: str) -> str | None:
    """Return one metadata item of a driver (default domain), None when absent."""
    if not isinstance(key, str):
        raise TypeError(f"a metadata key is a str, not {type(key).__name__}")
    if "\0" in key:
        raise ValueError(f"{key!r} contains NUL, which GDAL would cut the text at")
    handle = driver_handle(driver)
    return binding().MajorObject_GetMetadataItem(handle, key, "")


def flag(driver: Any, key: str) -> bool:
    """Tell whether a metadata flag of a driver is set, by GDAL's rule."""
    return is_true(metadata_item(driver, key))


def is_local_path(path: str) -> bool:
    """Whether GDAL reads a path from the local file system: not through one of its
    virtual file systems (``/vsi...``), nor a connection text (``PG:dbname=...``).
    """
    return not path.startswith("/vsi") and ":" not in path.split("/", 1)[0]


def registered() -> Iterator[tuple[str, dict[str, str]]]:
    """``(short name, metadata)`` of every registered driver, in registry order.

    A driver deregistered by another thread while the registry is read is left
    out. Read through ``osgeo.gdal``, as a script would read it.
    """
    from osgeo import gdal

    for i in range(gdal.GetDriverCount()):
        handle = gdal.GetDriver(i)
        if handle is None:
            continue
        yield handle.ShortName, handle.GetMetadata_Dict() or {}


# --- the error funnel ---------------------------------------------------------------


def _error_clear() -> Any:
    import ctypes

    clear = ctypes.pythonapi.PyErr_Clear
    clear.restype, clear.argtypes = None, []
    return clear


_ERROR_CLEAR: list[Any] = []  # Python's PyErr_Clear, fetched once
# The module routing GDAL's worker threads' messages (which also holds what is
# recorded of a message the binding could not read), imported at the first capture.
_workers: Any = None


def _worker_messages() -> Any:
    global _workers
    from kiv._algos.geo import worker_messages

    _workers = worker_messages
    return _workers


class ErrorCapture:
    """Context manager that records GDAL's messages instead of printing them.

    On entry it pushes an error handler and clears GDAL's last error (``reset=False``
    leaves it, for callers that read only ``records``); on exit it pops the handler,
    whatever happened. Messages GDAL's own worker threads give meanwhile (an MVT
    writer's tiles, GeoTIFF's compression with ``NUM_THREADS``) are recorded too
    (``worker_messages``), not printed. ``records`` holds ``(err_class, err_no,
    message)`` tuples of warnings and failures; debug messages (``CPL_DEBUG``) go
    to the ``logging`` logger ``kiv.gdal``. A subclass that sorts messages as they
    come overrides ``record``.
    """

    def __init__(self, reset: bool = True) -> None:
        self.records: list[tuple[int, int, str]] = []
        self._reset = reset

    def _handler(
        self, err_class: int | None = None, err_no: int = 0, message: str = ""
    ) -> None:
        if err_class is None:
            # The binding could not make a text of GDAL's message (bytes that are
            # not UTF-8): it calls with nothing, its decoding error still set, which
            # would surface later in some unrelated call. Nothing here may look the
            # error up or import anything before it is cleared (Python 3.12 on
            # raises it at the first such step): the function was fetched at entry.
            _ERROR_CLEAR[0]()
            err_class, message = CE_WARNING, _workers.NOT_UTF8_MESSAGE
        if err_class != CE_DEBUG:
            self.record(err_class, err_no, message)
        else:  # CPL_DEBUG=ON: to the "kiv.gdal" logger, logging imported on the first
            import logging

            logging.getLogger("kiv.gdal").debug("%s", message)

    def record(self, err_class: int, err_no: int, message: str) -> None:
        """Keep one warning or failure GDAL reported."""
        self.records.append((err_class, err_no, message))

    def __enter__(self) -> ErrorCapture:
        if not _ERROR_CLEAR:
            _ERROR_CLEAR.append(_error_clear())
        gdal = _gdal or binding()
        # GDAL's own worker threads report past this thread's handler: routed here.
        (_workers or _worker_messages()).enter(self)
        gdal.PushErrorHandler(self._handler)
        if self._reset:
            gdal.ErrorReset()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        _gdal.PopErrorHandler()
        _workers.leave(self)

    def warn(self, stacklevel: int = 2) -> None:
        """Issue each recorded warning as ``error.GDALWarning``.

        ``stacklevel`` counts as ``warnings.warn`` counts, from the caller of
        ``warn``: 2 points at the line that called the caller.
        """
        for err_class, _, message in self.records:
            if err_class == CE_WARNING:
                warnings.warn(message, GDALWarning, stacklevel=stacklevel + 1)

    def failed(self) -> bool:
        """Whether GDAL reported a failure."""
        return any(err_class >= CE_FAILURE for err_class, _, _ in self.records)

    def failure(self, *, first: bool = False, fallback: str | None = None):
        """GDAL's failure as ``error.GDALError``; None when GDAL reported none.

        By default the last failure, word for word, as every binding call of the
        package reports it (``base.call_gdal_fun``). With ``first``, GDAL's first
        failure, and its last where that differs (``first (GDAL's last error:
        last)``), as a write reports it: the first says what went wrong (a full
        disk), the last what failed after it. ``fallback`` is the message when
        GDAL reported no failure (None: no error then).
        """
        records = self.records
        failures = [r for r in records if r[0] >= CE_FAILURE] if records else records
        if not failures:
            return None if fallback is None else GDALError(fallback, None, CE_FAILURE)
        if not first:
            err_class, err_no, message = failures[-1]
            return GDALError(message, err_no, err_class)
        said = [(err_no, message.strip()) for _, err_no, message in failures]
        return first_and_last(said, failures[0][0])


def first_and_last(failures: Any, err_class: int = CE_FAILURE):
    """``error.GDALError`` of GDAL's first failure, and its last where that differs:
    ``first (GDAL's last error: last)``, with the first's error number.

    ``failures`` holds ``(error number or None, message)`` pairs, in the order GDAL
    said them (at least one).
    """
    (err_no, first), (_, last) = failures[0], failures[-1]
    text = first if first == last else f"{first} (GDAL's last error: {last})"
    return GDALError(text, err_no, err_class)


def restated(failed: Any, message: str, kind: type | None = None):
    """The same failure of GDAL's in other words: an error of ``failed``'s class (or
    ``kind``), with its error number and class, saying ``message``.
    """
    cls = kind or (type(failed) if isinstance(failed, GDALError) else GDALError)
    return cls(
        message,
        getattr(failed, "err_no", None),
        getattr(failed, "err_class", CE_FAILURE),
    )


def _name_of(fun: Any) -> str:
    return getattr(fun, "__name__", None) or repr(fun)


def call(fun: Any, args: tuple, kwargs: dict, stacklevel: int = 2) -> Any:
    """Call a function of GDAL's binding through the funnel; its result, never None.

    GDAL's warnings are issued as ``error.GDALWarning`` at the frame ``stacklevel``
    counts to, as ``warnings.warn`` would count it here (2: the caller's line); a
    failure GDAL reports, a ``None`` result or the binding's ``RuntimeError`` (its
    exceptions mode) raises ``error.GDALError`` with GDAL's own message, its
    number and class. ``base.call_gdal_fun`` is the driver module's way in.
    """
    with ErrorCapture() as log:
        try:
            result = fun(*args, **kwargs)
        except RuntimeError as exc:
            failed = log.failure()
            log.warn(stacklevel=stacklevel)
            raise restated(failed, str(exc), GDALError) from exc
        last_msg = _gdal.GetLastErrorMsg()
        last_no = _gdal.GetLastErrorNo()
    log.warn(stacklevel=stacklevel)
    failed = log.failure()
    if failed is not None:
        raise failed
    if result is None:
        message = last_msg or f"{_name_of(fun)}() failed without a GDAL message"
        raise GDALError(message, last_no or None, CE_FAILURE)
    return result
