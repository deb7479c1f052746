"""``kiv-drivers which PATH`` against the real GDAL."""

# The tool's fixtures come from test_cli; tests name them as parameters.
# ruff: noqa: F811

import json

import pytest
from conftest import HtmlTags, ok
from osgeo import gdal

from kiv.options import which


@pytest.fixture
def tif(tmp_path):
    path = tmp_path / "a.tif"
    gdal.GetDriverByName("GTiff").Create(str(path), 2, 2, 1)  # closed when dropped
    return path


@pytest.mark.parametrize("path", ["out.png", "pts.gpkg", "TIF"])
def test_which_json_is_the_python_answer(run, tmp_path, tif, path):
    """--json prints what kiv.options.which answers, for new and existing paths."""
    path = tif if path == "TIF" else tmp_path / path
    assert json.loads(ok(run("which", path, "--json"))) == which(path)


def test_which_text_new_path(run, tmp_path):
    """A new path: a row per kind with GDAL's pick, creators and copiers; notes."""
    path = tmp_path / "out.png"
    found = which(path)
    lines = ok(run("which", path)).splitlines()
    assert lines[0] == f"{path} is new; the drivers that write .png files:"
    assert lines[1].split() == ["kind", "GDAL", "picks", "create", "copy", "only"]
    for line, kind in zip(lines[2:4], ("raster", "vector"), strict=True):
        entry = found[kind]
        cells = [
            kind,
            entry["pick"] or "-",
            *(", ".join(entry[k]) or "-" for k in ("create", "copy_only")),
        ]
        assert line.split() == " ".join(cells).split()
    assert lines[4:] == [f"note: {note}" for note in found["notes"]]
    assert any("RasterDriver().create(" in note for note in found["notes"])


def test_which_text_existing_file(run, tif):
    """An existing file: its drivers, GDAL's pick first, with their kinds."""
    lines = ok(run("which", tif)).splitlines()
    assert lines[0] == f"{tif} exists; the drivers that identify it, GDAL's pick first:"
    rows = [line.split(None, 1) for line in lines[2:]]
    assert rows == [
        [entry["name"], ", ".join(entry["kinds"])] for entry in which(tif)["identified"]
    ]
    assert rows[0] == ["GTiff", "raster"]


def test_which_html_escapes_the_path(run, tmp_path):
    """The page is standalone and shows the path as text, never as markup."""
    path = tmp_path / "<b>&.png"
    page_path = tmp_path / "which.html"
    ok(run("which", path, "--html", page_path))
    text = page_path.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>")
    assert "<b>" not in text and "&lt;b&gt;&amp;.png" in text
    page = HtmlTags()
    page.feed(text)
    assert page.outside == [] and "b" not in page.tags


@pytest.mark.parametrize(
    "args, code, fragment",
    [
        ([""], 2, "argument PATH: an empty path names no file"),
        (["TEXT"], 1, "no driver identifies "),
        (["out.no-such-extension"], 1, "none lists the extension .no-such-extension"),
        ([], 2, "required: PATH"),
    ],
)
def test_which_failures(run, tmp_path, args, code, fragment):
    """Nothing to name is a usage error; nothing that fits is a failure."""
    if args == ["TEXT"]:
        args = [tmp_path / "a.txt"]
        args[0].write_text("no format at all\n")
    done = run("which", *args)
    assert (done.returncode, done.stdout) == (code, "")
    assert fragment in done.stderr.splitlines()[-1]


@pytest.mark.slow
def test_browser_which_page(browser, run, tmp_path):
    """In the browser the page shows the path as typed, the writers and the notes."""
    path = tmp_path / "<b>&.png"
    page_path = tmp_path / "which.html"
    ok(run("which", path, "--html", page_path))
    browser.get(page_path.as_uri())
    found = which(path)
    heading = browser.find_element("css selector", "h1").text
    assert str(path) in heading
    rows = browser.execute_script(
        "return [...document.querySelectorAll('table.kiv-table tbody tr')]"
        ".map((r) => [...r.cells].map((c) => c.textContent));"
    )
    picks = {row[0]: row[1] for row in rows}
    assert picks == {kind: found[kind]["pick"] or "-" for kind in ("raster", "vector")}
    notes = [p.text for p in browser.find_elements("css selector", "p.note")]
    assert notes == found["notes"] and notes
