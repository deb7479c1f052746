"""Raster data types, with GDAL's numeric codes.

``Int8`` (code 14) exists only when the running GDAL knows it (GDAL >= 3.7); this
is decided at import from GDAL's constants, without calling GDAL. Names are matched
case-insensitively; ``bool`` is never accepted as a code even though it is an
``int`` subclass, since ``True`` meaning ``Byte`` would hide mistakes.
"""

from __future__ import annotations

import enum

from osgeo import gdalconst

__all__ = ["RaterDataType", "RasterDataType", "get_raster_dtype_code"]

_HAS_INT8 = getattr(gdalconst, "GDT_Int8", None) == 14


class RaterDataType(enum.IntEnum):
    """GDAL raster data types; values are GDAL's codes."""

    Byte = 1
    UInt16 = 2
    Int16 = 3
    UInt32 = 4
    Int32 = 5
    Float32 = 6
    Float64 = 7
    CInt16 = 8
    CInt32 = 9
    CFloat32 = 10
    CFloat64 = 11
    UInt64 = 12
    Int64 = 13
    if _HAS_INT8:
        Int8 = 14


RasterDataType = RaterDataType

_BY_LOWER_NAME = {member.name.lower(): member for member in RaterDataType}


def _unknown(dtype: object) -> ValueError:
    names = ", ".join(member.name for member in RaterDataType)
    return ValueError(f"Unknown raster data type {dtype!r}. Valid names: {names}")


def get_raster_dtype_code(dtype: RaterDataType | int | str) -> int:
    """Return GDAL's code for a raster data type.

    Parameters
    ----------
    dtype : RaterDataType, int or str
        A member, a member's code, or a member's name in any letter case.

    Returns
    -------
    int
        GDAL's data type code.

    Raises
    ------
    ValueError
        Unknown name or code.
    TypeError
        Any other type, including ``bool``.
    """
    if isinstance(dtype, bool) or not isinstance(dtype, (int, str)):
        raise TypeError(
            "raster data type must be a RaterDataType, int or str, "
            f"not {type(dtype).__name__}"
        )
    if isinstance(dtype, str):
        member = _BY_LOWER_NAME.get(dtype.lower())
        if member is None:
            raise _unknown(dtype)
        return int(member)
    try:
        return int(RaterDataType(dtype))
    except ValueError:
        raise _unknown(int(dtype)) from None
