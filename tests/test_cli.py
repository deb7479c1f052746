"""The kiv-drivers command, run as a separate process against the real GDAL."""

import errno
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import WIDTH, HtmlTags, ok, position_of

from kiv import cli
from kiv._algos.geo import config

CHROMEDRIVER = "/usr/bin/chromedriver"
LIST_KEYS = {
    "position",
    "name",
    "long_name",
    "category",
    "extension",
    "extensions",
    "is_raster",
    "is_vector",
    "creatable",
    "copyable",
    "writable",
    "updatable",
    "virtualio",
    # GDAL's own keys, as gdalinfo --formats --json gives them
    "short_name",
    "scopes",
    "capabilities",
    "file_extensions",
}


@pytest.fixture(scope="session")
def listing(run):
    """The output of ``list --json``."""
    done = run("list", "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_list_json_matches_registry(listing, registry):
    """--json lists GDAL's drivers in registry order with their real facts."""
    assert [d["name"] for d in listing] == [d["name"] for d in registry]
    assert [d["position"] for d in listing] == list(range(len(registry)))
    for entry, truth in zip(listing, registry, strict=True):
        # GDAL leaves these two out where the driver has none, and so does kiv.
        optional = {"long_name", "file_extensions"}
        assert LIST_KEYS - optional <= set(entry) <= LIST_KEYS
        assert {k: entry.get(k, "") for k in truth} == truth
    gtiff = listing[position_of(registry, "GTiff")]
    assert gtiff["category"] == "Raster"
    assert gtiff["extension"] == "tif" and "tiff" in gtiff["extensions"]


def _gdal_bool(text):
    return text is not None and text.upper() not in ("NO", "FALSE", "OFF", "0")


def test_list_json_carries_gdal_keys(listing):
    """GDAL's --formats --json keys come from each driver's own metadata; where the
    installed GDAL's tool gives them (3.10 on), they are the same."""
    from osgeo import gdal

    for entry in listing:
        items = gdal.GetDriverByName(entry["name"]).GetMetadata_Dict()
        assert entry["short_name"] == entry["name"]
        listed = items.get("DMD_EXTENSIONS", items.get("DMD_EXTENSION"))
        assert entry.get("file_extensions") == (
            None if listed is None else listed.split()
        )
        assert entry.get("long_name") == items.get("DMD_LONGNAME")
        assert ("raster" in entry["scopes"]) == _gdal_bool(items.get("DCAP_RASTER"))
        assert ("vector" in entry["scopes"]) == _gdal_bool(items.get("DCAP_VECTOR"))
        pairs = (("create", "DCAP_CREATE"), ("create_copy", "DCAP_CREATECOPY"))
        for key, item in pairs:
            assert (key in entry["capabilities"]) == _gdal_bool(items.get(item))
    vrt = next(e for e in listing if e["name"] == "VRT")
    assert {"open", "create", "create_copy", "virtual_io"} <= set(vrt["capabilities"])
    tool = shutil.which("gdalinfo")
    if tool is None or int(gdal.VersionInfo("VERSION_NUM")) < 3100000:
        return
    theirs = json.loads(
        subprocess.run(
            [tool, "--formats", "--json"], capture_output=True, text=True, check=True
        ).stdout
    )
    gdal_keys = ("short_name", "long_name", "scopes", "capabilities", "file_extensions")
    ours = {e["name"]: {k: e[k] for k in gdal_keys if k in e} for e in listing}
    for driver in theirs:
        if driver["short_name"] in ours:
            mine = ours[driver["short_name"]]
            assert mine == {k: v for k, v in driver.items() if k in gdal_keys}


def test_report_json_is_show_json_of_every_driver(run, registry, tmp_path):
    """``report --json`` holds every driver in registry order, each as ``show
    --json`` gives it, and writes the page too when both are asked for."""
    page, data = tmp_path / "all.html", tmp_path / "all.json"
    ok(run("report", "--json", data, page))
    everything = json.loads(data.read_text(encoding="utf-8"))
    assert json.loads(ok(run("report", "--json", "-"))) == everything
    assert "<table" in page.read_text(encoding="utf-8")
    drivers = everything["drivers"]
    assert [d["name"] for d in drivers] == [d["name"] for d in registry]
    for name in ("GTiff", "COG", "GPKG", "ESRI Shapefile"):
        at = position_of(registry, name)
        assert drivers[at] == json.loads(ok(run("show", name, "--json")))
    done = run("report")
    assert done.returncode == 2 and "--json" in done.stderr


@pytest.mark.parametrize(
    "flags",
    [
        ["--raster"],
        ["--vector"],
        ["--copyable"],
        ["--writable", "--raster"],
        ["--raster", "--vector"],
        ["--vector", "--creatable", "--virtualio"],
    ],
)
def test_list_filters_all_must_hold(run, listing, flags):
    """Each filter keeps the drivers with that fact; combined, all must hold."""
    keys = [f.removeprefix("--") for f in flags]
    keys = [{"raster": "is_raster", "vector": "is_vector"}.get(k, k) for k in keys]
    expected = [d for d in listing if all(d[k] for k in keys)]
    assert json.loads(ok(run("list", *flags, "--json"))) == expected


def test_list_copy_only_drivers_are_writable(listing):
    """Drivers that write only by copying are not "create", but are writable."""
    copy_only = [d for d in listing if d["copyable"] and not d["creatable"]]
    assert copy_only, "this GDAL has drivers that write only by copying"
    assert all(d["writable"] for d in copy_only)


def test_list_updatable_unknown_said_once(run, registry):
    """Where GDAL does not publish DCAP_UPDATE, --updatable says so once."""
    done = run("list", "--updatable")
    assert done.returncode == 0
    rows = done.stdout.splitlines()[1:]
    expected = [d for d in registry if d["updatable"]]
    assert len(rows) == len(expected)
    if registry[0]["updatable"] is None:
        assert done.stderr.count("\n") == 1 and "unknown" in done.stderr
        table = ok(run("list")).splitlines()[1:]
        assert all(line.split()[-2] == "unknown" for line in table)
    else:
        assert done.stderr == ""


def test_list_text_columns_aligned(run, listing):
    """The table has a head and one row per driver, each column at one offset."""
    lines = ok(run("list")).splitlines()
    assert len(lines) == 1 + len(listing)
    head = lines[0]
    name_at, long_at = head.index("name"), head.index("long name")
    category_at = head.index("category")
    for line, entry in zip(lines[1:], listing, strict=True):
        assert line.startswith(f"{entry['position']} ")
        assert line[name_at:].startswith(entry["name"] + " ")
        assert line[long_at:].startswith(entry.get("long_name", ""))
        assert line[category_at:].startswith(entry["category"] or "-")
        flags = ("creatable", "copyable", "updatable", "virtualio")
        assert line.split()[-4:] == [
            {True: "yes", False: "no", None: "unknown"}[entry[k]] for k in flags
        ]


def _imported(words, tool_env):
    """The modules ``python -X importtime -m kiv WORDS`` imports, without the
    site hooks (which import much of the standard library before kiv starts)."""
    path = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run(
        [sys.executable, "-S", "-X", "importtime", "-m", "kiv", *words],
        env={**tool_env, "PYTHONPATH": path},
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    return [
        line.split("|")[2].strip()
        for line in done.stderr.splitlines()
        if line.startswith("import time:") and "|" in line
    ]


def test_list_imports_neither_pathlib_nor_shutil(tool_env):
    """``list`` runs most often: it imports no module it has no use for."""
    imported = _imported(["list"], tool_env)
    assert "kiv.facts" in imported  # the run was traced
    assert "pathlib" not in imported and "shutil" not in imported


def test_main_without_command_lists(run, tool_env):
    """``python -m kiv`` and the bare command print the same table as ``list``."""
    module_run = subprocess.run(
        [sys.executable, "-m", "kiv"], env=tool_env, capture_output=True, text=True
    )
    listed = ok(run("list"))
    assert ok(module_run) == listed
    assert ok(run()) == listed


@pytest.mark.parametrize(
    "args", [[], ["list"], ["show"], ["check"], ["report"], ["which"]]
)
def test_help_every_command(run, args):
    """--help works for the tool and every command, and exits 0."""
    out = ok(run(*args, "--help"))
    assert out.startswith("usage: kiv-drivers")
    assert "--config" in out


@pytest.mark.parametrize("name", ["show", "diff", "check", "which"])
def test_usage_errors_agree_with_usage_line(run, name):
    """Without arguments, the arguments said to be required are the ones the
    usage line shows without brackets."""
    done = run(name)
    assert done.returncode == 2
    usage = " ".join(done.stderr.split("error:")[0].split())
    required = done.stderr.split("required:")[1].split(",")
    for word in map(str.strip, required):
        assert re.search(rf"(^|\s){re.escape(word)}(\s|$)", usage), (word, usage)
        assert f"[{word}" not in usage, (word, usage)


def test_help_names_modules_that_exist_and_the_readme_names():
    """A module named in a command's help (diff --json) is one the README names."""
    import importlib

    readme = (Path(__file__).parents[1] / "README.md").read_text(encoding="utf-8")
    for command in cli.COMMANDS.values():
        module = importlib.import_module(f"kiv.cli.{command[0]}")
        parser = __import__("argparse").ArgumentParser()
        module.declare(parser, cli._output_options)
        for name in re.findall(r"kiv(?:\.\w+)+", parser.format_help()):
            owner, _, attr = name.rpartition(".")
            assert hasattr(importlib.import_module(owner), attr), name
            assert name in readme, name


# --- show -------------------------------------------------------------------------


EXTENSION_ITEMS = ("DMD_EXTENSION", "DMD_EXTENSIONS")


@pytest.mark.parametrize(
    "given, name",
    [
        ("gtiff", "GTiff"),
        ("cog", "COG"),
        ("esri shapefile", "ESRI Shapefile"),
        ("KML", "KML"),
        ("SQLite", "SQLite"),
        ("GPKG", "GPKG"),
        ("netCDF", "netCDF"),
    ],
)
def test_show_json_has_every_metadata_item(run, driver, given, name):
    """Every item GDAL publishes for the driver is in ``show --json``.

    Each metadata item is a fact with its own key, an option table of its own
    kind, or an entry of "other": nothing GDAL says is left out.
    """
    from osgeo import gdal

    from kiv import facts

    out = json.loads(ok(run("show", given, "--json")))
    assert out["name"] == name
    items = gdal.GetDriverByName(name).GetMetadata_Dict()
    by_item = {f.item: f for f in facts.FACTS if f.item}
    kinds = {k.item: k.key for k in facts.OPTION_KINDS}
    for item, text in items.items():
        if item in kinds:
            table = driver.read_xml_to_dict(text)
            assert [o["name"] for o in out[f"{kinds[item]}_options"]] == list(table)
        elif item in by_item:
            fact = by_item[item]
            value = out[fact.key]
            if fact.form == "flag":
                assert value is (text.upper() == "YES")
            elif fact.form == "list":
                assert value == text.split()
            elif fact.form == "url":
                assert value.endswith(text)
            else:
                assert value == text
        elif item not in ("DCAP_RASTER", "DCAP_VECTOR") + EXTENSION_ITEMS:
            assert out["other"][item] == text
    # Dataset creation and open options always have a section; layer ones for
    # vector drivers. A section missing from the metadata is empty.
    assert out["dataset_options"] == [] or "DMD_CREATIONOPTIONLIST" in items
    assert ("layer_options" in out) == (items.get("DCAP_VECTOR") == "YES")
    assert "open_options" in out
    for option in out["dataset_options"] + out["open_options"]:
        assert set(option) == {
            "name",
            "type",
            "default",
            "values",
            "value_aliases",
            "current",
            "description",
            "extra",
        }


@pytest.mark.parametrize("name", ["GTiff", "PNG", "COG", "ESRI Shapefile"])
def test_show_json_writing_facts(run, name):
    """Creation and copy-creation are separate facts, as GDAL publishes them.

    Which drivers write only by copying changes between releases (COG creates
    directly on GDAL 3.13, not on 3.10), so it is read from the installed GDAL.
    """
    from osgeo import gdal

    items = gdal.GetDriverByName(name).GetMetadata_Dict()
    creatable = items.get("DCAP_CREATE") == "YES"
    copyable = items.get("DCAP_CREATECOPY") == "YES"
    out = json.loads(ok(run("show", name, "--json")))
    assert out["creatable"] is creatable
    assert out["copyable"] is copyable
    assert out["copy_only"] is (copyable and not creatable)
    assert out["writable"] is True
    published = int(gdal.VersionInfo("VERSION_NUM")) >= 3110000
    updatable = items.get("DCAP_UPDATE") == "YES" if published else None
    assert out["updatable"] is updatable


def test_show_text_gtiff(run, driver):
    """Text output: facts, then option tables whose rows fit the terminal width."""
    lines = ok(run("show", "gtiff")).splitlines()
    gtiff = driver.Driver("GTiff")
    creation, opening = gtiff.creation_options_info, gtiff.open_options_info
    assert lines[0] == "GTiff — GeoTIFF"
    assert ["extensions", "tif", "tiff"] in [line.split() for line in lines]
    assert f"Dataset creation options ({len(creation)})" in lines
    assert f"Open options ({len(opening)})" in lines
    assert not any(line.startswith("Layer creation") for line in lines)
    assert max(map(len, lines)) <= WIDTH
    starts = {
        line.split()[0] for line in lines if line.startswith("  ") and line[2] != " "
    }
    assert set(creation) | set(opening) <= starts
    block = lines[next(i for i, t in enumerate(lines) if t.startswith("  COMPRESS ")) :]
    assert "string-select" in block[0]
    assert "Values: NONE, LZW" in " ".join(" ".join(block[:4]).split())


@pytest.mark.parametrize("width", [60, 100])
def test_show_text_never_splits_a_word(run, driver, width):
    """Lines break at spaces and after commas: every word and value stays whole."""
    done = run("show", "GTiff", env={"COLUMNS": str(width)})
    printed = set(re.split(r"[\s,]+", ok(done)))
    gtiff = driver.RasterDriver("GTiff")
    for table in (gtiff.creation_options_info, gtiff.open_options_info):
        for name, attrs in table.items():
            texts = [name, attrs.get("default"), attrs.get("description")]
            for text in [*texts, *attrs.get("value", ())]:
                for word in re.split(r"[\s,]+", text or ""):
                    assert not word or word in printed, (name, word)


@pytest.mark.parametrize(
    "text, limit, lines",
    [
        ("PAM,INTERNAL,TABFILE,WORLD", 14, ["PAM,INTERNAL,", "TABFILE,WORLD"]),
        ("set automatically", 10, ["set", "automatically"]),
        ("NONE, LZW, PACKBITS", 10, ["NONE, LZW,", "PACKBITS"]),
        ("a  b\tc", 80, ["a b c"]),
        ("", 10, []),
    ],
)
def test_text_wrap_breaks_at_spaces_and_commas(text, limit, lines):
    from kiv.cli import _text

    assert _text.wrap(text, limit) == lines


def _default_cells(lines):
    """Section title -> option name -> the lines of its DEFAULT cell, from ``show``'s
    text tables (a name may stand in two kinds with two defaults)."""
    sections, cells, at, name = {}, {}, None, None
    for line in lines:
        if line and not line.startswith(" ") and "options (" in line:
            cells = sections.setdefault(line.split(" (")[0], {})
        elif line.startswith("  NAME "):
            at = line.index("DEFAULT")
        elif at is None or not line.startswith("  "):
            at = None if not line.strip() else at
        else:
            if line[2] != " ":
                name = line.split()[0]
                cells[name] = []
            # A value may overflow into the next column's gap: read up to the
            # two spaces that end the cell.
            cell = line[at:].split("  ")[0] if line[at : at + 1].strip() else ""
            if cell:
                cells[name].append(cell)
    return sections


def _joined(lines):
    """A value from its shown lines: a line ending in a backslash goes on with no
    space, any other line break stands for one space; quotes hold odd spacing."""
    from kiv.cli import _text

    text = ""
    for line in lines:
        if line.endswith(_text.CONTINUED):
            text += line[: -len(_text.CONTINUED)]
        else:
            text += line + " "
    text = text[:-1] if lines else text
    return json.loads(text) if text.startswith('"') else text


@pytest.mark.parametrize("width", [60, 100])
@pytest.mark.parametrize("name", ["GTiff", "XYZ", "JP2OpenJPEG"])
def test_show_text_defaults_read_back_unchanged(run, driver, name, width):
    """Every default reads back exactly from its wrapped cell: GTiff's
    GEOREF_SOURCES gains no space, XYZ's one-space separator is not lost."""
    if name not in [d.name for d in driver.DriveStatistics()]:
        pytest.skip(f"no {name} driver here")
    d = driver.RasterDriver(name)
    shown = ok(run("show", name, env={"COLUMNS": str(width)}))
    sections = _default_cells(shown.splitlines())
    for title, table in (
        ("Dataset creation options", d.creation_options_info),
        ("Open options", d.open_options_info),
    ):
        for option, attrs in table.items():
            if attrs.get("default") is not None:
                assert _joined(sections[title][option]) == attrs["default"], option


@pytest.mark.parametrize(
    "text, limit, lines",
    [
        (
            "PAM,INTERNAL,TABFILE,WORLDFILE",
            14,
            ["PAM,INTERNAL,\\", "TABFILE,\\", "WORLDFILE"],
        ),
        ("a, b", 3, ["a,", "b"]),
        (" ", 10, ['" "']),
        ("", 10, ['""']),
        ("a  b", 80, ['"a  b"']),
    ],
)
def test_text_value_lines_mark_breaks_inside_a_word(text, limit, lines):
    from kiv.cli import _text

    assert _text.value_lines(text, limit) == lines
    assert _joined(lines) == text


def test_show_names_value_aliases_check_takes(run):
    """The aliases GDAL documents for listed values (COG's PREDICTOR takes 2 for
    STANDARD) are in show's JSON, text and HTML, and check takes each of them."""
    import xml.etree.ElementTree as ET

    from osgeo import gdal

    xml = gdal.GetDriverByName("COG").GetMetadataItem("DMD_CREATIONOPTIONLIST")
    documented = {
        option.get("name"): {
            value.get("alias"): value.text.strip()
            for value in option.iter("Value")
            if value.get("alias")
        }
        for option in ET.fromstring(xml).iter("Option")
    }
    documented = {name: found for name, found in documented.items() if found}
    assert documented, "COG documents aliases of PREDICTOR's values"
    shown = json.loads(ok(run("show", "COG", "--json")))["dataset_options"]
    assert {o["name"]: o["value_aliases"] for o in shown if o["value_aliases"]} == (
        documented
    )
    text = " ".join(ok(run("show", "COG")).split())
    page = ok(run("show", "COG", "--html", "-"))
    for name, aliases in documented.items():
        for alias, value in aliases.items():
            assert f"{alias} for {value}" in text
            assert f'{value} <span class="kiv-alias">(or {alias})</span>' in page
            ok(run("check", "COG", f"{name}={alias}"))


@pytest.mark.parametrize("name", ["KML", "SQLite", "GPKG"])
def test_show_text_vector_dataset_and_layer_options(run, driver, name):
    """A vector driver's dataset and layer creation options are both shown."""
    from osgeo import gdal

    items = gdal.GetDriverByName(name).GetMetadata_Dict()
    dataset = driver.read_xml_to_dict(items.get("DMD_CREATIONOPTIONLIST"))
    layer = driver.read_xml_to_dict(items.get("DS_LAYER_CREATIONOPTIONLIST"))
    lines = ok(run("show", name)).splitlines()
    for label, table in (("Dataset", dataset), ("Layer", layer)):
        title = f"{label} creation options"
        assert (f"{title} ({len(table)})" if table else f"{title}: none") in lines


@pytest.mark.parametrize("given", ["GTIFF", "gTiFf", "POSITION"])
def test_show_resolves_any_case_and_position(run, registry, given):
    """A driver is found by its short name in any case or by its position."""
    if given == "POSITION":
        given = position_of(registry, "GTiff")
    assert json.loads(ok(run("show", given, "--json")))["name"] == "GTiff"


# --- check ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, printed",
    [
        (["gtiff", "COMPRESS=LZW", "TILED=YES"], "COMPRESS=LZW\nTILED=YES\n"),
        (["GTiff", "DISCARD_LSB=a=b"], "DISCARD_LSB=a=b\n"),
        (["GTiff"], ""),
        (["--open", "GTiff", "NUM_THREADS=2"], "NUM_THREADS=2\n"),
        (["--layer", "GPKG", "GEOMETRY_NAME=geom"], "GEOMETRY_NAME=geom\n"),
        (["ESRI Shapefile", "--layer", "ENCODING=UTF-8"], "ENCODING=UTF-8\n"),
    ],
)
def test_check_valid_options_printed(run, args, printed):
    """Valid options exit 0 and print the chosen options as GDAL gets them."""
    assert ok(run("check", *args)) == printed


def test_check_json_output(run):
    """check --json prints the chosen options in its object."""
    out = ok(run("check", "GTiff", "COMPRESS=LZW", "BLOCKXSIZE=256", "--json"))
    assert json.loads(out)["options"] == {"COMPRESS": "LZW", "BLOCKXSIZE": "256"}


# --- failures ---------------------------------------------------------------------


NO_DIR = "/nonexistent-dir/r.html"


@pytest.mark.parametrize(
    "args, code, fragment",
    [
        (["show", "nope"], 1, '"nope" is not a driver!'),
        (["show", "99999"], 1, "no driver at position 99999"),
        (["check", "GTiff", "NOPE=1"], 1, "option(s) 'NOPE'; valid: COMPRESS, "),
        (["check", "--open", "GTiff", "TILED=YES"], 1, "unknown open option(s)"),
        (["check", "--layer", "GPKG", "TILED=YES"], 1, "unknown layer creation"),
        (["check", "--layer", "GTiff", "X=1"], 1, "GTiff has no layer creation"),
        (["check", "nope", "X=1"], 1, '"nope" is not a driver!'),
        (["report", NO_DIR], 1, f"cannot write {NO_DIR}: {os.strerror(errno.ENOENT)}"),
        (["check", "GTiff", "COMPRESS"], 2, "expected OPTION=VALUE, got 'COMPRESS'"),
        (["check", "GTiff", "=LZW"], 2, "expected OPTION=VALUE"),
        (["check", "--open", "--layer", "GTiff"], 1, "no layer creation options"),
        (["list", "--json", "--html", "x.html"], 2, "not allowed with"),
        (["list", "--bogus"], 2, "unrecognized arguments: --bogus"),
        (["frobnicate"], 2, "invalid choice"),
        (["show"], 2, "required: NAME"),
    ],
)
def test_errors_exit_code_and_message(run, args, code, fragment):
    """Mistakes exit 1 (failure) or 2 (usage) with a message line and no traceback."""
    done = run(*args)
    assert done.returncode == code
    assert done.stdout == ""
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    if code == 1:
        assert len(lines) == 1
        assert lines[0].startswith("kiv-drivers: error: ")
    else:
        assert lines[0].startswith("usage: kiv-drivers")
        assert lines[-1].startswith("kiv-drivers")
    assert fragment in lines[-1]


# --- configuration ----------------------------------------------------------------

CONFIG = {
    "raster": {"GTiff": {"COMPRESS": "LZW", "TILED": True}},
    "vector": {"GPKG": {"GEOMETRY_NAME": "shape"}},
}


@pytest.mark.parametrize("where", ["env", "before", "after", "env+option"])
def test_config_defaults_apply(run, tmp_path, where):
    """Defaults from $KIV_CONFIG or --config become chosen options; --config wins."""
    path = tmp_path / "kiv.json"
    path.write_text(json.dumps(CONFIG))
    env, before, after, compress = {}, [], [], "LZW"
    if where.startswith("env"):
        env[cli.CONFIG_ENV] = str(path)
    if where == "before":
        before = ["--defaults", path]
    if where == "after":
        after = ["--defaults", path]
    if where == "env+option":
        override = tmp_path / "override.json"
        override.write_text(json.dumps({"raster": {"GTiff": {"COMPRESS": "DEFLATE"}}}))
        after, compress = ["--defaults", override], "DEFLATE"
    out = run(*before, "check", *after, "GTiff", "BLOCKXSIZE=256", env=env)
    assert ok(out) == f"COMPRESS={compress}\nTILED=YES\nBLOCKXSIZE=256\n"
    layer = run(*before, "check", *after, "--layer", "GPKG", env=env)
    assert ok(layer) == "GEOMETRY_NAME=shape\n"


@pytest.mark.parametrize(
    "text, fragment",
    [
        (None, "cannot read"),
        ("{x", "not valid JSON"),
        ("[1]", "expected a JSON object"),
        ('{"rastr": {}}', "unknown section 'rastr'"),
        ('{"raster": 3}', "'raster' must map driver names"),
        ('{"raster": {"GTiff": 1}}', "'GTiff' must map option names"),
        ('{"raster": {"GTiff": {"COMPRESS": {"a": 1}}}}', "raster.GTiff.COMPRESS"),
        ("/dev/zero", "not a regular file"),
        (" " * (config.MAX_BYTES + 1), "larger than"),
        ("[" * 200_000 + "]" * 200_000, "nested too deeply"),
        ('{"raster": {"GTiff": {"ZLEVEL": %s}}}' % ("9" * 5000), "100 digits"),
        ('{"raster": {"GTiff": {"ZLEVEL": 1e999}}}', "too large"),
        ('{"raster": {"GTiff": {"ZLEVEL": NaN}}}', "NaN is no number"),
        ('{"raster": {"GTiff": {}, "GTiff": {}}}', "key 'GTiff' given twice"),
        ('{"raster": {"GTiff": {}, "gtiff": {}}}', "raster.GTiff: given twice"),
    ],
)
@pytest.mark.parametrize("via", ["option", "env"])
def test_config_bad_file_fails(run, tmp_path, text, fragment, via):
    """A bad config file ends the run with exit 1 and a one-line message."""
    path = tmp_path / "kiv.json"
    if text == "/dev/zero":  # a file that never ends
        path = Path(text)
    elif text is not None:
        path.write_text(text)
    if via == "env":
        done = run("list", env={cli.CONFIG_ENV: str(path)})
    else:
        done = run("--defaults", path, "list")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith(f"kiv-drivers: error: config {path}")
    assert fragment in done.stderr


@pytest.mark.parametrize(
    "words",
    [
        ["--config", "GDAL_SKIP", "PNG GIF", "list", "--json"],
        ["--config", "GDAL_SKIP=PNG GIF", "list", "--json"],
        ["list", "--config=GDAL_SKIP=PNG GIF", "--json"],
    ],
)
def test_config_sets_gdal_options_before_listing(run, registry, words):
    """--config takes GDAL's configuration options in GDAL's forms; GDAL_SKIP
    leaves its drivers out of what is listed."""
    names = [d["name"] for d in json.loads(ok(run(*words)))]
    assert names == [d["name"] for d in registry if d["name"] not in ("PNG", "GIF")]


def test_config_given_a_json_file_reads_defaults_with_a_note(run, tmp_path):
    """A JSON file given to --config is still read as defaults, with a note."""
    path = tmp_path / "kiv.json"
    path.write_text(json.dumps(CONFIG))
    done = run("--config", path, "check", "GTiff")
    assert done.returncode == 0
    assert done.stdout == "COMPRESS=LZW\nTILED=YES\n"
    assert done.stderr.count("\n") == 1 and "--defaults" in done.stderr


@pytest.mark.parametrize(
    "words, fragment",
    [(["--config"], "KEY VALUE"), (["list", "--config", "GDAL_SKIP"], "no VALUE")],
)
def test_config_without_value_is_usage_error(run, words, fragment):
    done = run(*words)
    assert done.returncode == 2 and fragment in done.stderr


MAIN_IN_PROCESS = """
import io, sys
from osgeo import gdal
from kiv import cli
stdout = sys.stdout = io.TextIOWrapper(io.BytesIO(), encoding="ascii", errors="strict")
count = gdal.GetDriverCount()
status = cli.main(["--config", "GDAL_SKIP", "PNG", "--config", "CPL_DEBUG=ON", "list"])
listed = stdout.buffer.getvalue().decode()
sys.stdout = sys.__stdout__
print(status, " PNG " in listed, stdout.errors, gdal.GetConfigOption("GDAL_SKIP"),
      gdal.GetConfigOption("CPL_DEBUG"), gdal.GetDriverCount() == count,
      gdal.GetDriverByName("PNG") is not None)
"""


def test_main_in_process_leaves_stdout_and_gdal_as_they_were(tool_env):
    """Called in-process, main sets back the caller's stdout and GDAL's options;
    drivers GDAL_SKIP left out are registered again."""
    done = subprocess.run(
        [sys.executable, "-c", MAIN_IN_PROCESS],
        env=tool_env,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    status, listed_png, errors, *left = done.stdout.split()
    assert (status, listed_png, errors) == ("0", "False", "strict")
    assert left == ["None", "None", "True", "True"]
    # CPL_DEBUG=ON: GDAL's debug messages, if any, and nothing else.
    assert "Traceback" not in done.stderr and "kiv-drivers" not in done.stderr


def test_config_lists_every_shape_problem_at_once(run, tmp_path):
    """Problems of shape, of driver names and of values are all listed, one line
    each, in one run; nothing is merged."""
    path = tmp_path / "kiv.json"
    path.write_text(
        json.dumps(
            {
                "rastr": {},
                "raster": {"GTiff": 1, "PNG": {"ZLEVEL": {}, "X": [None]}, "GTifx": {}},
                "vector": 3,
            }
        )
    )
    done = run("--defaults", path, "list")
    assert done.returncode == 1 and done.stdout == ""
    lines = done.stderr.splitlines()
    for fragment in (
        "unknown section 'rastr'",
        "raster.'GTiff' must map option names",
        "raster.PNG.ZLEVEL: a value must be",
        "raster.PNG.X: a value must be",
        "'vector' must map driver names",
        "raster.GTifx: no such driver",
    ):
        assert sum(fragment in line for line in lines) == 1, fragment
    assert len(lines) == 6


def test_config_with_byte_order_mark(run, tmp_path):
    path = tmp_path / "kiv.json"
    path.write_text(json.dumps(CONFIG), encoding="utf-8-sig")
    assert ok(run("--defaults", path, "check", "GTiff")) == "COMPRESS=LZW\nTILED=YES\n"


# --- pipes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [["list"], ["list", "--json"], ["show", "gtiff"], ["check", "GTiff", "TILED=YES"]],
)
def test_closed_pipe_quiet(command, tool_env, args):
    """Writing into a pipe whose reader is gone ends quietly with exit 1."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run(
            [*command, *args], env=tool_env, stdout=write_end, stderr=subprocess.PIPE
        )
    finally:
        os.close(write_end)
    assert done.stderr == b""
    assert done.returncode == 1


def test_list_into_head(command, tool_env):
    """``kiv-drivers list | head -1`` prints the head row and nothing on stderr."""
    line = f"{shlex.join(command)} list | head -1"
    done = subprocess.run(
        ["bash", "-c", line], env=tool_env, capture_output=True, text=True
    )
    assert done.stderr == ""
    assert done.stdout.split() == [
        "#",
        "name",
        "long",
        "name",
        "category",
        "extensions",
        "create",
        "copy",
        "update",
        "virtualio",
    ]


# --- HTML -------------------------------------------------------------------------


def _html_outputs(run, tmp_path):
    files = {}
    for label, args in {
        "report": ["report"],
        "show": ["show", "GPKG", "--html"],
        "list": ["list", "--vector", "--creatable", "--html"],
    }.items():
        files[label] = tmp_path / f"{label}.html"
        ok(run(*args, files[label]))
    return files


def test_html_outputs_standalone(run, tmp_path, registry, driver):
    """Every HTML output is one page that loads nothing and runs no script."""
    files = _html_outputs(run, tmp_path)
    for label, path in files.items():
        text = path.read_text(encoding="utf-8")
        assert text.startswith("<!DOCTYPE html>"), label
        page = HtmlTags()
        page.feed(text)
        assert page.outside == [], label
        assert "url(" not in text and "@import" not in text, label
        assert page.tags.count("html") == page.tags.count("body") == 1, label
    page = HtmlTags()
    page.feed(files["report"].read_text(encoding="utf-8"))
    anchors = [f"driver-{i}" for i in range(len(registry))]
    assert [i for i in page.ids if i.startswith("driver-")] == anchors
    inside = [link for link in page.links if link[:1] == "#"]
    assert inside == [f"#{a}" for a in anchors]
    # The other links are the drivers' help pages, one per driver that has one.
    from kiv import facts

    helps = [facts.driver_facts(d)["help"] for d in driver.DriveStatistics()]
    assert [link for link in page.links if link[:1] != "#"] == [h for h in helps if h]
    # Each driver's section has all its kinds of options, layer ones included.
    report = files["report"].read_text(encoding="utf-8")
    at = report.index(f'id="driver-{position_of(registry, "GPKG")}"')
    gpkg = report[at : report.index("</section>", at)]
    layer = driver.VectorDriver("GPKG").creation_options_info
    count = f'<span class="kiv-count">({len(layer)} options)'
    assert f"Layer creation options {count}" in gpkg


@pytest.mark.parametrize(
    "args",
    [["report"], ["show", "GTiff", "--html"], ["list", "--raster", "--html"]],
)
def test_html_dash_is_stdout_empty_is_usage_error(run, tmp_path, args):
    """``-`` writes the page to standard output; an empty path is bad usage."""
    out = ok(run(*args, "-", cwd=tmp_path))
    assert out.startswith("<!DOCTYPE html>") and out.endswith("</html>\n")
    assert list(tmp_path.iterdir()) == []
    done = run(*args, "")
    assert done.returncode == 2 and "empty path" in done.stderr


def test_report_restores_show_shape(monkeypatch, tmp_path, driver):
    """The report renders the whole table and leaves the notebook limit as it was."""
    monkeypatch.delenv(cli.CONFIG_ENV, raising=False)
    monkeypatch.setattr(driver.env, "JupyterShowMaxShape", (4, 3))
    path = tmp_path / "report.html"
    assert cli.main(["report", str(path)]) == 0
    assert driver.env.JupyterShowMaxShape == (4, 3)
    text = path.read_text(encoding="utf-8")
    assert 'class="kiv-ellipsis"' not in text and 'class="kiv-gap"' not in text


# --- in the browser ---------------------------------------------------------------


@pytest.fixture(scope="module")
def pages(run, tmp_path_factory):
    """The report, ``show GPKG --html`` and a filtered ``list --html``."""
    return _html_outputs(run, tmp_path_factory.mktemp("pages"))


def _load(browser, path):
    browser.get(path.as_uri())
    loaded = "return performance.getEntriesByType('resource').map(e => e.name)"
    assert browser.execute_script(loaded) == []
    return browser


ROW_CELLS = """
return [...document.querySelectorAll(arguments[0])].map(
  (row) => [row.cells[0].textContent, row.cells[1].textContent]);
"""


def _rows(browser, selector):
    """The texts of the first two cells of each row the selector finds."""
    return [tuple(cells) for cells in browser.execute_script(ROW_CELLS, selector)]


def _css(element, selector):
    from selenium.webdriver.common.by import By

    return element.find_elements(By.CSS_SELECTOR, selector)


@pytest.mark.slow
def test_browser_report_table_and_driver_options(browser, pages, registry, driver):
    """The report shows every driver's row and, from its link, its option tables."""
    _load(browser, pages["report"])
    rows = _rows(browser, "#statistics table.kiv-table tbody tr")
    assert rows == [(str(i), d["name"]) for i, d in enumerate(registry)]
    assert _css(browser, "#statistics .kiv-ellipsis") == []
    pos = position_of(registry, "GTiff")
    link = next(a for a in _css(browser, "nav.toc a") if a.text == "GTiff")
    link.click()
    assert browser.current_url.endswith(f"#driver-{pos}")
    section = _css(browser, f"#driver-{pos}")[0]
    from kiv import facts

    # The kinds GTiff lists options of, as the installed GDAL has them.
    tables = [t for t in facts.option_tables(driver.Driver("GTiff")).values() if t]
    details = _css(section, "details")
    for box, table in zip(details, tables, strict=True):
        _css(box, "summary")[0].click()
        assert [th.text for th in _css(box, "tbody th[scope]")] == list(table)


@pytest.mark.slow
def test_browser_show_page_sections_open(browser, pages, driver):
    """``show --html`` opens with facts and all three option tables unfolded."""
    _load(browser, pages["show"])
    facts = dict(
        zip(
            [dt.text for dt in _css(browser, "dl.kiv-info dt")],
            [dd.text for dd in _css(browser, "dl.kiv-info dd")],
            strict=True,
        )
    )
    assert facts["name"] == "GPKG" and facts["kinds"] == "raster vector"
    assert facts["help page"].startswith("https://gdal.org/")
    gpkg, vector = driver.Driver("GPKG"), driver.VectorDriver("GPKG")
    tables = {
        "Dataset creation options": gpkg.creation_options_info,
        "Layer creation options": vector.creation_options_info,
        "Open options": gpkg.open_options_info,
    }
    details = _css(browser, "details")
    assert [d.get_attribute("open") is not None for d in details] == [True] * 3
    for box, (title, table) in zip(details, tables.items(), strict=True):
        assert _css(box, "summary")[0].text == f"{title} ({len(table)} options)"
        assert [th.text for th in _css(box, "tbody th[scope]")] == list(table)


@pytest.mark.slow
def test_browser_list_page_filtered_rows(browser, pages, listing):
    """``list --html`` with filters shows exactly the drivers that pass them."""
    _load(browser, pages["list"])
    expected = [d for d in listing if d["is_vector"] and d["creatable"]]
    rows = _rows(browser, "table.kiv-table tbody tr")
    assert rows == [(str(d["position"]), d["name"]) for d in expected]
    line = _css(browser, ".kiv-line")[0].text
    assert f"Shown: {len(expected)}" in line and f"Total: {len(listing)}" in line


# --- GDAL users' conventions -----------------------------------------------------


def test_version_names_kiv_and_gdal(run):
    from osgeo import gdal

    import kiv

    assert ok(run("--version")) == (
        f"kiv-drivers (kiv) {kiv.__version__}\n{gdal.VersionInfo('--version')}\n"
    )


@pytest.mark.parametrize(
    "names, code", [(["GTiff", "COG"], 1), (["GTiff", "gtiff"], 0)]
)
def test_diff_exit_code_says_whether_drivers_differ(run, names, code):
    for output in ([], ["--json"]):
        assert run("diff", *names, "--exit-code", *output).returncode == code
    assert run("diff", *names).returncode == 0


def test_json_keeps_non_ascii_as_utf8_whatever_the_locale(command, tool_env):
    """As GDAL writes JSON: the text itself in UTF-8, not \\u escapes."""
    done = subprocess.run(
        [*command, "which", "/nonexistent-dir/é.tif", "--json"],
        env={**tool_env, "LC_ALL": "C", "LANG": "C"},
        capture_output=True,
    )
    assert "/nonexistent-dir/é.tif".encode() in done.stdout
    assert json.loads(done.stdout.decode("utf-8"))["path"] == "/nonexistent-dir/é.tif"
