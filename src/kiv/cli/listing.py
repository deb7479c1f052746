"""``list``: every registered driver, optionally filtered."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from kiv._algos.geo.gateway import is_true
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
# GDAL's words and no others: it names no scope for DCAP_GNM, and no capability
# for subdatasets.
GDAL_SCOPES = (
    ("raster", "DCAP_RASTER"),
    ("multidimensional_raster", "DCAP_MULTIDIM_RASTER"),
    ("vector", "DCAP_VECTOR"),
)
GDAL_CAPABILITIES = (
    ("open", "DCAP_OPEN"),
    ("create", "DCAP_CREATE"),
    ("create_copy", "DCAP_CREATECOPY"),
    ("update", "DCAP_UPDATE"),
    ("virtual_io", "DCAP_VIRTUALIO"),
)
# The keys of an entry that are GDAL's (the others are kiv's own).
GDAL_KEYS = ("short_name", "long_name", "scopes", "capabilities", "file_extensions")


def gdal_keys(d, items: dict[str, str]) -> dict[str, Any]:
    """The keys GDAL's ``--formats --json`` gives a driver, read from its metadata
    as GDAL reads it: ``long_name`` only where the driver has one, and
    ``file_extensions`` only where it lists ``DMD_EXTENSIONS`` (else
    ``DMD_EXTENSION``).
    """
    out: dict[str, Any] = {"short_name": d.name}
    if "DMD_LONGNAME" in items:
        out["long_name"] = items["DMD_LONGNAME"]
    out["scopes"] = [k for k, item in GDAL_SCOPES if is_true(items.get(item))]
    out["capabilities"] = [
        k for k, item in GDAL_CAPABILITIES if is_true(items.get(item))
    ]
    extensions = items.get("DMD_EXTENSIONS", items.get("DMD_EXTENSION"))
    if extensions is not None:
        out["file_extensions"] = extensions.split(" ")
        out["file_extensions"] = [e for e in out["file_extensions"] if e]
    return out


def entry(
    pos: int, d, update_known: bool, items: dict[str, str] | None = None
) -> dict[str, Any]:
    """One driver's line of the list: kiv's keys, then, given the driver's
    metadata ``items``, GDAL's (see ``gdal_keys``).

    Every flag is read as GDAL reads it (``gdal_bool``), so that kiv's keys never
    say other than GDAL's: a driver with ``DCAP_RASTER=TRUE`` is a raster driver
    in both. ``long_name``, a key of both, is left out where the driver has none,
    as GDAL leaves it out.
    """
    from kiv import facts

    read = facts.metadata(d) if items is None else items

    def flag(key: str) -> bool:
        return is_true(read.get(key))

    is_raster = flag("DCAP_RASTER")
    is_vector = flag("DCAP_VECTOR")
    creatable = flag("DCAP_CREATE")
    copyable = flag("DCAP_CREATECOPY")
    updatable = flag("DCAP_UPDATE")
    category = {
        (True, True): "Raster/Vector",
        (True, False): "Raster",
        (False, True): "Vector",
    }.get((is_raster, is_vector), "")
    out = {
        "position": pos,
        "name": d.name,
        "long_name": d.long_name,
        "category": category,
        "extension": d.extension,
        "extensions": list(d.extensions),
        "is_raster": is_raster,
        "is_vector": is_vector,
        "creatable": creatable,
        "copyable": copyable,
        "writable": creatable or copyable,
        "updatable": updatable if updatable or update_known else None,
        "virtualio": flag("DCAP_VIRTUALIO"),
    }
    if items is not None:
        gdal = gdal_keys(d, items)
        if "long_name" not in gdal:
            del out["long_name"]
        out.update((k, v) for k, v in gdal.items() if k not in out)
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
    shown = [e for e in entries if all(e[_FILTER_KEYS.get(n, n)] for n in chosen)]
    if "updatable" in chosen and not update_known:
        _common.note(
            f"GDAL {facts.gdal_version()} does not publish which drivers update "
            "datasets in place (it does from 3.11 on): that is unknown for every "
            "driver, so none is listed"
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
