"""RasterDriver: the raster guard, raster capabilities and raster option tables."""

import xml.etree.ElementTree as ET

import pytest
from conftest import help_lines
from osgeo import gdal

from kiv._algos.geo import env, error

RASTER = {"DCAP_RASTER": "YES"}
METADATA_CALL = "MajorObject_GetMetadataItem"

HELP_TEXTS = {
    "category": "Driver category. --> str",
    "compress_modes": "The compression methods supported by the raster driver.--> list",
    "coordinate_epoch": "Whether the raster driver supports georeferencing. --> bool",
    "copyable": "Whether the target drive supports copy. --> bool",
    "creation_dtypes": "Supported data storage types.--> list",
    "creation_options_info": "creation options. --> list",
    "open_options_info": "open options. --> list",
    "sub_datasets": "Whether the raster driver supports sub dataset. --> bool",
    "transformable": "Whether the raster driver supports transformable. --> bool",
}

# Texts of a metadata flag and whether they count as set.
FLAG_TEXTS = [
    ("YES", True),
    ("yes", True),
    ("Yes", True),
    (None, False),
    ("", False),
    ("NO", False),
    ("TRUE", False),
    ("1", False),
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


def option_values(xml, name):
    """Listed values of one option of an option-list XML text ([] when absent)."""
    for option in ET.fromstring(xml) if xml else ():
        if option.get("name") == name:
            return [value.text for value in option]
    return []


def compress_list(option):
    """A creation option list holding one other option and ``option``."""
    return f"<CreationOptionList><Option name='TILED'/>{option}</CreationOptionList>"


# --- help texts -----------------------------------------------------------------


@pytest.mark.parametrize("prop, doc", HELP_TEXTS.items())
def test_raster_property_help_texts(driver, prop, doc):
    """Each property of RasterDriver carries its help text."""
    assert getattr(driver.RasterDriver, prop).__doc__ == doc


def test_raster_constructor_help_text(driver):
    """The constructor's help text names the optional driver name."""
    assert help_lines(driver.RasterDriver.__init__) == [
        "Create a raster driver object.",
        "**Optional",
        "----------",
        "name = str. Default 'GTiff'.",
        "A raster driver name.",
    ]


# --- construction ---------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d: d.RasterDriver(), id="default"),
        pytest.param(lambda d: d.RasterDriver(name="GTiff"), id="keyword"),
        pytest.param(lambda d: d.RasterDriver(gdal_index("GTiff")), id="index"),
        pytest.param(lambda d: d.RasterDriver(gdal.GetDriverByName("GTiff")),
                     id="handle"),
        pytest.param(lambda d: d.RasterDriver(d.Driver("GTiff")), id="driver"),
        pytest.param(lambda d: d.RasterDriver(d.RasterDriver()), id="raster-driver"),
    ],
)
def test_raster_driver_from_every_designation(driver, make):
    """Every kind of designation (and none) gives the GTiff raster driver."""
    rd = make(driver)
    assert type(rd) is driver.RasterDriver
    assert rd.name == "GTiff"
    assert rd.category == "Raster"
    assert str(rd) == repr(rd) == "GTiff - Raster"


@pytest.mark.parametrize(
    "make, shown",
    [
        pytest.param(lambda d: "ESRI Shapefile", lambda v: "ESRI Shapefile", id="name"),
        pytest.param(lambda d: gdal_index("ESRI Shapefile"), str, id="index"),
        pytest.param(lambda d: d.Driver("ESRI Shapefile"),
                     lambda v: "ESRI Shapefile - Vector", id="driver"),
        pytest.param(lambda d: d.VectorDriver("GeoJSON"),
                     lambda v: "GeoJSON - Vector", id="vector-driver"),
        pytest.param(lambda d: gdal.GetDriverByName("ESRI Shapefile"), str,
                     id="handle"),
    ],
)
def test_raster_driver_refuses_non_raster_driver(driver, capfd, make, shown):
    """A driver without raster capability is refused, named by its text form."""
    name = make(driver)
    with pytest.raises(error.FormatError) as exc:
        driver.RasterDriver(name)
    assert str(exc.value) == f'"{shown(name)}" is not a raster driver!'
    assert exc.value.args == (str(exc.value),)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "name, message",
    [
        ("nope", "Driver(nope) is incorrect!"),
        ("", "Driver() is incorrect!"),
        (-1, "Driver(None) is incorrect!"),
        (None, "Driver(None) is incorrect!"),
        (3.5, "Driver(3.5) is incorrect!"),
    ],
)
def test_raster_driver_resolution_error_comes_first(driver, fake_gdal, name, message):
    """A designation that names no driver fails before any metadata is read."""
    fake = fake_gdal([("A", RASTER)])
    with pytest.raises(error.FormatError) as exc:
        driver.RasterDriver(name)
    assert str(exc.value) == message
    assert all(call != METADATA_CALL for call, _ in fake.calls)


@pytest.mark.parametrize("text, accepted", FLAG_TEXTS)
def test_raster_driver_guard_follows_flag_rule(driver, fake_gdal, text, accepted):
    """The raster flag counts as set exactly when it reads YES in any case."""
    fake_gdal([("A", {"DCAP_RASTER": text, "DCAP_VECTOR": "YES"})])
    if accepted:
        assert driver.RasterDriver("A").category == "Raster"
    else:
        with pytest.raises(error.FormatError) as exc:
            driver.RasterDriver("A")
        assert str(exc.value) == '"A" is not a raster driver!'


def test_raster_driver_accepts_driver_of_both_kinds(driver):
    """GPKG reads rasters and vectors; as a raster driver its category is Raster."""
    rd = driver.RasterDriver("GPKG")
    assert driver.Driver("GPKG").category == "Raster/Vector"
    assert rd.category == "Raster"
    assert str(rd) == repr(rd) == "GPKG - Raster"
    assert (rd.is_raster, rd.is_vector) == (True, True)


# --- capabilities from metadata rules -------------------------------------------


@pytest.mark.parametrize(
    "prop, key",
    [
        ("coordinate_epoch", "DCAP_COORDINATE_EPOCH"),
        ("copyable", "DCAP_CREATECOPY"),
        ("sub_datasets", "DMD_SUBDATASETS"),
    ],
)
def test_raster_flag_properties_follow_flag_rule(driver, fake_gdal, prop, key):
    """A capability is true exactly when its item reads YES in any letter case."""
    fake_gdal([(f"D{i}", {**RASTER, key: text}) for i, (text, _) in
               enumerate(FLAG_TEXTS)])
    got = [getattr(driver.RasterDriver(f"D{i}"), prop) for i in range(len(FLAG_TEXTS))]
    assert got == [expected for _, expected in FLAG_TEXTS]
    assert all(type(value) is bool for value in got)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Byte Float32", ["Byte", "Float32"]),
        ("Byte  UInt16   Float64", ["Byte", "UInt16", "Float64"]),
        (" \tByte\nInt16  ", ["Byte", "Int16"]),
        ("", []),
        ("   ", []),
        (None, []),
    ],
)
def test_raster_creation_dtypes_split_at_white_space(driver, fake_gdal, text, expected):
    """Data type names are the item's words, in order, without empty words."""
    fake_gdal([("A", {**RASTER, "DMD_CREATIONDATATYPES": text})])
    assert driver.RasterDriver("A").creation_dtypes == expected


@pytest.mark.parametrize(
    "create, copy, expected",
    [
        ("YES", "YES", True),
        ("YES", None, True),
        (None, "YES", True),
        (None, "yes", True),
        (None, None, False),
        ("NO", "TRUE", False),
    ],
)
def test_raster_transformable_is_copyable_or_creatable(
    driver, fake_gdal, create, copy, expected
):
    """Transformable when the driver creates or copies; both flags are always read."""
    fake = fake_gdal(
        [("A", {**RASTER, "DCAP_CREATE": create, "DCAP_CREATECOPY": copy})]
    )
    rd = driver.RasterDriver("A")
    fake.calls.clear()
    assert rd.transformable is expected
    keys = [args[1] for call, args in fake.calls if call == METADATA_CALL]
    assert keys == ["DCAP_CREATECOPY", "DCAP_CREATE"]


def test_raster_copy_only_driver_is_transformable(driver):
    """PNG writes only by copying: copyable and transformable, not creatable."""
    png = driver.RasterDriver("PNG")
    assert (png.copyable, png.creatable, png.transformable) == (True, False, True)


@pytest.mark.parametrize(
    "option_list, expected",
    [
        (compress_list("<Option name='COMPRESS' type='string-select'>"
                       "<Value>NONE</Value><Value>LZW</Value><Value>DEFLATE</Value>"
                       "</Option>"), ["NONE", "LZW", "DEFLATE"]),
        (compress_list("<Option name='COMPRESS' type='string'/>"), []),
        (compress_list("<Option name='compress'><Value>LZW</Value></Option>"), []),
        (compress_list("<Option name='ZLEVEL'><Value>1</Value></Option>"), []),
        (compress_list("<Option name='COMPRESS'><Value/><Value>LZW</Value></Option>"),
         [None, "LZW"]),
        (None, []),
    ],
    ids=["listed", "no-values", "lower-case-name", "no-compress", "empty-value",
         "no-option-list"],
)
def test_raster_compress_modes_from_compress_option(
    driver, fake_gdal, option_list, expected
):
    """Compression methods are the listed values of the COMPRESS creation option."""
    fake_gdal([("A", {**RASTER, "DMD_CREATIONOPTIONLIST": option_list})])
    assert driver.RasterDriver("A").compress_modes == expected


def test_raster_compress_modes_is_a_new_list_each_read(driver):
    """Changing the returned list changes neither the table nor the next read."""
    rd = driver.RasterDriver("GTiff")
    modes = rd.compress_modes
    assert modes is not rd.compress_modes
    values = list(rd.creation_options_info["COMPRESS"]["value"])
    modes.clear()
    assert rd.compress_modes == values != []
    assert rd.creation_options_info["COMPRESS"]["value"] == values


def test_raster_compress_modes_read_through_the_object(driver):
    """A subclass's own creation option table is the one compress_modes reads."""

    class Custom(driver.RasterDriver):
        creation_options_info = property(
            lambda self: {"COMPRESS": {"type": "string-select", "value": ["A", "B"]}}
        )

    assert Custom("GTiff").compress_modes == ["A", "B"]


# --- capabilities of registered drivers ----------------------------------------


@pytest.mark.parametrize("name", ["GTiff", "MEM", "PNG", "GPKG", "COG"])
def test_raster_capabilities_match_gdal_metadata(driver, name):
    """Capabilities of common raster drivers follow their metadata read by osgeo."""
    md = gdal.GetDriverByName(name).GetMetadata()

    def flag(key):
        return md.get(key, "").upper() == "YES"

    rd = driver.RasterDriver(name)
    assert rd.copyable is flag("DCAP_CREATECOPY")
    assert rd.sub_datasets is flag("DMD_SUBDATASETS")
    assert rd.coordinate_epoch is flag("DCAP_COORDINATE_EPOCH")
    assert rd.transformable is (flag("DCAP_CREATECOPY") or flag("DCAP_CREATE"))
    assert rd.creation_dtypes == md.get("DMD_CREATIONDATATYPES", "").split()
    options = md.get("DMD_CREATIONOPTIONLIST")
    assert rd.compress_modes == option_values(options, "COMPRESS")
    assert list(rd.creation_options_info) == option_names(options)
    assert list(rd.open_options_info) == option_names(md.get("DMD_OPENOPTIONLIST"))


def test_raster_gtiff_offers_common_compressions_and_types(driver):
    """GTiff offers LZW and DEFLATE, and creates Byte and Float32 rasters."""
    rd = driver.RasterDriver("GTiff")
    assert {"NONE", "LZW", "DEFLATE"} <= set(rd.compress_modes)
    assert {"Byte", "Float32"} <= set(rd.creation_dtypes)
    assert (rd.copyable, rd.creatable, rd.transformable) == (True, True, True)
    assert driver.RasterDriver("MEM").compress_modes == []


# --- option tables and inheritance ----------------------------------------------


def test_raster_driver_inherited_members_answer_as_driver(driver):
    """Members inherited from Driver give the same answers on a RasterDriver."""
    plain, rd = driver.Driver("GPKG"), driver.RasterDriver("GPKG")
    for member in ("name", "long_name", "extension", "extensions", "is_raster",
                   "is_vector", "creatable", "updatable", "virtualio"):
        assert getattr(rd, member) == getattr(plain, member), member
    assert rd._get_metadata_item_("DMD_LONGNAME") == plain.long_name != ""
    assert rd._get_metadata_item_("NO_SUCH_ITEM") == ""


def test_raster_option_tables_are_the_raster_lists(driver, monkeypatch):
    """Both tables come from the raster lists, seeded with raster defaults only."""
    monkeypatch.setitem(env.RasterConfig, "creation.options",
                        {"GPKG": {"RASTER_TABLE": "r", "TABLE": "t"}})
    monkeypatch.setitem(env.VectorConfig, "creation.options",
                        {"GPKG": {"FID": "id", "LIST_ALL_TABLES": "YES"}})
    rd = driver.RasterDriver("GPKG")
    md = gdal.GetDriverByName("GPKG").GetMetadata()
    table = rd.creation_options_info
    assert list(table) == option_names(md["DMD_CREATIONOPTIONLIST"])
    assert "GEOMETRY_NAME" not in table
    assert rd.creation_options_info is table is rd._creation_opts
    assert rd.open_options_info is rd.open_options_info is rd._open_opts
    assert rd.creation_options == {"RASTER_TABLE": "r"}
    assert rd.open_options == {"TABLE": "t"}


def test_raster_driver_shares_source_table_whatever_its_list(driver):
    """A source's built creation table is shared, even one built from the layer list."""
    source = driver.VectorDriver("GPKG")
    layer_table = source.creation_options_info
    rd = driver.RasterDriver(source)
    assert rd.creation_options_info is layer_table
    assert "GEOMETRY_NAME" in layer_table and "RASTER_TABLE" not in layer_table
    assert rd.compress_modes == []
    rd.set_creation_options(FID="key")
    assert source.creation_options == {"FID": "key"}


def test_raster_driver_builds_own_table_when_source_had_none(driver):
    """A source whose creation table was still empty shares nothing later built."""
    source = driver.VectorDriver("GPKG")
    rd = driver.RasterDriver(source)
    assert "RASTER_TABLE" in rd.creation_options_info
    assert "GEOMETRY_NAME" in source.creation_options_info
    assert source.creation_options_info is not rd.creation_options_info
