"""A driver's option tables of every kind, as the driver module reads them.

``option_tables(driver)`` gives one table per kind of option the driver documents
(``kinds.OPTION_KINDS``), read through the driver module so that configured defaults
show as chosen values (``"current"``); ``select_extras`` reads what the tables leave
out of an option list (the aliases of listed values, and whether a list is open to
other values); ``shown_tables`` gives the tables with those aliases, for showing.
``kiv.facts`` and the option checks (``option_check``) read the tables here.
"""

from __future__ import annotations

import functools
from collections.abc import Mapping
from typing import Any

from kiv._algos.geo import gateway
from kiv._algos.geo.kinds import OPTION_KINDS

__all__ = ["option_tables", "select_extras", "shown_tables", "value_aliases"]

_KIND_BY_KEY = {kind.key: kind for kind in OPTION_KINDS}


def _module():
    from kiv._algos.geo import driver

    return driver


def _seed(table, defaults: Mapping[str, Any]) -> None:
    """Give options without a chosen value their configured default."""
    for name, value in defaults.items():
        attrs = table.get(name)
        if attrs is not None and "current" not in attrs and value is not None:
            attrs["current"] = value


def _configured(config, name: str) -> Mapping[str, Any]:
    per_driver = config.get("creation.options", {}) or {}
    found = per_driver.get(name, {})
    return found if isinstance(found, Mapping) else {}


def option_tables(driver, items: Mapping[str, str] | None = None) -> dict[str, Any]:
    """Return the driver's option tables, ``{kind key: table}``.

    Always ``"dataset"`` and ``"open"``; ``"layer"`` for vector drivers; the
    multidimensional kinds when the driver lists them. Dataset creation and open
    options come from ``RasterDriver`` for a raster driver, layer creation options
    from ``VectorDriver``, so configured defaults show as chosen values
    (``"current"``); a vector driver's dataset creation and open options also take
    the vector defaults of the names the driver module did not seed.
    """
    module = _module()
    name = gateway.driver_name(driver)
    handle = gateway.driver_handle(driver)
    items = gateway.metadata(driver) if items is None else items
    env = module.env
    is_raster = gateway.is_true(items.get("DCAP_RASTER"))
    is_vector = gateway.is_true(items.get("DCAP_VECTOR"))
    tables: dict[str, Any] = {}
    if is_raster:
        raster = module.RasterDriver(handle)
        tables["dataset"] = raster.creation_options_info
        tables["open"] = raster.open_options_info
    if is_vector:
        vector = module.VectorDriver(handle)
        tables["layer"] = vector.creation_options_info
        if not is_raster:
            tables["dataset"] = module.read_xml_to_dict(
                items.get("DMD_CREATIONOPTIONLIST")
            )
            tables["open"] = vector.open_options_info
        defaults = _configured(env.VectorConfig, name)
        _seed(tables["dataset"], defaults)
        _seed(tables["open"], defaults)
    if not tables:  # neither kind: the tables as GDAL lists them
        for key in ("dataset", "open"):
            item = _KIND_BY_KEY[key].item
            tables[key] = module.read_xml_to_dict(items.get(item))
    for kind in OPTION_KINDS[3:]:
        if items.get(kind.item):
            tables[kind.key] = module.read_xml_to_dict(items[kind.item])
    return {k.key: tables[k.key] for k in OPTION_KINDS if k.key in tables}


def value_aliases(items: Mapping[str, str]) -> dict[str, dict[str, dict[str, str]]]:
    """The other spellings GDAL documents for listed values, ``{kind key: {option
    name: {alias: value}}}``: COG's ``PREDICTOR`` takes ``2`` for ``STANDARD``.

    The option tables keep the values but not their aliases; the option checks
    (``kiv.options``) take them, so what is shown names them too.
    """
    out = {}
    for kind in OPTION_KINDS:
        found = select_extras(items.get(kind.item))[0]
        if found:
            out[kind.key] = found
    return out


def shown_tables(driver, items: Mapping[str, str] | None = None) -> dict[str, Any]:
    """``option_tables`` for showing: each option whose listed values have aliases
    is a copy with ``"value_aliases"`` (``{alias: value}``) added.
    """
    items = gateway.metadata(driver) if items is None else items
    tables = option_tables(driver, items)
    for kind, per_option in value_aliases(items).items():
        table = tables.get(kind)
        if table is None:
            continue
        tables[kind] = {
            name: (
                {**attrs, "value_aliases": dict(per_option[name])}
                if name in per_option
                else attrs
            )
            for name, attrs in table.items()
        }
    return tables


# --- what the tables leave out ------------------------------------------------------


@functools.lru_cache(maxsize=256)
def select_extras(text: str | None):
    """Per option: the values' aliases, and whether GDAL allows other values.

    The option tables keep each listed value but not the ``alias`` attribute a
    value may have (COG's ``PREDICTOR`` takes ``2`` for ``STANDARD``), nor the
    ``OtherValues`` element by which a list declares itself open-ended. Read with
    the package's XML parser, once per list. A list it refuses leaves every
    ``string-select`` option open-ended here: GDAL's own check has the last word.
    """
    aliases: dict[str, dict[str, str]] = {}
    open_ended: set[str] = set()
    if not text:
        return aliases, frozenset(open_ended)
    from kiv._algos.geo import xet

    try:
        root = xet.fromstring(text)
    except xet.ParseError:
        return aliases, _ALL
    for option in root.iter("Option"):
        name = option.get("name")
        for child in option if name else ():
            if child.tag == "OtherValues":
                open_ended.add(name)
            elif child.tag == "Value":
                for key in ("alias", "deprecated_alias"):
                    if child.get(key):
                        value = (child.text or "").strip()
                        aliases.setdefault(name, {})[child.get(key)] = value
    return aliases, frozenset(open_ended)


class _Everything(frozenset):
    """Holds every name."""

    def __contains__(self, item: object) -> bool:
        return True


_ALL = _Everything()
