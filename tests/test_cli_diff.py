"""``kiv-drivers diff``, run as a separate process against the real GDAL."""

import json
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

# The tool's fixtures and helpers, shared with the other command-line tests.
from conftest import WIDTH, ok, position_of
from osgeo import gdal

from kiv.facts import FACTS, OPTION_KINDS, option_label

KIND_ITEMS = {kind.key: kind.item for kind in OPTION_KINDS}
LABELS = {fact.key: fact.label for fact in FACTS}
IDENTITY = ("long_name", "help")  # head the text and the page, not the fact table


def _flag(name, item):
    return (gdal.GetDriverByName(name).GetMetadataItem(item) or "").upper() == "YES"


def _options(name, kind):
    """{option name: its XML element} of a driver's option list, as GDAL has it."""
    xml = gdal.GetDriverByName(name).GetMetadataItem(KIND_ITEMS[kind])
    table = {}
    for option in ET.fromstring(xml) if xml else ():
        table.setdefault(option.get("name"), option)
    return table


def _expected_options(a, b, kind):
    """What diff should say about one kind of option, read from GDAL's lists."""
    ta, tb = _options(a, kind), _options(b, kind)
    differ = {}
    for name in ta.keys() & tb.keys():
        changes = {}
        for attr in ("default", "type", "min", "max"):
            va, vb = ta[name].get(attr), tb[name].get(attr)
            if va != vb:
                changes[attr] = [va, vb]
        va, vb = ([v.text for v in t[name].iter("Value")] or None for t in (ta, tb))
        if va != vb:
            changes["values"] = [va, vb]
        if changes:
            differ[name] = changes
    return {
        "only_a": [n for n in ta if n not in tb],
        "only_b": [n for n in tb if n not in ta],
        "differ": differ,
    }


def _diff_json(run, a, b):
    return json.loads(ok(run("diff", a, b, "--json")))


@pytest.mark.parametrize(
    "a, b",
    [("GTiff", "COG"), ("GTiff", "ESRI Shapefile"), ("GPKG", "ESRI Shapefile")],
)
def test_diff_json_matches_gdal(run, registry, a, b):
    """--json: positions, differing flags and per-kind options as GDAL lists them."""
    found = _diff_json(run, a, b)
    assert list(found) == ["names", "positions", "same", "facts", "other", "options"]
    assert found["names"] == [a, b]
    assert found["positions"] == [position_of(registry, a), position_of(registry, b)]
    assert found["same"] is False
    assert list(found["facts"]) == [f.key for f in FACTS if f.key in found["facts"]]
    for fact in FACTS:
        if fact.form == "flag" and fact.item and fact.applies == "all":
            if fact.key == "updatable":  # unknown (None) before GDAL 3.11
                continue
            pair = [_flag(a, fact.item), _flag(b, fact.item)]
            assert found["facts"].get(fact.key, pair) == pair
            assert (fact.key in found["facts"]) == (pair[0] != pair[1])
    for item, pair in found["other"].items():
        assert pair[0] != pair[1]
        assert pair == [gdal.GetDriverByName(n).GetMetadataItem(item) for n in (a, b)]
    for kind in ("dataset", "layer", "open"):
        expected = _expected_options(a, b, kind)
        got = found["options"].get(kind, {"only_a": [], "only_b": [], "differ": {}})
        assert got["only_a"] == expected["only_a"], kind
        assert got["only_b"] == expected["only_b"], kind
        for name, changes in expected["differ"].items():
            assert {k: got["differ"][name][k] for k in changes} == changes, name
    assert list(found["options"]) == [k for k in KIND_ITEMS if k in found["options"]]


def _copy_only(name):
    return _flag(name, "DCAP_CREATECOPY") and not _flag(name, "DCAP_CREATE")


def test_diff_reports_copy_only(run, registry):
    """A driver that writes only by copying (as the installed GDAL says), and GTiff."""
    other = next(d["name"] for d in registry if d["copyable"] and not d["creatable"])
    found = _diff_json(run, "GTiff", other)
    assert found["facts"]["copy_only"] == [False, True]


def test_diff_cog_defaults_first(run):
    """COG's writing facts as GDAL publishes them; its other defaults, default first."""
    found = _diff_json(run, "gtiff", "cog")
    pair = [_copy_only("GTiff"), _copy_only("COG")]
    assert found["facts"].get("copy_only", pair) == pair
    assert ("copy_only" in found["facts"]) == (pair[0] != pair[1])
    differ = found["options"]["dataset"]["differ"]
    assert any("default" in changes for changes in differ.values())
    for changes in differ.values():
        if "default" in changes:
            assert next(iter(changes)) == "default"


def test_diff_raster_against_vector_text(run):
    """Facts of one kind of driver are n/a for the other; flags read yes or no."""
    found = _diff_json(run, "GTiff", "ESRI Shapefile")
    assert found["facts"]["kinds"] == [["raster"], ["vector"]]
    assert found["options"]["layer"]["only_a"] == []
    lines = ok(run("diff", "GTiff", "ESRI Shapefile")).splitlines()
    z = "yes" if _flag("ESRI Shapefile", "DCAP_Z_GEOMETRIES") else "no"
    assert any(line.split() == ["Z", "geometries", "n/a", z] for line in lines)
    assert f"{option_label('layer')}: " in "\n".join(lines)


def test_diff_text_gtiff_cog(run):
    """Text: both drivers named, then aligned columns wrapped to the terminal."""
    found = _diff_json(run, "GTiff", "COG")
    out = ok(run("diff", "GTiff", "COG"))
    lines = out.splitlines()
    assert lines[0].startswith("GTiff  ") and lines[1].startswith("COG    ")
    assert max(map(len, lines)) <= WIDTH
    head = next(line for line in lines if line.split()[:1] == ["FACT"])
    a_at, b_at = head.index("GTiff"), head.index("COG")
    row = next(line for line in lines if line.strip().startswith("opens datasets"))
    opens = ["yes" if v else "no" for v in found["facts"]["openable"]]
    assert [row[a_at:b_at].strip(), row[b_at:].strip()] == opens
    start = lines.index(f"Facts that differ ({_fact_rows(found)})")
    assert lines[start + 1] == head
    # The names only one driver has, wrapped after commas, read back whole.
    block = out.split("  only in GTiff  ")[1].split("  only in COG  ")[0]
    only = " ".join(block.split()).split(", ")
    assert only == found["options"]["dataset"]["only_a"]
    for name, row in _default_rows(found):
        assert next(t for t in lines if t.startswith(f"  {name} ")).split() == row


def _default_rows(found):
    """(option, its first row) of the dataset options whose defaults differ."""
    differ = found["options"]["dataset"]["differ"]
    return [
        (name, [name, "default", *(v or "-" for v in changes["default"])])
        for name, changes in differ.items()
        if "default" in changes
    ]


def _fact_rows(found):
    return len([k for k in found["facts"] if k not in IDENTITY]) + len(found["other"])


@pytest.mark.parametrize("b", ["gtiff", "POSITION"])
def test_diff_same_driver(run, registry, b):
    """The same driver twice: no difference, exit 0, in every output."""
    b = str(position_of(registry, "GTiff")) if b == "POSITION" else b
    found = _diff_json(run, "GTiff", b)
    assert found["same"] is True
    assert [found[k] for k in ("facts", "other", "options")] == [{}, {}, {}]
    assert ok(run("diff", "GTiff", b)).splitlines()[-2:] == ["", "No difference."]
    assert 'class="note kiv-same">No difference.</p>' in ok(
        run("diff", "GTiff", b, "--html", "-")
    )


@pytest.mark.parametrize(
    "args, code, fragment",
    [
        (["diff", "GTiff", "nope"], 1, '"nope" is not a driver!'),
        (["diff", "99999", "GTiff"], 1, "no driver at position 99999"),
        (["diff", "GTiff"], 2, "required: B"),
        (["diff", "GTiff", "COG", "--json", "--html", "-"], 2, "not allowed with"),
        (["diff", "GTiff", "COG", "--html", ""], 2, "an empty path names no file"),
    ],
)
def test_diff_errors(run, args, code, fragment):
    """Mistakes exit 1 (failure) or 2 (usage) with one message and no traceback."""
    done = run(*args)
    assert (done.returncode, done.stdout) == (code, "")
    assert "Traceback" not in done.stderr
    assert fragment in done.stderr.splitlines()[-1]


# --- HTML -------------------------------------------------------------------------

# Driver texts that would be markup if a page took them as they are: set, in a fresh
# process, on GTiff and on the first other raster driver that keeps an option list
# given to it (some drivers make theirs when asked), which the process prints.
MARKED_UP = {
    "long_name": '<b>Long</b> & "name"',
    "item": "<script>document.title = 'run'</script>",
    "default": "<i>LZW</i>",
    "option": "<u>ONLY</u>",
}
MARK_UP_CODE = """
import sys
from xml.sax.saxutils import quoteattr
from osgeo import gdal
texts = {texts!r}
options = (
    "<CreationOptionList>"
    f"<Option name='COMPRESS' type='string' default={{quoteattr(texts['default'])}}/>"
    f"<Option name={{quoteattr(texts['option'])}} type='int'/>"
    "</CreationOptionList>"
)
gdal.GetDriverByName("GTiff").SetMetadataItem("KIV_NOTE", texts["item"])
for i in range(gdal.GetDriverCount()):
    other = gdal.GetDriver(i)
    if other.ShortName == "GTiff" or not other.GetMetadataItem("DCAP_RASTER"):
        continue
    other.SetMetadataItem("DMD_CREATIONOPTIONLIST", options)
    if other.GetMetadataItem("DMD_CREATIONOPTIONLIST") == options:
        break
other.SetMetadataItem("DMD_LONGNAME", texts["long_name"])
print(other.ShortName)
from kiv.cli import main
sys.exit(main(["diff", "GTiff", other.ShortName, "--html", sys.argv[1]]))
"""


@pytest.fixture(scope="module")
def diff_pages(run, tool_env, tmp_path_factory):
    """``diff GTiff COG --html``, and a page of drivers with markup in their texts."""
    folder = tmp_path_factory.mktemp("diff")
    plain, marked = folder / "plain.html", folder / "marked.html"
    ok(run("diff", "GTiff", "COG", "--html", plain))
    done = subprocess.run(
        [sys.executable, "-c", MARK_UP_CODE.format(texts=MARKED_UP), marked],
        env=tool_env,
        capture_output=True,
        text=True,
    )
    return plain, (marked, ok(done).strip())


TABLES = """
return [...document.querySelectorAll("table.kiv-table")].map((t) => ({
  head: [...t.querySelectorAll("thead th")].map((c) => c.textContent),
  rows: [...t.querySelectorAll("tbody tr")].map(
    (r) => [...r.cells].map((c) => c.textContent)),
}));
"""


def _load(browser, path):
    browser.get(path.as_uri())
    loaded = "return performance.getEntriesByType('resource').map(e => e.name)"
    assert browser.execute_script(loaded) == []
    return browser.execute_script(TABLES)


def test_diff_html_is_standalone(run, diff_pages):
    """``--html -`` writes the same standalone page to standard output."""
    plain, _ = diff_pages
    text = plain.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>")
    assert "<script" not in text and "<link" not in text
    assert ok(run("diff", "GTiff", "COG", "--html", "-")) == text


@pytest.mark.slow
def test_browser_diff_tables(browser, run, diff_pages, registry):
    """The page shows the drivers, the differing facts and each kind's options."""
    found = _diff_json(run, "GTiff", "COG")
    drivers, facts, *options = _load(browser, diff_pages[0])
    assert drivers["head"] == ["Driver", "Long name", "Position", "Help page"]
    assert [row[:3] for row in drivers["rows"]] == [
        [name, gdal.GetDriverByName(name).GetMetadataItem("DMD_LONGNAME"), str(pos)]
        for name, pos in zip(found["names"], found["positions"], strict=True)
    ]
    assert facts["head"] == ["Fact", "GTiff", "COG"]
    labels = [LABELS[k] for k in found["facts"] if k not in IDENTITY]
    assert [row[0] for row in facts["rows"]] == [*labels, *found["other"]]
    if "copy_only" in found["facts"]:  # COG writes only by copying before GDAL 3.13
        row = facts["rows"][labels.index(LABELS["copy_only"])]
        copy_only = ["yes" if v else "no" for v in found["facts"]["copy_only"]]
        assert row == ["writes only by copying", *copy_only]
    headings = [h.text for h in browser.find_elements("css selector", "h2.kiv-kind")]
    assert headings == [option_label(kind) for kind in found["options"]]
    differ = next(t for t in options if t["head"][0] == "Option")
    assert differ["head"] == ["Option", "Attribute", "GTiff", "COG"]
    names = [row[0] for row in differ["rows"] if row[0]]
    assert names == list(found["options"]["dataset"]["differ"])
    for _, row in _default_rows(found):
        assert row in differ["rows"]


@pytest.mark.slow
def test_browser_diff_escapes_driver_texts(browser, diff_pages):
    """Markup in a driver's texts shows as text: no element comes from it."""
    marked, other = diff_pages[1]
    tables = _load(browser, marked)
    cells = [cell for table in tables for row in table["rows"] for cell in row]
    for text in MARKED_UP.values():
        assert any(text in cell for cell in cells), text
    found = browser.execute_script(
        "return document.querySelectorAll('body b, body i, body u, body script').length"
    )
    assert found == 0
    assert browser.title == f"GTiff and {other} — GDAL drivers compared"
