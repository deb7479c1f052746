"""kiv.options against the real GDAL: option values checked, drivers for a path."""

import ctypes
import json
import pickle
import subprocess
import sys

import pytest
from osgeo import _gdal, gdal

from kiv import facts, options
from kiv.options import OptionError, validate, which

# --- GDAL's own check, for comparison -----------------------------------------------

_lib = ctypes.CDLL(_gdal.__file__)  # its symbols resolve in the GDAL it links
_lib.GDALGetDriverByName.restype = ctypes.c_void_p
_lib.GDALGetDriverByName.argtypes = [ctypes.c_char_p]
_lib.GDALValidateCreationOptions.restype = ctypes.c_int
_lib.GDALValidateCreationOptions.argtypes = [
    ctypes.c_void_p,
    ctypes.POINTER(ctypes.c_char_p),
]


def gdal_takes(name, option, value):
    """Whether GDAL's own check takes one dataset creation option."""
    handle = _lib.GDALGetDriverByName(name.encode())
    items = (ctypes.c_char_p * 2)(f"{option}={value}".encode(), None)
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        return bool(_lib.GDALValidateCreationOptions(handle, items))
    finally:
        gdal.PopErrorHandler()


def _drivers():
    return [gdal.GetDriver(i).ShortName for i in range(gdal.GetDriverCount())]


def _tables(name):
    return facts.option_tables(options._driver(name))


# GDAL handles APPEND_SUBDATASET itself and leaves it out of the driver's check.
GDAL_SKIPS = {"APPEND_SUBDATASET"}
SAMPLES = ["abc", "1", "-1", "0", "+7", "1-2", "YES", "off", "1.5", "1e3", "", " 5"]
# Texts whose reading GDAL's releases may not agree on: kiv only has to take them
# where GDAL does.
EDGES = {"", " 5", "+7", "1-2"}


def _samples(attrs):
    values = list(SAMPLES)
    for value in attrs.get("value") or ():
        value = value or ""  # a value element without text (GDAL matches nothing to it)
        values += [value.casefold(), value.upper(), value + "x"]
    if "maxsize" in attrs:
        size = int(attrs["maxsize"])
        values += ["x" * size, "x" * (size + 1)]
    for key in ("min", "max"):
        if key in attrs:
            bound = float(attrs[key])
            values += [attrs[key], f"{bound - 1:g}", f"{bound + 1:g}"]
    return values


@pytest.mark.slow
def test_never_stricter_than_gdal():
    """Every value refused for a dataset creation option GDAL's own check refuses too.

    Where GDAL refuses and kiv takes a value, it is one kiv takes on purpose:
    1/0 for booleans, the documented default, or a word the description names.
    """
    stricter, looser, refusals = [], [], 0
    for name in _drivers():
        table = _tables(name).get("dataset") or {}
        names = [n for n in table if "*" not in n and n not in GDAL_SKIPS]
        for option in names:
            attrs = table[option]
            for value in _samples(attrs):
                try:
                    validate(name, "dataset", **{option: value})
                    refused = False
                except OptionError:
                    refused = True
                takes = gdal_takes(name, option, value)
                refusals += refused
                if refused and takes:
                    stricter.append((name, option, value))
                if takes or refused or value in EDGES:
                    continue
                lenient = (
                    (attrs.get("type") == "boolean" and value in ("1", "0"))
                    or value.strip().casefold() == str(attrs.get("default")).casefold()
                    or value in str(attrs.get("description"))
                )
                if not lenient:
                    looser.append((name, option, value))
    assert refusals > 0
    assert stricter == []
    assert looser == []


# An option list with a value element without text, as some drivers publish (GDAL 3.13's
# MBTiles ELEVATION_TYPE, whose default is the empty text), set in a fresh process on the first raster driver that keeps
# the list given to it; kiv's answer and GDAL's own for each value come back as JSON.
EMPTY_CHOICE_CODE = """
import ctypes, json, sys
from osgeo import _gdal, gdal
from kiv.options import OptionError, validate
xml = ("<CreationOptionList><Option name='KIND' type='string-select'>"
       "<Value></Value><Value>terrain-rgb</Value></Option></CreationOptionList>")
for i in range(gdal.GetDriverCount()):
    d = gdal.GetDriver(i)
    if d.GetMetadataItem("DCAP_RASTER") and not d.GetMetadataItem("DCAP_VECTOR"):
        d.SetMetadataItem("DMD_CREATIONOPTIONLIST", xml)
        if d.GetMetadataItem("DMD_CREATIONOPTIONLIST") == xml:
            break
lib = ctypes.CDLL(_gdal.__file__)
lib.GDALGetDriverByName.restype = ctypes.c_void_p
lib.GDALValidateCreationOptions.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
handle = lib.GDALGetDriverByName(d.ShortName.encode())
found = {}
for value in sys.argv[1:]:
    items = (ctypes.c_char_p * 2)(f"KIND={value}".encode(), None)
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    takes = bool(lib.GDALValidateCreationOptions(handle, items))
    gdal.PopErrorHandler()
    try:
        validate(d.ShortName, KIND=value)
        expected = None
    except OptionError as exc:
        expected = exc.problems[0].expected
    found[value] = [takes, expected]
print(json.dumps(found))
"""


def test_value_without_text_matches_nothing(tool_env):
    """A value element without text allows no value, as GDAL's own check reads it."""
    values = ["", "none", "None", "terrain-rgb", "x"]
    done = subprocess.run(
        [sys.executable, "-c", EMPTY_CHOICE_CODE, *values],
        env=tool_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert {v: takes for v, (takes, _) in found.items()} == {
        v: expected is None for v, (_, expected) in found.items()
    }
    assert found["none"][1] == found["x"][1] == "one of terrain-rgb"


# --- validate ---------------------------------------------------------------------


def test_every_problem_at_once_with_choices(driver):
    """Each bad value and unknown name is one problem, with what would be valid."""
    table = driver.Driver("GTiff").creation_options_info
    with pytest.raises(OptionError) as caught:
        validate(
            "GTiff", COMPRESS="FOO", ZLEVEL="abc", TILED="maybe", NOPE=1, compres=2
        )
    err = caught.value
    assert isinstance(err, ValueError)
    assert [(p.name, p.value) for p in err.problems] == [
        ("COMPRESS", "FOO"),
        ("ZLEVEL", "abc"),
        ("TILED", "maybe"),
        ("NOPE", 1),
        ("compres", 2),
    ]
    compress, zlevel, tiled, nope, compres = err.problems
    assert compress.expected == "one of " + ", ".join(table["COMPRESS"]["value"])
    assert zlevel.expected.startswith("an integer")
    assert tiled.expected.startswith("a boolean: YES or NO")
    assert (nope.expected, nope.hint) == (None, None)
    assert (compres.expected, compres.hint) == (None, "COMPRESS")
    lines = str(err).splitlines()
    assert lines[0] == (
        "GTiff: unknown dataset creation option(s) 'NOPE', 'compres' (COMPRESS?); "
        f"valid: {', '.join(table)}"
    )
    assert lines[1:] == [
        f"GTiff: dataset creation option {p}" for p in (compress, zlevel, tiled)
    ]
    again = pickle.loads(pickle.dumps(err))
    assert (again.problems, str(again)) == (err.problems, str(err))


def _first_bounded_int():
    for name in _drivers():
        for option, attrs in (_tables(name).get("dataset") or {}).items():
            if attrs.get("type") == "int" and "min" in attrs and "max" in attrs:
                return name, option, int(attrs["min"]), int(attrs["max"])
    pytest.skip("no driver documents an int option with min and max")


def test_int_range_as_gdal_checks_it():
    """An int option's bounds hold at both ends, and GDAL agrees at each value."""
    name, option, low, high = _first_bounded_int()
    for value, ok in [(low - 1, False), (low, True), (high, True), (high + 1, False)]:
        assert gdal_takes(name, option, value) is ok
        if ok:
            assert validate(name, **{option: value}).options == {option: value}
        else:
            with pytest.raises(OptionError) as caught:
                validate(name, **{option: value})
            [problem] = caught.value.problems
            assert problem.expected == f"an integer from {low} to {high}"


@pytest.mark.parametrize(
    "values, options",
    [
        ({"TILED": True, "BLOCKXSIZE": 256}, {"TILED": True, "BLOCKXSIZE": 256}),
        ({"TILED": "on", "SPARSE_OK": 0}, {"TILED": "on", "SPARSE_OK": 0}),
        ({"compress": "lzw"}, {"COMPRESS": "LZW"}),
        ({"COMPRESS": None, "ZLEVEL": None}, {"COMPRESS": None, "ZLEVEL": None}),
        ({"NUM_THREADS": "ALL_CPUS"}, {"NUM_THREADS": "ALL_CPUS"}),
    ],
)
def test_python_values_taken_as_gdal_text(values, options):
    """Python values are read as the module writes them; None is not checked."""
    assert validate("gtiff", **values).options == options


@pytest.mark.parametrize(
    "given",
    [
        {"compreß": "LZW"},
        {"COMPREſS": "LZW"},
        {"COMPRESS": "PAC\u212aBITS"},  # a Kelvin sign for the K
        {"TILED": "yeſ"},
    ],
)
def test_any_case_means_ascii_letters_only(given):
    """GDAL folds ASCII letters alone: Python's wider folding must not widen it."""
    with pytest.raises(OptionError):
        validate("GTiff", **given)


@pytest.mark.parametrize(
    "values",
    [{"BLOCKXSIZE": 1.5}, {"BLOCKXSIZE": True}, {"TILED": 2}, {"COMPRESS": {}}],
)
def test_python_values_refused(values):
    """A float for an int, a boolean for a number, a dict: each is a problem."""
    with pytest.raises(OptionError) as caught:
        validate("GTiff", **values)
    assert [p.name for p in caught.value.problems] == list(values)


def _named_otherwise():
    """(driver, kind, given name, canonical name) for aliases and name patterns."""
    cases = []
    for name in _drivers():
        for kind, table in _tables(name).items():
            for option, attrs in table.items():
                for key in ("alias", "deprecated_alias"):
                    if attrs.get(key):
                        cases.append((name, kind, attrs[key].casefold(), option))
                if "*" in option and option.count("*") == 1:
                    given = option.casefold().replace("*", "Zz9")
                    cases.append((name, kind, given, option.replace("*", "Zz9")))
    return cases


@pytest.mark.slow
def test_aliases_and_patterns_reach_canonical_names():
    """Every documented alias and every name pattern is taken, in any case."""
    cases = _named_otherwise()
    assert cases
    for name, kind, given, canonical in cases:
        checked = validate(name, kind, **{given: None})
        assert list(checked.options) == [canonical], (name, given)
        assert checked.notes and canonical in checked.notes[0]


def test_names_any_case_with_a_note():
    """A name in another case is mapped to the documented one, and said so."""
    checked = validate("GTiff", tiled="YES", Compress="Deflate")
    assert checked.options == {"TILED": "YES", "COMPRESS": "DEFLATE"}
    assert (checked.driver, checked.kind) == ("GTiff", "dataset")
    assert [n.split(" taken as ")[1].split()[0] for n in checked.notes] == [
        "TILED=YES",
        "COMPRESS=DEFLATE",
    ]


@pytest.mark.parametrize(
    "args, error",
    [
        (("GTiff", "layer"), "GTiff has no layer creation options"),
        (("GTiff", "creation"), "unknown kind of option 'creation'"),
    ],
)
def test_validate_refuses_kind(args, error):
    with pytest.raises(ValueError, match=error):
        validate(*args, X=1)


def test_validate_takes_driver_objects(driver):
    """A driver object or a name in any case; an unknown name is the module's error."""
    assert validate(driver.VectorDriver("GPKG"), "layer", fid="id").options == {
        "FID": "id"
    }
    with pytest.raises(driver.error.FormatError):
        validate("nope")


# --- which ------------------------------------------------------------------------


def _expected_writers(path, kind):
    """GDAL's own choice of output drivers, its extensions matched exactly."""
    from osgeo_utils.auxiliary.util import GetOutputDriversFor

    folded = path.casefold()
    out = []
    for name in GetOutputDriversFor(path, is_raster=kind == "raster"):
        handle = gdal.GetDriverByName(name)
        writes = ("DCAP_CREATE", "DCAP_CREATECOPY")
        if not any(handle.GetMetadataItem(item) for item in writes):
            continue
        tokens = (handle.GetMetadataItem("DMD_EXTENSIONS") or "").split()
        prefix = handle.GetMetadataItem("DMD_CONNECTION_PREFIX")
        if any(folded.endswith("." + t.casefold()) for t in tokens) or (
            prefix and folded.startswith(prefix.casefold())
        ):
            out.append(handle.ShortName)
    return out


@pytest.mark.parametrize(
    "path", ["out.png", "pts.gpkg", "dir/x.TIF", "a.shp.zip", "PG:dbname=x", "x.nc"]
)
def test_which_new_path_as_gdal_chooses(path, driver):
    """Writers by kind in GDAL's order, split by create and copy, GDAL's pick first."""
    found = which(path)
    assert found["exists"] is False
    for kind, cls in (("raster", driver.RasterDriver), ("vector", driver.VectorDriver)):
        expected = _expected_writers(path, kind)
        entry = found[kind]
        assert entry["pick"] == (expected[0] if expected else None)
        creates = [
            n
            for n in expected
            if gdal.GetDriverByName(n).GetMetadataItem("DCAP_CREATE")
        ]
        assert entry["create"] == creates
        assert entry["copy_only"] == [n for n in expected if n not in creates]
        call = f"{cls.__name__}().create("
        advice = [note for note in found["notes"] if note.startswith(call)]
        default = cls().name
        if not expected or (creates[:1] == [default] == expected[:1]):
            assert advice == []
        elif creates:
            assert advice and f"pass {cls.__name__}({creates[0]!r})" in advice[0]
        else:
            assert advice and "only by copying" in advice[0]


def test_which_existing_files(tmp_path):
    """GDAL's pick first, then every other driver that identifies the file."""
    tif = tmp_path / "a.tif"
    gdal.GetDriverByName("GTiff").Create(str(tif), 2, 2, 1)  # closed when dropped
    gpkg = tmp_path / "a.gpkg"
    ds = gdal.GetDriverByName("GPKG").Create(str(gpkg), 0, 0, 0, gdal.GDT_Unknown)
    ds.CreateLayer("pts")
    del ds
    text = tmp_path / "a.txt"
    text.write_text("no format at all\n")
    for path in (tif, gpkg, text):
        found = which(path)
        pick = gdal.IdentifyDriverEx(str(path))
        assert found["exists"] is True
        assert found["pick"] == (pick.ShortName if pick else None)
        names = [entry["name"] for entry in found["identified"]]
        assert names[:1] == ([pick.ShortName] if pick else [])
        for entry in found["identified"]:
            again = gdal.IdentifyDriverEx(str(path), allowed_drivers=[entry["name"]])
            assert again is not None and again.ShortName == entry["name"]
    assert which(tif)["identified"][0] == {"name": "GTiff", "kinds": ["raster"]}
    assert which(text)["identified"] == []


def test_which_refuses_empty_path():
    with pytest.raises(ValueError, match="empty path"):
        which("")
