"""RasterDriver.create: new raster datasets on disk and in memory."""

import os

import pytest
from conftest import AS_USER, MEM_PREFIX, help_lines, leftovers
from osgeo import gdal

from kiv._algos.geo import dtypes, env, error, xet
from kiv._algos.geo.base import mem_temp_path
from kiv._algos.geo.geodatabase import GeoDatabase

RASTER = {"DCAP_RASTER": "YES", "DCAP_CREATE": "YES"}


def gdal_create_error(name, path, xsize, ysize, bands):
    """GDAL's own message for a create that fails, asked through osgeo."""
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        gdal.ErrorReset()
        dataset = gdal.GetDriverByName(name).Create(
            path, xsize, ysize, bands, gdal.GDT_Float32
        )
        assert dataset is None, "the reference create did not fail"
        return gdal.GetLastErrorMsg()
    except RuntimeError as exc:  # bindings in exceptions mode
        return str(exc)
    finally:
        gdal.PopErrorHandler()


def raised_by(fun, *args):
    """The exception that ``fun(*args)`` raises."""
    with pytest.raises(Exception) as exc:
        fun(*args)
    return exc.value


def test_raster_create_help_text(driver):
    """create documents its arguments, the optional data type and its result."""
    assert help_lines(driver.RasterDriver.create) == [
        "Create a new Dataset with this driver.",
        "Parameters",
        "----------",
        "out_dst: str.",
        "Path of the dataset to create. None for memory.",
        "xsize: int.",
        "Width of created raster in pixels.",
        "ysize: int.",
        "Height of created raster in pixels.",
        "bands: int.",
        "Number of bands.",
        "**Optional",
        "----------",
        "dtype: int. str or RaterDataType, default = 'Float32'.",
        "Raster data type. Set to `dtypes.RaterDataType` for raster datasets.",
        "Returns",
        "-------",
        "Dataset",
    ]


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
            256, 128, 3)
        assert handle.GetRasterBand(3).DataType == gdal.GDT_Float32
    if suffix:
        ds = gdal.Open(path)
        assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (256, 128, 3)
        ds = None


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
        monkeypatch.setitem(env.RasterConfig, "creation.options",
                            {"GTiff": {"COMPRESS": configured}})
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
        pytest.param(lambda rd, p: rd.create(out_dst=p, xsize=256, ysize=128,
                                             bands=3), id="keywords"),
        pytest.param(lambda rd, p: rd.create(p, 256, 128, 3, "Float32"), id="name"),
        pytest.param(lambda rd, p: rd.create(p, 256, 128, bands=3, dtype=6),
                     id="code"),
        pytest.param(lambda rd, p: rd.create(p, 256, 128, 3,
                                             dtypes.RaterDataType.Float32),
                     id="member"),
        pytest.param(lambda rd, p: rd._create_(p, 256, 128, 3), id="_create_"),
        pytest.param(lambda rd, p: rd._create_(bands=3, ysize=128, xsize=256,
                                               out_dst=p), id="_create_-keywords"),
    ],
)
def test_raster_create_request_same_however_called(driver, gdal_spy, wrapped, call):
    """Positional and keyword calls send GDAL the same seven arguments."""
    rd = driver.RasterDriver("GTiff")
    call(rd, "/vsimem/never/made.tif")
    [(args, kwargs)] = gdal_spy.calls
    assert kwargs == {}
    assert args == (driver._gdal.Driver_Create, rd._driver, "/vsimem/never/made.tif",
                    256, 128, 3, 6, {})
    assert args[0] is driver._gdal.Driver_Create and args[1] is rd._driver
    assert type(args[7]) is dict


def test_raster_create_request_carries_chosen_options(driver, gdal_spy, monkeypatch):
    """Chosen and configured options travel in the order of the option list."""
    monkeypatch.setitem(env.RasterConfig, "creation.options",
                        {"GTiff": {"BLOCKYSIZE": 16}})
    rd = driver.RasterDriver("GTiff")
    rd.set_creation_options(TILED=True, COMPRESS="LZW")
    rd._create_("a.tif", 1, 2, 3, "Byte")
    [(args, _)] = gdal_spy.calls
    assert list(args[7].items()) == [("COMPRESS", "LZW"), ("TILED", True),
                                     ("BLOCKYSIZE", 16)]


@pytest.mark.parametrize("name, extension", [("GTiff", "tif"), ("MEM", "")])
def test_raster_create_memory_path_from_driver_extension(
    driver, gdal_spy, monkeypatch, name, extension
):
    """Without a path, mem_temp_path makes one from the driver's extension."""
    asked = []

    def fake_mem_temp_path(ext):
        asked.append(ext)
        return "/vsimem/spied"

    monkeypatch.setattr(driver, "mem_temp_path", fake_mem_temp_path)
    rd = driver.RasterDriver(name)
    rd._create_(None, 1, 1, 1)
    rd._create_("given.tif", 1, 1, 1)
    assert asked == [extension]
    assert [args[2] for args, _ in gdal_spy.calls] == ["/vsimem/spied", "given.tif"]


def test_raster_create_wraps_the_handle(driver, gdal_spy, wrapped):
    """_create_ returns GDAL's handle; create wraps it in the current GeoDatabase."""
    rd = driver.RasterDriver("GTiff")
    assert rd._create_("a.tif", 1, 1, 1) is gdal_spy.result
    assert wrapped == []
    made = rd.create("a.tif", 1, 1, 1)
    assert wrapped == [made]
    assert made.handle is gdal_spy.result


def test_raster_create_looks_up_geodatabase_at_call_time(driver, tmp_path, wrapped):
    """A GeoDatabase replaced after loading wraps the real new dataset."""
    made = driver.RasterDriver("GTiff").create(str(tmp_path / "a.tif"), 2, 3, 1)
    assert wrapped == [made]
    assert isinstance(made.handle, gdal.Dataset)
    assert (made.handle.RasterXSize, made.handle.RasterYSize) == (2, 3)


def test_raster_create_uses_subclass_create(driver, gdal_spy, wrapped):
    """create calls the object's own _create_, positionally with the default type."""
    calls = []

    class Custom(driver.RasterDriver):
        def _create_(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "handle"

    made = Custom("GTiff").create(out_dst="a.tif", xsize=1, ysize=2, bands=3)
    assert calls == [(("a.tif", 1, 2, 3, "Float32"), {})]
    assert made.handle == "handle"
    assert gdal_spy.calls == []


# --- failures -------------------------------------------------------------------


@pytest.mark.parametrize(
    "metadata, dtype, reference",
    [
        pytest.param({"DMD_EXTENSION": "tif"}, 99,
                     lambda: dtypes.get_raster_dtype_code(99), id="dtype-code"),
        pytest.param({"DMD_EXTENSION": "tif"}, 6.0,
                     lambda: dtypes.get_raster_dtype_code(6.0), id="dtype-float"),
        pytest.param({"DMD_EXTENSION": "a/b"}, "Byte",
                     lambda: mem_temp_path("a/b"), id="memory-path"),
        pytest.param({"DMD_CREATIONOPTIONLIST": "<List><Option name='A'>"}, "Byte",
                     lambda: xet.fromstring("<List><Option name='A'>"),
                     id="option-list"),
    ],
)
def test_raster_create_service_error_stops_before_gdal(
    driver, fake_gdal, wrapped, metadata, dtype, reference
):
    """A failing service passes its error on unchanged and GDAL is never asked."""
    fake = fake_gdal([("R", {**RASTER, **metadata})])
    expected = raised_by(reference)
    with pytest.raises(type(expected)) as exc:
        driver.RasterDriver("R").create(None, 1, 1, 1, dtype)
    assert str(exc.value) == str(expected)
    assert all(call != "Driver_Create" for call, _ in fake.calls)
    assert wrapped == []


def test_raster_create_unknown_dtype_makes_no_file(driver, tmp_path, capfd, wrapped):
    """An unknown data type fails before GDAL: no file, no dataset, no output."""
    path = tmp_path / "never.tif"
    with pytest.raises(ValueError) as exc:
        driver.RasterDriver("GTiff").create(str(path), 4, 4, 1, "Float33")
    assert str(exc.value) == str(raised_by(dtypes.get_raster_dtype_code, "Float33"))
    assert os.listdir(tmp_path) == []
    assert wrapped == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "name, where, sizes",
    [
        pytest.param("GTiff", "missing/r.tif", (4, 4, 1), id="missing-directory"),
        pytest.param("GTiff", "plain/r.tif", (4, 4, 1), id="parent-is-a-file"),
        pytest.param("GTiff", "locked/r.tif", (4, 4, 1), id="read-only-directory",
                     marks=AS_USER),
        pytest.param("PNG", "r.png", (1, 1, 1), id="copy-only-driver"),
        pytest.param("GTiff", "r.tif", (-1, 4, 1), id="negative-width"),
        pytest.param("GTiff", "r.tif", (4, 4, 0), id="no-bands"),
    ],
)
def test_raster_create_gdal_failure_raises_gdal_error(
    driver, sandbox, capfd, wrapped, name, where, sizes
):
    """A create that GDAL refuses raises GDAL's message; nothing is left behind."""
    path = str(sandbox / where)
    message = gdal_create_error(name, path, *sizes)
    capfd.readouterr()
    with pytest.raises(error.GDALError) as exc:
        driver.RasterDriver(name).create(path, *sizes)
    assert str(exc.value) == message != ""
    assert leftovers(sandbox) == []
    assert wrapped == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda rd: rd.create(), id="nothing"),
        pytest.param(lambda rd: rd.create(None), id="path-only"),
        pytest.param(lambda rd: rd.create(None, 1, 1), id="no-bands"),
        pytest.param(lambda rd: rd.create(xsize=1, ysize=1, bands=1), id="no-path"),
        pytest.param(lambda rd: rd._create_(None, 1, 1), id="_create_-no-bands"),
        pytest.param(lambda rd: rd.create(None, 1, 1, 1, "Byte", 0), id="too-many"),
    ],
)
def test_raster_create_argument_errors(driver, gdal_spy, call):
    """Missing or surplus arguments raise TypeError before GDAL is asked."""
    with pytest.raises(TypeError):
        call(driver.RasterDriver("GTiff"))
    assert gdal_spy.calls == []
