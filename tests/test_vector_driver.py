"""VectorDriver: the capabilities only vector drivers have, and its layer list."""

import pytest
from conftest import option_names
from osgeo import gdal

VECTOR = {"DCAP_VECTOR": "YES"}


# --- capabilities from metadata rules -------------------------------------------


@pytest.mark.parametrize(
    "short, published, expected",
    [
        (None, "NATIVE OGRSQL SQLITE", ["NATIVE", "OGRSQL", "SQLITE"]),
        ("OGRSQL", "NATIVE SQLITE", ["OGRSQL"]),
        ("  ", "SQLITE", ["SQLITE"]),
        (None, None, []),
    ],
)
def test_vector_sql_dialects_fall_back_to_published_item(
    driver, fake_gdal, short, published, expected
):
    """Without SQL_DIALECTS, the dialects GDAL publishes are listed."""
    fake_gdal(
        [
            (
                "A",
                {
                    **VECTOR,
                    "SQL_DIALECTS": short,
                    "DMD_SUPPORTED_SQL_DIALECTS": published,
                },
            )
        ]
    )
    assert driver.VectorDriver("A").sql_dialects == expected


def test_vector_sql_dialects_of_geopackage(driver):
    """GeoPackage answers its SQL dialects from the real registry."""
    assert {"OGRSQL", "SQLITE"} <= set(driver.VectorDriver("GPKG").sql_dialects)


@pytest.mark.parametrize(
    "z, m, dimension",
    [
        (None, None, "XY"),
        ("YES", None, "XYZ"),
        (None, "YES", "XYM"),
        ("YES", "YES", "XYZM"),
        ("yes", "Yes", "XYZM"),
        ("TRUE", " YES", "XY"),
        ("NO", "yes", "XYM"),
    ],
)
def test_vector_dimension_from_z_and_measure_flags(driver, fake_gdal, z, m, dimension):
    """The dimension is XY, then Z, then M, each letter following its flag."""
    fake_gdal(
        [("A", {**VECTOR, "DCAP_Z_GEOMETRIES": z, "DCAP_MEASURED_GEOMETRIES": m})]
    )
    assert driver.VectorDriver("A").dimension == dimension


@pytest.mark.parametrize(
    "create, copy, expected",
    [
        ("YES", None, True),
        ("yes", "YES", True),
        (None, "YES", False),
        ("TRUE", "YES", False),
        (None, None, False),
    ],
)
def test_vector_transformable_follows_creatable_only(
    driver, fake_gdal, create, copy, expected
):
    """Transformable exactly when the driver creates; copy-creation plays no part."""
    fake_gdal([("A", {**VECTOR, "DCAP_CREATE": create, "DCAP_CREATECOPY": copy})])
    vd = driver.VectorDriver("A")
    assert vd.transformable is vd.creatable is expected


# --- capabilities of registered drivers ----------------------------------------


@pytest.mark.parametrize(
    "name", ["GPKG", "ESRI Shapefile", "GeoJSON", "FlatGeobuf", "CSV", "OSM"]
)
def test_vector_capabilities_match_gdal_metadata(driver, name):
    """Capabilities of common vector drivers follow their metadata read by osgeo."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"GDAL has no {name} driver")
    md = gdal.GetDriverByName(name).GetMetadata()

    def flag(key):
        return md.get(key, "").upper() == "YES"

    vd = driver.VectorDriver(name)
    assert vd.creation_ftypes == md.get("DMD_CREATIONFIELDDATATYPES", "").split()
    assert (
        vd.sql_dialects
        == (
            md.get("SQL_DIALECTS", "") or md.get("DMD_SUPPORTED_SQL_DIALECTS", "")
        ).split()
    )
    assert vd.multi_layers is flag("DCAP_MULTIPLE_VECTOR_LAYERS")
    assert vd.transformable is flag("DCAP_CREATE")
    letters = "Z" * flag("DCAP_Z_GEOMETRIES") + "M" * flag("DCAP_MEASURED_GEOMETRIES")
    assert vd.dimension == "XY" + letters
    layer_list = md.get("DS_LAYER_CREATIONOPTIONLIST")
    assert list(vd.creation_options_info) == option_names(layer_list)
    assert list(vd.open_options_info) == option_names(md.get("DMD_OPENOPTIONLIST"))


def test_vector_common_drivers_known_capabilities(driver):
    """GPKG holds several layers; shapefiles and GeoJSON write string fields."""
    gpkg = driver.VectorDriver("GPKG")
    assert (gpkg.multi_layers, gpkg.transformable) == (True, True)
    assert gpkg.dimension.startswith("XYZ")
    for name in ("ESRI Shapefile", "GeoJSON", "FlatGeobuf", "CSV"):
        vd = driver.VectorDriver(name)
        assert "String" in vd.creation_ftypes
        assert vd.transformable is True


# --- option tables -------------------------------------------------------------


def test_vector_layer_list_used_even_with_dataset_list(driver, fake_gdal):
    """A driver publishing both lists gives the layer list, not the dataset list."""
    fake_gdal(
        [
            (
                "A",
                {
                    **VECTOR,
                    "DMD_CREATIONOPTIONLIST": "<L><Option name='DATASET_OPT'/></L>",
                    "DS_LAYER_CREATIONOPTIONLIST": "<L><Option name='LAYER_OPT'/></L>",
                },
            )
        ]
    )
    assert list(driver.VectorDriver("A").creation_options_info) == ["LAYER_OPT"]
