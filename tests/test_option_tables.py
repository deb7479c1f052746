"""Option-list XML read into option tables, and the two tables a driver builds."""

import xml.etree.ElementTree as ET

import pytest
from osgeo import _gdal, gdal

from kiv._algos.geo.base import xet

LIST_KEYS = (
    "DMD_CREATIONOPTIONLIST",
    "DS_LAYER_CREATIONOPTIONLIST",
    "DMD_OPENOPTIONLIST",
)

# One distinct option per list, plus SHARED in all three, so a table shows which list
# it was read from, and a seeded SHARED shows which configuration seeded it.
LISTS = {
    "DMD_CREATIONOPTIONLIST": "<CreationOptionList><Option name='DATASET'/>"
    "<Option name='SHARED'/></CreationOptionList>",
    "DS_LAYER_CREATIONOPTIONLIST": "<LayerCreationOptionList><Option name='LAYER'/>"
    "<Option name='SHARED'/></LayerCreationOptionList>",
    "DMD_OPENOPTIONLIST": "<OpenOptionList><Option name='OPEN'/>"
    "<Option name='SHARED'/></OpenOptionList>",
}
R, V, RV, NEITHER = (
    {"DCAP_RASTER": "YES"},
    {"DCAP_VECTOR": "YES"},
    {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES"},
    {},
)


def _ordered(table):
    """The table as nested lists of pairs, so that comparing it compares the order."""
    return [(name, list(info.items())) for name, info in table.items()]


@pytest.fixture
def defaults(driver, monkeypatch):
    """Configure per-driver defaults: ``defaults(raster={...}, vector={...})``."""

    def configure(raster=None, vector=None):
        for config, value in (
            (driver.env.RasterConfig, raster),
            (driver.env.VectorConfig, vector),
        ):
            if value is not None:
                monkeypatch.setitem(config, "creation.options", value)

    return configure


@pytest.fixture
def fake_driver(driver, fake_gdal, defaults):
    """A driver ``K`` of the stand-in binding with all three lists and both defaults."""

    def make(flags, lists=LISTS):
        fake = fake_gdal([("K", {**flags, **lists})])
        defaults(raster={"K": {"SHARED": "raster"}}, vector={"K": {"SHARED": "vector"}})
        return driver.Driver("K"), fake

    return make


# --- read_xml_to_dict -----------------------------------------------------------------


@pytest.mark.parametrize(
    "xml, expected",
    [
        pytest.param(
            "<L><Option name='COMPRESS' type='string-select' default='NONE'>"
            "<Value>NONE</Value><Value>LZW</Value></Option></L>",
            [
                (
                    "COMPRESS",
                    [
                        ("type", "string-select"),
                        ("default", "NONE"),
                        ("value", ["NONE", "LZW"]),
                    ],
                )
            ],
            id="attributes-then-values",
        ),
        pytest.param(
            "<L><Option min='1' name='A' type='int' max='9'/></L>",
            [("A", [("min", "1"), ("type", "int"), ("max", "9")])],
            id="attribute-order-kept-name-dropped",
        ),
        pytest.param(
            "<L><Option name='A'><Value/><Value></Value></Option></L>",
            [("A", [("value", [None, None])])],
            id="empty-values-are-none",
        ),
        pytest.param(
            "<r><x name='A' description='a &lt; b &amp;&amp; c &gt; d'>"
            "<v alias='z'>one<b>two</b>three</v> tail <w>2<c/></w></x> after </r>",
            [("A", [("description", "a < b && c > d"), ("value", ["one", "2"])])],
            id="any-tags-own-text-only",
        ),
        pytest.param(
            "<L><O name='B' k='1'><V>b</V></O><O name='A'/><O name='B' j='2'/></L>",
            [("B", [("j", "2")]), ("A", [])],
            id="duplicate-first-place-last-content",
        ),
        pytest.param("<OptionList/>", [], id="no-options"),
    ],
)
def test_read_xml_to_dict_builds_table(driver, xml, expected):
    """Each option becomes its attributes, then its value texts, in document order."""
    assert _ordered(driver.read_xml_to_dict(xml)) == expected


@pytest.mark.parametrize("text", [None, ""])
def test_read_xml_to_dict_falsy_gives_new_empty_table(driver, monkeypatch, text):
    """A falsy text gives a new empty table without calling the parser."""

    class NoParser:
        def fromstring(self, text):
            raise AssertionError("parser called")

    monkeypatch.setattr(driver, "xet", NoParser())
    first = driver.read_xml_to_dict(text)
    assert first == {}
    assert driver.read_xml_to_dict(text) is not first


def test_read_xml_to_dict_parses_with_module_xet(driver, monkeypatch):
    """The text goes unchanged to the module's current ``xet.fromstring``."""
    seen = []

    class Parser:
        def fromstring(self, text):
            seen.append(text)
            return ET.fromstring("<L><O name='FROM_FAKE'/></L>")

    monkeypatch.setattr(driver, "xet", Parser())
    assert driver.read_xml_to_dict("<L/>") == {"FROM_FAKE": {}}
    assert seen == ["<L/>"]


@pytest.mark.parametrize(
    "xml, exc_type, args",
    [
        ("<L><Option type='int'/></L>", KeyError, ("name",)),
        ("<L><Option name='A'></L>", xet.ParseError, None),
        ("<!DOCTYPE L><L/>", xet.ParseError, None),
    ],
)
def test_read_xml_to_dict_errors_propagate(driver, xml, exc_type, args):
    """A nameless option or bad XML raises the lookup's or the parser's own error."""
    with pytest.raises(exc_type) as exc:
        driver.read_xml_to_dict(xml)
    assert type(exc.value) is exc_type
    if args is not None:
        assert exc.value.args == args


@pytest.mark.slow
def test_read_xml_to_dict_reads_every_registered_option_list(driver):
    """Every registered list gives its unique option names in document order."""
    for i in range(gdal.GetDriverCount()):
        g = gdal.GetDriver(i)
        for key in LIST_KEYS:
            text = g.GetMetadataItem(key)
            table = driver.read_xml_to_dict(text)
            names = [o.get("name") for o in ET.fromstring(text)] if text else []
            assert list(table) == list(dict.fromkeys(names)), (g.ShortName, key)
            assert all("name" not in info for info in table.values())


# --- the tables of a driver -----------------------------------------------------------


@pytest.mark.parametrize(
    "flags, raster, names, seeded",
    [
        (R, None, ["DATASET", "SHARED"], "raster"),
        (RV, None, ["DATASET", "SHARED"], "raster"),
        (V, None, ["LAYER", "SHARED"], "vector"),
        (NEITHER, None, ["LAYER", "SHARED"], "vector"),
        (R, True, ["DATASET", "SHARED"], "raster"),
        (RV, "yes", ["DATASET", "SHARED"], "raster"),
        (V, True, ["DATASET", "SHARED"], None),
        (NEITHER, 1, ["DATASET", "SHARED"], None),
        (V, False, ["LAYER", "SHARED"], "vector"),
        (RV, 0, ["LAYER", "SHARED"], "vector"),
        (V, "", ["LAYER", "SHARED"], "vector"),
        (R, False, ["DATASET", "SHARED"], None),
        (NEITHER, [], ["DATASET", "SHARED"], None),
    ],
)
def test_creation_table_list_and_defaults_by_kind(
    fake_driver, flags, raster, names, seeded
):
    """``raster`` and the driver's kind choose the creation list and its defaults."""
    d, _ = fake_driver(flags)
    table = d._set_creation_options_info_(raster)
    assert list(table) == names
    assert table["SHARED"].get("current") == seeded
    assert table is d._creation_opts


@pytest.mark.parametrize(
    "flags, raster, seeded",
    [
        (R, None, "raster"),
        (RV, None, "raster"),
        (V, None, "vector"),
        (NEITHER, None, "vector"),
        (R, True, "raster"),
        (V, True, None),
        (V, False, "vector"),
        (RV, 0, "vector"),
        (R, False, None),
        (NEITHER, "", None),
    ],
)
def test_open_table_list_and_defaults_by_kind(fake_driver, flags, raster, seeded):
    """The open list is read for every kind; ``raster`` and the kind choose defaults."""
    d, _ = fake_driver(flags)
    table = d._set_open_options_info_(raster)
    assert list(table) == ["OPEN", "SHARED"]
    assert table["SHARED"].get("current") == seeded
    assert table is d._open_opts


@pytest.mark.parametrize(
    "build, prop, attr",
    [
        ("_set_creation_options_info_", "creation_options_info", "_creation_opts"),
        ("_set_open_options_info_", "open_options_info", "_open_opts"),
    ],
)
def test_table_built_once_then_kept(fake_driver, defaults, build, prop, attr):
    """A built table is returned as is: no re-read, ``raster`` and config ignored."""
    d, fake = fake_driver(V)
    table = getattr(d, build)(True)
    del fake.calls[:]
    defaults(raster={"K": {"SHARED": "later"}}, vector={"K": {"SHARED": "later"}})
    assert getattr(d, build)(False) is table
    assert getattr(d, build)(None) is table
    assert getattr(d, prop) is table
    assert getattr(d, attr) is table
    assert "current" not in table["SHARED"]
    assert not [
        c
        for c in fake.calls
        if c[0] == "MajorObject_GetMetadataItem" and c[1][1] in LIST_KEYS
    ]


@pytest.mark.parametrize(
    "lists", [{}, {k: "" for k in LIST_KEYS}, {k: "<List/>" for k in LIST_KEYS}]
)
@pytest.mark.parametrize("prop", ["creation_options_info", "open_options_info"])
def test_empty_option_list_is_read_again_each_time(fake_driver, lists, prop):
    """A driver documenting no options gets a new empty table on every request."""
    d, fake = fake_driver(R, lists)
    first = getattr(d, prop)
    second = getattr(d, prop)
    assert first == second == {}
    assert first is not second
    reads = [
        c
        for c in fake.calls
        if c[0] == "MajorObject_GetMetadataItem" and c[1][1] in LIST_KEYS
    ]
    assert len(reads) == 2


@pytest.mark.parametrize(
    "prop, key",
    [
        ("creation_options_info", "DMD_CREATIONOPTIONLIST"),
        ("open_options_info", "DMD_OPENOPTIONLIST"),
    ],
)
@pytest.mark.parametrize(
    "bad, exc_type",
    [("<L><Option name='A'>", xet.ParseError), ("<L><Option/></L>", KeyError)],
)
def test_failed_read_leaves_table_empty_and_is_retried(
    fake_driver, prop, key, bad, exc_type
):
    """A list that cannot be read stores nothing; the next request reads it again."""
    d, fake = fake_driver(R, {key: bad})
    with pytest.raises(exc_type):
        getattr(d, prop)
    assert d._creation_opts == {} and d._open_opts == {}
    fake.drivers[0].metadata[key] = "<L><Option name='SHARED'/></L>"
    assert getattr(d, prop) == {"SHARED": {"current": "raster"}}


class BrokenConfig:
    """A configuration whose ``get`` fails."""

    def get(self, *args):
        raise RuntimeError("config unavailable")


def test_failing_configuration_creation_table_stays_empty(
    driver, fake_driver, monkeypatch
):
    """The creation table asks for its defaults before reading its list."""
    d, _ = fake_driver(R)
    monkeypatch.setattr(driver.env, "RasterConfig", BrokenConfig())
    with pytest.raises(RuntimeError, match="^config unavailable$"):
        _ = d.creation_options_info
    assert d._creation_opts == {}


def test_failing_configuration_open_table_stays_unseeded(
    driver, fake_driver, monkeypatch
):
    """The open table is stored before its defaults fail, and kept without them."""
    d, _ = fake_driver(R)
    monkeypatch.setattr(driver.env, "RasterConfig", BrokenConfig())
    with pytest.raises(RuntimeError, match="^config unavailable$"):
        _ = d.open_options_info
    table = d._open_opts
    assert _ordered(table) == [("OPEN", []), ("SHARED", [])]
    assert d.open_options_info is table


def test_tables_built_through_module_reader(driver, fake_driver, monkeypatch):
    """Tables come from the module's current ``read_xml_to_dict`` with the list text."""
    seen = []

    def reader(text):
        seen.append(text)
        return {"SHARED": {}}

    monkeypatch.setattr(driver, "read_xml_to_dict", reader)
    d, _ = fake_driver(R, {"DMD_CREATIONOPTIONLIST": LISTS["DMD_CREATIONOPTIONLIST"]})
    assert d.creation_options_info == {"SHARED": {"current": "raster"}}
    assert d.open_options_info == {"SHARED": {"current": "raster"}}
    assert seen == [LISTS["DMD_CREATIONOPTIONLIST"], ""]


def test_properties_go_through_overridable_builders(driver, fake_gdal):
    """The properties call the object's own builder methods with ``raster`` None."""
    fake_gdal([("K", R)])
    calls = []

    class Recording(driver.Driver):
        def _set_creation_options_info_(self, raster=None):
            calls.append(("creation", raster))
            return {"C": {}}

        def _set_open_options_info_(self, raster=None):
            calls.append(("open", raster))
            return {"O": {}}

    d = Recording("K")
    assert d.creation_options_info == {"C": {}}
    assert d.open_options_info == {"O": {}}
    assert calls == [("creation", None), ("open", None)]


# --- real drivers and configured defaults ---------------------------------------------


def _needs(*names):
    missing = [n for n in names if _gdal.GetDriverByName(n) is None]
    return pytest.mark.skipif(bool(missing), reason=f"driver {missing} not built")


@pytest.mark.parametrize(
    "name, prop, present, absent",
    [
        ("GTiff", "creation_options_info", "COMPRESS", "GEOREF_SOURCES"),
        ("GTiff", "open_options_info", "GEOREF_SOURCES", "COMPRESS"),
        ("ESRI Shapefile", "creation_options_info", "SHPT", None),
        pytest.param(
            "GPKG",
            "creation_options_info",
            "TILE_FORMAT",
            "GEOMETRY_NAME",
            marks=_needs("GPKG"),
        ),
    ],
)
def test_real_driver_tables(driver, name, prop, present, absent):
    """A plain driver reads the list that its kind calls for."""
    table = getattr(driver.Driver(name), prop)
    assert present in table
    assert absent not in table
    assert "current" not in table[present]


def test_real_gtiff_compress_entry(driver):
    """GTiff's COMPRESS lists its methods as values after its attributes."""
    info = driver.Driver("GTiff").creation_options_info["COMPRESS"]
    assert list(info)[-1] == "value"
    assert info["type"] == "string-select"
    assert {"NONE", "LZW", "DEFLATE"} <= set(info["value"])


def test_configured_defaults_seed_matching_options_only(driver, defaults):
    """Defaults of the driver's own name seed the options that its tables hold."""
    defaults(
        raster={
            "GTiff": {
                "NOT_AN_OPTION": "1",
                "NUM_THREADS": "ALL_CPUS",
                "GEOREF_SOURCES": "PAM",
            },
            "PNG": {"COMPRESS": "LZW"},
        },
        vector={"GTiff": {"COMPRESS": "DEFLATE"}},
    )
    d = driver.Driver("GTiff")
    chosen = {
        name: info["current"]
        for name, info in d.creation_options_info.items()
        if "current" in info
    }
    assert chosen == {"NUM_THREADS": "ALL_CPUS"}
    opened = {
        name: info["current"]
        for name, info in d.open_options_info.items()
        if "current" in info
    }
    assert opened == {"NUM_THREADS": "ALL_CPUS", "GEOREF_SOURCES": "PAM"}


@pytest.mark.parametrize("table", ["creation_options_info", "open_options_info"])
@pytest.mark.parametrize("wrong", [["COMPRESS", "LZW"], "COMPRESS=LZW", 3])
def test_configured_defaults_of_the_wrong_shape_fail_every_time(
    driver, defaults, table, wrong
):
    """Defaults that are no mapping raise TypeError naming the configuration, always."""
    defaults(raster={"GTiff": wrong})
    d = driver.RasterDriver("GTiff")
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            getattr(d, table)
        assert str(info.value) == (
            "env.RasterConfig.get('creation.options')['GTiff'] must map option names "
            f"to values, not {type(wrong).__name__}"
        )
