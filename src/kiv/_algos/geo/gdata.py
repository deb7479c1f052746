"""HTML builders for the notebook display of kiv objects.

Every text that does not come from this module (labels, values, names,
descriptions, titles) goes through ``html.escape(str(v), quote=True)``; the output
holds no scripts and loads nothing external.

The markup is kept simple and stable so it can be tested: everything sits in one
``<div class="kiv-repr">`` that starts with a ``<style>`` block whose rules are all
scoped under ``.kiv-repr``. Tables are ``<table class="kiv-table">`` with
``<thead>`` and ``<tbody>``; booleans render as ``✓``/``✗`` in cells of class
``kiv-bool kiv-true``/``kiv-bool kiv-false``; numbers get class ``kiv-num`` and are
right-aligned; ``None`` renders as an empty cell of class ``kiv-null``. A body row
whose cells are all ``"..."`` is an ellipsis row (``<tr class="kiv-ellipsis">``)
marking rows left out; a single ``"..."`` cell (a left-out column) renders as a
centred ``…`` of class ``kiv-gap``.

Colours follow the notebook theme: text inherits its colour, backgrounds are
transparent or translucent grey, and borders use JupyterLab's variables with
translucent fallbacks, so both light and dark themes stay readable.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

__all__ = ["KIVHTMLDetails", "KIVHTMLTable", "Link", "escape", "page"]

_STYLE = """<style>
.kiv-repr {
  color: inherit;
  background: transparent;
  font-family: var(--jp-ui-font-family, inherit);
  font-size: var(--jp-ui-font-size1, 0.9em);
  line-height: 1.4;
}
.kiv-repr .kiv-info {
  display: grid;
  grid-template-columns: fit-content(40%) minmax(0, 1fr);
  gap: 0 1em;
  margin: 0 0 0.4em 0;
}
.kiv-repr .kiv-info dt,
.kiv-repr .kiv-info dd {
  overflow-wrap: anywhere;
}
.kiv-repr .kiv-info dt {
  font-weight: bold;
  margin: 0;
  padding: 0;
}
.kiv-repr .kiv-info dd {
  margin: 0;
  padding: 0;
}
.kiv-repr .kiv-line {
  margin: 0 0 0.3em 0;
}
.kiv-repr .kiv-fact + .kiv-fact {
  margin-left: 1em;
}
.kiv-repr .kiv-label {
  font-weight: bold;
}
.kiv-repr details {
  margin: 0.25em 0;
}
.kiv-repr summary {
  cursor: pointer;
  font-weight: bold;
}
.kiv-repr .kiv-count {
  font-weight: normal;
  opacity: 0.7;
}
.kiv-repr .kiv-table {
  display: block;
  max-width: 100%;
  overflow-x: auto;
  border-collapse: collapse;
  color: inherit;
  background: transparent;
  margin: 0.25em 0;
  font-size: inherit;
}
.kiv-repr .kiv-table th,
.kiv-repr .kiv-table td {
  border: 1px solid var(--jp-border-color2, rgba(128, 128, 128, 0.4));
  padding: 0.15em 0.5em;
  color: inherit;
  background: transparent;
  text-align: left;
  vertical-align: top;
  max-width: 40em;
  white-space: pre-wrap;
  overflow-wrap: break-word;
}
.kiv-repr .kiv-table thead th {
  border-bottom: 2px solid currentColor;
  font-weight: bold;
}
.kiv-repr .kiv-table tbody tr:nth-child(odd),
.kiv-repr .kiv-table tbody tr:nth-child(even) {
  background: transparent;
}
.kiv-repr .kiv-table tbody tr:hover {
  background: rgba(128, 128, 128, 0.12);
}
.kiv-repr .kiv-table tbody th {
  font-weight: bold;
  opacity: 0.85;
}
.kiv-repr .kiv-table .kiv-num {
  text-align: right;
  font-variant-numeric: tabular-nums;
}
.kiv-repr .kiv-table .kiv-bool,
.kiv-repr .kiv-table .kiv-gap,
.kiv-repr .kiv-table .kiv-ellipsis > * {
  text-align: center;
}
.kiv-repr .kiv-ellipsis > * {
  opacity: 0.7;
}
.kiv-repr .kiv-current {
  font-weight: bold;
  background: rgba(255, 190, 0, 0.25);
}
.kiv-repr .kiv-extra {
  opacity: 0.75;
  font-size: 0.9em;
}
.kiv-repr .kiv-none {
  font-weight: bold;
  margin: 0.25em 0;
}
.kiv-repr .kiv-empty {
  font-style: italic;
  opacity: 0.75;
  margin: 0.2em 0;
}
</style>"""

_ELLIPSIS = "..."
_CHECK = {True: "✓", False: "✗"}


def escape(value: Any) -> str:
    """The text of a value escaped for HTML, quotes included.

    What ``html.escape(str(value), quote=True)`` gives, without importing ``html``
    and its tables.
    """
    return (
        (value if type(value) is str else str(value))
        .replace("&", "&amp;")
        .replace("<", "&lt;")
        .replace(">", "&gt;")
        .replace('"', "&quot;")
        .replace("'", "&#x27;")
    )


class Link:
    """A web address shown as a link: ``Link(url, text)`` in a view's facts or
    cells renders as ``<a href="url">text</a>`` (the text defaults to the address).

    Only ``http`` and ``https`` addresses become links; any other shows as text.
    """

    __slots__ = ("text", "url")

    def __init__(self, url: str, text: str | None = None) -> None:
        self.url = str(url)
        self.text = self.url if text is None else str(text)

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return f"Link({self.url!r}, {self.text!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Link) and (self.url, self.text) == (
            other.url,
            other.text,
        )

    __hash__ = None  # type: ignore[assignment]

    def to_html(self) -> str:
        scheme = self.url.partition(":")[0].lower()
        if scheme not in ("http", "https") or ":" not in self.url:
            return escape(self.text)
        return f'<a href="{escape(self.url)}">{escape(self.text)}</a>'


def _is_bool(value: Any) -> bool:
    if value is True or value is False or isinstance(value, bool):
        return True
    kind = type(value)
    return kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool")


def _is_number(value: Any) -> bool:
    kind = type(value)
    if kind is int or kind is float:
        return True
    import numbers

    return isinstance(value, numbers.Number) and not _is_bool(value)


def _text(value: Any) -> str:
    """Escaped inline text of one value (booleans as marks, None as nothing)."""
    if type(value) is str:
        return escape(value)
    if value is None:
        return ""
    if _is_bool(value):
        return _CHECK[bool(value)]
    if isinstance(value, Link):
        return value.to_html()
    return escape(value)


def _info_block(info: Mapping[str, Any]) -> str:
    if not info:
        return ""
    items = "".join(
        f"<dt>{escape(label)}</dt><dd>{_text(value)}</dd>"
        for label, value in info.items()
    )
    return f'<dl class="kiv-info">{items}</dl>'


def _info_line(info: Mapping[str, Any]) -> str:
    return " ".join(
        f'<span class="kiv-fact"><span class="kiv-label">{escape(label)}</span>: '
        f"{_text(value)}</span>"
        for label, value in info.items()
    )


def _head_cell(title: Any) -> str:
    if isinstance(title, str) and title == _ELLIPSIS:
        return '<th class="kiv-gap">…</th>'
    return f"<th>{escape(title)}</th>"


def _wrap(body: str) -> str:
    return f'<div class="kiv-repr">{_STYLE}{body}</div>'


class KIVHTMLDetails:
    """HTML view of facts plus collapsible sections of option tables.

    Sections appear in the order added, each as a ``<details>`` whose summary
    gives the title and the option count; they start closed unless
    ``open_sections`` is true (a page about one driver). A section without
    options is a line of its own with the count, nothing to expand. Option
    tables have the columns
    Name, Type, Default, Values, Current and Description; attributes other than
    ``type``, ``default``, ``value``, ``current`` and ``description`` (such as
    ``min``, ``max``, ``scope``) are listed under the description.
    """

    _KNOWN = ("type", "default", "value", "value_aliases", "current", "description")

    def __init__(self, open_sections: bool = False) -> None:
        self.open_sections = bool(open_sections)
        self._info: dict[str, Any] = {}
        self._sections: list[tuple[str, Mapping[str, Mapping[str, Any]]]] = []

    def set_base_info(self, info: Mapping[str, Any]) -> None:
        """Set the facts shown first (label -> value; replaces earlier facts)."""
        self._info = dict(info)

    def add_details(self, sections: Mapping[str, Mapping[str, Mapping[str, Any]]]):
        """Add sections: title -> {option name -> {attribute -> value}}."""
        for title, options in sections.items():
            self._sections.append((title, options))

    def _option_row(self, name: str, attrs: Mapping[str, Any]) -> str:
        values = attrs.get("value")
        aliases: dict[str, list[str]] = {}
        found = attrs.get("value_aliases")
        for alias, of in found.items() if isinstance(found, Mapping) else ():
            aliases.setdefault(str(of), []).append(str(alias))
        if isinstance(values, (list, tuple)):
            values_text = (
                ", ".join(_text(v) + self._aliases(aliases.get(str(v))) for v in values)
                if aliases
                else ", ".join(map(_text, values))
            )
        else:
            values_text = _text(values)
        current = attrs.get("current")
        current_cell = (
            '<td class="kiv-current">' + _text(current) + "</td>"
            if current is not None
            else "<td></td>"
        )
        known = self._KNOWN
        extras = [
            f"{escape(key)}: {_text(val)}"
            for key, val in attrs.items()
            if key not in known
        ]
        description = _text(attrs.get("description"))
        if extras:
            description += '<div class="kiv-extra">' + "; ".join(extras) + "</div>"
        return (
            f'<tr><th scope="row">{escape(name)}</th>'
            f"<td>{_text(attrs.get('type'))}</td>"
            f"<td>{_text(attrs.get('default'))}</td>"
            f"<td>{values_text}</td>"
            f"{current_cell}"
            f"<td>{description}</td></tr>"
        )

    @staticmethod
    def _aliases(names: list[str] | None) -> str:
        if not names:
            return ""
        return (
            ' <span class="kiv-alias">(or '
            + ", ".join(escape(n) for n in names)
            + ")</span>"
        )

    def _section(self, title: str, options: Mapping[str, Mapping[str, Any]]) -> str:
        count = len(options)
        noun = "option" if count == 1 else "options"
        opened = " open" if self.open_sections else ""
        summary = (
            f'<summary>{escape(title)} <span class="kiv-count">'
            f"({count} {noun})</span></summary>"
        )
        if not options:  # nothing to open: a line, not a section that expands
            return (
                f'<p class="kiv-section kiv-none">{escape(title)} '
                f'<span class="kiv-count">({count} {noun})</span></p>'
            )
        head = "".join(
            f"<th>{col}</th>"
            for col in ("Name", "Type", "Default", "Values", "Current", "Description")
        )
        rows = "".join(self._option_row(name, attrs) for name, attrs in options.items())
        return (
            f'<details class="kiv-section"{opened}>{summary}'
            f'<table class="kiv-table kiv-options"><thead><tr>{head}</tr></thead>'
            f"<tbody>{rows}</tbody></table></details>"
        )

    def to_html(self) -> str:
        """Return the HTML text."""
        sections = "".join(self._section(t, o) for t, o in self._sections)
        return _wrap(_info_block(self._info) + sections)

    _repr_html_ = to_html


class KIVHTMLTable:
    """HTML table of rows with leading info (index) columns.

    Parameters
    ----------
    n_fields : int
        Number of field columns.
    n_info : int
        Number of leading info columns; they render as row headers (``<th>``).
    max_cell_chars : int, default 0
        When > 0, texts longer than this are cut to this many characters plus
        ``"…"`` (the full text stays in the cell's ``title``). Numbers and
        booleans are never cut.
    collapsed : bool, default False
        Wrap the table in a closed ``<details>``; the base info becomes its
        summary.

    Notes
    -----
    Head rows (``add_head``) always render at the top, whenever they were added;
    each call adds one head row. Rows wider than ``n_info + n_fields`` keep all
    their cells.
    """

    def __init__(
        self, n_fields: int, n_info: int, max_cell_chars: int = 0, collapsed=False
    ) -> None:
        for label, value in (
            ("n_fields", n_fields),
            ("n_info", n_info),
            ("max_cell_chars", max_cell_chars),
        ):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{label} must be an int, not {type(value).__name__}")
            if value < 0:
                raise ValueError(f"{label} must be >= 0, got {value}")
        self.n_fields = n_fields
        self.n_info = n_info
        self.max_cell_chars = max_cell_chars
        self.collapsed = bool(collapsed)
        self._info: dict[str, Any] = {}
        self._heads: list[list[Any]] = []
        self._rows: list[list[Any]] = []

    def set_base_info(self, info: Mapping[str, Any]) -> None:
        """Set the facts shown above the table (label -> value)."""
        self._info = dict(info)

    def add_head(self, titles: Sequence[Any]) -> None:
        """Add a head row of column titles."""
        self._heads.append(list(titles))

    def add_row(self, cells: Sequence[Any]) -> None:
        """Add a body row; a row of only ``"..."`` marks left-out rows."""
        self._rows.append(list(cells))

    def _cell(self, value: Any, header: bool) -> str:
        tag = "th" if header else "td"
        attrs = ' scope="row"' if header else ""
        if type(value) is str:  # the common case first
            if value == _ELLIPSIS:
                return f'<{tag}{attrs} class="kiv-gap">…</{tag}>'
            text = value
        else:
            if value is None:
                return f'<{tag}{attrs} class="kiv-null"></{tag}>'
            if _is_bool(value):
                flag = "kiv-true" if value else "kiv-false"
                mark = _CHECK[bool(value)]
                return f'<{tag}{attrs} class="kiv-bool {flag}">{mark}</{tag}>'
            if _is_number(value):
                return f'<{tag}{attrs} class="kiv-num">{escape(value)}</{tag}>'
            if isinstance(value, str) and value == _ELLIPSIS:
                return f'<{tag}{attrs} class="kiv-gap">…</{tag}>'
            if isinstance(value, Link):
                return f"<{tag}{attrs}>{value.to_html()}</{tag}>"
            text = str(value)
        limit = self.max_cell_chars
        if limit and len(text) > limit:
            cut = escape(text[:limit])
            return f'<{tag}{attrs} title="{escape(text)}">{cut}…</{tag}>'
        return f"<{tag}{attrs}>{escape(text)}</{tag}>"

    def _row(self, cells: list[Any]) -> str:
        if cells and all(isinstance(c, str) and c == _ELLIPSIS for c in cells):
            tags = ["th" if i < self.n_info else "td" for i in range(len(cells))]
            inner = "".join(f"<{tag}>…</{tag}>" for tag in tags)
            return f'<tr class="kiv-ellipsis">{inner}</tr>'
        inner = "".join(self._cell(c, i < self.n_info) for i, c in enumerate(cells))
        return f"<tr>{inner}</tr>"

    def to_html(self) -> str:
        """Return the HTML text."""
        head = "".join(
            "<tr>" + "".join(_head_cell(t) for t in titles) + "</tr>"
            for titles in self._heads
        )
        body = "".join(self._row(cells) for cells in self._rows)
        table = (
            f'<table class="kiv-table"><thead>{head}</thead>'
            f"<tbody>{body}</tbody></table>"
        )
        info = _info_line(self._info)
        if self.collapsed:
            summary = info or f"{len(self._rows)} rows"
            return _wrap(
                f'<details class="kiv-collapse"><summary>{summary}</summary>'
                f"{table}</details>"
            )
        if info:
            info = f'<div class="kiv-line">{info}</div>'
        return _wrap(info + table)

    _repr_html_ = to_html


_PAGE_STYLE = """<style>
:root { color-scheme: light dark; }
body { margin: 1.5em; font-family: system-ui, sans-serif; }
h1 { font-size: 1.4em; margin: 0 0 0.5em 0; }
h2 { font-size: 1.15em; margin: 1.4em 0 0.3em 0; }
h1 .long-name, h2 .long-name { font-weight: normal; opacity: 0.8; }
nav.toc { display: flex; flex-wrap: wrap; gap: 0.2em 0.9em; margin: 0.5em 0 1em 0; }
nav.toc a { white-space: nowrap; }
.note { opacity: 0.8; margin: 0.3em 0; }
</style>"""


def page(title: str, parts: Sequence[Any]) -> str:
    """Return a standalone HTML page (no scripts, nothing loaded from elsewhere).

    Parameters
    ----------
    title : str
        The page title (escaped here).
    parts : sequence
        The body in order: HTML texts written by the caller, and views of this
        module (``KIVHTMLDetails``, ``KIVHTMLTable``, or objects whose
        ``_repr_html_`` uses them). The views' shared style block goes into the
        page head once instead of being repeated in every view.
    """
    body = []
    for part in parts:
        text = part if isinstance(part, str) else part._repr_html_()
        body.append(text.replace(_STYLE, ""))
    return (
        "<!DOCTYPE html>\n"
        '<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>{escape(title)}</title>\n{_PAGE_STYLE}\n{_STYLE}\n</head>\n<body>\n"
        + "\n".join(body)
        + "\n</body>\n</html>\n"
    )
