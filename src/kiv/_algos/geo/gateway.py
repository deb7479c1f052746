"""The package's one way to GDAL for its Python side: drivers, their metadata, flags.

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
error numbers) and the rule by which GDAL reads a metadata flag (``is_true``).
"""

from __future__ import annotations

import functools
import sys
from typing import Any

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
    "OF_GNM",
    "OF_MULTIDIM_RASTER",
    "OF_RASTER",
    "OF_UPDATE",
    "OF_VECTOR",
    "OF_VERBOSE_ERROR",
    "driver_handle",
    "driver_name",
    "find_driver",
    "flag",
    "gdal_version_at_least",
    "is_true",
    "metadata",
    "metadata_item",
]

# GDAL's open flags (GDAL_OF_*).
OF_UPDATE = 0x01
OF_RASTER = 0x02
OF_VECTOR = 0x04
OF_GNM = 0x08
OF_MULTIDIM_RASTER = 0x10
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


# What is imported on first use (GDAL's binding loads libgdal), kept once imported.
_loaded: dict[str, Any] = {}


def _binding():
    """Return GDAL's Python binding module (imported on first use: it loads GDAL)."""
    try:
        return _loaded["binding"]
    except KeyError:
        from osgeo import _gdal

        return _loaded.setdefault("binding", _gdal)


# --- GDAL's rules -------------------------------------------------------------------


@functools.lru_cache(maxsize=1)
def _version_num() -> int:
    return int(_binding().VersionInfo("VERSION_NUM"))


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
    from kiv._algos.geo.error import FormatError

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
    handle = _binding().GetDriverByName(text)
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
    name = _binding().Driver_ShortName_get(handle)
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
    handle = _binding().GetDriverByName(name)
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
    binding = _binding()
    made = binding.GetDriver(0) if binding.GetDriverCount() else None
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


def metadata(driver: Any) -> dict[str, str]:
    """Return every metadata item GDAL holds for a driver (default domain)."""
    handle = driver_handle(driver)
    items = _binding().MajorObject_GetMetadata_Dict(handle, "")
    return items if type(items) is dict else dict(items or {})


def metadata_item(driver: Any, key: str) -> str | None:
    """Return one metadata item of a driver (default domain), None when absent."""
    if not isinstance(key, str):
        raise TypeError(f"a metadata key is a str, not {type(key).__name__}")
    if "\0" in key:
        raise ValueError(f"{key!r} contains NUL, which GDAL would cut the text at")
    handle = driver_handle(driver)
    return _binding().MajorObject_GetMetadataItem(handle, key, "")


def flag(driver: Any, key: str) -> bool:
    """Tell whether a metadata flag of a driver is set, by GDAL's rule."""
    return is_true(metadata_item(driver, key))
