"""Tests of Driver.open: the call it makes to open_file, and real opens through GDAL."""

import os
import shutil
import subprocess
import sys
import warnings
import zipfile

import pytest
from conftest import write_points, write_raster
from osgeo import gdal, ogr, osr

import kiv
from kiv._algos.geo import env, error, geodatabase, xet
from kiv._algos.geo.geodatabase import GeoDatabase

RASTER = {"DCAP_RASTER": "YES"}
VECTOR = {"DCAP_VECTOR": "YES"}
BOTH = {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"}
CREATE = {"DCAP_CREATE": "YES"}

OPEN_LIST = (
    "<OpenOptionList>"
    "<Option name='FIRST' type='int'/>"
    "<Option name='SECOND' type='string'/>"
    "<Option name='THIRD' type='boolean'/>"
    "</OpenOptionList>"
)


@pytest.mark.parametrize(
    ("cls", "metadata", "flags"),
    [
        ("RasterDriver", {**RASTER, **CREATE}, 27),
        ("RasterDriver", RASTER, 26),
        ("RasterDriver", {**BOTH, **CREATE}, 27),
        ("RasterDriver", {**RASTER, "DCAP_CREATE": "yes"}, 27),
        ("RasterDriver", {**RASTER, "DCAP_UPDATE": "YES"}, 26),
        ("VectorDriver", {**VECTOR, **CREATE}, 5),
        ("VectorDriver", VECTOR, 4),
        ("VectorDriver", BOTH, 4),
        ("Driver", {**RASTER, **CREATE}, 27),
        ("Driver", VECTOR, 4),
        ("Driver", BOTH, 0),
        ("Driver", {**BOTH, **CREATE}, 1),
        ("Driver", {}, 0),
        ("Driver", CREATE, 1),
    ],
)
def test_open_flags_follow_category_and_creatable(
    driver, fake_gdal, open_spy, cls, metadata, flags
):
    """The open flags come from the category plus the update bit of DCAP_CREATE."""
    fake_gdal([("FAKE", metadata)])
    getattr(driver, cls)("FAKE").open("a.dat")
    [(args, kwargs)] = open_spy.calls
    assert args[1] == flags and type(args[1]) is int
    assert kwargs == {}


@pytest.mark.parametrize(
    ("cls", "name", "flags"),
    [
        ("RasterDriver", "GTiff", 26),
        ("RasterDriver", "COG", 26),
        ("VectorDriver", "GeoJSON", 4),
        ("VectorDriver", "TopoJSON", 4),
        ("Driver", "GTiff", 26),
        ("Driver", "GPKG", 0),
        ("Driver", "HTTP", 0),
    ],
)
def test_open_flags_of_registered_drivers(driver, open_spy, cls, name, flags):
    """Registered drivers ask open_file for the flags of their kind, with the update
    bit where the installed GDAL says the driver creates (COG does on GDAL 3.13)."""
    created = gdal.GetDriverByName(name).GetMetadataItem("DCAP_CREATE") or ""
    update = created.upper() == "YES"
    getattr(driver, cls)(name).open("a.dat")
    assert open_spy.calls[0][0][1] == flags | update


def test_open_passes_five_arguments_in_order(driver, open_spy):
    """open_file gets the source, flags, [short name], options and siblings."""
    src, siblings = "/data/a.tif", ["a.tif.aux.xml"]
    result = driver.RasterDriver("GTiff").open(src, siblings)
    [(args, kwargs)] = open_spy.calls
    assert kwargs == {}
    assert len(args) == 5
    assert args[0] is src
    assert args[1:4] == (27, ["GTiff"], {})
    assert args[4] is siblings
    assert result is open_spy.result


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d.Driver("GTiff"),
        lambda d: d.Driver(gdal.GetDriverByName("GTiff")),
        lambda d: d.Driver(gdal.GetDriverByName("GTiff").this),
        lambda d: d.Driver(d.RasterDriver("GTiff")),
        lambda d: d.RasterDriver(d.DriveStatistics()["gtiff"]),
    ],
    ids=["name", "proxy", "handle", "driver", "statistics"],
)
def test_open_driver_list_holds_short_name(driver, open_spy, make):
    """The driver list is [short name] however the driver was designated."""
    make(driver).open("a.tif")
    drivers = open_spy.calls[0][0][2]
    assert type(drivers) is list and drivers == ["GTiff"]


def test_open_driver_list_from_index(driver, open_spy):
    """A driver made from a registry position names itself in the driver list."""
    index = next(
        i for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).ShortName == "GPKG"
    )
    driver.Driver(index).open("a.gpkg")
    assert open_spy.calls[0][0][2] == ["GPKG"]


def test_open_driver_list_is_new_each_call(driver, open_spy):
    """A callee that changes the driver list does not change the next call's."""
    drv = driver.Driver("GTiff")
    drv.open("a.tif")
    open_spy.calls[0][0][2].append("PNG")
    drv.open("b.tif")
    assert open_spy.calls[1][0][2] == ["GTiff"]


def test_open_options_only_chosen_values(driver, fake_gdal, open_spy):
    """Only options with a chosen value reach open_file, as a dict in list order."""
    fake_gdal([("FAKE", {**RASTER, "DMD_OPENOPTIONLIST": OPEN_LIST})])
    drv = driver.RasterDriver("FAKE")
    drv.open("a.dat")
    drv.set_open_options(THIRD=True, FIRST=3)
    drv.open("a.dat")
    before, after = (args[3] for args, _ in open_spy.calls)
    assert type(before) is dict and before == {}
    assert type(after) is dict and list(after.items()) == [
        ("FIRST", 3),
        ("THIRD", True),
    ]


def test_open_options_include_configured_defaults(driver, open_spy, monkeypatch):
    """Configured defaults for a driver's open options are passed like choices."""
    monkeypatch.setitem(
        env.RasterConfig, "creation.options", {"GTiff": {"NUM_THREADS": "2"}}
    )
    driver.RasterDriver("GTiff").open("a.tif")
    assert open_spy.calls[0][0][3] == {"NUM_THREADS": "2"}


def test_open_options_are_a_snapshot(driver, open_spy):
    """Changing the options dict handed to open_file leaves the driver's choices."""
    drv = driver.RasterDriver("GTiff")
    drv.set_open_options(NUM_THREADS="2")
    drv.open("a.tif")
    open_spy.calls[0][0][3]["SPARSE_OK"] = "YES"
    drv.open("a.tif")
    assert open_spy.calls[1][0][3] == {"NUM_THREADS": "2"}
    assert drv.open_options == {"NUM_THREADS": "2"}


def test_open_sibling_files_default_is_fresh_empty_list(driver, open_spy):
    """Omitted sibling files pass an empty list, and one call's changes do not leak."""
    drv = driver.Driver("GTiff")
    drv.open("a.tif")
    first = open_spy.calls[0][0][4]
    assert type(first) is list and first == []
    first.append("a.tif.ovr")
    drv.open("b.tif")
    driver.RasterDriver("GTiff").open(in_src="c.tif")
    assert [args[4] for args, _ in open_spy.calls[1:]] == [[], []]


def test_open_sibling_files_none_passes_none(driver, open_spy):
    """An explicit None for the sibling files reaches open_file as None."""
    driver.Driver("GTiff").open("a.tif", None)
    assert open_spy.calls[0][0][4] is None


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("a.tif", ["x"]), {}),
        (("a.tif",), {"sibling_files": ["x"]}),
        ((), {"in_src": "a.tif", "sibling_files": ["x"]}),
    ],
)
def test_open_arguments_by_position_or_name(driver, open_spy, args, kwargs):
    """Both arguments may be given by position or by keyword."""
    driver.Driver("GTiff").open(*args, **kwargs)
    call_args = open_spy.calls[0][0]
    assert (call_args[0], call_args[4]) == ("a.tif", ["x"])


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (("a", [], "extra"), {}), (("a",), {"siblings": []})],
    ids=["none", "three", "unknown-keyword"],
)
def test_open_bad_arguments_raise_type_error(driver, open_spy, args, kwargs):
    """Missing, surplus or unknown arguments are refused before anything is opened."""
    with pytest.raises(TypeError):
        driver.Driver("GTiff").open(*args, **kwargs)
    assert open_spy.calls == []


def test_open_passes_open_file_errors_through(driver, monkeypatch):
    """An exception raised by open_file reaches the caller as the same object."""
    failure = error.GDALError("boom", 4, 3)

    def failing_open_file(*args):
        raise failure

    monkeypatch.setattr(geodatabase, "open_file", failing_open_file)
    with pytest.raises(error.GDALError) as info:
        driver.Driver("GTiff").open("a.tif")
    assert info.value is failure


def test_open_option_errors_come_before_open_file(driver, fake_gdal, open_spy):
    """A broken open-option list fails the call before open_file is called."""
    fake_gdal([("FAKE", {**RASTER, "DMD_OPENOPTIONLIST": "<OpenOptionList>"})])
    with pytest.raises(xet.ParseError):
        driver.RasterDriver("FAKE").open("a.dat")
    assert open_spy.calls == []


# --- real opens through GDAL ----------------------------------------------------


def _write_gtiff(path):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), 7, 5, 2, gdal.GDT_UInt16)
    ds.GetRasterBand(1).Fill(3)
    ds = None


def _write_layer(driver_name, path, layer="points"):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds = ogr.GetDriverByName(driver_name).CreateDataSource(str(path))
    lyr = ds.CreateLayer(layer, srs, ogr.wkbPoint)
    lyr.CreateField(ogr.FieldDefn("label", ogr.OFTString))
    feature = ogr.Feature(lyr.GetLayerDefn())
    feature.SetField("label", "a")
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
    lyr.CreateFeature(feature)
    feature = lyr = ds = None


@pytest.mark.parametrize(
    ("cls", "name", "file_name", "write", "option"),
    [
        ("RasterDriver", "GTiff", "a.tif", _write_gtiff, {"NUM_THREADS": "2"}),
        (
            "Driver",
            "GPKG",
            "a.gpkg",
            lambda p: _write_layer("GPKG", p),
            {"LIST_ALL_TABLES": "NO"},
        ),
        (
            "VectorDriver",
            "GeoJSON",
            "a.geojson",
            lambda p: _write_layer("GeoJSON", p),
            {"FLATTEN_NESTED_ATTRIBUTES": "YES"},
        ),
        (
            "VectorDriver",
            "ESRI Shapefile",
            "points.shp",
            lambda p: _write_layer("ESRI Shapefile", p),
            {"ENCODING": "UTF-8"},
        ),
    ],
    ids=["gtiff", "gpkg", "geojson", "shapefile"],
)
def test_open_real_file_with_open_option(
    driver, tmp_path, capfd, cls, name, file_name, write, option
):
    """A file written by GDAL opens through its driver with an open option chosen."""
    path = tmp_path / file_name
    write(path)
    drv = getattr(driver, cls)(name)
    drv.set_open_options(**option)
    with drv.open(str(path)) as ds:
        assert type(ds) is GeoDatabase
        assert ds.driver_name == name
        assert ds.path == str(path)
        if name == "GTiff":
            assert (ds.xsize, ds.ysize, ds.band_count) == (7, 5, 2)
        else:
            assert ds.layer_count == 1
            layer = ds.handle.GetLayer(0)
            assert layer.GetFeatureCount() == 1
    assert capfd.readouterr().err == ""


def test_open_created_raster_in_update_mode(driver, tmp_path):
    """A raster made by RasterDriver.create reopens writable (update bit set)."""
    path = str(tmp_path / "made.tif")
    drv = driver.RasterDriver("GTiff")
    drv.create(path, 4, 3, 1, "Byte").close()
    with drv.open(path) as ds:
        assert (ds.xsize, ds.ysize, ds.dtypes) == (4, 3, ["Byte"])
        assert ds.handle.GetRasterBand(1).Fill(9) == gdal.CE_None
    check = gdal.Open(path)
    assert check.GetRasterBand(1).ReadAsArray().tolist() == [[9] * 4] * 3
    check = None


@pytest.mark.parametrize(
    ("cls", "name", "file_name", "content"),
    [
        ("RasterDriver", "GTiff", "missing.tif", None),
        ("VectorDriver", "GeoJSON", "missing.geojson", None),
        ("RasterDriver", "GTiff", "other.tif", '{"type": "FeatureCollection"}'),
        ("VectorDriver", "GeoJSON", "other.geojson", b"II*\x00" + bytes(60)),
        ("Driver", "GPKG", "other.gpkg", "not a database"),
    ],
    ids=["missing-raster", "missing-vector", "json-as-gtiff", "tiff-as-json", "text"],
)
def test_open_unreadable_file_raises_gdal_error(
    driver, tmp_path, capfd, cls, name, file_name, content
):
    """A missing file or one of another format raises GDALError, quietly."""
    path = tmp_path / file_name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    with pytest.raises(error.GDALError) as info:
        getattr(driver, cls)(name).open(str(path))
    assert str(path) in str(info.value)
    assert capfd.readouterr().err == ""


# --- read-only sources, local files for update, permissions ---------------------------


@pytest.fixture
def sources(tmp_path):
    """A zip holding a raster, a zipped Shapefile and a KML file."""
    write_raster(tmp_path / "r.tif")
    with zipfile.ZipFile(tmp_path / "r.zip", "w") as z:
        z.write(tmp_path / "r.tif", "r.tif")
    write_points(tmp_path / "pts.shp")
    with zipfile.ZipFile(tmp_path / "pts_shp.zip", "w") as z:
        for ext in ("shp", "shx", "dbf"):
            z.write(tmp_path / f"pts.{ext}", f"pts.{ext}")
    write_points(tmp_path / "pts.kml", "KML")
    return tmp_path


@pytest.mark.parametrize(
    "cls, name, source",
    [
        ("RasterDriver", "GTiff", "/vsizip/{}/r.zip/r.tif"),
        ("VectorDriver", "ESRI Shapefile", "/vsizip/{}/pts_shp.zip"),
        ("VectorDriver", "KML", "{}/pts.kml"),
    ],
)
def test_read_only_sources_open_quietly(sources, capfd, cls, name, source):
    """What GDAL reads read-only opens read-only, whole, with no warning and nothing
    on stderr; GDAL's own read-only open sees the same layers and bands."""
    path = source.format(sources)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds = getattr(kiv, cls)(name).open(path)
    with ds:
        assert not ds.writable
        reference = gdal.OpenEx(path, gdal.OF_READONLY)
        assert (ds.layer_count, ds.band_count) == (
            reference.GetLayerCount(),
            reference.RasterCount,
        )
        assert ds.layer_count + ds.band_count > 0
    assert capfd.readouterr().err == ""


def test_write_to_read_only_dataset_names_the_file(sources):
    with kiv.VectorDriver("ESRI Shapefile").open(
        f"/vsizip/{sources}/pts_shp.zip"
    ) as ds:
        with pytest.raises(error.ReadOnlyError, match="pts_shp.zip.*read-only") as info:
            ds.create_layer("more", "Point")
    assert isinstance(info.value, PermissionError)


def test_local_files_open_for_update(tmp_path):
    write_raster(tmp_path / "r.tif")
    with kiv.RasterDriver("GTiff").open(str(tmp_path / "r.tif")) as ds:
        assert ds.writable
    write_points(tmp_path / "p.gpkg", "GPKG")
    with kiv.VectorDriver("GPKG").open(str(tmp_path / "p.gpkg")) as ds:
        assert ds.writable
        ds.create_layer("second", "Point")
    assert gdal.OpenEx(str(tmp_path / "p.gpkg")).GetLayerCount() == 2


PERMISSIONS = """
import warnings, kiv
from kiv._algos.geo import error
warnings.simplefilter("always")
with warnings.catch_warnings(record=True) as caught:
    ds = kiv.VectorDriver("GPKG").open({path!r})
print(ds.writable, ds.layer_count, [str(w.message) for w in caught])
try:
    ds.create_layer("x")
except error.ReadOnlyError as exc:
    print("refused:", exc)
"""


@pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("setpriv"),
    reason="runs a process as another user",
)
def test_only_permissions_stop_the_write(tmp_path_factory):
    """A file the process may not write opens read-only with a warning that says so
    (its data may be meant to change); a write then names the file."""
    import tempfile

    as_nobody = [
        "setpriv",
        "--reuid=65534",
        "--regid=65534",
        "--clear-groups",
        sys.executable,
    ]
    reach = subprocess.run(
        [*as_nobody, "-c", "import kiv"], capture_output=True, cwd="/", timeout=60
    )
    if reach.returncode != 0:
        pytest.skip("another user cannot import this checkout's kiv")
    folder = tempfile.mkdtemp(prefix="kiv-perm-")  # reachable by another user
    tmp_path = type(tmp_path_factory.getbasetemp())(folder)
    os.chmod(folder, 0o755)
    write_points(tmp_path / "p.gpkg", "GPKG")
    (tmp_path / "p.gpkg").chmod(0o444)
    done = subprocess.run(
        [*as_nobody, "-c", PERMISSIONS.format(path=str(tmp_path / "p.gpkg"))],
        capture_output=True,
        text=True,
        timeout=60,
        cwd="/",
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("False 1 [")
    assert "opened read-only, as this process may not write it" in lines[0]
    assert lines[1].startswith("refused: cannot create a layer in ")
    assert "p.gpkg" in lines[1] and done.stderr == ""
    shutil.rmtree(folder)
