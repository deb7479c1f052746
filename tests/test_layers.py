"""Layers of a GeoDatabase on the real GDAL: the axis order of the spatial reference
given, texts GDAL would cut, layers that outlive or survive their dataset, options
given as GDAL's list."""

import json
import subprocess
import sys
import textwrap
import warnings

import pytest
from osgeo import _gdal, gdal, ogr, osr

import kiv
from kiv import errors
from kiv._algos.geo import env
from kiv._algos.geo.geodatabase import GeoDatabase, Layer

# Longitude 10, latitude 50: where every write below must land.
LON, LAT = 10.0, 50.0


def run_fresh(code, timeout=60):
    """Run ``code`` in a new interpreter; ``(return code, stdout, stderr)``."""
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout, done.stderr


def reference(code, traditional=True):
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(code)
    if traditional:
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return srs


def lon_lat_in(code):
    """Longitude 10, latitude 50 as x, y in EPSG:code, easting first."""
    to = osr.CoordinateTransformation(reference(4326), reference(code))
    x, y, _ = to.TransformPoint(LON, LAT)
    return x, y


def registered(name):
    return gdal.GetDriverByName(name) is not None


def add_point(layer, x, y):
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({x!r} {y!r})"))
    assert layer.CreateFeature(feature) == 0


def first_point(path):
    """x, y of the first feature of the first layer, read back through kiv.open."""
    with kiv.open(path) as ds:
        feature = ds.layer(0).GetNextFeature()
        geometry = feature.GetGeometryRef()
        return geometry.GetX(), geometry.GetY()


# --- coordinates in the order the user wrote them ------------------------------------


def wkt_4326():
    return reference(4326).ExportToWkt()


def projjson_3035():
    return reference(3035).ExportToPROJJSON()


# driver, file, layer options, srs as given, the point as written in that srs
AXIS_CASES = [
    ("KML", "a.kml", None, "EPSG:4326", (LON, LAT)),
    ("KML", "a.kml", None, 4326, (LON, LAT)),
    ("GeoJSON", "a.geojson", {"RFC7946": "YES"}, "EPSG:4326", (LON, LAT)),
    ("GeoJSON", "a.geojson", ["RFC7946=YES"], wkt_4326, (LON, LAT)),
    ("GPKG", "a.gpkg", None, 4326, (LON, LAT)),
    ("GPKG", "a.gpkg", None, wkt_4326, (LON, LAT)),
    # Reprojected on write, from a projected system whose authority puts northing
    # first: x is the easting all the same.
    ("KML", "a.kml", None, 3035, lambda: lon_lat_in(3035)),
    ("LIBKML", "a.kml", None, "EPSG:3035", lambda: lon_lat_in(3035)),
    (
        "GeoJSON",
        "a.geojson",
        {"RFC7946": "YES"},
        projjson_3035,
        lambda: lon_lat_in(3035),
    ),
]


@pytest.mark.parametrize(
    "name, file_name, options, srs, point",
    AXIS_CASES,
    ids=[
        "kml-text",
        "kml-code",
        "rfc7946-text",
        "rfc7946-wkt",
        "gpkg-code",
        "gpkg-wkt",
        "kml-from-3035",
        "libkml-from-3035",
        "rfc7946-from-3035-projjson",
    ],
)
def test_coordinates_land_where_the_user_wrote_them(
    tmp_path, name, file_name, options, srs, point
):
    """x is longitude (or easting), as in ogr2ogr -a_srs: read back, the point is at
    longitude 10, latitude 50 whichever way the file stores it."""
    if not registered(name):
        pytest.skip(f"{name} is not in this GDAL")
    srs = srs() if callable(srs) else srs
    x, y = point() if callable(point) else point
    path = tmp_path / file_name
    with kiv.create(name, path) as ds:
        add_point(ds.create_layer("p", "Point", srs, options=options), x, y)
    assert first_point(path)[:2] == pytest.approx((LON, LAT), abs=1e-6)


@pytest.mark.parametrize(
    "name, file_name, options, written",
    [
        ("KML", "a.kml", None, "<coordinates>10,50</coordinates>"),
        ("GeoJSON", "a.geojson", {"RFC7946": "YES"}, '"coordinates": [ 10.0, 50.0 ]'),
    ],
)
def test_the_file_holds_longitude_first(tmp_path, name, file_name, options, written):
    """The text in the file, as GDAL's own tools write it for the same point."""
    path = tmp_path / file_name
    with kiv.create(name, path) as ds:
        add_point(ds.create_layer("p", "Point", "EPSG:4326", options=options), 10, 50)
    # Compared without white space, which GDAL releases lay out differently.
    written = "".join(written.split())
    assert written in "".join(path.read_text().split())
    # ogr2ogr -a_srs EPSG:4326 of the same point writes the same text.
    tool = tmp_path / f"tool_{file_name}"
    source = tmp_path / "tool_source.csv"
    source.write_text('WKT,id\n"POINT (10 50)",1\n')
    argv = ["-f", name, "-a_srs", "EPSG:4326"]
    for key, value in (options or {}).items():
        argv += ["-lco", f"{key}={value}"]
    assert gdal.VectorTranslate(str(tool), str(source), options=argv) is not None
    assert written in "".join(tool.read_text().split())


def test_a_spatial_reference_object_is_used_as_it_is(tmp_path):
    """An osr.SpatialReference keeps its own axis order (here the authority's:
    latitude first), and is not changed by the call."""
    srs = reference(4326, traditional=False)
    mapping = srs.GetDataAxisToSRSAxisMapping()
    path = tmp_path / "a.kml"
    with kiv.create("KML", path) as ds:
        add_point(ds.create_layer("p", "Point", srs), LAT, LON)
    assert srs.GetDataAxisToSRSAxisMapping() == mapping
    assert first_point(path) == pytest.approx((LON, LAT))


# --- texts that GDAL would cut or could not read -------------------------------------


@pytest.mark.parametrize(
    "name, srs",
    [
        ("roads\0; DROP TABLE x", None),
        ("roads\udc80", None),
        ("roads", "EPSG:4326\0garbage"),
        ("roads", "EPSG:4326\ud800"),
    ],
    ids=["name-nul", "name-surrogate", "srs-nul", "srs-surrogate"],
)
@pytest.mark.parametrize("driver_name", ["GPKG", "ESRI Shapefile"])
def test_texts_gdal_would_cut_are_refused(tmp_path, driver_name, name, srs):
    """One ValueError naming the text; no layer (no file) is made of part of it."""
    out = tmp_path / "out"
    path = out if driver_name == "ESRI Shapefile" else tmp_path / "a.gpkg"
    out.mkdir()
    with kiv.create(driver_name, path) as ds:
        with pytest.raises(ValueError) as info:
            ds.create_layer(name, "Point", srs)
        assert type(info.value) is ValueError
        assert repr(name if srs is None else srs) in str(info.value)
        assert ds.layer_count == 0
    assert sorted(p.name for p in out.iterdir()) == []


def test_a_spatial_reference_naming_a_pipe_is_refused(tmp_path):
    """GDAL reads a spatial reference from the file a text names: a named pipe is
    refused instead of waited on."""
    fifo = tmp_path / "srs.prj"
    __import__("os").mkfifo(fifo)
    code, out, err = run_fresh(
        f"""
        import kiv
        with kiv.create("GPKG", None) as ds:
            try:
                ds.create_layer("p", "Point", {str(fifo)!r})
            except ValueError as exc:
                print(exc)
    """,
        timeout=30,
    )
    assert code == 0, err
    assert out.startswith(f"{fifo} is a named pipe")


# --- layers and the dataset they belong to --------------------------------------------


LIFETIME_CASES = {
    "collected-dataset": """
        l = kiv.create("GPKG", None).create_layer("x", "Point", 4326)
        gc.collect()
        print(l.GetFeatureCount(), l.GetName())
    """,
    "collected-opened-dataset": """
        with kiv.create("GPKG", path) as ds:
            ds.create_layer("x", "Point", 4326)
        l = kiv.open(path).layer("x")
        gc.collect()
        print(l.GetFeatureCount(), l.GetName())
    """,
    "definition-alone": """
        l = kiv.create("GPKG", None).create_layer("x", "Point", 4326)
        l.CreateField(ogr.FieldDefn("name", ogr.OFTString))
        d = l.GetLayerDefn()
        del l
        gc.collect()
        print(d.GetFieldCount(), d.GetName())
    """,
    "definition-after-close": """
        ds = kiv.create("GPKG", None)
        d = ds.create_layer("x", "Point", 4326).GetLayerDefn()
        ds.close()
        gc.collect()
        print(d.GetFieldCount(), d.GetName())
    """,
}


@pytest.mark.parametrize("case", list(LIFETIME_CASES))
def test_layers_outlive_the_objects_they_came_from(tmp_path, case):
    """Crashed before (GDAL 3.6's binding holds no dataset for its layers)."""
    code, out, err = run_fresh(
        "import gc, kiv\nfrom osgeo import ogr\n"
        f"path = {str(tmp_path / 'a.gpkg')!r}\n" + textwrap.dedent(LIFETIME_CASES[case])
    )
    assert code == 0, err
    count, name = out.split()
    assert name == "x" and count in ("0", "1")


MAKE_LAYER = {
    "created": """
        ds = kiv.create("GPKG", None)
        layer = ds.create_layer("roads", "Point", 4326)
    """,
    "of-a-handle": """
        gpkg = gdal.GetDriverByName("GPKG")
        handle = gpkg.Create("/vsimem/h.gpkg", 0, 0, 0, gdal.GDT_Unknown)
        handle.CreateLayer("roads")
        ds = GeoDatabase(handle)
        del handle
        layer = ds.layer("roads")
    """,
}


@pytest.mark.parametrize("make", list(MAKE_LAYER))
def test_a_layer_after_close_is_cut_off_with_a_clear_error(make):
    """Every use of a layer after close() raises ValueError naming it; a method
    taken before gets the binding's TypeError; nothing crashes."""
    head = """
        import gc, json, kiv
        from osgeo import gdal, ogr
        from kiv._algos.geo.geodatabase import GeoDatabase
    """
    tail = """
        taken = layer.GetFeatureCount
        ds.close()
        gc.collect()
        said = {}
        for name, use in [
            ("call", lambda: layer.GetFeatureCount()),
            ("len", lambda: len(layer)),
            ("iter", lambda: list(layer)),
            ("attribute", lambda: layer.GetName),
            ("taken", taken),
        ]:
            try:
                use()
                said[name] = "no error"
            except Exception as exc:
                said[name] = [type(exc).__name__, str(exc)]
        said["isinstance"] = isinstance(layer, ogr.Layer)
        said["repr"] = repr(layer)
        print(json.dumps(said))
    """
    parts = (head, MAKE_LAYER[make], tail)
    code, out, err = run_fresh("".join(textwrap.dedent(part) for part in parts))
    assert code == 0, err
    said = json.loads(out)
    for name in ("call", "len", "iter", "attribute"):
        kind, message = said[name]
        assert kind == "ValueError"
        assert message.startswith("layer 'roads' of ")
        assert message.endswith("is cut off: the dataset was closed")
    assert said["taken"][0] == "TypeError"
    assert said["isinstance"] is True
    assert "'roads'" in said["repr"] and "cut off" in said["repr"]


def test_a_layer_keeps_its_dataset_open_until_it_goes(tmp_path):
    """Writing on through a layer whose GeoDatabase was dropped reaches the file,
    which is complete once the layer goes too."""
    path = tmp_path / "a.geojson"
    code, out, err = run_fresh(f"""
        import gc, kiv
        from osgeo import ogr
        ds = kiv.create("GeoJSON", {str(path)!r})
        layer = ds.create_layer("p", "Point", 4326)
        del ds
        gc.collect()
        for x in (1, 2):
            f = ogr.Feature(layer.GetLayerDefn())
            f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({{x}} 5)"))
            layer.CreateFeature(f)
        del layer, f
        gc.collect()
    """)
    assert code == 0, err
    with kiv.open(path) as ds:
        assert ds.layer(0).GetFeatureCount() == 2


def test_layers_are_gdal_layers_keeping_what_the_binding_keeps(no_memory_left):
    """The layer is GDAL's own object (an ogr.Layer) with the attributes the binding
    set on it (later bindings note their dataset there)."""
    with kiv.create("GPKG", None) as ds:
        plain = ds.handle.CreateLayer("plain")
        made = ds.create_layer("made", "Point")
        assert type(made) is Layer and isinstance(made, ogr.Layer)
        assert set(vars(plain)) <= set(vars(made))
        assert made.GetName() == "made" and ds.layer("made").GetName() == "made"
        feature = ogr.Feature(made.GetLayerDefn())
        assert made.CreateFeature(feature) == 0 and len(made) == 1


@pytest.fixture
def three_layers(no_memory_left):
    with kiv.create("GPKG", None) as ds:
        for name in ("a", "b", "c"):
            ds.create_layer(name, "Point")
        yield ds


@pytest.mark.parametrize("key, name", [(0, "a"), (2, "c"), (-1, "c"), ("b", "b")])
def test_layer_by_position_or_name(three_layers, key, name):
    layer = three_layers.layer(key)
    assert type(layer) is Layer and layer.GetName() == name


@pytest.mark.parametrize(
    "key, exc, words",
    [
        (3, IndexError, "has 3 layers: no layer 3"),
        (-4, IndexError, "no layer -4"),
        ("d", KeyError, "has no layer named 'd'"),
        ("a\0b", ValueError, "contains NUL"),
        (1.0, TypeError, "key must be an int or a str"),
        (True, TypeError, "key must be an int or a str"),
    ],
)
def test_layer_refusals(three_layers, capfd, key, exc, words):
    with pytest.raises(exc, match=words.replace("(", r"\(")):
        three_layers.layer(key)
    assert capfd.readouterr().err == ""


def test_layer_of_a_closed_dataset():
    ds = kiv.create("GPKG", None)
    ds.close()
    with pytest.raises(ValueError, match="dataset is closed"):
        ds.layer(0)


# --- options as GDAL's list ---------------------------------------------------------


def test_layer_options_as_gdal_list(no_memory_left):
    """["NAME=VALUE", ...] is taken as the mapping is, checked the same way."""
    with kiv.create("GPKG", None) as ds:
        listed = ds.create_layer(
            "a", "Point", options=["GEOMETRY_NAME=shape", "FID=key"]
        )
        mapped = ds.create_layer(
            "b", "Point", options={"GEOMETRY_NAME": "shape", "FID": "key"}
        )
        assert (listed.GetGeometryColumn(), listed.GetFIDColumn()) == ("shape", "key")
        assert (mapped.GetGeometryColumn(), mapped.GetFIDColumn()) == ("shape", "key")
        # A value holding "=" is split at the first one only.
        odd = ds.create_layer("c", "Point", options=("GEOMETRY_NAME=a=b",))
        assert odd.GetGeometryColumn() == "a=b"
        with pytest.raises(errors.OptionError, match="GEOMETRY_NAM"):
            ds.create_layer("d", options=["GEOMETRY_NAM=x"])
        assert ds.layer_count == 3


@pytest.mark.parametrize(
    "options, exc, words",
    [
        (
            ["GEOMETRY_NAME"],
            ValueError,
            "'GEOMETRY_NAME' is not of the form NAME=VALUE",
        ),
        (["=shape"], ValueError, "'=shape' is not of the form NAME=VALUE"),
        (["FID=a", "FID=b"], ValueError, "'FID' is given twice"),
        (["FID=a", 3], TypeError, "option 3"),
        ("FID=a", TypeError, "not str"),
        ({"FID"}, TypeError, "not set"),
    ],
)
def test_malformed_layer_option_lists(no_memory_left, options, exc, words):
    with kiv.create("GPKG", None) as ds:
        with pytest.raises(exc, match=words):
            ds.create_layer("a", options=options)
        assert ds.layer_count == 0


class NotingDataset(gdal.Dataset):
    """The dataset proxy of GDAL 3.8 and later, in short: it notes the layers it
    hands out on itself and cuts them off when it is closed."""

    def _add_child_ref(self, child):
        self.__dict__.setdefault("children", []).append(child)

    def Close(self):  # noqa: N802 - the binding's name
        for child in self.__dict__.get("children", []):
            child.this = None
        _gdal.delete_Dataset(self)
        self.thisown = 0


def test_a_binding_that_notes_its_layers_is_told_of_them(no_memory_left):
    """Where the binding notes the layers of a dataset, the layers handed out are
    noted too, and closing cuts them off with the package's error all the same."""
    path = "/vsimem/noting.gpkg"
    handle = gdal.GetDriverByName("GPKG").Create(path, 0, 0, 0, gdal.GDT_Unknown)
    try:
        handle.CreateLayer("a")
        handle.__class__ = NotingDataset
        ds = GeoDatabase(handle)
        by_position, by_name = ds.layer(0), ds.layer("a")
        assert handle.children == [by_position, by_name]
        ds.close()
        assert [child.this for child in handle.children] == [None, None]
        with pytest.raises(ValueError, match="layer 'a' of .* is cut off"):
            by_name.GetName()
    finally:
        gdal.Unlink(path)


# --- create_layer: geometry, spatial reference, options chosen and configured ---------


def epsg4326_wkt():
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    return srs.ExportToWkt()


@pytest.mark.parametrize(
    "srs",
    [4326, "EPSG:4326", "WKT", "OSR", "+proj=longlat +datum=WGS84 +no_defs"],
)
def test_create_layer_takes_what_users_have_as_srs(srs, no_memory_left):
    if srs == "WKT":
        srs = epsg4326_wkt()
    elif srs == "OSR":
        srs = osr.SpatialReference(epsg4326_wkt())
    with kiv.create("GPKG", None) as ds:
        layer = ds.create_layer("a", "point z", srs)
        assert layer.GetGeomType() == ogr.wkbPoint25D
        assert layer.GetSpatialRef().IsGeographic()


@pytest.mark.parametrize(
    "geometry, srs, exc",
    [
        ("Pointy", None, ValueError),
        (3.5, None, TypeError),
        ("Point", "EPSG:not", ValueError),
        ("Point", 1.5, TypeError),
    ],
)
def test_create_layer_refuses_bad_geometry_and_srs(geometry, srs, exc, no_memory_left):
    with kiv.create("GPKG", None) as ds:
        with pytest.raises(exc):
            ds.create_layer("a", geometry, srs)
        assert ds.layer_count == 0


def test_create_layer_options_are_validated(no_memory_left):
    with kiv.create("GPKG", None) as ds:
        with pytest.raises(errors.OptionError, match="GEOMETRY_NAM"):
            ds.create_layer("a", options={"GEOMETRY_NAM": "x"})
        assert ds.layer_count == 0


def test_create_layer_takes_configured_defaults(monkeypatch, no_memory_left):
    monkeypatch.setattr(
        env,
        "VectorConfig",
        {"creation.options": {"GPKG": {"GEOMETRY_NAME": "configured"}}},
    )
    with kiv.create("GPKG", None) as ds:
        assert ds.create_layer("a", "Point").GetGeometryColumn() == "configured"
        given = ds.create_layer("b", "Point", options={"FID": "id"})
        assert given.GetGeometryColumn() != "configured"


def test_options_chosen_on_a_vector_driver_reach_the_layers(tmp_path):
    """Chosen layer options go to the layers create_layer makes; if none takes them,
    closing says so."""
    v = kiv.VectorDriver("GPKG")
    v.set_creation_options(SPATIAL_INDEX="NO", GEOMETRY_NAME="shape")
    with kiv.create(v, tmp_path / "a.gpkg") as ds:
        assert ds.create_layer("a", "Point", 4326).GetGeometryColumn() == "shape"
    ds = kiv.create(v, tmp_path / "b.gpkg")
    with pytest.warns(
        errors.GDALWarning, match="GEOMETRY_NAME=shape.*reached no layer"
    ):
        ds.close()


def test_vector_driver_create_hands_its_layer_options_to_the_dataset(
    tmp_path, monkeypatch
):
    """The driver's own create: layers made with create_layer take the chosen layer
    options; untouched options tables stay unread; configured defaults do not warn."""
    v = kiv.VectorDriver("GPKG")
    v.set_creation_options(GEOMETRY_NAME="shape")
    with v.create(str(tmp_path / "a.gpkg")) as ds:
        assert ds.create_layer("a", "Point").GetGeometryColumn() == "shape"
        assert ds.create_layer("b", "Point", options={}).GetGeometryColumn() != "shape"
    fresh = kiv.VectorDriver("GPKG")
    with fresh.create(None) as ds:
        pass
    assert fresh._creation_opts == {}
    monkeypatch.setattr(
        env, "VectorConfig", {"creation.options": {"GPKG": {"FID": "configured"}}}
    )
    seeded = kiv.VectorDriver("GPKG")
    assert seeded.creation_options == {"FID": "configured"}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        seeded.create(None).close()
