"""``kiv-drivers check --try`` and ``--gdal-args`` against the real GDAL."""

import json
import shlex
import uuid

import pytest
from conftest import ok
from osgeo import gdal, ogr

ERROR = "kiv-drivers: error: "
NOTE = "kiv-drivers: note: "


def test_try_refusal_exits_1_with_gdals_words(run):
    """Options the documentation allows but GDAL refuses (every release: a tile width
    that is no multiple of 16, in words of its own)."""
    done = run(
        "check", "--try", "GTiff", "COMPRESS=JPEG", "TILED=YES", "BLOCKXSIZE=100"
    )
    assert (done.returncode, done.stdout) == (1, "")
    lines = done.stderr.splitlines()
    assert lines and all(line.startswith(ERROR) for line in lines)
    assert any("GDAL refused" in line for line in lines)


def test_try_good_options_print_what_gdal_made(run):
    out = ok(
        run("check", "--try", "GTiff", "COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES")
    )
    assert out.splitlines() == [
        "COMPRESS=DEFLATE",
        "PREDICTOR=2",
        "TILED=YES",
        "block_size: 256 x 256",
        "compression: DEFLATE",
        "interleave: BAND",
        "predictor: 2",
        "dtype: Byte",
    ]


@pytest.mark.parametrize(
    "args, ok, dtype",
    [
        (["--dtype", "Float32", "JPEG"], False, None),
        (["--dtype", "UInt16", "--bands", "3", "WEBP"], False, None),
        (["--dtype", "Byte", "JPEG"], True, "Byte"),
        (["--dtype", "Float32", "GTiff"], True, "Float32"),
    ],
)
def test_try_is_the_copys_verdict(run, args, ok, dtype):
    """The copy-only drivers are tried as kiv.copy writes, strictly: a data type
    the format cannot hold is refused in GDAL's words, not converted."""
    name = args[-1]
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"{name} is not built in")
    done = run("check", "--try", "--json", *args)
    found = json.loads(done.stdout)
    assert (done.returncode, found["ok"], found["dtype"]) == (0 if ok else 1, ok, dtype)
    text = run("check", "--try", *args)
    if ok:
        assert text.returncode == 0 and f"dtype: {dtype}" in text.stdout.splitlines()
    else:
        assert (text.returncode, text.stdout) == (1, "")
        assert f"{name}: GDAL refused: " in text.stderr
        assert any(e in text.stderr for e in found["errors"]) and found["errors"]


def test_try_warnings_are_notes_and_json_has_everything(run):
    done = run("check", "--try", "--bands", "2", "GTiff", "PHOTOMETRIC=RGB")
    assert done.returncode == 0
    notes = done.stderr.splitlines()
    assert notes and all(n.startswith(NOTE + "GDAL: ") for n in notes)
    assert any("PHOTOMETRIC" in n for n in notes)
    done = run(
        "check", "--try", "--dtype", "float32", "GPKG", "TILE_FORMAT=JPEG", "--json"
    )
    assert done.returncode == 0
    found = json.loads(done.stdout)
    assert found["ok"] is True and found["driver"] == "GPKG"
    assert found["options"] == ["TILE_FORMAT=JPEG"]
    assert any("Float32" in w for w in found["warnings"])
    assert set(found["result"]) == {
        "block_size",
        "compression",
        "interleave",
        "predictor",
    }
    assert found["dtype"] == "Float32"
    # A refusal in JSON: everything on stdout, exit 1.
    done = run("check", "--try", "--json", "GTiff", "TILED=YES", "BLOCKXSIZE=100")
    assert done.returncode == 1
    assert json.loads(done.stdout)["ok"] is False


def test_try_layer_and_geometry(run):
    out = ok(
        run(
            "check",
            "--try",
            "--geometry",
            "MultiPolygon",
            "GPKG",
            "--layer",
            "GEOMETRY_NAME=shape",
            "FID=id",
        )
    )
    assert "geometry_column: shape" in out.splitlines()
    assert "fid_column: id" in out.splitlines()
    assert not any(line.startswith("dtype") for line in out.splitlines())


def test_try_option_named_as_a_trial_parameter(run):
    """CSV's layer option GEOMETRY is an option, not the layer's geometry type."""
    out = ok(
        run(
            "check", "--try", "--geometry", "Point", "CSV", "--layer", "GEOMETRY=AS_WKT"
        )
    )
    assert out.splitlines()[0] == "GEOMETRY=AS_WKT"


@pytest.mark.parametrize(
    "args, status, words",
    [
        (["check", "--dtype", "Byte", "GTiff"], 2, "need --try"),
        (["check", "--gdal-args", "--json", "GTiff"], 2, "give one"),
        (["check", "--try", "--dtype", "Nope", "GTiff"], 1, "Nope"),
        (["check", "--try", "--geometry", "Blob", "GPKG", "--layer"], 1, "Blob"),
        (["check", "--try", "PostgreSQL", "--layer"], 1, "connection"),
    ],
)
def test_try_bad_input(run, args, status, words):
    done = run(*args)
    assert (done.returncode, done.stdout) == (status, "")
    assert words in done.stderr


GDAL_ARGS = [
    (
        ["GTiff", "COMPRESS=LZW", "TILED=YES"],
        "-of GTiff -co COMPRESS=LZW -co TILED=YES",
        None,
    ),
    (["GTiff"], "-of GTiff", None),
    (
        ["GPKG", "--layer", "DESCRIPTION=a b's", "FID=id"],
        "-f GPKG -lco FID=id -lco 'DESCRIPTION=a b'\"'\"'s'",
        None,
    ),
    (["GPKG", "VERSION=1.2"], "-of GPKG -co VERSION=1.2", "-dsco, after -f GPKG"),
    (["SQLite", "SPATIALITE=YES"], "-f SQLite -dsco SPATIALITE=YES", None),
    (["GTiff", "--open", "NUM_THREADS=2"], "-oo NUM_THREADS=2", None),
    (
        ["ESRI Shapefile", "--layer", "ENCODING=UTF-8"],
        "-f 'ESRI Shapefile' -lco ENCODING=UTF-8",
        None,
    ),
]


@pytest.mark.parametrize("args, expected, note", GDAL_ARGS)
def test_gdal_args_flags_and_shell_quoting(run, args, expected, note):
    done = run("check", "--gdal-args", *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected + "\n"
    if note is None:
        assert NOTE + "GDAL" not in done.stderr and "-dsco" not in done.stderr
    else:
        assert note in done.stderr
    # A POSIX shell reads it back as the output format (creation options only),
    # then flag, NAME=VALUE pairs.
    words = shlex.split(done.stdout)
    if words[:1] in (["-of"], ["-f"]):
        assert words[1] == args[0]
        words = words[2:]
    assert len(set(words[::2])) <= 1
    assert all("=" in word for word in words[1::2])


def _raster_source():
    ds = gdal.GetDriverByName("MEM").Create("", 32, 32, 1, gdal.GDT_Byte)
    ds.SetGeoTransform((0, 1, 0, 32, 0, -1))
    return ds


def _vector_source():
    for name in ("MEM", "Memory"):  # GDAL 3.11 on: MEM, and Memory is deprecated
        mem = gdal.GetDriverByName(name)
        if mem is not None and mem.GetMetadataItem("DCAP_VECTOR") == "YES":
            ds = mem.Create("", 0, 0, 0, gdal.GDT_Unknown)
            layer = ds.CreateLayer("pts", None, ogr.wkbPoint)
            feature = ogr.Feature(layer.GetLayerDefn())
            feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
            layer.CreateFeature(feature)
            return ds
    pytest.skip("no vector driver in memory")


@pytest.mark.parametrize(
    "args",
    [
        ["GTiff", "COMPRESS=LZW", "TILED=YES"],
        ["PNG", "ZLEVEL=9"],
        ["GPKG", "--layer", "GEOMETRY_NAME=shape"],
        ["ESRI Shapefile", "--layer", "ENCODING=UTF-8"],
        ["FlatGeobuf", "--layer", "SPATIAL_INDEX=NO"],
        ["GPKG", "--dataset", "VERSION=1.2", "--layer", "GEOMETRY_NAME=shape"],
    ],
)
def test_gdal_args_paste_into_gdals_tools(run, args):
    """The line, read as a POSIX shell reads it, is taken as it is by gdal_translate
    or ogr2ogr (their library forms here), which write with the driver named."""
    done = run("check", "--gdal-args", *args)
    assert done.returncode == 0, done.stderr
    words = shlex.split(done.stdout)
    handle = gdal.GetDriverByName(args[0])
    extensions = (handle.GetMetadataItem("DMD_EXTENSIONS") or "").split()
    folder = f"/vsimem/paste_{uuid.uuid4().hex}"
    path = f"{folder}/out" + (f".{extensions[0]}" if extensions else "")
    records = []
    gdal.PushErrorHandler(lambda c, n, m: records.append((c, m)))
    try:
        if words[0] == "-of":
            made = gdal.Translate(path, _raster_source(), options=words)
        else:
            made = gdal.VectorTranslate(path, _vector_source(), options=words)
        assert made is not None, records
        assert made.GetDriver().ShortName == args[0]
        made = None
    finally:
        gdal.PopErrorHandler()
        gdal.RmdirRecursive(folder)
    assert not [m for c, m in records if c >= gdal.CE_Warning], records


def test_gdal_args_of_a_whole_write_is_one_ogr2ogr_line(run):
    """With layer options the write is ogr2ogr's: dataset options go as -dsco."""
    done = run(
        "check",
        "--gdal-args",
        "GPKG",
        "--dataset",
        "VERSION=1.2",
        "--layer",
        "GEOMETRY_NAME=shape",
        "--open",
        "LIST_ALL_TABLES=YES",
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "-f GPKG -dsco VERSION=1.2 -lco GEOMETRY_NAME=shape -oo LIST_ALL_TABLES=YES\n"
    )
    several = run(
        "check",
        "--try",
        "GPKG",
        "--dataset",
        "VERSION=1.2",
        "--layer",
        "GEOMETRY_NAME=shape",
    )
    assert several.returncode == 1 and "one kind of option at a time" in several.stderr
