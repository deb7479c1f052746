"""The notebook HTML of drivers and statistics as headless Chromium shows it."""

import base64
from pathlib import Path

import pytest
from osgeo import gdal

from kiv._algos.geo import base, env

pytestmark = pytest.mark.slow

ARTIFACTS = Path(__file__).parent / "artifacts"
HEAD = ["", "name", "category", "extension", "creatable", "updatable", "virtualio"]

By = pytest.importorskip(
    "selenium.webdriver.common.by", reason="selenium is not installed"
).By

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>kiv drivers</title></head>
<body style="margin: 16px; font-family: sans-serif; {body_style}">
<section id="driver">{driver}</section>
<hr>
<section id="statistics">{statistics}</section>
</body></html>
"""

THEMES = {
    "light": "background: #ffffff; color: #1e1e1e;",
    "dark": "background: #111111; color: #e6e6e6;",
}


@pytest.fixture(scope="module")
def rendered(driver_module):
    """The HTML of Driver("GPKG") and DriveStatistics(), with their objects."""
    gpkg = driver_module.Driver("GPKG")
    stats = driver_module.DriveStatistics()
    return gpkg, stats, gpkg._repr_html_(), stats._repr_html_()


@pytest.fixture(scope="module")
def driver_module():
    import kiv._algos.geo.driver as module

    return module


def _load(browser, tmp_path, rendered, theme):
    _, _, driver_html, statistics_html = rendered
    page = tmp_path / f"drivers-{theme}.html"
    page.write_text(
        PAGE.format(
            body_style=THEMES[theme], driver=driver_html, statistics=statistics_html
        ),
        encoding="utf-8",
    )
    browser.get(page.as_uri())
    return browser


def _screenshot(browser, name, max_height=None):
    """Save a PNG of the whole page (not just the window, its top ``max_height``
    pixels when given) under tests/artifacts."""
    ARTIFACTS.mkdir(exist_ok=True)
    width, height = browser.execute_script(
        "const e = document.documentElement; return [e.scrollWidth, e.scrollHeight];"
    )
    height = min(height, max_height or height)
    shot = browser.execute_cdp_cmd(
        "Page.captureScreenshot",
        {
            "format": "png",
            "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1},
        },
    )
    path = ARTIFACTS / name
    path.write_bytes(base64.b64decode(shot["data"]))
    return path


def test_browser_statistics_table_rows(browser, tmp_path, rendered):
    """The table shows head and tail rows, one ellipsis row and true positions."""
    _, stats, _, _ = rendered
    _load(browser, tmp_path, rendered, "light")
    n = len(stats)
    (head, tail), _ = base.get_sel(n, env.JupyterShowMaxShape[0])
    table = browser.find_element(By.CSS_SELECTOR, "#statistics table.kiv-table")
    titles = [th.text for th in table.find_elements(By.CSS_SELECTOR, "thead th")]
    assert titles == HEAD
    rows = table.find_elements(By.CSS_SELECTOR, "tbody tr")
    expected = [str(i) for i in range(*head)] + ["…"] + [str(i) for i in range(*tail)]
    assert [row.find_element(By.CSS_SELECTOR, "th").text for row in rows] == expected
    ellipsis = [row for row in rows if "kiv-ellipsis" in row.get_attribute("class")]
    assert len(ellipsis) == 1
    assert [c.text for c in ellipsis[0].find_elements(By.CSS_SELECTOR, "th, td")] == [
        "…"
    ] * 7
    last = rows[-1].find_elements(By.CSS_SELECTOR, "th, td")
    assert len(last) == 7
    assert last[1].text == gdal.GetDriver(n - 1).ShortName
    summary = browser.find_element(By.CSS_SELECTOR, "#statistics .kiv-line").text
    assert summary == (
        f"Rasters: {len(stats.rasters)} Vectors: {len(stats.vectors)} Total: {n}"
    )


def test_browser_driver_sections_open_on_click(browser, tmp_path, rendered):
    """The facts show at once; each option section lists its options when opened."""
    gpkg, _, _, _ = rendered
    _load(browser, tmp_path, rendered, "light")
    facts = browser.find_element(By.CSS_SELECTOR, "#driver dl.kiv-info")
    labels = [dt.text for dt in facts.find_elements(By.TAG_NAME, "dt")]
    values = [dd.text for dd in facts.find_elements(By.TAG_NAME, "dd")]
    assert labels == ["Name", "Category", "Creatable", "Extension"]
    assert values == ["GPKG", "Raster/Vector", "✓", "gpkg"]
    sections = browser.find_elements(By.CSS_SELECTOR, "#driver details")
    tables = [gpkg.creation_options_info, gpkg.open_options_info]
    summaries = [s.find_element(By.TAG_NAME, "summary").text for s in sections]
    assert summaries == [
        f"Creation Options ({len(tables[0])} options)",
        f"Open Options ({len(tables[1])} options)",
    ]
    for section, table in zip(sections, tables, strict=True):
        first = next(iter(table))
        assert first not in section.text  # closed: only the summary shows
        section.find_element(By.TAG_NAME, "summary").click()
        names = [
            th.text for th in section.find_elements(By.CSS_SELECTOR, "tbody th[scope]")
        ]
        assert names == list(table)
        heads = [th.text for th in section.find_elements(By.CSS_SELECTOR, "thead th")]
        assert heads == ["Name", "Type", "Default", "Values", "Current", "Description"]


BROKEN_WORDS = """
const broken = [];
for (const el of document.querySelectorAll("#driver thead th, #driver tbody th")) {
  const text = el.textContent;
  if (!text || /[\\s-]/.test(text)) continue;
  const range = document.createRange();
  range.selectNodeContents(el);
  const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
  if (tops.size > 1) broken.push(text);
}
return broken;
"""


def test_browser_option_titles_and_names_stay_whole(browser, tmp_path, rendered):
    """Column titles and option names are never split inside a word."""
    _load(browser, tmp_path, rendered, "light")
    for summary in browser.find_elements(By.CSS_SELECTOR, "#driver summary"):
        summary.click()
    assert browser.execute_script(BROKEN_WORDS) == []


@pytest.mark.parametrize("theme", sorted(THEMES))
def test_browser_screenshot_is_readable(browser, tmp_path, rendered, theme):
    """Text keeps its theme colour and a screenshot is kept for review."""
    _load(browser, tmp_path, rendered, theme)
    for summary in browser.find_elements(By.CSS_SELECTOR, "#driver summary"):
        summary.click()
    cell = browser.find_element(By.CSS_SELECTOR, "#statistics tbody td")
    body = browser.find_element(By.TAG_NAME, "body")
    assert cell.value_of_css_property("color") == body.value_of_css_property("color")
    assert cell.value_of_css_property("background-color") in (
        "rgba(0, 0, 0, 0)",
        "transparent",
    )
    path = _screenshot(browser, f"drivers-{theme}.png")
    assert path.stat().st_size > 10_000


OVERFLOW = """
const page = document.documentElement;
const boxes = document.querySelectorAll("table, dl, nav, h1, h2, p");
const spill = [...boxes].filter((el) => {
  const box = el.getBoundingClientRect();
  return box.right > page.clientWidth + 1;
}).map((el) => el.tagName + "." + el.className);
const unscrollable = [...document.querySelectorAll("table")].filter((t) =>
  t.scrollWidth > t.clientWidth + 1 &&
  !["auto", "scroll"].includes(getComputedStyle(t).overflowX)
).length;
return [page.scrollWidth, page.clientWidth, spill, unscrollable];
"""


@pytest.fixture(scope="module")
def report_page(tmp_path_factory):
    """The page ``kiv-drivers report`` writes, made in a fresh process."""
    import subprocess
    import sys

    path = tmp_path_factory.mktemp("report") / "report.html"
    subprocess.run([sys.executable, "-m", "kiv", "report", str(path)], check=True)
    return path


@pytest.mark.parametrize("width", [500, 1400])
def test_browser_report_fits_the_window(browser, report_page, width):
    """At phone width as on a wide screen, the report never runs past the window:
    tables too wide for it scroll within their own box."""
    browser.set_window_size(width, 1000)
    try:
        browser.get(report_page.as_uri())
        for summary in browser.find_elements(By.CSS_SELECTOR, "summary")[:12]:
            browser.execute_script("arguments[0].click()", summary)
        scroll, client, spill, unscrollable = browser.execute_script(OVERFLOW)
        assert client <= width
        assert scroll <= client, spill[:10]
        assert spill == [] and unscrollable == 0
        links = browser.find_elements(By.CSS_SELECTOR, ".kiv-info dd a[href]")
        assert links and all(
            a.get_attribute("href").startswith(("http://", "https://")) for a in links
        )
        assert browser.find_elements(By.CSS_SELECTOR, "details .kiv-none") == []
        path = _screenshot(browser, f"report-{width}px.png", max_height=5000)
        assert path.stat().st_size > 10_000
    finally:
        browser.set_window_size(1400, 1000)
