"""Coverage-guided fuzzing of the driver module's public entry points (atheris),
and of the option checks built on it (``kiv.options``).

Run through ``./run.sh fuzz [SECONDS]``, which builds the module with clang's
AddressSanitizer (and UndefinedBehaviorSanitizer in trap mode), preloads atheris's
ASan runtime and runs each target for its share of the time. One target by hand:
``python fuzz/fuzz_driver.py TARGET [libFuzzer options] [corpus dirs]``.

A target feeds arbitrary values and texts to one entry point; ``lookalike`` builds
handles whose ``this`` is reached through attributes, properties and ``__getattr__``,
and ``subinterp`` imports the module in subinterpreters. Python exceptions are
the expected outcome of bad input and are ignored, except where a target checks a
property (the native option-list reader must agree with the package's parser); a
crash, a sanitizer report or a failed check is a finding.
"""

import contextlib
import importlib
import io
import os
import sys
import tempfile
import types
import weakref

import atheris

with atheris.instrument_imports():
    from osgeo import gdal

    from kiv import cli
    from kiv import options as checks
    from kiv._algos.geo import base, config, driver, env, xet

gdal.PushErrorHandler("CPLQuietErrorHandler")
STATS = driver.DriveStatistics()
NAMES = [d.name for d in STATS]
KEYS = ["DMD_CREATIONOPTIONLIST", "DS_LAYER_CREATIONOPTIONLIST", "DMD_OPENOPTIONLIST"]
LISTS = [t for d in STATS for k in KEYS if (t := d._get_metadata_item_(k))]
TMP = tempfile.mkdtemp(prefix="kiv-fuzz-")


class Odd:
    """An object whose repr, this and comparisons are the fuzzer's to choose."""

    def __init__(self, fdp, depth):
        self._repr = fdp.ConsumeUnicodeNoSurrogates(40)
        if fdp.ConsumeBool():
            self._repr += "GDALDriverShadow *"
        choice = fdp.ConsumeIntInRange(0, 3)
        if choice == 1:
            self.this = self
        elif choice == 2:
            self.this = value(fdp, depth + 1)

    def __repr__(self):
        return self._repr


def value(fdp, depth=0):
    """An arbitrary host value: numbers, texts, bytes, containers, handles, oddities."""
    kind = fdp.ConsumeIntInRange(0, 12 if depth < 3 else 7)
    if kind == 0:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 12))
    if kind == 1:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 40))
    if kind == 2:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 40))
    if kind == 3:
        return fdp.ConsumeRegularFloat()
    if kind == 4:
        return fdp.PickValueInList([None, True, False, 0, -1, len(NAMES), 2**63])
    if kind == 5:
        return fdp.PickValueInList(NAMES)
    if kind == 6:
        return gdal.GetDriver(fdp.ConsumeIntInRange(0, len(NAMES) - 1))
    if kind == 7:
        return gdal.GetDriver(fdp.ConsumeIntInRange(0, len(NAMES) - 1)).this
    if kind == 8:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 9:
        return {fdp.ConsumeUnicode(8): value(fdp, depth + 1)}
    if kind == 10:
        return Odd(fdp, depth)
    if kind == 11:
        return driver.Driver(fdp.PickValueInList(NAMES))
    return object()


def quietly(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception:
        return None


def construct(data):
    fdp = atheris.FuzzedDataProvider(data)
    v = value(fdp)
    cls = fdp.PickValueInList([driver.Driver, driver.RasterDriver, driver.VectorDriver])
    d = quietly(cls, v)
    quietly(driver._to_driver_shadow_, v, value(fdp))
    if d is not None:
        for member in ("name", "category", "extension", "creatable", "long_name"):
            quietly(getattr, d, member)
        quietly(str, d)


def xml(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        text = fdp.PickValueInList(LISTS)
        at = fdp.ConsumeIntInRange(0, len(text))
        text = text[:at] + fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12)) + text[at:]
    else:
        text = fdp.ConsumeUnicode(fdp.remaining_bytes())
    native = outcome(driver.read_xml_to_dict, text)
    original = driver.xet
    driver.xet = types.SimpleNamespace(fromstring=xet.fromstring)
    try:
        slow = outcome(driver.read_xml_to_dict, text)
    finally:
        driver.xet = original
    if native != slow:
        raise AssertionError(f"native and package parser differ on {text!r}")


def outcome(fn, *args):
    try:
        table = fn(*args)
    except Exception as exc:
        return (type(exc), str(exc))
    return repr([(k, list(v.items())) for k, v in table.items()])


def options(data):
    fdp = atheris.FuzzedDataProvider(data)
    d = driver.RasterDriver(fdp.PickValueInList(["GTiff", "MEM", "ENVI", "PNG"]))
    kwargs = {fdp.ConsumeUnicode(12): value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))}
    if fdp.ConsumeBool():
        kwargs["COMPRESS"] = value(fdp)
    quietly(d.set_creation_options, **kwargs)
    quietly(d.set_open_options, **kwargs)
    quietly(d._set_opts_, value(fdp), **kwargs)
    quietly(lambda: d.creation_options)
    quietly(d._repr_html_)
    if fdp.ConsumeBool():
        ds = quietly(d.create, None, fdp.ConsumeIntInRange(0, 64),
                     fdp.ConsumeIntInRange(0, 64), fdp.ConsumeIntInRange(0, 8))
        if ds is not None:
            quietly(ds.close)


def statistics(data):
    fdp = atheris.FuzzedDataProvider(data)
    quietly(STATS.__getitem__, value(fdp))
    if fdp.ConsumeBool():
        shape = base.env.JupyterShowMaxShape
        base.env.JupyterShowMaxShape = value(fdp)
        try:
            quietly(STATS._repr_html_)
        finally:
            base.env.JupyterShowMaxShape = shape


def create(data):
    fdp = atheris.FuzzedDataProvider(data)
    path = fdp.PickValueInList([None, os.path.join(TMP, "x"), "/vsimem/kiv_fuzz"])
    if path is not None and fdp.ConsumeBool():
        path += fdp.ConsumeUnicode(6)
    # Sizes stay small: a raster of a billion pixels is the user's to ask for, and
    # the fuzzer's memory limit would take it for a finding.
    args = [small(value(fdp)) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    raster = fdp.ConsumeBool()
    cls = driver.RasterDriver if raster else driver.VectorDriver
    d = quietly(cls, fdp.PickValueInList(NAMES))
    if d is None:
        return
    ds = quietly(d.create, path, *args) if args else quietly(d.create, path)
    if ds is not None:
        quietly(ds.close)
    quietly(d.open, value(fdp), value(fdp))
    # Datasets at paths given by the caller stay (as they should): clear them here.
    for name in gdal.ReadDirRecursive("/vsimem/") or []:
        if name.startswith("kiv_fuzz"):
            gdal.Unlink("/vsimem/" + name)
    for name in os.listdir(TMP):
        quietly(os.remove, os.path.join(TMP, name))


CHECKED = ["GTiff", "COG", "PNG", "GPKG", "ESRI Shapefile", "netCDF", "KML"]


def validate(data):
    """Option checks raise only their own errors, and name documented options."""
    fdp = atheris.FuzzedDataProvider(data)
    d = STATS[fdp.PickValueInList(CHECKED)]
    kind = fdp.PickValueInList(["dataset", "layer", "open"])
    table = checks._tables(d)[0].get(kind, {})
    documented = list(table)
    kwargs = {}
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if documented and fdp.ConsumeBool():
            name = fdp.PickValueInList(documented)
            name = name.lower() if fdp.ConsumeBool() else name
        else:
            name = fdp.ConsumeUnicode(10)
        listed = table.get(name, {}).get("value") or [None]
        choice = fdp.PickValueInList(listed)
        kwargs[name] = choice if choice is not None and fdp.ConsumeBool() else value(fdp)
    try:
        checked = checks.validate(d, kind, **kwargs)
    except (checks.OptionError, TypeError, ValueError):
        return
    starred = [n for n in documented if "*" in n]
    generic = checks.GENERIC_OPEN_OPTIONS if kind == "open" else {}
    for name in checked.options:
        # An undocumented name GDAL takes (a leading @, a driver without a list)
        # passes only with a note that names it.
        noted = any(name in note for note in checked.notes)
        if name not in table and name not in generic and not starred and not noted:
            raise AssertionError(f"{d.name}: {name!r} is not a documented {kind} option")
    # Paths below the scratch folder only: a made-up /vsicurl/ path would go online.
    quietly(checks.which, os.path.join(TMP, fdp.ConsumeUnicode(12)))


def _reset_defaults():
    for settings in (env.RasterConfig, env.VectorConfig):
        settings["creation.options"] = {}


def _config_file(fdp):
    """A config file: made-up bytes, or JSON of drivers, options and values."""
    path = os.path.join(TMP, "config.json")
    if fdp.ConsumeBool():
        text = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 400))
    else:
        section = fdp.PickValueInList(["raster", "vector", fdp.ConsumeUnicode(6)])
        name = fdp.PickValueInList(NAMES) if fdp.ConsumeBool() else fdp.ConsumeUnicode(8)
        depth = fdp.ConsumeIntInRange(0, 3000)
        inner = "[" * depth + repr(fdp.ConsumeInt(4)) + "]" * depth
        text = (
            '{"%s": {"%s": {"%s": %s, "%s": %s}}}'
            % (section, name, fdp.ConsumeUnicode(8), inner, fdp.ConsumeUnicode(8),
               fdp.PickValueInList(["NaN", "1e999", "9" * 5000, '"x"', "true", "{}"]))
        ).encode("utf-8", "surrogatepass")
    with open(path, "wb") as f:
        f.write(text)
    return path


def config_file(data):
    """A config file is merged, or refused with ConfigError: nothing else."""
    fdp = atheris.FuzzedDataProvider(data)
    path = _config_file(fdp)
    try:
        config.load(path)
    except config.ConfigError as exc:
        if not exc.problems:
            raise AssertionError("a ConfigError without a problem") from None
    finally:
        _reset_defaults()


def _word(fdp):
    word = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 16))
    # Nothing that would make GDAL go online.
    return word.replace("vsi", "v_i").replace("://", ":_/")


def command_line(data):
    """The tool's main() ends with an exit code, or argparse's exit: no traceback."""
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(NAMES) if fdp.ConsumeBool() else _word(fdp)
    argv = fdp.PickValueInList([
        ["list"],
        ["list", "--json", "--raster"],
        ["show", name],
        ["show", "--json", name],
        ["check", name, f"{_word(fdp)}={_word(fdp)}"],
        ["check", "--open", name, f"{_word(fdp)}={_word(fdp)}"],
        ["diff", name, fdp.PickValueInList(NAMES)],
        ["which", os.path.join(TMP, _word(fdp))],
        ["which", "--json", "PG:" + _word(fdp)],
    ])
    argv += [_word(fdp) for _ in range(fdp.ConsumeIntInRange(0, 2))]
    if fdp.ConsumeBool():
        argv = ["--config", _config_file(fdp), *argv]
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = cli.main(argv)
    except SystemExit as exc:  # argparse: usage errors and --help
        code = exc.code
    finally:
        _reset_defaults()
    if code not in (0, 1, 2):
        raise AssertionError(f"exit code {code!r} for {argv!r}")
    if "Traceback" in err.getvalue():
        raise AssertionError(f"a traceback for {argv!r}")


def small(v):
    return v % 64 if isinstance(v, int) and not isinstance(v, bool) else v


LABEL = "<Swig Object of type 'GDALDriverShadow *' at 0x0>"
WAYS = ["instance", "class", "property", "getattr", "getattribute", "slot", "weakref"]
HELD = []  # targets of weak proxies, kept for the run


class Shows:
    def __repr__(self):
        return LABEL


class Hides:
    def __repr__(self):
        return "<nothing here>"


def reached(fdp, value):
    """An object whose `this` is `value`, found one of the ways an attribute is found."""
    base = Shows if fdp.ConsumeIntInRange(0, 3) else Hides
    way = fdp.PickValueInList(WAYS)
    if way == "instance":
        o = base()
        o.this = value
        return o
    if way == "class":
        return type("C", (base,), {"this": value})()
    if way == "property":
        return type("P", (base,), {"this": property(lambda self: value)})()
    if way == "getattr":
        return type("G", (base,), {"__getattr__": lambda self, name: value})()
    if way == "getattribute":
        def get(self, name):
            return value if name == "this" else object.__getattribute__(self, name)

        return type("A", (base,), {"__getattribute__": get})()
    if way == "slot":
        o = type("S", (base,), {"__slots__": ("this",)})()
        o.this = value
        return o
    target = base()
    target.this = value
    HELD.append(target)
    del HELD[:-64]
    return weakref.proxy(target)


def chain_end(fdp):
    """What a chain of `this` ends in, and the driver name when it is a genuine handle."""
    kind = fdp.ConsumeIntInRange(0, 7)
    i = fdp.ConsumeIntInRange(0, len(NAMES) - 1)
    if kind == 0:
        return gdal.GetDriver(i).this, NAMES[i]
    if kind == 1:
        return gdal.GetDriver(i), NAMES[i]
    if kind == 2:
        slots = tuple("abcdefgh"[: fdp.ConsumeIntInRange(0, 8)])
        fake = type("SwigPyObject", (), {"__slots__": slots})()
        for name in slots:
            setattr(fake, name, value(fdp, 3))
        return fake, None
    if kind == 3:
        loop = Shows()
        loop.this = loop
        return loop, None
    if kind == 4:
        endless = type("E", (Shows,), {"this": property(lambda self: type(self)())})
        return endless(), None
    if kind == 5:
        return gdal.GetDriverByName("MEM").Create("", 1, 1).this, None
    return value(fdp, 3), None


def lookalike(data):
    """Handles reached through attributes, properties and __getattr__: refused unless
    the chain ends in a genuine driver handle of the binding, then read as that one."""
    fdp = atheris.FuzzedDataProvider(data)
    o, name = chain_end(fdp)
    depth = fdp.ConsumeIntInRange(0, 10)
    for _ in range(depth):
        o = reached(fdp, o)
    cls = fdp.PickValueInList([driver.Driver, driver.RasterDriver, driver.VectorDriver])
    d = quietly(cls, o)
    quietly(driver._to_driver_shadow_, o, fdp.ConsumeBool())
    if d is None:
        d = driver.Driver(fdp.PickValueInList(NAMES))
        d._driver = o
    for member in ("name", "is_raster", "long_name", "category", "extensions"):
        try:
            got = getattr(d, member)
        except Exception:
            got = None
        # A genuine handle at a depth the binding reaches is read as itself.
        if member == "name" and name is not None and depth <= 7 and type(d) is driver.Driver:
            if got is not None and got != name:
                raise AssertionError(f"{got!r} read for a handle of {name!r}")
    if fdp.ConsumeBool():
        v = driver.VectorDriver.__new__(driver.VectorDriver)
        v._driver, v._open_opts, v._creation_opts = o, {}, {}
        ds = quietly(v._create_, "/vsimem/kiv_fuzz_lookalike")
        if ds is not None:
            ds = None
            gdal.Unlink("/vsimem/kiv_fuzz_lookalike")


SUBINTERP_STEPS = [
    "import kiv",
    "import kiv._algos.geo",
    "import kiv._algos.geo.base",
    "import kiv._algos.geo.driver as m",
    "from kiv import Driver",
    "from kiv import DriveStatistics",
    "import kiv.options",
    "import sys; sys.modules.pop('kiv._algos.geo.driver', None)",
]


def subinterp(data):
    """Imports of the module in subinterpreters: refused, and the main one unharmed."""
    import _testcapi

    fdp = atheris.FuzzedDataProvider(data)
    steps = [fdp.PickValueInList(SUBINTERP_STEPS) for _ in range(fdp.ConsumeIntInRange(1, 4))]
    code = "\n".join(f"try:\n    {step}\nexcept ImportError:\n    pass" for step in steps)
    _testcapi.run_in_subinterp(code)
    if fdp.ConsumeBool():
        quietly(importlib.reload, driver)
    assert driver.Driver(fdp.PickValueInList(NAMES)).name in NAMES
    assert len(STATS.rasters) + len(STATS.vectors) >= len(NAMES) - 2


TARGETS = {
    f.__name__: f
    for f in (
        construct, xml, options, statistics, create, validate, config_file, command_line,
        lookalike, subinterp,
    )
}

if __name__ == "__main__":
    target = TARGETS[sys.argv[1]]
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()
