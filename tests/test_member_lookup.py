"""Members are found through the object, also after the classes were first used."""

import gc
import sys

import pytest


@pytest.fixture
def warm(driver):
    """Use the classes once, so that their members have been looked up before."""
    for cls in (driver.Driver, driver.RasterDriver, driver.VectorDriver):
        d = cls("GPKG")
        (d.category, d.is_raster, d.name, d.extension, str(d), d.creation_options)


@pytest.mark.parametrize("cls", ["Driver", "RasterDriver", "VectorDriver"])
def test_member_replaced_on_class_takes_effect(driver, warm, monkeypatch, cls):
    """A property replaced on a class is used by every member built on it."""
    target = getattr(driver, cls)
    d = target("GPKG")
    before = str(d)
    monkeypatch.setattr(target, "category", property(lambda self: "Replaced"))
    assert str(d) == "GPKG - Replaced"
    monkeypatch.undo()
    assert str(d) == before


def test_member_replaced_on_base_reaches_subclasses(driver, warm, monkeypatch):
    """A metadata reader replaced on Driver is used by raster and vector drivers."""
    monkeypatch.setattr(
        driver.Driver,
        "_get_metadata_item_",
        lambda self, psz: "YES" if psz == "DCAP_Z_GEOMETRIES" else "",
    )
    v = driver.VectorDriver.__new__(driver.VectorDriver)
    v._driver = driver.Driver("GPKG")._driver
    assert v.dimension == "XYZ"
    assert driver.Driver("GPKG").category == ""


def test_member_set_on_instance_takes_effect(driver, warm):
    """A method set on one instance is used for that instance only."""
    d, other = driver.Driver("GTiff"), driver.Driver("GTiff")
    d._get_metadata_item_ = lambda psz: "Renamed" if psz == "DMD_LONGNAME" else ""
    d.__str__ = lambda: "not used by str()"
    assert d.long_name == "Renamed"
    assert d.is_raster is False
    assert other.long_name == "GeoTIFF"
    # repr() calls the object's __str__, found through the object like any member.
    assert repr(d) == "not used by str()"


def test_member_instance_attributes_are_plain(driver, warm):
    """The handle and tables are plain instance attributes, replaceable per object."""
    d = driver.Driver("GTiff")
    d._driver = driver.Driver("MEM")._driver
    assert d.name == "MEM"
    d._creation_opts = {"X": {"current": 1}}
    assert d.creation_options == {"X": 1}
    assert set(vars(d)) == {"_driver", "_open_opts", "_creation_opts"}


def test_member_calls_leave_no_references_behind(driver):
    """Repeated use of every member leaves reference counts and object counts flat."""
    s = driver.DriveStatistics()
    gtiff = s["gtiff"]

    def work():
        d = driver.RasterDriver(gtiff)
        (
            d.name,
            d.long_name,
            d.category,
            d.extension,
            d.extensions,
            d.creatable,
            d.compress_modes,
            d.creation_dtypes,
            d.transformable,
            str(d),
            repr(d),
        )
        d.set_creation_options(COMPRESS="LZW")
        (d.creation_options, d.open_options, d._repr_html_())
        v = driver.VectorDriver("GPKG")
        (v.dimension, v.sql_dialects, v.creation_options_info, v.multi_layers)
        (len(s), s[0], s["GPKG"], s.rasters, s.vectors, s.creatables)
        driver.read_xml_to_dict('<L><O name="A" type="int"><V>1</V></O></L>')
        driver._to_driver_shadow_(d)
        for bad in ("nope", 3.5):
            try:
                driver.Driver(bad)
            except Exception:
                pass

    for _ in range(20):
        work()
    gc.collect()
    handle_refs = sys.getrefcount(gtiff._driver)
    objects = len(gc.get_objects())
    for _ in range(200):
        work()
    gc.collect()
    # Read outside the assert: its rewriting would hold one more reference.
    refs_after = sys.getrefcount(gtiff._driver)
    assert refs_after == handle_refs
    assert len(gc.get_objects()) - objects < 50


@pytest.mark.parametrize(
    "cls, member, replacement",
    [
        ("RasterDriver", "copyable", "transformable"),
        ("Driver", "is_raster", "category"),
        ("Driver", "__str__", "__repr__"),
    ],
)
def test_member_cycles_end_in_recursion_error(
    driver, monkeypatch, cls, member, replacement
):
    """Members made to call each other in a circle raise RecursionError."""
    target = getattr(driver, cls)
    monkeypatch.setattr(
        target,
        member,
        vars(target).get(replacement) or vars(driver.Driver)[replacement],
    )
    d = target("GTiff")
    with pytest.raises(RecursionError):
        getattr(d, replacement) if replacement != "__repr__" else repr(d)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda m: m.Driver("GTiff").__str__(1),
            "Driver.__str__() takes 1 positional argument but 2 were given",
        ),
        (
            lambda m: m.Driver("GTiff")._repr_html_(x=1),
            "Driver._repr_html_() got an unexpected keyword argument 'x'",
        ),
        (
            lambda m: m.DriveStatistics(1),
            "DriveStatistics.__init__() takes 1 positional argument but 2 were given",
        ),
        (
            lambda m: m.Driver("GTiff").open(),
            "Driver.open() missing 1 required positional argument: 'in_src'",
        ),
    ],
)
def test_member_argument_errors_name_the_member(driver, call, message):
    """Argument errors name the member that was called, as Python functions do."""
    with pytest.raises(TypeError) as exc:
        call(driver)
    assert str(exc.value) == message


def _to_driver_shadow_(data, allow_error=True):
    pass


def read_xml_to_dict(xlm_str):
    pass


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("read_xml_to_dict", (1, 2), {}),
        ("read_xml_to_dict", (), {}),
        ("read_xml_to_dict", (), {"x": 1}),
        ("_to_driver_shadow_", (1, 2, 3), {}),
        ("_to_driver_shadow_", (1,), {"data": 1}),
    ],
)
def test_module_function_argument_errors_read_as_python_s(driver, name, args, kwargs):
    """A module function's argument errors match a Python function of its signature."""
    with pytest.raises(TypeError) as expected:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(driver, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_instance_dict_replaced_while_it_is_searched(driver):
    """A key whose comparison swaps the instance's dict leaves the lookup sound."""
    d = driver.Driver("GTiff")

    class Swapper:
        def __hash__(self):
            return hash("_driver")

        def __eq__(self, other):
            if other == "_driver" and "swapped" not in d.__dict__:
                d.__dict__ = {
                    **{
                        k: v
                        for k, v in d.__dict__.items()
                        if not isinstance(k, Swapper)
                    },
                    "swapped": True,
                }
            return False

    # Probed before "_driver", which has the same hash.
    d.__dict__ = {Swapper(): 1, **d.__dict__}
    assert d.name == "GTiff"
    assert d.__dict__["swapped"] is True
