"""Vector copies through GDAL's vector translation, and what a copy holds, against
the real GDAL."""

import json
import os
import subprocess
import sys
import uuid

import pytest
from osgeo import gdal, ogr, osr

from kiv._algos.geo import error, vector_copy
from kiv._algos.geo.base import spatial_reference

POINTS = [(0.5, 1.5), (1.5, 2.5), (2.5, 3.5)]


def _vector_memory_driver():
    for name in ("MEM", "Memory"):  # GDAL 3.11 on: MEM, and Memory is deprecated
        found = gdal.GetDriverByName(name)
        if found is not None and found.GetMetadataItem("DCAP_VECTOR") == "YES":
            return found
    pytest.skip("no vector driver in memory")


def _srs():
    srs = spatial_reference()
    srs.SetWellKnownGeogCS("WGS84")
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def _source(layers=("pts", "lines"), mixed=False):
    """Points (name, n) and lines (kind) in memory; ``mixed``: a line among the
    points of a layer of any geometry type."""
    ds = _vector_memory_driver().Create("", 0, 0, 0, gdal.GDT_Unknown)
    if "pts" in layers:
        layer = ds.CreateLayer("pts", _srs(), ogr.wkbUnknown if mixed else ogr.wkbPoint)
        layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
        layer.CreateField(ogr.FieldDefn("n", ogr.OFTInteger))
        for i, (x, y) in enumerate(POINTS):
            feature = ogr.Feature(layer.GetLayerDefn())
            feature["name"], feature["n"] = f"p{i}", i
            wkt = "LINESTRING (0 0,1 1)" if mixed and i == 1 else f"POINT ({x} {y})"
            feature.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
            layer.CreateFeature(feature)
    if "lines" in layers:
        layer = ds.CreateLayer("lines", _srs(), ogr.wkbLineString)
        layer.CreateField(ogr.FieldDefn("kind", ogr.OFTString))
        for i in range(2):
            feature = ogr.Feature(layer.GetLayerDefn())
            feature["kind"] = "road"
            feature.SetGeometry(
                ogr.CreateGeometryFromWkt(f"LINESTRING (0 {i},1 {i + 1})")
            )
            layer.CreateFeature(feature)
    return ds


@pytest.fixture
def folder():
    """A folder of GDAL's memory file system, removed whole afterwards."""
    path = f"/vsimem/vector_copy_{uuid.uuid4().hex}"
    gdal.Mkdir(path, 0o755)
    yield path
    gdal.RmdirRecursive(path)


def _contents(ds):
    """Per layer, in order: (feature count, the features' first coordinates and
    'name' fields (in any case, where the layer has one), sorted: some formats
    write features in an order of their own)."""
    found = []
    for i in range(ds.GetLayerCount()):
        layer = ds.GetLayerByIndex(i)
        definition = layer.GetLayerDefn()
        fields = [
            definition.GetFieldDefn(k).GetName()
            for k in range(definition.GetFieldCount())
        ]
        named = [f for f in fields if f.lower() == "name"]
        features = []
        layer.ResetReading()
        for feature in layer:
            shape = feature.GetGeometryRef()
            point = list(shape.GetPoint_2D(0)) if shape is not None else None
            features.append([point, feature.GetField(named[0]) if named else None])
        found.append((layer.GetFeatureCount(), sorted(features, key=repr)))
    return found


def _bare_messages(driver, path, source, layer_options=()):
    """The same translation with GDAL alone: its failure messages, recorded, and
    whether it returned a dataset."""
    records = []
    gdal.PushErrorHandler(lambda c, n, m: records.append((c, m)))
    try:
        made = gdal.VectorTranslate(
            path, source, format=driver, layerCreationOptions=list(layer_options)
        )
        returned = made is not None
        made = None
    finally:
        gdal.PopErrorHandler()
    return [" ".join(m.split()) for c, m in records if c >= gdal.CE_Failure], returned


# (driver, file name in the folder, source layers, what reading back shows)
WRITERS = [
    ("GPKG", "out.gpkg", ("pts", "lines"), None),
    ("SQLite", "out.sqlite", ("pts", "lines"), None),
    ("FlatGeobuf", "out.fgb", ("pts",), None),
    ("CSV", "out", ("pts", "lines"), "no geometry"),  # a folder: one file a layer
    ("ESRI Shapefile", "out", ("pts", "lines"), None),
    ("GeoJSON", "out.geojson", ("pts",), None),
    ("GeoJSONSeq", "out.geojsonl", ("lines",), None),
    ("KML", "out.kml", ("pts", "lines"), None),
    ("GML", "out.gml", ("pts", "lines"), None),
    ("Memory", "out", ("pts", "lines"), "in memory"),
    ("MEM", "out", ("pts", "lines"), "in memory"),
]


@pytest.mark.parametrize(
    "name, stem, layers, shows", WRITERS, ids=[w[0] for w in WRITERS]
)
def test_translate_vectors_writes_every_layer(folder, name, stem, layers, shows):
    """Every layer arrives with its features, coordinates and fields, as GDAL reads
    the dataset back after closing it."""
    handle = gdal.GetDriverByName(name)
    if handle is None or handle.GetMetadataItem("DCAP_VECTOR") != "YES":
        pytest.skip(f"{name} writes no vector data with this GDAL")
    source = _source(layers)
    expected = _contents(source)
    path = f"{folder}/{stem}"
    made = vector_copy.translate_vectors(source, path, name, [], [], None)
    assert isinstance(made, gdal.Dataset)
    if shows == "in memory":
        assert _contents(made) == expected
        return
    made.Close() if hasattr(made, "Close") else None
    made = None
    back = gdal.OpenEx(path, gdal.OF_VECTOR)
    found = _contents(back)
    back = None
    if shows == "no geometry":  # a plain CSV holds the fields, not the geometry
        expected = [
            (count, sorted([[None, name] for _, name in features], key=repr))
            for count, features in expected
        ]
    if sorted(found, key=repr) != sorted(expected, key=repr):
        # Where GDAL's own translation reads back otherwise too (KML's Name of a
        # feature without one: None, or "" in later releases), GDAL's is the reference.
        own = f"{folder}/gdal_{stem}"
        gdal.VectorTranslate(own, source, format=name).FlushCache()
        expected = _contents(gdal.OpenEx(own, gdal.OF_VECTOR))
    assert sorted(found, key=repr) == sorted(expected, key=repr)


def test_translate_vectors_layer_options_reach_gdal(folder):
    """CSV's GEOMETRY=AS_WKT keeps the geometry, which a plain copy to CSV drops."""
    source = _source(("pts",))
    plain = vector_copy.translate_vectors(
        source, f"{folder}/plain.csv", "CSV", [], [], None
    )
    del plain
    wkt = vector_copy.translate_vectors(
        source, f"{folder}/wkt.csv", "CSV", [], ["GEOMETRY=AS_WKT"], None
    )
    del wkt
    read = {}
    for stem in ("plain", "wkt"):
        back = gdal.OpenEx(f"{folder}/{stem}.csv", gdal.OF_VECTOR)
        read[stem] = _contents(back)[0]
        back = None
    names = [f"p{i}" for i in range(3)]
    assert read["plain"] == (3, [[None, n] for n in names])
    assert read["wkt"] == (
        3,
        [[list(p), n] for p, n in zip(POINTS, names, strict=True)],
    )


def test_translate_vectors_dataset_options_reach_gdal(folder):
    """A dataset creation option is GDAL's to act on (GPKG's VERSION)."""
    made = vector_copy.translate_vectors(
        _source(), f"{folder}/v.gpkg", "GPKG", ["VERSION=1.0"], [], None
    )
    del made
    back = gdal.OpenEx(f"{folder}/v.gpkg", gdal.OF_VECTOR)
    version = back.ExecuteSQL("PRAGMA application_id")
    application_id = version.GetNextFeature().GetField(0)
    back.ReleaseResultSet(version)
    back = None
    assert application_id == 0x47503130  # "GP10": GeoPackage 1.0


@pytest.mark.parametrize(
    "name, stem, layers, layer_options, mixed",
    [
        # A line among points: the shapefile refuses the feature, then GDAL stops.
        ("ESRI Shapefile", "mixed.shp", ("pts",), [], True),
        # A second layer in a format of one layer, in GDAL's words.
        ("GeoJSON", "two.geojson", ("pts", "lines"), [], False),
    ],
)
def test_translate_vectors_failure_names_gdals_first_and_last_error(
    folder, name, stem, layers, layer_options, mixed
):
    source = _source(layers, mixed=mixed)
    bare, _ = _bare_messages(name, f"{folder}/bare_{stem}", source, layer_options)
    assert len(bare) >= 2
    with pytest.raises(error.GDALError) as caught:
        vector_copy.translate_vectors(
            source, f"{folder}/{stem}", name, [], layer_options, None
        )
    text = str(caught.value)
    assert text == f"{bare[0]} (GDAL's last error: {bare[-1]})"
    assert caught.value.err_class == gdal.CE_Failure
    # What GDAL wrote is left for the caller, who writes under a name of its own.
    assert gdal.VSIStatL(f"{folder}/{stem}") is not None


def test_translate_vectors_failure_while_finishing_fails_the_copy(folder):
    """GDAL reports a failure yet returns a dataset (a FID column of text): the copy
    is strict and fails, with GDAL's words, and the dataset is closed."""
    source = _source(("pts",))
    bare, returned = _bare_messages("GPKG", f"{folder}/bare.gpkg", source, ["FID=name"])
    assert bare
    with pytest.raises(error.GDALError) as caught:
        vector_copy.translate_vectors(
            source, f"{folder}/fid.gpkg", "GPKG", [], ["FID=name"], None
        )
    assert str(caught.value).startswith(bare[0])
    if returned:  # closed by the copy: the file is whole and can be opened again
        assert gdal.OpenEx(f"{folder}/fid.gpkg", gdal.OF_VECTOR) is not None


def test_translate_vectors_warnings_are_gdal_warnings(folder):
    with pytest.warns(error.GDALWarning, match="SPATIAL_INDEX"):
        made = vector_copy.translate_vectors(
            _source(), f"{folder}/w.gpkg", "GPKG", [], ["SPATIAL_INDEX=maybe"], None
        )
    assert made.GetLayerCount() == 2


def test_translate_vectors_callback_progress_and_cancel(folder):
    """The callback sees GDAL's progress; 0 stops the copy, which fails; what the
    callback raises is raised once GDAL has returned."""
    seen = []

    def going(complete, message, data):
        seen.append(complete)
        return 1

    made = vector_copy.translate_vectors(
        _source(), f"{folder}/p.gpkg", "GPKG", [], [], going
    )
    assert made.GetLayerCount() == 2 and seen and seen[-1] == pytest.approx(1.0)
    assert seen == sorted(seen)

    stops = []

    def stop(complete, message, data):
        stops.append(complete)
        return 0

    with pytest.raises(error.GDALError, match="stopped by its progress callback"):
        vector_copy.translate_vectors(
            _source(), f"{folder}/c.gpkg", "GPKG", [], [], stop
        )
    assert len(stops) == 1

    class Boom(Exception):
        pass

    def boom(complete, message, data):
        raise Boom

    with pytest.raises(Boom):
        vector_copy.translate_vectors(
            _source(), f"{folder}/b.gpkg", "GPKG", [], [], boom
        )


def test_translate_vectors_into_an_open_dataset_of_rasters(folder):
    """Rasters by CreateCopy, then the layers into that dataset: one GPKG of both."""
    raster = gdal.GetDriverByName("MEM").Create("", 20, 10, 1, gdal.GDT_Byte)
    raster.SetGeoTransform((0, 1, 0, 10, 0, -1))
    raster.SetSpatialRef(_srs())
    raster.GetRasterBand(1).Fill(7)
    path = f"{folder}/both.gpkg"
    made = gdal.GetDriverByName("GPKG").CreateCopy(path, raster, 1)
    assert (
        vector_copy.translate_vectors(_source(), path, "GPKG", [], [], None, into=made)
        is made
    )
    made = None
    back = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_VECTOR)
    assert back.RasterCount == 1
    assert back.GetRasterBand(1).Checksum() == raster.GetRasterBand(1).Checksum()
    assert [count for count, _ in _contents(back)] == [3, 2]


@pytest.mark.parametrize(
    "args, kwargs, exc, words",
    [
        ((None, "/vsimem/x.gpkg", "GPKG", [], [], None), {}, TypeError, "Dataset"),
        (
            ("SRC", "/vsimem/x.gpkg", "NoSuchDriver", [], [], None),
            {},
            ValueError,
            "NoSuchDriver",
        ),
        (
            ("SRC", "/vsimem/x.gpkg", "GPKG", "VERSION=1.2", [], None),
            {},
            TypeError,
            "dataset_options",
        ),
        (("SRC", "/vsimem/x.gpkg", "GPKG", [], ["FID"], None), {}, ValueError, "'FID'"),
        (
            ("SRC", "/vsimem/x.gpkg", "GPKG", [], ["A=1\nB=2"], None),
            {},
            ValueError,
            "one line",
        ),
        (("SRC", "/vsimem/x\0.gpkg", "GPKG", [], [], None), {}, ValueError, "NUL"),
        (("SRC", "/vsimem/x.gpkg", "GPKG", [], [], 42), {}, TypeError, "callable"),
        (
            ("SRC", "/vsimem/x.gpkg", "GPKG", ["VERSION=1.2"], [], None),
            {"into": "SRC"},
            ValueError,
            "open dataset",
        ),
    ],
)
def test_translate_vectors_bad_input_one_clear_error(args, kwargs, exc, words):
    source = _source()
    args = tuple(source if a == "SRC" else a for a in args)
    kwargs = {k: source if v == "SRC" else v for k, v in kwargs.items()}
    with pytest.raises(exc, match=words):
        vector_copy.translate_vectors(*args, **kwargs)
    assert gdal.VSIStatL("/vsimem/x.gpkg") is None


def test_translate_vectors_closed_source():
    source = _source()
    source.FlushCache()
    closed = _source()
    from kiv._algos.geo.base import release_dataset

    release_dataset(closed)
    with pytest.raises(ValueError, match="closed"):
        vector_copy.translate_vectors(closed, "/vsimem/x.gpkg", "GPKG", [], [], None)


def test_translate_vectors_runs_in_the_callers_mode_through_thread_local_off(
    monkeypatch, folder
):
    """Where the binding has a thread-local exceptions mode (GDAL 3.7 on), the
    translation runs with it off and the caller's is restored, also around the
    callback (the order of these calls is the point, so they are recorded)."""
    from osgeo import _gdal

    calls = []
    state = {"local": -1}

    def get_local():
        calls.append(("get", state["local"]))
        return state["local"]

    def set_local(value):
        calls.append(("set", value))
        state["local"] = value

    monkeypatch.setattr(_gdal, "_GetExceptionsLocal", get_local, raising=False)
    monkeypatch.setattr(_gdal, "_SetExceptionsLocal", set_local, raising=False)
    seen = []

    def progress(complete, message, data):
        seen.append(state["local"])
        return 1

    made = vector_copy.translate_vectors(
        _source(), f"{folder}/m.gpkg", "GPKG", [], [], progress
    )
    assert made.GetLayerCount() == 2
    assert calls[:2] == [("get", -1), ("set", 0)]
    assert calls[-1] == ("set", -1) and state["local"] == -1
    assert seen and set(seen) == {-1}  # the callback ran in the caller's mode


EXCEPTIONS_MODE = """
import json, sys, uuid
from osgeo import gdal
gdal.UseExceptions()
sys.path.insert(0, sys.argv[1])
import test_vector_copy as t
from kiv._algos.geo import error, vector_copy
folder = "/vsimem/x" + uuid.uuid4().hex
gdal.Mkdir(folder, 0o755)
out = {}
for name, stem, layers, lco in [("GPKG", "a.gpkg", ("pts", "lines"), []),
                                ("GPX", "b.gpx", ("pts",), []),
                                ("GPKG", "c.gpkg", ("pts",), ["FID=name"]),
                                ("GeoJSON", "d.geojson", ("pts", "lines"), []),
                                (t._vector_memory_driver().ShortName, "e",
                                 ("pts", "lines"), [])]:
    if gdal.GetDriverByName(name) is None:
        continue
    try:
        made = vector_copy.translate_vectors(t._source(layers), f"{folder}/{stem}",
                                             name, [], lco, None)
        found = t._contents(made)
        made = None
        if stem != "e":
            back = gdal.OpenEx(f"{folder}/{stem}", gdal.OF_VECTOR)
            found = t._contents(back)
            back = None
        out[stem] = ["ok", found]
    except error.GDALError as exc:
        out[stem] = ["failed", str(exc)]
gdal.RmdirRecursive(folder)
print(json.dumps(out))
"""


@pytest.mark.parametrize("mode", ["exceptions", "plain"])
def test_translate_vectors_in_either_exceptions_mode_prints_nothing(mode):
    """In a fresh interpreter, with the binding's exceptions on or off: the same
    verdicts, GDAL's failures (even those of a translation that still returns a
    dataset) as GDALError, and nothing on stderr."""
    code = EXCEPTIONS_MODE
    if mode == "plain":
        code = code.replace("gdal.UseExceptions()", "gdal.DontUseExceptions()")
    done = subprocess.run(
        [sys.executable, "-c", code, os.path.dirname(__file__)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = json.loads(done.stdout)
    assert out["a.gpkg"][0] == "ok"
    assert [c for c, _ in out["a.gpkg"][1]] == [3, 2]
    assert out["b.gpx"][0] == "failed" and "'n'" in out["b.gpx"][1]
    assert out["c.gpkg"][0] == "failed" and "name" in out["c.gpkg"][1]
    assert out["d.geojson"][0] == "failed" and "lines" in out["d.geojson"][1]
    if "e" in out:
        assert out["e"][0] == "ok" and [c for c, _ in out["e"][1]] == [3, 2]


# --- plan -------------------------------------------------------------------------


def _writers():
    """Every registered driver that writes datasets, with its metadata."""
    found = []
    for i in range(gdal.GetDriverCount()):
        handle = gdal.GetDriver(i)
        items = handle.GetMetadata_Dict() or {}
        if "YES" in (items.get("DCAP_CREATE"), items.get("DCAP_CREATECOPY")):
            found.append((handle.ShortName, items))
    return found


def _raster(bands=3):
    ds = gdal.GetDriverByName("MEM").Create("", 8, 8, bands, gdal.GDT_Byte)
    ds.SetGeoTransform((0, 1, 0, 8, 0, -1))
    return ds


def test_plan_of_one_kind_follows_the_drivers_capabilities():
    """Vector data copies with a driver exactly when it publishes DCAP_VECTOR, and
    rasters when it publishes DCAP_RASTER; otherwise the copy is refused, naming
    the driver and what would be left out: never an empty dataset."""
    vectors, rasters = _source(), _raster()
    for name, items in _writers():
        for source, key, words in (
            (vectors, "DCAP_VECTOR", "vector layers (pts, lines)"),
            (rasters, "DCAP_RASTER", "3 raster bands"),
        ):
            if items.get(key) == "YES":
                found = vector_copy.plan(source, name)
                assert (found.vectors, found.rasters) == (
                    source is vectors,
                    source is rasters,
                ), name
                assert found.left_out == [], (name, found)
            else:
                with pytest.raises(ValueError) as caught:
                    vector_copy.plan(source, name)
                assert str(caught.value).startswith(
                    f"a copy with {name} would hold nothing of the source: "
                ), name
                assert words in str(caught.value)


def _both(folder):
    """A GPKG of one raster table and two layers, opened for both kinds."""
    path = f"{folder}/both.gpkg"
    made = gdal.GetDriverByName("GPKG").CreateCopy(path, _raster(1), 1)
    vector_copy.translate_vectors(_source(), path, "GPKG", [], [], None, into=made)
    made = None
    return gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_VECTOR)


def test_plan_of_both_kinds(folder):
    """Both kinds stay together with a driver that takes more content once made
    (GPKG); a driver of one kind keeps its kind and names the other as left out; a
    driver of both kinds without that keeps the rasters, as CreateCopy did."""
    source = _both(folder)
    assert vector_copy.plan(source, "GPKG") == (True, True, [])
    assert vector_copy.plan(source, "GTiff") == (
        False,
        True,
        ["2 vector layers (pts, lines): GTiff writes no vector data"],
    )
    assert vector_copy.plan(source, "FlatGeobuf") == (
        True,
        False,
        ["1 raster band: FlatGeobuf writes no rasters"],
    )
    for name, items in _writers():
        appends = "APPEND_SUBDATASET" in (items.get("DMD_CREATIONOPTIONLIST") or "")
        if items.get("DCAP_RASTER") == items.get("DCAP_VECTOR") == "YES" and not (
            appends and items.get("DCAP_CREATE") == "YES"
        ):
            found = vector_copy.plan(source, name)
            assert (found.vectors, found.rasters) == (False, True), name
            assert found.left_out[0].startswith("2 vector layers (pts, lines): "), name


def test_plan_of_subdatasets_only_is_refused(folder):
    """A dataset of subdatasets (two raster tables) holds no bands of its own."""
    path = f"{folder}/two.gpkg"
    gpkg = gdal.GetDriverByName("GPKG")
    gpkg.CreateCopy(path, _raster(1), 1, ["RASTER_TABLE=a"])
    gpkg.CreateCopy(path, _raster(1), 1, ["RASTER_TABLE=b", "APPEND_SUBDATASET=YES"])
    source = gdal.OpenEx(path, gdal.OF_RASTER)
    assert source.RasterCount == 0
    with pytest.raises(ValueError, match="2 subdatasets .*GPKG:.*a copy does not "):
        vector_copy.plan(source, "GTiff")


def test_plan_names_geometries_a_driver_may_not_write_as_they_are():
    """Curves and M values, declared by the layer, against what the driver
    publishes (DCAP_CURVE_GEOMETRIES, DCAP_MEASURED_GEOMETRIES)."""
    ds = _vector_memory_driver().Create("", 0, 0, 0, gdal.GDT_Unknown)
    ds.CreateLayer("arcs", _srs(), ogr.wkbCircularString)
    ds.CreateLayer("measured", _srs(), ogr.wkbPointM)
    for name, items in _writers():
        if items.get("DCAP_VECTOR") != "YES":
            continue
        notes = vector_copy.plan(ds, name).left_out
        curves = [n for n in notes if n.startswith("layer arcs: its curves")]
        measures = [n for n in notes if n.startswith("layer measured: its M values")]
        assert bool(curves) != (items.get("DCAP_CURVE_GEOMETRIES") == "YES"), name
        assert bool(measures) != (items.get("DCAP_MEASURED_GEOMETRIES") == "YES"), name


def test_plan_of_an_empty_source():
    """Nothing to leave out: a vector writer makes an empty dataset, a raster
    writer has CreateCopy's say."""
    empty = _vector_memory_driver().Create("", 0, 0, 0, gdal.GDT_Unknown)
    assert vector_copy.plan(empty, "GPKG") == (True, False, [])
    assert vector_copy.plan(empty, "GTiff") == (False, True, [])


@pytest.mark.parametrize(
    "source, name, exc, words",
    [
        (None, "GPKG", TypeError, "Dataset"),
        ("SRC", "NoSuchDriver", ValueError, "'NoSuchDriver'"),
        ("SRC", "", ValueError, "''"),
        ("SRC", 42, TypeError, "int"),
        ("SRC", "OGR_VRT", ValueError, "OGR_VRT cannot write datasets"),
    ],
)
def test_plan_bad_input(source, name, exc, words):
    if gdal.GetDriverByName("OGR_VRT") is None and name == "OGR_VRT":
        pytest.skip("no OGR_VRT driver")
    with pytest.raises(exc, match=words):
        vector_copy.plan(_source() if source == "SRC" else source, name)


SWEEP = """
import json, os, sys, warnings
from osgeo import gdal
warnings.simplefilter("ignore")  # GDAL's warnings, issued as GDALWarning
if sys.argv[3] == "exceptions":
    gdal.UseExceptions()
sys.path.insert(0, sys.argv[1])
import test_vector_copy as t
from kiv._algos.geo import error, vector_copy
root = sys.argv[2]
for i in range(gdal.GetDriverCount()):
    h = gdal.GetDriver(i)
    md = h.GetMetadata_Dict() or {}
    if md.get("DCAP_VECTOR") != "YES" or md.get("DCAP_CREATE") != "YES":
        continue
    if md.get("DMD_CONNECTION_PREFIX"):
        continue
    ext = (md.get("DMD_EXTENSIONS") or md.get("DMD_EXTENSION") or "").split()
    path = os.path.join(root, f"d{i}", "out" + ("." + ext[0] if ext else ""))
    os.mkdir(os.path.dirname(path))
    entry = {"name": h.ShortName}
    try:
        made = vector_copy.translate_vectors(t._source(), path, h.ShortName, [], [],
                                             lambda c, m, d: 1)
        entry["ok"] = made.GetLayerCount()
        # Closing and reading back are the test's own: their words are recorded.
        gdal.PushErrorHandler(lambda c, n, m: None)
        try:
            made = None
            try:
                back = gdal.OpenEx(path, gdal.OF_VECTOR)
            except RuntimeError:
                back = None
            if back is not None:
                entry["read"] = sum(back.GetLayerByIndex(k).GetFeatureCount()
                                    for k in range(back.GetLayerCount()))
                back = None
        finally:
            gdal.PopErrorHandler()
    except error.GDALError as exc:
        entry["failed"] = str(exc)
    print(json.dumps(entry), flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("mode", ["plain", "exceptions"])
def test_translate_vectors_sweep_every_vector_writer(tmp_path, mode):
    """Every vector writer of the registry (those reached through a connection
    aside), in a separate process: the two layers written, or GDAL's refusal in its
    words; no crash, nothing on stderr."""
    done = subprocess.run(
        [sys.executable, "-c", SWEEP, os.path.dirname(__file__), str(tmp_path), mode],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""
    entries = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(entries) > 20
    for entry in entries:
        assert ("ok" in entry) != ("failed" in entry), entry
        if "failed" in entry:
            assert entry["failed"].strip(), entry
    by_name = {e["name"]: e for e in entries}
    for name in ("GPKG", "SQLite", "ESRI Shapefile", "KML", "GML"):
        if name in by_name:
            assert by_name[name].get("read") == 5, by_name[name]
