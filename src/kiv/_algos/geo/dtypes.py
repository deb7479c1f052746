"""Raster data types, as the running GDAL names and numbers them.

``RaterDataType`` (also ``RasterDataType``) is an ``IntEnum`` built from the
``GDT_*`` constants of GDAL's ``gdalconst``, one member per type under the name
``GetDataTypeName`` gives it, the constants' other names as aliases: ``Int8``
exists from GDAL 3.7 on, ``Float16`` and ``CFloat16`` from 3.11, and where GDAL
calls ``Byte`` ``UInt8`` (3.13) both names work. The enum is made at its first
use, not at import: importing this module calls no GDAL function.

``get_raster_dtype_code`` takes a member, a code, a name in any letter case, or
numpy's name, type string or type for the types that match one to one (``"uint8"``,
``"<f4"``, ``"i2"``, ``numpy.float32``, ``numpy.dtype("complex64")``); numpy is
imported only when given one of its types. A type this GDAL lacks is refused with
the release that brings it (``Int8``: GDAL 3.7). ``bool`` is never accepted as a
code even though it is an ``int`` subclass, since ``True`` meaning ``Byte`` would
hide mistakes.
"""

from __future__ import annotations

import enum
import re
import sys

__all__ = ["RaterDataType", "RasterDataType", "get_raster_dtype_code"]

# numpy's name -> GDAL's names for the same type, in the order tried (a type GDAL
# lacks, such as float16 before 3.11, finds none and is refused).
_NUMPY = {
    "uint8": ("UInt8", "Byte"),
    "int8": ("Int8",),
    "uint16": ("UInt16",),
    "int16": ("Int16",),
    "uint32": ("UInt32",),
    "int32": ("Int32",),
    "uint64": ("UInt64",),
    "int64": ("Int64",),
    "float16": ("Float16",),
    "float32": ("Float32",),
    "float64": ("Float64",),
    "complex64": ("CFloat32",),
    "complex128": ("CFloat64",),
}

_made: type[enum.IntEnum] | None = None
_by_lower_name: dict[str, int] = {}


def _enum() -> type[enum.IntEnum]:
    global _made
    if _made is not None:
        return _made
    from osgeo import gdal, gdalconst

    constants = {
        key[4:]: value
        for key, value in vars(gdalconst).items()
        if key.startswith("GDT_")
        and key not in ("GDT_Unknown", "GDT_TypeCount")
        and type(value) is int
        and value > 0
    }
    members: dict[str, int] = {}
    for code in sorted(set(constants.values())):
        try:
            name = gdal.GetDataTypeName(code)
        except (ValueError, RuntimeError):  # a constant GDAL does not name
            name = None
        if name:
            members[name] = code
    for name, code in sorted(constants.items(), key=lambda item: item[1]):
        if code in members.values():
            members.setdefault(name, code)  # another name of a type: an alias
    made = enum.IntEnum("RaterDataType", list(members.items()), module=__name__)
    made.__doc__ = "GDAL raster data types; values are GDAL's codes."
    _by_lower_name.update({name.lower(): code for name, code in members.items()})
    _made = made
    return made


def __getattr__(name: str):
    if name in ("RaterDataType", "RasterDataType"):
        value = _enum()
        globals()["RaterDataType"] = globals()["RasterDataType"] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# numpy's type strings (its array interface): byte order, kind, size in bytes.
_TYPE_STRING = re.compile(r"([<>=|]?)([iufc])([0-9]+)")
_KINDS = {"i": "int", "u": "uint", "f": "float", "c": "complex"}
# GDAL's types that older GDALs lack, and the release that brought each.
_SINCE = {"int8": "3.7", "float16": "3.11", "cfloat16": "3.11"}


def _unknown(dtype: object) -> ValueError:
    names = ", ".join(member.name for member in _enum())
    text = f"Unknown raster data type {dtype!r}. Valid names: {names}"
    if isinstance(dtype, str):
        text += (
            "; also numpy's names and type strings of the same types ("
            + ", ".join(_numpy_names())
            + "; '<f4', 'i2', 'u1'...)"
        )
        since = _SINCE.get(dtype.lower()) if dtype.isascii() else None
        if since:
            from osgeo import gdal

            text += (
                f"; {dtype} comes with GDAL {since} (this is GDAL {gdal.__version__})"
            )
    return ValueError(text)


def _numpy_name(text: str) -> str | None:
    """The name numpy gives one of its type strings (``'<f4'`` -> ``float32``), or None.

    A type string in the other byte order than this machine's names no type GDAL
    writes as it is: ``ValueError``.
    """
    found = _TYPE_STRING.fullmatch(text)
    if found is None:
        return None
    order, kind, size = found.groups()
    bits = int(size) * 8
    if kind == "c":
        bits = int(size) * 8
    name = f"{_KINDS[kind]}{bits}"
    if name not in _NUMPY:
        return None
    native = "<" if sys.byteorder == "little" else ">"
    if order in ("<", ">") and order != native and size != "1":
        raise ValueError(
            f"numpy's {text!r} is {name} in the other byte order: no GDAL raster "
            f"data type of its own; give {native}{kind}{size} or {name}"
        )
    return name


def _is_numpy(dtype: object) -> bool:
    """Whether it is numpy's data type or scalar type (numpy not imported)."""
    kind = dtype if isinstance(dtype, type) else type(dtype)
    return (getattr(kind, "__module__", "") or "").split(".")[0] == "numpy"


def _from_numpy(dtype: object) -> int:
    import numpy

    try:
        found = numpy.dtype(dtype)  # type: ignore[call-overload]
    except TypeError:
        raise _unknown(dtype) from None
    names = _NUMPY.get(found.name, ()) if found.isnative else ()
    for name in names:
        code = _by_lower_name.get(name.lower())
        if code is not None:
            return code
    order = "" if found.isnative else " in the other byte order"
    since = _SINCE.get(names[0].lower()) if names else None
    if since:
        from osgeo import gdal

        raise ValueError(
            f"numpy's {found.name} is GDAL's {names[0]}, which comes with GDAL "
            f"{since} (this is GDAL {gdal.__version__})"
        )
    raise ValueError(
        f"numpy's {found.name}{order} has no GDAL raster data type of its own; "
        f"numpy's types that have one: {', '.join(_numpy_names())}"
    )


def _numpy_names() -> list[str]:
    return [
        name
        for name, gdal in _NUMPY.items()
        if any(g.lower() in _by_lower_name for g in gdal)
    ]


def get_raster_dtype_code(dtype) -> int:
    """Return GDAL's code for a raster data type.

    Parameters
    ----------
    dtype : RaterDataType, int, str or numpy data type
        A member, a member's code, a GDAL name in any letter case, or numpy's
        name or type of a type GDAL has too (``"uint8"``, ``numpy.float32``,
        ``numpy.dtype("complex64")``).

    Returns
    -------
    int
        GDAL's data type code.

    Raises
    ------
    ValueError
        Unknown name or code, or a numpy type GDAL has no type for.
    TypeError
        Any other type, including ``bool``.
    """
    members = _enum()
    if isinstance(dtype, bool) or not isinstance(dtype, (int, str)):
        if not isinstance(dtype, bool) and _is_numpy(dtype):
            return _from_numpy(dtype)
        raise TypeError(
            "raster data type must be a RaterDataType, int, str or numpy data "
            f"type, not {type(dtype).__name__}"
        )
    if isinstance(dtype, str):
        folded = dtype.lower() if dtype.isascii() else None
        code = _by_lower_name.get(folded) if folded else None
        if code is None and folded is not None and folded not in _NUMPY:
            folded = _numpy_name(folded) or folded
        if code is None and folded in _NUMPY:
            code = next(
                (
                    _by_lower_name[g.lower()]
                    for g in _NUMPY[folded]
                    if g.lower() in _by_lower_name
                ),
                None,
            )
        if code is None and folded in _NUMPY:
            since = _SINCE.get(_NUMPY[folded][0].lower())
            if since:
                from osgeo import gdal

                raise ValueError(
                    f"{dtype!r} is GDAL's {_NUMPY[folded][0]} (numpy's {folded}), "
                    f"which comes with GDAL {since} (this is GDAL {gdal.__version__})"
                )
        if code is None:
            raise _unknown(dtype)
        return int(code)
    try:
        return int(members(dtype))
    except ValueError:
        raise _unknown(int(dtype)) from None
