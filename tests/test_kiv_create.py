"""kiv.create on the real GDAL: dataset and layer options, memory datasets,
refusals before GDAL, missing folders; and the whole way from a fresh interpreter."""

import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest
from conftest import registry_flag
from osgeo import gdal

import kiv
from kiv import options as option_checks
from kiv._algos.geo import base, error


def test_create_gpkg_with_dataset_and_layer_options(tmp_path):
    """Dataset options reach the file, layer options the layer."""
    path = tmp_path / "roads.gpkg"
    with kiv.create("gpkg", path, options={"VERSION": "1.2"}) as ds:
        layer = ds.create_layer(
            "roads",
            "LineString",
            4326,
            options={"GEOMETRY_NAME": "shape", "spatial_index": "NO"},
        )
        assert layer.GetGeometryColumn() == "shape"
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == 10200
        assert (
            db.execute(
                "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'rtree%'"
            ).fetchone()[0]
            == 0
        )


def test_create_raster_in_memory_goes_with_its_dataset(no_memory_left):
    with kiv.create(
        "GTiff", None, 16, 8, 2, "UInt16", options={"COMPRESS": "LZW"}
    ) as ds:
        assert (ds.xsize, ds.ysize, ds.dtypes) == (16, 8, ["UInt16", "UInt16"])
        assert base.memory_folder(ds.path) is not None


def test_create_refuses_options_before_gdal(tmp_path):
    """Every problem at once, and no file made."""
    with pytest.raises(option_checks.OptionError) as info:
        kiv.create(
            "GTiff",
            tmp_path / "x.tif",
            4,
            4,
            1,
            options={"COMPRES": "LZW", "ZLEVEL": "ten"},
        )
    assert [p.name for p in info.value.problems] == ["COMPRES", "ZLEVEL"]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "name, where, exc",
    [
        ("ESRI Shapefile", "missing/x.shp", error.MissingFolderError),
        ("CSV", "missing/x.csv", error.MissingFolderError),
        ("ESRI Shapefile", "plain/x.shp", error.GDALError),
        ("GTiff", "missing/x.tif", error.GDALError),
    ],
)
def test_create_into_a_missing_folder_fails_at_create(sandbox, name, where, exc):
    """Drivers that write nothing until the first layer fail at create all the same."""
    with pytest.raises(exc, match=os.path.basename(where)):
        kiv.create(name, sandbox / where, 4, 4, 1 if name == "GTiff" else 0)
    assert sorted(os.listdir(sandbox)) == ["locked", "plain"]


def test_create_refuses_copy_only_and_services():
    copy_only = [
        gdal.GetDriver(i).ShortName
        for i in range(gdal.GetDriverCount())
        if registry_flag(gdal.GetDriver(i).ShortName, "DCAP_CREATECOPY")
        and not registry_flag(gdal.GetDriver(i).ShortName, "DCAP_CREATE")
    ]
    for name in copy_only[:3]:
        with pytest.raises(ValueError, match="kiv.copy"):
            kiv.create(name, None, 1, 1, 1)
    if gdal.GetDriverByName("PostgreSQL") is not None:
        with pytest.raises(ValueError, match="service"):
            kiv.create("PostgreSQL", None)


def test_writing_in_a_fresh_interpreter(tmp_path):
    """The whole way, from a process that has done nothing else."""
    code = textwrap.dedent(f"""
        import kiv, os
        os.chdir({str(tmp_path)!r})
        with kiv.create("GTiff", "a.tif", 8, 8, 1) as ds:
            ds.handle.GetRasterBand(1).Fill(3)
        with kiv.copy("a.tif", "a.png", "PNG") as ds:
            print(ds.driver_name, ds.handle.GetRasterBand(1).Checksum())
        with kiv.create("GPKG", "v.gpkg") as ds:
            print(ds.create_layer("x", "Point", 4326).GetName())
    """)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    original = gdal.Open(str(tmp_path / "a.tif"))
    checksum = original.GetRasterBand(1).Checksum()
    assert done.stdout.split() == ["PNG", str(checksum), "x"]
    assert done.stderr == ""
