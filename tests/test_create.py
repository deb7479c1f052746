"""create on RasterDriver and VectorDriver alike: paths, wrapping, failures."""

import pytest
from conftest import AS_USER, leftovers, raised_by
from osgeo import gdal

from kiv._algos.geo import dtypes, error, xet
from kiv._algos.geo.base import mem_temp_path

RASTER = {"DCAP_RASTER": "YES", "DCAP_CREATE": "YES"}
VECTOR = {"DCAP_VECTOR": "YES", "DCAP_CREATE": "YES"}


def gdal_create_error(name, path, sizes):
    """GDAL's own message for the create kiv asks for, asked through osgeo.

    A raster create sends its sizes and Float32, a vector create four zeros.
    """
    request = (*sizes, gdal.GDT_Float32) if sizes else (0, 0, 0, gdal.GDT_Unknown)
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        gdal.ErrorReset()
        dataset = gdal.GetDriverByName(name).Create(path, *request)
        assert dataset is None, "the reference create did not fail"
        return gdal.GetLastErrorMsg()
    except RuntimeError as exc:  # bindings in exceptions mode
        return str(exc)
    finally:
        gdal.PopErrorHandler()


def _needs(name):
    return pytest.mark.skipif(
        gdal.GetDriverByName(name) is None, reason=f"GDAL has no {name} driver"
    )


# --- the request and its result -------------------------------------------------


@pytest.mark.parametrize(
    "cls, name, extension, sizes",
    [
        ("RasterDriver", "GTiff", "tif", (1, 1, 1)),
        ("RasterDriver", "MEM", "", (1, 1, 1)),
        ("VectorDriver", "GeoJSON", "json", ()),
        ("VectorDriver", "GPKG", "gpkg", ()),
        ("VectorDriver", "CSV", "csv", ()),
    ],
)
def test_create_memory_path_from_driver_extension(
    driver, gdal_spy, monkeypatch, cls, name, extension, sizes
):
    """Without a path, mem_temp_path makes one from the driver's extension."""
    asked = []

    def fake_mem_temp_path(ext):
        asked.append(ext)
        return "/vsimem/spied"

    monkeypatch.setattr(driver, "mem_temp_path", fake_mem_temp_path)
    made = getattr(driver, cls)(name)
    made._create_(None, *sizes)
    made._create_("given", *sizes)
    assert asked == [extension]
    assert [args[2] for args, _ in gdal_spy.calls] == ["/vsimem/spied", "given"]


@pytest.mark.parametrize(
    "cls, name, path, sizes",
    [
        pytest.param("RasterDriver", "GTiff", "a.tif", (1, 1, 1), id="raster"),
        pytest.param("VectorDriver", "GeoJSON", "a.geojson", (), id="vector"),
    ],
)
def test_create_wraps_the_handle(driver, gdal_spy, wrapped, cls, name, path, sizes):
    """_create_ returns GDAL's handle; create wraps it in the current GeoDatabase."""
    made_driver = getattr(driver, cls)(name)
    assert made_driver._create_(path, *sizes) is gdal_spy.result
    assert wrapped == []
    made = made_driver.create(path, *sizes)
    assert wrapped == [made]
    assert made.handle is gdal_spy.result


@pytest.mark.parametrize(
    "cls, name, file_name, sizes",
    [
        pytest.param("RasterDriver", "GTiff", "a.tif", (2, 3, 1), id="raster"),
        pytest.param("VectorDriver", "GPKG", "a.gpkg", (), id="vector"),
    ],
)
def test_create_looks_up_geodatabase_at_call_time(
    driver, tmp_path, wrapped, cls, name, file_name, sizes
):
    """A GeoDatabase replaced after loading wraps the real new dataset."""
    made = getattr(driver, cls)(name).create(str(tmp_path / file_name), *sizes)
    assert wrapped == [made]
    handle = made.handle
    assert isinstance(handle, gdal.Dataset)
    assert handle.GetDriver().ShortName == name
    extent = (handle.RasterXSize, handle.RasterYSize, handle.RasterCount)
    assert extent[: len(sizes)] == sizes  # a vector create asks for no sizes


@pytest.mark.parametrize(
    "cls, keywords, passed",
    [
        pytest.param(
            "RasterDriver",
            dict(out_dst="a.tif", xsize=1, ysize=2, bands=3),
            ("a.tif", 1, 2, 3, "Float32"),
            id="raster",
        ),
        pytest.param("VectorDriver", dict(out_dst=None), (None,), id="vector"),
    ],
)
def test_create_uses_subclass_create(driver, gdal_spy, wrapped, cls, keywords, passed):
    """create calls the object's own _create_, positionally, defaults filled in."""
    calls = []

    class Custom(getattr(driver, cls)):
        def _create_(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "handle"

    made = Custom().create(**keywords)
    assert calls == [(passed, {})]
    assert made.handle == "handle"
    assert gdal_spy.calls == []


# --- failures -------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, metadata, args, reference",
    [
        pytest.param(
            "RasterDriver",
            {**RASTER, "DMD_EXTENSION": "tif"},
            (None, 1, 1, 1, 99),
            lambda: dtypes.get_raster_dtype_code(99),
            id="raster-dtype-code",
        ),
        pytest.param(
            "RasterDriver",
            {**RASTER, "DMD_EXTENSION": "tif"},
            (None, 1, 1, 1, 6.0),
            lambda: dtypes.get_raster_dtype_code(6.0),
            id="raster-dtype-float",
        ),
        pytest.param(
            "RasterDriver",
            {**RASTER, "DMD_EXTENSION": "a/b"},
            (None, 1, 1, 1, "Byte"),
            lambda: mem_temp_path("a/b"),
            id="raster-memory-path",
        ),
        pytest.param(
            "RasterDriver",
            {**RASTER, "DMD_CREATIONOPTIONLIST": "<List><Option name='A'>"},
            (None, 1, 1, 1, "Byte"),
            lambda: xet.fromstring("<List><Option name='A'>"),
            id="raster-option-list",
        ),
        pytest.param(
            "VectorDriver",
            {**VECTOR, "DMD_EXTENSION": "a/b"},
            (None,),
            lambda: mem_temp_path("a/b"),
            id="vector-memory-path",
        ),
    ],
)
def test_create_service_error_stops_before_gdal(
    driver, fake_gdal, wrapped, cls, metadata, args, reference
):
    """A failing service passes its error on unchanged and GDAL is never asked."""
    fake = fake_gdal([("D", metadata)])
    expected = raised_by(reference)
    with pytest.raises(type(expected)) as exc:
        getattr(driver, cls)("D").create(*args)
    assert str(exc.value) == str(expected)
    assert all(call != "Driver_Create" for call, _ in fake.calls)
    assert wrapped == []


@pytest.mark.parametrize(
    "cls, name, where, sizes",
    [
        pytest.param(
            "RasterDriver",
            "GTiff",
            "missing/r.tif",
            (4, 4, 1),
            id="raster-missing-directory",
        ),
        pytest.param(
            "RasterDriver",
            "GTiff",
            "plain/r.tif",
            (4, 4, 1),
            id="raster-parent-is-a-file",
        ),
        pytest.param(
            "RasterDriver",
            "GTiff",
            "locked/r.tif",
            (4, 4, 1),
            id="raster-read-only-directory",
            marks=AS_USER,
        ),
        pytest.param(
            "RasterDriver", "PNG", "r.png", (1, 1, 1), id="raster-copy-only-driver"
        ),
        pytest.param(
            "RasterDriver", "GTiff", "r.tif", (-1, 4, 1), id="raster-negative-width"
        ),
        pytest.param("RasterDriver", "GTiff", "r.tif", (4, 4, 0), id="raster-no-bands"),
        pytest.param(
            "VectorDriver", "GPKG", "missing/v.gpkg", (), id="gpkg-missing-directory"
        ),
        pytest.param(
            "VectorDriver", "GPKG", "plain/v.gpkg", (), id="gpkg-parent-is-a-file"
        ),
        pytest.param(
            "VectorDriver",
            "GPKG",
            "locked/v.gpkg",
            (),
            id="gpkg-read-only-directory",
            marks=AS_USER,
        ),
        pytest.param(
            "VectorDriver",
            "GeoJSON",
            "missing/v.geojson",
            (),
            id="geojson-missing-directory",
        ),
        pytest.param(
            "VectorDriver",
            "GeoJSON",
            "plain/v.geojson",
            (),
            id="geojson-parent-is-a-file",
        ),
        pytest.param(
            "VectorDriver",
            "GeoJSON",
            "locked/v.geojson",
            (),
            id="geojson-read-only-directory",
            marks=AS_USER,
        ),
        pytest.param(
            "VectorDriver",
            "OSM",
            "v.osm",
            (),
            id="vector-read-only-driver",
            marks=_needs("OSM"),
        ),
    ],
)
def test_create_gdal_failure_raises_gdal_error(
    driver, sandbox, capfd, wrapped, cls, name, where, sizes
):
    """A create that GDAL refuses raises GDAL's message; nothing is left behind."""
    path = str(sandbox / where)
    message = gdal_create_error(name, path, sizes)
    capfd.readouterr()
    with pytest.raises(error.GDALError) as exc:
        getattr(driver, cls)(name).create(path, *sizes)
    assert str(exc.value) == message != ""
    assert leftovers(sandbox) == []
    assert wrapped == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "cls, call",
    [
        pytest.param("RasterDriver", lambda d: d.create(), id="raster-nothing"),
        pytest.param("RasterDriver", lambda d: d.create(None), id="raster-path-only"),
        pytest.param(
            "RasterDriver", lambda d: d.create(None, 1, 1), id="raster-no-bands"
        ),
        pytest.param(
            "RasterDriver",
            lambda d: d.create(xsize=1, ysize=1, bands=1),
            id="raster-no-path",
        ),
        pytest.param(
            "RasterDriver",
            lambda d: d._create_(None, 1, 1),
            id="raster-_create_-no-bands",
        ),
        pytest.param(
            "RasterDriver",
            lambda d: d.create(None, 1, 1, 1, "Byte", 0),
            id="raster-too-many",
        ),
        pytest.param("VectorDriver", lambda d: d.create(), id="vector-nothing"),
        pytest.param("VectorDriver", lambda d: d._create_(), id="vector-_create_"),
        pytest.param("VectorDriver", lambda d: d.create(None, 1), id="vector-surplus"),
        pytest.param(
            "VectorDriver", lambda d: d.create(path=None), id="vector-wrong-keyword"
        ),
    ],
)
def test_create_argument_errors(driver, gdal_spy, cls, call):
    """Missing or surplus arguments raise TypeError before GDAL is asked."""
    with pytest.raises(TypeError):
        call(getattr(driver, cls)())
    assert gdal_spy.calls == []
