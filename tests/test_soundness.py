"""No input or interpreter state crashes the module, and its classes behave as plain
CPython classes do.

Each check runs twice: in this interpreter, whose module has long learnt what it knows
of GDAL's binding, and in a fresh one, where the call under test is the first the module
sees. Run under ``./run.sh sanitize``, the fresh interpreter uses the sanitizer build
too, as it inherits this process's environment.
"""

import os
import subprocess
import sys
import textwrap

import pytest


def fresh(code, timeout=120):
    """Run ``code`` in a fresh interpreter that imports the same kiv package."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def both_ways(code):
    """Run ``code`` here, then in a fresh interpreter; both must end normally."""
    code = textwrap.dedent(code)
    exec(compile(code, "<check>", "exec"), {"__name__": "check"})
    done = fresh(code)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


# --- look-alike handles --------------------------------------------------------

LOOK_ALIKES = """
import weakref
from osgeo import gdal
import kiv._algos.geo.driver as m

LABEL = "<Swig Object of type 'GDALDriverShadow *' at 0x0>"
Named = type("SwigPyObject", (), {"__slots__": ("a", "b", "c", "d")})

class Shows:
    def __repr__(self):
        return LABEL

def with_this(how, value):
    \"\"\"An object showing the label, its `this` `value`, found as `how` says.\"\"\"
    if how == "instance":
        o = Shows(); o.this = value; return o
    if how == "class":
        return type("H", (Shows,), {"this": value})()
    if how == "property":
        return type("P", (Shows,), {"this": property(lambda self: value)})()
    if how == "getattr":
        return type("G", (Shows,), {"__getattr__": lambda self, n: value})()
    if how == "getattribute":
        def get(self, n):
            return value if n == "this" else object.__getattribute__(self, n)
        return type("A", (Shows,), {"__getattribute__": get})()
    if how == "slot":
        S = type("S", (Shows,), {"__slots__": ("this",)})
        o = S(); o.this = value; return o
    raise ValueError(how)

class Loop(Shows):
    @property
    def this(self):
        return self

class Endless(Shows):
    @property
    def this(self):
        return Endless()

def named():
    f = Named(); f.b = 1; return f

HOWS = ["instance", "class", "property", "getattr", "getattribute", "slot"]
fakes = [Loop(), Endless(), with_this("instance", None), with_this("class", "text")]
fakes += [with_this(how, named()) for how in HOWS]
fakes += [with_this(how, Loop()) for how in HOWS]
fakes += [with_this("property", with_this("getattr", named()))]
proxy_target = with_this("instance", named())
fakes.append(weakref.proxy(proxy_target))

def refused(run):
    try:
        run()
    except TypeError as exc:
        assert "no driver handle of GDAL's binding" in str(exc), exc
        return
    raise AssertionError("a look-alike handle reached GDAL's binding")

for fake in fakes:
    d = m.Driver(fake)
    assert d._driver is fake
    for member in ("name", "is_raster", "long_name", "extension"):
        refused(lambda: getattr(d, member))
    refused(lambda: m.RasterDriver(fake))
    v = m.VectorDriver.__new__(m.VectorDriver)
    v._driver, v._open_opts, v._creation_opts = fake, {}, {}
    refused(lambda: v._create_("/vsimem/kiv_look_alike.shp"))
assert not [n for n in gdal.ReadDirRecursive("/vsimem/") or [] if "look_alike" in n]

# The binding's own handles, reached in each of these ways, are taken.
real = gdal.GetDriverByName("GTiff").this
for how in HOWS:
    assert m.Driver(with_this(how, real)).name == "GTiff", how
    assert m.Driver(with_this(how, with_this("class", real))).is_raster, how
print("refused", len(fakes))
"""


def test_look_alike_handles_are_refused_before_the_binding():
    """Whatever way `this` is found, a chain not ending in SWIG's type is refused."""
    assert both_ways(LOOK_ALIKES).startswith("refused")


@pytest.mark.parametrize(
    "code",
    [
        """
        class Loop:
            def __repr__(self): return "GDALDriverShadow *"
            @property
            def this(self): return self
        print(m.Driver(Loop()).name)
        """,
        """
        F = type("SwigPyObject", (), {"__slots__": ("a", "b", "c", "d")})
        f = F(); f.b = 1
        class H:
            this = f
            def __repr__(self): return "GDALDriverShadow *"
        print(m.Driver(H()).name)
        """,
        """
        class G:
            def __getattr__(self, name):
                F = type("SwigPyObject", (), {"__slots__": ("a", "b")})
                f = F(); f.b = 1
                return f
            def __repr__(self): return "GDALDriverShadow *"
        print(m.RasterDriver(G()))
        """,
    ],
    ids=["property-loop", "class-attribute", "getattr"],
)
def test_look_alike_as_the_first_call_of_a_fresh_interpreter(code):
    """Refused even when nothing has been learnt of the binding yet."""
    done = fresh(
        "import kiv._algos.geo.driver as m\n" + textwrap.dedent(code), timeout=60
    )
    assert done.returncode == 1, done.stderr[-3000:]
    assert (
        done.stderr.strip().splitlines()[-1].startswith("TypeError: an object of type ")
    ), done.stderr[-3000:]


def test_look_alike_refused_whatever_module_stands_for_the_binding():
    """A module forwarding to the binding's functions is checked the same way."""
    both_ways("""
        import types
        from osgeo import _gdal
        import kiv._algos.geo.driver as m

        class Loop:
            def __repr__(self): return "GDALDriverShadow *"
            @property
            def this(self): return self

        real = m._gdal
        m._gdal = types.SimpleNamespace(**{n: getattr(_gdal, n) for n in dir(_gdal)})
        try:
            d = m.Driver("GTiff")
            assert d.name == "GTiff" and d.is_raster
            try:
                m.Driver(Loop()).name
            except TypeError as exc:
                assert "no driver handle" in str(exc)
            else:
                raise AssertionError("reached the binding")
        finally:
            m._gdal = real
    """)


# --- interpreters --------------------------------------------------------------------

SUBINTERPRETERS = """
import _testcapi
import kiv._algos.geo.driver as m
assert m.Driver("GTiff").name == "GTiff"
for _ in range(3):
    r = _testcapi.run_in_subinterp(
        "import kiv._algos.geo.driver as m\\nm.Driver('GTiff').name")
    assert r == -1, r
assert m.Driver("GTiff").name == "GTiff" and len(m.DriveStatistics()) > 0
print("main interpreter unharmed")
"""


def test_subinterpreters_refuse_the_module(capfd):
    """A subinterpreter gets ImportError; the main interpreter goes on unharmed."""
    pytest.importorskip("_testcapi")
    exec(compile(SUBINTERPRETERS, "<check>", "exec"), {})
    err = capfd.readouterr().err
    assert "subinterpreter" in err  # our words, or Python 3.14's own
    done = fresh(SUBINTERPRETERS)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "main interpreter unharmed\n"
    refusals = [
        line for line in done.stderr.splitlines() if line.startswith("ImportError")
    ]
    # Each of the three imports is refused in the module's words (Python 3.13 and later
    # run the first load of a subinterpreter in the main interpreter, where the module
    # is loaded already; 3.14 adds words of its own).
    ours = [line for line in refusals if line.startswith("ImportError: kiv.")]
    assert len(ours) == 3 and all("subinterpreter" in line for line in ours), refusals


def test_second_module_object_is_refused():
    """With its sys.modules entry gone, a second load is refused; reload keeps it."""
    both_ways("""
        import importlib, sys
        import kiv._algos.geo.driver as m
        name = "kiv._algos.geo.driver"
        del sys.modules[name]
        try:
            importlib.import_module(name)
        except ImportError as exc:
            assert "is loaded already" in str(exc), exc
        else:
            raise AssertionError("a second module object was made")
        finally:
            sys.modules[name] = m
        assert importlib.reload(m) is m and m.Driver("GTiff").name == "GTiff"
    """)


# --- the garbage collector during reads --------------------------------------------

FINALIZER_SWAPS_HANDLES = """
import gc
from osgeo import gdal
import kiv._algos.geo.driver as m

s = m.DriveStatistics()
armed = [300]

class Swap:
    \"\"\"Cyclic garbage whose finalizer gives every held driver a new handle.\"\"\"

    def __init__(self):
        self.me = self

    def __del__(self):
        if armed[0] > 0:
            armed[0] -= 1
            for i, d in enumerate(s._drivers):
                d._driver = gdal.GetDriver(i)
            Swap()

want = [[d.name for d in getattr(s, p)] for p in ("rasters", "vectors", "creatables")]
old = gc.get_threshold()
gc.collect()
Swap()
gc.set_threshold(1, 1, 1)
try:
    for _ in range(20):
        kinds = ("rasters", "vectors", "creatables")
        got = [[d.name for d in getattr(s, p)] for p in kinds]
        assert got == want
        assert s["gtiff"].name == "GTiff"
        s.virtualios, s.updatables
finally:
    armed[0] = 0
    gc.set_threshold(*old)
    gc.collect()
"""


def test_handles_replaced_by_a_finalizer_during_a_list():
    """A finalizer run by the collector mid-read replaces handles still being read."""
    both_ways(FINALIZER_SWAPS_HANDLES)


# --- driver names ---------------------------------------------------------------


def test_nul_in_a_driver_name_is_refused():
    """A name GDAL would cut at its NUL is refused, as paths and option texts are."""
    both_ways("""
        import kiv._algos.geo.driver as m
        for cls, name in [(m.Driver, "GTiff\\0junk"), (m.RasterDriver, "GTiff\\0"),
                          (m.VectorDriver, "ESRI Shapefile\\0x"), (m.Driver, "\\0")]:
            try:
                cls(name)
            except ValueError as exc:
                said = f"{name!r} contains NUL, which GDAL would cut the text at"
                assert str(exc) == said
            else:
                raise AssertionError(f"{cls.__name__}({name!r}) was taken")
    """)


# --- how the classes behave as CPython classes -------------------------------------


def test_weak_references_to_every_class():
    """Weak references work as with plain Python classes, subclasses included."""
    both_ways("""
        import gc, weakref
        import kiv._algos.geo.driver as m

        class Mine(m.RasterDriver):
            pass

        made = [m.Driver("GTiff"), m.RasterDriver(), m.VectorDriver(), Mine(),
                m.DriveStatistics()]
        refs = [weakref.ref(o) for o in made]
        assert [r() for r in refs] == made
        assert made[0].__weakref__ is refs[0]
        proxy = weakref.proxy(made[0])
        assert proxy.name == "GTiff"
        called = []
        keep = weakref.ref(made[1], called.append)
        del made, proxy
        gc.collect()
        assert [r() for r in refs] == [None] * 5 and called == [keep]
    """)


def test_fewer_bands_warning_as_error_leaves_no_dataset_behind():
    """The warning comes once the dataset is wrapped, which then releases it."""
    both_ways("""
        import gc, warnings
        from osgeo import gdal
        import kiv._algos.geo.driver as m

        if gdal.GetDriverByName("GTX") is not None:
            before = set(gdal.ReadDirRecursive("/vsimem/") or [])
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                try:
                    m.RasterDriver("GTX").create(None, 4, 4, 3)
                except m.error.GDALWarning as w:
                    assert "made 1 band(s) of the 3 asked for" in str(w)
                else:
                    raise AssertionError("no warning")
            gc.collect()
            assert set(gdal.ReadDirRecursive("/vsimem/") or []) == before
    """)


def test_self_given_by_keyword_is_refused_as_python_refuses_it():
    """`self=` beside the bound object gives Python's own message."""
    both_ways("""
        import kiv._algos.geo.driver as m

        class Plain:
            def set_creation_options(self, **kwargs):
                pass

        try:
            Plain().set_creation_options(self=1)
        except TypeError as exc:
            expected = str(exc).replace("Plain.", "Driver.")
        d = m.Driver("GTiff")
        for call, name in [
            (lambda: d.set_creation_options(self=1), "set_creation_options"),
            (lambda: d.set_open_options(COMPRESS=1, self=1), "set_open_options"),
            (lambda: d._set_opts_({}, self=1), "_set_opts_"),
            (lambda: d.open("x", self=1), "open"),
            (lambda: m.Driver.set_creation_options(d, self=1), "set_creation_options"),
        ]:
            try:
                call()
            except TypeError as exc:
                assert str(exc) == expected.replace("set_creation_options", name), exc
            else:
                raise AssertionError(name)
        assert d.creation_options == {}
    """)


def test_driver_instances_are_recognised_by_the_module_name_driver():
    """`_to_driver_shadow_` and the constructor test against the module's `Driver` as
    it is at the call, the class the statistics make their drivers with."""
    both_ways("""
        import kiv._algos.geo.driver as m

        original = m.Driver
        plain = original("GTiff")

        class Mine(original):
            pass

        m.Driver = Mine
        try:
            s = m.DriveStatistics()
            assert type(s[0]) is Mine
            mine = s["GTiff"]
            assert m._to_driver_shadow_(mine) is mine._driver
            # No instance of the module's Driver: its repr shows no handle.
            assert m._to_driver_shadow_(plain) is None
            assert original(mine)._driver is mine._driver
        finally:
            m.Driver = original
        assert m._to_driver_shadow_(plain) is plain._driver
    """)


def test_calibration_lets_what_it_does_not_expect_through():
    """A KeyboardInterrupt while the module first learns the binding reaches the
    caller, and the next call learns again."""
    done = fresh("""
        from osgeo import gdal
        import kiv._algos.geo.driver as m

        swig_repr = gdal.Driver.__repr__
        def interrupted(self):
            gdal.Driver.__repr__ = swig_repr
            raise KeyboardInterrupt
        gdal.Driver.__repr__ = interrupted
        try:
            m.Driver("GTiff")
        except KeyboardInterrupt:
            print("interrupted")
        d = m.Driver("GTiff")
        print(d.name, d.is_raster)
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "interrupted\nGTiff True\n"


# --- option tables --------------------------------------------------------------


def test_option_table_is_stored_before_it_is_seeded():
    """Seeding reads `name` through the object; a subclass reading the table there
    finds it stored and whole."""
    both_ways("""
        import kiv._algos.geo.driver as m
        from kiv._algos.geo.base import env

        seen = []

        class Reading(m.RasterDriver):
            @property
            def name(self):
                seen.append(len(self._creation_opts))
                seen.append("COMPRESS" in self.creation_options_info)
                return m.RasterDriver.name.__get__(self)

        config = env.RasterConfig
        had = "creation.options" in config
        old = config.get("creation.options")
        config["creation.options"] = {"GTiff": {"COMPRESS": "LZW"}}
        try:
            d = Reading("GTiff")
            assert d.creation_options == {"COMPRESS": "LZW"}
            assert seen[:2] == [len(d._creation_opts), True], seen
        finally:
            if had:
                config["creation.options"] = old
            else:
                del config["creation.options"]
    """)


def test_handles_checked_with_no_driver_registered():
    """With the registry emptied before the first call (so the direct path is never
    calibrated), held handles still pass the check and look-alikes still fail it."""
    done = fresh("""
        from osgeo import gdal
        import kiv._algos.geo.driver as m

        held = gdal.GetDriverByName("GTiff")
        for i in reversed(range(gdal.GetDriverCount())):
            gdal.GetDriver(i).Deregister()
        assert gdal.GetDriverCount() == 0

        class Loop:
            def __repr__(self): return "GDALDriverShadow *"
            @property
            def this(self): return self

        d = m.Driver(held)
        print(d.name, d.is_raster)
        try:
            m.Driver(Loop()).name
        except TypeError as exc:
            print("refused")
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "GTiff True\nrefused\n"
