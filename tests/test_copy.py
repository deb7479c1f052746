"""kiv.copy against the real GDAL: vector and raster sources, options as GDAL's
lists, progress callbacks of either form, cancels, refusals before GDAL."""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

import numpy as np
import pytest
from conftest import registry_flag, write_points, write_raster
from osgeo import gdal, ogr, osr

import kiv
from kiv import options as option_checks
from kiv._algos.geo import error


def registered(name):
    return gdal.GetDriverByName(name) is not None


def needs(name):
    return pytest.mark.skipif(not registered(name), reason=f"GDAL has no {name}")


def wgs84():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def raster(size=64, dtype=gdal.GDT_Byte):
    ds = gdal.GetDriverByName("MEM").Create("", size, size, 1, dtype)
    ds.SetGeoTransform([6, 1 / size, 0, 46, 0, -1 / size])
    ds.SetSpatialRef(wgs84())
    ds.GetRasterBand(1).WriteArray((np.arange(size * size) % 200).reshape(size, size))
    return ds


def points(path=None, count=3, driver="GPKG"):
    """Points with a text field, in a GeoPackage at ``path`` (or in memory)."""
    if path is None:
        driver, path = "Memory", ""
    ds = gdal.GetDriverByName(driver).Create(str(path), 0, 0, 0, gdal.GDT_Unknown)
    layer = ds.CreateLayer("pts", wgs84(), ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i in range(count):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", f"n{i}")
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} 45)"))
        layer.CreateFeature(feature)
    if path:
        ds = None
        return str(path)
    return ds


def feature_count(path):
    ds = gdal.OpenEx(str(path), gdal.OF_VECTOR)
    count = sum(ds.GetLayer(i).GetFeatureCount() for i in range(ds.GetLayerCount()))
    ds = None
    return count


# --- vector sources ---------------------------------------------------------------


@pytest.mark.parametrize("name", ["GPKG", "SQLite"])
def test_vector_data_reaches_the_databases(tmp_path, name):
    """GDAL's CreateCopy writes rasters only to these; the vector translation
    writes the layers."""
    if not registered(name):
        pytest.skip(f"GDAL has no {name}")
    source = points(tmp_path / "src.gpkg")
    out = tmp_path / f"out.{name.lower()}"
    with kiv.copy(source, out, name) as made:
        assert made.layer_count == 1
        assert made.driver_name == name
    assert feature_count(out) == 3


@pytest.mark.parametrize("name", ["MEM", "VRT"])
def test_vector_data_to_a_driver_of_rasters_is_refused(tmp_path, name):
    """Never a silent empty dataset; nothing made, in memory or on disk."""
    d = gdal.GetDriverByName(name)
    if d is None or d.GetMetadataItem("DCAP_VECTOR") == "YES":
        pytest.skip(f"{name} writes vector data with this GDAL")
    before = set(gdal.ReadDirRecursive("/vsimem/") or [])
    with pytest.raises(ValueError, match=name):
        kiv.copy(points(), None, name)
    with pytest.raises(ValueError, match=name):
        kiv.copy(points(), tmp_path / "out", name)
    assert os.listdir(tmp_path) == []
    assert set(gdal.ReadDirRecursive("/vsimem/") or []) == before


@needs("CSV")
def test_layer_options_reach_the_layers(tmp_path):
    """CSV keeps the geometry only when asked (GEOMETRY=AS_WKT), as a mapping or as
    GDAL's list; a layer option the driver does not take is refused first."""
    source = points(tmp_path / "src.gpkg")
    for given in ({"GEOMETRY": "AS_WKT"}, ["GEOMETRY=AS_WKT"]):
        out = tmp_path / "out.csv"
        kiv.copy(source, out, "CSV", layer_options=given).close()
        # The geometry comes first, as WKT; its column is named "WKT" or, in later
        # GDAL releases, after the source's geometry column.
        header, first = list(csv.reader(out.read_text().splitlines()))[:2]
        assert header[1:] == ["name"] and first[0] == "POINT (0 45)", (header, first)
        out.unlink()
    with pytest.raises(option_checks.OptionError, match="GEOMETRI"):
        kiv.copy(source, out, "CSV", layer_options={"GEOMETRI": "AS_WKT"})
    with pytest.raises(ValueError, match="layer_options"):
        kiv.copy(
            raster(), tmp_path / "r.tif", "GTiff", layer_options={"GEOMETRY": "AS_WKT"}
        )
    assert sorted(os.listdir(tmp_path)) == ["src.gpkg"]


def test_a_copy_of_rasters_and_layers_keeps_both(tmp_path):
    """A GeoPackage of both kinds copies whole; to GeoJSON the rasters are named as
    left out."""
    source = str(tmp_path / "src.gpkg")
    first = gdal.GetDriverByName("GPKG").CreateCopy(
        source, raster(32), options=["RASTER_TABLE=dem"]
    )
    first.FlushCache()
    first = None
    both = gdal.OpenEx(source, gdal.OF_UPDATE | gdal.OF_RASTER | gdal.OF_VECTOR)
    layer = both.CreateLayer("pts", wgs84(), ogr.wkbPoint)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (6.5 45.5)"))
    layer.CreateFeature(feature)
    layer = feature = both = None
    with kiv.copy(source, tmp_path / "out.gpkg", "GPKG") as made:
        assert (made.band_count, made.layer_count) == (1, 1)
    with pytest.warns(error.GDALWarning, match="leaves out 1 raster band"):
        with kiv.copy(source, tmp_path / "out.geojson", "GeoJSON") as made:
            assert (made.band_count, made.layer_count) == (0, 1)


# --- options as GDAL's list ---------------------------------------------------------


def test_options_as_gdals_list(tmp_path):
    with kiv.copy(
        raster(), tmp_path / "a.tif", "GTiff", options=["COMPRESS=DEFLATE", "TILED=YES"]
    ) as made:
        structure = made.handle.GetMetadata("IMAGE_STRUCTURE")
        assert structure["COMPRESSION"] == "DEFLATE"
    with kiv.create(
        "GTiff", tmp_path / "b.tif", 16, 16, 1, options=["COMPRESS=LZW"]
    ) as made:
        made.handle.GetRasterBand(1).Fill(1)
    reference = gdal.Open(str(tmp_path / "b.tif"))
    assert reference.GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "LZW"
    reference = None
    with pytest.raises(option_checks.OptionError, match="COMPRES"):
        kiv.copy(raster(), tmp_path / "c.tif", "GTiff", options=["COMPRES=LZW"])
    for bad in (["COMPRESS"], ["=LZW"]):
        with pytest.raises(ValueError, match="NAME=VALUE"):
            kiv.copy(raster(), tmp_path / "c.tif", "GTiff", options=bad)
        with pytest.raises(ValueError, match="NAME=VALUE"):
            kiv.create("GTiff", tmp_path / "c.tif", 4, 4, 1, options=bad)
    assert sorted(os.listdir(tmp_path)) == ["a.tif", "b.tif"]


# --- progress and cancel ------------------------------------------------------------


def test_a_progress_callback_in_gdals_form(tmp_path):
    seen = []

    def gdal_form(complete, message, data):
        seen.append((complete, message, data))

    kiv.copy(raster(256), tmp_path / "a.tif", "GTiff", progress=gdal_form).close()
    assert seen[-1][0] == 1.0
    assert all(isinstance(message, (str, type(None))) for _, message, _ in seen)
    with pytest.raises(TypeError, match="complete, message, data"):
        kiv.copy(raster(), tmp_path / "b.tif", "GTiff", progress=lambda a, b: True)
    assert os.listdir(tmp_path) == ["a.tif"]


@pytest.mark.parametrize(
    "said", [0, np.bool_(False), "", []], ids=["0", "numpy-False", "empty-text", "[]"]
)
def test_any_false_value_cancels(tmp_path, said):
    with pytest.raises(error.CopyCancelled):
        kiv.copy(raster(256), tmp_path / "a.tif", "GTiff", progress=lambda f: said)
    assert os.listdir(tmp_path) == []
    kiv.copy(raster(256), tmp_path / "b.tif", "GTiff", progress=lambda f: None).close()
    assert os.listdir(tmp_path) == ["b.tif"]


def test_a_cancel_carries_no_internal_error(tmp_path):
    with pytest.raises(error.CopyCancelled) as info:
        kiv.copy(raster(256), tmp_path / "a.tif", "GTiff", progress=lambda f: False)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    shown = "".join(traceback.format_exception(info.value))
    assert "During handling" not in shown and "direct cause" not in shown


@needs("netCDF")
def test_a_cancel_at_the_last_report_cancels(tmp_path):
    """netCDF goes on when told to stop at its 100 % report; the copy does not."""
    seen = []

    def stop_at_the_end(complete):
        seen.append(complete)
        return complete < 1.0

    with pytest.raises(error.CopyCancelled):
        kiv.copy(raster(), tmp_path / "a.nc", "netCDF", progress=stop_at_the_end)
    assert seen[-1] == 1.0
    assert os.listdir(tmp_path) == []


# --- refusals before GDAL -----------------------------------------------------------


WRITES = [
    ("GTiff", "create"),
    ("COG", "copy"),
    ("PNG", "copy"),
    ("GPKG", "create"),
    ("GeoJSON", "copy"),
    ("netCDF", "create"),
    ("ESRI Shapefile", "create"),
]


def source_for(name):
    vector_only = gdal.GetDriverByName(name).GetMetadataItem("DCAP_RASTER") != "YES"
    return points() if vector_only else raster()


def write(name, how, path, source):
    if how == "create":
        sizes = (4, 4, 1) if source.RasterCount else (0, 0, 0)
        return kiv.create(name, path, *sizes)
    return kiv.copy(source, path, name)


@pytest.mark.parametrize("name, how", WRITES)
def test_a_missing_folder_is_refused_before_gdal_for_every_driver(
    tmp_path, monkeypatch, name, how
):
    if not registered(name):
        pytest.skip(f"GDAL has no {name}")
    from kiv._algos.geo import base

    source = source_for(name)
    asked = []
    writers = (
        "Driver_Create",
        "Driver_CreateCopy",
        "wrapper_GDALVectorTranslateDestName",
    )
    for fun in writers:
        real = getattr(base._gdal, fun)
        monkeypatch.setattr(
            base._gdal, fun, lambda *a, _f=real, _n=fun: asked.append(_n) or _f(*a)
        )
    path = tmp_path / "missing" / "out.x"
    with pytest.raises(error.MissingFolderError, match="missing"):
        write(name, how, path, source)
    assert asked == []
    assert os.listdir(tmp_path) == []


READ_ONLY = """
import os, sys
import kiv
from osgeo import gdal, ogr
from kiv._algos.geo import error
sys.path.insert(0, sys.argv[2])
from test_copy import WRITES, registered, source_for, write
for name, how in WRITES:
    if not registered(name):
        continue
    try:
        write(name, how, os.path.join(sys.argv[1], "out.x"), source_for(name))
        print(name, "written")
    except error.ReadOnlyError as exc:
        print(name, "refused", isinstance(exc, PermissionError))
    except Exception as exc:
        print(name, type(exc).__name__, exc)
print(os.listdir(sys.argv[1]))
"""


def test_a_folder_that_may_not_be_written_is_refused_for_every_driver():
    folder = tempfile.mkdtemp(prefix="kiv-read-only-")
    os.chmod(folder, 0o555)
    command = [sys.executable, "-c", READ_ONLY, folder, os.path.dirname(__file__)]
    if os.geteuid() == 0:  # the superuser writes anywhere: ask as another user
        if not shutil.which("setpriv"):
            pytest.skip("runs a process as another user")
        command = [
            "setpriv",
            "--reuid=65534",
            "--regid=65534",
            "--clear-groups",
            *command,
        ]
    try:
        done = subprocess.run(
            command,
            capture_output=True,
            text=True,
            timeout=120,
            cwd="/",
            env={**os.environ, "HOME": "/"},
        )
        if done.returncode != 0 and "No module named" in done.stderr:
            pytest.skip("another user cannot import this checkout's kiv")
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[-1] == "[]"
        refused = [line for line in lines[:-1] if line.endswith("refused True")]
        assert refused == lines[:-1] and refused
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_a_gdal_message_that_is_not_utf8_is_no_error(tmp_path):
    """MapInfo says how it renames a field "é" with half of its UTF-8 bytes: the
    binding cannot read that message, and it must not break the copy or the close."""
    code = f"""
import os, warnings
from osgeo import ogr
import kiv
warnings.simplefilter("ignore")
ds = kiv.create("MapInfo File", os.path.join({str(tmp_path)!r}, "a.tab"))
ds.create_layer("roads", "LineString").CreateField(ogr.FieldDefn("é"))
ds.close()
source = os.path.join({str(tmp_path)!r}, "s.gpkg")
with kiv.create("GPKG", source) as ds:
    layer = ds.create_layer("roads", "Point", 4326)
    layer.CreateField(ogr.FieldDefn("é"))
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
    layer.CreateFeature(feature)
out = kiv.copy(source, os.path.join({str(tmp_path)!r}, "out.tab"), "MapInfo File")
print(out.layer_count)
out.close()
"""
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1"]


# --- every copy-only writer, any source, progress, refusals ---------------------------


def copy_only_drivers():
    names = []
    for i in range(gdal.GetDriverCount()):
        name = gdal.GetDriver(i).ShortName
        if (
            registry_flag(name, "DCAP_CREATECOPY")
            and registry_flag(name, "DCAP_RASTER")
            and not registry_flag(name, "DCAP_CREATE")
            and registry_flag(name, "DCAP_VIRTUALIO")
        ):
            names.append(name)
    return names


@pytest.mark.parametrize("name", copy_only_drivers())
def test_copy_writes_every_copy_only_format(name, tmp_path, no_memory_left):
    """Each copy-only raster writer takes a small Byte raster or refuses it with
    GDAL's own words; nothing is left in either case."""
    write_raster(tmp_path / "src.tif", size=16)
    try:
        ds = kiv.copy(str(tmp_path / "src.tif"), None, name)
    except error.GDALError as exc:
        assert str(exc)
    except ValueError as exc:  # a service's driver: no file to make in memory
        assert registry_flag(name, "DMD_CONNECTION_PREFIX") or "service" in str(exc)
    else:
        with ds:
            assert ds.handle is not None


@pytest.mark.parametrize("kind", ["path", "GeoDatabase", "gdal.Dataset"])
def test_copy_takes_any_source(kind, tmp_path):
    write_raster(tmp_path / "src.tif", size=16)
    source = {
        "path": tmp_path / "src.tif",
        "GeoDatabase": kiv.RasterDriver().open(str(tmp_path / "src.tif")),
        "gdal.Dataset": gdal.Open(str(tmp_path / "src.tif")),
    }[kind]
    with kiv.copy(
        source, tmp_path / "out.tif", "COG", options={"compress": "deflate"}
    ) as ds:
        assert ds.handle.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") == "DEFLATE"
        original = gdal.Open(str(tmp_path / "src.tif"))
        assert (
            ds.handle.GetRasterBand(1).Checksum()
            == original.GetRasterBand(1).Checksum()
        )


def test_copy_of_a_vector_dataset(tmp_path, no_memory_left):
    write_points(tmp_path / "pts.shp", count=3)
    with kiv.copy(tmp_path / "pts.shp", tmp_path / "pts.geojson", "GeoJSON"):
        pass
    copied = gdal.OpenEx(str(tmp_path / "pts.geojson"))
    assert copied.GetLayer(0).GetFeatureCount() == 3


def test_copy_reports_progress_and_can_be_cancelled(tmp_path):
    write_raster(tmp_path / "src.tif", size=256)
    seen = []
    with kiv.copy(
        tmp_path / "src.tif", tmp_path / "a.tif", "GTiff", progress=seen.append
    ):
        pass
    assert seen and seen == sorted(seen) and seen[-1] == 1.0
    with pytest.raises(error.CopyCancelled, match="b.tif.*cancelled"):
        kiv.copy(
            tmp_path / "src.tif",
            tmp_path / "b.tif",
            "GTiff",
            progress=lambda done: done < 0.5,
        )
    assert sorted(os.listdir(tmp_path)) == ["a.tif", "src.tif"]


def test_copy_refusals(tmp_path, no_memory_left):
    write_raster(tmp_path / "f.tif", dtype=gdal.GDT_Float32)
    with pytest.raises(error.GDALError, match="missing.tif"):
        kiv.copy(tmp_path / "missing.tif", None, "PNG")
    with pytest.raises(option_checks.OptionError):
        kiv.copy(tmp_path / "f.tif", tmp_path / "o.png", "PNG", options={"ZLEVL": "9"})
    if gdal.GetDriverByName("JPEG") is not None:  # a strict copy: GDAL's refusal
        with pytest.raises(error.GDALError):
            kiv.copy(tmp_path / "f.tif", tmp_path / "o.jpg", "JPEG")
    assert os.listdir(tmp_path) == ["f.tif"]


EMPTY_PATH = """
import kiv
from osgeo import gdal
source = kiv.create("MEM", None, 4, 4, 1)
names = ["GTiff", "GeoJSON"]
ili = gdal.GetDriverByName("Interlis 1")
if ili is not None and ili.GetMetadataItem("DCAP_CREATE") == "YES":
    names.append("Interlis 1")  # GDAL's own Create("") aborts the process
for name in names:
    for write in (lambda: kiv.create(name, ""), lambda: kiv.copy(source, "", name)):
        try:
            write()
            print(name, "written")
        except ValueError as exc:
            print(name, "refused", "empty path" in str(exc))
        except Exception as exc:
            print(name, type(exc).__name__)
"""


def test_an_empty_path_is_refused_before_gdal():
    """An empty text names no file (None is a dataset in memory)."""
    done = subprocess.run(
        [sys.executable, "-c", EMPTY_PATH], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines and all(line.endswith(" refused True") for line in lines), lines
