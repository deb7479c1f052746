"""Tests of the services in kiv._algos.geo.base, against the installed GDAL."""

import pickle
import subprocess
import sys
import textwrap
import time
import tracemalloc
import warnings
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest
from osgeo import gdal

from kiv._algos.geo.base import (
    _gdal,
    call_gdal_fun,
    dtypes,
    env,
    error,
    get_sel,
    mem_temp_path,
    memory_folder,
    xet,
)

SRC = str(Path(__file__).resolve().parents[1] / "src")
GDAL_VERSION = int(gdal.VersionInfo("VERSION_NUM"))


def _run_python(code):
    """Run code in a fresh interpreter with kiv importable; return stdout."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env={"PYTHONPATH": SRC, "PATH": "/usr/bin:/bin"},
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def gtiff():
    """The GTiff driver handle."""
    return _gdal.GetDriverByName("GTiff")


@pytest.fixture
def vsimem_path():
    """A fresh /vsimem path for a GeoTIFF, unlinked afterwards."""
    path = mem_temp_path("tif")
    yield path
    gdal.Unlink(path)


# --- imports ----------------------------------------------------------------------


def test_import_base_calls_no_gdal_function():
    """Importing base and geodatabase calls nothing in GDAL and loads no driver."""
    out = _run_python(
        """
        import sys
        import kiv, kiv._algos.geo
        assert "osgeo" not in sys.modules, "package inits import GDAL"
        from osgeo import gdal, _gdal
        calls = []
        def tracer(name, fun):
            def traced(*args, **kwargs):
                calls.append(name)
                return fun(*args, **kwargs)
            return traced
        for name in dir(_gdal):
            fun = getattr(_gdal, name)
            if callable(fun) and not isinstance(fun, type):
                setattr(_gdal, name, tracer(name, fun))
        from kiv._algos.geo import base, geodatabase
        names = ("error", "gdata", "dtypes", "call_gdal_fun", "xet", "env",
                 "mem_temp_path", "_gdal", "get_sel")
        missing = [n for n in names if not hasattr(base, n)]
        print(calls, missing, "kiv._algos.geo.driver" in sys.modules)
        """
    )
    assert out.strip() == "[] [] False"


# --- error ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("errors", "all_sels", "message"),
    [
        (
            ["compress", "foo"],
            {"COMPRESS": {}, "TILED": {}},
            "Unknown option(s): 'compress', 'foo'. Valid options: 'COMPRESS', 'TILED'",
        ),
        (["x"], {}, "Unknown option(s): 'x'. Valid options: none"),
        (["x"], None, "Unknown option(s): 'x'. Valid options: none"),
    ],
)
def test_format_error_keyword_form_message(errors, all_sels, message):
    """The keyword form names the rejected and the valid options and keeps both."""
    exc = error.FormatError(errors=errors, all_sels=all_sels)
    assert str(exc) == message
    assert exc.errors is errors
    assert exc.all_sels is all_sels


def test_format_error_message_form_plain():
    """The message form keeps the text as is and has no option attributes."""
    exc = error.FormatError("Driver(x) is incorrect!")
    assert str(exc) == "Driver(x) is incorrect!"
    assert exc.errors is None and exc.all_sels is None


@pytest.mark.parametrize(
    "exc",
    [
        error.FormatError("Driver(x) is incorrect!"),
        error.FormatError(errors=["a"], all_sels={"B": {"type": "int"}}),
        error.GDALError("boom", 4, 3),
    ],
    ids=["format-message", "format-keywords", "gdal"],
)
def test_errors_pickle_round_trip(exc):
    """Exceptions keep message and attributes through pickling."""
    back = pickle.loads(pickle.dumps(exc))
    assert type(back) is type(exc)
    assert str(back) == str(exc)
    assert vars(back) == vars(exc)


# --- env --------------------------------------------------------------------------


def test_config_defaults_empty_and_separate():
    """Both configs start empty and are distinct mutable mappings."""
    assert dict(env.RasterConfig) == {} and dict(env.VectorConfig) == {}
    assert env.RasterConfig is not env.VectorConfig
    assert env.RasterConfig.get("creation.options", {}) == {}
    assert env.JupyterShowMaxShape == (20, 10)


def test_config_set_driver_options_merges():
    """set_driver_options merges per driver into existing settings; clear empties."""
    config = env.Config()
    config["creation.options"] = {"GTiff": {"COMPRESS": "LZW"}, "GPKG": {"A": 1}}
    config.set_driver_options("GTiff", TILED=True, COMPRESS="DEFLATE")
    config.set_driver_options("COG", BLOCKSIZE=256)
    assert config["creation.options"] == {
        "GTiff": {"COMPRESS": "DEFLATE", "TILED": True},
        "GPKG": {"A": 1},
        "COG": {"BLOCKSIZE": 256},
    }
    config.clear()
    assert len(config) == 0
    config.set_driver_options("GTiff", TILED=True)
    assert config == {"creation.options": {"GTiff": {"TILED": True}}}


# --- dtypes -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("given", "code"),
    [
        (dtypes.RaterDataType.Float32, 6),
        (6, 6),
        ("Float32", 6),
        ("float32", 6),
        ("CFLOAT64", 11),
        ("byte", 1),
        (13, 13),
    ],
)
def test_get_raster_dtype_code_accepted(given, code):
    """Members, member codes and names in any case give GDAL's code."""
    result = dtypes.get_raster_dtype_code(given)
    assert result == code and type(result) is int


def test_raster_dtype_codes_match_gdal():
    """Every member name and code agrees with GDAL's own data type names."""
    for member in dtypes.RaterDataType:
        assert gdal.GetDataTypeName(member.value) == member.name
    assert ("Int8" in dtypes.RaterDataType.__members__) == (GDAL_VERSION >= 3070000)


_NAMES = ", ".join(m.name for m in dtypes.RaterDataType)


def test_raster_dtypes_are_gdals_own():
    """One member per type GDAL has a constant for, under GDAL's own name; the
    constants' other names are aliases."""
    from osgeo import gdalconst

    constants = {
        k[4:]: v
        for k, v in vars(gdalconst).items()
        if k.startswith("GDT_") and k not in ("GDT_Unknown", "GDT_TypeCount")
    }
    assert {m.value for m in dtypes.RaterDataType} == set(constants.values())
    for name, code in constants.items():
        assert dtypes.get_raster_dtype_code(name) == code
        assert dtypes.RaterDataType[name] == code
    for code in constants.values():
        assert gdal.GetDataTypeByName(dtypes.RaterDataType(code).name) == code


@pytest.mark.parametrize(
    "given, name",
    [
        ("uint8", "Byte"),
        ("INT16", "Int16"),
        ("complex64", "CFloat32"),
        ("float64", "Float64"),
        ("float16", "Float16"),
    ],
)
def test_numpy_names_where_one_to_one(given, name):
    """numpy's names map to GDAL's type of the same values; float16 only where
    the running GDAL has Float16."""
    code = gdal.GetDataTypeByName(name)
    if not code:
        with pytest.raises(ValueError):
            dtypes.get_raster_dtype_code(given)
    else:
        assert dtypes.get_raster_dtype_code(given) == code


def test_numpy_types_imported_only_when_given(tmp_path):
    """numpy's types and dtypes are taken; a name never imports numpy."""
    numpy = pytest.importorskip("numpy")
    assert dtypes.get_raster_dtype_code(numpy.uint8) == 1
    assert dtypes.get_raster_dtype_code(numpy.dtype("float32")) == 6
    for refused in (numpy.dtype(">f4"), numpy.bool_, numpy.dtype("U3")):
        with pytest.raises(ValueError):
            dtypes.get_raster_dtype_code(refused)
    code = (
        "import sys\n"
        "from kiv._algos.geo import dtypes\n"
        "assert dtypes.get_raster_dtype_code('uint8') == 1\n"
        "assert 'numpy' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    ("given", "exc_type", "message"),
    [
        (
            "float",
            ValueError,
            f"Unknown raster data type 'float'. Valid names: {_NAMES}; also numpy's "
            "names and type strings of the same types (",
        ),
        (0, ValueError, f"Unknown raster data type 0. Valid names: {_NAMES}"),
        (99, ValueError, f"Unknown raster data type 99. Valid names: {_NAMES}"),
        (
            True,
            TypeError,
            "raster data type must be a RaterDataType, int, str or numpy data type, "
            "not bool",
        ),
        (
            None,
            TypeError,
            "raster data type must be a RaterDataType, int, str or numpy data type, "
            "not NoneType",
        ),
        (
            6.0,
            TypeError,
            "raster data type must be a RaterDataType, int, str or numpy data type, "
            "not float",
        ),
    ],
)
def test_get_raster_dtype_code_rejected(given, exc_type, message):
    """Unknown names/codes raise ValueError, other types TypeError."""
    with pytest.raises(exc_type) as info:
        dtypes.get_raster_dtype_code(given)
    if isinstance(given, str):  # names of both GDAL's and numpy's spellings follow
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


# --- mem_temp_path ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("extension", "suffix"),
    [("tif", ".tif"), (".gpkg", ".gpkg"), ("", ""), ("..x", "..x")],
)
def test_mem_temp_path_form(extension, suffix):
    """Paths are /vsimem/kiv_<32 hex>/kiv_<same hex> plus the extension with one dot
    stripped, in a folder made for them that memory_folder gives back."""
    path = mem_temp_path(extension)
    stem = path[len("/vsimem/kiv_") :][:32]
    assert path == f"/vsimem/kiv_{stem}/kiv_{stem}{suffix}"
    int(stem, 16)
    folder = memory_folder(path)
    assert folder == f"/vsimem/kiv_{stem}"
    assert gdal.VSIStatL(folder).IsDirectory()
    gdal.RmdirRecursive(folder)


@pytest.mark.parametrize(
    "path",
    [
        "/vsimem/kiv_" + "0" * 32 + ".tif",
        "/vsimem/kiv_" + "g" * 32 + "/x.tif",
        "/vsimem/other/x.tif",
        "/tmp/kiv_" + "0" * 32 + "/x.tif",
        None,
    ],
)
def test_memory_folder_only_of_package_paths(path):
    """Paths mem_temp_path did not make have no folder to remove."""
    assert memory_folder(path) is None


def test_mem_temp_path_unique_and_usable(gtiff):
    """Paths never repeat and GDAL can create a file at one."""
    paths = {mem_temp_path("tif") for _ in range(10000)}
    assert len(paths) == 10000
    path = paths.pop()
    for other in paths:
        gdal.RmdirRecursive(memory_folder(other))
    handle = call_gdal_fun(_gdal.Driver_Create, gtiff, path, 2, 2, 1, 1, [])
    del handle
    assert gdal.VSIStatL(path) is not None
    gdal.RmdirRecursive(memory_folder(path))


@pytest.mark.parametrize(
    ("extension", "exc_type"),
    [("a/b", ValueError), ("a\\b", ValueError), ("a\0", ValueError), (None, TypeError)],
)
def test_mem_temp_path_rejects_extension(extension, exc_type):
    """Separators and NUL in the extension, or a non-str, are refused."""
    with pytest.raises(exc_type):
        mem_temp_path(extension)


# --- get_sel ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("count", "maximum", "expected"),
    [
        (5, None, (((0, 5), (0, 0)), 5)),
        (5, 0, (((0, 5), (0, 0)), 5)),
        (5, -3, (((0, 5), (0, 0)), 5)),
        (5, 5, (((0, 5), (0, 0)), 5)),
        (0, 4, (((0, 0), (0, 0)), 0)),
        (6, 5, (((0, 3), (4, 6)), 5)),
        (100, 20, (((0, 10), (90, 100)), 20)),
        (100, 1, (((0, 1), (100, 100)), 1)),
        (100, 2, (((0, 1), (99, 100)), 2)),
    ],
)
def test_get_sel_ranges(count, maximum, expected):
    """Small counts are shown whole; larger ones split into head and tail."""
    assert get_sel(count, maximum) == expected


@pytest.mark.parametrize(
    ("count", "maximum", "exc_type"),
    [
        (-1, 5, ValueError),
        (2.0, 5, TypeError),
        (True, 5, TypeError),
        (3, 2.5, TypeError),
    ],
)
def test_get_sel_rejects_bad_input(count, maximum, exc_type):
    """Negative or non-int counts and non-int maxima are refused."""
    with pytest.raises(exc_type):
        get_sel(count, maximum)


# --- option conversion ------------------------------------------------------------


def _recorder():
    seen = []

    def fun(*args, **kwargs):
        seen.append((args, kwargs))
        return "result"

    return fun, seen


def test_call_gdal_fun_converts_mappings():
    """Mappings, positional or keyword, become NAME=VALUE lists in order."""
    fun, seen = _recorder()
    options = {
        "B": True,
        "A": False,
        "SKIP": None,
        "N": 3,
        "F": 0.5,
        "S": "x y",
        "L": [1, "two", None, False],
        "T": (256, 512),
        "RAW": b"\xc3\xa9t\xc3\xa9",
        "P": Path("/tmp/x"),
    }
    assert call_gdal_fun(fun, 1, options, [7], key={"K": "v"}) == "result"
    expected = [
        "B=YES",
        "A=NO",
        "N=3",
        "F=0.5",
        "S=x y",
        "L=1,two,NO",
        "T=256,512",
        "RAW=été",
        "P=/tmp/x",
    ]
    assert seen == [((1, expected, [7]), {"key": ["K=v"]})]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({1: "x"}, "option name must be a str, not int"),
        ({"": "x"}, "option name must not be empty"),
        ({"A=B": "x"}, "option name 'A=B' must not contain '='"),
        ({"A": "1\nB=2"}, "option 'A' contains a line break or NUL"),
        ({"A": "1\r"}, "option 'A' contains a line break or NUL"),
        ({"A": ["x", "y\0"]}, "option 'A' contains a line break or NUL"),
        ({"A\n": "x"}, "option 'A\\n' contains a line break or NUL"),
    ],
)
def test_call_gdal_fun_rejects_bad_options(options, message):
    """Bad names or texts raise ValueError before the function is called."""
    fun, seen = _recorder()
    with pytest.raises(ValueError) as info:
        call_gdal_fun(fun, options)
    assert str(info.value) == message
    assert seen == []


# --- error capture ----------------------------------------------------------------


def _default_handler_active(capfd):
    """Whether GDAL's default handler is on top (it prints warnings to stderr)."""
    capfd.readouterr()
    _gdal.Error(gdal.CE_Warning, 1, "kiv-handler-probe")
    return "kiv-handler-probe" in capfd.readouterr().err


def _failed_create_message(driver, path):
    """What GDAL itself says when creating `path` with `driver` fails."""
    messages = []
    _gdal.PushErrorHandler(lambda cls, no, msg: messages.append(msg))
    try:
        _gdal.ErrorReset()
        assert _gdal.Driver_Create(driver, path, 1, 1, 1, 1, []) is None
    finally:
        _gdal.PopErrorHandler()
        _gdal.ErrorReset()
    return messages[-1]


def test_call_gdal_fun_failure_raises_gdal_message(gtiff, capfd):
    """A failed create raises GDALError with GDAL's text and prints nothing."""
    path = "/nonexistent/dir/x.tif"
    with pytest.raises(error.GDALError) as info:
        call_gdal_fun(_gdal.Driver_Create, gtiff, path, 1, 1, 1, 1, {})
    assert str(info.value) == _failed_create_message(gtiff, path)
    assert path in str(info.value)
    assert (info.value.err_no, info.value.err_class) == (gdal.CPLE_OpenFailed, 3)
    assert capfd.readouterr().err == ""
    assert _default_handler_active(capfd)


def test_call_gdal_fun_warning_passed_on(gtiff, vsimem_path, capfd):
    """GDAL warnings become GDALWarning at the caller; the result is returned."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        handle = call_gdal_fun(
            _gdal.Driver_Create, gtiff, vsimem_path, 1, 1, 1, 1, {"COMPRESS": "BOGUS"}
        )
    assert isinstance(handle, gdal.Dataset)
    assert caught and all(w.category is error.GDALWarning for w in caught)
    assert any("BOGUS" in str(w.message) for w in caught)
    assert {w.filename for w in caught} == {__file__}
    assert capfd.readouterr().err == ""


def test_call_gdal_fun_recorded_failure_beats_result(capfd):
    """A CE_Failure during the call raises even when a result came back."""

    def fails_but_returns():
        _gdal.Error(gdal.CE_Warning, 2, "first a warning")
        _gdal.Error(gdal.CE_Failure, 5, "early failure")
        _gdal.Error(gdal.CE_Failure, 7, "last failure")
        return object()

    with pytest.warns(error.GDALWarning, match="^first a warning$"):
        with pytest.raises(error.GDALError) as info:
            call_gdal_fun(fails_but_returns)
    assert (str(info.value), info.value.err_no) == ("last failure", 7)
    assert capfd.readouterr().err == ""


def test_call_gdal_fun_none_without_message():
    """A None result without any GDAL message raises with a fallback naming fun."""

    def returns_none():
        return None

    with pytest.raises(error.GDALError) as info:
        call_gdal_fun(returns_none)
    assert str(info.value) == "returns_none() failed without a GDAL message"
    assert info.value.err_no is None


def test_call_gdal_fun_stale_error_ignored():
    """An error left from an earlier call does not fail a successful call."""
    with pytest.raises(error.GDALError):
        call_gdal_fun(_gdal.OpenEx, "/nonexistent.tif", 2 | 64)
    assert call_gdal_fun(_gdal.VersionInfo, "RELEASE_NAME") == gdal.__version__


@pytest.mark.parametrize(
    "exc_type", [TypeError, KeyboardInterrupt], ids=["binding", "interrupt"]
)
def test_call_gdal_fun_pops_handler_on_raise(exc_type, capfd):
    """The error handler is popped even when the call raises."""

    def raises():
        raise exc_type("x")

    with pytest.raises(exc_type):
        call_gdal_fun(raises)
    with pytest.raises(TypeError):
        call_gdal_fun(_gdal.Driver_Create, "GTiff", "x", 1, 1, 1, 1, [])
    assert _default_handler_active(capfd)


def test_call_gdal_fun_exceptions_mode_reraised():
    """With GDAL's exceptions mode on, the RuntimeError becomes a chained GDALError."""
    out = _run_python(
        """
        from osgeo import gdal
        gdal.UseExceptions()
        from kiv._algos.geo.base import _gdal, call_gdal_fun, error
        drv = _gdal.GetDriverByName("GTiff")
        try:
            call_gdal_fun(_gdal.Driver_Create, drv, "/nonexistent/d/x.tif",
                          1, 1, 1, 1, [])
        except error.GDALError as exc:
            print(type(exc.__cause__).__name__, exc.err_class)
            print(exc)
        print(gdal.GetUseExceptions())
        """
    )
    drv = _gdal.GetDriverByName("GTiff")
    assert out.splitlines() == [
        "RuntimeError 3",
        _failed_create_message(drv, "/nonexistent/d/x.tif"),
        "1",
    ]


# --- xet --------------------------------------------------------------------------


def test_xet_parses_gdal_option_list(gtiff):
    """GDAL's GTiff creation option list parses with attributes in order."""
    text = _gdal.MajorObject_GetMetadataItem(gtiff, "DMD_CREATIONOPTIONLIST")
    root = xet.fromstring(text)
    assert isinstance(root, xet.Element)
    assert root.tag == "CreationOptionList"
    options = {opt.get("name"): opt for opt in root}
    compress = options["COMPRESS"]
    assert list(compress.attrib)[:2] == ["name", "type"]
    assert "LZW" in [value.text for value in compress]


def test_xet_keeps_text_entities_and_order():
    """Predefined entities, character references and attribute order survive."""
    root = xet.fromstring(
        '<R z="1" a="&lt;&amp;&#233;"><O>x &gt; y</O><O/><P>t</P></R>'
    )
    assert list(root.attrib.items()) == [("z", "1"), ("a", "<&é")]
    assert [child.tag for child in root] == ["O", "O", "P"]
    assert root[0].text == "x > y"


BILLION_LAUGHS = (
    '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol0 "lol">'
    + "".join(f'<!ENTITY lol{i} "{f"&lol{i - 1};" * 10}">' for i in range(1, 10))
    + "]><lolz>&lol9;</lolz>"
)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (BILLION_LAUGHS, "DOCTYPE is not allowed in XML input"),
        (
            '<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r>&e;</r>',
            "DOCTYPE is not allowed in XML input",
        ),
        (
            '<!DOCTYPE r SYSTEM "http://x/r.dtd"><r/>',
            "DOCTYPE is not allowed in XML input",
        ),
        ("<r>&undefined;</r>", "undefined entity: line 1, column 3"),
        ("<r><a></r>", "mismatched tag: line 1, column 8"),
        ("", "no element found: line 1, column 0"),
        ("<a>" * 257 + "</a>" * 257, "XML nesting deeper than 256 levels"),
    ],
    ids=[
        "billion-laughs",
        "external",
        "doctype",
        "undefined",
        "malformed",
        "empty",
        "deep",
    ],
)
def test_xet_rejects_unsafe_or_malformed(text, message):
    """DOCTYPEs, entities, bad XML and deep nesting raise xet.ParseError."""
    tracemalloc.start()
    start = time.perf_counter()
    try:
        with pytest.raises(xet.ParseError) as info:
            xet.fromstring(text)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert time.perf_counter() - start < 1.0
    assert peak < 2_000_000
    assert isinstance(info.value, ET.ParseError)
    assert str(info.value) == message


def test_xet_depth_limit_inclusive():
    """Exactly the maximum nesting depth still parses."""
    root = xet.fromstring("<a>" * 256 + "</a>" * 256)
    assert root.tag == "a"


def test_xet_rejects_oversized_input():
    """Input above the size cap is refused before parsing."""
    text = "<a>" + "x" * xet.MAX_INPUT_LENGTH + "</a>"
    with pytest.raises(xet.ParseError) as info:
        xet.fromstring(text)
    limit = xet.MAX_INPUT_LENGTH
    assert str(info.value) == f"XML input too long: {len(text)} > {limit}"


@pytest.mark.parametrize("value", [object(), {"a": 1}, {1, 2}, [1, object()], print])
def test_call_gdal_fun_refuses_values_gdal_cannot_take(value):
    """An option value of another type is a TypeError naming the option, before GDAL."""
    fun, seen = _recorder()
    with pytest.raises(
        TypeError,
        match="^option 'COMPRESS': a value of type .* cannot be given to GDAL",
    ):
        call_gdal_fun(fun, {"COMPRESS": value})
    assert seen == []


@pytest.mark.parametrize("path", ["a\0b.tif", Path("a\0b.tif"), b"a\0b.tif"])
def test_call_gdal_fun_refuses_nul_in_texts(path):
    """A text with NUL, which GDAL would cut short, is refused before the call."""
    fun, seen = _recorder()
    with pytest.raises(ValueError, match="contains NUL"):
        call_gdal_fun(fun, path, 1)
    assert seen == []


@pytest.mark.parametrize("path", [b"/nonexistent/\xff.tif", "/nonexistent/\udcff.tif"])
def test_call_gdal_fun_refuses_texts_that_are_not_utf8(gtiff, path):
    """A path GDAL's binding could not report on as text is refused before the call."""
    with pytest.raises(ValueError, match="not valid UTF-8"):
        call_gdal_fun(_gdal.Driver_Create, gtiff, path, 1, 1, 1, 1, {})


DEBUG_TO_LOGGING = """
import sys
from osgeo import gdal
gdal.DontUseExceptions()  # chosen, as GDAL 3.9 and later ask of their callers
from kiv._algos.geo import base
made = gdal.GetDriverByName("GTiff").Create("/vsimem/debug.tif", 2, 2)
made = None
opened = base.call_gdal_fun(gdal.Open, "/vsimem/debug.tif")
opened = None
quiet = "logging" in sys.modules
gdal.SetConfigOption("CPL_DEBUG", "ON")
import logging
seen = []
handler = logging.Handler()
handler.emit = lambda record: seen.append(record.getMessage())
logging.getLogger("kiv.gdal").addHandler(handler)
logging.getLogger("kiv.gdal").setLevel(logging.DEBUG)
dataset = base.call_gdal_fun(gdal.Open, "/vsimem/debug.tif")
gdal.SetConfigOption("CPL_DEBUG", None)
dataset = None
print(quiet, any("/vsimem/debug.tif" in m for m in seen))
"""


def test_gdal_debug_messages_go_to_the_kiv_gdal_logger():
    """With CPL_DEBUG=ON, GDAL's debug messages inside a kiv call reach the
    "kiv.gdal" logger, not stderr; logging is imported only once one arrives."""
    done = subprocess.run(
        [sys.executable, "-c", DEBUG_TO_LOGGING], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True"]
    assert done.stderr == ""
