"""What is at a destination is the user's until a write succeeds: kiv.create and
kiv.copy against the real GDAL, whose Create and CreateCopy delete an existing
dataset before they check anything."""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest
from conftest import write_raster
from osgeo import _gdal, gdal, ogr, osr

import kiv
from kiv._algos.geo import base, error


def snapshot(folder):
    """Every entry under ``folder``: its bytes' digest, None for a folder."""
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            if os.path.isdir(path) and not os.path.islink(path):
                found[rel] = None
            else:
                with open(path, "rb") as f:
                    found[rel] = hashlib.sha256(f.read()).hexdigest()
    return found


def wgs84():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def raster(size=64, dtype=gdal.GDT_Byte, bands=1):
    """A small georeferenced raster in memory, not constant."""
    ds = gdal.GetDriverByName("MEM").Create("", size, size, bands, dtype)
    ds.SetGeoTransform([6, 1 / size, 0, 46, 0, -1 / size])
    ds.SetSpatialRef(wgs84())
    values = (np.arange(size * size) % 200).reshape(size, size)
    for band in range(1, bands + 1):
        ds.GetRasterBand(band).WriteArray(values)
    return ds


def points(count=50, name="pts"):
    ds = gdal.GetDriverByName("Memory").Create("", 0, 0, 0, gdal.GDT_Unknown)
    layer = ds.CreateLayer(name, wgs84(), ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i in range(count):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", f"n{i}")
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT (6.{i:02d} 45.5)"))
        layer.CreateFeature(feature)
    return ds


def lines_shapefile(path, count=1):
    ds = gdal.GetDriverByName("ESRI Shapefile").Create(
        str(path), 0, 0, 0, gdal.GDT_Unknown
    )
    layer = ds.CreateLayer(
        os.path.splitext(os.path.basename(path))[0], None, ogr.wkbLineString
    )
    for i in range(count):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"LINESTRING ({i} 0, 1 1)"))
        layer.CreateFeature(feature)
    ds = None


def user_folder(tmp_path, name):
    """A folder holding the user's dataset ``name`` (a GeoTIFF, which GDAL
    identifies and would delete), its sidecar, a file sharing its stem and one
    unrelated file."""
    folder = tmp_path / "data"
    folder.mkdir()
    gdal.GetDriverByName("GTiff").CreateCopy(str(folder / name), raster(32))
    (folder / (name + ".aux.xml")).write_text("<PAMDataset/>\n")
    (folder / (os.path.splitext(name)[0] + ".txt")).write_text("notes")
    (folder / "other.dat").write_bytes(b"unrelated")
    return folder


def cancel_at(n):
    calls = []

    def progress(complete):
        calls.append(complete)
        return len(calls) < n

    return progress


# --- a write that fails leaves the destination as it was --------------------------


REFUSALS = {
    "png-float32": lambda dst: kiv.copy(raster(dtype=gdal.GDT_Float32), dst, "PNG"),
    "gtiff-jpeg-ycbcr-one-band": lambda dst: kiv.create(
        "GTiff", dst, 4, 4, 1, options={"COMPRESS": "JPEG", "PHOTOMETRIC": "YCBCR"}
    ),
    "gtiff-huge-tile": lambda dst: kiv.create(
        "GTiff", dst, 4, 4, 1, options={"TILED": "YES", "BLOCKXSIZE": 2**30}
    ),
    "png-cancelled": lambda dst: kiv.copy(
        raster(256), dst, "PNG", progress=cancel_at(2)
    ),
    "gtiff-cancelled": lambda dst: kiv.copy(
        raster(256), dst, "GTiff", progress=cancel_at(2)
    ),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_a_failed_write_keeps_the_existing_destination(tmp_path, case):
    """GDAL deletes the old dataset before it refuses; kiv puts it back, byte for
    byte, with its sidecars, and leaves nothing of its own."""
    name = "old.png" if case.startswith("png") else "old.tif"
    folder = user_folder(tmp_path, name)
    before = snapshot(folder)
    try:
        made = REFUSALS[case](folder / name)
    except error.GDALError:
        pass
    else:
        made.close()
        pytest.skip(f"this GDAL writes {case}")
    assert snapshot(folder) == before


def test_a_failed_copy_into_a_shapefile_folder_keeps_the_users_layers(tmp_path):
    """Into a folder GDAL adds to the user's layer of the same name; a failure
    (here a cancel, then GDAL's own refusal of points in a file of lines) leaves
    the user's roads.* as they were and no new layer, and never runs the driver's
    Delete, which would remove every Shapefile of the folder."""
    folder = tmp_path / "shp"
    folder.mkdir()
    lines_shapefile(folder / "roads.shp")
    lines_shapefile(folder / "paths.shp")
    before = snapshot(folder)
    source = gdal.GetDriverByName("Memory").Create("", 0, 0, 0, gdal.GDT_Unknown)
    for name, count in (("roads", 5), ("rivers", 500)):
        layer = source.CreateLayer(name, None, ogr.wkbLineString)
        for i in range(count):
            feature = ogr.Feature(layer.GetLayerDefn())
            feature.SetGeometry(ogr.CreateGeometryFromWkt(f"LINESTRING ({i} 5, 6 6)"))
            layer.CreateFeature(feature)
    seen = []

    def cancel_late(complete):
        seen.append(complete)
        return complete < 0.5

    with pytest.raises(error.CopyCancelled):
        kiv.copy(source, folder, "ESRI Shapefile", progress=cancel_late)
    assert seen[-1] >= 0.5  # the roads layer was written into before the cancel
    assert snapshot(folder) == before
    with pytest.raises(error.GDALError):
        kiv.copy(points(name="roads"), folder, "ESRI Shapefile")
    assert snapshot(folder) == before
    # The success is GDAL's: the layer of the same name has the features added.
    kiv.copy(source, folder, "ESRI Shapefile").close()
    reference = ogr.Open(str(folder / "roads.shp"))
    assert reference.GetLayer(0).GetFeatureCount() == 1 + 5
    assert (folder / "paths.shp").exists() and (folder / "rivers.shp").exists()


def test_what_gdal_adds_to_or_leaves_alone_stays(tmp_path):
    """With APPEND_SUBDATASET GDAL adds a table to the existing GeoPackage: a
    cancelled append leaves it byte for byte, a good one keeps both tables. MEM's
    datasets have no files: a file of the same name is none of its business."""
    path = tmp_path / "x.gpkg"
    kiv.copy(raster(256), path, "GPKG", options={"RASTER_TABLE": "first"}).close()
    before = snapshot(tmp_path)
    append = ["APPEND_SUBDATASET=YES", "RASTER_TABLE=second"]
    with pytest.raises(error.CopyCancelled):
        kiv.copy(raster(256), path, "GPKG", options=append, progress=cancel_at(2))
    assert snapshot(tmp_path) == before
    kiv.copy(raster(256), path, "GPKG", options=append).close()
    reference = gdal.Open(str(path))
    assert len(reference.GetSubDatasets()) == 2
    reference = None
    gdal.GetDriverByName("GTiff").CreateCopy(str(tmp_path / "data.tif"), raster())
    before = snapshot(tmp_path)
    kiv.create("MEM", tmp_path / "data.tif", 4, 4, 1).close()
    kiv.copy(raster(), tmp_path / "data.tif", "MEM").close()
    assert snapshot(tmp_path) == before


def test_a_copy_onto_its_own_source_is_refused(tmp_path):
    """GDAL would delete the source before reading it."""
    gdal.GetDriverByName("GTiff").CreateCopy(str(tmp_path / "a.tif"), raster())
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="source itself"):
        kiv.copy(tmp_path / "a.tif", tmp_path / "a.tif", "GTiff")
    os.link(tmp_path / "a.tif", tmp_path / "b.tif")  # the same file, another name
    with kiv.RasterDriver("GTiff").open(str(tmp_path / "a.tif")) as source:
        with pytest.raises(ValueError, match="source itself"):
            kiv.copy(source, tmp_path / "b.tif", "COG")
    os.remove(tmp_path / "b.tif")
    assert snapshot(tmp_path) == before


# --- a write that succeeds replaces the old dataset as GDAL does --------------------


def with_overviews(path):
    """A GeoTIFF with external overviews (x.tif.ovr) and statistics (.aux.xml)."""
    made = gdal.GetDriverByName("GTiff").CreateCopy(str(path), raster(64))
    made = None
    made = gdal.Open(str(path))  # read-only: the overviews go to a file of their own
    made.BuildOverviews("NEAREST", [2])
    made.GetRasterBand(1).ComputeStatistics(False)
    made = None


@pytest.mark.parametrize("way", ["copy", "create"])
def test_a_refused_write_keeps_it_then_a_good_one_leaves_what_gdal_leaves(
    tmp_path, way
):
    """A refused write leaves the user's dataset whole; a good one then removes the
    old dataset's own files (its external overviews, its statistics, its world
    file) and keeps a file that only shares the stem: the folder ends as GDAL's
    own write leaves it."""
    listings = {}
    for who in ("gdal", "kiv"):
        folder = tmp_path / who
        folder.mkdir()
        with_overviews(folder / "x.tif")
        (folder / "x.txt").write_text("notes")
        (folder / "x.tfw").write_text("1\n0\n0\n-1\n0\n0\n")
        assert sorted(os.listdir(folder)) == [
            "x.tfw",
            "x.tif",
            "x.tif.aux.xml",
            "x.tif.ovr",
            "x.txt",
        ]
        path = str(folder / "x.tif")
        if who == "gdal":
            gtiff = gdal.GetDriverByName("GTiff")
            made = (
                gtiff.CreateCopy(path, raster(16))
                if way == "copy"
                else gtiff.Create(path, 16, 16, 1)
            )
            made = None
        else:
            before = snapshot(folder)
            with pytest.raises(error.GDALError):
                if way == "copy":
                    kiv.copy(
                        raster(16, gdal.GDT_Float32),
                        path,
                        "GTiff",
                        options={"COMPRESS": "JPEG"},
                    )
                else:
                    kiv.create(
                        "GTiff",
                        path,
                        16,
                        16,
                        1,
                        "Float32",
                        options={"COMPRESS": "JPEG"},
                    )
            assert snapshot(folder) == before
            made = (
                kiv.copy(raster(16), path, "GTiff")
                if way == "copy"
                else kiv.create("GTiff", path, 16, 16, 1)
            )
            assert made.path == path and made.xsize == 16 and made.writable
            assert made.handle.GetRasterBand(1).GetOverviewCount() == 0
            made.close()
        listings[who] = sorted(os.listdir(folder))
        assert (folder / "x.txt").read_text() == "notes"
    assert listings["kiv"] == listings["gdal"]
    assert "x.tif.ovr" not in listings["kiv"]


# --- Ctrl-C in the flush, a full disk ---------------------------------------------


FLUSH_INTERRUPTED = """
import os, signal, sys
import numpy as np
from osgeo import gdal
import kiv

gdal.DontUseExceptions()  # said once, as GDAL 3.9 on asks (else a FutureWarning)
folder, where = sys.argv[1], sys.argv[2]
os.chdir(folder)
data = np.random.default_rng(1).random((1500, 1500), dtype="float32")
source = gdal.GetDriverByName("MEM").Create("", 1500, 1500, 1, gdal.GDT_Float32)
source.GetRasterBand(1).WriteArray(data)
out = None if where == "memory" else "big.tif"
if out:
    open(out, "wb").write(b"the user's")

sent = []

def last_report(complete):
    # The Ctrl-C comes with GDAL's last report: GTiff may still have most compressed
    # blocks to write (GDAL 3.6 flushes them after it, later releases before it).
    if complete >= 1.0 and not sent:
        sent.append(os.kill(os.getpid(), signal.SIGINT))

try:
    kiv.copy(source, out, "GTiff", options={"COMPRESS": "DEFLATE", "ZLEVEL": 9},
             progress=last_report)
    print("copied")
except KeyboardInterrupt:
    print("interrupted")
print(sorted(os.listdir(".")))
print(open(out, "rb").read() if out else "")
print(gdal.ReadDirRecursive("/vsimem/"))
"""


@pytest.mark.parametrize("where", ["file", "memory"])
def test_ctrl_c_during_the_flush_of_a_copy_leaves_nothing(tmp_path, where):
    done = subprocess.run(
        [sys.executable, "-c", FLUSH_INTERRUPTED, str(tmp_path), where],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    said, listing, content, memory = done.stdout.splitlines()
    assert said == "interrupted"
    if where == "file":
        assert listing == "['big.tif']" and content == 'b"the user\'s"'
    else:
        assert listing == "[]"
    assert memory == "None"
    assert done.stderr == ""


@pytest.fixture
def full_disk():
    """A small file system of its own (tmpfs: mounting needs root)."""
    if not shutil.which("mount") or os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    folder = tempfile.mkdtemp(prefix="kiv-full-")
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder], capture_output=True
    )
    if done.returncode != 0:
        os.rmdir(folder)
        pytest.skip("this system does not let us mount a file system")
    try:
        yield folder
    finally:
        subprocess.run(["umount", folder], capture_output=True)
        os.rmdir(folder)


@pytest.mark.parametrize("driver", ["COG", "GTiff"])
def test_a_full_disk_says_so_and_keeps_the_old_file(full_disk, driver):
    """GDAL's first error (the disk is full, where GDAL says so) is in the message,
    not only what failed after it; the old file is intact and nothing else is
    left."""
    old = os.path.join(full_disk, "dem.tif")
    source = gdal.GetDriverByName("MEM").Create("", 1024, 1024, 1, gdal.GDT_Float32)
    noise = np.random.default_rng(2).random((1024, 1024), dtype="float32")
    source.GetRasterBand(1).WriteArray(noise)
    said = []  # GDAL's own failures in the same copy (ENOSPC only on some releases)
    gdal.PushErrorHandler(lambda c, no, m: said.append(m) if c >= 3 else None)
    try:
        gdal.GetDriverByName(driver).CreateCopy(
            old, source, options=["COMPRESS=DEFLATE"]
        )
    except RuntimeError:
        pass
    finally:
        gdal.PopErrorHandler()
        if os.path.exists(old):
            gdal.GetDriverByName(driver).Delete(old)
    assert said and os.listdir(full_disk) == []
    with open(old, "wb") as f:
        f.write(b"the user's data")
    with pytest.raises(error.GDALError) as info:
        kiv.copy(source, old, driver, options={"COMPRESS": "DEFLATE"})
    assert said[0] in str(info.value), said
    assert os.listdir(full_disk) == ["dem.tif"]
    with open(old, "rb") as f:
        assert f.read() == b"the user's data"


# --- every writer GDAL has here -------------------------------------------------------


def _yes(driver, key):
    return (driver.GetMetadataItem(key) or "").upper() == "YES"


def _file_writers():
    """Every driver GDAL has here that writes datasets, but services' and GNM's."""
    names = []
    for i in range(gdal.GetDriverCount()):
        d = gdal.GetDriver(i)
        if not (_yes(d, "DCAP_CREATE") or _yes(d, "DCAP_CREATECOPY")):
            continue
        if d.GetMetadataItem("DMD_CONNECTION_PREFIX"):
            continue  # a service, not files
        if not (_yes(d, "DCAP_RASTER") or _yes(d, "DCAP_VECTOR")):
            continue  # networks (GNM)
        names.append(d.ShortName)
    return names


def _broken_source():
    """A tiled GeoTIFF whose last tiles cannot be read: a copy fails midway."""
    made = raster(64)
    gdal.GetDriverByName("GTiff").CreateCopy(
        "/vsimem/kiv_test_sweep.tif",
        made,
        options=["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"],
    )
    f = gdal.VSIFOpenL("/vsimem/kiv_test_sweep.tif", "rb")
    gdal.VSIFSeekL(f, 0, 2)
    size = gdal.VSIFTellL(f)
    gdal.VSIFSeekL(f, 0, 0)
    data = bytearray(gdal.VSIFReadL(1, size, f))
    gdal.VSIFCloseL(f)
    gdal.Unlink("/vsimem/kiv_test_sweep.tif")
    cut = int(len(data) * 0.7)
    data[cut:] = b"\xff" * (len(data) - cut)
    gdal.FileFromMemBuffer("/vsimem/kiv_test_sweep_bad.tif", bytes(data))
    return gdal.Open("/vsimem/kiv_test_sweep_bad.tif")


def _interrupted_create(name, path, sizes):
    """The driver module's create, with Ctrl-C coming once GDAL has made it."""
    import signal

    def Driver_Create(*args):  # noqa: N802 - stands in for the binding's function
        made = base._gdal.Driver_Create(*args)
        signal.raise_signal(signal.SIGINT)
        return made

    handle = base._gdal.GetDriverByName(name)
    base.call_gdal_fun(Driver_Create, handle, path, *sizes, [])


def _sweep():
    """(driver, way) for every writer and each way it can be made to fail."""
    cases = []
    for name in _file_writers():
        d = gdal.GetDriverByName(name)
        cases.append((name, "cancel"))
        if _yes(d, "DCAP_RASTER"):
            cases.append((name, "broken source"))
        if _yes(d, "DCAP_CREATE"):
            cases.append((name, "interrupted create"))
    return cases


@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::kiv._algos.geo.error.GDALWarning")
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "new"])
@pytest.mark.parametrize("name, way", _sweep())
def test_every_writer_leaves_nothing_and_keeps_the_old(tmp_path, name, way, existing):
    """For each writer GDAL has: a copy cancelled by its progress callback, a copy
    whose source fails midway (writers of rasters) and a create interrupted with
    Ctrl-C (writers that create) leave no file of theirs, and the user's dataset
    (with its sidecar and a file sharing its stem) byte for byte."""
    d = gdal.GetDriverByName(name)
    vector_only = _yes(d, "DCAP_VECTOR") and not _yes(d, "DCAP_RASTER")
    extension = (
        d.GetMetadataItem("DMD_EXTENSION")
        or (d.GetMetadataItem("DMD_EXTENSIONS") or "").split(" ")[0]
    )
    base_name = f"out.{extension}" if extension else "out"
    if existing:
        folder = user_folder(tmp_path, base_name)
    else:
        folder = tmp_path / "data"
        folder.mkdir()
        (folder / "other.dat").write_bytes(b"unrelated")
    dst = str(folder / base_name)
    before = snapshot(folder)
    memory = set(gdal.ReadDirRecursive("/vsimem/") or [])
    try:
        if way == "interrupted create":
            sizes = (0, 0, 0, 0) if vector_only else (64, 64, 1, 1)
            with pytest.raises(KeyboardInterrupt):  # also when GDAL refused
                _interrupted_create(name, dst, sizes)
        else:
            source = (
                points()
                if vector_only
                else _broken_source()
                if way == "broken source"
                else raster()
            )
            try:
                made = kiv.copy(source, dst, name, progress=cancel_at(2))
            except (error.GDALError, ValueError):
                pass
            else:  # nothing to cancel or to fail: a true copy, then
                made.close()
                assert gdal.OpenEx(dst) is not None
                return
        assert snapshot(folder) == before
    finally:
        gdal.Unlink("/vsimem/kiv_test_sweep_bad.tif")
    assert set(gdal.ReadDirRecursive("/vsimem/") or []) <= memory


# --- the source stays open for the whole copy -------------------------------------


CLOSE_IN_CALLBACK = textwrap.dedent("""
    import os, sys
    import numpy as np
    from osgeo import gdal, ogr
    import kiv

    os.chdir(sys.argv[1])
    made = gdal.GetDriverByName("GTiff").Create("s.tif", 512, 512, 1)
    made.GetRasterBand(1).WriteArray((np.arange(512 * 512) % 251).reshape(512, 512))
    made = None
    reference = gdal.Open("s.tif")
    expected = reference.GetRasterBand(1).Checksum()
    reference = None
    for where in ("file", "memory"):
        s = kiv.RasterDriver("GTiff").open("s.tif")
        if where == "memory":
            s = kiv.copy(s, None, "GTiff")
        copy = kiv.copy(s, "o.tif", "GTiff", progress=lambda f: s.close())
        print(where, s.closed, copy.handle.GetRasterBand(1).Checksum() == expected)
        copy.close()
    made = gdal.GetDriverByName("GPKG").Create("v.gpkg", 0, 0, 0, gdal.GDT_Unknown)
    layer = made.CreateLayer("pts", None, ogr.wkbPoint)
    for i in range(500):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} 1)"))
        layer.CreateFeature(feature)
    feature = layer = made = None
    s = kiv.VectorDriver("GPKG").open("v.gpkg")
    copy = kiv.copy(s, "v.geojson", "GeoJSON", progress=lambda f: s.close())
    print("vector", s.closed, copy.handle.GetLayer(0).GetFeatureCount())
    copy.close()
    print(sorted(os.listdir(".")), gdal.ReadDirRecursive("/vsimem/"))
""")


def test_a_callback_that_closes_the_source_cannot_crash_the_copy(tmp_path):
    """The copy holds the source open: GDAL would read freed memory (a crash,
    with a partial file left)."""
    done = subprocess.run(
        [sys.executable, "-c", CLOSE_IN_CALLBACK, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "file True True",
        "memory True True",
        "vector True 500",
        "['o.tif', 's.tif', 'v.geojson', 'v.gpkg'] None",
    ]


def test_a_failed_copy_into_an_empty_memory_folder_leaves_it_empty():
    """GDAL lists an empty folder in memory as none: what a failed copy wrote there
    must still go."""
    source = points()
    folder = f"/vsimem/kiv-test-empty-{os.getpid()}"
    gdal.Mkdir(folder, 0o755)
    try:
        # S57 cannot take a layer of its own choosing: GDAL refuses after writing.
        with pytest.raises(error.GDALError):
            kiv.copy(source, f"{folder}/out.000", "S57")
        assert not gdal.ReadDirRecursive(folder)
    finally:
        gdal.RmdirRecursive(folder)


# --- datasets without files are never looked for at a path --------------------------


@pytest.mark.parametrize("name", ["MEM", "Memory"])
def test_a_copy_without_files_named_as_a_file_is_no_business_of_that_file(
    tmp_path, name
):
    """A MEM dataset's path is only a name: a copy named after an existing file (the
    source itself, or another dataset) is the copy, and the file stays as it was."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"GDAL has no {name}")
    vector = gdal.GetDriverByName(name).GetMetadataItem("DCAP_RASTER") != "YES"
    source = tmp_path / ("points.gpkg" if vector else "dem.tif")
    other = tmp_path / ("other.gpkg" if vector else "other.tif")
    if vector:
        gdal.VectorTranslate(str(source), points(3), format="GPKG")
        gdal.VectorTranslate(str(other), points(7, name="other"), format="GPKG")
    else:
        gdal.GetDriverByName("GTiff").CreateCopy(str(source), raster(4))
        gdal.GetDriverByName("GTiff").CreateCopy(str(other), raster(9, bands=2))
    before = snapshot(tmp_path)
    for out in (source, other):
        copied = kiv.copy(source, out, name)
        try:
            assert copied.driver_name == name
            if vector:
                assert copied.layer_count == 1
                assert copied.handle.GetLayer(0).GetFeatureCount() == 3
                copied.create_layer("written_into_the_copy", "Point")
            else:
                assert (copied.xsize, copied.band_count) == (4, 1)
        finally:
            copied.close()
    assert snapshot(tmp_path) == before


# --- an existing folder is written into only by drivers that write folders ----------


def _extension(d):
    """The first extension GDAL names for the driver's files, or ""."""
    listed = d.GetMetadataItem("DMD_EXTENSION") or d.GetMetadataItem("DMD_EXTENSIONS")
    return (listed or "").split(" ")[0]


def _raster_only(name):
    """Whether GDAL's driver writes neither vector layers nor multidimensional
    rasters (kiv's rule for a driver that writes no folders)."""
    d = gdal.GetDriverByName(name)
    keys = ("DCAP_VECTOR", "DCAP_MULTIDIM_RASTER", "DCAP_CREATE_MULTIDIMENSIONAL")
    return not any(_yes(d, key) for key in keys)


FOLDER_WRITES = {
    "kiv.create": lambda name, out, source: kiv.create(name, out, 8, 8, 1),
    "kiv.copy": lambda name, out, source: kiv.copy(source, out, name),
    "RasterDriver.create": lambda name, out, source: kiv.RasterDriver(name).create(
        str(out), 8, 8, 1, "Byte"
    ),
}


@pytest.mark.parametrize("way", FOLDER_WRITES)
@pytest.mark.parametrize("name", ["ILWIS", "GTiff", "COG", "PNG", "ENVI"])
def test_a_folder_given_to_a_driver_of_files_is_refused_before_gdal(
    tmp_path, monkeypatch, name, way
):
    """GDAL would take the folder's path for its file's: ILWIS then loops for ever,
    others fail or write beside it. GDAL is never asked, and the folder (named as
    the driver's file would be) stays as it was."""
    d = gdal.GetDriverByName(name)
    creates = _yes(d, "DCAP_CREATE")
    if way != "kiv.copy" and not creates:
        pytest.skip(f"{name} writes only by copying")
    assert _raster_only(name)
    extension = _extension(d)
    folder = tmp_path / f"x.{extension}" if extension else tmp_path / "x"
    folder.mkdir()
    (folder / "keep.txt").write_text("the user's")
    before = snapshot(tmp_path)
    kiv.RasterDriver(name)  # the driver module learns the binding's handles first
    source = raster(8)
    asked = []
    for fun in ("Driver_Create", "Driver_CreateCopy"):

        def stand_in(*args, _name=fun):
            asked.append(_name)

        stand_in.__name__ = fun  # the package's safe write knows GDAL's by name
        monkeypatch.setattr(base._gdal, fun, stand_in)
    for out in (folder, f"{folder}/"):
        with pytest.raises(error.GDALError, match="is a folder"):
            FOLDER_WRITES[way](name, out, source)
    assert asked == []
    assert snapshot(tmp_path) == before


ILWIS_FOLDER = textwrap.dedent("""
    import sys, warnings
    warnings.simplefilter("ignore")
    import kiv
    source = kiv.create("MEM", None, 8, 8, 1)
    for write in (
        lambda: kiv.create("ILWIS", sys.argv[1], 8, 8, 1),
        lambda: kiv.copy(source, sys.argv[1], "ILWIS"),
    ):
        try:
            write().close()
            print("written")
        except kiv.GDALError as exc:
            print("refused", "is a folder" in str(exc))
""")


def test_ilwis_given_a_folder_returns(tmp_path):
    """GDAL's own ILWIS given an existing folder never returns."""
    folder = tmp_path / "x.mpr"
    folder.mkdir()
    done = subprocess.run(
        [sys.executable, "-c", ILWIS_FOLDER, str(folder)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["refused True", "refused True", ""]
    assert sorted(os.listdir(tmp_path)) == ["x.mpr"] and not os.listdir(folder)


INTO_FOLDER = textwrap.dedent("""
    import os, sys
    from osgeo import gdal
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    name, folder = sys.argv[1], sys.argv[2]
    d = gdal.GetDriverByName(name)
    if d.GetMetadataItem("DCAP_CREATE") == "YES":
        made = d.Create(folder, 8, 8, 1, gdal.GDT_Byte)
    else:
        source = gdal.GetDriverByName("MEM").Create("", 8, 8, 1)
        source.SetGeoTransform((2, 0.1, 0, 49, 0, -0.1))
        made = d.CreateCopy(folder, source)
    made = None
    print(sorted(os.listdir(folder)))
""")


def _into_folder(name, top):
    """What GDAL's own write with ``name`` leaves in an existing folder given as its
    destination; None when GDAL does not return."""
    d = gdal.GetDriverByName(name)
    extension = _extension(d)
    folder = os.path.join(top, name.replace(" ", "_"), "x." + extension)
    os.makedirs(folder)
    try:
        done = subprocess.run(
            [sys.executable, "-c", INTO_FOLDER, name, folder],
            capture_output=True,
            text=True,
            timeout=10,
        )
    except subprocess.TimeoutExpired:  # killed: GDAL wrote nothing it finished
        return None
    return done.stdout.strip()


@pytest.mark.slow
def test_no_driver_refused_a_folder_writes_into_one(tmp_path):
    """kiv's rule against what the installed GDAL does: every writer that writes
    neither vector layers nor multidimensional rasters, given an existing empty
    folder, writes nothing into it (it fails, writes beside it, or never returns)."""
    from concurrent.futures import ThreadPoolExecutor

    from kiv._algos.geo.transaction import writes_into_folders

    names = [n for n in _file_writers() if _raster_only(n)]
    assert names and not any(writes_into_folders(n) for n in names)
    assert writes_into_folders("ESRI Shapefile") and writes_into_folders("MEM")
    with ThreadPoolExecutor(2) as pool:
        found = pool.map(lambda n: _into_folder(n, tmp_path), names)
        seen = dict(zip(names, found, strict=True))
    wrote = {n: s for n, s in seen.items() if s not in (None, "[]", "")}
    assert wrote == {}


MEMORY_FOLDER_WRITES = {
    "copy": lambda out: kiv.copy(raster(8), out, "MBTiles"),
    "create": lambda out: kiv.create("MBTiles", out, 8, 8, 1),
}


@pytest.mark.parametrize("slash", ["", "/"], ids=["plain", "slash"])
@pytest.mark.parametrize("way", MEMORY_FOLDER_WRITES)
def test_a_file_made_in_place_of_a_memory_folder_is_undone(way, slash):
    """In GDAL's memory file system MBTiles makes its database at the path of the
    existing folder it is given, in the folder's place: no write keeps that, and the
    folder is listed again with its files."""
    top = f"/vsimem/kiv-test-in-place-{os.getpid()}"
    gdal.Mkdir(top, 0o755)
    gdal.FileFromMemBuffer(f"{top}/keep", b"keeps the top listed")
    gdal.Mkdir(f"{top}/x.tif", 0o755)
    gdal.FileFromMemBuffer(f"{top}/x.tif/points.shp", b"the user's data")
    try:
        before = gdal.ReadDirRecursive(top)
        # Refused by kiv once GDAL made the file, or by GDAL itself (3.10 on
        # "cannot create" the path given with its slash).
        with pytest.raises(error.GDALError):
            MEMORY_FOLDER_WRITES[way](f"{top}/x.tif{slash}")
        assert gdal.ReadDirRecursive(top) == before
        assert gdal.VSIStatL(f"{top}/x.tif").IsDirectory()
    finally:
        gdal.RmdirRecursive(top)


# --- what a failed or interrupted create or copy made goes, and only that -------------


def test_failed_create_leaves_nothing(tmp_path, no_memory_left):
    """GDAL refusing after it started the file: the file is removed."""
    for out in (tmp_path / "x.tif", None):  # refused by every GDAL, in its words
        with pytest.raises(error.GDALError):
            kiv.create(
                "GTiff",
                out,
                256,
                256,
                1,
                "Byte",
                options={"TILED": "YES", "BLOCKXSIZE": "100"},
            )
    assert os.listdir(tmp_path) == []


def test_failed_create_keeps_an_untouched_file(tmp_path):
    """A create that fails before writing leaves what was there before."""
    (tmp_path / "x.tif").write_bytes(b"keep me")
    with pytest.raises(error.GDALError):
        kiv.create("GTiff", tmp_path / "x.tif", -1, 4, 1)
    assert (tmp_path / "x.tif").read_bytes() == b"keep me"


def test_interrupted_create_removes_what_it_made(tmp_path, no_memory_left):
    """Ctrl-C while GDAL creates: the dataset is closed and removed, then the
    KeyboardInterrupt comes."""

    def Driver_Create(*args):  # noqa: N802 - stands in for the binding's function
        made = _gdal.Driver_Create(*args)
        signal.raise_signal(signal.SIGINT)
        return made

    for path in (str(tmp_path / "big.tif"), base.mem_temp_path("tif")):
        with pytest.raises(KeyboardInterrupt):
            base.call_gdal_fun(
                Driver_Create, _gdal.GetDriverByName("GTiff"), path, 64, 64, 1, 1, []
            )
    assert os.listdir(tmp_path) == []


def test_a_ctrl_c_noted_once_the_create_is_in_place_is_not_lost(tmp_path, monkeypatch):
    """A Ctrl-C that comes after the create's last look (while its files are put
    in place) still raises: the complete dataset stays, and is closed."""
    from kiv._algos.geo import transaction

    commit = transaction.Transaction.commit

    def late(self):
        commit(self)
        signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(transaction.Transaction, "commit", late)
    path = str(tmp_path / "late.tif")
    with pytest.raises(KeyboardInterrupt):
        base.call_gdal_fun(
            _gdal.Driver_Create, _gdal.GetDriverByName("GTiff"), path, 8, 8, 1, 1, []
        )
    assert gdal.Open(path).RasterXSize == 8


@pytest.mark.parametrize("out", ["c.tif", None])
def test_copy_interrupted_or_failing_in_progress_leaves_nothing(
    tmp_path, out, no_memory_left
):
    write_raster(tmp_path / "src.tif", size=256)
    dst = None if out is None else tmp_path / out

    def interrupt(done):
        signal.raise_signal(signal.SIGINT)

    def fail(done):
        raise LookupError("stop here")

    with pytest.raises(KeyboardInterrupt):
        kiv.copy(tmp_path / "src.tif", dst, "COG", progress=interrupt)
    with pytest.raises(LookupError, match="stop here"):
        kiv.copy(tmp_path / "src.tif", dst, "COG", progress=fail)
    assert os.listdir(tmp_path) == ["src.tif"]


FULL_DISK = """
import os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails, EFBIG
import kiv
from osgeo import gdal
gdal.DontUseExceptions()  # said, as GDAL 3.9 and later ask of their callers
os.chdir(sys.argv[1])
src = gdal.GetDriverByName("MEM").Create("", 512, 512, 1)
src.GetRasterBand(1).Fill(9)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
try:
    kiv.copy(src, "full.tif", "GTiff")
except kiv._algos.geo.error.GDALError as exc:
    print("refused:", exc)
print(sorted(os.listdir(".")))
"""


def test_copy_to_a_full_disk_fails_and_leaves_nothing(tmp_path):
    """A disk that fills while GDAL writes the copy: GDAL's error, no partial file."""
    done = subprocess.run(
        [sys.executable, "-c", FULL_DISK, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    refused, listing = done.stdout.splitlines()
    # GDAL says so while copying (later GDALs) or when the copy is written out.
    assert refused.startswith("refused: ") and "full.tif" in refused
    assert listing == "[]"
    # GDAL 3.13 writes blocks in a thread of its own, whose libtiff errors reach
    # GDAL's default handler (stderr) and not the caller's: nothing else may.
    assert all("File too large" in line for line in done.stderr.splitlines())


MEMORY_FAILURES = {
    # ISCE writes its files, then refuses a raster without bands.
    "create": lambda out: kiv.create("ISCE", out + ".tif", 7, 7, 0),
    # S57 cannot take a layer of its own choosing: GDAL refuses after writing.
    "copy": lambda out: kiv.copy(points(), out + ".000", "S57"),
}


@pytest.mark.parametrize("below", ["no folder", "a file"])
@pytest.mark.parametrize("way", MEMORY_FAILURES)
def test_a_failed_write_below_no_memory_folder_leaves_nothing(way, below):
    """GDAL's memory file system writes a path below no folder, or below a file,
    all the same: what a failed write made there goes too."""
    top = f"/vsimem/kiv-test-no-folder-{os.getpid()}"
    if below == "a file":
        gdal.FileFromMemBuffer(top, b"the user's")
    try:
        with pytest.raises(error.GDALError):
            MEMORY_FAILURES[way](f"{top}/out")
        assert not gdal.ReadDir(top)
        if below == "a file":
            assert gdal.VSIStatL(top).size == len(b"the user's")
    finally:
        gdal.RmdirRecursive(top)
        gdal.Unlink(top)
