"""VectorDriver: the vector guard, vector capabilities and vector option tables."""

import xml.etree.ElementTree as ET

import pytest
from conftest import help_lines
from osgeo import gdal

from kiv._algos.geo import env, error

VECTOR = {"DCAP_VECTOR": "YES"}

HELP_TEXTS = {
    "category": "Driver category. --> str",
    "creation_ftypes": "Supported field storage types.--> list",
    "creation_options_info": "creation options. --> list",
    "dimension": "Get the dimension vector driver. --> str",
    "multi_layers": "Whether the vector driver supports multi layers. --> bool",
    "open_options_info": "open options. --> list",
    "sql_dialects": "The vector driver support's sql dialects. --> list",
    "transformable": "Whether the vector driver supports transformable. --> bool",
}

# Texts of a metadata flag and whether they count as set.
FLAG_TEXTS = [
    ("YES", True),
    ("yes", True),
    ("yEs", True),
    (None, False),
    ("", False),
    ("NO", False),
    ("TRUE", False),
    (" YES", False),
    ("YES ", False),
]


def gdal_index(name):
    """Registry position of a driver, read through osgeo."""
    return next(
        i for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).ShortName == name
    )


def option_names(xml):
    """Option names of an option-list XML text, in document order."""
    return list(dict.fromkeys(o.get("name") for o in ET.fromstring(xml))) if xml else []


@pytest.mark.parametrize("prop, doc", HELP_TEXTS.items())
def test_vector_property_help_texts(driver, prop, doc):
    """Each property of VectorDriver carries its help text."""
    assert getattr(driver.VectorDriver, prop).__doc__ == doc


def test_vector_constructor_help_text(driver):
    """The constructor's help text names the optional driver name."""
    assert help_lines(driver.VectorDriver.__init__) == [
        "Create a vector driver object.",
        "**Optional",
        "----------",
        "name = str. Default 'ESRI Shapefile'.",
        "A vector driver.",
    ]


# --- construction ---------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: d.VectorDriver(), id="default"),
        pytest.param(lambda d: d.VectorDriver(name="ESRI Shapefile"), id="keyword"),
        pytest.param(lambda d: d.VectorDriver(gdal_index("ESRI Shapefile")),
                     id="index"),
        pytest.param(lambda d: d.VectorDriver(gdal.GetDriverByName("ESRI Shapefile")),
                     id="handle"),
        pytest.param(lambda d: d.VectorDriver(d.Driver("ESRI Shapefile")), id="driver"),
        pytest.param(lambda d: d.VectorDriver(d.VectorDriver()), id="vector-driver"),
    ],
)
def test_vector_driver_from_every_designation(driver, make):
    """Every kind of designation (and none) gives the shapefile vector driver."""
    vd = make(driver)
    assert type(vd) is driver.VectorDriver
    assert vd.name == "ESRI Shapefile"
    assert vd.category == "Vector"
    assert str(vd) == repr(vd) == "ESRI Shapefile - Vector"


@pytest.mark.parametrize(
    "make, shown",
    [
        pytest.param(lambda d: "GTiff", lambda v: "GTiff", id="name"),
        pytest.param(lambda d: gdal_index("GTiff"), str, id="index"),
        pytest.param(lambda d: d.Driver("GTiff"), lambda v: "GTiff - Raster",
                     id="driver"),
        pytest.param(lambda d: d.RasterDriver("PNG"), lambda v: "PNG - Raster",
                     id="raster-driver"),
    ],
)
def test_vector_driver_refuses_non_vector_driver(driver, capfd, make, shown):
    """A driver without vector capability is refused, named by its text form."""
    name = make(driver)
    with pytest.raises(error.FormatError) as exc:
        driver.VectorDriver(name)
    assert str(exc.value) == f'"{shown(name)}" is not a vector driver!'
    assert exc.value.args == (str(exc.value),)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "name, message",
    [
        ("nope", "Driver(nope) is incorrect!"),
        ("", "Driver() is incorrect!"),
        (-1, "Driver(None) is incorrect!"),
        (None, "Driver(None) is incorrect!"),
    ],
)
def test_vector_driver_resolution_error_comes_first(driver, fake_gdal, name, message):
    """A designation that names no driver fails before any metadata is read."""
    fake = fake_gdal([("A", VECTOR)])
    with pytest.raises(error.FormatError) as exc:
        driver.VectorDriver(name)
    assert str(exc.value) == message
    assert all(call != "MajorObject_GetMetadataItem" for call, _ in fake.calls)


@pytest.mark.parametrize("text, accepted", FLAG_TEXTS)
def test_vector_driver_guard_follows_flag_rule(driver, fake_gdal, text, accepted):
    """The vector flag counts as set exactly when it reads YES in any case."""
    fake_gdal([("A", {"DCAP_VECTOR": text, "DCAP_RASTER": "YES"})])
    if accepted:
        assert driver.VectorDriver("A").category == "Vector"
    else:
        with pytest.raises(error.FormatError) as exc:
            driver.VectorDriver("A")
        assert str(exc.value) == '"A" is not a vector driver!'


def test_vector_driver_accepts_driver_of_both_kinds(driver):
    """GPKG reads rasters and vectors; as a vector driver its category is Vector."""
    vd = driver.VectorDriver("GPKG")
    assert driver.Driver("GPKG").category == "Raster/Vector"
    assert vd.category == "Vector"
    assert str(vd) == repr(vd) == "GPKG - Vector"
    assert (vd.is_raster, vd.is_vector) == (True, True)


# --- capabilities from metadata rules -------------------------------------------


def test_vector_multi_layers_follows_flag_rule(driver, fake_gdal):
    """Several layers are supported exactly when the item reads YES in any case."""
    fake_gdal([(f"D{i}", {**VECTOR, "DCAP_MULTIPLE_VECTOR_LAYERS": text})
               for i, (text, _) in enumerate(FLAG_TEXTS)])
    got = [driver.VectorDriver(f"D{i}").multi_layers for i in range(len(FLAG_TEXTS))]
    assert got == [expected for _, expected in FLAG_TEXTS]
    assert all(type(value) is bool for value in got)


@pytest.mark.parametrize(
    "prop, key",
    [
        ("creation_ftypes", "DMD_CREATIONFIELDDATATYPES"),
        ("sql_dialects", "SQL_DIALECTS"),
    ],
)
@pytest.mark.parametrize(
    "text, expected",
    [
        ("Integer Real", ["Integer", "Real"]),
        ("Integer  Real   String", ["Integer", "Real", "String"]),
        (" \tOGRSQL\nSQLITE  ", ["OGRSQL", "SQLITE"]),
        ("", []),
        ("   ", []),
        (None, []),
    ],
)
def test_vector_lists_split_at_white_space(driver, fake_gdal, prop, key, text,
                                           expected):
    """Field types and SQL dialects are the item's words, without empty words."""
    fake_gdal([("A", {**VECTOR, key: text})])
    assert getattr(driver.VectorDriver("A"), prop) == expected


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
    fake_gdal([("A", {**VECTOR, "SQL_DIALECTS": short,
                      "DMD_SUPPORTED_SQL_DIALECTS": published})])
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
    assert vd.sql_dialects == (
        md.get("SQL_DIALECTS", "") or md.get("DMD_SUPPORTED_SQL_DIALECTS", "")
    ).split()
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


# --- option tables and inheritance ----------------------------------------------


def test_vector_driver_inherited_members_answer_as_driver(driver):
    """Members inherited from Driver give the same answers on a VectorDriver."""
    plain, vd = driver.Driver("GPKG"), driver.VectorDriver("GPKG")
    for member in ("name", "long_name", "extension", "extensions", "is_raster",
                   "is_vector", "creatable", "updatable", "virtualio"):
        assert getattr(vd, member) == getattr(plain, member), member
    assert vd._get_metadata_item_("DMD_LONGNAME") == plain.long_name != ""
    assert vd._get_metadata_item_("NO_SUCH_ITEM") == ""


def test_vector_option_tables_are_the_vector_lists(driver, monkeypatch):
    """Creation options are layer options; both tables take vector defaults only."""
    monkeypatch.setitem(env.RasterConfig, "creation.options",
                        {"GPKG": {"RASTER_TABLE": "r", "TABLE": "t"}})
    monkeypatch.setitem(env.VectorConfig, "creation.options",
                        {"GPKG": {"FID": "id", "LIST_ALL_TABLES": "YES"}})
    vd = driver.VectorDriver("GPKG")
    md = gdal.GetDriverByName("GPKG").GetMetadata()
    table = vd.creation_options_info
    assert list(table) == option_names(md["DS_LAYER_CREATIONOPTIONLIST"])
    assert "RASTER_TABLE" not in table
    assert vd.creation_options_info is table is vd._creation_opts
    assert vd.open_options_info is vd.open_options_info is vd._open_opts
    assert vd.creation_options == {"FID": "id"}
    assert vd.open_options == {"LIST_ALL_TABLES": "YES"}


def test_vector_layer_list_used_even_with_dataset_list(driver, fake_gdal):
    """A driver publishing both lists gives the layer list, not the dataset list."""
    fake_gdal([("A", {
        **VECTOR,
        "DMD_CREATIONOPTIONLIST": "<L><Option name='DATASET_OPT'/></L>",
        "DS_LAYER_CREATIONOPTIONLIST": "<L><Option name='LAYER_OPT'/></L>",
    })])
    assert list(driver.VectorDriver("A").creation_options_info) == ["LAYER_OPT"]


def test_vector_driver_shares_source_table_whatever_its_list(driver):
    """A plain driver's built dataset creation table is shared, not the layer list."""
    source = driver.Driver("GPKG")
    dataset_table = source.creation_options_info
    vd = driver.VectorDriver(source)
    assert vd.creation_options_info is dataset_table
    assert "RASTER_TABLE" in dataset_table and "GEOMETRY_NAME" not in dataset_table
    vd.set_creation_options(RASTER_TABLE="t")
    assert source.creation_options == {"RASTER_TABLE": "t"}


def test_vector_driver_builds_own_table_when_source_had_none(driver):
    """A source whose creation table was still empty shares nothing later built."""
    source = driver.Driver("GPKG")
    vd = driver.VectorDriver(source)
    assert "GEOMETRY_NAME" in vd.creation_options_info
    assert "RASTER_TABLE" in source.creation_options_info
    assert source.creation_options_info is not vd.creation_options_info
