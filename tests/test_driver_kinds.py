"""RasterDriver and VectorDriver alike: guard, designations, capabilities, tables."""

from typing import NamedTuple

import pytest
from conftest import gdal_index, option_names
from osgeo import gdal

from kiv._algos.geo import env, error

METADATA_CALL = "MajorObject_GetMetadataItem"


class Kind(NamedTuple):
    cls: str  # class in the driver module
    default: str  # driver made without a name
    flag: str  # metadata item the guard reads
    category: str  # category of every instance
    foreign: str  # a driver of the other kind only
    foreign_cls: str  # the class of the other kind
    foreign_pick: str  # a driver for foreign_cls, other than foreign

    @property
    def other_flag(self):
        return {"DCAP_RASTER": "DCAP_VECTOR", "DCAP_VECTOR": "DCAP_RASTER"}[self.flag]

    @property
    def other_category(self):
        return {"Raster": "Vector", "Vector": "Raster"}[self.category]


RASTER = Kind(
    "RasterDriver",
    "GTiff",
    "DCAP_RASTER",
    "Raster",
    "ESRI Shapefile",
    "VectorDriver",
    "GeoJSON",
)
VECTOR = Kind(
    "VectorDriver",
    "ESRI Shapefile",
    "DCAP_VECTOR",
    "Vector",
    "GTiff",
    "RasterDriver",
    "PNG",
)
KINDS = [pytest.param(RASTER, id="raster"), pytest.param(VECTOR, id="vector")]

# Texts of a metadata flag and whether they count as set.
FLAG_TEXTS = [
    ("YES", True),
    ("yes", True),
    ("Yes", True),
    ("yEs", True),
    (None, False),
    ("", False),
    ("NO", False),
    ("TRUE", False),
    ("1", False),
    (" YES", False),
    ("YES ", False),
]


def guard_message(kind, shown):
    return f'"{shown}" is not a {kind.category.lower()} driver!'


# --- construction and the kind guard --------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda d, cls, name: cls(), id="default"),
        pytest.param(lambda d, cls, name: cls(name=name), id="keyword"),
        pytest.param(lambda d, cls, name: cls(gdal_index(name)), id="index"),
        pytest.param(lambda d, cls, name: cls(gdal.GetDriverByName(name)), id="handle"),
        pytest.param(lambda d, cls, name: cls(d.Driver(name)), id="driver"),
        pytest.param(lambda d, cls, name: cls(cls()), id="same-kind-driver"),
    ],
)
def test_kind_driver_from_every_designation(driver, kind, make):
    """Every kind of designation (and none) gives the kind's default driver."""
    cls = getattr(driver, kind.cls)
    made = make(driver, cls, kind.default)
    assert type(made) is cls
    assert made.name == kind.default
    assert made.category == kind.category
    assert str(made) == repr(made) == f"{kind.default} - {kind.category}"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "make, shown",
    [
        pytest.param(lambda d, k: k.foreign, lambda k, v: k.foreign, id="name"),
        pytest.param(
            lambda d, k: gdal_index(k.foreign), lambda k, v: str(v), id="index"
        ),
        pytest.param(
            lambda d, k: gdal.GetDriverByName(k.foreign),
            lambda k, v: str(v),
            id="handle",
        ),
        pytest.param(
            lambda d, k: d.Driver(k.foreign),
            lambda k, v: f"{k.foreign} - {k.other_category}",
            id="driver",
        ),
        pytest.param(
            lambda d, k: getattr(d, k.foreign_cls)(k.foreign_pick),
            lambda k, v: f"{k.foreign_pick} - {k.other_category}",
            id="other-kind-driver",
        ),
    ],
)
def test_kind_driver_refuses_driver_of_other_kind(driver, capfd, kind, make, shown):
    """A driver without the kind's capability is refused, named by its text form."""
    value = make(driver, kind)
    with pytest.raises(error.FormatError) as exc:
        getattr(driver, kind.cls)(value)
    assert str(exc.value) == guard_message(kind, shown(kind, value))
    assert exc.value.args == (str(exc.value),)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "name, message",
    [
        ("nope", "Driver(nope) is incorrect!"),
        ("", "Driver() is incorrect!"),
        (-1, "Driver(None) is incorrect!"),
        (None, "Driver(None) is incorrect!"),
        (3.5, "Driver(3.5) is incorrect!"),
    ],
)
def test_kind_driver_resolution_error_comes_first(
    driver, fake_gdal, kind, name, message
):
    """A designation that names no driver fails before any metadata is read."""
    fake = fake_gdal([("A", {kind.flag: "YES"})])
    with pytest.raises(error.FormatError) as exc:
        getattr(driver, kind.cls)(name)
    assert str(exc.value) == message
    assert all(call != METADATA_CALL for call, _ in fake.calls)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("text, accepted", FLAG_TEXTS)
def test_kind_driver_guard_follows_flag_rule(driver, fake_gdal, kind, text, accepted):
    """The kind's flag counts as set exactly when it reads YES in any case."""
    fake_gdal([("A", {kind.flag: text, kind.other_flag: "YES"})])
    cls = getattr(driver, kind.cls)
    if accepted:
        assert cls("A").category == kind.category
    else:
        with pytest.raises(error.FormatError) as exc:
            cls("A")
        assert str(exc.value) == guard_message(kind, "A")


@pytest.mark.parametrize("kind", KINDS)
def test_kind_driver_accepts_driver_of_both_kinds(driver, kind):
    """GPKG reads rasters and vectors; as a driver of one kind it has that category."""
    made = getattr(driver, kind.cls)("GPKG")
    assert driver.Driver("GPKG").category == "Raster/Vector"
    assert made.category == kind.category
    assert str(made) == repr(made) == f"GPKG - {kind.category}"
    assert (made.is_raster, made.is_vector) == (True, True)


@pytest.mark.parametrize("kind", KINDS)
def test_kind_driver_inherited_members_answer_as_driver(driver, kind):
    """Members inherited from Driver give the same answers on a driver of a kind."""
    plain, made = driver.Driver("GPKG"), getattr(driver, kind.cls)("GPKG")
    for member in (
        "name",
        "long_name",
        "extension",
        "extensions",
        "is_raster",
        "is_vector",
        "creatable",
        "updatable",
        "virtualio",
    ):
        assert getattr(made, member) == getattr(plain, member), member
    assert made._get_metadata_item_("DMD_LONGNAME") == plain.long_name != ""
    assert made._get_metadata_item_("NO_SUCH_ITEM") == ""


# --- capabilities from metadata rules -------------------------------------------


@pytest.mark.parametrize(
    "kind, prop, key",
    [
        pytest.param(
            RASTER, "coordinate_epoch", "DCAP_COORDINATE_EPOCH", id="coordinate_epoch"
        ),
        pytest.param(RASTER, "copyable", "DCAP_CREATECOPY", id="copyable"),
        pytest.param(RASTER, "sub_datasets", "DMD_SUBDATASETS", id="sub_datasets"),
        pytest.param(
            VECTOR, "multi_layers", "DCAP_MULTIPLE_VECTOR_LAYERS", id="multi_layers"
        ),
    ],
)
def test_kind_flag_properties_follow_flag_rule(driver, fake_gdal, kind, prop, key):
    """A capability is true exactly when its item reads YES in any letter case."""
    fake_gdal(
        [
            (f"D{i}", {kind.flag: "YES", key: text})
            for i, (text, _) in enumerate(FLAG_TEXTS)
        ]
    )
    cls = getattr(driver, kind.cls)
    got = [getattr(cls(f"D{i}"), prop) for i in range(len(FLAG_TEXTS))]
    assert got == [expected for _, expected in FLAG_TEXTS]
    assert all(type(value) is bool for value in got)


@pytest.mark.parametrize(
    "kind, prop, key",
    [
        pytest.param(
            RASTER, "creation_dtypes", "DMD_CREATIONDATATYPES", id="creation_dtypes"
        ),
        pytest.param(
            VECTOR,
            "creation_ftypes",
            "DMD_CREATIONFIELDDATATYPES",
            id="creation_ftypes",
        ),
        pytest.param(VECTOR, "sql_dialects", "SQL_DIALECTS", id="sql_dialects"),
    ],
)
@pytest.mark.parametrize(
    "text, expected",
    [
        ("Byte Real", ["Byte", "Real"]),
        ("Byte  UInt16   String", ["Byte", "UInt16", "String"]),
        (" \tOGRSQL\nInt16  ", ["OGRSQL", "Int16"]),
        ("", []),
        ("   ", []),
        (None, []),
    ],
)
def test_kind_word_lists_split_at_white_space(
    driver, fake_gdal, kind, prop, key, text, expected
):
    """Type names and SQL dialects are the item's words, without empty words."""
    fake_gdal([("A", {kind.flag: "YES", key: text})])
    assert getattr(getattr(driver, kind.cls)("A"), prop) == expected


# --- option tables ----------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, list_key, foreign_option, creation, opening",
    [
        pytest.param(
            RASTER,
            "DMD_CREATIONOPTIONLIST",
            "GEOMETRY_NAME",
            {"RASTER_TABLE": "r"},
            {"TABLE": "t"},
            id="raster",
        ),
        pytest.param(
            VECTOR,
            "DS_LAYER_CREATIONOPTIONLIST",
            "RASTER_TABLE",
            {"FID": "id"},
            {"LIST_ALL_TABLES": "YES"},
            id="vector",
        ),
    ],
)
def test_kind_option_tables_are_the_kind_lists(
    driver, monkeypatch, kind, list_key, foreign_option, creation, opening
):
    """Both tables come from the kind's lists, seeded with that kind's defaults only."""
    monkeypatch.setitem(
        env.RasterConfig,
        "creation.options",
        {"GPKG": {"RASTER_TABLE": "r", "TABLE": "t"}},
    )
    monkeypatch.setitem(
        env.VectorConfig,
        "creation.options",
        {"GPKG": {"FID": "id", "LIST_ALL_TABLES": "YES"}},
    )
    made = getattr(driver, kind.cls)("GPKG")
    md = gdal.GetDriverByName("GPKG").GetMetadata()
    table = made.creation_options_info
    assert list(table) == option_names(md[list_key])
    assert foreign_option not in table
    assert made.creation_options_info is table is made._creation_opts
    assert made.open_options_info is made.open_options_info is made._open_opts
    assert made.creation_options == creation
    assert made.open_options == opening


# The source each kind is made from in the sharing tests, an option only the source's
# creation table holds, and one only the kind's own table holds.
SOURCES = [
    pytest.param(
        RASTER, "VectorDriver", "GEOMETRY_NAME", "RASTER_TABLE", id="raster-from-vector"
    ),
    pytest.param(
        VECTOR, "Driver", "RASTER_TABLE", "GEOMETRY_NAME", id="vector-from-plain"
    ),
]


@pytest.mark.parametrize("kind, source_cls, source_option, own_option", SOURCES)
def test_kind_driver_shares_source_table_whatever_its_list(
    driver, kind, source_cls, source_option, own_option
):
    """A source's built creation table is shared, whichever list it was read from."""
    source = getattr(driver, source_cls)("GPKG")
    source_table = source.creation_options_info
    made = getattr(driver, kind.cls)(source)
    assert made.creation_options_info is source_table
    assert source_option in source_table and own_option not in source_table
    made.set_creation_options(**{source_option: "chosen"})
    assert source.creation_options == {source_option: "chosen"}


@pytest.mark.parametrize("kind, source_cls, source_option, own_option", SOURCES)
def test_kind_driver_builds_own_table_when_source_had_none(
    driver, kind, source_cls, source_option, own_option
):
    """A source whose creation table was still empty shares nothing later built."""
    source = getattr(driver, source_cls)("GPKG")
    made = getattr(driver, kind.cls)(source)
    assert own_option in made.creation_options_info
    assert source_option in source.creation_options_info
    assert source.creation_options_info is not made.creation_options_info
