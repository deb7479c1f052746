"""RasterDriver: the capabilities only raster drivers have."""

import xml.etree.ElementTree as ET

import pytest
from conftest import option_names
from osgeo import gdal

RASTER = {"DCAP_RASTER": "YES"}
METADATA_CALL = "MajorObject_GetMetadataItem"


def option_values(xml, name):
    """Listed values of one option of an option-list XML text ([] when absent)."""
    for option in ET.fromstring(xml) if xml else ():
        if option.get("name") == name:
            return [value.text for value in option]
    return []


def compress_list(option):
    """A creation option list holding one other option and ``option``."""
    return f"<CreationOptionList><Option name='TILED'/>{option}</CreationOptionList>"


# --- capabilities from metadata rules -------------------------------------------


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
        (
            compress_list(
                "<Option name='COMPRESS' type='string-select'>"
                "<Value>NONE</Value><Value>LZW</Value><Value>DEFLATE</Value>"
                "</Option>"
            ),
            ["NONE", "LZW", "DEFLATE"],
        ),
        (compress_list("<Option name='COMPRESS' type='string'/>"), []),
        (compress_list("<Option name='compress'><Value>LZW</Value></Option>"), []),
        (compress_list("<Option name='ZLEVEL'><Value>1</Value></Option>"), []),
        (
            compress_list(
                "<Option name='COMPRESS'><Value/><Value>LZW</Value></Option>"
            ),
            [None, "LZW"],
        ),
        (None, []),
    ],
    ids=[
        "listed",
        "no-values",
        "lower-case-name",
        "no-compress",
        "empty-value",
        "no-option-list",
    ],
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


def test_raster_compress_modes_from_shared_layer_table(driver):
    """A raster driver sharing a vector source's layer table lists no compression."""
    rd = driver.RasterDriver(driver.VectorDriver("GPKG"))
    assert "COMPRESS" not in rd.creation_options_info
    assert rd.compress_modes == []
