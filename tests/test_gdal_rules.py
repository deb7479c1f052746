"""GDAL's small rules, read the same way by every part of the package.

A metadata flag is set unless it is absent or NO, FALSE, OFF or 0 (``CPLTestBool``);
names compare in any case of ASCII letters only (``EQUAL``); a layer's geometry type
is named from OGR's own constants. Each rule has one home (the gateway, the geometry
table); these tests ask each part that reads the rule, with values where a copy of
the rule of its own would have answered otherwise.
"""

import json
import subprocess
import sys
import textwrap

import pytest
from osgeo import ogr

import kiv
from kiv import options

# GeoJSON's flags rewritten in words GDAL reads as set, though no driver writes
# them so; then every part of the package that reads them, in a fresh process.
FLAGS = textwrap.dedent("""
    import contextlib, io, json
    from osgeo import gdal, ogr
    import kiv
    from kiv import facts
    from kiv._algos.geo import driver, vector_copy
    from kiv.cli import _trial, main

    geojson = gdal.GetDriverByName("GeoJSON")
    geojson.SetMetadataItem("DCAP_VECTOR", "TRUE")
    geojson.SetMetadataItem("DCAP_CREATE", "on")
    memory = gdal.GetDriverByName("Memory") or gdal.GetDriverByName("MEM")
    source = memory.Create("", 0, 0, 0, gdal.GDT_Unknown)
    layer = source.CreateLayer("pts", None, ogr.wkbPoint)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
    layer.CreateFeature(feature)

    said = {}
    found = facts.driver_facts("GeoJSON")
    said["facts"] = [found["creatable"], "vector" in found["kinds"]]
    said["plan"] = vector_copy.plan(source, "GeoJSON").vectors
    with kiv.create("GeoJSON", "/vsimem/made.geojson") as made:
        said["create"] = made.driver_name
    with kiv.copy(source, "/vsimem/copied.geojson", "GeoJSON") as copied:
        said["copy"] = copied.layer(0).GetFeatureCount()
    said["gdal_args"] = _trial.gdal_args(driver.Driver("GeoJSON"), "layer", ["A=1"])
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        main(["list", "--json"])
    [entry] = [e for e in json.loads(out.getvalue()) if e["name"] == "GeoJSON"]
    said["list"] = [entry["is_vector"], entry["creatable"], entry["writable"]]
    print(json.dumps(said))
""")


def test_flags_are_read_by_gdals_rule_everywhere():
    """TRUE and ON are set for the facts, the copy's plan, kiv.create, kiv.copy,
    and the tool's list and --gdal-args alike (the driver module's own properties
    are its contract's, and keep theirs)."""
    done = subprocess.run(
        [sys.executable, "-c", FLAGS], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    said = json.loads(done.stdout.splitlines()[-1])
    assert said == {
        "facts": [True, True],
        "plan": True,
        "create": "GeoJSON",
        "copy": 1,
        "gdal_args": ["-f GeoJSON -lco A=1", None],
        "list": [True, True, True],
    }


# --- names, as GDAL compares them ---------------------------------------------------


def test_an_option_given_twice_is_the_same_name_as_gdal_compares_names():
    """``options=`` and keywords: the same name in another case of ASCII letters is
    given twice; ß and SS are two names to GDAL, as they are here."""
    with pytest.raises(ValueError, match="given twice"):
        options.trial("GTiff", options={"compress": "LZW"}, COMPRESS="LZW")
    with pytest.raises(ValueError, match="given twice"):
        options.validate("GTiff", options={"compress": "LZW"}, COMPRESS="LZW")
    tried = options.trial("GTiff", options={"STRASSE": "1"}, **{"straße": "1"})
    assert tried.ok and tried.options == ["STRASSE=1", "straße=1"]


# --- geometry types: one table ------------------------------------------------------


def _create_layer(geometry):
    with kiv.create("GPKG", None) as ds:
        return ds.create_layer("a", geometry).GetGeomType()


def _trial(geometry):
    tried = options.trial("GPKG", "layer", geometry=geometry)
    assert tried.ok, tried
    return None


TAKERS = {"create_layer": _create_layer, "trial": _trial}


@pytest.mark.parametrize("taker", list(TAKERS))
@pytest.mark.parametrize(
    ("given", "code"),
    [
        ("Point", ogr.wkbPoint),
        ("wkbPoint", ogr.wkbPoint),
        ("point z", ogr.wkbPoint25D),
        ("Point_ZM", ogr.wkbPointZM),
        ("MULTIPOLYGON25D", ogr.wkbMultiPolygon25D),
        ("Geometry", ogr.wkbUnknown),
        (ogr.wkbLineStringM, ogr.wkbLineStringM),
    ],
)
def test_geometry_types_are_named_alike_wherever_one_is_taken(taker, given, code):
    got = TAKERS[taker](given)
    assert got in (None, code)


@pytest.mark.parametrize("taker", list(TAKERS))
@pytest.mark.parametrize(
    ("given", "error"),
    [
        ("LinearRing", ValueError),  # part of a polygon, never a layer's type
        ("NDR", ValueError),  # a byte order
        ("Pointy", ValueError),
        (101, ValueError),
        (True, TypeError),
        (2.0, TypeError),
    ],
)
def test_what_is_no_layer_geometry_type_is_refused_alike(taker, given, error):
    with pytest.raises(
        error, match=type(given).__name__ if error is TypeError else None
    ):
        TAKERS[taker](given)
