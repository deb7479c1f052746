"""``kiv-drivers check --try`` and ``--gdal-args`` against the real GDAL."""

import json
import shlex

import pytest
from conftest import ok

ERROR = "kiv-drivers: error: "
NOTE = "kiv-drivers: note: "


def test_try_refusal_exits_1_with_gdals_words(run):
    """Options the documentation allows but GDAL refuses (every release: a tile width
    that is no multiple of 16, in words of its own)."""
    done = run("check", "--try", "GTiff", "COMPRESS=JPEG", "TILED=YES", "BLOCKXSIZE=100")
    assert (done.returncode, done.stdout) == (1, "")
    lines = done.stderr.splitlines()
    assert lines and all(line.startswith(ERROR) for line in lines)
    assert any("GDAL refused" in line for line in lines)


def test_try_good_options_print_what_gdal_made(run):
    out = ok(run("check", "--try", "GTiff", "COMPRESS=DEFLATE", "PREDICTOR=2",
                 "TILED=YES"))
    assert out.splitlines() == [
        "COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES",
        "block_size: 256 x 256", "compression: DEFLATE", "interleave: BAND",
        "predictor: 2",
    ]


def test_try_warnings_are_notes_and_json_has_everything(run):
    done = run("check", "--try", "--bands", "2", "GTiff", "PHOTOMETRIC=RGB")
    assert done.returncode == 0
    notes = done.stderr.splitlines()
    assert notes and all(n.startswith(NOTE + "GDAL: ") for n in notes)
    assert any("PHOTOMETRIC" in n for n in notes)
    done = run("check", "--try", "--dtype", "float32", "GPKG", "TILE_FORMAT=JPEG",
               "--json")
    assert done.returncode == 0
    found = json.loads(done.stdout)
    assert found["ok"] is True and found["driver"] == "GPKG"
    assert found["options"] == ["TILE_FORMAT=JPEG"]
    assert any("Float32" in w for w in found["warnings"])
    assert set(found["result"]) == {"block_size", "compression", "interleave",
                                    "predictor"}
    # A refusal in JSON: everything on stdout, exit 1.
    done = run("check", "--try", "--json", "GTiff", "TILED=YES", "BLOCKXSIZE=100")
    assert done.returncode == 1
    assert json.loads(done.stdout)["ok"] is False


def test_try_layer_and_geometry(run):
    out = ok(run("check", "--try", "--geometry", "MultiPolygon", "GPKG", "--layer",
                 "GEOMETRY_NAME=shape", "FID=id"))
    assert "geometry_column: shape" in out.splitlines()
    assert "fid_column: id" in out.splitlines()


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


@pytest.mark.parametrize(
    "args, expected, note",
    [
        (["GTiff", "COMPRESS=LZW", "TILED=YES"], "-co COMPRESS=LZW -co TILED=YES",
         None),
        (["GTiff"], "", None),
        (["GPKG", "--layer", "DESCRIPTION=a b's", "FID=id"],
         "-lco FID=id -lco 'DESCRIPTION=a b'\"'\"'s'", None),
        (["GPKG", "VERSION=1.2"], "-co VERSION=1.2", "-dsco"),
        (["SQLite", "SPATIALITE=YES"], "-dsco SPATIALITE=YES", None),
        (["GTiff", "--open", "NUM_THREADS=2"], "-oo NUM_THREADS=2", None),
    ],
)
def test_gdal_args_flags_and_shell_quoting(run, args, expected, note):
    done = run("check", "--gdal-args", *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected + "\n"
    if note is None:
        assert NOTE + "GDAL" not in done.stderr and "-dsco" not in done.stderr
    else:
        assert note in done.stderr
    # A POSIX shell reads it back as flag, NAME=VALUE pairs.
    words = shlex.split(done.stdout)
    assert len(set(words[::2])) <= 1
    assert all("=" in word for word in words[1::2])


def test_gdal_args_of_a_whole_write_is_one_ogr2ogr_line(run):
    """With layer options the write is ogr2ogr's: dataset options go as -dsco."""
    done = run("check", "--gdal-args", "GPKG", "--dataset", "VERSION=1.2", "--layer",
               "GEOMETRY_NAME=shape", "--open", "LIST_ALL_TABLES=YES")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "-dsco VERSION=1.2 -lco GEOMETRY_NAME=shape -oo LIST_ALL_TABLES=YES\n"
    several = run("check", "--try", "GPKG", "--dataset", "VERSION=1.2", "--layer",
                  "GEOMETRY_NAME=shape")
    assert several.returncode == 1 and "one kind of option at a time" in several.stderr
