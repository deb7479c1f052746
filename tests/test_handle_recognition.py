"""Handles are recognised by the label in their repr, whichever way the repr is read.

The module answers the binding's own handle objects without formatting their repr;
these tests change what the repr would show after that path has been taken, and expect
the answer the repr itself gives.
"""

import pytest
from osgeo import _gdal, gdal

from kiv._algos.geo.base import error


@pytest.fixture
def warm(driver):
    """Recognise proxies and raw handles once, so the quick path is in use."""
    for i in range(3):
        driver.Driver(i)
        driver.Driver(gdal.GetDriver(i).this)


def test_recognition_raw_and_proxy_handles(driver, warm):
    """Proxies are returned themselves, raw handles too; other SWIG objects are none."""
    h = gdal.GetDriverByName("MEM")
    assert driver._to_driver_shadow_(h) is h
    assert driver._to_driver_shadow_(h.this) is h.this
    ds = gdal.GetDriverByName("MEM").Create("", 1, 1)
    assert driver._to_driver_shadow_(ds) is None
    assert driver._to_driver_shadow_(ds.this) is None
    with pytest.raises(error.FormatError) as exc:
        driver.Driver(ds.this)
    assert str(exc.value) == f"Driver({ds.this!r}) is incorrect!"


def test_recognition_stays_quick_after_many_proxies(driver, warm):
    """However many proxies the binding has made, none has its repr formatted.

    The binding resets its proxy class's type version with each proxy it makes, and
    Python 3.12 and later give a class only so many versions: the quick path must not
    rest on them.
    """
    import sys

    for _ in range(3000):
        _gdal.GetDriver(0)
    reprs = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name in ("__repr__", "_swig_repr"):
            reprs.append(frame.f_code)

    fresh = [_gdal.GetDriver(i) for i in range(3)]
    sys.setprofile(profile)
    try:
        found = [driver._to_driver_shadow_(h) for h in fresh]
        statistics = driver.DriveStatistics()
    finally:
        sys.setprofile(None)
    assert found == fresh and len(statistics) == _gdal.GetDriverCount()
    assert reprs == []


def rule(data):
    """The recognition rule, read from the objects themselves."""
    if "GDALDriverShadow *" in data.__repr__():
        return data
    this = getattr(data, "this", None)
    if this and "GDALDriverShadow *" in this.__repr__():
        return this
    return None


def test_recognition_follows_replaced_class_repr(driver, warm, monkeypatch):
    """A proxy class whose repr changes is recognised by what its repr now shows."""
    for replacement in (lambda self: "<renamed>", lambda self: "GDALDriverShadow *"):
        monkeypatch.setattr(gdal.Driver, "__repr__", replacement)
        h = gdal.GetDriverByName("MEM")
        assert driver._to_driver_shadow_(h) is rule(h)


def test_recognition_follows_instance_repr(driver, warm):
    """A repr set on the proxy instance itself is the one that counts."""
    h = gdal.GetDriverByName("MEM")
    h.__dict__["__repr__"] = lambda: "nothing here"
    assert rule(h) is h.this
    assert driver._to_driver_shadow_(h) is h.this


def test_recognition_follows_replaced_this(driver, warm):
    """A proxy whose this is no handle shows no label, and yields none."""
    h = gdal.GetDriverByName("MEM")
    h.__dict__["this"] = "not a handle"
    assert driver._to_driver_shadow_(h) is rule(h) is None
    del h.__dict__["this"]
    assert driver._to_driver_shadow_(h) is rule(h) is None
    with pytest.raises(error.FormatError):
        driver.Driver(h)


def test_recognition_follows_replaced_repr_code(driver, warm, monkeypatch):
    """Changing the code of the binding's repr function is seen at the next call."""
    h = gdal.GetDriverByName("MEM")
    monkeypatch.setattr(gdal._swig_repr, "__code__", (lambda self: "plain").__code__)
    assert repr(h) == "plain"
    assert driver._to_driver_shadow_(h) is rule(h) is h.this


def test_recognition_subclass_repr(driver, warm):
    """A subclass of the proxy class with a repr of its own is judged by that repr."""

    class Quiet(gdal.Driver):
        def __repr__(self):
            return "quiet"

    h = gdal.GetDriverByName("MEM")
    q = Quiet.__new__(Quiet)
    q.__dict__["this"] = h.this
    assert driver._to_driver_shadow_(q) is rule(q) is h.this


def test_recognition_same_answer_for_every_registered_driver(driver):
    """Every registry handle, proxy or raw, is recognised as itself."""
    for i in range(_gdal.GetDriverCount()):
        h = gdal.GetDriver(i)
        assert driver._to_driver_shadow_(h) is h
        assert driver._to_driver_shadow_(h.this) is h.this


def test_recognition_repr_errors_propagate(driver, warm):
    """An error raised by a handle's repr reaches the caller unchanged."""

    class Broken(gdal.Driver):
        def __repr__(self):
            raise KeyError("repr")

    b = Broken.__new__(Broken)
    b.__dict__["this"] = gdal.GetDriverByName("MEM").this
    with pytest.raises(KeyError):
        driver.Driver(b)


class _LookAlike:
    """Shows the handle label in its repr, and holds `this` as given."""

    def __init__(self, this=None):
        if this is not None:
            self.this = this

    def __repr__(self):
        return "<Swig Object of type 'GDALDriverShadow *' at 0x0>"


def _looping():
    o = _LookAlike()
    o.this = o
    return o


_Named = type("SwigPyObject", (), {"__repr__": _LookAlike.__repr__})


@pytest.mark.parametrize(
    "make",
    [_looping, _Named, lambda: _LookAlike(_Named()), lambda: _LookAlike(_looping())],
    ids=["this-is-itself", "named-like-swig", "holds-named", "holds-loop"],
)
@pytest.mark.parametrize("member", ["name", "is_raster", "long_name"])
def test_look_alike_handles_never_reach_the_binding(driver, make, member):
    """A made-up handle is recognised by its repr, then refused before the binding."""
    d = driver.Driver(make())
    with pytest.raises(TypeError, match="no driver handle of GDAL's binding"):
        getattr(d, member)


def test_look_alike_handle_refused_before_create(driver):
    """Creating through a made-up handle is refused before the binding sees it."""
    d = driver.VectorDriver.__new__(driver.VectorDriver)
    d._driver, d._open_opts, d._creation_opts = _looping(), {}, {}
    with pytest.raises(TypeError, match="no driver handle of GDAL's binding"):
        d._create_("/vsimem/kiv_look_alike.shp")
