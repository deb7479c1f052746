"""GDAL C functions that the Python binding does not expose on every supported release.

They are taken from the very library the binding loaded (``dlopen`` of the binding's
own extension with ``RTLD_NOLOAD``, whose symbol lookup covers the libgdal it links),
so they answer for the same GDAL, the same configuration and the same files. Each
function here answers ``None`` when the symbol cannot be reached; callers then fall
back to asking GDAL another way.
"""

from __future__ import annotations

import functools
from typing import Any

__all__ = ["supports_random_write"]


@functools.cache
def _library() -> Any:
    try:
        import ctypes
        import os

        from osgeo import _gdal

        return ctypes.CDLL(_gdal.__file__, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except (ImportError, OSError, AttributeError):  # pragma: no cover - no dlopen
        return None


@functools.cache
def _function(name: str, restype: Any, *argtypes: Any) -> Any:
    lib = _library()
    fun = getattr(lib, name, None) if lib is not None else None
    if fun is not None:
        fun.restype = restype
        fun.argtypes = list(argtypes)
    return fun


def supports_random_write(path: str) -> bool | None:
    """Whether GDAL can write to ``path`` in place (``VSISupportsRandomWrite``).

    False for archives (``/vsizip/``, ``/vsitar/``, ``/vsigzip/``, ...) and network file
    systems; True for local files and ``/vsimem/``. ``None`` when the function cannot
    be reached.
    """
    import ctypes

    fun = _function("VSISupportsRandomWrite", ctypes.c_int, ctypes.c_char_p, ctypes.c_int)
    if fun is None:  # pragma: no cover
        return None
    return bool(fun(path.encode("utf-8"), 0))
