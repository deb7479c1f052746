"""``check NAME OPTION=VALUE ...``: options validated against a driver."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping, Sequence
from typing import Any

from kiv.cli import _common


def parse_assignments(parser: argparse.ArgumentParser, items: Sequence[str]):
    chosen: dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"expected OPTION=VALUE, got {item!r}")
        chosen[name] = value
    return chosen


def _chosen(table: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    return {name: attrs["current"] for name, attrs in table.items() if "current" in attrs}


def run(args: argparse.Namespace) -> int:
    from kiv import facts

    module = _common.module()
    options = parse_assignments(args.parser, args.options)
    _, d = _common.resolve(_common.statistics(), args.name)
    kind = args.kind
    tables = facts.option_tables(d)
    label = facts.option_label(kind).lower()
    if kind not in tables:
        raise _common.UserError(f"{d.name} has no {label}")
    table = tables[kind]
    try:
        d._set_opts_(table, **options)
    except module.error.FormatError as exc:
        if exc.errors is None:
            raise _common.UserError(str(exc)) from None
        valid = [str(n) for n in (exc.all_sels or ())]
        unknown = ", ".join(repr(str(n)) for n in exc.errors)
        message = f"{d.name}: unknown {label[:-1]}(s) {unknown}"
        message += f"; valid: {', '.join(valid)}" if valid else "; it takes none"
        raise _common.UserError(message) from None
    chosen = _chosen(table)
    if args.json:
        _common.print_json(chosen)
        return 0
    from kiv._algos.geo.base import format_options

    try:
        texts = format_options(chosen)
    except ValueError as exc:
        raise _common.UserError(str(exc)) from None
    sys.stdout.write("".join(text + "\n" for text in texts))
    return 0


def add_parser(sub, parents, output_options) -> None:
    check = sub.add_parser(
        "check",
        parents=parents,
        help="validate options for a driver",
        description="Check options against a driver and print the options then "
        "chosen, configured defaults included, as GDAL receives them. Dataset "
        "creation options by default.",
    )
    check.add_argument("name", metavar="NAME", help="short name (any case) or position")
    check.add_argument("options", metavar="OPTION=VALUE", nargs="*")
    kind = check.add_mutually_exclusive_group()
    kind.add_argument(
        "--dataset",
        dest="kind",
        action="store_const",
        const="dataset",
        help="check dataset creation options (the default)",
    )
    kind.add_argument(
        "--layer",
        dest="kind",
        action="store_const",
        const="layer",
        help="check layer creation options",
    )
    kind.add_argument(
        "--open", dest="kind", action="store_const", const="open", help="check open options"
    )
    check.set_defaults(kind="dataset")
    check.add_argument("--json", action="store_true", help="print a JSON object")
    check.set_defaults(func=run, parser=check)
