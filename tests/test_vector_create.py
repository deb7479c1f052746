"""VectorDriver.create: vector datasets on disk and in memory, and what GDAL is sent."""

import pytest
from conftest import MEM_PREFIX
from osgeo import gdal, ogr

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

    def read_back():
        ds = gdal.OpenEx(path, gdal.OF_VECTOR)
        try:
            assert ds.GetDriver().ShortName == name
            assert ds.GetLayerCount() == 1
            features = [f.GetField("name") for f in ds.GetLayer(0)]
            assert features == ["a"]
        finally:
            ds = None

    with made:
        assert made.driver_name == name
        add_point_layer(made.handle)
        if in_memory:  # closing would delete it
            assert made.keep_in_memory() == path
    read_back()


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
@pytest.mark.parametrize(
    "chosen",
    [{}, {"SHPT": "POINT", "ENCODING": "UTF-8"}],
    ids=["no-choice", "after-choice"],
)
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
    assert args == (
        driver._gdal.Driver_Create,
        vd._driver,
        "/vsimem/never/made.shp",
        0,
        0,
        0,
        0,
        [],
    )
    assert args[0] is driver._gdal.Driver_Create and args[1] is vd._driver
    assert type(args[7]) is list and args[7] is not second[0][7]
    assert vd.creation_options == chosen


def test_vector_create_leaves_layer_option_table_unread(driver, fake_gdal, wrapped):
    """Creating reads no layer option list and sends GDAL the fake's zero request."""
    layer_list = "<L><Option name='X'/></L>"
    fake = fake_gdal(
        [
            (
                "V",
                {
                    **VECTOR,
                    "DMD_EXTENSION": "abc",
                    "DS_LAYER_CREATIONOPTIONLIST": layer_list,
                },
            )
        ]
    )
    vd = driver.VectorDriver("V")
    made = vd.create(None)
    keys = [a[1] for call, a in fake.calls if call == "MajorObject_GetMetadataItem"]
    assert "DS_LAYER_CREATIONOPTIONLIST" not in keys
    assert vd._creation_opts == {}
    [(_, args)] = [c for c in fake.calls if c[0] == "Driver_Create"]
    assert args[0] is fake.drivers[0] and args[2:] == (0, 0, 0, 0, [])
    assert args[1].startswith(MEM_PREFIX) and args[1].endswith(".abc")
    assert made.handle == ("dataset", args)


@pytest.mark.parametrize("name", ["PostgreSQL", "AmigoCloud", "Carto"])
def test_vector_create_in_memory_refused_for_service_drivers(driver, name):
    """A driver reached through a connection text gets no made-up memory path."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"no {name} driver")
    d = driver.VectorDriver(name)
    prefix = d._get_metadata_item_("DMD_CONNECTION_PREFIX")
    with pytest.raises(ValueError) as info:
        d.create(None)
    assert str(info.value) == (
        f'{name} writes to a service ("{prefix}..."), not to files: give out_dst'
    )
