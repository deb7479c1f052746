"""``show NAME``: everything GDAL publishes about one driver."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from typing import Any

from kiv.cli import _common, _text


def fact_rows(facts: Mapping[str, Any]) -> list[tuple[str, str]]:
    """(label, text) of every fact, the other metadata items last."""
    from kiv.facts import FACTS

    rows = [
        (fact.label, _text.fact_text(fact.form, facts[fact.key]))
        for fact in FACTS
        if fact.key in facts
    ]
    rows += [(key, _text.fact_text("text", v)) for key, v in facts["other"].items()]
    return rows


def option_json(options: Mapping[str, Mapping[str, Any]]) -> list[dict[str, Any]]:
    return [
        {
            "name": name,
            "type": attrs.get("type"),
            "default": attrs.get("default"),
            "values": list(attrs["value"]) if "value" in attrs else None,
            "value_aliases": dict(attrs.get("value_aliases") or {}),
            "current": attrs.get("current"),
            "description": attrs.get("description"),
            "extra": _text.extras(attrs),
        }
        for name, attrs in options.items()
    ]


def driver_json(pos: int, d, update_known: bool) -> dict[str, Any]:
    """Everything ``show --json`` prints about a driver: its line of ``list
    --json``, its facts, then a list per kind of option.
    """
    from kiv import facts as facts_module
    from kiv.cli.listing import entry

    items = facts_module.metadata(d)
    out = entry(pos, d, update_known, items)
    facts = facts_module.driver_facts(d, items)
    out.update((k, v) for k, v in facts.items() if k not in out)
    for kind, table in facts_module.shown_tables(d, items).items():
        out[f"{kind}_options"] = option_json(table)
    return out


def details_view(pos: int, d, open_sections: bool):
    """The HTML view of a driver: every fact, then a section per kind of option."""
    from kiv import facts as facts_module
    from kiv._algos.geo import gdata

    items = facts_module.metadata(d)  # read once for both the facts and the tables
    facts = facts_module.driver_facts(d, items)
    view = gdata.KIVHTMLDetails(open_sections=open_sections)
    info: dict[str, Any] = {"name": d.name, "position": pos}
    for label, text in fact_rows(facts):
        info[label] = text
    help_fact = next(f for f in facts_module.FACTS if f.key == "help")
    if facts.get("help"):
        info[help_fact.label] = gdata.Link(facts["help"])
    view.set_base_info(info)
    view.add_details(
        {
            facts_module.option_label(kind): table
            for kind, table in facts_module.shown_tables(d, items).items()
        }
    )
    return view


def run(args: argparse.Namespace) -> int:
    from kiv import facts as facts_module

    pos, d = _common.resolve(_common.statistics(), args.name)
    if args.html:
        import html  # imported here: only HTML output needs it

        from kiv._algos.geo import gdata

        heading = (
            f"<h1>{html.escape(d.name)} "
            f'<span class="long-name">{html.escape(d.long_name)}</span></h1>'
        )
        page = gdata.page(
            f"{d.name} — GDAL driver", [heading, details_view(pos, d, True)]
        )
        _common.write(args.html, page)
        return 0
    if args.json:
        _common.print_json(driver_json(pos, d, facts_module.update_published()))
        return 0
    items = facts_module.metadata(d)
    facts = facts_module.driver_facts(d, items)
    tables = facts_module.shown_tables(d, items)
    total = _text.width()
    lines = [f"{d.name} — {d.long_name}" if d.long_name else d.name]
    rows = [("position", str(pos)), *fact_rows(facts)]
    label_width = max(len(label) for label, _ in rows)
    lines += [
        "  " + line
        for line in _text.wrapped_table(
            ["", ""], rows, [0, max(30, total - label_width - 4)]
        )[1:]
    ]
    for kind, table in tables.items():
        label = facts_module.option_label(kind)
        lines.append("")
        if not table:
            lines.append(f"{label}: none")
            continue
        lines.append(f"{label} ({len(table)})")
        lines += _text.option_lines(table, total)
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


DESCRIPTION = (
    "Show a driver's facts (what it reads and writes, its help "
    "page, types, capabilities and every other metadata item) and its options "
    "of each kind: dataset creation, layer creation and open options (name, "
    "type, default, allowed values, description)."
)


def declare(parser, output_options) -> None:
    """Declare the command's arguments on its parser."""
    parser.description = DESCRIPTION
    _common.driver_argument(parser)
    output_options(parser, "print a JSON object")
    parser.set_defaults(func=run)
