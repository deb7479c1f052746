"""Everything GDAL publishes about a driver, as plain values.

``driver_facts(driver)`` gives a driver's facts (what it is, what it can do, what it
writes) and ``option_tables(driver)`` its option tables, one per kind of option; both
are read through the driver module ``kiv._algos.geo.driver`` and, for the metadata
that it has no property for, through GDAL's own binding. ``diff(a, b)`` compares two
drivers. Each takes a driver as a short name in any case or a driver object of the
driver module, and refuses anything else with ``TypeError`` before GDAL is asked
(``kiv._algos.geo.gateway``).

A capability is ``True`` or ``False`` where GDAL publishes it, and ``None`` where the
installed GDAL does not: GDAL publishes ``DCAP_UPDATE`` only from 3.11 on, so before
that whether a driver can update a dataset in place is unknown, not "no".

Facts that no entry of ``FACTS`` names (metadata a later GDAL adds, or private keys of
one driver) are kept under ``"other"``, so nothing GDAL says is left out.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

from kiv._algos.geo import gateway
from kiv._algos.geo.kinds import OPTION_KINDS, OptionKind, option_label
from kiv._algos.geo.option_tables import option_tables, shown_tables, value_aliases

__all__ = [
    "FACTS",
    "OPTION_KINDS",
    "Fact",
    "OptionKind",
    "diff",
    "driver_facts",
    "flag",
    "gdal_version",
    "metadata",
    "option_label",
    "option_tables",
    "shown_tables",
    "update_published",
    "value_aliases",
]

HELP_SITE = "https://gdal.org/"


class Fact(NamedTuple):
    """One fact: its key in JSON, its label in text and HTML, where it comes from."""

    key: str
    label: str
    item: str | None  # the metadata item; None when derived from others
    form: str  # "text", "list" (shown with commas), "words", "flag", "url"
    applies: str = "all"  # "all", "raster" or "vector" drivers


FACTS: tuple[Fact, ...] = (
    Fact("long_name", "long name", "DMD_LONGNAME", "text"),
    Fact("kinds", "kinds", None, "words"),
    Fact("extensions", "extensions", None, "words"),
    Fact("help", "help page", "DMD_HELPTOPIC", "url"),
    Fact("mime_type", "MIME type", "DMD_MIMETYPE", "text"),
    Fact("connection_prefix", "connection prefix", "DMD_CONNECTION_PREFIX", "text"),
    Fact("openable", "opens datasets", "DCAP_OPEN", "flag"),
    Fact("creatable", "creates datasets", "DCAP_CREATE", "flag"),
    Fact("copyable", "creates by copying", "DCAP_CREATECOPY", "flag"),
    Fact("copy_only", "writes only by copying", None, "flag"),
    Fact("updatable", "updates in place", "DCAP_UPDATE", "flag"),
    Fact("virtualio", "virtual file I/O", "DCAP_VIRTUALIO", "flag"),
    Fact("subdatasets", "subdatasets", "DMD_SUBDATASETS", "flag"),
    Fact(
        "multidimensional", "multidimensional rasters", "DCAP_MULTIDIM_RASTER", "flag"
    ),
    Fact(
        "creates_multidimensional",
        "creates multidimensional rasters",
        "DCAP_CREATE_MULTIDIMENSIONAL",
        "flag",
    ),
    Fact("coordinate_epoch", "coordinate epoch", "DCAP_COORDINATE_EPOCH", "flag"),
    Fact(
        "creation_data_types",
        "creation data types",
        "DMD_CREATIONDATATYPES",
        "list",
        "raster",
    ),
    Fact(
        "creation_field_types",
        "creation field types",
        "DMD_CREATIONFIELDDATATYPES",
        "list",
        "vector",
    ),
    Fact(
        "creation_field_subtypes",
        "creation field subtypes",
        "DMD_CREATIONFIELDDATASUBTYPES",
        "list",
        "vector",
    ),
    Fact(
        "field_domain_types",
        "creation field domain types",
        "DMD_CREATION_FIELD_DOMAIN_TYPES",
        "list",
        "vector",
    ),
    Fact("z_geometries", "Z geometries", "DCAP_Z_GEOMETRIES", "flag", "vector"),
    Fact(
        "measured_geometries",
        "measured (M) geometries",
        "DCAP_MEASURED_GEOMETRIES",
        "flag",
        "vector",
    ),
    Fact(
        "curve_geometries",
        "curve geometries",
        "DCAP_CURVE_GEOMETRIES",
        "flag",
        "vector",
    ),
    Fact(
        "multiple_layers",
        "several layers",
        "DCAP_MULTIPLE_VECTOR_LAYERS",
        "flag",
        "vector",
    ),
    Fact("creates_layers", "creates layers", "DCAP_CREATE_LAYER", "flag", "vector"),
    Fact("deletes_layers", "deletes layers", "DCAP_DELETE_LAYER", "flag", "vector"),
    Fact("renames_layers", "renames layers", "DCAP_RENAME_LAYERS", "flag", "vector"),
    Fact("creates_fields", "creates fields", "DCAP_CREATE_FIELD", "flag", "vector"),
    Fact("deletes_fields", "deletes fields", "DCAP_DELETE_FIELD", "flag", "vector"),
    Fact("reorders_fields", "reorders fields", "DCAP_REORDER_FIELDS", "flag", "vector"),
    Fact(
        "alter_field_flags",
        "field changes",
        "GDAL_DMD_ALTER_FIELD_DEFN_FLAGS",
        "list",
        "vector",
    ),
    Fact(
        "alter_geometry_field_flags",
        "geometry field changes",
        "DMD_ALTER_GEOM_FIELD_DEFN_FLAGS",
        "list",
        "vector",
    ),
    Fact("notnull_fields", "NOT NULL fields", "DCAP_NOTNULL_FIELDS", "flag", "vector"),
    Fact(
        "notnull_geometry_fields",
        "NOT NULL geometry fields",
        "DCAP_NOTNULL_GEOMFIELDS",
        "flag",
        "vector",
    ),
    Fact("unique_fields", "unique fields", "DCAP_UNIQUE_FIELDS", "flag", "vector"),
    Fact("default_fields", "field defaults", "DCAP_DEFAULT_FIELDS", "flag", "vector"),
    Fact("field_domains", "field domains", "DCAP_FIELD_DOMAINS", "flag", "vector"),
    Fact("relationships", "relationships", "DCAP_RELATIONSHIPS", "flag", "vector"),
    Fact("feature_styles", "feature styles", "DCAP_FEATURE_STYLES", "flag", "vector"),
    Fact("nonspatial", "non-spatial tables", "DCAP_NONSPATIAL", "flag", "vector"),
    Fact(
        "sql_dialects", "SQL dialects", "DMD_SUPPORTED_SQL_DIALECTS", "list", "vector"
    ),
)


# Items shown in other ways: the option lists, the flags the kinds come from, and
# the single extension (the list of extensions holds it).
_SHOWN_ELSEWHERE = {kind.item for kind in OPTION_KINDS} | {
    "DCAP_RASTER",
    "DCAP_VECTOR",
    "DCAP_GNM",
    "DMD_EXTENSION",
    "DMD_EXTENSIONS",
}
_KNOWN_ITEMS = {fact.item for fact in FACTS if fact.item} | _SHOWN_ELSEWHERE


def gdal_version() -> str:
    """The installed GDAL's release name, such as ``3.6.2``."""
    return gateway.binding().VersionInfo("RELEASE_NAME")


def update_published() -> bool:
    """Whether the installed GDAL says which drivers update in place (3.11 on)."""
    return gateway.gdal_version_at_least(3, 11)


def metadata(driver) -> dict[str, str]:
    """Every metadata item GDAL holds for the driver (default domain).

    ``driver`` is a short name in any case or a driver object of the driver module;
    anything else is refused with ``TypeError`` before GDAL is asked.
    """
    return gateway.metadata(driver)


def flag(items: Mapping[str, str], key: str) -> bool:
    """Tell whether a metadata item is set, by GDAL's rule (``gateway.is_true``).

    An absent item, or ``NO``, ``FALSE``, ``OFF``, ``0`` in any case, is not set.
    """
    return gateway.is_true(items.get(key))


def _kinds(items: Mapping[str, str]) -> list[str]:
    pairs = [
        ("raster", "DCAP_RASTER"),
        ("vector", "DCAP_VECTOR"),
        ("network", "DCAP_GNM"),
    ]
    return [name for name, key in pairs if flag(items, key)]


def driver_facts(driver, items: Mapping[str, str] | None = None) -> dict[str, Any]:
    """Return a driver's facts: ``{fact key: value}`` in the order of ``FACTS``.

    Facts for raster drivers only (or vector drivers only) are left out for the
    other kind. A text fact GDAL does not give is ``None``; flags are booleans, or
    ``None`` when the installed GDAL does not publish them. ``"other"`` maps the
    remaining metadata items to their texts.
    """
    name = gateway.driver_name(driver)
    items = metadata(driver) if items is None else items
    is_raster = flag(items, "DCAP_RASTER") or flag(items, "DCAP_MULTIDIM_RASTER")
    is_vector = flag(items, "DCAP_VECTOR")
    out: dict[str, Any] = {"name": name}
    for fact in FACTS:
        if fact.applies == "raster" and not is_raster:
            continue
        if fact.applies == "vector" and not is_vector:
            continue
        if fact.key == "kinds":
            value: Any = _kinds(items)
        elif fact.key == "extensions":
            value = (items.get("DMD_EXTENSIONS") or "").split()
        elif fact.key == "copy_only":
            value = flag(items, "DCAP_CREATECOPY") and not flag(items, "DCAP_CREATE")
        elif fact.key == "updatable":
            value = (
                True
                if flag(items, fact.item)
                else (False if update_published() else None)
            )
        elif fact.form == "flag":
            value = flag(items, fact.item)
        elif fact.form == "list":
            value = (items.get(fact.item) or "").split()
        elif fact.form == "url":
            topic = items.get(fact.item)
            value = None
            if topic:
                value = topic if "://" in topic else HELP_SITE + topic.lstrip("/")
        else:
            value = items.get(fact.item) or None
        out[fact.key] = value
    out["other"] = {k: v for k, v in items.items() if k not in _KNOWN_ITEMS}
    return out


# The attributes of an option that ``diff`` compares first, in this order: the
# default leads, since a different default changes a dataset without a word.
# Allowed values are ``value`` in an option table and ``values`` in a diff.
_COMPARED = ("default", "type", "value", "min", "max")
_NOT_COMPARED = ("current", "description")


def _option_changes(a: Mapping[str, Any], b: Mapping[str, Any]) -> dict[str, list]:
    keys = dict.fromkeys([*_COMPARED, *a, *b])
    return {
        "values" if key == "value" else key: [a.get(key), b.get(key)]
        for key in keys
        if key not in _NOT_COMPARED and a.get(key) != b.get(key)
    }


def diff(a, b) -> dict[str, Any]:
    """Compare two drivers' facts and options.

    Returns::

        {"names": [name a, name b],
         "same": whether nothing below differs,
         "facts": {fact key: [value a, value b]},
         "other": {metadata item: [text a, text b]},
         "options": {kind key: {"only_a": [option name, ...],
                                "only_b": [option name, ...],
                                "differ": {option name: {attribute: [a, b]}}}}}

    ``facts`` holds the facts of ``FACTS`` that differ, in that order; a fact that
    does not apply to a driver's kind (see ``driver_facts``) is ``None`` for it.
    ``other`` holds the other metadata items that differ, ``None`` where a driver
    has no such item. ``options`` holds the kinds of ``OPTION_KINDS`` with a
    difference, in that order: the options only one driver has (a driver without
    a table of that kind has none), and for the options both have, the attributes
    that differ: ``default``, ``type``, ``values`` (the allowed values), ``min``,
    ``max`` first, then any other but the description and the chosen value.
    """
    items_a, items_b = metadata(a), metadata(b)
    facts_a, facts_b = driver_facts(a, items_a), driver_facts(b, items_b)
    facts = {
        fact.key: [facts_a.get(fact.key), facts_b.get(fact.key)]
        for fact in FACTS
        if facts_a.get(fact.key) != facts_b.get(fact.key)
    }
    other_a, other_b = facts_a["other"], facts_b["other"]
    other = {
        item: [other_a.get(item), other_b.get(item)]
        for item in dict.fromkeys([*other_a, *other_b])
        if other_a.get(item) != other_b.get(item)
    }
    tables_a, tables_b = option_tables(a, items_a), option_tables(b, items_b)
    options = {}
    for kind in OPTION_KINDS:
        ta = tables_a.get(kind.key) or {}
        tb = tables_b.get(kind.key) or {}
        differ = {}
        for name in ta:
            if name in tb:
                changed = _option_changes(ta[name], tb[name])
                if changed:
                    differ[name] = changed
        entry = {
            "only_a": [n for n in ta if n not in tb],
            "only_b": [n for n in tb if n not in ta],
            "differ": differ,
        }
        if entry["only_a"] or entry["only_b"] or differ:
            options[kind.key] = entry
    return {
        "names": [gateway.driver_name(a), gateway.driver_name(b)],
        "same": not (facts or other or options),
        "facts": facts,
        "other": other,
        "options": options,
    }
