"""What the package's functions take for a driver: a short name or a driver object.

A short name is found as GDAL's GetDriverByName finds it; a driver object of the
driver module is asked through a handle taken fresh from the binding by its name.
Anything else, and look-alikes of a driver handle put in a driver object, are
refused with TypeError before GDAL's binding sees them: the binding follows whatever
it is given, and a made-up handle crashes it or makes it loop for ever.
"""

import ctypes
import json
import re
import subprocess
import sys

import pytest
from osgeo import _gdal, gdal

from kiv._algos.geo import driver as module
from kiv._algos.geo import gateway
from kiv._algos.geo.error import FormatError

LABEL = "<Swig Object of type 'GDALDriverShadow *' at 0x7f0000001000>"

# Look-alikes of a driver handle or of a driver object, and drivers holding them; each
# case is made in a fresh interpreter.
MAKE = """
import json, sys

from osgeo import gdal

from kiv._algos.geo import driver as module

LABEL = "<Swig Object of type 'GDALDriverShadow *' at 0x7f0000001000>"


class ReprShadow:
    def __repr__(self):
        return LABEL


class ThisProperty:
    @property
    def this(self):
        return ThisProperty()

    def __repr__(self):
        return LABEL


class MoreOfItself:
    def __getattr__(self, name):
        return MoreOfItself()

    def __repr__(self):
        return LABEL


class NameAndKind:
    name = "GTiff"
    is_vector = False
    is_raster = True
    extensions = ["tif"]
    _driver = ReprShadow()


class ClaimsToBeADriver(ReprShadow):
    @property
    def __class__(self):
        return module.Driver


class OtherName(module.Driver):
    @property
    def name(self):
        return "PNG"


def holding(handle):
    d = module.Driver("GTiff")
    d._driver = handle
    return d


def without_handle():
    d = module.Driver("GTiff")
    del d._driver
    return d


CASES = {
    "repr": ReprShadow,
    "this": ThisProperty,
    "getattr": MoreOfItself,
    "name_and_kind": NameAndKind,
    "claims_class": ClaimsToBeADriver,
    "bytes": lambda: b"GTiff",
    "position": lambda: 3,
    "holds_repr": lambda: holding(ReprShadow()),
    "holds_this": lambda: holding(ThisProperty()),
    "holds_getattr": lambda: holding(MoreOfItself()),
    "holds_nothing": without_handle,
    "holds_png": lambda: holding(gdal.GetDriverByName("PNG")),
    "other_name": lambda: OtherName("GTiff"),
}
"""

CALL = (
    MAKE
    + """
import kiv
from kiv import facts, options
from kiv.cli import _common


def raster():
    return gdal.GetDriverByName("MEM").Create("", 4, 4, 1)


calls = {
    "driver_facts": lambda x: facts.driver_facts(x)["name"],
    "option_tables": lambda x: sorted(facts.option_tables(x)),
    "metadata": lambda x: facts.metadata(x)["DMD_LONGNAME"],
    "shown_tables": lambda x: sorted(facts.shown_tables(x)),
    "diff": lambda x: facts.diff(x, "GTiff")["names"][0],
    "validate": lambda x: options.validate(x).driver,
    "DriverOptions": lambda x: options.DriverOptions(x).validate("dataset", {}).driver,
    "trial": lambda x: options.trial(x).driver,
    "resolve": lambda x: _common.resolve(_common.statistics(), x)[1].name,
    "copy": lambda x: kiv.copy(raster(), None, x).driver_name,
}
answers = {}
for function, call in calls.items():
    given = CASES[sys.argv[1]]()
    try:
        answers[function] = {"answer": call(given)}
    except Exception as exc:
        answers[function] = {"raised": type(exc).__name__, "message": str(exc)}
print(json.dumps(answers))
"""
)

REFUSED = "driver must be a short name or a driver object of kiv, not "
NO_HANDLE = "no driver handle"
FUNCTIONS = [
    "driver_facts",
    "option_tables",
    "metadata",
    "shown_tables",
    "diff",
    "validate",
    "DriverOptions",
    "trial",
    "resolve",
    "copy",
]
# case -> a fragment of the TypeError's message every function raises, or the driver
# that every function answers for (the one whose handle the object holds).
OUTCOMES = {
    "repr": REFUSED + "ReprShadow",
    "this": REFUSED + "ThisProperty",
    "getattr": REFUSED + "MoreOfItself",
    "name_and_kind": REFUSED + "NameAndKind",
    "claims_class": REFUSED + "ClaimsToBeADriver",
    "bytes": REFUSED + "bytes",
    "position": REFUSED + "int",
    "holds_repr": NO_HANDLE,
    "holds_this": NO_HANDLE,
    "holds_getattr": NO_HANDLE,
    "holds_nothing": NO_HANDLE,
    "holds_png": "PNG",
    "other_name": "GTiff",
}


def _run(code, *args, timeout=120):
    done = subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.splitlines()[-1])


def _truth(name, function):
    """What a function answers for a real driver, asked by name."""
    from kiv import facts

    truths = {
        "driver_facts": lambda: name,
        "option_tables": lambda: sorted(facts.option_tables(name)),
        "metadata": lambda: gdal.GetDriverByName(name).GetMetadataItem("DMD_LONGNAME"),
        "shown_tables": lambda: sorted(facts.shown_tables(name)),
        "diff": lambda: name,
        "validate": lambda: name,
        "DriverOptions": lambda: name,
        "trial": lambda: name,
        "resolve": lambda: name,
        "copy": lambda: name,
    }
    return truths[function]()


@pytest.mark.parametrize("case", list(OUTCOMES))
def test_look_alikes_are_refused_or_answered_soundly(case):
    """Each function refuses what is no driver with TypeError before the binding
    sees it, and answers for a driver object from the handle GDAL gives for its
    name: never a crash, a hang or an answer mixing two drivers."""
    got = _run(CALL, case)
    expected = OUTCOMES[case]
    assert list(got) == FUNCTIONS
    for function, outcome in got.items():
        if expected in ("PNG", "GTiff"):
            assert outcome == {"answer": _truth(expected, function)}, function
        else:
            assert outcome["raised"] == "TypeError", (function, outcome)
            assert expected in outcome["message"], (function, outcome)


# --- names --------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["gtiff", "GTIFF", "esri shapefile", "pNg"])
def test_names_in_any_case_find_the_driver_gdal_finds(name):
    expected = gdal.GetDriverByName(name).ShortName
    found = gateway.find_driver(name)
    assert type(found) is module.Driver and found.name == expected
    assert gateway.driver_name(name) == expected


@pytest.mark.parametrize(
    "name",
    [
        "\u212aML",  # the Kelvin sign: Python's lower() makes it k, GDAL does not
        "GTiff\0junk",  # GDAL would read GTiff
        "GTiff ",
        "",
        "GTif",  # a prefix of a driver's name is not that driver
    ],
)
def test_names_gdal_does_not_find_are_refused_as_the_registry_refuses_them(name):
    """FormatError in the registry lookup's words, for every function that takes a
    driver; a name holding NUL never reaches GDAL, which would cut it."""
    from kiv import facts, options

    if "\0" not in name:
        assert gdal.GetDriverByName(name) is None
    shown = name.replace("\0", "\\x00")
    for call in (
        gateway.find_driver,
        gateway.driver_handle,
        facts.metadata,
        facts.driver_facts,
        options.validate,
        options.DriverOptions,
        options.trial,
    ):
        with pytest.raises(FormatError, match="^" + re.escape(f'"{shown}" is not')):
            call(name)


def test_a_name_makes_one_driver_not_a_registry_snapshot(monkeypatch):
    """Looking a name up reads no other driver: no DriveStatistics is made."""
    from kiv import options

    def refuse(*args):
        raise AssertionError("a registry snapshot was made")

    monkeypatch.setattr(module, "DriveStatistics", refuse)
    assert options.validate("gtiff", compress="lzw").driver == "GTiff"
    assert options.DriverOptions("GPKG").canonical("layer", "geometry_name")
    assert gateway.find_driver("PNG").name == "PNG"


@pytest.mark.parametrize(
    "cls", [module.Driver, module.RasterDriver, module.VectorDriver]
)
def test_driver_objects_of_every_class_are_taken_as_they_are(cls):
    d = cls("GPKG")
    assert gateway.find_driver(d) is d
    assert gateway.metadata(d) == dict(gdal.GetDriverByName("GPKG").GetMetadata_Dict())


def test_a_str_subclass_is_read_as_its_text():
    class Lying(str):
        def __contains__(self, item):
            return False

        def __str__(self):
            return "PNG"

    assert gateway.driver_name(Lying("gtiff")) == "GTiff"
    with pytest.raises(FormatError):
        gateway.find_driver(Lying("GTiff\0"))


def test_held_deregistered_driver_still_answers():
    """A driver object held across its deregistration is asked through the handle
    it holds, which the binding made; once no handle of the binding's own is held,
    it is refused."""
    code = """
import json
from osgeo import gdal
import kiv._algos.geo.driver as m
from kiv import facts
d = m.Driver("PNG")
gdal.GetDriverByName("PNG").Deregister()
answer = [facts.driver_facts(d)["name"], facts.metadata(d)["DMD_EXTENSIONS"]]
class Handle:
    def __init__(self, inner):
        self.this = inner
d._driver = Handle(d._driver)  # the binding reads it, but it is not the binding's
try:
    facts.metadata(d)
except ValueError as exc:
    answer.append(str(exc))
print(json.dumps(answer))
"""
    assert _run(code) == [
        "PNG",
        gdal.GetDriverByName("PNG").GetMetadataItem("DMD_EXTENSIONS"),
        "the driver PNG is no longer registered with GDAL",
    ]


# --- GDAL's rules -------------------------------------------------------------------

_lib = ctypes.CDLL(_gdal.__file__)  # its symbols resolve in the GDAL it links
_lib.CPLTestBool.restype = ctypes.c_int
_lib.CPLTestBool.argtypes = [ctypes.c_char_p]


@pytest.mark.parametrize(
    "text",
    [
        "YES",
        "yes",
        "Yes",
        "NO",
        "no",
        "TRUE",
        "False",
        "ON",
        "off",
        "1",
        "0",
        "",
        " NO",
        "NO ",
        "maybe",
        "n\u00f6",
        "\uff2e\uff2f",
        "2",
    ],
)
def test_flags_read_as_gdal_reads_them(text):
    """is_true is GDAL's CPLTestBool, asked of GDAL itself."""
    assert gateway.is_true(text) is bool(_lib.CPLTestBool(text.encode("utf-8")))


def test_an_absent_flag_is_not_set():
    assert gateway.is_true(None) is False
    assert gateway.flag("GTiff", "KIV_NO_SUCH_ITEM") is False
    assert gateway.metadata_item("GTiff", "KIV_NO_SUCH_ITEM") is None


def test_flags_of_a_driver_are_gdal_s():
    items = gdal.GetDriverByName("GPKG").GetMetadata_Dict()
    for key in ("DCAP_RASTER", "DCAP_VECTOR", "DCAP_CREATE", "DCAP_UPDATE"):
        said = items.get(key)
        assert gateway.flag("gpkg", key) is (
            said is not None and bool(_lib.CPLTestBool(said.encode()))
        )


def test_version_comparison_is_against_the_installed_gdal():
    number = int(gdal.VersionInfo("VERSION_NUM"))
    major, minor, patch = (
        number // 1_000_000,
        number // 10_000 % 100,
        number // 100 % 100,
    )
    assert gateway.gdal_version_at_least(major, minor, patch)
    assert gateway.gdal_version_at_least(major, minor)
    assert gateway.gdal_version_at_least(major - 1, 99)
    assert not gateway.gdal_version_at_least(major, minor, patch + 1)
    assert not gateway.gdal_version_at_least(major, minor + 1)
