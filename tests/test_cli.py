"""The kiv-drivers command, run as a separate process against the real GDAL."""

import json
import os
import shlex
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

import pytest

from kiv import cli
from kiv._algos.geo import config

CHROMEDRIVER = "/usr/bin/chromedriver"
WIDTH = 100  # COLUMNS given to the tool, so text output wraps the same everywhere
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
    "updatable",
    "virtualio",
}

# GDAL's own view of its registry, read in a fresh process: this test process may
# have registered more drivers (importing osgeo.gdal_array adds NUMPY).
REGISTRY_CODE = """
import json
from osgeo import gdal
def flag(d, key):
    return (d.GetMetadataItem(key) or "").upper() == "YES"
out = []
for i in range(gdal.GetDriverCount()):
    d = gdal.GetDriver(i)
    out.append({
        "name": d.ShortName,
        "long_name": d.GetMetadataItem("DMD_LONGNAME") or "",
        "is_raster": flag(d, "DCAP_RASTER"),
        "is_vector": flag(d, "DCAP_VECTOR"),
        "creatable": flag(d, "DCAP_CREATE"),
        "virtualio": flag(d, "DCAP_VIRTUALIO"),
    })
print(json.dumps(out))
"""


@pytest.fixture(scope="session")
def command():
    """The tool as installed beside this Python, else ``python -m kiv``."""
    script = Path(sys.executable).with_name("kiv-drivers")
    if script.is_file() and os.access(script, os.X_OK):
        return [str(script)]
    return [sys.executable, "-m", "kiv"]


@pytest.fixture(scope="session")
def tool_env():
    """This process's environment (PYTHONPATH included), without a user config."""
    env = {k: v for k, v in os.environ.items() if k != cli.CONFIG_ENV}
    env["COLUMNS"] = str(WIDTH)
    return env


@pytest.fixture(scope="session")
def run(command, tool_env):
    """Run the tool with arguments; return the finished process (text output)."""

    def run(*args, env=None, **kwargs):
        return subprocess.run(
            [*command, *map(str, args)],
            env={**tool_env, **(env or {})},
            capture_output=True,
            text=True,
            timeout=120,
            **kwargs,
        )

    return run


@pytest.fixture(scope="session")
def registry(tool_env):
    """The drivers as GDAL itself lists them, read in a fresh process."""
    out = subprocess.run(
        [sys.executable, "-c", REGISTRY_CODE],
        env=tool_env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


@pytest.fixture(scope="session")
def listing(run):
    """The output of ``list --json``."""
    done = run("list", "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def _ok(done):
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


def _position(registry, name):
    return [d["name"] for d in registry].index(name)


# --- list -------------------------------------------------------------------------


def test_list_json_matches_registry(listing, registry):
    """--json lists GDAL's drivers in registry order with their real facts."""
    assert [d["name"] for d in listing] == [d["name"] for d in registry]
    assert [d["position"] for d in listing] == list(range(len(registry)))
    for entry, truth in zip(listing, registry, strict=True):
        assert set(entry) == LIST_KEYS
        assert {k: entry[k] for k in truth} == truth
    gtiff = listing[_position(registry, "GTiff")]
    assert gtiff["category"] == "Raster"
    assert gtiff["extension"] == "tif" and "tiff" in gtiff["extensions"]


@pytest.mark.parametrize(
    "flags",
    [
        ["--raster"],
        ["--vector"],
        ["--updatable"],
        ["--raster", "--vector"],
        ["--vector", "--creatable", "--virtualio"],
    ],
)
def test_list_filters_all_must_hold(run, listing, flags):
    """Each filter keeps the drivers with that fact; combined, all must hold."""
    keys = [f.removeprefix("--") for f in flags]
    keys = [{"raster": "is_raster", "vector": "is_vector"}.get(k, k) for k in keys]
    expected = [d for d in listing if all(d[k] for k in keys)]
    assert json.loads(_ok(run("list", *flags, "--json"))) == expected


def test_list_text_columns_aligned(run, listing):
    """The table has a head and one row per driver, each column at one offset."""
    lines = _ok(run("list")).splitlines()
    assert len(lines) == 1 + len(listing)
    head = lines[0]
    name_at, long_at = head.index("name"), head.index("long name")
    category_at = head.index("category")
    for line, entry in zip(lines[1:], listing, strict=True):
        assert line.startswith(f"{entry['position']} ")
        assert line[name_at:].startswith(entry["name"] + " ")
        assert line[long_at:].startswith(entry["long_name"])
        assert line[category_at:].startswith(entry["category"] or "-")
        assert line.split()[-3:] == [
            "yes" if entry[k] else "no" for k in ("creatable", "updatable", "virtualio")
        ]


def test_main_without_command_lists(run, tool_env):
    """``python -m kiv`` and the bare command print the same table as ``list``."""
    module_run = subprocess.run(
        [sys.executable, "-m", "kiv"], env=tool_env, capture_output=True, text=True
    )
    listed = _ok(run("list"))
    assert _ok(module_run) == listed
    assert _ok(run()) == listed


@pytest.mark.parametrize("args", [[], ["list"], ["show"], ["check"], ["report"]])
def test_help_every_command(run, args):
    """--help works for the tool and every command, and exits 0."""
    out = _ok(run(*args, "--help"))
    assert out.startswith("usage: kiv-drivers")
    assert "--config" in out


# --- show -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, name, dataset, layer",
    [
        ("gtiff", "GTiff", True, False),
        ("esri shapefile", "ESRI Shapefile", False, True),
        ("GPKG", "GPKG", True, True),
    ],
)
def test_show_json_sections_by_kind(run, driver, registry, given, name, dataset, layer):
    """Raster drivers have creation options, vector ones layer options, both both."""
    out = json.loads(_ok(run("show", given, "--json")))
    assert out["name"] == name
    assert out["position"] == _position(registry, name)

    def names(section):
        return None if section is None else [o["name"] for o in section]

    plain = driver.Driver(name)
    vector = driver.VectorDriver(name) if layer else None
    assert names(out["creation_options"]) == (
        list(plain.creation_options_info) if dataset else None
    )
    assert names(out["layer_options"]) == (
        list(vector.creation_options_info) if layer else None
    )
    assert names(out["open_options"]) == list(plain.open_options_info)
    for section in ("creation_options", "layer_options", "open_options"):
        for option in out[section] or ():
            assert set(option) == {
                "name",
                "type",
                "default",
                "values",
                "current",
                "description",
                "extra",
            }


def test_show_text_gtiff(run, driver):
    """Text output: facts, then option tables whose rows fit the terminal width."""
    lines = _ok(run("show", "gtiff")).splitlines()
    gtiff = driver.Driver("GTiff")
    creation, opening = gtiff.creation_options_info, gtiff.open_options_info
    assert lines[0] == "GTiff — GeoTIFF"
    assert "  extensions  tif tiff" in lines
    assert f"Creation options ({len(creation)})" in lines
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


@pytest.mark.parametrize("given", ["GTIFF", "gTiFf", "POSITION"])
def test_show_resolves_any_case_and_position(run, registry, given):
    """A driver is found by its short name in any case or by its position."""
    if given == "POSITION":
        given = _position(registry, "GTiff")
    assert json.loads(_ok(run("show", given, "--json")))["name"] == "GTiff"


# --- check ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, printed",
    [
        (["gtiff", "COMPRESS=LZW", "TILED=YES"], "COMPRESS=LZW\nTILED=YES\n"),
        (["GTiff", "COMPRESS=LZW", "COMPRESS=DEFLATE"], "COMPRESS=DEFLATE\n"),
        (["GTiff", "DISCARD_LSB=a=b"], "DISCARD_LSB=a=b\n"),
        (["GTiff"], ""),
        (["--open", "GTiff", "NUM_THREADS=2"], "NUM_THREADS=2\n"),
        (["--layer", "GPKG", "GEOMETRY_NAME=geom"], "GEOMETRY_NAME=geom\n"),
        (["ESRI Shapefile", "ENCODING=UTF-8"], "ENCODING=UTF-8\n"),
    ],
)
def test_check_valid_options_printed(run, args, printed):
    """Valid options exit 0 and print the chosen options as GDAL gets them."""
    assert _ok(run("check", *args)) == printed


def test_check_json_output(run):
    """check --json prints the chosen options as an object."""
    out = _ok(run("check", "GTiff", "COMPRESS=LZW", "BLOCKXSIZE=256", "--json"))
    assert json.loads(out) == {"COMPRESS": "LZW", "BLOCKXSIZE": "256"}


# --- failures ---------------------------------------------------------------------


NO_DIR = "/nonexistent-dir/r.html"


@pytest.mark.parametrize(
    "args, code, fragment",
    [
        (["show", "nope"], 1, '"nope" is not a driver!'),
        (["show", "99999"], 1, "no driver at position 99999"),
        (["check", "GTiff", "NOPE=1"], 1, "option(s) 'NOPE'; valid: COMPRESS, "),
        (["check", "gtiff", "compress=LZW"], 1, "case-sensitive: COMPRESS?"),
        (["check", "--open", "GTiff", "TILED=YES"], 1, "unknown open option(s)"),
        (["check", "--layer", "GPKG", "TILED=YES"], 1, "unknown layer creation"),
        (["check", "--layer", "GTiff", "X=1"], 1, '"GTiff" is not a vector driver!'),
        (["check", "nope", "X=1"], 1, '"nope" is not a driver!'),
        (["report", NO_DIR], 1, f"cannot write {NO_DIR}: No such file"),
        (["check", "GTiff", "COMPRESS"], 2, "expected OPTION=VALUE, got 'COMPRESS'"),
        (["check", "GTiff", "=LZW"], 2, "expected OPTION=VALUE"),
        (["check", "--open", "--layer", "GTiff"], 2, "not allowed with"),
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
        before = ["--config", path]
    if where == "after":
        after = ["--config", path]
    if where == "env+option":
        override = tmp_path / "override.json"
        override.write_text(json.dumps({"raster": {"GTiff": {"COMPRESS": "DEFLATE"}}}))
        after, compress = ["--config", override], "DEFLATE"
    out = run(*before, "check", *after, "GTiff", "BLOCKXSIZE=256", env=env)
    assert _ok(out) == f"COMPRESS={compress}\nTILED=YES\nBLOCKXSIZE=256\n"
    layer = run(*before, "check", *after, "--layer", "GPKG", env=env)
    assert _ok(layer) == "GEOMETRY_NAME=shape\n"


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
        ("/dev/zero", "larger than"),
        (" " * (config.MAX_BYTES + 1), "larger than"),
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
        done = run("--config", path, "list")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith(f"kiv-drivers: error: config {path}")
    assert fragment in done.stderr


# --- pipes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [["list"], ["list", "--json"], ["show", "gtiff"], ["check", "GTiff", "TILED=1"]],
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
        "update",
        "virtualio",
    ]


# --- HTML -------------------------------------------------------------------------


class _Page(HTMLParser):
    """Tags, ids and links of a page, and anything that would load from elsewhere."""

    def __init__(self):
        super().__init__()
        self.tags, self.ids, self.links, self.outside = [], [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.append(attrs["id"])
        if tag == "a":
            self.links.append(attrs.get("href"))
        for key in ("src", "srcset", "data", "action", "background"):
            if key in attrs:
                self.outside.append((tag, key))
        if tag in ("script", "link", "img", "iframe", "object", "embed", "base"):
            self.outside.append((tag, None))


def _html_outputs(run, tmp_path):
    files = {}
    for label, args in {
        "report": ["report"],
        "show": ["show", "GPKG", "--html"],
        "list": ["list", "--vector", "--creatable", "--html"],
    }.items():
        files[label] = tmp_path / f"{label}.html"
        _ok(run(*args, files[label]))
    return files


def test_html_outputs_standalone(run, tmp_path, registry):
    """Every HTML output is one page that loads nothing and runs no script."""
    files = _html_outputs(run, tmp_path)
    for label, path in files.items():
        text = path.read_text(encoding="utf-8")
        assert text.startswith("<!DOCTYPE html>"), label
        page = _Page()
        page.feed(text)
        assert page.outside == [], label
        assert "url(" not in text and "@import" not in text, label
        assert page.tags.count("html") == page.tags.count("body") == 1, label
    page = _Page()
    page.feed(files["report"].read_text(encoding="utf-8"))
    anchors = [f"driver-{i}" for i in range(len(registry))]
    assert [i for i in page.ids if i.startswith("driver-")] == anchors
    assert page.links == [f"#{a}" for a in anchors]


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
    pos = _position(registry, "GTiff")
    link = next(a for a in _css(browser, "nav.toc a") if a.text == "GTiff")
    link.click()
    assert browser.current_url.endswith(f"#driver-{pos}")
    section = _css(browser, f"#driver-{pos}")[0]
    gtiff = driver.Driver("GTiff")
    details = _css(section, "details")
    for box, table in zip(
        details, [gtiff.creation_options_info, gtiff.open_options_info], strict=True
    ):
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
    assert facts["Name"] == "GPKG" and facts["Category"] == "Raster/Vector"
    gpkg, vector = driver.Driver("GPKG"), driver.VectorDriver("GPKG")
    tables = {
        "Creation Options": gpkg.creation_options_info,
        "Layer Creation Options": vector.creation_options_info,
        "Open Options": gpkg.open_options_info,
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
