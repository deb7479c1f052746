"""kiv.options against the real GDAL: option values checked, drivers for a path."""

import ctypes
import json
import pickle
import subprocess
import sys

import pytest
from osgeo import _gdal, gdal

from kiv import facts
from kiv._algos.geo.base import ErrorCapture
from kiv._algos.geo.fatal_options import refused_value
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
    return facts.option_tables(name)


SAMPLES = ["abc", "1", "-1", "0", "+7", "1-2", "YES", "off", "1.5", "1e3", "", " 5"]
# Texts GDAL's number reading takes whole, and text longer in bytes than letters.
ODD = ["nan(1)", "1.#INF", "-1.#IND", "0x1p3", "inf", "1e", "é" * 3]


def _samples(attrs):
    values = SAMPLES + ODD
    for value in attrs.get("value") or ():
        value = value or ""  # a value element without text (GDAL matches nothing to it)
        values += [value.casefold(), value.upper(), value + "x"]
    if "maxsize" in attrs:
        size = int(attrs["maxsize"])
        values += ["x" * size, "x" * (size + 1), "é" * size, "é" * (size // 2 + 1)]
    for key in ("min", "max"):
        if key in attrs:
            bound = float(attrs[key])
            values += [attrs[key], f"{bound - 1:g}", f"{bound + 1:g}"]
    return values


def _kiv_verdict(name, kind, option, value):
    """("refused" | "noted" | "taken") for one option as kiv checks it."""
    try:
        checked = validate(name, kind, **{option: value})
    except OptionError:
        return "refused"
    return "noted" if any(option in note for note in checked.notes) else "taken"


@pytest.mark.slow
def test_verdict_is_gdals_over_every_documented_option():
    """Over every driver's dataset creation options, and odd values: kiv refuses
    nothing GDAL's own check takes, and everything GDAL refuses kiv refuses or
    takes with a note that says why."""
    stricter, silent, refusals = [], [], 0
    for name in _drivers():
        table = _tables(name).get("dataset") or {}
        for option in [n for n in table if "*" not in n]:
            for value in _samples(table[option]):
                kiv = _kiv_verdict(name, "dataset", option, value)
                takes = gdal_takes(name, option, value)
                refusals += kiv == "refused"
                # A value GDAL's check takes but the driver ends the process for
                # is refused on purpose.
                deadly = refused_value(name, option, str(value)) is not None
                if kiv == "refused" and takes and not deadly:
                    stricter.append((name, option, value))
                if kiv == "taken" and not takes:
                    silent.append((name, option, value))
    assert refusals > 0
    assert stricter == []
    assert silent == []


def _documented(kind, type_):
    """(driver, option) of the first option of that kind and type, or skip."""
    for name in _drivers():
        for option, attrs in (_tables(name).get(kind) or {}).items():
            if attrs.get("type") == type_ and "*" not in option:
                return name, option
    pytest.skip(f"no driver documents a {type_} {kind} option")


@pytest.mark.parametrize(
    "name, option, value, outcome",
    [
        ("GTiff", "MAX_Z_ERROR", "nan(1)", "taken"),
        ("GTiff", "MAX_Z_ERROR", "1.#INF", "taken"),
        ("GTiff", "ZLEVEL", "nan(1)", "refused"),
        ("GTiff", "@COMPRESS", "LZW", "noted"),
        ("GTiff", "@COMPRESS", "FOO", "refused"),
        ("GTiff", "@NO_SUCH_OPTION", "1", "noted"),
        ("GPKG", "APPEND_SUBDATASET", "maybe", "noted"),
        ("NITF", "BLOCKA_BLANKS_", "1", "taken"),
        ("NITF", "blocka_blanks_01", "1", "noted"),
        ("GTiff", "TILED", "1", "noted"),
        ("GTiff", "VALIDATE_OPEN_OPTIONS", "x", "noted"),
        ("LIBKML", "A_BALLOONSTYLE_TEXT", "x", None),
    ],
)
def test_odd_names_and_values_as_gdal_checks_them(name, option, value, outcome):
    """The cases where kiv's own rules used to part from GDAL's check: kiv refuses
    just what GDAL refuses, save what it takes on purpose with a note."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"no {name} driver here")
    kiv = _kiv_verdict(name, "dataset", option, value)
    takes = gdal_takes(name, option, value)
    assert kiv == ("refused" if not takes and kiv != "noted" else kiv)
    if outcome is not None and (outcome == "refused") is (not takes):
        assert kiv == outcome


def test_text_size_counted_in_utf8_bytes():
    """GDAL measures a text option's maxsize in bytes of UTF-8."""
    for name in _drivers():
        for option, attrs in (_tables(name).get("dataset") or {}).items():
            if (
                attrs.get("maxsize")
                and int(attrs["maxsize"]) >= 2
                and "*" not in option
            ):
                size = int(attrs["maxsize"])
                break
        else:
            continue
        break
    else:
        pytest.skip("no driver documents a text option with a maximum size")
    fits, too_long = "é" * (size // 2), "é" * (size // 2 + 1)
    assert gdal_takes(name, option, fits) and not gdal_takes(name, option, too_long)
    assert validate(name, **{option: fits}).options == {option: fits}
    with pytest.raises(OptionError) as caught:
        validate(name, **{option: too_long})
    assert "bytes" in caught.value.problems[0].expected


def test_boolean_1_0_taken_with_a_note_not_advertised():
    """GDAL's check warns of 1/0 for a boolean: taken, with a note to write YES/NO."""
    name, option = _documented("dataset", "boolean")
    for value, word in (("1", "YES"), ("0", "NO")):
        checked = validate(name, **{option: value})
        assert checked.options == {option: value}
        [note] = checked.notes
        assert f"write {word}" in note
    with pytest.raises(OptionError) as caught:
        validate(name, **{option: "maybe"})
    assert "1/0" not in caught.value.problems[0].expected


def _with_overviews(path):
    ds = gdal.GetDriverByName("GTiff").Create(path, 64, 64, 1)
    ds.BuildOverviews("NEAREST", [2, 4])
    del ds


@pytest.mark.parametrize(
    "values, notes",
    [
        ({"OVERVIEW_LEVEL": "0"}, 0),
        ({"overview_level": "1only"}, 1),
        ({"OVERVIEW_LEVEL": "NONE"}, 0),
        ({"OVERVIEW_LEVEL": "abc"}, 1),
        ({"VALIDATE_OPEN_OPTIONS": "NO", "NO_SUCH_OPTION": "1"}, 1),
        ({"@NO_SUCH_OPTION": "1"}, 1),
    ],
)
def test_open_options_gdal_handles_for_every_driver(values, notes):
    """OVERVIEW_LEVEL and VALIDATE_OPEN_OPTIONS are taken on every raster driver,
    and GDAL opens with them without a word."""
    for name in ("GTiff", "PNG"):
        checked = validate(name, "open", **values)
        assert len(checked.notes) == notes, checked.notes
    given = [f"{k}={v}" for k, v in checked.options.items()]
    path = "/vsimem/kiv_overviews.tif"
    _with_overviews(path)
    try:
        with ErrorCapture() as log:
            ds = gdal.OpenEx(path, open_options=given)
        assert ds is not None and log.records == []
    finally:
        gdal.Unlink(path)


def test_unknown_open_option_refused_where_gdal_warns():
    with pytest.raises(OptionError):
        validate("GTiff", "open", NO_SUCH_OPTION="1")


# An option list with a value element without text, as some drivers publish (GDAL
# 3.13's MBTiles ELEVATION_TYPE, whose default is the empty text), set in a fresh
# process on the first raster driver that keeps the list given to it; kiv's answer
# and GDAL's own for each value come back as JSON.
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
    "values, taken",
    [
        ({"TILED": True, "BLOCKXSIZE": 256}, {"TILED": True, "BLOCKXSIZE": 256}),
        ({"TILED": "on", "SPARSE_OK": 0}, {"TILED": "on", "SPARSE_OK": 0}),
        ({"compress": "lzw"}, {"COMPRESS": "LZW"}),
        ({"COMPRESS": None, "ZLEVEL": None}, {"COMPRESS": None, "ZLEVEL": None}),
        ({"NUM_THREADS": "ALL_CPUS"}, {"NUM_THREADS": "ALL_CPUS"}),
    ],
)
def test_python_values_taken_as_gdal_text(values, taken):
    """Python values are read as the module writes them; None is not checked."""
    assert validate("gtiff", **values).options == taken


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


@pytest.mark.parametrize(
    "given",
    [
        {"options": ["@COMPRESS=LZW", "tiled=YES"]},
        {"options": {"@COMPRESS": "LZW"}, "tiled": "YES"},
    ],
)
def test_validate_takes_options_as_a_mapping_or_gdals_list(given):
    """Names no keyword can give (an @ name, or one of validate's own parameters)
    go through options=, alone or with keywords, as trial takes them."""
    checked = validate("GTiff", **given)
    assert checked.options == {"@COMPRESS": "LZW", "TILED": "YES"}


@pytest.mark.parametrize(
    "given, error, words",
    [
        ({"options": "COMPRESS=LZW"}, TypeError, "str"),
        ({"options": ["COMPRESS"]}, ValueError, "NAME=VALUE"),
        ({"options": {"compress": "LZW"}, "COMPRESS": "LZW"}, ValueError, "twice"),
        ({"options": {"ZLEVEL": "abc"}}, OptionError, "ZLEVEL=abc"),
    ],
)
def test_validate_options_refused_as_trial_refuses_them(given, error, words):
    with pytest.raises(error, match=words):
        validate("GTiff", **given)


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


def test_without_gdals_library_kiv_rules_alone(monkeypatch):
    """Where GDAL's C functions are out of reach, kiv's own rules read the same
    odd values and names as GDAL does."""
    from kiv._algos.geo import gdal_api

    def unreachable():
        raise OSError("not here")

    monkeypatch.setattr(gdal_api, "library", unreachable)
    for value in ("nan(1)", "1.#INF", "-1.#IND", "0x1p3", " 5", "inf"):
        assert validate("GTiff", MAX_Z_ERROR=value).options == {"MAX_Z_ERROR": value}
    for value in ("1e", "1,5", "abc"):
        with pytest.raises(OptionError):
            validate("GTiff", MAX_Z_ERROR=value)
    [note] = validate("GTiff", TILED="1").notes
    assert "write YES" in note
    assert validate("GPKG", APPEND_SUBDATASET="maybe").notes
