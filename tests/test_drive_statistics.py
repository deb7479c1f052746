"""Tests of DriveStatistics: the registry snapshot, lookups and capability lists."""

import pytest
from osgeo import _gdal, gdal

from kiv._algos.geo import error

LISTS = ["creatables", "rasters", "updatables", "vectors", "virtualios"]


@pytest.fixture(scope="module")
def stats():
    """One statistics object over the real registry, shared by read-only tests."""
    from kiv._algos.geo.driver import DriveStatistics

    return DriveStatistics()


def _position(short_name):
    return next(
        i
        for i in range(gdal.GetDriverCount())
        if gdal.GetDriver(i).ShortName == short_name
    )


def test_statistics_len_is_gdal_driver_count(stats):
    """The snapshot holds one driver per registered GDAL driver."""
    assert len(stats) == _gdal.GetDriverCount()
    assert type(stats._drivers) is list
    assert len(stats._drivers) == len(stats)


def test_statistics_holds_plain_drivers_in_registry_order(driver, stats):
    """Element i is a plain Driver for GDAL's driver at registry position i."""
    assert all(type(d) is driver.Driver for d in stats._drivers)
    names = [gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())]
    assert [d.name for d in stats._drivers] == names


@pytest.mark.parametrize(
    ("key", "index"), [(0, 0), (-1, -1), (True, 1), (False, 0), (5, 5)]
)
def test_statistics_position_lookup_returns_held_driver(stats, key, index):
    """An integer key (booleans too) gives the very Driver held at that position."""
    assert stats[key] is stats._drivers[index]


def test_statistics_position_lookup_ends(stats):
    """Position -1 is the last registered driver; n and -n-1 are out of range."""
    n = len(stats)
    assert stats[-1].name == gdal.GetDriver(n - 1).ShortName
    assert stats[-n] is stats[0]
    for key in (n, -n - 1, 2**70):
        with pytest.raises(IndexError):
            stats[key]


@pytest.mark.parametrize(
    ("key", "short_name"),
    [
        ("GTiff", "GTiff"),
        ("gtiff", "GTiff"),
        ("GTIFF", "GTiff"),
        ("gTiFf", "GTiff"),
        ("ESRI Shapefile", "ESRI Shapefile"),
        ("esri shapefile", "ESRI Shapefile"),
        ("\u212aML", "KML"),
    ],
)
def test_statistics_name_lookup_ignores_case(stats, key, short_name):
    """A short name in any case gives the very Driver at that name's position."""
    assert stats[key] is stats._drivers[_position(short_name)]


@pytest.mark.parametrize(
    ("key", "message"),
    [
        ("Float32", '"Float32" is not a driver!'),
        ("FlOaT32", '"FlOaT32" is not a driver!'),
        ("GTiff ", '"GTiff " is not a driver!'),
        ("GTif", '"GTif" is not a driver!'),
        ("GeoTIFF", '"GeoTIFF" is not a driver!'),
        ("", '"" is not a driver!'),
        (1.0, '"1.0" is not a driver!'),
        (slice(0, 2), '"slice(0, 2, None)" is not a driver!'),
        (None, '"None" is not a driver!'),
    ],
)
def test_statistics_unknown_key_raises_format_error(stats, key, message):
    """A key that is no short name raises FormatError naming it as written."""
    with pytest.raises(error.FormatError) as info:
        stats[key]
    assert str(info.value) == message


def test_statistics_iteration_yields_every_driver(stats):
    """Iterating walks positions 0, 1, ... and stops at the end of the registry."""
    seen = list(stats)
    assert len(seen) == len(stats)
    assert all(a is b for a, b in zip(seen, stats._drivers, strict=True))


@pytest.mark.parametrize("prop", LISTS)
def test_statistics_capability_list_is_new_each_read(stats, prop):
    """Each read gives a new list of the held Driver objects."""
    first = getattr(stats, prop)
    second = getattr(stats, prop)
    assert type(first) is list and first is not second
    assert all(any(d is h for h in stats._drivers) for d in first)
    assert [id(d) for d in first] == [id(d) for d in second]
    first.clear()
    assert [id(d) for d in getattr(stats, prop)] == [id(d) for d in second]


def test_statistics_both_kinds_driver_in_rasters_and_vectors(stats):
    """A driver that reads rasters and vectors is listed in both lists."""
    gpkg = stats["GPKG"]
    assert any(d is gpkg for d in stats.rasters)
    assert any(d is gpkg for d in stats.vectors)
    assert stats["GTiff"] not in stats.vectors
    assert stats["GeoJSON"] not in stats.rasters


def test_statistics_choices_show_through_later_lookups(driver):
    """Options chosen on a looked-up Driver show on every later hand-out of it."""
    stats = driver.DriveStatistics()
    stats["GTiff"].set_open_options(NUM_THREADS="2")
    stats["gtiff"].set_creation_options(COMPRESS="LZW")
    position = _position("GTiff")
    for drv in (
        stats[position],
        stats["GTIFF"],
        next(d for d in stats.rasters if d.name == "GTiff"),
        next(d for d in stats.creatables if d.name == "GTiff"),
    ):
        assert drv.open_options == {"NUM_THREADS": "2"}
        assert drv.creation_options == {"COMPRESS": "LZW"}
    assert driver.DriveStatistics()["GTiff"].open_options == {}


FAKE_REGISTRY = [
    ("R", {"DCAP_RASTER": "YES", "DCAP_CREATE": "YES"}),
    ("V", {"DCAP_VECTOR": "yes", "DCAP_VIRTUALIO": "YES"}),
    ("RV", {"DCAP_RASTER": "YES", "DCAP_VECTOR": "YES", "DCAP_UPDATE": "YES"}),
    ("NONE", {"DCAP_CREATE": "YES", "DCAP_UPDATE": "Yes", "DCAP_VIRTUALIO": "YES"}),
    ("OFF", {"DCAP_RASTER": "NO", "DCAP_CREATE": "TRUE", "DCAP_VIRTUALIO": " YES"}),
]


@pytest.mark.parametrize(
    ("prop", "names"),
    [
        ("creatables", ["R", "NONE"]),
        ("rasters", ["R", "RV"]),
        ("updatables", ["RV", "NONE"]),
        ("vectors", ["V", "RV"]),
        ("virtualios", ["V", "NONE"]),
    ],
)
def test_statistics_capability_list_matches_flag(driver, fake_gdal, prop, names):
    """Each list holds, in registry order, the drivers with its own capability."""
    fake_gdal(FAKE_REGISTRY)
    stats = driver.DriveStatistics()
    assert [d.name for d in getattr(stats, prop)] == names


def test_statistics_is_a_snapshot(driver, fake_gdal):
    """Construction counts once and builds Driver(i) in order; later ones unseen."""
    fake = fake_gdal(FAKE_REGISTRY[:3])
    stats = driver.DriveStatistics()
    assert [c for c in fake.calls if c[0] in ("GetDriverCount", "GetDriver")] == [
        ("GetDriverCount", ()),
        ("GetDriver", (0,)),
        ("GetDriver", (1,)),
        ("GetDriver", (2,)),
    ]
    fake.calls.clear()
    fake.drivers.append(type(fake.drivers[0])("LATE", {"DCAP_RASTER": "YES"}))
    assert len(stats) == 3
    assert fake.calls == []
    with pytest.raises(error.FormatError):
        stats["LATE"]
    assert [d.name for d in stats.rasters] == ["R", "RV"]
    assert len(driver.DriveStatistics()) == 4


def test_statistics_construction_error_passes_through(driver, fake_gdal):
    """A registry position without a driver fails construction with FormatError."""
    fake = fake_gdal(FAKE_REGISTRY[:2])
    fake.GetDriverCount = lambda: 3
    with pytest.raises(error.FormatError) as info:
        driver.DriveStatistics()
    assert str(info.value) == "Driver(None) is incorrect!"


def test_name_lookup_stops_at_the_first_match(driver):
    """The walk ends at the matching driver: later drivers are not asked."""
    s = driver.DriveStatistics()
    asked = []

    class Walk:
        def __iter__(self):
            for d in list_of_drivers:
                asked.append(d)
                yield d

    list_of_drivers = s._drivers
    s._drivers = Walk()
    assert s["GTiff"].name == "GTiff"
    assert asked[-1].name == "GTiff" and len(asked) < len(list_of_drivers)
