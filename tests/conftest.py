"""Shared fixtures: the driver module, a stand-in for GDAL's binding, and the
command-line tool run as a separate process."""

import json
import os
import shutil
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET
from html.parser import HTMLParser
from pathlib import Path

import pytest
from osgeo import _gdal, gdal, ogr

import kiv._algos.geo.driver as driver_module
from kiv._algos.geo import geodatabase
from kiv.cli import CONFIG_ENV

HANDLE_LABEL = "GDALDriverShadow *"


def pytest_report_header(config):
    return f"GDAL {gdal.__version__}, {_gdal.GetDriverCount()} drivers registered"


def pytest_configure(config):
    # A suite started in the background of a shell without job control (`cmd &`,
    # nohup) inherits Ctrl-C ignored, and Python then keeps it ignored: the tests
    # of what Ctrl-C does need Python's own handler, here and in the processes
    # they start.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def driver():
    """The driver module under test."""
    return driver_module


class FakeHandle:
    """A driver handle of the stand-in binding: its repr shows the handle label."""

    def __init__(self, name, metadata):
        self.short_name = name
        self.metadata = dict(metadata)

    def __repr__(self):
        return f"<Swig Object of type '{HANDLE_LABEL}' at {id(self):#x}>"


class FakeGdal:
    """A stand-in for ``_gdal`` over a registry of ``FakeHandle`` drivers.

    Every call is recorded in ``calls`` as ``(function name, args)``.
    """

    def __init__(self, drivers):
        self.drivers = [FakeHandle(name, md) for name, md in drivers]
        self.calls = []

    def GetDriverCount(self):
        self.calls.append(("GetDriverCount", ()))
        return len(self.drivers)

    def GetDriver(self, i):
        self.calls.append(("GetDriver", (i,)))
        return self.drivers[i] if 0 <= i < len(self.drivers) else None

    def GetDriverByName(self, name):
        self.calls.append(("GetDriverByName", (name,)))
        return next((h for h in self.drivers if h.short_name == name), None)

    def Driver_ShortName_get(self, h):
        self.calls.append(("Driver_ShortName_get", (h,)))
        return h.short_name

    def MajorObject_GetMetadataItem(self, h, key, *domain):
        self.calls.append(("MajorObject_GetMetadataItem", (h, key, *domain)))
        return h.metadata.get(key)

    def Driver_Create(self, *args):
        self.calls.append(("Driver_Create", args))
        return ("dataset", args)


@pytest.fixture
def fake_gdal(monkeypatch):
    """Install a stand-in ``_gdal`` on the driver module; call it with the drivers.

    ``fake_gdal([("A", {"DCAP_RASTER": "YES"}), ...])`` returns the stand-in.
    """

    def install(drivers):
        fake = FakeGdal(drivers)
        monkeypatch.setattr(driver_module, "_gdal", fake)
        return fake

    return install


MEM_PREFIX = "/vsimem/kiv_"

AS_USER = pytest.mark.skipif(
    os.geteuid() == 0, reason="the superuser may write into read-only directories"
)


class Recorder:
    """Stands in for a service function: records each call, returns a sentinel."""

    def __init__(self):
        self.calls = []
        self.result = object()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class Wrapped:
    """Stands in for GeoDatabase: keeps the handle it was given."""

    made = []

    def __init__(self, handle):
        self.handle = handle
        Wrapped.made.append(self)


@pytest.fixture
def gdal_spy(monkeypatch):
    """Replace the driver module's call_gdal_fun with a Recorder."""
    spy = Recorder()
    monkeypatch.setattr(driver_module, "call_gdal_fun", spy)
    return spy


@pytest.fixture
def open_spy(monkeypatch):
    """Replace geodatabase.open_file with a Recorder."""
    spy = Recorder()
    monkeypatch.setattr(geodatabase, "open_file", spy)
    return spy


@pytest.fixture
def wrapped(monkeypatch):
    """Replace geodatabase.GeoDatabase with Wrapped; yields the list of those made."""
    real = geodatabase.GeoDatabase
    Wrapped.made = []
    monkeypatch.setattr(geodatabase, "GeoDatabase", Wrapped)
    yield Wrapped.made
    for made in Wrapped.made:
        if isinstance(made.handle, gdal.Dataset):
            real(made.handle).close()


@pytest.fixture
def vsimem_sweep():
    """Unlink the in-memory datasets a test leaves behind."""
    before = set(gdal.ReadDirRecursive("/vsimem/") or [])
    yield
    for name in set(gdal.ReadDirRecursive("/vsimem/") or []) - before:
        if not f"/vsimem/{name}".startswith(MEM_PREFIX):
            continue
        if "/" not in name:
            gdal.Unlink(f"/vsimem/{name}")
        elif name.index("/") == len(name) - 1:  # a dataset's own folder
            gdal.RmdirRecursive(f"/vsimem/{name}")


def raised_by(fun, *args):
    """The exception that ``fun(*args)`` raises."""
    with pytest.raises(Exception) as exc:
        fun(*args)
    return exc.value


def gdal_index(name):
    """Registry position of a driver, read through osgeo."""
    return next(
        i for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).ShortName == name
    )


def option_names(xml):
    """Option names of an option-list XML text, in document order."""
    return list(dict.fromkeys(o.get("name") for o in ET.fromstring(xml))) if xml else []


@pytest.fixture
def sandbox(tmp_path):
    """A folder holding a plain file "plain" and a read-only directory "locked"."""
    (tmp_path / "plain").write_text("not a directory")
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    yield tmp_path
    locked.chmod(0o755)


def leftovers(folder):
    """Everything inside a sandbox besides what the sandbox put there."""
    found = sorted(os.listdir(folder))
    return [name for name in found if name not in ("plain", "locked")] + sorted(
        os.listdir(folder / "locked")
    )


# --- small files written through GDAL itself, for the write-path tests ------------


def memory_entries():
    """Everything in GDAL's memory file system."""
    return set(gdal.ReadDirRecursive("/vsimem/") or [])


@pytest.fixture
def no_memory_left():
    """Fails the test if it leaves anything in GDAL's memory file system."""
    before = memory_entries()
    yield
    assert memory_entries() - before == set()


def registry_flag(name, key):
    """Whether a driver's capability item says YES, read through osgeo."""
    item = gdal.GetDriverByName(name).GetMetadataItem(key) or ""
    return item.upper() == "YES"


def write_points(path, driver="ESRI Shapefile", count=1):
    """A layer "pts" of ``count`` points, written by GDAL."""
    ds = gdal.GetDriverByName(driver).Create(str(path), 0, 0, 0, gdal.GDT_Unknown)
    layer = ds.CreateLayer("pts", None, ogr.wkbPoint)
    for i in range(count):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} 2)"))
        layer.CreateFeature(feature)
    ds = None


def write_raster(path, size=8, driver="GTiff", dtype=gdal.GDT_Byte):
    """A georeferenced one-band square raster filled with 7, written by GDAL."""
    ds = gdal.GetDriverByName(driver).Create(str(path), size, size, 1, dtype)
    ds.SetGeoTransform([0, 1, 0, size, 0, -1])
    ds.GetRasterBand(1).Fill(7)
    ds = None


CHROMEDRIVER = "/usr/bin/chromedriver"


@pytest.fixture(scope="session")
def browser():
    """A headless Chromium driven through the system chromedriver; skip when missing."""
    webdriver = pytest.importorskip("selenium.webdriver", reason="needs selenium")
    if not Path(CHROMEDRIVER).exists() or not (
        shutil.which("chromium") or shutil.which("chromium-browser")
    ):
        pytest.skip("chromium and chromium-driver are not installed")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu"):
        options.add_argument(arg)
    options.add_argument("--window-size=1400,1000")
    chrome = webdriver.Chrome(
        service=Service(executable_path=CHROMEDRIVER), options=options
    )
    yield chrome
    chrome.quit()


# --- the command-line tool, run as a separate process ----------------------------

WIDTH = 100  # COLUMNS given to the tool, so text output wraps the same everywhere

# GDAL's own view of its registry, read in a fresh process: this test process may
# have registered more drivers (importing osgeo.gdal_array adds NUMPY).
REGISTRY_CODE = """
import json
from osgeo import gdal
def flag(d, key):
    return (d.GetMetadataItem(key) or "").upper() == "YES"
# GDAL says which drivers update in place from 3.11 on; before, nobody knows.
published = int(gdal.VersionInfo("VERSION_NUM")) >= 3110000
out = []
for i in range(gdal.GetDriverCount()):
    d = gdal.GetDriver(i)
    out.append({
        "name": d.ShortName,
        "long_name": d.GetMetadataItem("DMD_LONGNAME") or "",
        "is_raster": flag(d, "DCAP_RASTER"),
        "is_vector": flag(d, "DCAP_VECTOR"),
        "creatable": flag(d, "DCAP_CREATE"),
        "copyable": flag(d, "DCAP_CREATECOPY"),
        "writable": flag(d, "DCAP_CREATE") or flag(d, "DCAP_CREATECOPY"),
        "updatable": flag(d, "DCAP_UPDATE") if published else None,
        "virtualio": flag(d, "DCAP_VIRTUALIO"),
    })
print(json.dumps(out))
"""


@pytest.fixture(scope="session")
def command():
    """The tool as installed beside this Python, else ``python -m kiv``."""
    script = Path(sys.executable).with_name("kiv-drivers")
    if script.is_file() and os.access(script, os.X_OK):
        return [str(script)]
    return [sys.executable, "-m", "kiv"]


@pytest.fixture(scope="session")
def tool_env():
    """This process's environment (PYTHONPATH included), without a user config."""
    env = {k: v for k, v in os.environ.items() if k != CONFIG_ENV}
    env["COLUMNS"] = str(WIDTH)
    return env


@pytest.fixture(scope="session")
def run(command, tool_env):
    """Run the tool with arguments; return the finished process (text output)."""

    def run(*args, env=None, **kwargs):
        return subprocess.run(
            [*command, *map(str, args)],
            env={**tool_env, **(env or {})},
            capture_output=True,
            text=True,
            timeout=120,
            **kwargs,
        )

    return run


@pytest.fixture(scope="session")
def registry(tool_env):
    """The drivers as GDAL itself lists them, read in a fresh process."""
    out = subprocess.run(
        [sys.executable, "-c", REGISTRY_CODE],
        env=tool_env,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout)


def ok(done):
    """The output of a run that succeeded without a word on stderr."""
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


def position_of(registry, name):
    """A driver's position in the registry."""
    return [d["name"] for d in registry].index(name)


class HtmlTags(HTMLParser):
    """Tags, ids and links of a page, and anything that would load from elsewhere."""

    def __init__(self):
        super().__init__()
        self.tags, self.ids, self.links, self.outside = [], [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.append(attrs["id"])
        if tag == "a":
            self.links.append(attrs.get("href"))
        for key in ("src", "srcset", "data", "action", "background"):
            if key in attrs:
                self.outside.append((tag, key))
        if tag in ("script", "link", "img", "iframe", "object", "embed", "base"):
            self.outside.append((tag, None))
