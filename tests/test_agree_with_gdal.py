"""kiv agrees with GDAL: its option checks, ``which`` and ``list --json``, each case
against what the installed GDAL itself says or does."""

import collections
import ctypes
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

import pytest
from osgeo import _gdal, gdal, ogr

import kiv
from kiv import facts, paths
from kiv._algos.geo import dtypes
from kiv._algos.geo.fatal_options import refused_value
from kiv.options import OptionError, validate, which

# --- GDAL's own check of one option, of any kind ---------------------------------

_lib = ctypes.CDLL(_gdal.__file__)
_lib.GDALGetDriverByName.restype = ctypes.c_void_p
_lib.GDALGetDriverByName.argtypes = [ctypes.c_char_p]
_lib.GDALValidateCreationOptions.restype = ctypes.c_int
_lib.GDALValidateCreationOptions.argtypes = [
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_char_p),
]
_lib.GDALCreateDriver.restype = ctypes.c_void_p
_lib.GDALDestroyDriver.argtypes = [ctypes.c_void_p]
_lib.GDALSetMetadataItem.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 3


def gdal_takes(name, kind, item):
    """Whether GDAL's own check takes ``NAME=VALUE`` as an option of that kind:
    dataset creation options with the driver itself, the others with the list of
    that kind on a driver object made for the purpose (GDAL checks them alike)."""
    items = (ctypes.c_char_p * 2)(item.encode(), None)
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        if kind == "dataset":
            handle = _lib.GDALGetDriverByName(name.encode())
            return bool(_lib.GDALValidateCreationOptions(handle, items))
        key = next(k.item for k in facts.OPTION_KINDS if k.key == kind)
        xml = gdal.GetDriverByName(name).GetMetadataItem(key)
        made = _lib.GDALCreateDriver()
        try:
            _lib.GDALSetMetadataItem(
                made, b"DMD_CREATIONOPTIONLIST", xml.encode(), None
            )
            return bool(_lib.GDALValidateCreationOptions(made, items))
        finally:
            _lib.GDALDestroyDriver(made)
    finally:
        gdal.PopErrorHandler()


def _option(name, kind, option):
    """The option's table row, or skip where this GDAL has no such option."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"no {name} driver here")
    row = (facts.option_tables(name).get(kind) or {}).get(option)
    if row is None:
        pytest.skip(f"{name} has no {kind} option {option} here")
    return row


# --- checks -------------------------------------------------------------------------

DEFAULT = object()  # the option's documented default, read from the table

# (driver, kind, values, what kiv does): "refused" where GDAL's check refuses and
# the old rules took the value (a word of the description, a prose default), a
# problem naming the words given, or the options kept and a note's words.
CHECKS = [
    ("GTiff", "dataset", {"NBITS": "BITS"}, "refused"),
    ("GTiff", "dataset", {"ZLEVEL": "DEFLATE"}, "refused"),
    ("PDF", "dataset", {"DPI": "DPI"}, "refused"),
    ("GRIB", "dataset", {"DECIMAL_SCALE_FACTOR": "DECIMAL_SCALE_FACTOR"}, "refused"),
    ("ESRI Shapefile", "layer", {"SHPT": "automatically detected"}, "refused"),
    ("JP2OpenJPEG", "dataset", {"CODEC": DEFAULT}, "refused"),
    ("MRF", "dataset", {"PHOTOMETRIC": "DEFAULT"}, "refused"),
    (
        "GTiff",
        "dataset",
        {"@COMPRESS": "LZW"},
        ({"@COMPRESS": "LZW"}, "no effect"),
    ),
    ("GTiff", "dataset", {"COMPRESS": "LZW", "compress": "DEFLATE"}, ["'COMPRESS'"]),
    ("GTiff", "dataset", {"TILED": "YES", "tiled": "YES"}, ["'TILED'", "tiled"]),
    ("GTiff", "open", {"@NUM_THREADS": "2", "num_threads": "3"}, ["'@NUM_THREADS'"]),
    ("GTiff", "dataset", {"COMPRESS": "\ud800"}, ["COMPRESS", "Unicode"]),
    ("GTiff", "dataset", {"COMPRESS": "LZ\udcffW"}, ["COMPRESS", "\\xff"]),
    ("GTiff", "dataset", {"COMPR\udcffESS": "LZW"}, ["COMPR\\xffESS", "Unicode"]),
    ("GTiff", "dataset", {"COMPRESS": ["LZW", "\udcff"]}, ["COMPRESS", "\\xff"]),
]


@pytest.mark.parametrize("name, kind, values, outcome", CHECKS)
def test_checks_agree_with_gdal(name, kind, values, outcome):
    """Each case the old rules got wrong: GDAL's verdict, and GDAL's reading."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"no {name} driver here")
    values = dict(values)
    for option, value in values.items():
        if value is DEFAULT:
            value = _option(name, kind, option).get("default")
            if value is None:
                pytest.skip(f"{name} {option} documents no default here")
            values[option] = value
    if outcome == "refused":
        [(option, value)] = values.items()
        _option(name, kind, option)
        if gdal_takes(name, kind, f"{option}={value}"):
            pytest.skip(f"this GDAL takes {option}={value}")
        with pytest.raises(OptionError) as caught:
            validate(name, kind, **values)
        assert [p.name for p in caught.value.problems] == [option]
        return
    if isinstance(outcome, list):  # refused, the message naming these words
        with pytest.raises(OptionError) as caught:
            validate(name, kind, **values)
        [line] = caught.value.lines()
        for words in outcome:
            assert words in line, line
        return
    kept, note = outcome
    checked = validate(name, kind, **values)
    assert checked.options == kept
    assert any(note in line for line in checked.notes), checked.notes
    assert gdal_takes(name, kind, "".join(f"{k}={v}" for k, v in kept.items()))


def test_at_names_are_what_gdal_does():
    """A creation option named with @ is checked as GDAL checks it (a bad value is
    refused), kept as given and has no effect, as GDAL's drivers ignore it; an open
    option's @ is dropped, as GDAL drops it."""
    with pytest.raises(OptionError):
        validate("GTiff", **{"@COMPRESS": "FOO"})
    assert not gdal_takes("GTiff", "dataset", "@COMPRESS=FOO")
    # kiv writes what GDAL is given as it was given: uncompressed, as GDAL writes it
    done = kiv.trial("GTiff", **validate("GTiff", **{"@COMPRESS": "LZW"}).options)
    assert done.ok and done.result["compression"] is None
    assert validate("GTiff", "open", **{"@NUM_THREADS": "2"}).options == {
        "NUM_THREADS": "2"
    }


def test_no_bad_file_from_a_description_word(tmp_path):
    """NBITS=BITS wrote a 1-bit file (GDAL reads it as 0, then uses 1): now refused
    before GDAL writes anything."""
    path = tmp_path / "out.tif"
    with pytest.raises(OptionError):
        kiv.create("GTiff", str(path), 4, 4, 1, options={"NBITS": "BITS"})
    assert not path.exists()


def test_invalid_text_is_an_option_error_everywhere():
    """Texts that are not valid Unicode: OptionError naming the option, from the
    check and from the trial alike, never UnicodeEncodeError or TypeError."""
    for call in (validate, kiv.trial):
        with pytest.raises(OptionError) as caught:
            call("GTiff", COMPRESS="\ud800")
        assert caught.value.problems[0].name == "COMPRESS"


@pytest.mark.parametrize(
    "given, gdal_name",
    [
        ("f4", "Float32"),
        ("<f4", "Float32"),
        ("=f4", "Float32"),
        ("i2", "Int16"),
        ("u1", "Byte"),
        ("c8", "CFloat32"),
        ("U2", "UInt16"),
    ],
)
def test_numpy_type_strings_as_text(given, gdal_name):
    """numpy's type strings give GDAL's type of the same values."""
    if sys.byteorder != "little" and given.startswith("<"):
        pytest.skip("a big-endian machine")
    assert dtypes.get_raster_dtype_code(given) == gdal.GetDataTypeByName(gdal_name)


@pytest.mark.parametrize(
    "given, words",
    [
        (">f4" if sys.byteorder == "little" else "<f4", ["other byte order"]),
        ("Float33", ["numpy", "'<f4'"]),
        ("Int8", ["Int8", "3.7"]),
        ("i1", ["Int8", "3.7"]),
    ],
)
def test_data_type_refusals_name_what_is_taken(given, words):
    if given in ("Int8", "i1") and gdal.GetDataTypeByName("Int8"):
        assert dtypes.get_raster_dtype_code(given) == gdal.GetDataTypeByName("Int8")
        return
    with pytest.raises(ValueError) as caught:
        dtypes.get_raster_dtype_code(given)
    for word in words:
        assert word in str(caught.value)


# --- the sweep: every option of every driver --------------------------------------

_SAMPLES = [
    "abc",
    "1",
    "-1",
    "0",
    "+7",
    "1-2",
    "YES",
    "off",
    "1.5",
    "1e3",
    "",
    " 5",
    "nan(1)",
    "1.#INF",
    "-1.#IND",
    "0x1p3",
    "inf",
    "1e",
    "é" * 3,
]
_WORDS = re.compile(r"\b[A-Z][A-Z0-9_]+\b")


def _samples(attrs):
    """Values worth asking about an option: odd texts, its listed values in other
    spellings and as a list, its bounds, its default, its description's words."""
    out = list(_SAMPLES)
    listed = [v for v in attrs.get("value") or () if v]
    for value in attrs.get("value") or ():
        value = value or ""
        out += [value.casefold(), value.upper(), value + "x"]
    if len(listed) >= 2:
        out.append(f"{listed[0]},{listed[1]}")
    if "maxsize" in attrs:
        size = int(attrs["maxsize"])
        out += ["x" * size, "x" * (size + 1), "é" * size, "é" * (size // 2 + 1)]
    for key in ("min", "max"):
        try:
            bound = float(attrs[key])
        except (KeyError, ValueError):
            continue
        out += [attrs[key], f"{bound - 1:g}", f"{bound + 1:g}"]
    if attrs.get("default") is not None:
        out.append(str(attrs["default"]))
    out += _WORDS.findall(str(attrs.get("description") or ""))
    return list(dict.fromkeys(out))


def sweep():
    """kiv's verdict against GDAL's over every option of every kind of every
    driver: ``(cases, false errors, lenient yeses by pattern)``."""
    cases, false_errors = 0, []
    lenient = collections.defaultdict(list)
    for i in range(gdal.GetDriverCount()):
        name = gdal.GetDriver(i).ShortName
        tables = facts.option_tables(name)
        for kind, table in tables.items():
            for option, attrs in table.items():
                if "*" in option:
                    continue
                for value in _samples(attrs):
                    try:
                        validate(name, kind, **{option: value})
                        kiv_takes = True
                    except OptionError:
                        kiv_takes = False
                    takes = gdal_takes(name, kind, f"{option}={value}")
                    cases += 1
                    if takes and not kiv_takes:
                        # GDAL's check takes it, yet the driver ends the process.
                        if refused_value(name, option, value) is None:
                            false_errors.append((name, kind, option, value))
                    elif kiv_takes and not takes:
                        boolean = attrs.get("type") in ("boolean", "bool")
                        pattern = (
                            "boolean 1/0"
                            if boolean and value.strip() in ("1", "0")
                            else f"{attrs.get('type')}"
                        )
                        lenient[pattern].append((name, kind, option, value))
    return cases, false_errors, dict(lenient)


@pytest.mark.slow
def test_sweep_every_option_of_every_driver():
    """No false error, and the only yes GDAL's check refuses is 1/0 for a boolean,
    which the drivers read as YES/NO (taken with a note)."""
    cases, false_errors, lenient = sweep()
    assert cases > 1000
    assert false_errors == []
    assert set(lenient) <= {"boolean 1/0"}, {k: v[:5] for k, v in lenient.items()}


# --- which --------------------------------------------------------------------------

WHICH = """
import json, sys
from kiv import which
try:
    print(json.dumps(which(sys.argv[1])))
except OSError as exc:
    print(json.dumps({"error": type(exc).__name__, "message": str(exc)}))
"""


def _fresh(path, timeout=30):
    """which(path) in a new interpreter, as JSON; a hang fails the test."""
    done = subprocess.run(
        [sys.executable, "-c", WHICH, str(path)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def _shapefile_zip(folder):
    """A zip of one shapefile's files, named as no driver lists it."""
    shp = str(folder / "pts.shp")
    ds = ogr.GetDriverByName("ESRI Shapefile").CreateDataSource(shp)
    layer = ds.CreateLayer("pts", geom_type=ogr.wkbPoint)
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
    layer.CreateFeature(feature)
    ds = None
    archive = folder / "pts_shp.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for ext in ("shp", "shx", "dbf"):
            z.write(folder / f"pts.{ext}", f"pts.{ext}")
    return archive


def _sparse(folder, source):
    xml = folder / "sparse.xml"
    xml.write_text(
        "<VSISparseFile><Length>8</Length><SubfileRegion>"
        f'<Filename relative="1">{source}</Filename><DestinationOffset>0'
        "</DestinationOffset><SourceOffset>0</SourceOffset><RegionLength>8"
        "</RegionLength></SubfileRegion></VSISparseFile>"
    )
    return xml


def _closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.fixture
def silent_port():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    yield server.getsockname()[1]
    server.close()


def _which_case(case, tmp_path, silent_port):
    """(path, what which answers) for one row of WHICH_CASES."""
    fifo = tmp_path / "pipe"
    if case in ("vsigzip", "vsisparse", "sparse-xml"):
        os.mkfifo(fifo)
    return {
        "hidden": tmp_path / ".hidden",
        "archive": lambda: _shapefile_zip(tmp_path),
        "vsigzip": f"/vsigzip/{fifo}",
        "vsisparse": f"/vsisparse/{fifo}",
        "sparse-xml": lambda: f"/vsisparse/{_sparse(tmp_path, 'pipe')}",
        "url": f"http://127.0.0.1:{_closed_port()}/x.tif",
        "streaming": f"/vsicurl_streaming/http://127.0.0.1:{silent_port}/x.tif",
    }[case]


# (case, what which answers): each from a way the old which parted from GDAL.
WHICH_CASES = [
    ("hidden", "no extension"),
    ("archive", "the archive"),
    ("vsigzip", "named pipe"),
    ("vsisparse", "named pipe"),
    ("sparse-xml", "named pipe"),
    ("url", "ConnectionError"),
    ("streaming", "ConnectionError"),
]


@pytest.mark.parametrize("case, answer", WHICH_CASES)
def test_which_agrees_with_gdal(case, answer, tmp_path, silent_port):
    path = _which_case(case, tmp_path, silent_port)
    path = str(path() if callable(path) else path)
    start = time.monotonic()
    found = _fresh(path, timeout=60)
    if answer == "no extension":  # CPLGetExtension(".hidden") is ""
        assert found["exists"] is False and found["extension"] == ""
        assert found["raster"]["pick"] == "GTiff"
        assert found["vector"]["pick"] == "ESRI Shapefile"
    elif answer == "the archive":  # GDAL opens the zip itself: that is the hint
        inside = f"/vsizip/{path}"
        assert found["identified"] == []
        assert found["notes"][-1].rstrip().endswith("(ESRI Shapefile)")
        assert f"try {inside} " in found["notes"][-1]
        assert which(inside)["pick"] == "ESRI Shapefile"
    elif answer == "named pipe":  # answered from the type, at once
        assert found["refused"] and "named pipe" in found["refused"]
        assert time.monotonic() - start < 30
    else:
        limit = int(paths.NETWORK_SETTINGS["GDAL_HTTP_TIMEOUT"])
        assert found["error"] == answer
        assert path in found["message"]
        assert time.monotonic() - start < limit + 20


def test_which_unreadable_file_says_so(tmp_path, command, tool_env):
    """A file that may not be read (mode 000, as a user other than root): said so
    in one line, not that no driver identifies it."""
    folder = tempfile.mkdtemp(prefix="kiv_locked_")
    try:
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "locked.tif")
        gdal.GetDriverByName("GTiff").Create(path, 2, 2, 1)
        os.chmod(path, 0)
        user = {}
        if os.geteuid() == 0:
            user = {"user": 65534, "group": 65534, "extra_groups": []}
        try:
            done = subprocess.run(
                [*command, "which", path],
                env={**tool_env, "HOME": folder},
                capture_output=True,
                text=True,
                timeout=60,
                **user,
            )
        except PermissionError:  # e.g. a checkout under /root
            pytest.skip("another user cannot run this checkout's kiv-drivers")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert done.returncode == 1 and done.stdout == ""
    [line] = done.stderr.splitlines()
    assert "cannot be read" in line and "no driver identifies" not in line


def test_which_pipe_is_one_line(tmp_path, run):
    fifo = tmp_path / "pipe.tif"
    os.mkfifo(fifo)
    done = run("which", fifo)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "named pipe" in line


@pytest.mark.parametrize(
    "given, driver", [("shp", "ESRI Shapefile"), (".GPKG", "GPKG")]
)
def test_driver_suggested_by_extension(run, given, driver):
    """A name that is an extension suggests the driver that lists it."""
    if gdal.GetDriverByName(driver) is None:
        pytest.skip(f"no {driver} driver here")
    done = run("show", given)
    assert done.returncode == 1 and f"({driver}?)" in done.stderr


# --- list --json ------------------------------------------------------------------

LIST_JSON = """
import io, json, sys
from osgeo import gdal
from kiv import cli
for name, key, value in json.loads(sys.argv[1]):
    gdal.GetDriverByName(name).SetMetadataItem(key, value)
out = io.StringIO()
sys.stdout = out
status = cli.main(["list", "--json"])
sys.stdout = sys.__stdout__
assert status == 0
print(out.getvalue())
"""


def _listed(changes=()):
    """list --json in a new interpreter, after setting these metadata items."""
    done = subprocess.run(
        [sys.executable, "-c", LIST_JSON, json.dumps(list(changes))],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return {e["name"]: e for e in json.loads(done.stdout)}


def _gdal_bool(text):
    """CPLTestBool, with absent as false (CPLFetchBool)."""
    return text is not None and text.upper() not in ("NO", "FALSE", "OFF", "0")


# (metadata item set on a driver, value): every flag, kiv's keys and GDAL's, read
# one way, GDAL's, as a plugin driver may spell it.
FLAG_CASES = [
    ("DCAP_RASTER", "TRUE"),
    ("DCAP_VECTOR", "ON"),
    ("DCAP_VIRTUALIO", "1"),
    ("DCAP_CREATE", "true"),
    ("DCAP_CREATECOPY", "Yes please"),
    ("DCAP_RASTER", "OFF"),
]
_KIV_KEY = {
    "DCAP_RASTER": ("is_raster", "scopes", "raster"),
    "DCAP_VECTOR": ("is_vector", "scopes", "vector"),
    "DCAP_VIRTUALIO": ("virtualio", "capabilities", "virtual_io"),
    "DCAP_CREATE": ("creatable", "capabilities", "create"),
    "DCAP_CREATECOPY": ("copyable", "capabilities", "create_copy"),
}


def test_list_json_reads_every_flag_one_way():
    """kiv's keys and GDAL's say the same of every flag, read as GDAL reads it."""
    driver = "XYZ" if gdal.GetDriverByName("XYZ") else gdal.GetDriver(5).ShortName
    for key, value in FLAG_CASES:
        entry = _listed([(driver, key, value)])[driver]
        ours, group, word = _KIV_KEY[key]
        assert entry[ours] is _gdal_bool(value), (key, value)
        assert (word in entry[group]) is _gdal_bool(value), (key, value)
        if key in ("DCAP_RASTER", "DCAP_VECTOR"):
            raster, vector = entry["is_raster"], entry["is_vector"]
            assert (
                entry["category"]
                == {
                    (True, True): "Raster/Vector",
                    (True, False): "Raster",
                    (False, True): "Vector",
                    (False, False): "",
                }[raster, vector]
            )


def test_list_json_keys_as_gdal_gives_them():
    """GDAL's keys with GDAL's presence rules and words: no file_extensions or
    long_name where the driver has none, no scope or capability GDAL has no
    word for."""
    listing = _listed()
    left_out = {"file_extensions": 0, "long_name": 0}
    for name, entry in listing.items():
        items = gdal.GetDriverByName(name).GetMetadata_Dict()
        listed = items.get("DMD_EXTENSIONS", items.get("DMD_EXTENSION"))
        assert ("file_extensions" in entry) is (listed is not None), name
        assert ("long_name" in entry) is ("DMD_LONGNAME" in items), name
        left_out["file_extensions"] += listed is None
        left_out["long_name"] += "DMD_LONGNAME" not in items
        assert set(entry["scopes"]) <= {"raster", "multidimensional_raster", "vector"}
        assert set(entry["capabilities"]) <= {
            "open",
            "create",
            "create_copy",
            "update",
            "virtual_io",
        }
    assert left_out["file_extensions"] > 0
