"""``report FILE``: one HTML page with every driver."""

from __future__ import annotations

import argparse

from kiv.cli import _common


def run(args: argparse.Namespace) -> int:
    if args.file is None and args.json is None:
        args.parser.error("give FILE.html, --json FILE, or both")
    if args.json is not None:
        write_json(args.json)
    if args.file is not None:
        write_html(args.file)
    return 0


def write_json(path: str) -> None:
    """Every driver as ``show --json`` gives it, in registry order, in one object:
    ``{"gdal": release, "drivers": [...]}``.
    """
    from kiv import facts
    from kiv.cli.show import driver_json

    stats = _common.statistics()
    known = facts.update_published()
    _common.write_json(
        path,
        {
            "gdal": facts.gdal_version(),
            "drivers": [driver_json(i, d, known) for i, d in enumerate(stats)],
        },
    )


def write_html(path: str) -> None:
    import html

    from osgeo import gdal

    from kiv._algos.geo import gdata
    from kiv.cli.show import details_view

    env = _common.module().env
    stats = _common.statistics()
    shape = env.JupyterShowMaxShape
    env.JupyterShowMaxShape = (len(stats), max(shape[1], 16))
    try:
        table = stats._repr_html_()
    finally:
        env.JupyterShowMaxShape = shape
    toc = "".join(
        f'<a href="#driver-{i}">{html.escape(d.name)}</a>' for i, d in enumerate(stats)
    )
    parts = [
        "<h1>GDAL drivers</h1>",
        f'<p class="note">GDAL {html.escape(gdal.__version__)}, '
        f"{len(stats)} drivers registered.</p>",
        f'<nav class="toc" aria-label="Drivers">{toc}</nav>',
        '<section id="statistics">',
        table,
        "</section>",
    ]
    for i, d in enumerate(stats):
        parts += [
            f'<section class="driver" id="driver-{i}">',
            f"<h2>{i} · {html.escape(d.name)} "
            f'<span class="long-name">{html.escape(d.long_name)}</span></h2>',
            details_view(i, d, False),
            "</section>",
        ]
    _common.write(path, gdata.page("GDAL drivers", parts))


DESCRIPTION = (
    "Write one standalone HTML page (no scripts, nothing loaded "
    "from elsewhere) with the table of all drivers and every driver's facts "
    "and options, and/or all of it as JSON (--json); - writes to standard output."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    parser.add_argument(
        "file", metavar="FILE.html", type=_common.output_path, nargs="?"
    )
    parser.add_argument(
        "--json",
        metavar="FILE",
        type=_common.output_path,
        help="write every driver's facts and options, as show --json gives one, "
        'as one JSON object {"gdal": ..., "drivers": [...]} (- for standard output)',
    )
    parser.set_defaults(func=run, parser=parser)
