"""Choosing creation and open options, checked against a driver's option tables."""

import pytest
from osgeo import _gdal

SETTERS = {
    "creation": ("set_creation_options", "creation_options", "creation_options_info"),
    "open": ("set_open_options", "open_options", "open_options_info"),
}


@pytest.fixture
def gtiff(driver):
    """A plain GTiff driver with fresh option tables."""
    return driver.Driver("GTiff")


def _needs(*names):
    missing = [n for n in names if _gdal.GetDriverByName(n) is None]
    return pytest.mark.skipif(bool(missing), reason=f"driver {missing} not built")


@pytest.mark.parametrize("kind, other", [("creation", "open"), ("open", "creation")])
def test_chosen_option_is_stored_in_its_own_table(gtiff, kind, other):
    """A choice becomes "current" in one table; the other list's same name is unset."""
    setter, chosen, info = SETTERS[kind]
    assert getattr(gtiff, setter)(NUM_THREADS="ALL_CPUS") is None
    assert getattr(gtiff, chosen) == {"NUM_THREADS": "ALL_CPUS"}
    assert getattr(gtiff, info)["NUM_THREADS"]["current"] == "ALL_CPUS"
    assert getattr(gtiff, SETTERS[other][1]) == {}
    assert "current" not in getattr(gtiff, SETTERS[other][2])["NUM_THREADS"]


@pytest.mark.parametrize("value", [9, 2.5, True, None, ["a", "b"], {"k": 1}])
def test_chosen_value_comes_back_unchanged(gtiff, value):
    """Any value is stored and returned as the same object, not as text."""
    gtiff.set_creation_options(ZLEVEL=value)
    assert gtiff.creation_options["ZLEVEL"] is value


def test_chosen_options_follow_option_list_order(gtiff):
    """The chosen options come in the order of the option list, not of the choices."""
    gtiff.set_creation_options(TILED="YES")
    gtiff.set_creation_options(BLOCKXSIZE=256, COMPRESS="LZW")
    order = [
        name
        for name in gtiff.creation_options_info
        if name in {"TILED", "BLOCKXSIZE", "COMPRESS"}
    ]
    assert order[0] == "COMPRESS"
    assert list(gtiff.creation_options) == order
    assert gtiff.creation_options == {
        "COMPRESS": "LZW",
        "TILED": "YES",
        "BLOCKXSIZE": 256,
    }


def test_later_choice_replaces_default_and_earlier_choice(driver, monkeypatch):
    """A configured default counts as chosen until a later choice replaces it."""
    monkeypatch.setitem(
        driver.env.RasterConfig, "creation.options", {"GTiff": {"COMPRESS": "LZW"}}
    )
    d = driver.Driver("GTiff")
    assert d.creation_options == {"COMPRESS": "LZW"}
    d.set_creation_options(COMPRESS="DEFLATE")
    d.set_creation_options(COMPRESS="ZSTD")
    assert d.creation_options == {"COMPRESS": "ZSTD"}


@pytest.mark.parametrize(
    "kind, kwargs, errors",
    [
        ("creation", {"compress": "LZW"}, ["compress"]),
        ("creation", {"COMPRES": "LZW", " COMPRESS": "LZW"}, ["COMPRES", " COMPRESS"]),
        ("creation", {"COMPRESS": "LZW", "NOPE": 1}, ["NOPE"]),
        ("creation", {"ZZ": 1, "TILED": "YES", "AA": 2}, ["ZZ", "AA"]),
        ("creation", {"GEOREF_SOURCES": "PAM"}, ["GEOREF_SOURCES"]),
        ("open", {"NUM_THREADS": "2", "COMPRESS": "LZW"}, ["COMPRESS"]),
    ],
)
def test_unknown_option_names_rejected_and_nothing_chosen(
    driver, gtiff, kind, kwargs, errors
):
    """Names the table lacks raise FormatError in the caller's order; nothing is set."""
    setter, _, info = SETTERS[kind]
    with pytest.raises(driver.error.FormatError) as exc:
        getattr(gtiff, setter)(**kwargs)
    table = getattr(gtiff, info)
    assert exc.value.errors == errors
    assert exc.value.all_sels is table
    expected = driver.error.FormatError(errors=errors, all_sels=table)
    assert str(exc.value) == str(expected)
    assert gtiff.creation_options == gtiff.open_options == {}


def test_unknown_option_error_gets_only_the_two_keywords(driver, gtiff, monkeypatch):
    """The module's current FormatError gets ``errors`` and ``all_sels`` and no text."""

    class Recorded(Exception):
        def __init__(self, *args, **kwargs):
            super().__init__()
            self.given = (args, kwargs)

    monkeypatch.setattr(driver, "error", type("error", (), {"FormatError": Recorded}))
    with pytest.raises(Recorded) as exc:
        gtiff.set_creation_options(NOPE=1)
    args, kwargs = exc.value.given
    assert args == ()
    assert list(kwargs) == ["errors", "all_sels"]
    assert kwargs["errors"] == ["NOPE"]
    assert kwargs["all_sels"] is gtiff.creation_options_info


@pytest.mark.parametrize("kind", SETTERS)
def test_driver_without_options_accepts_no_name(driver, fake_gdal, kind):
    """Without an option list, no keywords is fine and any name is rejected."""
    fake_gdal([("K", {"DCAP_RASTER": "YES"})])
    d = driver.Driver("K")
    setter, chosen, _ = SETTERS[kind]
    assert getattr(d, setter)() is None
    assert getattr(d, chosen) == {}
    with pytest.raises(driver.error.FormatError) as exc:
        getattr(d, setter)(A=1)
    assert exc.value.errors == ["A"]
    assert exc.value.all_sels == {}


@pytest.mark.parametrize("kind", SETTERS)
def test_setter_without_keywords_changes_nothing(gtiff, kind):
    """A setter called with no keywords keeps the choices made so far."""
    setter, chosen, _ = SETTERS[kind]
    getattr(gtiff, setter)(NUM_THREADS="4")
    assert getattr(gtiff, setter)() is None
    assert getattr(gtiff, chosen) == {"NUM_THREADS": "4"}


@pytest.mark.parametrize("kind", SETTERS)
def test_setter_refuses_positional_argument(gtiff, kind):
    """A positional option map is refused before any table is read."""
    setter = SETTERS[kind][0]
    with pytest.raises(TypeError):
        getattr(gtiff, setter)({"COMPRESS": "LZW"})
    assert gtiff._creation_opts == {} and gtiff._open_opts == {}


def test_chosen_options_are_a_new_map_each_read(gtiff):
    """Changing a returned map changes neither the driver nor the next result."""
    gtiff.set_creation_options(COMPRESS="LZW")
    first = gtiff.creation_options
    first["COMPRESS"] = "DEFLATE"
    first["TILED"] = "YES"
    assert gtiff.creation_options == {"COMPRESS": "LZW"}
    assert gtiff.creation_options is not gtiff.creation_options
    assert "current" not in gtiff.creation_options_info["TILED"]


def test_set_opts_writes_into_the_given_table(driver, gtiff):
    """``_set_opts_`` checks and writes the table it is given, not the driver's own."""
    table = {"A": {"type": "int"}, "B": {"current": 0}}
    assert gtiff._set_opts_(table, A=1) is None
    assert table == {"A": {"type": "int", "current": 1}, "B": {"current": 0}}
    assert gtiff._creation_opts == {} and gtiff._open_opts == {}
    with pytest.raises(driver.error.FormatError) as exc:
        gtiff._set_opts_(table, C=1, A=2)
    assert exc.value.all_sels is table
    assert table["A"]["current"] == 1


def test_options_go_through_overridable_members(driver, fake_gdal):
    """Setters and readers use the object's own tables and its own ``_set_opts_``."""
    fake_gdal([("K", {"DCAP_RASTER": "YES"})])
    creation, opening = {"C": {}, "D": {}}, {"O": {}}
    calls = []

    class Custom(driver.Driver):
        creation_options_info = property(lambda self: creation)
        open_options_info = property(lambda self: opening)

        def _set_opts_(self, opts, **kwargs):
            calls.append((opts, kwargs))
            super()._set_opts_(opts, **kwargs)

    d = Custom("K")
    d.set_creation_options(D=1, C=2)
    d.set_open_options(O=3)
    assert calls == [(creation, {"D": 1, "C": 2}), (opening, {"O": 3})]
    assert calls[0][0] is creation and calls[1][0] is opening
    assert list(d.creation_options.items()) == [("C", 2), ("D", 1)]
    assert d.open_options == {"O": 3}


@pytest.mark.parametrize(
    "cls, accepted, rejected",
    [
        ("RasterDriver", "TILE_FORMAT", "GEOMETRY_NAME"),
        ("VectorDriver", "GEOMETRY_NAME", "TILE_FORMAT"),
    ],
)
@_needs("GPKG")
def test_subclasses_choose_from_their_own_lists(driver, cls, accepted, rejected):
    """A raster or vector driver checks creation choices against its kind's list."""
    d = getattr(driver, cls)("GPKG")
    d.set_creation_options(**{accepted: "X"})
    assert d.creation_options == {accepted: "X"}
    with pytest.raises(driver.error.FormatError) as exc:
        d.set_creation_options(**{rejected: "X"})
    assert exc.value.errors == [rejected]


def test_choices_shared_with_driver_made_after_tables_were_read(driver, gtiff):
    """A driver made from another after its tables were read shares its choices."""
    gtiff.set_creation_options(COMPRESS="LZW")
    gtiff.set_open_options(NUM_THREADS="2")
    copy = driver.RasterDriver(gtiff)
    assert copy.creation_options == {"COMPRESS": "LZW"}
    copy.set_creation_options(TILED="YES")
    copy.set_open_options(NUM_THREADS="4")
    assert gtiff.creation_options == {"COMPRESS": "LZW", "TILED": "YES"}
    assert gtiff.open_options == {"NUM_THREADS": "4"}


def test_choices_independent_when_copied_before_tables_were_read(driver, gtiff):
    """A driver made from another before any table was read builds its own tables."""
    copy = driver.Driver(gtiff)
    gtiff.set_creation_options(COMPRESS="LZW")
    copy.set_creation_options(COMPRESS="DEFLATE")
    assert gtiff.creation_options == {"COMPRESS": "LZW"}
    assert copy.creation_options == {"COMPRESS": "DEFLATE"}


def test_choices_from_threads_on_a_fresh_driver_are_all_kept(driver, monkeypatch):
    """Threads choosing at once while the table is first built lose no choice."""
    import threading
    import time

    class SlowConfig:
        """Configuration that lets other threads run while a table is being built."""

        def get(self, key, default=None):
            time.sleep(0.02)
            return {}

    monkeypatch.setattr(driver.env, "RasterConfig", SlowConfig())
    names = ["COMPRESS", "TILED", "BLOCKXSIZE", "BLOCKYSIZE", "PREDICTOR", "BIGTIFF"]
    d = driver.RasterDriver("GTiff")
    start = threading.Barrier(len(names))

    def choose(name):
        start.wait()
        d.set_creation_options(**{name: "X"})

    threads = [threading.Thread(target=choose, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(d.creation_options) == sorted(names)
