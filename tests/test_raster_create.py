"""RasterDriver.create: raster datasets on disk and in memory, and what GDAL is sent."""

import os

import pytest
from conftest import MEM_PREFIX, raised_by
from osgeo import gdal

from kiv._algos.geo import dtypes, env
from kiv._algos.geo.geodatabase import GeoDatabase

# --- real datasets --------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, type_name",
    [
        pytest.param((), "Float32", id="default"),
        pytest.param(("Float32",), "Float32", id="name"),
        pytest.param(("uint16",), "UInt16", id="lower-case-name"),
        pytest.param((1,), "Byte", id="code"),
        pytest.param((dtypes.RaterDataType.Float64,), "Float64", id="member"),
        pytest.param((dtypes.RaterDataType.CInt16,), "CInt16", id="complex-member"),
    ],
)
def test_raster_create_on_disk_reopens_in_gdal(driver, tmp_path, dtype, type_name):
    """The file GDAL reads back has the size, band count and data type asked for."""
    path = str(tmp_path / "made.tif")
    made = driver.RasterDriver("GTiff").create(path, 7, 5, 3, *dtype)
    assert isinstance(made, GeoDatabase)
    assert made.path == path
    made.close()
    ds = gdal.Open(path)
    try:
        assert ds.GetDriver().ShortName == "GTiff"
        assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (7, 5, 3)
        types = {gdal.GetDataTypeName(ds.GetRasterBand(i).DataType) for i in (1, 2, 3)}
        assert types == {type_name}
    finally:
        ds = None


@pytest.mark.parametrize("name, suffix", [("GTiff", ".tif"), ("MEM", "")])
def test_raster_create_in_memory(driver, vsimem_sweep, name, suffix):
    """Without a path the dataset lives in GDAL's memory under a fresh name."""
    rd = driver.RasterDriver(name)
    first, second = rd.create(None, 256, 128, 3), rd.create(None, 1, 1, 1)
    with first, second:
        path = first.path
        assert path.startswith(MEM_PREFIX) and path != second.path
        assert os.path.splitext(path)[1] == suffix
        handle = first.handle
        assert handle.GetDriver().ShortName == name
        assert (handle.RasterXSize, handle.RasterYSize, handle.RasterCount) == (
            256,
            128,
            3,
        )
        assert handle.GetRasterBand(3).DataType == gdal.GDT_Float32
        if suffix:
            handle.FlushCache()
            ds = gdal.Open(path)
            assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (256, 128, 3)
            ds = None
    # The dataset's files in memory went with it.
    assert gdal.VSIStatL(path) is None


@pytest.mark.parametrize(
    "chosen, configured, compression",
    [
        (None, None, None),
        ("LZW", None, "LZW"),
        (None, "DEFLATE", "DEFLATE"),
        ("LZW", "DEFLATE", "LZW"),
    ],
)
def test_raster_create_writes_chosen_compression(
    driver, tmp_path, monkeypatch, chosen, configured, compression
):
    """The chosen (or configured) compression is the one in the written file."""
    if configured:
        monkeypatch.setitem(
            env.RasterConfig, "creation.options", {"GTiff": {"COMPRESS": configured}}
        )
    rd = driver.RasterDriver("GTiff")
    if chosen:
        rd.set_creation_options(COMPRESS=chosen)
    path = str(tmp_path / "packed.tif")
    rd.create(path, 16, 16, 1, "Byte").close()
    ds = gdal.Open(path)
    assert ds.GetMetadata("IMAGE_STRUCTURE").get("COMPRESSION") == compression
    ds = None


# --- the request sent to GDAL ---------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda rd, p: rd.create(p, 256, 128, 3), id="positional"),
        pytest.param(
            lambda rd, p: rd.create(out_dst=p, xsize=256, ysize=128, bands=3),
            id="keywords",
        ),
        pytest.param(lambda rd, p: rd.create(p, 256, 128, 3, "Float32"), id="name"),
        pytest.param(lambda rd, p: rd.create(p, 256, 128, bands=3, dtype=6), id="code"),
        pytest.param(
            lambda rd, p: rd.create(p, 256, 128, 3, dtypes.RaterDataType.Float32),
            id="member",
        ),
        pytest.param(lambda rd, p: rd._create_(p, 256, 128, 3), id="_create_"),
        pytest.param(
            lambda rd, p: rd._create_(bands=3, ysize=128, xsize=256, out_dst=p),
            id="_create_-keywords",
        ),
    ],
)
def test_raster_create_request_same_however_called(driver, gdal_spy, wrapped, call):
    """Positional and keyword calls send GDAL the same seven arguments."""
    rd = driver.RasterDriver("GTiff")
    call(rd, "/vsimem/never/made.tif")
    [(args, kwargs)] = gdal_spy.calls
    assert kwargs == {}
    assert args == (
        driver._gdal.Driver_Create,
        rd._driver,
        "/vsimem/never/made.tif",
        256,
        128,
        3,
        6,
        {},
    )
    assert args[0] is driver._gdal.Driver_Create and args[1] is rd._driver
    assert type(args[7]) is dict


def test_raster_create_request_carries_chosen_options(driver, gdal_spy, monkeypatch):
    """Chosen and configured options travel in the order of the option list."""
    monkeypatch.setitem(
        env.RasterConfig, "creation.options", {"GTiff": {"BLOCKYSIZE": 16}}
    )
    rd = driver.RasterDriver("GTiff")
    rd.set_creation_options(TILED=True, COMPRESS="LZW")
    rd._create_("a.tif", 1, 2, 3, "Byte")
    [(args, _)] = gdal_spy.calls
    assert list(args[7].items()) == [
        ("COMPRESS", "LZW"),
        ("TILED", True),
        ("BLOCKYSIZE", 16),
    ]


# --- failures -------------------------------------------------------------------


def test_raster_create_unknown_dtype_makes_no_file(driver, tmp_path, capfd, wrapped):
    """An unknown data type fails before GDAL: no file, no dataset, no output."""
    path = tmp_path / "never.tif"
    with pytest.raises(ValueError) as exc:
        driver.RasterDriver("GTiff").create(str(path), 4, 4, 1, "Float33")
    assert str(exc.value) == str(raised_by(dtypes.get_raster_dtype_code, "Float33"))
    assert os.listdir(tmp_path) == []
    assert wrapped == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.skipif(gdal.GetDriverByName("GTX") is None, reason="no GTX driver")
def test_raster_create_warns_when_the_driver_makes_fewer_bands(driver):
    """A driver that makes fewer bands than asked says nothing; the package warns."""
    with pytest.warns(
        driver.error.GDALWarning, match="^GTX made 1 band.* of the 3 asked"
    ):
        ds = driver.RasterDriver("GTX").create(None, 4, 4, 3)
    with ds:
        assert ds.band_count == 1
