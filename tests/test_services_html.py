"""Tests of the notebook HTML builders in kiv._algos.geo.gdata."""

import re
from html.parser import HTMLParser

import pytest

from kiv._algos.geo import gdata

EVIL = '<script>alert("x")</script>&\''
EVIL_ESCAPED = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#x27;"


class _Page(HTMLParser):
    """Parses builder output: checks nesting and collects rows and sections."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.stack = []
        self.rows = []  # (section, tr class, [(tag, class, text)])
        self.sections = []  # (details attrs, summary text)
        self.style_count = 0
        self._cell = None
        self._summary = None
        self.feed(text)
        self.close()
        assert self.stack == [], f"unclosed tags: {self.stack}"

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.stack.append(tag)
        if tag == "style":
            self.style_count += 1
        elif tag == "details":
            self.sections.append([attrs, ""])
        elif tag == "summary":
            self._summary = []
        elif tag == "tr":
            in_head = "thead" in self.stack
            self.rows.append(("head" if in_head else "body", attrs.get("class"), []))
        elif tag in ("td", "th"):
            self._cell = [tag, attrs.get("class"), ""]

    def handle_endtag(self, tag):
        assert self.stack and self.stack[-1] == tag, (tag, self.stack)
        self.stack.pop()
        if tag in ("td", "th"):
            self.rows[-1][2].append(tuple(self._cell))
            self._cell = None
        elif tag == "summary":
            self.sections[-1][1] = "".join(self._summary)
            self._summary = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell[2] += data
        if self._summary is not None:
            self._summary.append(data)

    def body_texts(self):
        return [
            [cell[2] for cell in cells]
            for part, _, cells in self.rows
            if part == "body"
        ]


@pytest.fixture
def options():
    """A small option table as the driver module builds it."""
    return {
        "COMPRESS": {
            "type": "string-select",
            "description": "Compression",
            "default": "NONE",
            "value": ["NONE", "LZW", None],
            "current": "LZW",
        },
        "ZLEVEL": {"type": "int", "description": "Level", "min": 1, "max": 9},
        "SPARSE_OK": {"type": "boolean", "default": False, "current": True},
    }


# --- KIVHTMLDetails ---------------------------------------------------------------


def test_details_renders_info_and_sections(options):
    """Base facts, then one collapsible table per section with its option count."""
    builder = gdata.KIVHTMLDetails()
    builder.set_base_info({"Driver": "GTiff", "Raster": True, "Bands": 3})
    builder.add_details({"Creation options": options, "Open options": {}})
    text = builder.to_html()
    page = _Page(text)
    assert text.startswith('<div class="kiv-repr"><style>') and text.endswith("</div>")
    assert "<dt>Driver</dt><dd>GTiff</dd><dt>Raster</dt><dd>✓</dd>" in text
    assert "<dt>Bands</dt><dd>3</dd>" in text
    assert [summary for _, summary in page.sections] == [
        "Creation options (3 options)",
    ]
    # A section without options is a line with its count: nothing to expand.
    assert '<p class="kiv-section kiv-none">Open options ' in text
    assert text.count("<details") == 1
    assert all("open" not in attrs for attrs, _ in page.sections)
    assert page.rows[0] == (
        "head",
        None,
        [
            ("th", None, t)
            for t in ("Name", "Type", "Default", "Values", "Current", "Description")
        ],
    )
    assert page.body_texts() == [
        ["COMPRESS", "string-select", "NONE", "NONE, LZW, ", "LZW", "Compression"],
        ["ZLEVEL", "int", "", "", "", "Levelmin: 1; max: 9"],
        ["SPARSE_OK", "boolean", "✗", "", "✓", ""],
    ]
    assert page.rows[1][2][4] == ("td", "kiv-current", "LZW")
    assert '<div class="kiv-extra">min: 1; max: 9</div>' in text
    assert text.count("<table") == 1


@pytest.mark.parametrize(
    "url, link",
    [
        ("https://gdal.org/a?b=1&c=<2>", True),
        ("HTTP://example.org/x", True),
        ("javascript://%0aalert(1)", False),
        ("data:text/html,<b>x</b>", False),
        ("no scheme", False),
    ],
)
def test_links_only_for_web_addresses_and_escaped(url, link):
    """A Link renders as an escaped href for http(s) addresses, as text otherwise,
    in a details view's facts and a table's cells alike."""
    import html

    details = gdata.KIVHTMLDetails()
    details.set_base_info({"help page": gdata.Link(url)})
    table = gdata.KIVHTMLTable(1, 0)
    table.add_row([gdata.Link(url)])
    for text in (details.to_html(), table.to_html()):
        escaped = html.escape(url, quote=True)
        if link:
            assert f'<a href="{escaped}">{escaped}</a>' in text
        else:
            assert "<a " not in text and escaped in text
        assert "<b>" not in text and "<2>" not in text


def test_details_to_html_repeatable(options):
    """to_html gives the same text each time and sections keep their order."""
    builder = gdata.KIVHTMLDetails()
    builder.add_details({"B": options})
    builder.add_details({"A": {"X": {}}})
    first = builder.to_html()
    assert builder.to_html() == first
    assert [s for _, s in _Page(first).sections] == ["B (3 options)", "A (1 option)"]


def test_details_escapes_every_outside_text():
    """Labels, values, titles, names and attributes are all escaped."""
    builder = gdata.KIVHTMLDetails()
    builder.set_base_info({EVIL: EVIL})
    builder.add_details(
        {
            EVIL: {
                EVIL: {
                    "type": EVIL,
                    "default": EVIL,
                    "value": [EVIL],
                    "current": EVIL,
                    "description": EVIL,
                    EVIL: EVIL,
                }
            }
        }
    )
    text = builder.to_html()
    assert "<script" not in text and 'alert("' not in text
    assert text.count(EVIL_ESCAPED) == 11
    _Page(text)


# --- KIVHTMLTable -----------------------------------------------------------------


def test_table_rows_cells_and_head():
    """Head on top, info columns as row headers, typed cells, ellipsis row."""
    table = gdata.KIVHTMLTable(n_fields=3, n_info=1)
    table.set_base_info({"Layer": "roads", "Features": 1000})
    table.add_row([0, "a", 1.5, True])
    table.add_row(["...", "...", "...", "..."])
    table.add_row([999, None, -2, False])
    table.add_head(["FID", "name", "len", "ok"])
    text = table.to_html()
    page = _Page(text)
    assert page.rows == [
        ("head", None, [("th", None, t) for t in ("FID", "name", "len", "ok")]),
        (
            "body",
            None,
            [
                ("th", "kiv-num", "0"),
                ("td", None, "a"),
                ("td", "kiv-num", "1.5"),
                ("td", "kiv-bool kiv-true", "✓"),
            ],
        ),
        (
            "body",
            "kiv-ellipsis",
            [
                ("th", None, "…"),
                ("td", None, "…"),
                ("td", None, "…"),
                ("td", None, "…"),
            ],
        ),
        (
            "body",
            None,
            [
                ("th", "kiv-num", "999"),
                ("td", "kiv-null", ""),
                ("td", "kiv-num", "-2"),
                ("td", "kiv-bool kiv-false", "✗"),
            ],
        ),
    ]
    assert '<td class="kiv-bool kiv-true">✓</td>' in text
    assert '<table class="kiv-table"><thead>' in text
    assert text.index("roads") < text.index("<table")
    assert "<details" not in text


def test_table_gap_column_and_wide_rows():
    """A '...' cell is a gap marker; rows wider than declared keep every cell."""
    table = gdata.KIVHTMLTable(n_fields=2, n_info=1)
    table.add_head(["i", "a", "...", "z"])
    table.add_row([1, "x", "...", "y", "extra", "more"])
    page = _Page(table.to_html())
    assert page.rows[0][2][2] == ("th", "kiv-gap", "…")
    assert page.rows[1][2] == [
        ("th", "kiv-num", "1"),
        ("td", None, "x"),
        ("td", "kiv-gap", "…"),
        ("td", None, "y"),
        ("td", None, "extra"),
        ("td", None, "more"),
    ]


@pytest.mark.parametrize(
    ("limit", "cell", "shown"),
    [
        (0, "abcdefghij", "abcdefghij"),
        (4, "abcd", "abcd"),
        (4, "abcde", "abcd…"),
        (4, "<<<<<", "&lt;&lt;&lt;&lt;…"),
        (2, 123456, "123456"),
    ],
)
def test_table_max_cell_chars(limit, cell, shown):
    """Long texts are cut to the limit plus '…', numbers never; full text kept."""
    table = gdata.KIVHTMLTable(1, 0, max_cell_chars=limit)
    table.add_row([cell])
    text = table.to_html()
    assert re.search(r"<td[^>]*>(.*?)</td>", text).group(1) == shown
    if shown.endswith("…"):
        assert f'title="{cell}"'.replace("<", "&lt;") in text


def test_table_collapsed_summary():
    """A collapsed table sits in a closed details whose summary is the base info."""
    table = gdata.KIVHTMLTable(1, 1, collapsed=True)
    table.set_base_info({"Layer": EVIL})
    table.add_row([1, 2])
    page = _Page(table.to_html())
    ((attrs, summary),) = page.sections
    assert attrs == {"class": "kiv-collapse"}
    assert summary == f"Layer: {EVIL}"
    untitled = gdata.KIVHTMLTable(1, 1, collapsed=True)
    untitled.add_row([1, 2])
    assert _Page(untitled.to_html()).sections[0][1] == "1 rows"


def test_table_escapes_every_outside_text():
    """Head titles, cells, info cells and base info are escaped."""
    table = gdata.KIVHTMLTable(1, 1, max_cell_chars=100)
    table.set_base_info({EVIL: EVIL})
    table.add_head([EVIL, EVIL])
    table.add_row([EVIL, EVIL])
    text = table.to_html()
    assert "<script" not in text
    assert text.count(EVIL_ESCAPED) == 6


@pytest.mark.parametrize(
    ("args", "exc_type"),
    [
        ((-1, 0), ValueError),
        ((1, -1), ValueError),
        ((1.0, 0), TypeError),
        ((1, 0, -5), ValueError),
        ((1, None), TypeError),
    ],
)
def test_table_rejects_bad_sizes(args, exc_type):
    """Negative or non-int sizes are refused."""
    with pytest.raises(exc_type):
        gdata.KIVHTMLTable(*args)


# --- styling ----------------------------------------------------------------------


def _builders():
    details = gdata.KIVHTMLDetails()
    details.add_details({"S": {"A": {"type": "int"}}})
    table = gdata.KIVHTMLTable(1, 1)
    table.add_row([1, 2])
    return [details, table]


@pytest.mark.parametrize("builder", _builders(), ids=["details", "table"])
def test_html_style_scoped_and_self_contained(builder):
    """One scoped style block, theme-following colours, nothing external."""
    text = builder.to_html()
    page = _Page(text)
    assert page.style_count == 1
    assert text.count('<div class="kiv-repr">') == 1
    style = re.search(r"<style>(.*?)</style>", text, re.S).group(1)
    selectors = re.findall(r"([^{}]+)\{", style)
    for selector_group in selectors:
        for selector in selector_group.split(","):
            assert selector.strip().startswith(".kiv-repr"), selector
    assert "color: inherit" in style and "var(--jp-" in style
    assert not re.search(r"#[0-9a-fA-F]{3,6}\b|:\s*(white|black)\b", style)
    for banned in ("<script", "http:", "https:", "url(", "@import", "javascript:"):
        assert banned not in text
    assert builder._repr_html_() == text


# --- standalone pages ------------------------------------------------------------


def test_details_open_sections(options):
    """A view made with open_sections shows every section unfolded."""
    builder = gdata.KIVHTMLDetails(open_sections=True)
    builder.add_details({"Creation options": options, "Open options": {}})
    sections = _Page(builder.to_html()).sections
    assert [attrs.get("open", "missing") for attrs, _ in sections] == [None]


def test_page_one_style_escaped_title(options):
    """A page holds the views' style once, in its head, and escapes its title."""
    details = gdata.KIVHTMLDetails()
    details.add_details({"Open options": options})
    table = gdata.KIVHTMLTable(1, 0)
    table.add_row([EVIL])
    text = gdata.page(EVIL, ["<h1>Drivers</h1>", details, table.to_html()])
    assert text.startswith("<!DOCTYPE html>\n") and text.endswith("</html>\n")
    head, body = text.split("<body>")
    assert f"<title>{EVIL_ESCAPED}</title>" in head
    assert "<script" not in text
    assert head.count("<style>") == 2  # the page's own rules and the views' rules
    assert "<style>" not in body
    assert body.count('<div class="kiv-repr">') == 2
