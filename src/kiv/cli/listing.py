"""``list``: every registered driver, optionally filtered."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from kiv.cli import _common, _text

# (option, help) of the filters; each names a key of a driver's entry.
FILTERS = (
    ("raster", "raster drivers only"),
    ("vector", "vector drivers only"),
    ("creatable", "drivers that create datasets (GDAL's Create)"),
    ("copyable", "drivers that create datasets by copying (GDAL's CreateCopy)"),
    ("writable", "drivers that write datasets: create or copy"),
    ("updatable", "drivers that update datasets in place"),
    ("virtualio", "drivers that read through GDAL's virtual file I/O"),
)
_FILTER_KEYS = {
    "raster": "is_raster",
    "vector": "is_vector",
}


# GDAL's own keys of ``gdalinfo --formats --json`` (GDAL 3.10 on): the scopes and
# capabilities it lists, each with the metadata item that says so, in its order.
GDAL_SCOPES = (
    ("raster", "DCAP_RASTER"),
    ("multidimensional_raster", "DCAP_MULTIDIM_RASTER"),
    ("vector", "DCAP_VECTOR"),
    ("geography_network", "DCAP_GNM"),
)
GDAL_CAPABILITIES = (
    ("open", "DCAP_OPEN"),
    ("create", "DCAP_CREATE"),
    ("create_copy", "DCAP_CREATECOPY"),
    ("update", "DCAP_UPDATE"),
    ("virtual_io", "DCAP_VIRTUALIO"),
    ("subdatasets", "DMD_SUBDATASETS"),
)


def _gdal_bool(text: str | None) -> bool:
    """A metadata flag as GDAL's tools read it (``CPLTestBool``; absent is false)."""
    return text is not None and text.upper() not in ("NO", "FALSE", "OFF", "0")


def gdal_keys(d, items: dict[str, str]) -> dict[str, Any]:
    """The keys GDAL's ``--formats --json`` gives a driver, read from its metadata."""
    return {
        "short_name": d.name,
        "long_name": items.get("DMD_LONGNAME") or "",
        "scopes": [k for k, item in GDAL_SCOPES if _gdal_bool(items.get(item))],
        "capabilities": [
            k for k, item in GDAL_CAPABILITIES if _gdal_bool(items.get(item))
        ],
        "file_extensions": (items.get("DMD_EXTENSIONS") or "").split(),
    }


def entry(
    pos: int, d, update_known: bool, items: dict[str, str] | None = None
) -> dict[str, Any]:
    """One driver's line of the list: kiv's keys, then, given the driver's
    metadata ``items``, GDAL's (see ``gdal_keys``) where kiv has no key of that
    name, as JSON gives them."""
    creatable = bool(d.creatable)
    copyable = (d._get_metadata_item_("DCAP_CREATECOPY") or "").upper() == "YES"
    updatable = bool(d.updatable)
    out = {
        "position": pos,
        "name": d.name,
        "long_name": d.long_name,
        "category": d.category,
        "extension": d.extension,
        "extensions": list(d.extensions),
        "is_raster": bool(d.is_raster),
        "is_vector": bool(d.is_vector),
        "creatable": creatable,
        "copyable": copyable,
        "writable": creatable or copyable,
        "updatable": updatable if updatable or update_known else None,
        "virtualio": bool(d.virtualio),
    }
    if items is not None:
        out.update((k, v) for k, v in gdal_keys(d, items).items() if k not in out)
    return out


def run(args: argparse.Namespace) -> int:
    from kiv import facts

    stats = _common.statistics()
    update_known = facts.update_published()
    chosen = [name for name, _ in FILTERS if getattr(args, name)]
    entries = [
        entry(i, d, update_known, facts.metadata(d) if args.json else None)
        for i, d in enumerate(stats)
    ]
    shown = [
        e for e in entries if all(e[_FILTER_KEYS.get(n, n)] for n in chosen)
    ]
    if "updatable" in chosen and not update_known:
        sys.stderr.write(
            f"{_common.PROG}: note: GDAL {facts.gdal_version()} does not publish which "
            "drivers update datasets in place (it does from 3.11 on): that is "
            "unknown for every driver, so none is listed\n"
        )
    if args.json:
        _common.print_json(shown)
        return 0
    flags = ("creatable", "copyable", "updatable", "virtualio")
    if args.html:
        from kiv._algos.geo import gdata

        fields = ["name", "long name", "category", "extensions", "create", "copy"]
        fields += ["update", "virtualio"]
        view = gdata.KIVHTMLTable(len(fields), 1)
        info = {"Shown": len(shown), "Total": len(stats)}
        if chosen:
            info["Filters"] = ", ".join(chosen)
        view.set_base_info(info)
        view.add_head(["#", *fields])
        for e in shown:
            view.add_row(
                [e["position"], e["name"], e["long_name"], e["category"]]
                + [" ".join(e["extensions"])]
                + [e[f] if e[f] is not None else "unknown" for f in flags]
            )
        _common.write(
            args.html, gdata.page("GDAL drivers", ["<h1>GDAL drivers</h1>", view])
        )
        return 0
    head = ["#", "name", "long name", "category", "extensions"]
    head += ["create", "copy", "update", "virtualio"]
    rows = (
        [str(e["position"]), e["name"], e["long_name"], e["category"] or "-"]
        + [" ".join(e["extensions"]) or "-"]
        + [_text.yes(e[f]) for f in flags]
        for e in shown
    )
    sys.stdout.write("".join(line + "\n" for line in _text.table(head, rows)))
    return 0


DESCRIPTION = (
    "List the installed drivers: position, short name, long name, "
    "category, extensions and whether each creates, creates by copying, "
    "updates in place and reads through virtual file I/O. Filters combine: a "
    "driver is listed when all of them hold."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    for name, text in FILTERS:
        parser.add_argument(f"--{name}", action="store_true", help=text)
    output_options(parser, "print a JSON list")
    parser.set_defaults(func=run)
