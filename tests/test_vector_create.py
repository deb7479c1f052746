"""VectorDriver.create: new vector datasets on disk and in memory."""


import pytest
from conftest import AS_USER, MEM_PREFIX, help_lines, leftovers
from osgeo import gdal, ogr

from kiv._algos.geo import error
from kiv._algos.geo.base import mem_temp_path
from kiv._algos.geo.geodatabase import GeoDatabase

VECTOR = {"DCAP_VECTOR": "YES", "DCAP_CREATE": "YES"}

# Driver and the file name of a dataset made on disk.
FORMATS = [
    ("GPKG", "made.gpkg"),
    ("ESRI Shapefile", "made.shp"),
    ("GeoJSON", "made.geojson"),
    ("FlatGeobuf", "made.fgb"),
    ("CSV", "made.csv"),
]


def add_point_layer(dataset):
    """Write a layer "pts" with one named point through GDAL."""
    layer = dataset.CreateLayer("pts", geom_type=ogr.wkbPoint)
    assert layer is not None, gdal.GetLastErrorMsg()
    assert layer.CreateField(ogr.FieldDefn("name", ogr.OFTString)) == 0
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetField("name", "a")
    feature.SetGeometry(ogr.CreateGeometryFromWkt("POINT (1 2)"))
    assert layer.CreateFeature(feature) == 0


def gdal_create_error(name, path):
    """GDAL's own message for a vector create that fails, asked through osgeo."""
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        gdal.ErrorReset()
        dataset = gdal.GetDriverByName(name).Create(path, 0, 0, 0, gdal.GDT_Unknown)
        assert dataset is None, "the reference create did not fail"
        return gdal.GetLastErrorMsg()
    except RuntimeError as exc:  # bindings in exceptions mode
        return str(exc)
    finally:
        gdal.PopErrorHandler()


def test_vector_create_help_text(driver):
    """create documents its one argument and its result."""
    assert help_lines(driver.VectorDriver.create) == [
        "Create a new Dataset with this driver.",
        "Parameters",
        "----------",
        "out_dst: str.",
        "Path of the dataset to create. None for memory.",
        "Returns",
        "-------",
        "Dataset",
    ]


# --- real datasets --------------------------------------------------------------


@pytest.mark.parametrize("in_memory", [False, True], ids=["disk", "memory"])
@pytest.mark.parametrize("name, file_name", FORMATS)
def test_vector_create_holds_layer_gdal_reads_back(
    driver, tmp_path, vsimem_sweep, name, file_name, in_memory
):
    """A layer written into the new dataset is read back by GDAL from its path."""
    vd = driver.VectorDriver(name)
    made = vd.create(None if in_memory else str(tmp_path / file_name))
    assert isinstance(made, GeoDatabase)
    path = made.path
    if in_memory:
        assert path.startswith(MEM_PREFIX)
        assert path.endswith("." + vd.extension)
    else:
        assert path == str(tmp_path / file_name)
    with made:
        assert made.driver_name == name
        add_point_layer(made.handle)
    ds = gdal.OpenEx(path, gdal.OF_VECTOR)
    try:
        assert ds.GetDriver().ShortName == name
        assert ds.GetLayerCount() == 1
        features = [f.GetField("name") for f in ds.GetLayer(0)]
        assert features == ["a"]
    finally:
        ds = None


# --- the request sent to GDAL ---------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda vd, p: vd.create(p), id="positional"),
        pytest.param(lambda vd, p: vd.create(out_dst=p), id="keyword"),
        pytest.param(lambda vd, p: vd._create_(p), id="_create_"),
        pytest.param(lambda vd, p: vd._create_(out_dst=p), id="_create_-keyword"),
    ],
)
@pytest.mark.parametrize("chosen", [{}, {"SHPT": "POINT", "ENCODING": "UTF-8"}],
                         ids=["no-choice", "after-choice"])
def test_vector_create_request_sends_no_sizes_and_no_options(
    driver, gdal_spy, wrapped, call, chosen
):
    """Every call sends the path, four zeros and an empty list, whatever was chosen."""
    vd = driver.VectorDriver("ESRI Shapefile")
    vd.set_creation_options(**chosen)
    call(vd, "/vsimem/never/made.shp")
    call(vd, "/vsimem/never/made.shp")
    first, second = gdal_spy.calls
    assert first == second
    args, kwargs = first
    assert kwargs == {}
    assert args == (driver._gdal.Driver_Create, vd._driver, "/vsimem/never/made.shp",
                    0, 0, 0, 0, [])
    assert args[0] is driver._gdal.Driver_Create and args[1] is vd._driver
    assert type(args[7]) is list and args[7] is not second[0][7]
    assert vd.creation_options == chosen


def test_vector_create_leaves_layer_option_table_unread(driver, fake_gdal, wrapped):
    """Creating reads no layer option list and sends GDAL the fake's zero request."""
    layer_list = "<L><Option name='X'/></L>"
    fake = fake_gdal([("V", {**VECTOR, "DMD_EXTENSION": "abc",
                             "DS_LAYER_CREATIONOPTIONLIST": layer_list})])
    vd = driver.VectorDriver("V")
    made = vd.create(None)
    keys = [a[1] for call, a in fake.calls if call == "MajorObject_GetMetadataItem"]
    assert "DS_LAYER_CREATIONOPTIONLIST" not in keys
    assert vd._creation_opts == {}
    [(_, args)] = [c for c in fake.calls if c[0] == "Driver_Create"]
    assert args[0] is fake.drivers[0] and args[2:] == (0, 0, 0, 0, [])
    assert args[1].startswith(MEM_PREFIX) and args[1].endswith(".abc")
    assert made.handle == ("dataset", args)


@pytest.mark.parametrize(
    "name, extension", [("GeoJSON", "json"), ("GPKG", "gpkg"), ("CSV", "csv")]
)
def test_vector_create_memory_path_from_driver_extension(
    driver, gdal_spy, monkeypatch, name, extension
):
    """Without a path, mem_temp_path makes one from the driver's extension."""
    asked = []

    def fake_mem_temp_path(ext):
        asked.append(ext)
        return "/vsimem/spied"

    monkeypatch.setattr(driver, "mem_temp_path", fake_mem_temp_path)
    vd = driver.VectorDriver(name)
    vd._create_(None)
    vd._create_("given")
    assert asked == [extension]
    assert [args[2] for args, _ in gdal_spy.calls] == ["/vsimem/spied", "given"]


def test_vector_create_wraps_the_handle(driver, gdal_spy, wrapped):
    """_create_ returns GDAL's handle; create wraps it in the current GeoDatabase."""
    vd = driver.VectorDriver("GeoJSON")
    assert vd._create_("a.geojson") is gdal_spy.result
    assert wrapped == []
    made = vd.create("a.geojson")
    assert wrapped == [made]
    assert made.handle is gdal_spy.result


def test_vector_create_looks_up_geodatabase_at_call_time(driver, tmp_path, wrapped):
    """A GeoDatabase replaced after loading wraps the real new dataset."""
    made = driver.VectorDriver("GPKG").create(str(tmp_path / "a.gpkg"))
    assert wrapped == [made]
    assert isinstance(made.handle, gdal.Dataset)
    assert made.handle.GetDriver().ShortName == "GPKG"


def test_vector_create_uses_subclass_create(driver, gdal_spy, wrapped):
    """create calls the object's own _create_ with the path."""
    calls = []

    class Custom(driver.VectorDriver):
        def _create_(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "handle"

    made = Custom().create(out_dst=None)
    assert calls == [((None,), {})]
    assert made.handle == "handle"
    assert gdal_spy.calls == []


# --- failures -------------------------------------------------------------------


def test_vector_create_memory_path_error_stops_before_gdal(driver, fake_gdal, wrapped):
    """An extension mem_temp_path refuses fails unchanged; GDAL is never asked."""
    fake = fake_gdal([("V", {**VECTOR, "DMD_EXTENSION": "a/b"})])
    with pytest.raises(ValueError) as exc:
        driver.VectorDriver("V").create(None)
    with pytest.raises(ValueError) as expected:
        mem_temp_path("a/b")
    assert str(exc.value) == str(expected.value)
    assert all(call != "Driver_Create" for call, _ in fake.calls)
    assert wrapped == []


def _needs(name):
    return pytest.mark.skipif(gdal.GetDriverByName(name) is None,
                              reason=f"GDAL has no {name} driver")


@pytest.mark.parametrize(
    "name, where",
    [
        pytest.param("GPKG", "missing/v.gpkg", id="gpkg-missing-directory"),
        pytest.param("GPKG", "plain/v.gpkg", id="gpkg-parent-is-a-file"),
        pytest.param("GPKG", "locked/v.gpkg", id="gpkg-read-only-directory",
                     marks=AS_USER),
        pytest.param("GeoJSON", "missing/v.geojson", id="geojson-missing-directory"),
        pytest.param("GeoJSON", "plain/v.geojson", id="geojson-parent-is-a-file"),
        pytest.param("GeoJSON", "locked/v.geojson", id="geojson-read-only-directory",
                     marks=AS_USER),
        pytest.param("OSM", "v.osm", id="read-only-driver", marks=_needs("OSM")),
    ],
)
def test_vector_create_gdal_failure_raises_gdal_error(
    driver, sandbox, capfd, wrapped, name, where
):
    """A create that GDAL refuses raises GDAL's message; nothing is left behind."""
    path = str(sandbox / where)
    message = gdal_create_error(name, path)
    capfd.readouterr()
    with pytest.raises(error.GDALError) as exc:
        driver.VectorDriver(name).create(path)
    assert str(exc.value) == message != ""
    assert leftovers(sandbox) == []
    assert wrapped == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda vd: vd.create(), id="create"),
        pytest.param(lambda vd: vd._create_(), id="_create_"),
        pytest.param(lambda vd: vd.create(None, 1), id="surplus"),
        pytest.param(lambda vd: vd.create(path=None), id="wrong-keyword"),
    ],
)
def test_vector_create_argument_errors(driver, gdal_spy, call):
    """A missing path or surplus arguments raise TypeError before GDAL is asked."""
    with pytest.raises(TypeError):
        call(driver.VectorDriver())
    assert gdal_spy.calls == []
