"""GDAL's C functions that the Python binding does not offer, from the binding's GDAL.

The Python half of the gateway's reach into GDAL's C API (the driver module's is
``src/cpp/gdal/gdal_api.*``), through ``ctypes``. The functions are looked up in the
very library that ``osgeo._gdal`` loaded (``dlopen`` of the binding's own shared
object with ``RTLD_NOLOAD``), never in another copy of GDAL. Each call runs under
the gateway's ``ErrorCapture``, so GDAL prints nothing; its warnings come back as
text.

``available()`` says whether the library was reached; every other function
raises ``OSError`` when it was not, and callers fall back on their own rules.
``library()`` gives the library itself, for a module that declares functions of
its own on it.
"""

from __future__ import annotations

import ctypes
import os
from collections.abc import Sequence

from kiv._algos.geo.gateway import ErrorCapture

__all__ = [
    "available",
    "library",
    "config_options",
    "set_config_options",
    "strtod",
    "supports_random_write",
    "validate_options",
]

_lib: ctypes.PyDLL | None = None
_failed: OSError | None = None


def library() -> ctypes.PyDLL:
    """GDAL's library as the binding loaded it; ``OSError`` when out of reach."""
    global _lib, _failed
    if _lib is not None:
        return _lib
    if _failed is not None:
        raise _failed
    try:
        from osgeo import _gdal

        mode = getattr(os, "RTLD_NOLOAD", 0) | getattr(os, "RTLD_LAZY", 0)
        # PyDLL: the interpreter lock stays held, as GDAL may call back into the
        # binding's Python error handler.
        lib = ctypes.PyDLL(_gdal.__file__, mode=mode)
        lib.GDALGetDriverByName.restype = ctypes.c_void_p
        lib.GDALGetDriverByName.argtypes = [ctypes.c_char_p]
        lib.GDALValidateCreationOptions.restype = ctypes.c_int
        lib.GDALValidateCreationOptions.argtypes = [
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_char_p),
        ]
        lib.GDALCreateDriver.restype = ctypes.c_void_p
        lib.GDALCreateDriver.argtypes = []
        lib.GDALDestroyDriver.restype = None
        lib.GDALDestroyDriver.argtypes = [ctypes.c_void_p]
        lib.GDALSetDescription.restype = None
        lib.GDALSetDescription.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.GDALSetMetadataItem.restype = ctypes.c_int
        lib.GDALSetMetadataItem.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 3
        lib.VSISupportsRandomWrite.restype = ctypes.c_int
        lib.VSISupportsRandomWrite.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.CPLStrtod.restype = ctypes.c_double
        lib.CPLGetConfigOptions.restype = ctypes.POINTER(ctypes.c_char_p)
        lib.CPLGetConfigOptions.argtypes = []
        lib.CPLSetConfigOptions.restype = None
        lib.CPLSetConfigOptions.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        lib.CSLDestroy.restype = None
        lib.CSLDestroy.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        lib.CPLStrtod.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    except (OSError, AttributeError, ImportError) as exc:
        _failed = OSError(f"GDAL's library is not reachable: {exc}")
        raise _failed from None
    _lib = lib
    return lib


def available() -> bool:
    """Whether GDAL's C functions can be called here."""
    try:
        library()
    except OSError:
        return False
    return True


def strtod(text: str) -> tuple[float, str]:
    """``(number, rest)``: what GDAL's ``CPLStrtod`` reads from a text, and what it
    leaves unread (empty when it reads the whole text).
    """
    lib = library()
    data = text.encode("utf-8")
    buffer = ctypes.create_string_buffer(data)
    start = ctypes.addressof(buffer)
    end = ctypes.c_void_p()
    value = lib.CPLStrtod(start, ctypes.byref(end))
    used = len(data) if end.value is None else end.value - start
    return value, data[used:].decode("utf-8", "replace")


def validate_options(
    driver: str, items: Sequence[str], xml: str | None = None
) -> tuple[bool, list[str]]:
    """GDAL's own check of ``NAME=VALUE`` texts: ``(takes them, its warnings)``.

    Without ``xml``, the driver's dataset creation options, through
    ``GDALValidateCreationOptions`` with the registered driver. With ``xml``, the
    same check against that option list (of any kind), through a driver object
    made for the purpose and never registered.
    """
    lib = library()
    array = (ctypes.c_char_p * (len(items) + 1))(
        *[item.encode("utf-8") for item in items], None
    )
    made = None
    with ErrorCapture() as log:
        try:
            if xml is None:
                handle = lib.GDALGetDriverByName(driver.encode("utf-8"))
                if not handle:
                    raise OSError(f"no driver {driver!r} is registered")
            else:
                handle = made = lib.GDALCreateDriver()
                if not made:
                    raise OSError("GDAL made no driver object")
                lib.GDALSetDescription(made, driver.encode("utf-8"))
                lib.GDALSetMetadataItem(
                    made, b"DMD_CREATIONOPTIONLIST", xml.encode("utf-8"), None
                )
            takes = bool(lib.GDALValidateCreationOptions(handle, array))
        finally:
            if made:
                lib.GDALDestroyDriver(made)
    return takes, [message for _, _, message in log.records]


def supports_random_write(path: str) -> bool | None:
    """Whether GDAL can write to ``path`` in place (``VSISupportsRandomWrite``).

    False for archives (``/vsizip/``, ``/vsitar/``, ``/vsigzip/``...) and network file
    systems; True for local files and ``/vsimem/``. ``None`` when GDAL's library
    cannot be reached.
    """
    try:
        lib = library()
    except OSError:
        return None
    return bool(lib.VSISupportsRandomWrite(path.encode("utf-8"), 0))


def config_options() -> list[bytes]:
    """GDAL's global configuration options, ``KEY=VALUE`` each, as GDAL holds them
    (``CPLGetConfigOptions``; those of a thread and of the environment apart).
    """
    lib = library()
    found = lib.CPLGetConfigOptions()
    items = []
    try:
        while found and found[len(items)] is not None:
            items.append(found[len(items)])
    finally:
        if found:
            lib.CSLDestroy(found)
    return items


def set_config_options(items: Sequence[bytes]) -> None:
    """Set GDAL's global configuration options to these, and only these
    (``CPLSetConfigOptions``), as ``config_options`` gave them.
    """
    lib = library()
    array = (ctypes.c_char_p * (len(items) + 1))(*items, None)
    lib.CPLSetConfigOptions(array)
