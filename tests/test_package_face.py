"""What ``import kiv`` gives: the everyday names, loaded only when first used."""

import importlib.util
import json
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import kiv
import kiv._algos.geo.driver as driver_module

DRIVER_NAMES = ["Driver", "RasterDriver", "VectorDriver", "DriveStatistics"]
OPTION_NAMES = ["validate", "which", "trial", "Trial"]
WRITE_NAMES = ["create", "copy"]
OPEN_NAMES = ["open"]
ADVICE_NAMES = ["advise", "Advice"]
ERROR_NAMES = [
    "KivError",
    "OptionError",
    "ConfigError",
    "FormatError",
    "GDALError",
    "GDALWarning",
    "MissingFolderError",
    "ReadOnlyError",
    "CopyCancelled",
]

LOADED_CODE = """
import json, sys
before = set(sys.modules)
{code}
new = sorted(set(sys.modules) - before)
print(json.dumps([m for m in new if m.startswith(("osgeo", "kiv."))]))
"""


def _loaded_by(code):
    """The GDAL and kiv submodules that running ``code`` loads in a fresh process."""
    done = subprocess.run(
        [sys.executable, "-c", LOADED_CODE.format(code=code)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def test_import_loads_nothing_more():
    """``import kiv`` loads neither GDAL's binding nor any part of the package."""
    assert _loaded_by("import kiv; kiv.__version__; dir(kiv)") == []


def test_first_use_loads_the_driver_module():
    """The first driver name loads the driver module (and GDAL's binding)."""
    loaded = _loaded_by("from kiv import Driver")
    assert "kiv._algos.geo.driver" in loaded and "osgeo._gdal" in loaded
    assert "kiv.options" not in loaded


@pytest.mark.parametrize("name", DRIVER_NAMES)
def test_driver_names_are_the_modules_own(name):
    assert getattr(kiv, name) is getattr(driver_module, name)


@pytest.mark.parametrize("name", OPTION_NAMES)
def test_option_names_are_kiv_options_own(name):
    if importlib.util.find_spec("kiv.options") is None:
        pytest.skip("kiv.options is not there yet")
    options = importlib.import_module("kiv.options")
    assert getattr(kiv, name) is getattr(options, name)


@pytest.mark.parametrize("name", WRITE_NAMES)
def test_write_names_are_kiv_write_own(name):
    write = importlib.import_module("kiv.write")
    assert getattr(kiv, name) is getattr(write, name)


@pytest.mark.parametrize("name", OPEN_NAMES)
def test_open_names_are_kiv_opening_own(name):
    opening = importlib.import_module("kiv.opening")
    assert getattr(kiv, name) is getattr(opening, name)


def test_advice_names_are_kiv_advise_own_and_advise_stays_callable():
    """``kiv.advise`` is one callable object however it is reached (the module
    ``kiv.advise``, callable, whose attribute ``advise`` is itself)."""
    code = (
        "import kiv; f = kiv.advise; from kiv.advise import Advice; "
        "import kiv.advise as m; "
        "import inspect; "
        "print(kiv.Advice is m.Advice, f is m.advise is m is kiv.advise, "
        "callable(kiv.advise), 'goal' in inspect.signature(kiv.advise).parameters)"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert done.stdout.split() == ["True", "True", "True", "True"]
    assert _loaded_by("import kiv; kiv.Advice") == [
        "kiv._advise",
        "kiv._advise.advice",
        "kiv._advise.rows",
        "kiv.advise",
    ]


@pytest.mark.parametrize("name", ERROR_NAMES)
def test_error_names_are_kiv_errors_own_and_kiv_errors(name):
    errors = importlib.import_module("kiv.errors")
    cls = getattr(kiv, name)
    assert cls is getattr(errors, name) and kiv.errors is errors
    root = Warning if name == "GDALWarning" else errors.KivError
    assert issubclass(cls, root)


def test_errors_are_also_the_builtin_a_caller_expects():
    from kiv import errors

    pairs = [
        (errors.OptionError, ValueError),
        (errors.ConfigError, ValueError),
        (errors.GDALError, RuntimeError),
        (errors.MissingFolderError, FileNotFoundError),
        (errors.ReadOnlyError, PermissionError),
        (errors.CopyCancelled, errors.GDALError),
    ]
    for cls, builtin in pairs:
        assert issubclass(cls, builtin), cls
    assert _loaded_by("import kiv.errors") == [
        "kiv._algos",
        "kiv._algos.geo",
        "kiv._algos.geo.error",
        "kiv.errors",
    ]


def test_all_and_dir_list_the_names():
    names = [
        *DRIVER_NAMES,
        *OPTION_NAMES,
        *WRITE_NAMES,
        *OPEN_NAMES,
        *ADVICE_NAMES,
        *ERROR_NAMES,
    ]
    assert set(kiv.__all__) == {*names, "errors", "__version__"}
    assert set(names) <= set(dir(kiv))


def test_version_is_the_projects():
    project = tomllib.loads(
        (Path(__file__).parents[1] / "pyproject.toml").read_text(encoding="utf-8")
    )
    assert kiv.__version__ == project["project"]["version"]


def test_unknown_name_fails_as_usual():
    with pytest.raises(AttributeError, match="^module 'kiv' has no attribute 'Nope'$"):
        kiv.Nope  # noqa: B018
    assert not hasattr(kiv, "driver")
    with pytest.raises(ImportError, match="cannot import name 'Nope' from 'kiv'"):
        exec("from kiv import Nope", {})
