"""The advice shown: a text table, a notebook view and a page.

With a plot of size against read speed (inline SVG: no scripts, nothing loaded from
elsewhere).

Every text that does not come from this module (options, GDAL's words, paths) is
escaped; the plot's labels and tooltips too.
"""

from __future__ import annotations

import math
from typing import Any

from kiv._advise.rows import Candidate
from kiv._algos.geo.gdata import escape

PLOT_WIDTH = 640
PLOT_HEIGHT = 360
MARGIN = (64, 20, 24, 52)  # left, right, top, bottom


def size_text(value: int | None) -> str:
    if value is None:
        return "-"
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value} B"


def speed_text(value: float | None) -> str:
    return "-" if value is None else f"{value:.3g}"


def error_text(row: Candidate) -> str:
    if row.refused is not None:
        return "-"
    if row.lossless:
        return "exact" if row.max_error is None else "exact"
    if row.max_error is None:
        return "lossy" if row.losses else "-"
    return f"±{row.max_error:.3g}"


def _columns(advice) -> list[tuple[str, Any]]:
    raster = advice.kind == "raster"
    several = len({r.driver for r in advice.rows}) > 1 or not raster
    cols: list[tuple[str, Any]] = [
        ("#", lambda r: "" if r.rank is None else str(r.rank))
    ]
    if several:
        cols.append(("driver", lambda r: r.driver))
    cols += [
        ("options", lambda r: r.label()),
        ("predicted", lambda r: size_text(r.predicted_bytes)),
        ("write MB/s", lambda r: speed_text(r.write_mb_s)),
        ("read MB/s", lambda r: speed_text(r.read_mb_s)),
    ]
    if raster:
        cols.append(("block ms", lambda r: _number(r.extra.get("block_read_ms"))))
        cols.append(("exact", error_text))
    else:
        cols.append(("bbox ms", lambda r: _number(r.extra.get("bbox_query_ms"))))
    cols.append(("pareto", lambda r: "*" if r.pareto else ""))
    cols.append(("remarks", _remarks))
    return cols


def _number(value: Any) -> str:
    if value is None:
        return "-"
    return f"{value:.3g}"


def _remarks(row: Candidate) -> str:
    if row.refused is not None:
        return "refused: " + " ".join(row.refused.split())
    parts = list(row.losses) + [n for n in row.notes if not n.startswith("GDAL: ")]
    if not parts and row.role == "baseline":
        parts.append("GDAL's default")
    return " ".join("; ".join(parts).split())


def _headline(advice) -> str:
    best = advice.best_row
    pick = f"{advice.driver} {best.label()}" if best else "nothing eligible"
    return f"Advice for {advice.source} (goal: {advice.goal}): {pick}"


def _sample_line(advice) -> str:
    s = advice.sample
    if advice.kind == "raster":
        what = (
            "the whole raster"
            if s.get("whole")
            else (
                f"{s.get('windows')} windows, "
                f"{100 * s.get('fraction', 0):.3g} % of the pixels"
            )
        )
        return (
            f"{s.get('width')} x {s.get('height')} x {s.get('bands')} "
            f"{s.get('data_type')}; measured on {what}"
        )
    return f"{s.get('features')} of {s.get('of')} features measured"


def text_lines(advice, width: int = 0) -> list[str]:
    """Return the advice as a text table, best first."""
    from kiv.cli import text_table

    cols = _columns(advice)
    rows = [[str(get(r)) for _, get in cols] for r in advice.rows]
    lines = [_headline(advice), _sample_line(advice)]
    lines += text_table([name for name, _ in cols], rows)
    if advice.best_row is not None:
        lines.append("best: " + " ".join(advice.gdal_args()))
    lines += [f"note: {n}" for n in advice.notes]
    return lines


# --- the plot -------------------------------------------------------------------------


def _scale(lo: float, hi: float, a: float, b: float, log: bool):
    if log:
        lo, hi = math.log10(lo), math.log10(hi)
    span = (hi - lo) or 1.0

    def to(v: float) -> float:
        v = math.log10(v) if log else v
        return a + (v - lo) / span * (b - a)

    return to


def _ticks(lo: float, hi: float, log: bool) -> list[float]:
    """Return round values to mark on an axis.

    1, 2, 5 times powers of ten on a log axis that spans them, else evenly spaced
    round values.
    """
    if log:
        out = []
        k = math.floor(math.log10(lo))
        while 10**k <= hi * 1.0001:
            for m in (1, 2, 5):
                v = m * 10**k
                if lo <= v <= hi:
                    out.append(v)
            k += 1
        if len(out) >= 3:
            return out
    step = 10 ** math.floor(math.log10((hi - lo) or 1.0))
    while (hi - lo) / step > 6:
        step *= 2
    while (hi - lo) / step < 3:
        step /= 2
    v = math.ceil(lo / step) * step
    out = []
    while v <= hi * 1.0001:
        if v > 0 or not log:
            out.append(v)
        v += step
    return out or [lo, hi]


def plot_svg(advice) -> str:
    """Plot predicted size (x) against read speed (y), both on log scales.

    The Pareto front joined, the pick circled, rows not eligible hollow. Each
    point's tooltip (``<title>``) names its options.
    """
    rows = [r for r in advice.rows if r.predicted_bytes and r.read_mb_s]
    left, right, top, bottom = MARGIN
    w, h = PLOT_WIDTH, PLOT_HEIGHT
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="kiv-advice-plot" '
        f'width="{w}" height="{h}" viewBox="0 0 {w} {h}" role="img" '
        f'aria-label="predicted size against read speed">',
        f"<title>{escape(_headline(advice))}</title>",
    ]
    if not rows:
        parts.append(
            f'<text x="{w / 2}" y="{h / 2}" text-anchor="middle" '
            'fill="currentColor">no measured candidate</text></svg>'
        )
        return "".join(parts)
    sizes = [float(r.predicted_bytes) for r in rows]  # type: ignore[arg-type]
    reads = [float(r.read_mb_s) for r in rows]  # type: ignore[arg-type]
    x_lo, x_hi = min(sizes) / 1.1, max(sizes) * 1.1
    y_lo, y_hi = min(reads) / 1.2, max(reads) * 1.2
    x = _scale(x_lo, x_hi, left, w - right, True)
    y = _scale(y_lo, y_hi, h - bottom, top, True)
    axis = 'stroke="currentColor" stroke-opacity="0.6"'
    parts.append(
        f'<line x1="{left}" y1="{h - bottom}" x2="{w - right}" '
        f'y2="{h - bottom}" {axis}/>'
    )
    parts.append(f'<line x1="{left}" y1="{top}" x2="{left}" y2="{h - bottom}" {axis}/>')
    for v in _ticks(x_lo, x_hi, True):
        px = x(v)
        parts.append(
            f'<line x1="{px:.1f}" y1="{h - bottom}" x2="{px:.1f}" '
            f'y2="{h - bottom + 4}" {axis}/>'
            f'<text x="{px:.1f}" y="{h - bottom + 16}" text-anchor="middle" '
            f'font-size="11" fill="currentColor">{escape(size_text(int(v)))}</text>'
        )
    for v in _ticks(y_lo, y_hi, True):
        py = y(v)
        parts.append(
            f'<line x1="{left - 4}" y1="{py:.1f}" x2="{left}" y2="{py:.1f}" {axis}/>'
            f'<text x="{left - 6}" y="{py + 4:.1f}" text-anchor="end" font-size="11" '
            f'fill="currentColor">{v:g}</text>'
        )
    parts.append(
        f'<text x="{(left + w - right) / 2}" y="{h - 12}" text-anchor="middle" '
        'font-size="12" fill="currentColor">predicted size of the whole file '
        "(log scale)</text>"
        f'<text x="16" y="{(top + h - bottom) / 2}" text-anchor="middle" '
        'font-size="12" '
        f'fill="currentColor" transform="rotate(-90 16 {(top + h - bottom) / 2})">'
        "whole read, MB/s of CPU time (log scale)</text>"
    )
    front = sorted((r for r in rows if r.pareto), key=lambda r: r.predicted_bytes)
    if len(front) > 1:
        points = " ".join(
            f"{x(r.predicted_bytes):.1f},{y(r.read_mb_s):.1f}" for r in front
        )
        parts.append(
            f'<polyline class="kiv-front" points="{points}" fill="none" '
            'stroke="#d95f02" stroke-width="1.5" stroke-dasharray="4 3"/>'
        )
    for r in rows:
        px, py = x(r.predicted_bytes), y(r.read_mb_s)
        colour = "#d95f02" if r.pareto else "#1b9e77"
        fill = colour if r.eligible else "none"
        tip = (
            f"{r.driver} {r.label()}: {size_text(r.predicted_bytes)}, read "
            f"{speed_text(r.read_mb_s)} MB/s, write {speed_text(r.write_mb_s)} MB/s"
        )
        if not r.eligible:
            tip += " (not eligible)"
        parts.append(
            f'<circle class="kiv-point" cx="{px:.1f}" cy="{py:.1f}" r="4" '
            f'fill="{fill}" stroke="{colour}" stroke-width="1.5">'
            f"<title>{escape(tip)}</title></circle>"
        )
    best = advice.best_row
    if best is not None and best in rows:
        px, py = x(best.predicted_bytes), y(best.read_mb_s)
        parts.append(
            f'<circle class="kiv-best" cx="{px:.1f}" cy="{py:.1f}" r="9" fill="none" '
            'stroke="currentColor" stroke-width="1.5"/>'
            f'<text x="{px + 12:.1f}" y="{py - 8:.1f}" font-size="12" '
            f'fill="currentColor">best</text>'
        )
    legend_x = w - right - 190
    parts.append(
        f'<g font-size="11" fill="currentColor">'
        f'<circle cx="{legend_x}" cy="{top + 6}" r="4" fill="#d95f02"/>'
        f'<text x="{legend_x + 8}" y="{top + 10}">Pareto-optimal</text>'
        f'<circle cx="{legend_x + 100}" cy="{top + 6}" r="4" fill="#1b9e77"/>'
        f'<text x="{legend_x + 108}" y="{top + 10}">other</text></g>'
    )
    parts.append("</svg>")
    return "".join(parts)


# --- HTML ---------------------------------------------------------------------------


def _table(advice):
    from kiv._algos.geo import gdata

    cols = _columns(advice)
    view = gdata.KIVHTMLTable(len(cols) - 1, 1)
    view.set_base_info(
        {
            "Source": advice.source,
            "Goal": advice.goal,
            "Best": (f"{advice.driver} " + advice.best_row.label())
            if advice.best_row
            else "none eligible",
            "Sample": _sample_line(advice),
        }
    )
    view.add_head([name for name, _ in cols])
    for r in advice.rows:
        view.add_row([get(r) for _, get in cols])
    return view


def _notes(advice) -> str:
    lines = []
    if advice.best_row is not None:
        lines.append(
            '<p class="kiv-line"><span class="kiv-label">GDAL\'s tools</span>: '
            f"<code>{escape(advice.command())}</code></p>"
        )
    lines += [f'<p class="note">{escape(n)}</p>' for n in advice.notes]
    return "".join(lines)


def html(advice) -> str:
    """Return the notebook view: the plot, then the table."""
    table = _table(advice).to_html()
    # The table's wrapper carries the shared style: the plot and notes go inside it.
    head, _, rest = table.partition("</style>")
    return (
        f'{head}</style><div class="kiv-advice">{plot_svg(advice)}</div>'
        f"{_notes(advice)}{rest}"
    )


def page(advice, title: str | None = None) -> str:
    from kiv._algos.geo import gdata

    title = title or f"Advice for {advice.source}"
    return gdata.page(
        title,
        [f"<h1>{escape(_headline(advice))}</h1>", html(advice)],
    )
