"""Loading the driver module: the service names it imports and what it defines."""

import os
import subprocess
import sys
import textwrap

import pytest

from kiv._algos.geo import base

SERVICE_NAMES = [
    "error",
    "gdata",
    "dtypes",
    "call_gdal_fun",
    "xet",
    "env",
    "mem_temp_path",
    "_gdal",
]
DEFINED_NAMES = [
    "_to_driver_shadow_",
    "read_xml_to_dict",
    "Driver",
    "RasterDriver",
    "VectorDriver",
    "DriveStatistics",
]


def run_python(code):
    """Run ``code`` in a fresh interpreter that imports the same kiv package."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_module_names_in_load_order(driver):
    """The service names come first, in import order, then the module's own names."""
    names = [n for n in vars(driver) if n in SERVICE_NAMES + DEFINED_NAMES]
    assert names == SERVICE_NAMES + DEFINED_NAMES
    for name in SERVICE_NAMES:
        assert getattr(driver, name) is getattr(base, name)


def test_module_subclasses_derive_from_driver(driver):
    """RasterDriver and VectorDriver derive directly from Driver."""
    assert driver.RasterDriver.__mro__[1] is driver.Driver
    assert driver.VectorDriver.__mro__[1] is driver.Driver


def test_module_service_names_are_looked_up_at_each_use(driver, monkeypatch, fake_gdal):
    """Replacing a service name on the module takes effect at the next call."""
    real = driver.Driver("GTiff")
    fake = fake_gdal([("GTiff", {"DMD_LONGNAME": "stand-in"})])
    assert driver.Driver("GTiff")._driver is fake.drivers[0]
    monkeypatch.undo()
    assert driver.Driver("GTiff").long_name == real.long_name == "GeoTIFF"


def test_module_load_fails_without_a_service_name():
    """A service name missing from base makes loading the driver module fail."""
    result = run_python("""
        import kiv._algos.geo.base as base
        del base.mem_temp_path
        try:
            import kiv._algos.geo.driver
        except ImportError as exc:
            cause = exc.__cause__ or exc
            print(type(cause).__name__ + ":", cause)
    """)
    assert result.stdout.startswith(
        "ImportError: cannot import name 'mem_temp_path' from 'kiv._algos.geo.base'"
    ), (result.stdout, result.stderr)


def test_module_load_calls_neither_gdal_nor_configuration():
    """Loading touches no attribute of the binding or of the configuration."""
    result = run_python("""
        import kiv._algos.geo.base as base

        touched = []

        class Tracer:
            def __init__(self, label):
                self.label = label

            def __getattr__(self, name):
                touched.append((self.label, name))
                raise AttributeError(name)

        base._gdal, base.env = Tracer("_gdal"), Tracer("env")
        import kiv._algos.geo.driver as driver
        assert driver._gdal is base._gdal and driver.env is base.env
        print("touched:", touched)
    """)
    assert result.stdout.strip() == "touched: []", result.stderr


@pytest.mark.parametrize(
    ("module", "name", "use"),
    [
        ("geodatabase", "open_file", lambda d: d.Driver("GTiff").open("x.tif")),
        (
            "geodatabase",
            "GeoDatabase",
            lambda d: d.RasterDriver().create(None, 1, 1, 1),
        ),
        ("base", "get_sel", lambda d: d.DriveStatistics()._repr_html_()),
    ],
)
def test_member_import_fails_as_from_import_does(
    driver, monkeypatch, module, name, use
):
    """A sibling name missing at call time raises what `from ... import` raises."""
    import importlib

    monkeypatch.delattr(importlib.import_module(f"kiv._algos.geo.{module}"), name)
    with pytest.raises(ImportError) as expected:
        exec(f"from kiv._algos.geo.{module} import {name}", {})
    with pytest.raises(ImportError) as got:
        use(driver)
    assert str(got.value) == str(expected.value)
    assert (got.value.name, got.value.path) == (
        expected.value.name,
        expected.value.path,
    )


def test_missing_binding_is_said_in_one_line():
    """Without GDAL's binding, the import and the tool each fail with one clear line."""
    hide = (
        "import sys, importlib.abc\n"
        "class Hide(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'osgeo' or name.startswith('osgeo.'):\n"
        "            raise ModuleNotFoundError(name)\n"
        "sys.meta_path.insert(0, Hide())\n"
        "for m in [m for m in sys.modules if m.startswith('osgeo')]:\n"
        "    del sys.modules[m]\n"
    )
    imported = run_python(hide + "import kiv._algos.geo.driver")
    assert imported.returncode == 1
    assert imported.stderr.strip().splitlines()[-1] == (
        "ImportError: kiv needs GDAL's Python binding (osgeo), which is not installed: "
        "install Debian's python3-gdal, or with pip the GDAL package built for the "
        "installed libgdal"
    )
    tool = run_python(hide + "from kiv.cli import main; sys.exit(main(['list']))")
    assert tool.returncode == 1
    assert tool.stderr.count("\n") == 1
    assert tool.stderr.startswith("kiv-drivers: error: kiv needs GDAL's Python binding")
