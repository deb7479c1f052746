"""``kiv-drivers check`` and config files: names and values against the real GDAL."""

# The tool's fixtures come from test_cli; tests name them as parameters.
# ruff: noqa: F811

import json

import pytest
from conftest import ok

from kiv import facts
from kiv._algos.geo import config, env

ERROR = "kiv-drivers: error: "
NOTE = "kiv-drivers: note: "


def _failed(done, count=1):
    """The error lines of a run that failed with exit 1 and printed nothing else."""
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == count, done.stderr
    assert all(line.startswith(ERROR) for line in lines)
    return [line.removeprefix(ERROR) for line in lines]


def test_check_reports_every_bad_value(run, driver):
    """One error line per bad value, each naming what the option takes."""
    done = run("check", "GTiff", "COMPRESS=FOO", "ZLEVEL=abc", "TILED=maybe")
    compress, zlevel, tiled = _failed(done, 3)
    values = driver.Driver("GTiff").creation_options_info["COMPRESS"]["value"]
    label = "GTiff: dataset creation option"
    assert compress == f"{label} COMPRESS=FOO: expected one of {', '.join(values)}"
    assert zlevel.startswith(f"{label} ZLEVEL=abc: expected an integer")
    assert tiled == (
        f"{label} TILED=maybe: expected a boolean: YES or NO (also TRUE/FALSE, ON/OFF)"
    )


def test_check_unknown_names_one_line_with_close_match(run, driver):
    """Unknown names share today's line, with the valid names and a close match."""
    [line] = _failed(run("check", "GTiff", "COMPRES=LZW", "NOPE=1", "ZLEVEL=x"), 2)[:1]
    valid = ", ".join(driver.Driver("GTiff").creation_options_info)
    assert line == (
        "GTiff: unknown dataset creation option(s) 'COMPRES' (COMPRESS?), 'NOPE'; "
        f"valid: {valid}"
    )


# (arguments, printed, note): the note is a fragment of the one note line, if any.
CASES = [
    (["GTiff", "compress=lzw"], "COMPRESS=LZW\n", "compress=lzw taken as COMPRESS=LZW"),
    (["gtiff", "Tiled=yes", "--json"], {"TILED": "yes"}, "taken as TILED=yes"),
    (["ESRI Shapefile", "ENCODING=UTF-8"], "ENCODING=UTF-8\n", "as layer creation"),
    (["GPKG", "SPATIAL_INDEX=NO"], "SPATIAL_INDEX=NO\n", "as layer creation"),
    (["GPKG", "--layer", "SPATIAL_INDEX=NO"], "SPATIAL_INDEX=NO\n", None),
    (["GPKG", "--dataset", "TILE_FORMAT=png"], "TILE_FORMAT=PNG\n", "TILE_FORMAT=PNG"),
    (["SQLite", "SPATIALITE=YES"], "SPATIALITE=YES\n", None),
    (["GTiff", "COMPRESS=LZW", "--json"], {"COMPRESS": "LZW"}, None),
]


@pytest.mark.parametrize("args, printed, note", CASES)
def test_check_names_any_case_and_kind_inferred(run, args, printed, note):
    """Names in any case, flags anywhere; a note says what was taken otherwise."""
    done = run("check", *args)
    assert done.returncode == 0, done.stderr
    if isinstance(printed, dict):  # notes in the object, none on stderr
        out = json.loads(done.stdout)
        assert (out["options"], done.stderr) == (printed, "")
        notes = [NOTE + line for line in out["notes"]]
    else:
        assert done.stdout == printed
        notes = done.stderr.splitlines()
    if note is None:
        assert notes == []
    else:
        [line] = notes
        assert line.startswith(NOTE) and note in line


def test_check_notes_are_one_line_whatever_the_name(run):
    """A note quoting a name as given escapes its control characters, as errors do:
    a name can neither make a line of its own nor steer the terminal."""
    done = run("check", "GTiff", "@FOO\x1b\x85X=1")
    assert done.returncode == 0, done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith(NOTE) and "@FOO\\x1b\\x85X" in line
    assert "\x1b" not in done.stderr


def _names_of_both_kinds():
    """A vector driver, a name that is both kinds, one only dataset, one only layer."""
    from kiv._algos.geo import driver

    for d in driver.DriveStatistics():
        tables = facts.option_tables(d)
        if "layer" not in tables:
            continue
        dataset, layer = set(tables["dataset"]), set(tables["layer"])
        both = sorted(dataset & layer)
        if both and dataset - layer and layer - dataset:
            return d.name, both[0], min(dataset - layer), min(layer - dataset)
    pytest.skip("no vector driver shares an option name between kinds")


def test_check_mixed_or_shared_names_ask_for_the_kind(run):
    """Names of both kinds, or a name that is both, need --dataset or --layer."""
    name, shared, only_dataset, only_layer = _names_of_both_kinds()
    for given in ([shared], [only_dataset, only_layer]):
        [line] = _failed(run("check", name, *(f"{n}=1" for n in given)))
        assert line.startswith(f"{name}: ") and "give --dataset or --layer" in line
    for flag in ("--dataset", "--layer"):
        done = run("check", name, flag, f"{shared}=1")
        assert "--dataset or --layer" not in done.stderr


def test_check_a_whole_write_in_one_call(run):
    """Each flag's items are checked against that kind's list, as ogr2ogr's -dsco,
    -lco and -oo; a name of one kind is unknown under another."""
    done = run(
        "check",
        "GPKG",
        "--dataset",
        "TILE_FORMAT=png",
        "--layer",
        "FID=id",
        "--open",
        "LIST_ALL_TABLES=YES",
        "--json",
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert (out["kind"], out["ok"], out["problems"]) == (
        ["dataset", "layer", "open"],
        True,
        [],
    )
    assert out["options"] == {
        "dataset": {"TILE_FORMAT": "PNG"},
        "layer": {"FID": "id"},
        "open": {"LIST_ALL_TABLES": "YES"},
    }
    text = ok(run("check", "GPKG", "--open", "LIST_ALL_TABLES=YES", "--layer", "FID=x"))
    assert (
        text
        == "Layer creation options:\n  FID=x\nOpen options:\n  LIST_ALL_TABLES=YES\n"
    )
    # Each name against its own list: FID is no open option.
    [line] = _failed(run("check", "GPKG", "--layer", "FID=x", "--open", "FID=x"))
    assert line.startswith("GPKG: unknown open option(s) 'FID'")


@pytest.mark.parametrize(
    "args, ok_, problems",
    [
        (
            ["GTiff", "COMPRESS=FOO", "NOPE=1"],
            False,
            [("COMPRESS", "FOO"), ("NOPE", "1")],
        ),
        (["GTiff", "compress=lzw"], True, []),
    ],
)
def test_check_json_one_object_always(run, args, ok_, problems):
    """Success or refusal: one JSON object on stdout, nothing on stderr."""
    done = run("check", *args, "--json")
    assert (done.returncode, done.stderr) == (0 if ok_ else 1, "")
    out = json.loads(done.stdout)
    assert list(out) == ["driver", "kind", "options", "notes", "problems", "ok"]
    assert (out["driver"], out["kind"], out["ok"]) == ("GTiff", "dataset", ok_)
    assert [(p["name"], p["value"]) for p in out["problems"]] == problems
    assert all(
        set(p) == {"kind", "name", "value", "expected", "hint"} for p in out["problems"]
    )
    assert bool(out["notes"]) is ok_  # compress=lzw is noted, the refusal is not


def test_check_open_options_gdal_handles_itself(run):
    """OVERVIEW_LEVEL on any raster driver, the flag before the driver's name too."""
    for name in ("GTiff", "PNG"):
        assert (
            ok(run("check", "--open", name, "OVERVIEW_LEVEL=0")) == "OVERVIEW_LEVEL=0\n"
        )


# --- config files ---------------------------------------------------------------


# (config, error lines after "config FILE: ")
BAD_CONFIGS = [
    (
        {"raster": {"GTiffx": {"COMPRESS": "LZW"}}},
        ["raster.GTiffx: no such driver (GTiff?)"],
    ),
    # The closest name as GDAL compares names (in any case): GTiff, not GIF.
    (
        {"raster": {"GTIF": {}}},
        ["raster.GTIF: no such driver (GTiff?)"],
    ),
    (
        {"raster": {"ESRI Shapefile": {}}, "vector": {"GTiff": {}}},
        [
            "raster.ESRI Shapefile: ESRI Shapefile is not a raster driver",
            "vector.GTiff: GTiff is not a vector driver",
        ],
    ),
    (
        {"raster": {"gtiff": {"COMPRES": "LZW", "zlevel": "abc"}}},
        [
            "raster.GTiff.COMPRES: GTiff has no such dataset creation or open option "
            "(COMPRESS?)",
            "raster.GTiff.ZLEVEL=abc: expected an integer",
        ],
    ),
    (
        {"vector": {"GPKG": {"SPATIAL_INDEX": "maybe", "QQQQQQQQQQQQ": 1}}},
        [
            "vector.GPKG.SPATIAL_INDEX=maybe: expected a boolean: YES or NO "
            "(also TRUE/FALSE, ON/OFF)",
            "vector.GPKG.QQQQQQQQQQQQ: GPKG has no such dataset creation, layer "
            "creation or open option; valid: ",
        ],
    ),
]


@pytest.mark.parametrize("data, lines", BAD_CONFIGS)
def test_config_typos_fail_one_line_each(run, tmp_path, data, lines):
    """Unknown drivers, kinds, options and bad values: one line each, exit 1."""
    path = tmp_path / "kiv.json"
    path.write_text(json.dumps(data))
    got = _failed(run("--defaults", path, "check", "GTiff"), len(lines))
    for line, expected in zip(got, lines, strict=True):
        assert line.startswith(f"config {path}: {expected}")


def test_config_nothing_merged_when_wrong(tmp_path, monkeypatch):
    """A file with one bad entry leaves the settings as they were."""
    monkeypatch.setattr(env.RasterConfig, "_data", {})
    path = tmp_path / "kiv.json"
    data = {"raster": {"GTiff": {"COMPRESS": "LZW", "TILED": "x"}}}
    path.write_text(json.dumps(data))
    with pytest.raises(config.ConfigError) as caught:
        config.load(path)
    assert caught.value.problems == [
        f"config {path}: raster.GTiff.TILED=x: "
        "expected a boolean: YES or NO (also TRUE/FALSE, ON/OFF)"
    ]
    assert dict(env.RasterConfig) == {}


def test_config_names_any_case_stored_canonical(run, tmp_path, driver):
    """Driver and option names in any case reach the driver under its own names."""
    gtiff = driver.RasterDriver("GTiff")
    open_only = next(
        n for n in gtiff.open_options_info if n not in gtiff.creation_options_info
    )
    path = tmp_path / "kiv.json"
    path.write_text(
        json.dumps(
            {
                "raster": {"gtiff": {"compress": "lzw", open_only.casefold(): None}},
                "vector": {"esri shapefile": {"encoding": "UTF-8"}},
            }
        )
    )
    assert ok(run("--defaults", path, "check", "GTiff")) == "COMPRESS=LZW\n"
    layer = run("--defaults", path, "check", "--layer", "ESRI Shapefile")
    assert ok(layer) == "ENCODING=UTF-8\n"
