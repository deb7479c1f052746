"""Command-line tool over the GDAL drivers installed on this machine.

``kiv-drivers list`` prints every registered driver, read through the driver
module ``kiv._algos.geo.driver``: its registry position, short name, long
name, category, extensions and the create / update / virtual-I/O flags.
"""

from __future__ import annotations

import argparse
import sys

__all__ = ["main"]


def _flags(d) -> str:
    return "".join(
        letter if flag else "-"
        for letter, flag in (("c", d.creatable), ("u", d.updatable), ("v", d.virtualio))
    )


def _cmd_list(args: argparse.Namespace) -> int:
    from kiv._algos.geo.driver import DriveStatistics

    stats = DriveStatistics()
    rows = [
        (str(i), d.name, d.long_name, d.category, " ".join(d.extensions), _flags(d))
        for i, d in enumerate(stats)
    ]
    head = ("#", "name", "long name", "category", "extensions", "cuv")
    widths = [max(len(r[k]) for r in [head, *rows]) for k in range(len(head))]
    for row in [head, *rows]:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    return 0


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="kiv-drivers", description="Inspect the GDAL drivers installed here."
    )
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("list", help="list every installed driver").set_defaults(
        func=_cmd_list
    )
    return p


def main(argv: list[str] | None = None) -> int:
    """Run the command-line tool; return the process exit code."""
    args = _parser().parse_args(argv)
    try:
        return args.func(args)
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
