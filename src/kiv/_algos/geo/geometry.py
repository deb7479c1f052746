"""Geometry types of vector layers, by name or by OGR's code: one table for the package.

``geometry_code`` reads what a layer's geometry type is given as, wherever the
package takes one (``GeoDatabase.create_layer``, ``trial``): a name of OGR's
``wkb*`` constants in any case (ASCII letters, as GDAL compares names), with or
without the ``wkb`` prefix, spaces and underscores ignored (``"Point"``,
``"multipolygon"``, ``"wkbPointZM"``, ``"point z"``), ``Z`` for OGR's ``25D``
(``"LineStringZ"`` is ``wkbLineString25D``), ``"Geometry"`` for ``Unknown`` (as
``ogr2ogr -nlt`` names it), or an ``ogr.wkb*`` code. The types are those a layer may
have: a linear ring is part of a polygon, never a layer's type (``ogr2ogr -nlt``
knows none), and byte orders and flag bits are no types.

The table is read from OGR's own constants at first use, so a type a later GDAL adds
is known without a change here.
"""

from __future__ import annotations

from typing import Any

from kiv._algos.geo.gateway import fold

__all__ = ["geometry_code", "geometry_names"]

# Constants of OGR named wkb* that are no geometry type of a layer.
_NOT_LAYER_TYPES = frozenset(("NDR", "XDR", "25Bit", "25DBit", "LinearRing"))
_NAMES: dict[str, int] = {}


def geometry_names() -> dict[str, int]:
    """Geometry type names as ``geometry_code`` looks them up -> OGR's code."""
    if not _NAMES:
        from osgeo import ogr

        names: dict[str, int] = {}
        for attr in dir(ogr):
            if not attr.startswith("wkb") or attr[3:] in _NOT_LAYER_TYPES:
                continue
            code = getattr(ogr, attr)
            if isinstance(code, int) and not isinstance(code, bool):
                key = fold(attr[3:])
                names[key] = code
                if key.endswith("25d"):  # OGR's Z types are named "25D"
                    names.setdefault(key[:-3] + "z", code)
        names.setdefault("geometry", ogr.wkbUnknown)
        _NAMES.update(names)
    return _NAMES


def geometry_code(geometry: Any) -> int:
    """OGR's code of a layer's geometry type, given by name or code.

    Raises
    ------
    TypeError
        ``geometry`` is neither a text nor an integer (a bool is neither).
    ValueError
        No layer geometry type has that name or code.
    """
    names = geometry_names()
    if isinstance(geometry, str):
        key = fold(geometry).replace(" ", "").replace("_", "")
        code = names.get(key)
        if code is None and key.startswith("wkb"):
            code = names.get(key[3:])
        if code is not None:
            return code
    elif isinstance(geometry, int) and not isinstance(geometry, bool):
        if geometry in names.values():
            return geometry
    else:
        raise TypeError(
            "geometry must be a geometry type name or an ogr.wkb* code, not "
            + type(geometry).__name__
        )
    raise ValueError(
        f"unknown geometry type {geometry!r}: give a name such as 'Point', "
        "'MultiPolygon', 'PointZ', 'PointM', 'PointZM', 'Unknown' or 'None', or an "
        "ogr.wkb* code"
    )
