"""Coverage-guided fuzzing of kiv's public entry points (atheris).

The driver module's entry points, the option checks built on it (``kiv.options``),
and the write path: ``kiv.create``, ``kiv.copy``, ``GeoDatabase.create_layer``,
``kiv.trial``, ``kiv.open``, ``kiv.facts`` and the tool's ``convert``.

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

The write-path targets accept only the exceptions kiv documents (``KivError`` and
the built-in kinds ``ValueError``, ``TypeError``, ``OSError``, ``OverflowError``;
a progress callback's own exception from a copy): any other type is a finding. They
write below a scratch folder of their own (or in ``/vsimem/fz_*``) and check what kiv
promises of a write: one that fails leaves its folder as it found it, byte for byte;
no ``.kiv-old-`` file outlives a call; nothing of kiv's stays in ``/vsimem/`` once a
dataset is closed; the sources a copy reads are untouched.
"""

import contextlib
import gc
import gzip
import importlib
import io
import math
import os
import pathlib
import shutil
import stat
import sys
import tarfile
import tempfile
import types
import warnings
import weakref
import zipfile
from collections.abc import Mapping

import atheris

# The package's modules are instrumented, not GDAL's binding (a large wrapper whose
# coverage tells nothing of kiv's, and costs each target's start seconds under ASan).
# The gateway's error handler is left as it is: the binding calls it with its own
# decoding error still set (a GDAL message that is not UTF-8), and the handler clears
# it first thing, before which an instrumented branch would already trip on it.
UNINSTRUMENTED = "kiv._algos.geo.gateway"
with atheris.instrument_imports(include=["kiv"], exclude=[UNINSTRUMENTED]):
    from osgeo import gdal, ogr, osr

    import kiv
    from kiv import cli, errors, facts
    from kiv import options as checks
    from kiv._algos.geo import base, config, driver, env, xet

gdal.PushErrorHandler("CPLQuietErrorHandler")
# GDAL's worker threads (MVT's tiles, multi-threaded compression) report to the
# process's handler, not to the stack of the thread that asked: quiet too.
gdal.SetErrorHandler("CPLQuietErrorHandler")
# Nothing goes online, whatever a made-up path or option names: GDAL's HTTP requests
# go to a proxy that refuses at once.
for _key, _value in (
    ("GDAL_HTTP_PROXY", "127.0.0.1:9"),
    ("GDAL_HTTP_TIMEOUT", "1"),
    ("GDAL_HTTP_MAX_RETRY", "0"),
):
    gdal.SetConfigOption(_key, _value)
# GDAL's warnings reach Python as warnings: many, and none of them a finding.
warnings.simplefilter("ignore")
# Nothing may wait on the terminal (the tool reads standard input for "--defaults -").
sys.stdin = io.StringIO()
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
        """Return the fuzzer's text."""
        return self._repr


def value(fdp, depth=0):
    """Give an arbitrary value: numbers, texts, bytes, containers, handles, oddities."""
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
    """Call ``fn``; any exception gives None."""
    try:
        return fn(*args, **kwargs)
    except Exception:
        return None


def construct(data):
    """Build driver objects of anything."""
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
    """Read option lists natively and with the package's parser: the same outcome."""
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
    """Return what ``fn`` gave, or the type and text of what it raised."""
    try:
        table = fn(*args)
    except Exception as exc:
        return (type(exc), str(exc))
    return repr([(k, list(v.items())) for k, v in table.items()])


def options(data):
    """Choose options on a raster driver object, then create with them."""
    fdp = atheris.FuzzedDataProvider(data)
    d = driver.RasterDriver(fdp.PickValueInList(["GTiff", "MEM", "ENVI", "PNG"]))
    kwargs = {
        fdp.ConsumeUnicode(12): value(fdp) for _ in range(fdp.ConsumeIntInRange(0, 3))
    }
    if fdp.ConsumeBool():
        kwargs["COMPRESS"] = value(fdp)
    quietly(d.set_creation_options, **kwargs)
    quietly(d.set_open_options, **kwargs)
    quietly(d._set_opts_, value(fdp), **kwargs)
    quietly(lambda: d.creation_options)
    quietly(d._repr_html_)
    if fdp.ConsumeBool():
        ds = quietly(
            d.create,
            None,
            fdp.ConsumeIntInRange(0, 64),
            fdp.ConsumeIntInRange(0, 64),
            fdp.ConsumeIntInRange(0, 8),
        )
        if ds is not None:
            quietly(ds.close)


def statistics(data):
    """Index the driver statistics with anything; show them as HTML."""
    fdp = atheris.FuzzedDataProvider(data)
    quietly(STATS.__getitem__, value(fdp))
    if fdp.ConsumeBool():
        shape = base.env.JupyterShowMaxShape
        base.env.JupyterShowMaxShape = value(fdp)
        try:
            quietly(STATS._repr_html_)
        finally:
            base.env.JupyterShowMaxShape = shape


def driver_create(data):
    """Create and open datasets with the driver objects' own methods."""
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
    """Check options: only the checks' own errors, and documented names."""
    fdp = atheris.FuzzedDataProvider(data)
    d = STATS[fdp.PickValueInList(CHECKED)]
    kind = fdp.PickValueInList(["dataset", "layer", "open"])
    table = facts.option_tables(d).get(kind, {})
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
        kwargs[name] = (
            choice if choice is not None and fdp.ConsumeBool() else value(fdp)
        )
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
            raise AssertionError(
                f"{d.name}: {name!r} is not a documented {kind} option"
            )
    # Paths below the scratch folder only: a made-up /vsicurl/ path would go online.
    quietly(checks.which, os.path.join(TMP, fdp.ConsumeUnicode(12)))


def _reset_defaults():
    for settings in (env.RasterConfig, env.VectorConfig):
        settings["creation.options"] = {}


def _config_file(fdp):
    """Write a config file: made-up bytes, or JSON of drivers, options and values."""
    path = os.path.join(TMP, "config.json")
    if fdp.ConsumeBool():
        text = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 400))
    else:
        section = fdp.PickValueInList(["raster", "vector", fdp.ConsumeUnicode(6)])
        name = (
            fdp.PickValueInList(NAMES) if fdp.ConsumeBool() else fdp.ConsumeUnicode(8)
        )
        depth = fdp.ConsumeIntInRange(0, 3000)
        inner = "[" * depth + repr(fdp.ConsumeInt(4)) + "]" * depth
        text = (
            '{"%s": {"%s": {"%s": %s, "%s": %s}}}'
            % (
                section,
                name,
                fdp.ConsumeUnicode(8),
                inner,
                fdp.ConsumeUnicode(8),
                fdp.PickValueInList(["NaN", "1e999", "9" * 5000, '"x"', "true", "{}"]),
            )
        ).encode("utf-8", "surrogatepass")
    with open(path, "wb") as f:
        f.write(text)
    return path


def config_file(data):
    """Load a config file: merged, or refused with ConfigError: nothing else."""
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
    """Return a word of the command line, of nothing that goes online."""
    word = fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 16))
    # Nothing that would make GDAL go online.
    return word.replace("vsi", "v_i").replace("://", ":_/")


def command_line(data):
    """Run the tool's main(): an exit code, or argparse's exit; no traceback."""
    fdp = atheris.FuzzedDataProvider(data)
    name = fdp.PickValueInList(NAMES) if fdp.ConsumeBool() else _word(fdp)
    argv = fdp.PickValueInList(
        [
            ["list"],
            ["list", "--json", "--raster"],
            ["show", name],
            ["show", "--json", name],
            ["check", name, f"{_word(fdp)}={_word(fdp)}"],
            ["check", "--open", name, f"{_word(fdp)}={_word(fdp)}"],
            ["diff", name, fdp.PickValueInList(NAMES)],
            ["which", os.path.join(TMP, _word(fdp))],
            ["which", "--json", "PG:" + _word(fdp)],
        ]
    )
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
    """Bring an integer into 0..63, leave anything else."""
    return v % 64 if isinstance(v, int) and not isinstance(v, bool) else v


LABEL = "<Swig Object of type 'GDALDriverShadow *' at 0x0>"
WAYS = ["instance", "class", "property", "getattr", "getattribute", "slot", "weakref"]
HELD = []  # targets of weak proxies, kept for the run


class Shows:
    """An object that claims to be a SWIG driver handle."""

    def __repr__(self):
        """Return the binding's label of a driver handle."""
        return LABEL


class Hides:
    """An object that says nothing of what it is."""

    def __repr__(self):
        """Return a text of no handle."""
        return "<nothing here>"


def reached(fdp, value):
    """Make an object whose `this` is `value`, found as attributes are found."""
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
    """Return what a chain of `this` ends in, and its driver name if genuine."""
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
    """Give handles reached through attributes, properties and __getattr__.

    They are refused unless the chain ends in a genuine driver handle of the binding,
    then read as that one.
    """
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
        genuine = name is not None and depth <= 7 and type(d) is driver.Driver
        if member == "name" and genuine:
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
    """Import the module in subinterpreters: refused, and the main one unharmed."""
    import _testcapi

    fdp = atheris.FuzzedDataProvider(data)
    steps = [
        fdp.PickValueInList(SUBINTERP_STEPS) for _ in range(fdp.ConsumeIntInRange(1, 4))
    ]
    code = "\n".join(
        f"try:\n    {step}\nexcept ImportError:\n    pass" for step in steps
    )
    _testcapi.run_in_subinterp(code)
    if fdp.ConsumeBool():
        quietly(importlib.reload, driver)
    assert driver.Driver(fdp.PickValueInList(NAMES)).name in NAMES
    assert len(STATS.rasters) + len(STATS.vectors) >= len(NAMES) - 2


# --- the write path -------------------------------------------------------------------
#
# kiv.create, kiv.copy, GeoDatabase.create_layer, kiv.trial, kiv.open, kiv.facts and the
# tool's convert, reached through their public names only. Scratch folders below TMP
# (and in /vsimem/fz_*) are made, with the small sources, by ``prepare`` at start-up.

EXPECTED = (errors.KivError, ValueError, TypeError, OSError, OverflowError)
SCRATCH = os.path.join(TMP, "write")  # where create and copy write
MEMORY = "/vsimem/fz_write"  # the same in GDAL's memory file system
SOURCES = os.path.join(TMP, "sources")
SRC_TIF = os.path.join(SOURCES, "dem.tif")
SRC_GPKG = os.path.join(SOURCES, "points.gpkg")
OPENED = os.path.join(TMP, "open")  # the files open reads
OPENED_MEMORY = "/vsimem/fz_open"
CONVERTED = os.path.join(TMP, "convert")  # where convert writes
TRIALS = os.path.join(TMP, "trials")  # the temporary folder of trials
PIPE = os.path.join(TMP, "pipe", "pipe.tif")  # a FIFO: refused before GDAL waits on it
STATE: dict = {}  # what the sources and the files to open hold
HIDDEN = ".kiv-old-"  # the prefix of what a write sets aside meanwhile


def _yes(items, key):
    return (items.get(key) or "").upper() == "YES"


META = {n: gdal.GetDriverByName(n).GetMetadata_Dict() or {} for n in NAMES}
# Drivers reached through a connection text: GDAL's create of some of them reads past
# a file name (see the README), and the others would look for a server.
SERVICES = frozenset(n for n in NAMES if META[n].get("DMD_CONNECTION_PREFIX"))
WRITERS = [
    n
    for n in NAMES
    if n not in SERVICES
    and (_yes(META[n], "DCAP_CREATE") or _yes(META[n], "DCAP_CREATECOPY"))
    and (_yes(META[n], "DCAP_RASTER") or _yes(META[n], "DCAP_VECTOR"))
]
CREATORS = [n for n in WRITERS if _yes(META[n], "DCAP_CREATE")]
RASTER_WRITERS = [n for n in WRITERS if _yes(META[n], "DCAP_RASTER")]
VECTOR_WRITERS = [n for n in WRITERS if _yes(META[n], "DCAP_VECTOR")]
LAYER_MAKERS = [n for n in CREATORS if _yes(META[n], "DCAP_VECTOR")]
DTYPES = """Byte UInt8 Int8 UInt16 Int16 UInt32 Int32 UInt64 Int64 Float32 Float64
CInt16 CInt32 CFloat32 CFloat64 uint8 float32 Unknown""".split()
GEOMETRIES = """Unknown None Point LineString Polygon MultiPoint MultiLineString
MultiPolygon GeometryCollection PointZ Point25D PointM PointZM wkbPolygon
CircularString CompoundCurve CurvePolygon MultiSurface PolyhedralSurface TIN Triangle
LinearRing""".split()
GEOMETRIES += [0, 1, 3, 7, 17, 1001, 2003, 3006, 0x80000001, -1, 100, 2**31, 2**64]
# Values of options: GDAL's words, numbers around the usual limits, odd types. Sizes
# stay small: a block of gigabytes is the user's to ask for, and the fuzzer's memory
# limit would take it for a finding.
SMALL = [0, 1, 2, 3, 7, 16, 17, 100, 256, -1, "YES", "NO", "", "0.5", "abc"]
SMALL += [True, False, None, 1.5, math.nan, 2**31, 2**64, ["A", 1], ("x",)]
AVOIDED = frozenset({"PRELUDE_STATEMENTS", "CLOSING_STATEMENTS"})  # SQL run as given
TABLES: dict = {}


class Stop(Exception):
    """A progress callback's own failure: the copy must raise this very one."""


# --- what a write leaves --------------------------------------------------------------


def _read_memory(path):
    f = gdal.VSIFOpenL(path, "rb")
    if f is None:
        return b"?"
    try:
        gdal.VSIFSeekL(f, 0, 2)
        size = gdal.VSIFTellL(f)
        gdal.VSIFSeekL(f, 0, 0)
        return bytes(gdal.VSIFReadL(1, size, f)) if size else b""
    finally:
        gdal.VSIFCloseL(f)


def snapshot(folder):
    """Map every entry below a folder, local or in /vsimem/, to its bytes.

    A folder maps to None, a link to where it points, anything else to its kind.
    GDAL's binding gives a name in /vsimem/ that is not UTF-8 as bytes, which it
    cannot be given back: such an entry is known by its name alone.
    """
    found = {}
    if folder.startswith("/vsimem/"):
        # GDAL's memory file system lets a driver make a file at a folder's path.
        stat_ = gdal.VSIStatL(folder)
        found[""] = stat_ is not None and ("dir" if stat_.IsDirectory() else "file")
        for rel in gdal.ReadDirRecursive(folder) or []:
            if isinstance(rel, bytes):
                found[rel] = "a name that is not UTF-8"
                continue
            path = f"{folder}/{rel}"
            found[rel] = None if rel.endswith("/") else _read_memory(path)
        return found
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    found[rel] = f.read()
            else:
                found[rel] = None if stat.S_ISDIR(mode) else stat.S_IFMT(mode)
    return found


def differences(before, after):
    """Say what changed between two snapshots."""
    added = sorted(set(after) - set(before))
    gone = sorted(set(before) - set(after))
    changed = sorted(k for k in set(before) & set(after) if before[k] != after[k])
    return f"added {added[:4]}, removed {gone[:4]}, changed {changed[:4]}"


def reset(folder):
    """Empty a scratch folder, local or in memory."""
    if folder.startswith("/vsimem/"):
        gdal.RmdirRecursive(folder)
        gdal.Mkdir(folder, 0o755)
        return
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def left_in_memory():
    """Name what kiv holds in /vsimem/ (its datasets' folders), and remove it."""
    left = [n for n in gdal.ReadDirRecursive("/vsimem/") or [] if n.startswith("kiv_")]
    for name in left:
        if name.endswith("/"):
            gdal.RmdirRecursive("/vsimem/" + name)
        else:
            gdal.Unlink("/vsimem/" + name)
    return left


def check_memory(what):
    """Nothing of kiv's may stay in /vsimem/ once its dataset is closed."""
    left = left_in_memory()
    if left:
        raise AssertionError(f"{what} left {left[:3]} in /vsimem/")


def check_hidden(folder, what):
    """No file set aside by a write outlives the call."""
    hidden = [n for n in snapshot(folder) if HIDDEN in n]
    if hidden:
        raise AssertionError(f"{what} left {hidden[:3]} in {folder}")


def check_sources(what):
    """Check that what a copy or a convert reads stays as it was.

    GDAL may add a sidecar of its own beside a source (``dem.tif.aux.xml``: a writer
    such as RST computes the source's statistics, which GDAL keeps there when the
    source is closed), as GDAL's tools do: it is removed, not a finding.
    """
    now = snapshot(SOURCES)
    for name in set(now) - set(STATE["sources"]):
        if name.endswith(".aux.xml") and name[:-8] in STATE["sources"]:
            os.remove(os.path.join(SOURCES, name))
            del now[name]
    if now != STATE["sources"]:
        raise AssertionError(
            f"{what} changed its sources: " + differences(STATE["sources"], now)
        )


def close(dataset):
    """Close a GeoDatabase; GDAL may refuse what it writes at close."""
    try:
        dataset.close()
    except EXPECTED:
        pass


# --- what a caller gives --------------------------------------------------------------


def respell(fdp, name):
    """Return a name as a user may type it: in another case, or with more in it."""
    way = fdp.ConsumeIntInRange(0, 4)
    if way == 0:
        return name.lower()
    if way == 1:
        return name.upper()
    if way == 2:
        return name.swapcase()
    if way == 3:
        at = fdp.ConsumeIntInRange(0, len(name))
        return name[:at] + fdp.ConsumeUnicode(2) + name[at:]
    return name


def documented(name, kind):
    """Return a driver's option table of a kind (empty for anything but a name)."""
    key = (name, kind)
    if key not in TABLES:
        try:
            TABLES[key] = dict(facts.option_tables(name).get(kind) or {})
        except EXPECTED:
            TABLES[key] = {}
    return TABLES[key]


def option_value(fdp, attrs):
    """Give a value for an option: one it lists, its default, a usual one, anything."""
    way = fdp.ConsumeIntInRange(0, 3)
    listed = attrs.get("value")
    if way == 0 and isinstance(listed, list) and listed:
        return fdp.PickValueInList(listed)
    if way == 1 and attrs.get("default") is not None:
        return attrs["default"]
    if way <= 2:
        return fdp.PickValueInList(SMALL)
    return value(fdp)


def fuzz_options(fdp, name, kind):
    """Give options as a caller does: None, a mapping or GDAL's list, or anything.

    Names are documented ones (in any case, with a leading @ at times) or made up.
    """
    form = fdp.ConsumeIntInRange(0, 5)
    if form == 0:
        return None
    if form == 1:
        return value(fdp)
    table = documented(name, kind) if isinstance(name, str) else {}
    names = [n for n in table if n not in AVOIDED]
    pairs = []
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if names and fdp.ConsumeIntInRange(0, 3):
            option = fdp.PickValueInList(names)
            attrs = table[option]
            spelling = fdp.ConsumeIntInRange(0, 5)
            if spelling == 0:
                option = option.lower()
            elif spelling == 1:
                option = "@" + option
        else:
            option, attrs = fdp.ConsumeUnicode(10), {}
        pairs.append((option, option_value(fdp, attrs)))
    if form <= 3:
        return dict(pairs)
    items = [f"{k}={v}" for k, v in pairs]
    if form == 5:
        odd = ["NOEQUALS", "=x", "A=b\nc", "A\0=b", 5, None, b"A=B", "A=\udc80"]
        items.insert(fdp.ConsumeIntInRange(0, len(items)), fdp.PickValueInList(odd))
    return tuple(items) if fdp.ConsumeBool() else items


def pick_driver(fdp, pool):
    """Give a driver as a caller may.

    A name, a driver object (with options chosen), a subclass, a look-alike, GDAL's
    own driver object, or anything.
    """
    name = fdp.PickValueInList(pool)
    way = fdp.ConsumeIntInRange(0, 15)
    if way <= 5:
        return name if way <= 3 else respell(fdp, name)
    if way <= 9:
        cls = (driver.Driver, driver.RasterDriver, driver.VectorDriver)[way % 3]
        d = quietly(cls, name) or driver.Driver(name)
        if fdp.ConsumeBool():
            kind = "layer" if isinstance(d, driver.VectorDriver) else "dataset"
            chosen = fuzz_options(fdp, name, kind)
            if isinstance(chosen, Mapping):
                quietly(
                    d.set_creation_options, **{str(k): v for k, v in chosen.items()}
                )
        if fdp.ConsumeBool():
            quietly(d.set_open_options, **{fdp.ConsumeUnicode(8): value(fdp)})
        return d
    if way == 10:
        # A subclass whose own name lies, holding a handle the fuzzer picks.
        said = fdp.PickValueInList(NAMES)
        sub = type("Sub", (driver.Driver,), {"name": property(lambda self: said)})
        d = sub(name)
        if fdp.ConsumeBool():
            held, _ = chain_end(fdp)
            for _ in range(fdp.ConsumeIntInRange(0, 3)):
                held = reached(fdp, held)
            d._driver = held
        return d
    if way == 11:
        held, _ = chain_end(fdp)
        for _ in range(fdp.ConsumeIntInRange(0, 4)):
            held = reached(fdp, held)
        return held
    if way == 12:
        return Odd(fdp, 0)
    if way == 13:
        return gdal.GetDriverByName(name)
    return value(fdp)


def named(d):
    """Return the short name GDAL would find for a driver argument, or None."""
    if isinstance(d, str):
        text = str.__str__(d)
        if "\0" in text:
            return None
        try:
            found = gdal.GetDriverByName(text)
        except Exception:  # noqa: BLE001 - no text GDAL takes
            return None
        return None if found is None else found.ShortName
    if isinstance(d, driver.Driver):
        try:
            found = driver.Driver.name.__get__(d)
        except Exception:  # noqa: BLE001 - kiv refuses it too
            return None
        return found if isinstance(found, str) else None
    return None


def pick_dtype(fdp):
    """Give a data type: a name in any case, a code, or anything."""
    way = fdp.ConsumeIntInRange(0, 5)
    if way <= 2:
        return fdp.PickValueInList(DTYPES)
    if way == 3:
        return respell(fdp, fdp.PickValueInList(DTYPES))
    if way == 4:
        return fdp.ConsumeIntInRange(-1, 16)
    return value(fdp)


def pick_size(fdp, least, most):
    """Give a size: small, or one of the values that overflow or make no sense."""
    if fdp.ConsumeIntInRange(0, 15):
        return fdp.ConsumeIntInRange(least, most)
    return fdp.PickValueInList([-1, 2**31, -(2**31) - 1, 2**63, 2**64, 1.5, "3", None])


def pick_geometry(fdp):
    """Give a geometry type: a name in any case, a code, or anything."""
    way = fdp.ConsumeIntInRange(0, 4)
    if way <= 1:
        return fdp.PickValueInList(GEOMETRIES)
    if way == 2:
        chosen = fdp.PickValueInList(GEOMETRIES)
        return respell(fdp, chosen) if isinstance(chosen, str) else chosen
    return value(fdp)


def _stem(fdp):
    stem = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12)).replace("/", "_")
    return "x" if stem in ("", ".", "..") else stem


def _extension(fdp, name):
    listed = []
    if name in META:
        items = META[name]
        listed = (
            items.get("DMD_EXTENSIONS") or items.get("DMD_EXTENSION") or ""
        ).split()
    listed += ["", "tif", "gpkg", "shp", "json"]
    chosen = fdp.PickValueInList(listed)
    return "." + chosen if chosen else ""


def _put(path, data):
    if "\0" in path:  # GDAL would cut the name there: at the folder's own path
        raise ValueError("a name with NUL")
    if path.startswith("/vsimem/"):
        gdal.FileFromMemBuffer(path, data)
    else:
        with open(path, "wb") as f:
            f.write(data)


def _make_folder(path):
    if "\0" in path:
        raise ValueError("a name with NUL")
    if path.startswith("/vsimem/"):
        gdal.Mkdir(path, 0o755)
    else:
        os.mkdir(path)


class Destination:
    """Where a write goes, and what was there before it (in a scratch folder).

    ``out`` is what the write is given: None (a dataset in memory), a new path, an
    existing file (with sidecars), dataset or folder, a path in a missing folder, the
    same as os.PathLike or bytes, a path with NUL, the source itself, or anything.
    """

    def __init__(self, fdp, name, source=None, folder=None):
        self.folder = folder or (SCRATCH if fdp.ConsumeIntInRange(0, 3) else MEMORY)
        stem = _stem(fdp)
        path = f"{self.folder}/{stem}{_extension(fdp, name)}"
        self.kind = fdp.ConsumeIntInRange(0, 12)
        self.out = path
        try:
            self._prepare(fdp, path, stem, source)
        except (OSError, ValueError, RuntimeError):  # a name the file system refuses
            self.kind, self.out = 1, f"{self.folder}/x.tif"
        self.before = snapshot(self.folder)

    def _prepare(self, fdp, path, stem, source):
        kind = self.kind
        local = not path.startswith("/vsimem/")
        if kind == 0:
            self.out = None
        elif kind == 2:
            _put(path, fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 64)))
        elif kind == 3:
            _put(path, b"the user's data")
            for sidecar in (".aux.xml", ".prj", ".txt", ".TFW"):
                _put(f"{self.folder}/{stem}{sidecar}", b"beside it")
        elif kind == 4:
            with open(fdp.PickValueInList([SRC_TIF, SRC_GPKG]), "rb") as f:
                _put(path, f.read())
        elif kind == 5:
            _make_folder(path)
            inside = fdp.PickValueInList(["points.shp", "points.dbf", "keep.txt"])
            _put(f"{path}/{inside}", b"in the folder")
        elif kind == 6:
            self.out = f"{self.folder}/missing/{stem}.tif"
        elif kind == 7 and local:
            self.out = pathlib.Path(path)
        elif kind == 8 and local:
            self.out = os.fsencode(path)
        elif kind == 9:
            at = fdp.ConsumeIntInRange(0, len(path))
            self.out = (
                path[:at] + fdp.PickValueInList(["\0", "\udc80", "\ud800"]) + path[at:]
            )
        elif kind == 10:
            self.out = value(fdp)
        elif kind == 11 and isinstance(source, str):
            self.out = source

    @property
    def given(self):
        """Whether the write is given a path (rather than None or anything)."""
        return isinstance(self.out, (str, bytes, os.PathLike))

    def check_unchanged(self, what):
        """Check that a failed write left its folder as it was, byte for byte."""
        after = snapshot(self.folder)
        if after != self.before:
            raise AssertionError(
                f"{what} changed {self.folder} ({self.out!r}): "
                + differences(self.before, after)
            )

    def reset(self):
        """Empty the scratch folder for the next run."""
        reset(self.folder)


# --- the targets ----------------------------------------------------------------------


def _writing(fdp, pool):
    """Pick a driver and a destination; no path for a service's driver."""
    d = pick_driver(fdp, pool)
    name = named(d)
    return d, name, name in SERVICES


def _use(dataset, fdp):
    """Read what a new dataset says of itself; write a little into it."""
    for member in ("path", "driver_name", "band_count", "layer_count", "writable"):
        getattr(dataset, member)
    repr(dataset)
    if fdp.ConsumeBool():
        try:
            layer = dataset.create_layer(fdp.ConsumeUnicode(6) or "l", "Point", 4326)
            layer.GetLayerDefn()
        except EXPECTED:
            pass
    if fdp.ConsumeBool():
        try:
            dataset.to_bytes()
        except EXPECTED:
            pass


def create(data):
    """Create with kiv.create.

    A dataset, or one clear exception and the destination's folder as it was;
    nothing of kiv's left in /vsimem/ once closed.
    """
    fdp = atheris.FuzzedDataProvider(data)
    pool = CREATORS if fdp.ConsumeIntInRange(0, 7) else NAMES
    d, name, service = _writing(fdp, pool)
    dest = Destination(fdp, name)
    if service and dest.given:
        dest.out = None  # refused before GDAL: a service has no memory path
    sizes = [pick_size(fdp, 0, 16), pick_size(fdp, 0, 16), pick_size(fdp, 0, 4)]
    if fdp.ConsumeBool():  # a raster (vector datasets are made with none)
        sizes = [pick_size(fdp, 1, 16), pick_size(fdp, 1, 16), pick_size(fdp, 1, 4)]
    args = [*sizes, pick_dtype(fdp)]
    args = args[: 4 if fdp.ConsumeIntInRange(0, 3) else fdp.ConsumeIntInRange(0, 4)]
    kwargs = {}
    if fdp.ConsumeIntInRange(0, 3):
        kwargs["options"] = fuzz_options(fdp, name, "dataset")
    try:
        try:
            made = kiv.create(d, dest.out, *args, **kwargs)
        except EXPECTED:
            dest.check_unchanged("a failed create")
            check_memory("a failed create")
            return
        try:
            _use(made, fdp)
        finally:
            close(made)
        check_hidden(dest.folder, "a create")
        check_memory("a closed dataset")
    finally:
        dest.reset()


# The progress callbacks a copy is given, by the arguments they take.
FORMS = ["none", "one", "three", "two", "star", "object", "builtin", "kwonly"]
FORMS += ["default", "not callable"]
ACTIONS = ["go", "cancel", "raise", "interrupt", "close", "nested", "bool raises"]
ACTIONS += ["bool odd", "gc"]
GOING = [None, True, 1, 0.5, math.nan, "yes", [0], -1]
CANCELLING = [False, 0, "", [], 0.0, ()]


class Said:
    """What a progress callback did: its calls, and whether it cancelled or raised."""

    def __init__(self):
        self.calls = 0
        self.cancelled = False
        self.raised = None  # the exception it raised, or its type


class Bomb:
    """A value whose truth raises: the copy must raise that very exception."""

    def __init__(self, said):
        self.said = said

    def __bool__(self):
        """Raise the callback's own exception."""
        exc = Stop("from __bool__")
        self.said.raised = exc
        raise exc


class Odd2:
    """A value whose truth is not a bool: Python raises TypeError."""

    def __bool__(self):
        """Return what is no bool."""
        return 2


def progress_for(fdp, said, source):
    """Make a progress callback that does one thing at one of its calls."""
    form = fdp.PickValueInList(FORMS)
    at = fdp.ConsumeIntInRange(0, 3)
    action = fdp.PickValueInList(ACTIONS)
    going = fdp.PickValueInList(GOING)
    cancelling = fdp.PickValueInList(CANCELLING)

    def act(complete):
        said.calls += 1
        if said.calls - 1 != at:
            return going
        if action == "cancel":
            said.cancelled = True
            return cancelling
        if action in ("raise", "interrupt"):
            exc = (
                Stop("from the callback") if action == "raise" else KeyboardInterrupt()
            )
            said.raised = exc
            raise exc
        if action == "close" and isinstance(source, geodatabase_type()):
            source.close()
        elif action == "close" and isinstance(source, gdal.Dataset):
            close(geodatabase_type()(source))
        elif action == "nested":
            try:
                close(kiv.copy(source, None, "MEM"))
            except EXPECTED:
                pass
        elif action == "bool raises":
            return Bomb(said)
        elif action == "bool odd":
            said.raised = TypeError
            return Odd2()
        elif action == "gc":
            gc.collect()
        return going

    if form == "none":
        return None
    if form == "one":
        return lambda complete: act(complete)
    if form == "three":
        return lambda complete, message, data: act(complete)
    if form == "two":
        return lambda complete, message: act(complete)
    if form == "star":
        return lambda *args: act(args[0])
    if form == "object":
        return _Callable(act)
    if form == "builtin":
        return fdp.PickValueInList([id, repr])
    if form == "kwonly":
        return lambda *, complete: act(complete)
    if form == "default":
        return lambda complete, message=None: act(complete)
    return fdp.PickValueInList([5, "progress", [act], None, object()])


class _Callable:
    """A callable object of GDAL's three arguments, the last two optional."""

    def __init__(self, act):
        self.act = act

    def __call__(self, complete, message=None, data=None):
        """Report."""
        return self.act(complete)


def geodatabase_type():
    """Return the class of what kiv.open gives."""
    return STATE["GeoDatabase"]


def pick_source(fdp, path):
    """Give a source of a copy, and what to close once the copy is done."""
    way = fdp.ConsumeIntInRange(0, 8)
    if way == 0:
        return pathlib.Path(path), None
    if way == 1:
        return os.fsencode(path), None
    if way == 2:
        opened = kiv.open(path)
        return opened, opened
    if way == 3:
        return gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_VECTOR), None
    if way == 4:
        opened = kiv.open(path)
        opened.close()
        return opened, None
    if way == 5:
        made = kiv.create("MEM", None, 4, 4, fdp.ConsumeIntInRange(1, 3))
        return made, made
    if way == 6:
        return value(fdp), None
    return path, None


def copy(data):
    """Copy with kiv.copy.

    A complete copy, or one clear exception (the callback's own when it raised,
    CopyCancelled when it cancelled) with the destination's folder as it was; the
    source untouched.
    """
    fdp = atheris.FuzzedDataProvider(data)
    raster = fdp.ConsumeBool()
    source, holder = pick_source(fdp, SRC_TIF if raster else SRC_GPKG)
    # Mostly writers of what the source holds: the others refuse before GDAL.
    pool = NAMES
    if fdp.ConsumeIntInRange(0, 7):
        pool = RASTER_WRITERS if raster else VECTOR_WRITERS
    d, name, service = _writing(fdp, pool)
    source_path = os.fsdecode(source) if isinstance(source, (str, bytes)) else None
    dest = Destination(fdp, name, source_path)
    if service and dest.given:
        dest.out = None  # refused before GDAL: a service has no memory path
    said = Said()
    kwargs = {}
    if fdp.ConsumeBool():
        kwargs["options"] = fuzz_options(fdp, name, "dataset")
    if fdp.ConsumeIntInRange(0, 3) == 0:
        kwargs["layer_options"] = fuzz_options(fdp, name, "layer")
    if fdp.ConsumeIntInRange(0, 3):
        kwargs["progress"] = progress_for(fdp, said, source)
    try:
        try:
            made = kiv.copy(source, dest.out, d, **kwargs)
        except (KeyboardInterrupt, Stop) as exc:
            if said.raised is not exc:
                raise AssertionError(f"{exc!r} that no callback raised") from exc
            dest.check_unchanged("a copy its callback stopped")
        except EXPECTED as exc:
            raised = said.raised
            if isinstance(raised, type) and not isinstance(exc, raised):
                raise AssertionError(f"{exc!r} in place of a {raised}") from exc
            if isinstance(raised, BaseException) and raised is not exc:
                raise AssertionError(f"{exc!r} in place of {raised!r}") from exc
            if said.cancelled and raised is None:
                if not isinstance(exc, errors.CopyCancelled):
                    raise AssertionError(f"{exc!r} for a cancelled copy") from exc
            dest.check_unchanged("a failed copy")
        else:
            try:
                if said.raised is not None or said.cancelled:
                    raise AssertionError(
                        f"the copy went on though its callback "
                        f"{'cancelled' if said.cancelled else 'raised'}"
                    )
                _use(made, fdp)
            finally:
                close(made)
            check_hidden(dest.folder, "a copy")
    finally:
        if holder is not None:
            close(holder)
        source = holder = None
        dest.reset()
        check_sources("a copy")
        check_memory("a copy (its source closed)")


def _layer_name(fdp):
    way = fdp.ConsumeIntInRange(0, 5)
    if way <= 2:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12))
    if way == 3:
        return fdp.PickValueInList(["points", "a" * 300, "", "lay\0er", "\udc80"])
    return value(fdp)


def _srs(fdp):
    way = fdp.ConsumeIntInRange(0, 7)
    if way == 0:
        return fdp.PickValueInList([4326, 3857, 2154, 0, -1, 999999, 2**31, 2**64])
    if way == 1:
        return fdp.PickValueInList(STATE["references"])
    if way == 2:
        reference = osr.SpatialReference()
        if fdp.ConsumeBool():
            reference.ImportFromEPSG(4326)
        return reference
    if way <= 4:
        text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 30))
        # Nothing that would make GDAL go online.
        return text.replace("://", ":_/").replace("http", "htt_")
    if way == 5:
        return fdp.PickValueInList([PIPE, SRC_TIF, os.path.dirname(PIPE), None])
    return value(fdp)


def create_layer(data):
    """Create layers with GeoDatabase.create_layer.

    A layer, or one clear exception; once its dataset is closed, a layer refuses
    every use and its definition stays whole; nothing of kiv's left in /vsimem/.
    """
    fdp = atheris.FuzzedDataProvider(data)
    way = fdp.ConsumeIntInRange(0, 7)
    try:
        if way == 0:
            dataset = kiv.open(SRC_GPKG)  # read-only
        elif way == 1:
            dataset = kiv.create(fdp.PickValueInList(["GTiff", "MEM"]), None, 2, 2, 1)
        else:
            dataset = kiv.create(pick_driver(fdp, LAYER_MAKERS), None)
    except EXPECTED:
        check_memory("a failed create")
        return
    layers, definitions = [], []
    try:
        kind = dataset.driver_name
        for _ in range(fdp.ConsumeIntInRange(1, 3)):
            args = [_layer_name(fdp), pick_geometry(fdp), _srs(fdp)]
            args = args[: fdp.ConsumeIntInRange(1, 3)]
            kwargs = {}
            if fdp.ConsumeBool():
                kwargs["options"] = fuzz_options(fdp, kind, "layer")
            try:
                layer = dataset.create_layer(*args, **kwargs)
            except EXPECTED:
                continue
            layers.append(layer)
            definitions.append(layer.GetLayerDefn())
            if fdp.ConsumeBool():
                field = ogr.FieldDefn(fdp.ConsumeUnicodeNoSurrogates(6) or "f")
                layer.CreateField(field)
    finally:
        close(dataset)
    for layer in layers:
        try:
            layer.GetName()
        except ValueError:
            continue
        raise AssertionError("a layer of a closed dataset still answers")
    if fdp.ConsumeBool():
        del dataset, layers
        gc.collect()
    for definition in definitions:
        definition.GetName()
        definition.GetFieldCount()
        definition.GetGeomType()
    check_memory("a closed dataset")


def trial(data):
    """Try options with kiv.trial.

    A Trial whose parts are of their types, or one clear exception; nothing left in
    the temporary folder or in /vsimem/.
    """
    fdp = atheris.FuzzedDataProvider(data)
    d = pick_driver(fdp, NAMES)
    kind = fdp.PickValueInList(["dataset", "layer", "open", "dataset", "x", None])
    values = {}
    for _ in range(fdp.ConsumeIntInRange(0, 2)):
        table = (
            documented(named(d), kind) if kind in ("dataset", "layer", "open") else {}
        )
        names = [n for n in table if n not in AVOIDED]
        option = fdp.PickValueInList(names) if names else fdp.ConsumeUnicode(8)
        values[option] = option_value(fdp, table.get(option, {}))
    for key, pick in (
        ("dtype", pick_dtype),
        ("bands", lambda fdp: pick_size(fdp, 0, 3)),
        ("geometry", pick_geometry),
        ("options", lambda fdp: fuzz_options(fdp, named(d), kind)),
    ):
        if fdp.ConsumeBool():
            values[key] = pick(fdp)
    args = [d, kind][: fdp.ConsumeIntInRange(1, 2)]
    try:
        got = kiv.trial(*args, **values)
    except EXPECTED:
        pass
    else:
        texts = (*got.errors, *got.warnings, *got.options, got.driver, got.kind)
        if not all(isinstance(t, str) for t in texts) or type(got.ok) is not bool:
            raise AssertionError(f"a trial of parts of other types: {got!r}")
        if got.ok and got.errors:
            raise AssertionError(f"a trial ok with errors: {got!r}")
    left = os.listdir(TRIALS)
    if left:
        reset(TRIALS)
        raise AssertionError(f"a trial left {left[:3]} in its temporary folder")
    check_memory("a trial")


OPEN_FILES = ["dem.tif", "points.gpkg", "points.shp", "points.geojson", "both.zip"]
OPEN_FILES += ["dem.tif.gz", "both.tar", "junk.bin", "empty.dat", "shapes", "link.tif"]
OPEN_FILES += ["", "missing.tif", "points.dbf"]
INNER = ["points.shp", "dem.tif", "", "x", "shapes/points.shp"]
# GDAL's syntaxes that name a file: subdatasets, and Interlis's "FILE,MODEL".
SYNTAXES = ["GTIFF_DIR:1:", "GPKG:{}:points", "SQLITE:", "NITF_IM:0:", "PDF:1:"]
SYNTAXES += ["{},", "{},model.ili", "NETCDF:{}:v", "HDF5:{}://x", "GTIFF_RAW:"]
WRAPPERS = ["", "", "", "", "/vsizip/", "/vsigzip/", "/vsitar/", "/vsisubfile/0_100,"]
WRAPPERS += ["/vsizip/", "/vsisubfile/", "/vsisparse/", "/vsicrypt/file=", "/vsizip/{"]


def _open_path(fdp):
    """Give a path to open.

    A file below OPENED (or in memory, or the FIFO), through GDAL's wrappers or
    subdataset syntaxes, with more text after it at times.
    """
    way = fdp.ConsumeIntInRange(0, 15)
    if way == 0:
        base = PIPE
    elif way == 1:
        base = OPENED_MEMORY + "/" + fdp.PickValueInList(["dem.tif", "points.gpkg", ""])
    else:
        base = os.path.join(OPENED, fdp.PickValueInList(OPEN_FILES))
    # What GDAL reaches through its own syntaxes is refused by nothing in kiv yet
    # (Interlis's "FILE,MODEL", subdataset syntaxes): those wait on the FIFO for
    # ever, so they are given only the regular files.
    piped = base == PIPE or base.endswith("link.tif")
    wrapper = fdp.PickValueInList(WRAPPERS)
    if wrapper and fdp.ConsumeIntInRange(0, 3) == 0:
        wrapper = fdp.PickValueInList(WRAPPERS[4:]) + wrapper
    path = wrapper + base
    if wrapper.endswith("{"):
        path += "}"
    if wrapper and fdp.ConsumeBool():
        path += "/" + fdp.PickValueInList(INNER)
    if not piped and fdp.ConsumeIntInRange(0, 5) == 0:
        syntax = fdp.PickValueInList(SYNTAXES)
        path = syntax.format(path) if "{}" in syntax else syntax + path
    if fdp.ConsumeIntInRange(0, 3) == 0:
        more = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 10))
        # Below the scratch folder only, and nothing that goes online.
        more = more.replace("..", "_").replace("vsi", "v_i").replace("://", ":_/")
        path += more.replace(",", "_") if piped else more
    form = fdp.ConsumeIntInRange(0, 19)
    if form == 0:
        return pathlib.Path(path)
    if form == 1:
        return value(fdp)
    if form == 2:
        try:
            return os.fsencode(path)
        except UnicodeError:  # a lone surrogate outside what file names may hold
            return path
    return path


def _make_open_files():
    """Write the files open reads: small datasets, archives of them, odd files."""
    reset(OPENED)
    reset(OPENED_MEMORY)
    with open(SRC_TIF, "rb") as f:
        tif = f.read()
    for name in ("dem.tif", "points.gpkg"):
        shutil.copy(os.path.join(SOURCES, name), os.path.join(OPENED, name))
        with open(os.path.join(SOURCES, name), "rb") as f:
            gdal.FileFromMemBuffer(f"{OPENED_MEMORY}/{name}", f.read())
    translate = gdal.VectorTranslateOptions(format="ESRI Shapefile")
    gdal.VectorTranslate(os.path.join(OPENED, "shapes"), SRC_GPKG, options=translate)
    shapes = sorted(os.listdir(os.path.join(OPENED, "shapes")))
    for name in shapes:
        shutil.copy(os.path.join(OPENED, "shapes", name), OPENED)
    with open(os.path.join(OPENED, "points.geojson"), "w") as f:
        f.write(
            '{"type": "FeatureCollection", "features": [{"type": "Feature", '
            '"properties": {"name": "a"}, "geometry": '
            '{"type": "Point", "coordinates": [2.5, 48.5]}}]}'
        )
    with zipfile.ZipFile(os.path.join(OPENED, "both.zip"), "w") as z:
        for name in shapes:
            z.write(os.path.join(OPENED, name), name)
        z.write(os.path.join(OPENED, "dem.tif"), "dem.tif")
    with gzip.open(os.path.join(OPENED, "dem.tif.gz"), "wb") as f:
        f.write(tif)
    with tarfile.open(os.path.join(OPENED, "both.tar"), "w") as t:
        t.add(os.path.join(OPENED, "dem.tif"), "dem.tif")
        t.add(os.path.join(OPENED, "points.shp"), "points.shp")
    _put(os.path.join(OPENED, "junk.bin"), bytes(range(256)) * 4)
    _put(os.path.join(OPENED, "empty.dat"), b"")
    os.symlink(PIPE, os.path.join(OPENED, "link.tif"))
    STATE["open"] = (snapshot(OPENED), snapshot(OPENED_MEMORY))


def open_(data):
    """Open with kiv.open.

    A dataset, or one clear exception; the FIFO (and what reads it) refused before
    GDAL waits on it; a read-only open changes nothing.
    """
    fdp = atheris.FuzzedDataProvider(data)
    path = _open_path(fdp)
    kwargs = {}
    if fdp.ConsumeBool():
        kwargs["driver"] = pick_driver(fdp, NAMES)
    update = False
    if fdp.ConsumeBool():
        update = kwargs["update"] = fdp.ConsumeBool()
        if fdp.ConsumeIntInRange(0, 7) == 0:
            update = kwargs["update"] = fdp.PickValueInList([None, 1, "yes", 0.0])
    if fdp.ConsumeBool():
        kind = named(kwargs.get("driver")) or fdp.PickValueInList(["GTiff", "GPKG"])
        kwargs["options"] = fuzz_options(fdp, kind, "open")
    try:
        opened = kiv.open(path, **kwargs)
    except EXPECTED:
        pass
    else:
        try:
            text = os.fsdecode(path) if isinstance(path, (str, bytes)) else ""
            if PIPE in text:
                raise AssertionError(f"{path!r} opened: it reads a FIFO")
            _use_opened(opened, fdp)
        finally:
            close(opened)
    now = (snapshot(OPENED), snapshot(OPENED_MEMORY))
    if now != STATE["open"]:
        was = STATE["open"]
        _make_open_files()
        if update is not True:
            changes = differences(was[0], now[0]) + "; " + differences(was[1], now[1])
            raise AssertionError(f"a read-only open of {path!r} changed: {changes}")
    check_memory("an open")


def _use_opened(opened, fdp):
    for member in ("path", "driver_name", "band_count", "layer_count", "writable"):
        getattr(opened, member)
    repr(opened)
    if opened.layer_count:
        key = fdp.PickValueInList([0, -1, 5, "points", "nope", "\0"])
        try:
            opened.layer(key).GetFeatureCount()
        except (IndexError, KeyError, *EXPECTED):
            pass


# Metadata items whose texts a caller's copy of a driver's metadata may change; the
# kinds (DCAP_RASTER, DCAP_VECTOR) and option lists stay as GDAL gives them.
CHANGED = ["DMD_LONGNAME", "DMD_HELPTOPIC", "DMD_EXTENSIONS", "DMD_MIMETYPE"]
CHANGED += ["DCAP_UPDATE", "DCAP_CREATE", "DCAP_CREATECOPY", "DMD_CONNECTION_PREFIX"]
CHANGED += ["DCAP_OPEN", "DMD_KIV_FUZZ"]


def _items(fdp, d):
    """Give a driver's metadata as the caller may pass it: GDAL's, or changed."""
    items = dict(META.get(named(d)) or META[fdp.PickValueInList(NAMES)])
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        key = fdp.PickValueInList(CHANGED)
        items[key] = fdp.PickValueInList(["YES", "NO", "yes", "", "0", "off", "TRUE"])
        if fdp.ConsumeBool():
            items[key] = fdp.ConsumeUnicode(12)
    return items


def _fuzzed_lists(fdp, items):
    """Put a text in an option list of the metadata (the package's parser reads it)."""
    keys = [k for k in items if k.endswith("LIST")]
    if keys:
        key = fdp.PickValueInList(keys)
        text = items[key]
        at = fdp.ConsumeIntInRange(0, len(text))
        items[key] = text[:at] + fdp.ConsumeUnicode(12) + text[at:]
    return items


def facts_(data):
    """Read facts with kiv.facts.

    Values of their types, the name GDAL gives, no difference between a driver and
    itself; or one clear exception.
    """
    fdp = atheris.FuzzedDataProvider(data)
    a = pick_driver(fdp, NAMES)
    b = pick_driver(fdp, NAMES) if fdp.ConsumeBool() else a
    which = fdp.ConsumeIntInRange(0, 9)
    try:
        if which == 0:
            got = facts.metadata(a)
            if not all(
                isinstance(k, str) and isinstance(v, str) for k, v in got.items()
            ):
                raise AssertionError(f"metadata of other types than texts: {got!r}")
        elif which <= 2:
            items = _items(fdp, a) if which == 2 else None
            got = facts.driver_facts(a, items)
            if items is None and got["name"] != named(a):
                raise AssertionError(f"{got['name']!r} for {named(a)!r}")
            for fact in facts.FACTS:
                if fact.form == "flag" and got.get(fact.key, None) not in (
                    True,
                    False,
                    None,
                ):
                    raise AssertionError(f"{fact.key}: {got[fact.key]!r}")
        elif which == 3:
            facts.option_tables(a, _items(fdp, a) if fdp.ConsumeBool() else None)
        elif which == 4:
            facts.shown_tables(a)
        elif which == 5:
            facts.value_aliases(_fuzzed_lists(fdp, _items(fdp, a)))
        elif which == 6:
            got = facts.diff(a, b)
            if b is a and not got["same"]:
                raise AssertionError(f"{named(a)} differs from itself: {got!r}")
        elif which == 7:
            key = fdp.PickValueInList(
                ["DCAP_RASTER", "DCAP_CREATE", fdp.ConsumeUnicode(6)]
            )
            if type(facts.flag(_items(fdp, a), key)) is not bool:
                raise AssertionError("a flag that is no bool")
        elif which == 8:
            kind = fdp.PickValueInList(
                ["dataset", "layer", "open", fdp.ConsumeUnicode(6)]
            )
            try:
                facts.option_label(kind)
            except KeyError:  # no such kind of option
                pass
        else:
            facts.gdal_version()
            facts.update_published()
    except EXPECTED:
        pass


def _convert_word(fdp):
    """Return a word of the command line that is no option of its own.

    None starts with a dash; none is a driver position or a service's driver name
    (where it lands after -of).
    """
    word = _word(fdp)
    if word.startswith("-") or word.isdigit() or named(word) in SERVICES:
        return "w" + word
    return word


def _driver_word(fdp):
    """Return -of's value: a writer's name (in any case) or position, or a word."""
    way = fdp.ConsumeIntInRange(0, 4)
    name = fdp.PickValueInList(WRITERS)
    if way == 0:
        return name
    if way == 1:
        return respell(fdp, name)
    if way == 2:
        at = NAMES.index(name)
        return str(at - len(NAMES) if fdp.ConsumeBool() else at)
    return _convert_word(fdp)


def _assignments(fdp, flag, name, kind):
    table = documented(name, kind) if name else {}
    names = [n for n in table if n not in AVOIDED]
    out = []
    for _ in range(fdp.ConsumeIntInRange(0, 2)):
        if names and fdp.ConsumeBool():
            option = fdp.PickValueInList(names)
            chosen = option_value(fdp, table[option])
            out += [flag, f"{option}={chosen}"]
        else:
            out += [flag, f"{_convert_word(fdp)}={_convert_word(fdp)}"]
    return out


def convert(data):
    """Run the tool's convert.

    Exit code 0, 1 or 2, no traceback; a failure leaves the output's folder as it
    was, and the source untouched.
    """
    fdp = atheris.FuzzedDataProvider(data)
    source = fdp.PickValueInList(
        [SRC_TIF, SRC_GPKG, SRC_TIF, SRC_GPKG, PIPE, SOURCES, SRC_TIF + ".nope"]
    )
    folder = CONVERTED if fdp.ConsumeIntInRange(0, 3) else MEMORY
    words = []
    of = None
    if fdp.ConsumeBool():
        of = _driver_word(fdp)
        words += ["-of", of]
    name = named(of) if of is not None else None
    guessed = name or fdp.PickValueInList(["GTiff", "GPKG", "PNG", "ESRI Shapefile"])
    dest = Destination(fdp, guessed, source, folder)
    out = dest.out if isinstance(dest.out, str) and "\0" not in dest.out else None
    if out is None:
        out = f"{folder}/x" + _extension(fdp, guessed)
    words += _assignments(fdp, "-co", guessed, "dataset")
    words += _assignments(fdp, "-lco", guessed, "layer")
    source_kind = "GPKG" if source == SRC_GPKG else "GTiff"
    words += _assignments(fdp, "-oo", source_kind, "open")
    for _ in range(fdp.ConsumeIntInRange(0, 2)):
        words.append(
            fdp.PickValueInList(["-q", "-v", "-x", "--", "-of", _convert_word(fdp)])
        )
    argv = ["convert", source, out, *words]
    if fdp.ConsumeIntInRange(0, 7) == 0:
        argv = argv[: fdp.ConsumeIntInRange(0, len(argv))]
    if fdp.ConsumeIntInRange(0, 5) == 0:
        argv.insert(0, fdp.PickValueInList(["-q", "-v", "--help", "--version"]))
    stdout, stderr = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            code = cli.main(argv)
    except SystemExit as exc:  # argparse: usage errors and --help
        code = exc.code
    try:
        if code not in (0, 1, 2):
            raise AssertionError(f"exit code {code!r} for {argv!r}")
        if "Traceback" in stderr.getvalue():
            raise AssertionError(f"a traceback for {argv!r}: {stderr.getvalue()}")
        if code != 0:
            dest.check_unchanged(f"a failed convert {argv!r}")
        check_hidden(folder, "a convert")
        check_memory("a convert")
    finally:
        dest.reset()
        check_sources("a convert")


def prepare():
    """Make the scratch folders, the small sources, the files to open, the FIFO."""
    for folder in (SCRATCH, SOURCES, OPENED, CONVERTED, TRIALS, os.path.dirname(PIPE)):
        os.makedirs(folder, exist_ok=True)
    for folder in (MEMORY, OPENED_MEMORY):
        reset(folder)
    os.mkfifo(PIPE)
    tiff = gdal.GetDriverByName("GTiff").Create(SRC_TIF, 8, 8, 1, gdal.GDT_Byte)
    tiff.SetGeoTransform((2.0, 0.1, 0.0, 49.0, 0.0, -0.1))
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    tiff.SetProjection(wgs84.ExportToWkt())
    tiff.GetRasterBand(1).WriteRaster(0, 0, 8, 8, bytes(range(64)))
    tiff = None
    package = ogr.GetDriverByName("GPKG").CreateDataSource(SRC_GPKG)
    layer = package.CreateLayer("points", wgs84, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i in range(2):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", f"p{i}")
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT (2.{i} 48.5)"))
        layer.CreateFeature(feature)
    feature = layer = package = None
    STATE["sources"] = snapshot(SOURCES)
    STATE["references"] = [
        "EPSG:4326",
        "epsg:3857",
        wgs84.ExportToWkt(),
        wgs84.ExportToPROJJSON(),
        "+proj=longlat +datum=WGS84",
        "",
        "EPSG:4326\0junk",
        "\udc80",
        "ESRI:102100",
        "urn:ogc:def:crs:EPSG::4326",
        "IAU_2015:30100",
    ]
    _make_open_files()
    tempfile.tempdir = TRIALS  # where trials on disk make their folders
    with kiv.open(SRC_TIF) as opened:
        STATE["GeoDatabase"] = type(opened)


def load_package():
    """Import the package's modules (most load on first use).

    Called under ``atheris.instrument_imports``, so that the fuzzer sees their
    coverage whatever their names (the package's layout may change). The advice's
    modules, which no target here reaches, are left to load uninstrumented: they
    would cost each target's start a second under ASan.
    """
    import pkgutil

    for found in pkgutil.walk_packages(kiv.__path__, "kiv."):
        if not found.name.endswith("__main__") and "advise" not in found.name:
            importlib.import_module(found.name)


WRITE_TARGETS = {
    name: target
    for name, target in (
        ("create", create),
        ("copy", copy),
        ("create_layer", create_layer),
        ("trial", trial),
        ("open", open_),
        ("facts", facts_),
        ("convert", convert),
    )
}


TARGETS = {
    **{
        f.__name__: f
        for f in (
            construct,
            xml,
            options,
            statistics,
            driver_create,
            validate,
            config_file,
            command_line,
            lookalike,
            subinterp,
        )
    },
    **WRITE_TARGETS,
}

if __name__ == "__main__":
    target = TARGETS[sys.argv[1]]
    if sys.argv[1] in WRITE_TARGETS:
        with atheris.instrument_imports(include=["kiv"], exclude=[UNINSTRUMENTED]):
            load_package()
        prepare()
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()
