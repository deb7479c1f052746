"""kiv.open on the real GDAL: the format found as GDAL finds it, read-only unless
asked, open options checked, and sources GDAL would wait on refused before it reads."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import warnings
import zipfile

import pytest
from osgeo import gdal, ogr, osr

import kiv
from kiv import errors
from kiv._algos.geo import geodatabase
from kiv._algos.geo.geodatabase import GeoDatabase


def write_raster(path, size=4):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), size, size, 1)
    ds.SetGeoTransform([100, 2, 0, 200, 0, -2])
    ds.GetRasterBand(1).Fill(7)
    ds = None


def write_points(path, driver="GPKG", layer="pts", count=2):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds = gdal.GetDriverByName(driver).Create(str(path), 0, 0, 0, gdal.GDT_Unknown)
    lyr = ds.CreateLayer(layer, srs, ogr.wkbPoint)
    for i in range(count):
        feature = ogr.Feature(lyr.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} 2)"))
        lyr.CreateFeature(feature)
    feature = lyr = ds = None


@pytest.fixture
def files(tmp_path):
    """A GeoTIFF with a world file beside it, a GeoPackage, a GeoJSON file and a
    folder of Shapefiles."""
    write_raster(tmp_path / "r.tif")
    (tmp_path / "r.tfw").write_text("5\n0\n0\n-5\n1000\n2000\n")
    write_points(tmp_path / "v.gpkg")
    write_points(tmp_path / "v.geojson", "GeoJSON")
    (tmp_path / "shapes").mkdir()
    write_points(tmp_path / "shapes" / "a.shp", "ESRI Shapefile", "a")
    write_points(tmp_path / "shapes" / "b.shp", "ESRI Shapefile", "b", 3)
    return tmp_path


# --- finding the format, read-only by default -----------------------------------------


@pytest.mark.parametrize(
    "name, driver_name, bands, layers",
    [
        ("r.tif", "GTiff", 1, 0),
        ("v.gpkg", "GPKG", 0, 1),
        ("v.geojson", "GeoJSON", 0, 1),
        ("shapes", "ESRI Shapefile", 0, 2),
    ],
)
def test_open_finds_the_format_as_gdal_does(
    files, capfd, name, driver_name, bands, layers
):
    """Any kind of data, a folder too, read-only, without a word on any channel."""
    path = files / name
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ds = kiv.open(path)
    with ds:
        assert type(ds) is GeoDatabase
        assert (ds.driver_name, ds.band_count, ds.layer_count) == (
            driver_name,
            bands,
            layers,
        )
        assert ds.driver_name == gdal.OpenEx(str(path)).GetDriver().ShortName
        assert ds.writable is False
        if layers:
            with pytest.raises(errors.ReadOnlyError, match="opened read-only"):
                ds.create_layer("more", "Point")
    assert capfd.readouterr() == ("", "")


def test_open_for_update_writes_the_file(files):
    with kiv.open(files / "v.gpkg", update=True) as ds:
        assert ds.writable
        ds.create_layer("more", "Point", 4326)
    with kiv.open(str(files / "v.gpkg")) as ds:
        assert ds.layer_count == 2 and ds.layer("more").GetName() == "more"


@pytest.mark.parametrize(
    "driver",
    ["GPKG", "gpkg", lambda: kiv.VectorDriver("GPKG"), lambda: kiv.Driver("GPKG")],
)
def test_open_with_a_named_driver(files, driver):
    driver = driver() if callable(driver) else driver
    with kiv.open(files / "v.gpkg", driver=driver) as ds:
        assert ds.driver_name == "GPKG"


def test_a_named_driver_is_the_only_one_tried(files):
    """GDAL's refusal for a file the named driver does not read."""
    with pytest.raises(errors.GDALError) as info:
        kiv.open(files / "v.geojson", driver="GTiff")
    assert "v.geojson" in str(info.value)
    with pytest.raises(errors.FormatError):
        kiv.open(files / "v.geojson", driver="NoSuchDriver")


def test_missing_file_is_gdals_error(tmp_path, capfd):
    path = tmp_path / "missing.tif"
    with pytest.raises(errors.GDALError, match="missing.tif"):
        kiv.open(path)
    assert capfd.readouterr().err == ""


# --- open options ---------------------------------------------------------------------


WORLD_FILE = (997.5, 5.0, 0.0, 2002.5, 0.0, -5.0)  # the .tfw names pixel centres
INTERNAL = (100.0, 2.0, 0.0, 200.0, 0.0, -2.0)  # GDAL's first choice for a GeoTIFF


@pytest.mark.parametrize(
    "driver, options, transform",
    [
        (None, None, INTERNAL),
        (None, {"GEOREF_SOURCES": "WORLDFILE"}, WORLD_FILE),
        (None, ["GEOREF_SOURCES=WORLDFILE"], WORLD_FILE),
        ("GTiff", ("georef_sources=worldfile",), WORLD_FILE),
        ("GTiff", {"GEOREF_SOURCES": None}, INTERNAL),
    ],
)
def test_open_options_reach_gdal(files, driver, options, transform):
    """A mapping or GDAL's list; names in any case once checked against the driver."""
    with kiv.open(files / "r.tif", driver=driver, options=options) as ds:
        assert ds.handle.GetGeoTransform() == transform


def test_open_options_chosen_on_a_driver_object(files):
    tiff = kiv.RasterDriver("GTiff")
    tiff.set_open_options(GEOREF_SOURCES="WORLDFILE")
    with kiv.open(files / "r.tif", driver=tiff) as ds:
        assert ds.handle.GetGeoTransform() == WORLD_FILE
    with kiv.open(files / "r.tif", driver=tiff, options={}) as ds:
        assert ds.handle.GetGeoTransform() == INTERNAL


def test_open_options_are_checked_against_a_named_driver(files, monkeypatch):
    """Every problem at once, before GDAL opens anything."""
    opened = []
    monkeypatch.setattr(geodatabase, "open_file", lambda *a: opened.append(a))
    with pytest.raises(errors.OptionError) as info:
        kiv.open(
            files / "r.tif",
            driver="GTiff",
            options=["GEOREF_SOURCE=X", "SPARSE_OK=maybe"],
        )
    assert {p.name for p in info.value.problems} == {"GEOREF_SOURCE", "SPARSE_OK"}
    assert info.value.kind == "open"
    assert opened == []


def test_unknown_open_options_without_a_driver_are_gdals_to_judge(files):
    with pytest.warns(errors.GDALWarning, match="FOO"):
        ds = kiv.open(files / "r.tif", options={"FOO": "1"})
    ds.close()


@pytest.mark.parametrize(
    "kwargs, exc, words",
    [
        ({"options": ["GEOREF_SOURCES"]}, ValueError, "not of the form NAME=VALUE"),
        ({"options": "GEOREF_SOURCES=INTERNAL"}, TypeError, "not str"),
        ({"update": "yes"}, TypeError, "update must be True or False"),
        ({"update": 1}, TypeError, "update must be True or False"),
        ({"driver": 3.5}, TypeError, "driver must be"),
    ],
)
def test_open_argument_refusals(files, kwargs, exc, words):
    with pytest.raises(exc, match=words):
        kiv.open(files / "r.tif", **kwargs)


@pytest.mark.parametrize(
    "path, exc", [(b"r.tif", TypeError), (None, TypeError), ("r\0.tif", ValueError)]
)
def test_open_path_refusals(path, exc):
    with pytest.raises(exc):
        kiv.open(path)


def test_open_goes_through_open_file(files, monkeypatch):
    """One way to open: geodatabase.open_file, with the update flag alone."""
    calls = []
    real = geodatabase.open_file

    def spy(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(geodatabase, "open_file", spy)
    kiv.open(files / "r.tif").close()
    kiv.open(files / "v.gpkg", driver="gpkg", update=True).close()
    assert calls == [
        (files / "r.tif", 0, None, None),
        (files / "v.gpkg", 1, ["GPKG"], None),
    ]


def test_open_from_a_zip(files):
    """A dataset inside an archive opens read-only, even when update is asked."""
    archive = files / "a.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.write(files / "v.geojson", "v.geojson")
    with kiv.open(f"/vsizip/{archive}/v.geojson", update=True) as ds:
        assert ds.layer(0).GetFeatureCount() == 2 and not ds.writable


# --- what GDAL would wait on ----------------------------------------------------------


def _special(tmp_path):
    """Paths of each kind of entry GDAL could wait on, made in tmp_path."""
    made = {}
    os.mkfifo(tmp_path / "pipe")
    made["fifo"] = (str(tmp_path / "pipe"), "a named pipe (FIFO)")
    os.mkfifo(tmp_path / "p.gz")
    made["vsigzip"] = (f"/vsigzip/{tmp_path}/p.gz", "a named pipe (FIFO)")
    os.mkfifo(tmp_path / "p.zip")
    made["vsizip"] = (f"/vsizip/{tmp_path}/p.zip/x.shp", "a named pipe (FIFO)")
    made["vsizip-braces"] = (
        f"/vsizip/{{{tmp_path}/p.zip}}/x.shp",
        "a named pipe (FIFO)",
    )
    made["vsitar-in-vsigzip"] = (
        f"/vsitar//vsigzip/{tmp_path}/p.gz",
        "a named pipe (FIFO)",
    )
    made["device"] = ("/dev/null", "a character device")
    # A /vsisparse/ file reads its regions from the files it names: one is a pipe.
    os.mkfifo(tmp_path / "region")
    (tmp_path / "s.xml").write_text(
        "<VSISparseFile><Length>8</Length><SubfileRegion>"
        '<Filename relative="1">region</Filename><DestinationOffset>0'
        "</DestinationOffset><SourceOffset>0</SourceOffset><RegionLength>8"
        "</RegionLength></SubfileRegion></VSISparseFile>"
    )
    made["vsisparse"] = (f"/vsisparse/{tmp_path}/s.xml", "a named pipe (FIFO)")
    (tmp_path / "shp").mkdir()
    write_points(tmp_path / "shp" / "a.shp", "ESRI Shapefile", "a")
    os.remove(tmp_path / "shp" / "a.prj")
    os.mkfifo(tmp_path / "shp" / "a.prj")
    made["sidecar"] = (str(tmp_path / "shp" / "a.shp"), "a named pipe (FIFO) beside it")
    made["in-folder"] = (str(tmp_path / "shp"), "a named pipe (FIFO) in it")
    write_raster(tmp_path / "w.tif")
    os.mkfifo(tmp_path / "w.tfw")
    made["world-file"] = (str(tmp_path / "w.tif"), "a named pipe (FIFO) beside it")
    sock = tmp_path / "s.sock"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(sock))
    made["socket"] = (str(sock), "a socket")
    return made, server


OPENERS = {
    "kiv.open": "kiv.open(path)",
    "kiv.open-update": "kiv.open(path, driver={driver!r}, update=True)",
    "Driver.open": "kiv.Driver({driver!r}).open(path)",
    "open_file": "open_file(path, 0)",
}
DRIVERS = {"device": "GTiff", "socket": "GTiff", "world-file": "GTiff"}


@pytest.fixture(scope="module")
def refusals(tmp_path_factory):
    """What each way of opening says of each special path, from one fresh process
    that would hang on the first one GDAL were let to read."""
    tmp_path = tmp_path_factory.mktemp("special")
    made, server = _special(tmp_path)
    cases = {
        f"{case}/{opener}": (
            path,
            code.format(driver=DRIVERS.get(case, "ESRI Shapefile")),
        )
        for case, (path, _) in made.items()
        for opener, code in OPENERS.items()
    }
    program = textwrap.dedent(f"""
        import json, sys, kiv
        from kiv._algos.geo.geodatabase import open_file, refuse_special_file
        said = {{}}
        for key, (path, call) in json.loads({json.dumps(json.dumps(cases))}).items():
            try:
                eval(call)
                said[key] = "opened"
            except Exception as exc:
                said[key] = [type(exc).__name__, str(exc)]
            print(key, file=sys.stderr, flush=True)
        print(json.dumps(said))
    """)
    try:
        done = subprocess.run(
            [sys.executable, "-c", program], capture_output=True, text=True, timeout=60
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"hung after: {exc.stderr!r}")
    finally:
        server.close()
    assert done.returncode == 0, done.stderr
    return made, json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("opener", list(OPENERS))
@pytest.mark.parametrize(
    "case",
    [
        "fifo",
        "vsigzip",
        "vsizip",
        "vsizip-braces",
        "vsitar-in-vsigzip",
        "device",
        "vsisparse",
        "sidecar",
        "in-folder",
        "world-file",
        "socket",
    ],
)
def test_sources_gdal_would_wait_on_are_refused(refusals, case, opener):
    """A clear ValueError naming the path and what it is, for every way of opening;
    no wait."""
    made, said = refusals
    path, words = made[case]
    kind, message = said[f"{case}/{opener}"]
    assert kind == "ValueError"
    assert message.startswith(path) and words in message
    assert "only regular files and folders are opened" in message


def test_refuse_special_file_lets_the_rest_pass(files):
    """Files, folders, missing paths, memory and network paths, connection texts."""
    for path in (
        files / "r.tif",
        str(files / "shapes"),
        str(files / "missing.tif"),
        f"/vsizip/{files}/missing.zip/a.shp",
        "/vsimem/anything.tif",
        "/vsicurl/https://example.invalid/a.tif",
        "PG:dbname=x",
    ):
        assert geodatabase.refuse_special_file(path) is None
    with pytest.raises(TypeError):
        geodatabase.refuse_special_file(3)


def test_a_folder_of_shapefiles_is_opened(files):
    with kiv.open(files / "shapes") as ds:
        counts = sorted(ds.layer(i).GetFeatureCount() for i in range(ds.layer_count))
    assert counts == [2, 3]


# --- files GDAL reads through its own syntaxes ----------------------------------------

# A text naming a file within one of GDAL's syntaxes: {p} is a named pipe's path.
SYNTAXES = {
    "interlis-empty-model": "{p},,",
    "interlis-model": "{p},model.ili",
    "gtiff-dir": "GTIFF_DIR:1:{p}",
    "gpkg": "GPKG:{p}:t",
    "nitf-image": "NITF_IM:0:{p}",
    "pdf-page": "PDF:1:{p}",
    "netcdf": "NETCDF:{p}:v",
    "netcdf-quoted": 'NETCDF:"{p}":v',
    "hdf5-quoted": 'HDF5:"{p}"://v',
    "sqlite": "SQLITE:{p}",
    "jpeg-subfile": "JPEG_SUBFILE:0,10,{p}",
    "gpkg-in-zip": "GPKG:/vsizip/{p}/a.gpkg:t",
}


@pytest.fixture(scope="module")
def syntax_refusals(tmp_path_factory):
    """What kiv.open says of each syntax naming a pipe, from one fresh process that
    would hang on the first one GDAL were let to read."""
    tmp_path = tmp_path_factory.mktemp("syntaxes")
    pipe = tmp_path / "pipe.tif"
    os.mkfifo(pipe)
    odd = tmp_path / "a:b,c.gpkg"  # a pipe whose own name holds GDAL's separators
    os.mkfifo(odd)
    write_raster(tmp_path / "w.tif")
    os.mkfifo(tmp_path / "w.tfw")  # a sidecar GDAL reads with the GeoTIFF
    cases = {key: text.format(p=pipe) for key, text in SYNTAXES.items()}
    cases["separators-in-name"] = f"GPKG:{odd}:t"
    cases["sidecar"] = f"GTIFF_DIR:1:{tmp_path / 'w.tif'}"
    program = textwrap.dedent(f"""
        import json, sys, kiv
        said = {{}}
        for key, path in json.loads({json.dumps(json.dumps(cases))}).items():
            try:
                kiv.open(path)
                said[key] = "opened"
            except Exception as exc:
                said[key] = [type(exc).__name__, str(exc)]
            print(key, file=sys.stderr, flush=True)
        print(json.dumps(said))
    """)
    try:
        done = subprocess.run(
            [sys.executable, "-c", program], capture_output=True, text=True, timeout=60
        )
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"hung after: {exc.stderr!r}")
    assert done.returncode == 0, done.stderr
    return cases, pipe, odd, json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", [*SYNTAXES, "separators-in-name", "sidecar"])
def test_a_pipe_named_within_gdals_syntaxes_is_refused(syntax_refusals, case):
    """The text and the file it names are in the message; no wait."""
    cases, pipe, odd, said = syntax_refusals
    kind, message = said[case]
    assert kind == "ValueError"
    assert message.startswith(cases[case] + " reads ")
    named = {"separators-in-name": odd, "sidecar": pipe.parent / "w.tif"}
    assert str(named.get(case, pipe)) in message
    words = "beside it" if case == "sidecar" else "is a named pipe (FIFO)"
    assert words in message
    assert "only regular files and folders are opened" in message


def test_colons_and_commas_in_ordinary_paths_are_no_syntax(tmp_path):
    """A file whose name holds ":" or "," opens as it is, also within a syntax;
    texts naming nothing on disk are left to GDAL."""
    path = tmp_path / "a:b,c.tif"
    write_raster(path)
    with kiv.open(path) as ds:
        assert ds.handle.RasterXSize == 4
    with kiv.open(f"GTIFF_DIR:1:{path}") as ds:
        assert ds.handle.RasterXSize == 4
    for text in (
        f"GPKG:{tmp_path}/missing:x.gpkg:t",
        "PG:host=a dbname=b,c",
        f"{tmp_path}/missing.itf,model.ili",
        "EPSG:4326",
    ):
        assert geodatabase.refuse_special_file(text) is None


def test_network_paths_within_a_syntax_are_never_looked_at(monkeypatch):
    """No stat, lstat or listing of a network path named within a text."""
    looked = []
    for name in ("stat", "lstat", "scandir"):
        real = getattr(os, name)
        monkeypatch.setattr(
            os,
            name,
            lambda p, *a, _real=real, **k: looked.append(p) or _real(p, *a, **k),
        )
    for text in (
        'NETCDF:"/vsicurl/https://host.invalid/a.nc":v',
        "GPKG:/vsicurl/https://host.invalid/a.gpkg:t",
        "WMS:https://host.invalid/wms?a,b",
        "GTIFF_DIR:1://host.invalid/share/a.tif",
    ):
        assert geodatabase.refuse_special_file(text) is None
    # The texts themselves are looked at as local names (as every text is); no part
    # of them that is a network path.
    network = ("/vsicurl/", "https:", "//")
    assert not [p for p in looked if str(p).startswith(network)]
