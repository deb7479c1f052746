"""``kiv-drivers advise``: a table, JSON, an HTML page, and --apply."""

import json
import os

import pytest
from osgeo import gdal

GEOID = "/usr/share/proj/egm96_15.gtx"


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    if not os.path.exists(GEOID):
        pytest.skip("proj-data's geoid grid is not installed")
    path = tmp_path_factory.mktemp("cli_advise") / "geoid.tif"
    gdal.Translate(str(path), GEOID, srcWin=[600, 200, 128, 64])
    return str(path)


def test_table_by_default_and_no_progress_bar_off_a_terminal(run, small):
    done = run("advise", small, "--goal", "size")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"Advice for {small} (goal: size): GTiff ")
    assert lines[2].split()[:3] == ["#", "options", "predicted"]
    assert any(line.startswith("best: -of GTiff -co COMPRESS=") for line in lines)
    assert done.stderr == ""  # stderr is no terminal: no bar


def test_json_is_one_object_of_the_documented_shape(run, small):
    done = run("advise", small, "--json", "-q")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert {"source", "driver", "goal", "candidates", "best"} <= set(data)
    assert data["driver"] == "GTiff" and data["goal"] == "balanced"
    first = data["candidates"][0]
    assert first["options"] == data["best"] and first["rank"] == 1
    assert len(data["candidates"]) >= 20


def test_html_page_is_written_whole(run, small, tmp_path):
    out = tmp_path / "advice.html"
    out.write_text("old")
    done = run("advise", small, "--html", out, "-q")
    assert done.returncode == 0, done.stderr
    text = out.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and "<svg" in text
    assert sorted(os.listdir(tmp_path)) == ["advice.html"]  # no temporary file left


def test_apply_writes_the_file_and_tells_predicted_against_actual(run, small, tmp_path):
    out = tmp_path / "out.tif"
    done = run("advise", small, "--goal", "size", "--apply", out, "-q")
    assert done.returncode == 0, done.stderr
    last = done.stdout.splitlines()[-1]
    assert last.startswith(f"wrote {out} with GTiff ")
    assert "predicted" in last and "actual" in last
    assert out.exists()
    a, b = gdal.Open(str(out)), gdal.Open(small)
    assert a.GetRasterBand(1).Checksum() == b.GetRasterBand(1).Checksum()


def test_apply_into_a_missing_folder_fails_and_writes_nothing(run, small, tmp_path):
    done = run("advise", small, "--apply", tmp_path / "no" / "out.tif", "-q")
    assert done.returncode == 1
    assert done.stderr.startswith("kiv-drivers: error: ")
    assert sorted(os.listdir(tmp_path)) == []


@pytest.mark.parametrize(
    ("args", "code", "words"),
    [
        (["missing.tif"], 1, "cannot open the source"),
        (["{small}", "-of", "NoSuchDriver"], 1, "NoSuchDriver"),
        (["{small}", "--max-error", "-1"], 2, "must be 0 or more"),
        (["{small}", "--lossy", "--max-error", "1"], 2, "not allowed with"),
        (["{small}", "--goal", "tiny"], 2, "invalid choice"),
    ],
)
def test_bad_input_exit_codes(run, small, tmp_path, args, code, words):
    args = [a.format(small=small) for a in args]
    if args[0] == "missing.tif":
        args[0] = str(tmp_path / "missing.tif")
    done = run("advise", *args, "-q")
    assert done.returncode == code
    last = done.stderr.strip().splitlines()[-1]
    assert words in last
    if code == 1:  # a failure is one line; bad usage comes with the usage
        assert done.stderr.count("\n") == 1 and last.startswith("kiv-drivers: error: ")


def test_vector_file_gets_writers_with_their_losses(run, tmp_path):
    from osgeo import ogr

    path = tmp_path / "pts.gpkg"
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(str(path))
    layer = ds.CreateLayer("pts", None, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("a_long_field_name_here", ogr.OFTString))
    for i in range(5):
        f = ogr.Feature(layer.GetLayerDefn())
        f["a_long_field_name_here"] = str(i)
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i})"))
        layer.CreateFeature(f)
    ds = None
    done = run("advise", path, "--json", "-q", "-of", "GPKG", "-of", "ESRI Shapefile")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    drivers = {c["driver"] for c in data["candidates"]}
    assert drivers == {"GPKG", "ESRI Shapefile"}
    shp = [c for c in data["candidates"] if c["driver"] == "ESRI Shapefile"]
    assert all(any("truncated" in loss for loss in c["losses"]) for c in shp)
    assert data["driver"] == "GPKG"


def test_apply_onto_an_existing_file_replaces_it_whole(run, small, tmp_path):
    out = tmp_path / "out.tif"
    out.write_bytes(b"the user's old file")
    done = run("advise", small, "--goal", "size", "--apply", out, "-q")
    assert done.returncode == 0, done.stderr
    assert (
        gdal.Open(str(out)).GetRasterBand(1).Checksum()
        == gdal.Open(small).GetRasterBand(1).Checksum()
    )
    # Nothing set aside is left: the folder holds what GDAL's own copy leaves (the
    # .aux.xml of the source's nodata, with later GDAL releases).
    beside = tmp_path / "gdal"
    beside.mkdir()
    gdal.GetDriverByName("GTiff").CreateCopy(
        str(beside / "out.tif"), gdal.Open(small)
    ).FlushCache()
    assert sorted(os.listdir(tmp_path)) == sorted(["gdal", *os.listdir(beside)])
