"""Tests of the notebook HTML views of Driver and DriveStatistics."""

import html
import re
from types import SimpleNamespace

import pytest
from osgeo import gdal

from kiv._algos.geo import base, env

HEAD = ["", "name", "category", "extension", "creatable", "updatable", "virtualio"]

FAKE_REGISTRY = [
    ("D0", {"DCAP_RASTER": "YES", "DCAP_CREATE": "YES", "DMD_EXTENSION": "d0"}),
    ("D1", {"DCAP_VECTOR": "YES", "DCAP_VIRTUALIO": "YES"}),
    ("D2", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"}),
    ("D3", {"DCAP_UPDATE": "YES", "DMD_EXTENSIONS": "a3  b3"}),
    ("D4", {"DCAP_RASTER": "YES"}),
    ("D5", {"DCAP_VECTOR": "YES", "DCAP_CREATE": "YES", "DMD_EXTENSION": "d5"}),
    ("D6", {"DCAP_RASTER": "YES", "DCAP_VIRTUALIO": "YES"}),
]

# The cells each fake driver's row must carry after its position.
FAKE_CELLS = [
    ["D0", "Raster", "d0", True, False, False],
    ["D1", "Vector", "", False, False, True],
    ["D2", "Raster/Vector", "", False, False, False],
    ["D3", "", "a3", False, True, False],
    ["D4", "Raster", "", False, False, False],
    ["D5", "Vector", "d5", True, False, False],
    ["D6", "Raster", "", False, False, True],
]


class Log(list):
    """The calls made on the fake builders, as (call, args) pairs."""


def _fake_gdata(log, result):
    class FakeDetails:
        def __init__(self, *args, **kwargs):
            log.append(("KIVHTMLDetails", args, kwargs))

        def set_base_info(self, *args, **kwargs):
            log.append(("set_base_info", args, kwargs))

        def add_details(self, *args, **kwargs):
            log.append(("add_details", args, kwargs))

        def to_html(self, *args, **kwargs):
            log.append(("to_html", args, kwargs))
            return result

    class FakeTable:
        def __init__(self, *args, **kwargs):
            log.append(("KIVHTMLTable", args, kwargs))

        def set_base_info(self, *args, **kwargs):
            log.append(("set_base_info", args, kwargs))

        def add_row(self, *args, **kwargs):
            log.append(("add_row", args, kwargs))

        def add_head(self, *args, **kwargs):
            log.append(("add_head", args, kwargs))

        def to_html(self, *args, **kwargs):
            log.append(("to_html", args, kwargs))
            return result

    return SimpleNamespace(KIVHTMLDetails=FakeDetails, KIVHTMLTable=FakeTable)


@pytest.fixture
def builders(driver, monkeypatch):
    """Replace the driver module's gdata with recording fake builders."""
    log = Log()
    log.result = object()
    monkeypatch.setattr(driver, "gdata", _fake_gdata(log, log.result))
    return log


@pytest.fixture
def selection(monkeypatch):
    """Make base.get_sel answer fixed row blocks; returns the recorded calls."""
    calls = []
    answer = {}

    def fake_get_sel(count, maximum):
        calls.append((count, maximum))
        if len(calls) % 2:
            return answer["rows"], count
        return ((0, count), (0, 0)), answer.get("fields", count)

    def choose(first, second, fields=None):
        answer["rows"] = (first, second)
        if fields is not None:
            answer["fields"] = fields
        return calls

    monkeypatch.setattr(base, "get_sel", fake_get_sel)
    return choose


def _rows(log):
    return [args[0] for name, args, _ in log if name == "add_row"]


# --- Driver._repr_html_ ---------------------------------------------------------


@pytest.mark.parametrize(
    ("cls", "category"),
    [
        ("Driver", "Raster/Vector"),
        ("RasterDriver", "Raster"),
        ("VectorDriver", "Vector"),
    ],
)
def test_driver_html_calls_details_builder_in_order(driver, builders, cls, category):
    """The view builds facts then option tables and returns to_html unchanged."""
    drv = getattr(driver, cls)("GPKG")
    result = drv._repr_html_()
    assert result is builders.result
    assert [name for name, _, _ in builders] == [
        "KIVHTMLDetails",
        "set_base_info",
        "add_details",
        "to_html",
    ]
    assert all(kwargs == {} for _, _, kwargs in builders)
    assert builders[0][1] == () and builders[3][1] == ()
    [info] = builders[1][1]
    assert list(info.items()) == [
        ("Name", "GPKG"),
        ("Category", category),
        ("Creatable", True),
        ("Extension", "gpkg"),
    ]
    assert info["Creatable"] is True
    [details] = builders[2][1]
    assert list(details) == ["Creation Options", "Open Options"]
    assert details["Creation Options"] is drv.creation_options_info
    assert details["Open Options"] is drv.open_options_info


def test_driver_html_tables_carry_chosen_values(driver, builders):
    """Chosen options travel inside the very tables handed to the builder."""
    drv = driver.RasterDriver("GTiff")
    drv.set_creation_options(COMPRESS="LZW")
    drv.set_open_options(NUM_THREADS=2)
    drv._repr_html_()
    [details] = builders[2][1]
    assert details["Creation Options"]["COMPRESS"]["current"] == "LZW"
    assert details["Open Options"]["NUM_THREADS"]["current"] == 2


def test_driver_html_without_options_or_facts(driver, fake_gdal, builders):
    """A driver with no options, category or extension still shows every entry."""
    fake_gdal([("BARE", {})])
    driver.Driver("BARE")._repr_html_()
    [info] = builders[1][1]
    [details] = builders[2][1]
    assert list(info.items()) == [
        ("Name", "BARE"),
        ("Category", ""),
        ("Creatable", False),
        ("Extension", ""),
    ]
    assert list(details.items()) == [("Creation Options", {}), ("Open Options", {})]


def test_driver_html_builder_error_passes_through(driver, builders, monkeypatch):
    """An exception of the builder reaches the caller unchanged."""
    failure = RuntimeError("builder broke")

    def broken(self, info):
        raise failure

    monkeypatch.setattr(driver.gdata.KIVHTMLDetails, "set_base_info", broken)
    with pytest.raises(RuntimeError) as info:
        driver.Driver("GTiff")._repr_html_()
    assert info.value is failure


# --- DriveStatistics._repr_html_ ------------------------------------------------


def test_statistics_html_calls_table_builder_in_order(
    driver, fake_gdal, builders, selection
):
    """Construction, summary, rows, head after the rows, then to_html."""
    fake_gdal(FAKE_REGISTRY)
    sel_calls = selection((0, 2), (5, 7))
    stats = driver.DriveStatistics()
    env_shape = env.JupyterShowMaxShape
    assert stats._repr_html_() is builders.result
    assert sel_calls == [(7, env_shape[0]), (6, env_shape[1])]
    assert [name for name, _, _ in builders] == [
        "KIVHTMLTable",
        "set_base_info",
        *["add_row"] * 5,
        "add_head",
        "to_html",
    ]
    assert all(kwargs == {} for _, _, kwargs in builders)
    init_args = builders[0][1]
    assert init_args == (6, 1, 0, False) and init_args[3] is False
    [summary] = builders[1][1]
    assert list(summary.items()) == [("Rasters", 4), ("Vectors", 3), ("Total", 7)]
    assert builders[-2][1] == (HEAD,)
    assert builders[-1][1] == ()


def test_statistics_html_rows_around_ellipsis(driver, fake_gdal, builders, selection):
    """Rows of both blocks carry their true positions; one ellipsis row between."""
    fake_gdal(FAKE_REGISTRY)
    selection((0, 2), (4, 7))
    driver.DriveStatistics()._repr_html_()
    rows = _rows(builders)
    assert rows == [
        [0, *FAKE_CELLS[0]],
        [1, *FAKE_CELLS[1]],
        ["..."] * 7,
        [4, *FAKE_CELLS[4]],
        [5, *FAKE_CELLS[5]],
        [6, *FAKE_CELLS[6]],
    ]
    assert all(type(row) is list for row in rows)
    assert [type(cell) for cell in rows[0]] == [int, str, str, str, bool, bool, bool]


@pytest.mark.parametrize(
    ("first", "second", "positions"),
    [
        ((0, 0), (0, 0), []),
        ((0, 7), (0, 0), [0, 1, 2, 3, 4, 5, 6]),
        ((0, 3), (0, 0), [0, 1, 2]),
        ((0, 1), (6, 7), [0, "...", 6]),
        ((0, 0), (3, 5), ["...", 3, 4]),
        # Blocks are pairs compared by value, whatever sequence holds them.
        ([0, 3], [0, 0], [0, 1, 2]),
        ((0, 1), [6, 7], [0, "...", 6]),
        ((0, 2), (0.0, False), [0, 1]),
    ],
)
def test_statistics_html_row_selection(
    driver, fake_gdal, builders, selection, first, second, positions
):
    """The row blocks decide which rows are built, with no ellipsis for (0, 0)."""
    fake_gdal(FAKE_REGISTRY)
    selection(first, second)
    driver.DriveStatistics()._repr_html_()
    assert [row[0] for row in _rows(builders)] == positions


def test_statistics_html_ellipsis_width_follows_field_count(
    driver, fake_gdal, builders, selection
):
    """The field count from get_sel sizes the table and the ellipsis row."""
    fake_gdal(FAKE_REGISTRY)
    selection((0, 1), (6, 7), fields=3)
    driver.DriveStatistics()._repr_html_()
    assert builders[0][1] == (3, 1, 0, False)
    rows = _rows(builders)
    assert rows[1] == ["..."] * 4
    assert len(rows[0]) == len(rows[2]) == 7
    assert builders[-2][1] == (HEAD,)


def test_statistics_html_reads_only_selected_drivers(
    driver, fake_gdal, builders, selection
):
    """Drivers left out of the row blocks have none of their row fields read."""
    fake = fake_gdal(FAKE_REGISTRY)
    selection((0, 1), (6, 7))
    stats = driver.DriveStatistics()
    fake.calls.clear()
    stats._repr_html_()
    row_keys = {"DCAP_CREATE", "DCAP_UPDATE", "DCAP_VIRTUALIO", "DMD_EXTENSION"}
    read = {
        args[0].short_name
        for name, args in fake.calls
        if name == "Driver_ShortName_get"
        or (name == "MajorObject_GetMetadataItem" and args[1] in row_keys)
    }
    assert read == {"D0", "D6"}
    assert ("GetDriverCount", ()) not in fake.calls


def test_statistics_html_reads_max_shape_each_call(
    driver, fake_gdal, builders, monkeypatch
):
    """A new env.JupyterShowMaxShape applies at the next rendering."""
    fake_gdal(FAKE_REGISTRY)
    stats = driver.DriveStatistics()
    monkeypatch.setattr(env, "JupyterShowMaxShape", (4, 10))
    stats._repr_html_()
    assert [row[0] for row in _rows(builders)] == [0, 1, "...", 5, 6]
    builders.clear()
    monkeypatch.setattr(env, "JupyterShowMaxShape", (7, 10))
    stats._repr_html_()
    assert [row[0] for row in _rows(builders)] == list(range(7))


@pytest.mark.parametrize(
    ("shape", "exc"),
    [((5,), ValueError), ((5, 6, 7), ValueError), (5, TypeError), (None, TypeError)],
)
def test_statistics_html_bad_max_shape_raises(
    driver, fake_gdal, builders, monkeypatch, shape, exc
):
    """A max shape that is not a pair fails to unpack before anything is built."""
    fake_gdal(FAKE_REGISTRY)
    monkeypatch.setattr(env, "JupyterShowMaxShape", shape)
    with pytest.raises(exc):
        driver.DriveStatistics()._repr_html_()
    assert builders == []


@pytest.mark.parametrize("answer", [((0, 1),), ((0, 1), (0, 0), (0, 0)), 3])
def test_statistics_html_bad_selection_raises(
    driver, fake_gdal, builders, monkeypatch, answer
):
    """A get_sel answer that is not a pair fails the rendering."""
    fake_gdal(FAKE_REGISTRY)
    monkeypatch.setattr(base, "get_sel", lambda count, maximum: answer)
    with pytest.raises((ValueError, TypeError)):
        driver.DriveStatistics()._repr_html_()
    assert builders == []


# --- the real builders ----------------------------------------------------------

HOSTILE = "<script>alert(1)</script>"
HOSTILE_OPTIONS = (
    "<CreationOptionList>"
    "<Option name='EVIL' type='string'"
    " description='&lt;script&gt;alert(2)&lt;/script&gt; &amp; more'>"
    "<Value>&lt;b&gt;</Value></Option>"
    "</CreationOptionList>"
)


def _marked_texts(drv):
    """Option descriptions and values of a driver that hold <, > or &."""
    texts = []
    for table in (drv.creation_options_info, drv.open_options_info):
        for info in table.values():
            values = [info.get("description")] + list(info.get("value") or [])
            texts += [t for t in values if isinstance(t, str) and set(t) & set("<>&")]
    return texts


def test_driver_html_escapes_registered_option_texts(driver):
    """Option texts of registered drivers holding <, > or & never appear raw."""
    checked = 0
    for position in range(gdal.GetDriverCount()):
        views = [driver.Driver(position)]
        if views[0].is_vector:  # layer creation options
            views.append(driver.VectorDriver(position))
        for drv in views:
            texts = _marked_texts(drv)
            if not texts:
                continue
            out = drv._repr_html_()
            for text in texts:
                assert html.escape(text) in out, (drv.name, text)
                if "<" in text:
                    assert text not in out, (drv.name, text)
            assert "<script" not in out.lower()
            checked += 1
    assert checked, "expected option texts with markup characters"


def test_driver_html_escapes_hostile_texts(driver, fake_gdal):
    """A driver's name, extension, options and chosen values never become markup."""
    fake_gdal(
        [
            (
                HOSTILE,
                {
                    "DCAP_RASTER": "YES",
                    "DMD_EXTENSION": "<img src=x onerror=alert(3)>",
                    "DMD_CREATIONOPTIONLIST": HOSTILE_OPTIONS,
                },
            )
        ]
    )
    drv = driver.Driver(HOSTILE)
    drv.set_creation_options(EVIL="<iframe src=x>")
    out = drv._repr_html_()
    for raw in (HOSTILE, "<script>alert(2)", "<img", "<iframe", "<b>"):
        assert raw not in out
        assert html.escape(raw) in out
    assert "<script" not in out.lower()


def test_statistics_html_escapes_driver_names(driver, fake_gdal):
    """A driver name with markup shows escaped in the statistics table."""
    fake_gdal(
        [(HOSTILE, {"DCAP_RASTER": "YES", "DMD_EXTENSION": "a&b"}), *FAKE_REGISTRY]
    )
    out = driver.DriveStatistics()._repr_html_()
    assert html.escape(HOSTILE) in out and "a&amp;b" in out
    assert "<script" not in out.lower()


def test_statistics_html_real_registry(driver, monkeypatch):
    """The real registry renders head and tail rows around one ellipsis row."""
    monkeypatch.setattr(env, "JupyterShowMaxShape", (6, 10))
    n = gdal.GetDriverCount()
    out = driver.DriveStatistics()._repr_html_()
    body = out[out.index("<tbody>") : out.index("</tbody>")]
    rows = re.findall(r"<tr[ >].*?</tr>", body)
    assert len(rows) == 7
    assert 'class="kiv-ellipsis"' in rows[3]
    positions = [re.search(r"<th[^>]*>(\d+)</th>", row).group(1) for row in rows[:3]]
    positions += [re.search(r"<th[^>]*>(\d+)</th>", row).group(1) for row in rows[4:]]
    assert positions == ["0", "1", "2", str(n - 3), str(n - 2), str(n - 1)]
    assert f"{gdal.GetDriver(n - 1).ShortName}</td>" in rows[-1]
    head = out[out.index("<thead>") : out.index("</thead>")]
    assert re.findall(r"<th(?: [^>]*)?>(.*?)</th>", head) == HEAD


@pytest.mark.parametrize("fields", [2**62, 2**64, -5])
def test_statistics_html_huge_field_count_fails_cleanly(
    driver, fake_gdal, builders, selection, fields
):
    """An absurd field count from get_sel fails as Python's own list arithmetic does."""
    fake_gdal(FAKE_REGISTRY)
    selection((0, 1), (6, 7), fields=fields)
    try:
        ["..."] * (1 + fields)
    except Exception as exc:
        expected = type(exc)
    else:
        expected = None
    if expected is None:
        driver.DriveStatistics()._repr_html_()
        assert _rows(builders)[1] == []
    else:
        with pytest.raises(expected):
            driver.DriveStatistics()._repr_html_()
