"""Reads made through GDAL's C API answer exactly as the binding's functions do.

While the module's ``_gdal`` is the binding itself, driver names and metadata items are
read straight from GDAL. Each test compares with the binding's own answer, or with the
same code run against a pass-through module, which turns the direct reads off.
"""

import types

import pytest
from osgeo import _gdal, gdal

KEYS = ["DCAP_RASTER", "DCAP_VECTOR", "DCAP_CREATE", "DCAP_UPDATE", "DCAP_VIRTUALIO"]

DRIVER_PROPS = [
    "name",
    "long_name",
    "category",
    "extension",
    "extensions",
    "is_raster",
    "is_vector",
    "creatable",
    "updatable",
    "virtualio",
    "creation_options_info",
    "open_options_info",
    "creation_options",
    "open_options",
]
STATS_LISTS = ["creatables", "rasters", "updatables", "vectors", "virtualios"]


def pass_through():
    """A module that forwards every name to the binding, so no direct read applies."""
    m = types.ModuleType("gdal_pass_through")
    m.__getattr__ = lambda name: getattr(_gdal, name)
    return m


@pytest.fixture
def indirect(driver, monkeypatch):
    """Runs a block with the module's ``_gdal`` replaced by a pass-through module."""

    def run(fn):
        with monkeypatch.context() as m:
            m.setattr(driver, "_gdal", pass_through())
            return fn()

    return run


def test_every_metadata_item_of_every_driver_reads_as_the_binding_does(driver):
    """Each item a driver publishes, and a missing one, equals the binding's answer."""
    for i in range(_gdal.GetDriverCount()):
        d = driver.Driver(i)
        h = d._driver
        items = gdal.GetDriver(i).GetMetadata_List() or []
        keys = [item.split("=", 1)[0] for item in items] + ["KIV_NO_SUCH_ITEM"]
        for key in keys:
            want = _gdal.MajorObject_GetMetadataItem(h, key) or ""
            got = d._get_metadata_item_(key)
            assert type(got) is type(want) and got == want, (d.name, key)
        assert type(d.name) is str and d.name == _gdal.Driver_ShortName_get(h)


def test_driver_properties_equal_the_binding_path(driver, indirect):
    """Every public property of every driver is the same with direct reads off."""
    n = _gdal.GetDriverCount()
    direct = [[getattr(driver.Driver(i), p) for p in DRIVER_PROPS] for i in range(n)]
    slow = indirect(
        lambda: [[getattr(driver.Driver(i), p) for p in DRIVER_PROPS] for i in range(n)]
    )
    assert direct == slow


@pytest.mark.parametrize("cls", ["RasterDriver", "VectorDriver"])
def test_subclass_properties_equal_the_binding_path(driver, indirect, cls):
    """The raster and vector capability properties agree both ways as well."""
    klass = getattr(driver, cls)
    names = [
        p
        for p in dir(klass)
        if isinstance(getattr(klass, p), property)
        or type(getattr(klass, p)).__name__ == "getset_descriptor"
    ]
    stats = driver.DriveStatistics()
    members = stats.rasters if cls == "RasterDriver" else stats.vectors

    def read():
        return [[getattr(klass(d), p) for p in names] for d in members]

    assert read() == indirect(read)


def test_statistics_lists_and_lookups_equal_the_binding_path(driver, indirect):
    """Each capability list and each name lookup gives the same drivers both ways."""
    s = driver.DriveStatistics()
    names = [d.name for d in s]

    def read():
        lists = [[d.name for d in getattr(s, attr)] for attr in STATS_LISTS]
        found = [s[n.upper()] for n in names] + [s[n.lower()] for n in names]
        return lists, found

    assert read() == indirect(read)


def test_non_ascii_metadata_goes_through_the_binding(driver):
    """An item with bytes above 127 reads as the binding decodes it."""
    mem = gdal.GetDriverByName("MEM")
    mem.SetMetadataItem("KIV_TEST_ITEM", "Zürich")
    try:
        d = driver.Driver("MEM")
        assert d._get_metadata_item_(
            "KIV_TEST_ITEM"
        ) == _gdal.MajorObject_GetMetadataItem(d._driver, "KIV_TEST_ITEM")
    finally:
        mem.SetMetadataItem("KIV_TEST_ITEM", None)


@pytest.mark.parametrize("key", ["DCAP\0RASTER", "DCAP_RASTÉR", "\udcff"])
def test_unusual_keys_go_through_the_binding(driver, key):
    """Keys that are not plain ASCII text get the binding's answer or its error."""
    d = driver.Driver("GTiff")
    try:
        want = _gdal.MajorObject_GetMetadataItem(d._driver, key) or ""
    except Exception as exc:  # the binding refuses some texts
        with pytest.raises(type(exc)):
            d._get_metadata_item_(key)
    else:
        assert d._get_metadata_item_(key) == want


def stale_error():
    """Leaves a failure in GDAL's error state, as a failed call does."""
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        gdal.Error(gdal.CE_Failure, 1, "stale")
    finally:
        gdal.PopErrorHandler()


@pytest.mark.parametrize("exceptions", [False, True])
def test_error_state_after_reads_is_the_binding_s(driver, indirect, exceptions):
    """A stale GDAL error is kept or cleared exactly as the binding's calls do."""
    was = gdal.GetUseExceptions()
    d = driver.Driver("GTiff")

    def read_then_state():
        gdal.DontUseExceptions()
        stale_error()
        if exceptions:
            gdal.UseExceptions()
        try:
            values = (d.is_raster, d.name, d._get_metadata_item_("DMD_LONGNAME"))
            return values, gdal.GetLastErrorType(), gdal.GetLastErrorMsg()
        finally:
            gdal.UseExceptions() if was else gdal.DontUseExceptions()

    assert read_then_state() == indirect(read_then_state)
    gdal.ErrorReset()


def test_replaced_binding_function_takes_effect_at_the_next_read(driver, monkeypatch):
    """A function replaced on the binding module itself is the one called."""
    d = driver.Driver("GTiff")
    assert d.long_name == "GeoTIFF"
    monkeypatch.setattr(_gdal, "MajorObject_GetMetadataItem", lambda h, k: "replaced")
    assert d.long_name == "replaced"
    assert d.is_raster is False
    monkeypatch.setattr(_gdal, "Driver_ShortName_get", lambda h: "Other")
    assert d.name == "Other"
    assert driver.DriveStatistics()["other"].name == "Other"


def test_handle_replaced_on_the_object_is_read_through_python(driver):
    """A `_driver` set on the instance, or a `this` replaced in the proxy, is used."""
    d = driver.Driver("GTiff")
    d._driver = gdal.GetDriverByName("MEM")
    assert d.name == "MEM"
    proxy = gdal.GetDriverByName("GPKG")
    proxy.__dict__["this"] = gdal.GetDriverByName("PNG").this
    assert driver.Driver(proxy).name == _gdal.Driver_ShortName_get(proxy) == "PNG"
