"""``kiv.paths.which`` on what GDAL must not open, on network paths, and on new paths
as GDAL's tools choose for them; each hostile case also in a fresh interpreter."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import zipfile

import pytest
from osgeo import gdal

from kiv import paths
from kiv.options import which


def _fresh(code, *args, timeout=60):
    """Run code in a new interpreter; return its result (JSON on stdout) and stderr."""
    done = subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


WHICH = """
import json, sys
from kiv import which
try:
    print(json.dumps(which(sys.argv[1])))
except OSError as exc:
    print(json.dumps({"error": type(exc).__name__, "message": str(exc)}))
"""


def _special(tmp_path, what):
    """A path whose identification would make GDAL read a pipe or a socket."""
    if what == "socket":
        path = tmp_path / "s.tif"
        server = socket.socket(socket.AF_UNIX)
        server.bind(str(path))
        return path, str(path)
    names = {"fifo": "f.tif", "sidecar": "a.tif.aux.xml", "folder": "d/x.shp"}
    fifo = tmp_path / names[what]
    fifo.parent.mkdir(exist_ok=True)
    os.mkfifo(fifo)
    if what == "sidecar":
        gdal.GetDriverByName("GTiff").Create(str(tmp_path / "a.tif"), 2, 2, 1)
        return tmp_path / "a.tif", "FIFO"
    if what == "folder":
        return fifo.parent, "FIFO"
    return fifo, "FIFO"


@pytest.mark.parametrize("what", ["fifo", "socket", "sidecar", "folder"])
def test_pipes_and_sockets_are_never_opened(tmp_path, what):
    """Answered at once from the file's type; GDAL would wait on a pipe for ever."""
    path, word = _special(tmp_path, what)
    found, stderr = _fresh(WHICH, path, timeout=30)
    assert found == which(path)
    assert (found["exists"], found["pick"], found["identified"]) == (True, None, [])
    assert len(found["notes"]) == 1 and str(path) in found["notes"][0]
    assert ("named pipe" if word == "FIFO" else "socket") in found["notes"][0]
    assert stderr == ""


@pytest.fixture
def silent_server():
    """A local server that accepts connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    yield server.getsockname()[1]
    server.close()


def _closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.mark.parametrize("server", ["silent", "closed"])
def test_network_paths_time_out_and_say_why(run, silent_server, server):
    """GDAL's own time limits, and its message as the answer, never on stderr."""
    port = silent_server if server == "silent" else _closed_port()
    path = f"/vsicurl/http://127.0.0.1:{port}/x.tif"
    start = time.monotonic()
    found, stderr = _fresh(WHICH, path, timeout=90)
    limit = int(paths.NETWORK_SETTINGS["GDAL_HTTP_TIMEOUT"])
    assert time.monotonic() - start < limit + 20
    assert found["error"] == "ConnectionError" and path in found["message"]
    assert stderr == ""
    if server == "closed":  # the tool: one line, exit 1
        done = run("which", path)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.count("\n") == 1 and path in done.stderr


def test_network_settings_hold_for_the_call_only(monkeypatch):
    """Set while GDAL reads the path, then as they were; the user's own stay."""
    monkeypatch.setenv("GDAL_HTTP_TIMEOUT", "3")
    seen = {}

    def stat(path):
        seen.update({k: gdal.GetConfigOption(k) for k in paths.NETWORK_SETTINGS})

    monkeypatch.setattr(gdal, "VSIStatL", stat)
    with pytest.raises(ConnectionError):  # no answer is no new file
        which(f"/vsicurl/http://127.0.0.1:{_closed_port()}/x.tif")
    assert seen == {**paths.NETWORK_SETTINGS, "GDAL_HTTP_TIMEOUT": "3"}
    assert gdal.GetThreadLocalConfigOption("GDAL_HTTP_MAX_RETRY") is None


def _tool_pick(path, kind):
    """The driver GDAL's own translation writes a path with when told no format."""
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        if kind == "raster":
            source = gdal.GetDriverByName("MEM").Create("", 2, 2, 1)
            out = gdal.Translate(path, source)
        else:
            source = gdal.GetDriverByName("Memory").Create("", 0, 0, 0)
            source.CreateLayer("pts")
            out = gdal.VectorTranslate(path, source)
    except RuntimeError:  # the binding's exceptions mode
        out = None
    finally:
        gdal.PopErrorHandler()
    return out.GetDriver().ShortName if out is not None else None


@pytest.mark.parametrize(
    "path, extension",
    [
        ("newnoext", ""),
        ("dir/newnoext", ""),
        ("gpkg", ""),
        ("out.d/foo", ""),
        ("new.mvt.gz", "gz"),
        ("x.TIF", "TIF"),
        ("a.shp.zip", "shp.zip"),
        ("shp.zip", "zip"),
    ],
)
def test_new_paths_as_gdal_tools_choose(path, extension, tmp_path, monkeypatch):
    """The last extension counts (.shp.zip is one); none: the tools' defaults."""
    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    found = which(path)
    assert found["extension"] == extension and found["prefixes"] == []
    for kind in ("raster", "vector"):
        pick = found[kind]["pick"]
        head, _, name = path.rpartition("/")  # a file of its own for each kind
        assert pick == _tool_pick(os.path.join(head, f"{kind}-{name}"), kind)
        writers = found[kind]["create"] + found[kind]["copy_only"]
        assert (pick is None) == (pick not in writers)
    if not extension:
        assert any("has no extension" in note for note in found["notes"])


def test_connection_text_names_the_prefix(run, tmp_path):
    """A connection text is a prefix in JSON, text and HTML, never an extension."""
    prefixed = [
        (h.GetMetadataItem("DMD_CONNECTION_PREFIX"), h.ShortName)
        for h in map(gdal.GetDriver, range(gdal.GetDriverCount()))
        if h.GetMetadataItem("DMD_CONNECTION_PREFIX")
        and (h.GetMetadataItem("DCAP_CREATE") or h.GetMetadataItem("DCAP_CREATECOPY"))
    ]
    if not prefixed:
        pytest.skip("no writing driver takes a connection prefix here")
    prefix, name = prefixed[0]
    path = prefix + "dbname=x.y"
    found = which(path)
    assert prefix in found["prefixes"]
    assert (
        name
        in found["raster"]["create"]
        + found["vector"]["create"]
        + found["raster"]["copy_only"]
        + found["vector"]["copy_only"]
    )
    text = run("which", path).stdout
    assert text.splitlines()[0].endswith(f"take the `{prefix}` connection prefix:")
    page = tmp_path / "p.html"
    run("which", path, "--html", page)
    assert f"take the `{prefix}` connection prefix" in page.read_text()


def test_kinds_are_what_the_file_opens_as(tmp_path):
    """A GeoPackage of one kind only is that kind, though GPKG reads both."""
    vector = tmp_path / "v.gpkg"
    ds = gdal.GetDriverByName("GPKG").Create(str(vector), 0, 0, 0, gdal.GDT_Unknown)
    ds.CreateLayer("pts")
    ds = None
    raster = tmp_path / "r.gpkg"
    ds = gdal.GetDriverByName("GPKG").Create(str(raster), 2, 2, 1)
    ds.SetGeoTransform([0, 1, 0, 0, 0, -1])
    ds = None
    assert which(vector)["identified"][0] == {"name": "GPKG", "kinds": ["vector"]}
    assert which(raster)["identified"][0] == {"name": "GPKG", "kinds": ["raster"]}


def _bytes_of(path):
    f = gdal.VSIFOpenL(path, "rb")
    try:
        return bytes(gdal.VSIFReadL(1, 10**6, f))
    finally:
        gdal.VSIFCloseL(f)


def test_hints_for_archives_and_missing_folders(tmp_path):
    """A zip of a dataset: the /vsizip/ path to try; a new path in no folder."""
    tif = "/vsimem/hint/in.tif"
    gdal.GetDriverByName("GTiff").Create(tif, 2, 2, 1)
    archive = tmp_path / "data.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("sub/in.tif", _bytes_of(tif))
    gdal.Unlink(tif)
    found = which(archive)
    inside = f"/vsizip/{archive}/sub/in.tif"
    # The archive of one dataset opens as that dataset: the hint is the archive.
    assert found["identified"] == [] and f"/vsizip/{archive}" in found["notes"][-1]
    assert which(f"/vsizip/{archive}")["pick"] == which(inside)["pick"] == "GTiff"
    missing = tmp_path / "no" / "out.tif"
    assert f"{tmp_path / 'no'} does not exist" in " ".join(which(missing)["notes"])


def test_drivers_deregistered_while_read(monkeypatch):
    """A driver gone from the registry while which() reads it is left out."""
    real = gdal.GetDriver
    gone = real(0).ShortName
    monkeypatch.setattr(gdal, "GetDriver", lambda i: None if i == 0 else real(i))
    found = which("out.vrt")
    assert gone not in json.dumps(found)


def test_held_deregistered_driver_still_validates():
    """A driver object held across its deregistration is checked as before."""
    code = """
import json
from osgeo import gdal
import kiv._algos.geo.driver as m
from kiv import validate
d = m.Driver("PNG")
gdal.GetDriverByName("PNG").Deregister()
print(json.dumps(validate(d, zlevel=3).options))
"""
    assert _fresh(code)[0] == {"ZLEVEL": 3}


def test_threads_reading_drivers_agree():
    """Reading drivers from several threads at once (nothing changing GDAL's driver
    metadata or registry meanwhile) gives each thread the same answers."""
    import kiv

    expected = (
        [d.name for d in kiv.DriveStatistics().rasters],
        which("out.gpkg"),
        kiv.validate("GTiff", compress="lzw").options,
    )
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(
                    (
                        [d.name for d in kiv.DriveStatistics().rasters],
                        which("out.gpkg"),
                        kiv.validate("GTiff", compress="lzw").options,
                    )
                )
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == [expected] * 20
