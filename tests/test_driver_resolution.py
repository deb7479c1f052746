"""Turning a driver designation into a driver handle, and the errors when it is none."""

import pytest
from osgeo import _gdal, gdal

from kiv._algos.geo.base import error

GTIFF_INDEX = next(
    i for i in range(_gdal.GetDriverCount()) if gdal.GetDriver(i).ShortName == "GTiff"
)


class Wrapper:
    """An object that carries a driver handle in ``this``, as binding proxies do."""

    def __init__(self, this):
        self.this = this

    def __repr__(self):
        return "<Wrapper>"


@pytest.mark.parametrize(
    "designation",
    [
        pytest.param(lambda d: "GTiff", id="short-name"),
        pytest.param(lambda d: GTIFF_INDEX, id="index"),
        pytest.param(lambda d: gdal.GetDriverByName("GTiff"), id="proxy-handle"),
        pytest.param(lambda d: gdal.GetDriverByName("GTiff").this, id="raw-handle"),
        pytest.param(lambda d: Wrapper(gdal.GetDriverByName("GTiff").this), id="this"),
        pytest.param(lambda d: d.Driver("GTiff"), id="driver"),
        pytest.param(lambda d: d.RasterDriver("GTiff"), id="raster-driver"),
    ],
)
def test_driver_from_every_designation(driver, designation):
    """Every kind of designation of GTiff gives a driver named GTiff."""
    d = driver.Driver(designation(driver))
    assert d.name == "GTiff"
    assert str(d) == repr(d) == "GTiff - Raster"


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "Driver() is incorrect!"),
        ("NoSuchDriver", "Driver(NoSuchDriver) is incorrect!"),
        (-1, "Driver(None) is incorrect!"),
        ("<count>", "Driver(None) is incorrect!"),
        (3.5, "Driver(3.5) is incorrect!"),
        (None, "Driver(None) is incorrect!"),
        ([], "Driver([]) is incorrect!"),
        (Wrapper(0), "Driver(<Wrapper>) is incorrect!"),
        (Wrapper("GDALDriverShadow *"), "Driver(<Wrapper>) is incorrect!"),
        # Texts are never handles, even when their repr shows the handle label.
        ("GDALDriverShadow *", "Driver(GDALDriverShadow *) is incorrect!"),
        (b"GDALDriverShadow *", "Driver(b'GDALDriverShadow *') is incorrect!"),
    ],
)
def test_driver_rejects_what_is_no_driver(driver, name, message):
    """A designation that names no driver raises FormatError with the given message."""
    if name == "<count>":  # the registry may grow while the suite runs
        name = _gdal.GetDriverCount()
    with pytest.raises(error.FormatError) as exc:
        driver.Driver(name)
    assert str(exc.value) == message


def test_driver_boolean_is_an_index(driver):
    """A boolean counts as the index 0 or 1."""
    assert driver.Driver(True).name == driver.Driver(1).name
    assert driver.Driver(False).name == driver.Driver(0).name


def test_driver_binding_errors_propagate(driver):
    """An index too large for the binding raises the binding's own error."""
    with pytest.raises(OverflowError):
        driver.Driver(2**70)


def test_driver_from_driver_shares_handle_and_tables(driver):
    """A driver made from another holds the very same handle and table objects."""
    src = driver.Driver("GTiff")
    d = driver.Driver(src)
    assert d._driver is src._driver
    assert d._creation_opts is src._creation_opts
    assert d._open_opts is src._open_opts


def test_driver_from_designation_starts_with_empty_tables(driver):
    """A driver made from a name, index or handle has two new, distinct empty tables."""
    a, b = driver.Driver("GTiff"), driver.Driver("GTiff")
    assert a._creation_opts == {} and a._open_opts == {}
    assert a._creation_opts is not a._open_opts
    assert a._creation_opts is not b._creation_opts


def test_driver_from_driver_missing_attribute_propagates(driver):
    """A source driver that lacks an attribute makes AttributeError propagate."""
    src = driver.Driver("GTiff")
    del src._open_opts
    with pytest.raises(AttributeError):
        driver.Driver(src)


def test_driver_name_keyword(driver):
    """The designation may be given by keyword."""
    assert driver.Driver(name="MEM").name == "MEM"


def test_to_driver_shadow_returns_what_it_recognises(driver):
    """A handle is returned itself, a driver gives its handle, a wrapper its this."""
    h = gdal.GetDriverByName("GTiff")
    d = driver.Driver(h)
    w = Wrapper(h.this)
    assert driver._to_driver_shadow_(h) is h
    assert driver._to_driver_shadow_(d) is d._driver
    assert driver._to_driver_shadow_(w) is w.this
    assert driver._to_driver_shadow_(data=w, allow_error=False) is w.this


@pytest.mark.parametrize("allow_error", [False, 0, "", None])
def test_to_driver_shadow_raises_when_errors_not_allowed(driver, allow_error):
    """A falsy allow_error turns 'not a handle' into FormatError."""
    assert driver._to_driver_shadow_("GTiff") is None
    with pytest.raises(error.FormatError) as exc:
        driver._to_driver_shadow_("GTiff", allow_error)
    assert str(exc.value) == "Driver(GTiff) is incorrect!"


def test_to_driver_shadow_reads_this_only_after_repr(driver):
    """The repr is tried first; ``this`` only when the repr shows no handle label."""
    seen = []

    class Handle:
        def __repr__(self):
            seen.append("repr")
            return "<GDALDriverShadow * at 0>"

        @property
        def this(self):
            seen.append("this")
            return None

    h = Handle()
    assert driver._to_driver_shadow_(h) is h
    assert seen == ["repr"]


def test_to_driver_shadow_lookup_errors_other_than_missing_propagate(driver):
    """Only a missing ``this`` stands for None; other lookup errors propagate."""

    class Broken:
        @property
        def this(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        driver._to_driver_shadow_(Broken())


def test_driver_resolution_calls_the_binding_as_documented(driver, fake_gdal):
    """Names go to GetDriverByName, indices to GetDriver; nothing else is asked."""
    fake = fake_gdal([("A", {}), ("B", {})])
    assert driver.Driver("B")._driver is fake.drivers[1]
    assert driver.Driver(0)._driver is fake.drivers[0]
    assert fake.calls == [("GetDriverByName", ("B",)), ("GetDriver", (0,))]
