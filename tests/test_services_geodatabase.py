"""Tests of GeoDatabase and open_file in kiv._algos.geo.geodatabase, on real files."""

import subprocess
import sys

import pytest
from conftest import memory_entries
from osgeo import gdal

import kiv
from kiv._algos.geo.base import _gdal, call_gdal_fun, error
from kiv._algos.geo.geodatabase import GeoDatabase, open_file

OF_UPDATE, OF_RASTER, OF_VECTOR, OF_GNM, OF_MULTIDIM = 1, 2, 4, 8, 16
PIXELS = bytes(range(12))


def _create(driver, path, xsize=0, ysize=0, bands=0, dtype=0, options=None):
    return call_gdal_fun(
        _gdal.Driver_Create,
        _gdal.GetDriverByName(driver),
        str(path),
        xsize,
        ysize,
        bands,
        dtype,
        options or {},
    )


def _gdal_open_message(path):
    """GDAL's own message for a failed verbose open of path."""
    messages = []
    _gdal.PushErrorHandler(lambda cls, no, msg: messages.append(msg))
    try:
        _gdal.ErrorReset()
        assert _gdal.OpenEx(str(path), OF_RASTER | 0x40) is None
    finally:
        _gdal.PopErrorHandler()
    return messages[-1]


@pytest.fixture
def tif(tmp_path):
    """A closed 4x3 one-band Byte GeoTIFF with known pixels and a .tfw beside it."""
    path = tmp_path / "a.tif"
    handle = _create("GTiff", path, 4, 3, 1, 1, {"PROFILE": "BASELINE"})
    handle.WriteRaster(0, 0, 4, 3, PIXELS)
    del handle
    (tmp_path / "a.tfw").write_text("2\n0\n0\n-2\n100\n200\n")
    return path


@pytest.fixture
def gpkg(tmp_path):
    """A GeoPackage with two vector layers, open as a GeoDatabase."""
    handle = _create("GPKG", tmp_path / "v.gpkg")
    handle.CreateLayer("roads")
    handle.CreateLayer("rivers")
    with GeoDatabase(handle) as dataset:
        yield dataset


# --- GeoDatabase ------------------------------------------------------------------


def test_geodatabase_raster_properties(tmp_path):
    """A raster dataset reports its path, driver, size, bands and types."""
    path = str(tmp_path / "r.tif")
    handle = _create("GTiff", path, 256, 128, 3, 2)
    dataset = GeoDatabase(handle)
    assert dataset.handle is handle
    assert (dataset.path, dataset.driver_name) == (path, "GTiff")
    assert (dataset.xsize, dataset.ysize) == (256, 128)
    assert (dataset.band_count, dataset.layer_count) == (3, 0)
    assert dataset.dtypes == ["UInt16", "UInt16", "UInt16"]
    assert repr(dataset) == f"<GeoDatabase {path!r} GTiff 256x128x3>"
    assert not dataset.closed
    dataset.close()


def test_geodatabase_vector_properties(gpkg):
    """A vector dataset has layers and no raster size."""
    assert (gpkg.driver_name, gpkg.layer_count, gpkg.band_count) == ("GPKG", 2, 0)
    assert (gpkg.xsize, gpkg.ysize, gpkg.dtypes) == (0, 0, [])
    assert repr(gpkg) == f"<GeoDatabase {gpkg.path!r} GPKG 2 layers>"


def test_geodatabase_close_flushes_despite_other_references(tmp_path):
    """close() writes the file completely even while the handle is still held."""
    path = tmp_path / "w.tif"
    handle = _create("GTiff", path, 4, 3, 1, 1)
    handle.WriteRaster(0, 0, 4, 3, PIXELS)
    dataset = GeoDatabase(handle)
    dataset.close()
    reopened = gdal.OpenEx(str(path), OF_RASTER)
    assert reopened.ReadRaster(0, 0, 4, 3) == PIXELS
    with pytest.raises(TypeError):
        _ = handle.RasterXSize  # detached, not a dangling pointer


@pytest.mark.parametrize(
    "name",
    [
        "handle",
        "path",
        "driver_name",
        "xsize",
        "ysize",
        "band_count",
        "layer_count",
        "dtypes",
    ],
)
def test_geodatabase_closed_properties_raise(tif, name):
    """After close (by with or twice), every property raises 'dataset is closed'."""
    with open_file(tif, OF_RASTER) as dataset:
        pass
    dataset.close()
    assert dataset.closed
    with pytest.raises(ValueError) as info:
        getattr(dataset, name)
    assert str(info.value) == "dataset is closed"
    assert repr(dataset) == "<GeoDatabase closed>"


@pytest.mark.parametrize("handle", [None, "a.tif", _gdal.GetDriverByName("GTiff")])
def test_geodatabase_rejects_non_dataset(handle):
    """Anything but a GDAL dataset is refused with TypeError."""
    with pytest.raises(TypeError):
        GeoDatabase(handle)


# --- open_file --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("flags", "drivers"),
    [
        (OF_RASTER, None),
        (OF_UPDATE | OF_RASTER | OF_GNM | OF_MULTIDIM, ["GTiff"]),
        (OF_RASTER | OF_VECTOR, "GTiff"),
    ],
)
def test_open_file_geotiff(tif, flags, drivers):
    """A GeoTIFF opens with the usual flag mixes, including 27 (update+multidim)."""
    with open_file(tif, flags, drivers, None, None) as dataset:
        assert (dataset.driver_name, dataset.xsize, dataset.ysize) == ("GTiff", 4, 3)
        assert dataset.handle.ReadRaster(0, 0, 4, 3) == PIXELS


WORLD_FILE = (99.0, 2.0, 0.0, 201.0, 0.0, -2.0)
NO_GEOREF = (0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


@pytest.mark.parametrize(
    ("open_options", "sibling_files", "transform"),
    [
        (None, None, WORLD_FILE),
        ({}, [], WORLD_FILE),
        ({"GEOREF_SOURCES": None}, None, WORLD_FILE),
        ({"GEOREF_SOURCES": "INTERNAL"}, None, NO_GEOREF),
        (None, ["a.tif"], NO_GEOREF),
        (None, ["a.tif", "a.tfw"], WORLD_FILE),
    ],
)
def test_open_file_options_and_siblings(tif, open_options, sibling_files, transform):
    """Open options reach GDAL; sibling files limit which side files GDAL sees."""
    with open_file(tif, OF_RASTER, None, open_options, sibling_files) as dataset:
        assert dataset.handle.GetGeoTransform() == transform


def test_open_file_unknown_open_option_warns(tif):
    """GDAL's warning about an unsupported open option is passed on, as GDAL says it."""
    said = []
    gdal.PushErrorHandler(lambda c, n, m: said.append(m) if c == gdal.CE_Warning else 0)
    try:
        bare = _gdal.OpenEx(str(tif), OF_RASTER, ["GTiff"], ["FOO=YES"])
        bare = None  # noqa: F841 - closed under the handler
    finally:
        gdal.PopErrorHandler()
    assert said, "GDAL no longer warns about an unknown open option"
    with pytest.warns(error.GDALWarning) as warned:
        dataset = open_file(tif, OF_RASTER, ["GTiff"], {"FOO": True}, None)
    dataset.close()
    assert said[0] in [str(w.message) for w in warned]


@pytest.mark.parametrize(
    ("name", "content", "drivers"),
    [
        ("missing.tif", None, None),
        ("text.tif", b"hello", None),
        ("broken.tif", b"II*\x00" + b"\xff" * 60, None),
        ("a.tif", "fixture", ["ESRI Shapefile"]),
    ],
    ids=["missing", "other-format", "corrupt", "driver-excluded"],
)
def test_open_file_failure_raises_gdal_message(tif, name, content, drivers, capfd):
    """Failed opens raise GDALError with GDAL's own message, printing nothing."""
    path = tif.parent / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    with pytest.raises(error.GDALError) as info:
        open_file(path, OF_RASTER, drivers, None, None)
    if drivers is None:
        assert str(info.value) == _gdal_open_message(path)
    assert path.name in str(info.value)
    assert info.value.err_class == 3
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    ("in_src", "flags"), [(b"a.tif", OF_RASTER), (None, OF_RASTER), ("a.tif", True)]
)
def test_open_file_rejects_bad_argument_types(in_src, flags):
    """in_src must be str or os.PathLike and flags an int."""
    with pytest.raises(TypeError):
        open_file(in_src, flags, None, None, None)


@pytest.mark.parametrize("name", ["GTiff", "ENVI"])
@pytest.mark.parametrize("how", ["close", "collect"])
def test_dataset_made_in_memory_goes_with_its_object(driver, name, how):
    """Closing or collecting the object deletes its files in memory, sidecars too."""
    import gc

    before = memory_entries()
    ds = driver.RasterDriver(name).create(None, 4, 4, 1)
    made = memory_entries() - before
    assert made and all(f.startswith("kiv_") for f in made)
    if how == "close":
        ds.close()
    else:
        del ds
        gc.collect()
    assert memory_entries() == before


def test_dataset_bytes_kept_before_close(driver):
    """to_bytes() gives the file's bytes; they open again as the same raster."""
    ds = driver.RasterDriver("GTiff").create(None, 5, 3, 2, "UInt16")
    data = ds.to_bytes()
    ds.close()
    gdal.FileFromMemBuffer("/vsimem/kept.tif", data)
    try:
        kept = gdal.Open("/vsimem/kept.tif")
        assert (kept.RasterXSize, kept.RasterYSize, kept.RasterCount) == (5, 3, 2)
        kept = None
    finally:
        gdal.Unlink("/vsimem/kept.tif")


def test_dataset_kept_in_memory_outlives_its_object(driver):
    """keep_in_memory() leaves the files for the caller, complete once closed."""
    ds = driver.VectorDriver("GeoJSON").create(None)
    path = ds.keep_in_memory()
    ds.close()
    try:
        assert gdal.VSIStatL(path) is not None
    finally:
        gdal.Unlink(path)


def test_other_memory_paths_are_left_alone():
    """A dataset at a memory path the package did not make survives its close."""
    path = "/vsimem/user_made.tif"
    handle = gdal.GetDriverByName("GTiff").Create(path, 2, 2, 1)
    try:
        GeoDatabase(handle).close()
        assert gdal.VSIStatL(path) is not None
    finally:
        gdal.Unlink(path)


def test_many_datasets_in_memory_leave_nothing_behind(driver):
    """A thousand creations and closes leave GDAL's memory file system as it was."""
    before = memory_entries()
    raster, vector = driver.RasterDriver("ENVI"), driver.VectorDriver("GPKG")
    for _ in range(500):
        raster.create(None, 2, 2, 1).close()
        vector.create(None).close()
    assert memory_entries() == before


class _ReadOnlyGdal:
    """The binding, but update opens fail as on a read-only file system."""

    def __init__(self):
        self.flags = []

    def __getattr__(self, name):
        return getattr(_gdal, name)

    def OpenEx(self, path, flags, *args):
        self.flags.append(flags)
        if flags & 1:
            _gdal.Error(gdal.CE_Failure, 4, f"{path}: Read-only file system")
            return None
        return _gdal.OpenEx(path, flags, *args)


def test_update_open_of_unwritable_file_falls_back_to_read_only(tif, monkeypatch):
    """Asked for update on a read-only file system, the file opens read-only, warned."""
    from kiv._algos.geo import geodatabase

    fake = _ReadOnlyGdal()
    monkeypatch.setattr(geodatabase, "_gdal", fake)
    with pytest.warns(
        error.GDALWarning, match="opened read-only.*Read-only file system"
    ):
        ds = open_file(tif, OF_RASTER | 1, ["GTiff"], None, None)
    with ds:
        assert ds.band_count == 1
    assert [f & 1 for f in fake.flags] == [1, 0]


def test_update_open_failing_otherwise_still_fails(tmp_path):
    """Any other failure of an update open is reported as it is."""
    with pytest.raises(error.GDALError):
        open_file(tmp_path / "missing.tif", OF_RASTER | 1, None, None, None)


def test_close_on_a_full_disk_names_the_incomplete_file():
    """A write that fails at close raises GDALError naming the file left incomplete."""
    handle = gdal.GetDriverByName("GTiff").Create("/dev/full", 64, 64, 1)
    if handle is None:
        pytest.skip("GDAL refused /dev/full at creation already")
    with pytest.raises(error.GDALError) as info:
        GeoDatabase(handle).close()
    assert str(info.value).startswith(
        "/dev/full may be incomplete: writing it failed: "
    )
    assert info.value.err_class == 3


@pytest.mark.parametrize(
    "flags, writable", [(OF_RASTER, False), (OF_RASTER | OF_UPDATE, True)]
)
def test_open_file_says_whether_update_was_asked(tif, flags, writable):
    """A dataset opened without the update flag is read-only, and says why."""
    with open_file(tif, flags) as dataset:
        assert dataset.writable is writable
        if not writable:
            with pytest.raises(error.ReadOnlyError, match="update was not asked for"):
                dataset.create_layer("x")


# --- closing: memory folders, foreign memory paths, a close GDAL refuses --------------


def test_many_memory_datasets_close_without_scanning(no_memory_left):
    """Closing removes one folder; unrelated memory files are not looked at."""
    others = [f"/vsimem/unrelated_{i}.bin" for i in range(2000)]
    for path in others:
        gdal.FileFromMemBuffer(path, b"x")
    try:
        for _ in range(20):
            with kiv.create("GTiff", None, 4, 4, 1):
                pass
        assert all(gdal.VSIStatL(p) is not None for p in others)
    finally:
        for path in others:
            gdal.Unlink(path)


def test_geodatabase_made_from_foreign_memory_path_leaves_it(no_memory_left):
    gdal.FileFromMemBuffer("/vsimem/mine.tif", b"")
    ds = gdal.GetDriverByName("GTiff").Create("/vsimem/mine.tif", 2, 2, 1)
    GeoDatabase(ds).close()
    assert gdal.VSIStatL("/vsimem/mine.tif") is not None
    gdal.Unlink("/vsimem/mine.tif")


CLOSE_FAILS = """
from osgeo import gdal
gdal.UseExceptions()
import gc, kiv
ds = kiv.create("GTiff", None, 256, 256, 3, "UInt16", options={"COMPRESS": "WEBP"})
ds.handle.GetRasterBand(1).WriteRaster(0, 0, 256, 16, bytes(256 * 16 * 2))
try:
    ds.close()
except kiv._algos.geo.error.GDALError as exc:
    print("refused at close")
ds = None
gc.collect()
print("alive", gdal.ReadDirRecursive("/vsimem/"))
"""


def test_a_close_that_fails_in_exceptions_mode_closes_once():
    """GDAL refuses at close (WEBP takes 8-bit data only); with the binding's
    exceptions on, the dataset is closed once, not again when released."""
    done = subprocess.run(
        [sys.executable, "-c", CLOSE_FAILS], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["refused at close", "alive None"]
