"""kiv.advise: candidates from option tables, measured on the user's own data."""

import hashlib
import json
import math
import os
import signal

import pytest
from osgeo import gdal, ogr, osr

import kiv
from kiv._advise import raster, rows, view
from kiv._advise.rows import Candidate
from kiv.errors import CopyCancelled, GDALError, OptionError

GEOID = "/usr/share/proj/egm96_15.gtx"


def _memory_left():
    return [n for n in gdal.ReadDir("/vsimem/") or [] if n.startswith("kiv_advise")]


@pytest.fixture(scope="module")
def geoid_crop(tmp_path_factory):
    """A 256 x 128 Float32 crop of a real geoid grid, with its nodata."""
    if not os.path.exists(GEOID):
        pytest.skip("proj-data's geoid grid is not installed")
    path = tmp_path_factory.mktemp("advise") / "geoid.tif"
    gdal.Translate(str(path), GEOID, srcWin=[600, 200, 256, 128], format="GTiff")
    return str(path)


@pytest.fixture(scope="module")
def byte_raster(tmp_path_factory, geoid_crop):
    """The same crop scaled to Byte, three bands (an RGB-like image)."""
    path = tmp_path_factory.mktemp("advise") / "rgb.tif"
    gdal.Translate(
        str(path),
        geoid_crop,
        outputType=gdal.GDT_Byte,
        scaleParams=[[]],
        bandList=[1, 1, 1],
        noData="none",
    )
    return str(path)


def _checksums(path):
    ds = gdal.Open(path)
    return [ds.GetRasterBand(i).Checksum() for i in range(1, ds.RasterCount + 1)]


# --- ranking and Pareto marks on measured rows ----------------------------------------


def _row(size, read, write, eligible=True, refused=None, name="X"):
    return Candidate(
        {"C": name},
        "GTiff",
        predicted_bytes=size,
        read_mb_s=read,
        write_mb_s=write,
        lossless=eligible,
        refused=refused,
        eligible=eligible,
    )


@pytest.mark.parametrize(
    ("goal", "order"),
    [
        ("size", ["small", "mid", "fast", "big"]),
        ("read", ["fast", "mid", "big", "small"]),
        ("write", ["big", "mid", "fast", "small"]),
        ("balanced", ["mid", "fast", "big", "small"]),
    ],
)
def test_ranking_follows_the_goal_and_puts_the_ineligible_last(goal, order):
    table = [
        _row(100, 10, 10, name="small"),
        _row(120, 200, 60, name="mid"),
        _row(400, 100, 200, name="big"),
        _row(150, 300, 40, name="fast"),
        _row(50, 900, 900, eligible=False, name="lossy"),
        _row(None, None, None, eligible=False, refused="no", name="refused"),
    ]
    ranked = rows.rank(table, goal)
    assert [r.options["C"] for r in ranked] == [*order, "lossy", "refused"]
    assert [r.rank for r in ranked] == [1, 2, 3, 4, None, None]


def test_pareto_marks_are_the_rows_no_other_beats_on_size_and_read():
    table = [
        _row(100, 10, 1, name="smallest"),
        _row(120, 200, 1, name="front"),
        _row(130, 150, 1, name="dominated"),
        _row(150, 300, 1, name="fastest"),
        _row(150, 300, 9, name="tie"),  # equal on both axes: neither dominates
        _row(90, 900, 1, eligible=False, name="not eligible"),
    ]
    rows.rank(table, "size")
    marks = {r.options["C"]: r.pareto for r in table}
    assert marks == {
        "smallest": True,
        "front": True,
        "dominated": False,
        "fastest": True,
        "tie": True,
        "not eligible": False,
    }


def test_balanced_score_weighs_size_over_read_over_write_up_to_a_speed_cap():
    best = (100.0, 100.0, 100.0)
    double_size = _row(200, 100, 100)
    half_read = _row(100, 50, 100)
    half_write = _row(100, 100, 50)
    scores = [
        rows.balanced_score(r, best) for r in (double_size, half_read, half_write)
    ]
    assert scores == pytest.approx([1.0, 0.5, 0.25])
    # Speeds past what storage delivers count as the cap: no gain beyond it.
    cap = rows.SPEED_CAP
    quick = _row(100, cap, cap)
    quicker = _row(100, 10 * cap, 10 * cap)
    fastest = (100.0, 10 * cap, 10 * cap)
    assert (
        rows.balanced_score(quick, fastest)
        == rows.balanced_score(quicker, fastest)
        == 0
    )


# --- candidates from option tables of different GDAL releases -------------------------

GTIFF_OLD = {  # a build without ZSTD, LERC or WEBP, as GDAL 2 era builds had
    "COMPRESS": {
        "type": "string-select",
        "value": [
            "NONE",
            "LZW",
            "PACKBITS",
            "JPEG",
            "CCITTRLE",
            "CCITTFAX3",
            "CCITTFAX4",
            "DEFLATE",
        ],
    },
    "PREDICTOR": {"type": "int", "description": "Predictor Type (1=default, 2=...)"},
    "ZLEVEL": {
        "type": "int",
        "description": "DEFLATE compression level 1-9",
        "default": "6",
    },
    "JPEG_QUALITY": {
        "type": "int",
        "description": "JPEG quality 1-100",
        "default": "75",
    },
    "TILED": {"type": "boolean"},
    "BLOCKXSIZE": {"type": "int"},
    "BLOCKYSIZE": {"type": "int"},
}
GTIFF_NEW = {
    **GTIFF_OLD,
    "COMPRESS": {
        "type": "string-select",
        "value": [*GTIFF_OLD["COMPRESS"]["value"], "ZSTD", "LERC_ZSTD", "WEBP", "JXL"],
    },
    "ZSTD_LEVEL": {
        "type": "int",
        "description": "ZSTD compression level 1(fast)-22(slow)",
        "default": "9",
    },
    "WEBP_LOSSLESS": {"type": "boolean", "default": "FALSE"},
    "WEBP_LEVEL": {"type": "int", "description": "WEBP quality level", "default": "75"},
    "JXL_LOSSLESS": {"type": "boolean", "default": "TRUE"},
    "MAX_Z_ERROR": {"type": "float", "default": "0"},
}
COG_LIKE = {
    "COMPRESS": {
        "type": "string-select",
        "default": "LZW",
        "value": ["NONE", "LZW", "DEFLATE", "ZSTD"],
    },
    "PREDICTOR": {
        "type": "string-select",
        "default": "FALSE",
        "value": ["YES", "NO", "STANDARD", "FLOATING_POINT"],
    },
    "LEVEL": {"type": "int", "description": "DEFLATE/ZSTD/LZMA compression level"},
    "BLOCKSIZE": {"type": "int", "min": "128", "default": "512"},
}


def _codecs(candidates):
    return {options.get("COMPRESS") for _, options in candidates}


def test_a_build_without_zstd_offers_no_zstd():
    old = raster.first_candidates(
        raster.plan(GTIFF_OLD, "Byte", 1), lossy=False, max_error=None
    )
    new = raster.first_candidates(
        raster.plan(GTIFF_NEW, "Byte", 1), lossy=False, max_error=None
    )
    assert "ZSTD" not in _codecs(old) and "ZSTD" in _codecs(new)
    assert {"LERC_ZSTD", "JXL", "WEBP"} <= _codecs(new)
    # Codecs for one-bit data and codecs that only lose are not tried for exactness.
    assert not any(c and c.startswith("CCITT") for c in _codecs(new))
    assert "JPEG" not in _codecs(old)
    # The switchable codecs come with their lossless switch.
    webp = [o for _, o in new if o.get("COMPRESS") == "WEBP"]
    assert webp == [{"COMPRESS": "WEBP", "TILED": "YES", "WEBP_LOSSLESS": "YES"}]


def test_predictors_suit_the_data_type_and_the_option_type():
    ints = raster.plan(GTIFF_NEW, "Int16", 1)
    floats = raster.plan(GTIFF_NEW, "Float32", 1)
    cog = raster.plan(COG_LIKE, "Float64", 1)
    assert ints.predictors == ["2"] and floats.predictors == ["2", "3"]
    assert cog.predictors == ["STANDARD", "FLOATING_POINT"]
    first = raster.first_candidates(ints, lossy=False, max_error=None)
    with_predictor = {o["COMPRESS"] for _, o in first if "PREDICTOR" in o}
    assert with_predictor == {"LZW", "DEFLATE", "ZSTD"}


def test_levels_and_layouts_come_from_the_table():
    p = raster.plan(GTIFF_NEW, "Byte", 3)
    assert p.levels["DEFLATE"] == raster.Level("ZLEVEL", 1, 6, 8)
    assert p.levels["ZSTD"] == raster.Level("ZSTD_LEVEL", 1, 9, 16)
    labels = [label for label, _ in p.layouts]
    assert labels[0] == "tiled 256" and "striped" in labels
    assert raster.plan(COG_LIKE, "Byte", 1).layouts == [
        ("blocks 512", {}),
        ("blocks 256", {"BLOCKSIZE": 256}),
    ]
    # COG's LEVEL names no range: no level candidates rather than made-up ones.
    assert raster.plan(COG_LIKE, "Byte", 1).levels == {}


def test_lossy_candidates_only_when_allowed():
    p = raster.plan(GTIFF_NEW, "Float32", 1)
    exact = raster.first_candidates(p, lossy=False, max_error=None)
    lossy = raster.first_candidates(p, lossy=True, max_error=0.01)
    assert not [o for role, o in exact if role == "lossy"]
    made = [o for role, o in lossy if role == "lossy"]
    assert {"COMPRESS": "LERC_ZSTD", "TILED": "YES", "MAX_Z_ERROR": 0.01} in made
    assert {"COMPRESS": "JPEG", "TILED": "YES", "JPEG_QUALITY": 90} in made
    assert {"COMPRESS": "WEBP", "TILED": "YES", "WEBP_LOSSLESS": "NO"} in made


def test_candidates_of_the_installed_gtiff_are_what_its_table_lists():
    from kiv import facts
    from kiv._algos.geo import driver

    table = facts.option_tables(driver.Driver("GTiff"))["dataset"]
    listed = set(table["COMPRESS"]["value"])
    tried = _codecs(
        raster.first_candidates(
            raster.plan(table, "Byte", 1), lossy=True, max_error=1.0
        )
    )
    assert tried - {None} <= listed
    assert {"DEFLATE", "LZW"} <= tried


# --- exactness ------------------------------------------------------------------------


def test_max_error_leaves_nodata_out_and_counts_nan_as_infinite():
    import numpy

    source = numpy.array([1.0, -9999.0, 3.0, float("nan")], dtype="f4").tobytes()
    written = numpy.array([1.5, 7.0, 2.0, float("nan")], dtype="f4").tobytes()
    assert raster.max_error(written, source, "Float32", [-9999.0], 1) == 1.0
    lost = numpy.array([1.0, -9999.0, float("nan"), 0.0], dtype="f4").tobytes()
    assert math.isinf(raster.max_error(lost, source, "Float32", [-9999.0], 1))


def test_lossy_rows_carry_their_error_and_only_fit_within_max_error(geoid_crop):
    advice = kiv.advise(geoid_crop, max_error=0.05, goal="size")
    lerc = [r for r in advice.rows if r.options.get("MAX_Z_ERROR") == 0.05]
    assert lerc and all(not r.lossless for r in lerc if r.refused is None)
    assert all(0 < r.max_error <= 0.05 for r in lerc if r.refused is None)
    exact = [r for r in advice.rows if r.refused is None and r.lossless]
    assert exact and all(r.max_error is None for r in exact)
    assert advice.best_row.eligible


def test_lossless_advice_never_picks_a_lossy_row(byte_raster):
    advice = kiv.advise(byte_raster, lossless=True)
    jpeg = [r for r in advice.rows if r.options.get("COMPRESS") == "JPEG"]
    assert not jpeg  # not even tried
    lossy = kiv.advise(byte_raster, lossless=False, goal="size")
    jpeg = [r for r in lossy.rows if r.options.get("COMPRESS") == "JPEG"]
    assert jpeg and all(not r.lossless and r.max_error > 0 for r in jpeg)


def test_size_pick_beats_deflate_and_lzw_and_keeps_every_bit(geoid_crop, tmp_path):
    advice = kiv.advise(geoid_crop, goal="size")
    by_label = {r.label(): r for r in advice.rows}
    best = advice.best_row
    assert best.lossless
    for baseline in ("COMPRESS=DEFLATE", "COMPRESS=LZW"):
        assert best.predicted_bytes <= by_label[baseline].predicted_bytes
    out = tmp_path / "best.tif"
    advice.apply(out).close()
    assert _checksums(str(out)) == _checksums(geoid_crop)
    for baseline in ("DEFLATE", "LZW"):
        plain = tmp_path / f"{baseline}.tif"
        gdal.Translate(str(plain), geoid_crop, creationOptions=[f"COMPRESS={baseline}"])
        assert out.stat().st_size <= plain.stat().st_size


def test_a_sampled_raster_predicts_the_whole_file(tmp_path):
    """egm96 (4 MB) is sampled: every lossless prediction within 10 %."""
    if not os.path.exists(GEOID):
        pytest.skip("proj-data's geoid grid is not installed")
    advice = kiv.advise(
        GEOID,
        candidates=[
            {"COMPRESS": "DEFLATE", "PREDICTOR": 3, "TILED": "YES"},
            {"COMPRESS": "LZW"},
            {"COMPRESS": "NONE", "TILED": "YES"},
        ],
    )
    assert not advice.sample["whole"] and advice.sample["windows"] >= 4
    for row in advice.rows:
        out = tmp_path / "whole.tif"
        gdal.Translate(
            str(out),
            GEOID,
            creationOptions=[f"{k}={v}" for k, v in row.options.items()],
        )
        actual = out.stat().st_size
        assert abs(row.predicted_bytes - actual) / actual < 0.10, row.label()


def test_the_same_input_gives_the_same_sample(geoid_crop):
    if not os.path.exists(GEOID):
        pytest.skip("proj-data's geoid grid is not installed")
    src = gdal.Open(GEOID)
    a = raster.build_sample(src, 64 * 1024)
    b = raster.build_sample(src, 64 * 1024)
    assert a.windows == b.windows and a.raw == b.raw and not a.whole
    # Spread over the raster: the windows reach both halves each way.
    xs = [x for x, _, _, _ in a.windows]
    ys = [y for _, y, _, _ in a.windows]
    assert min(xs) < src.RasterXSize / 2 < max(xs)
    assert min(ys) < src.RasterYSize / 2 < max(ys)


def test_refused_candidates_are_listed_with_gdals_reason(geoid_crop):
    advice = kiv.advise(
        geoid_crop, candidates=[{"COMPRESS": "JPEG"}, {"COMPRESS": "DEFLATE"}]
    )
    refused = [r for r in advice.rows if r.refused]
    assert len(refused) == 1 and refused[0].options == {"COMPRESS": "JPEG"}
    assert "JPEG" in refused[0].refused or "32" in refused[0].refused
    assert advice.best == {"COMPRESS": "DEFLATE"}


# --- small and empty rasters ----------------------------------------------------------


def _raster(path, width, height, value=0, nodata=None, dtype=gdal.GDT_Byte):
    ds = gdal.GetDriverByName("GTiff").Create(str(path), width, height, 1, dtype)
    ds.SetGeoTransform((0, 1, 0, 0, 0, -1))
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.Fill(value)
    ds = None
    return str(path)


def test_one_pixel_gets_an_answer_with_a_note(tmp_path):
    advice = kiv.advise(_raster(tmp_path / "one.tif", 1, 1, 7), goal="size")
    assert advice.best_row is not None and advice.best_row.lossless
    assert any("single pixel" in n for n in advice.notes)


def test_all_nodata_sample_gets_an_answer_with_a_note(tmp_path):
    path = _raster(
        tmp_path / "empty.tif", 3000, 3000, -1, nodata=-1, dtype=gdal.GDT_Int16
    )
    advice = kiv.advise(path, sample=64 * 1024)
    assert not advice.sample["whole"] and advice.best_row is not None
    assert any("only nodata" in n for n in advice.notes)


# --- bad input: one clear error, nothing written --------------------------------------


def test_bad_input_raises_one_clear_error(tmp_path, geoid_crop):
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(GDALError, match="cannot open the source"):
        kiv.advise(tmp_path / "missing.tif")
    (tmp_path / "junk.tif").write_bytes(b"not a raster")
    with pytest.raises(GDALError, match="cannot open the source"):
        kiv.advise(tmp_path / "junk.tif")
    with pytest.raises(ValueError, match="max_error"):
        kiv.advise(geoid_crop, max_error=-0.1)
    with pytest.raises(ValueError, match="goal"):
        kiv.advise(geoid_crop, goal="smallest")
    with pytest.raises(OptionError) as found:
        kiv.advise(geoid_crop, candidates=[{"COMPRES": "LZW"}, {"ZLEVEL": "abc"}])
    assert {p.name for p in found.value.problems} == {"COMPRES"}
    read_only = next(
        gdal.GetDriver(i).ShortName
        for i in range(gdal.GetDriverCount())
        if gdal.GetDriver(i).GetMetadataItem("DCAP_RASTER") == "YES"
        and not gdal.GetDriver(i).GetMetadataItem("DCAP_CREATE")
        and not gdal.GetDriver(i).GetMetadataItem("DCAP_CREATECOPY")
    )
    with pytest.raises(ValueError, match="cannot write"):
        kiv.advise(geoid_crop, read_only)
    assert sorted(os.listdir(tmp_path)) == [*before, "junk.tif"]
    assert _memory_left() == []


def test_an_empty_layer_is_refused(tmp_path):
    path = str(tmp_path / "empty.gpkg")
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    ds.CreateLayer("nothing", None, ogr.wkbPoint)
    ds = None
    with pytest.raises(ValueError, match="empty"):
        kiv.advise(path)
    assert _memory_left() == []


# --- vector data: what each format loses ----------------------------------------------


def _vector(path, mixed):
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(str(path))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    layer = ds.CreateLayer("places", srs, ogr.wkbUnknown if mixed else ogr.wkbPoint)
    for name, kind in [
        ("a_really_long_field_name", ogr.OFTString),
        ("when", ogr.OFTDateTime),
        ("big", ogr.OFTInteger64),
        ("label", ogr.OFTString),
    ]:
        layer.CreateField(ogr.FieldDefn(name, kind))
    for i in range(12):
        f = ogr.Feature(layer.GetLayerDefn())
        f["a_really_long_field_name"] = f"value {i}"
        f["when"] = f"2024/01/{i + 1:02d} 10:{i:02d}:30"
        f["big"] = 2**40 + i
        f["label"] = "Zürich" if i % 2 else "Genève"
        wkt = (
            f"LINESTRING ({i} 0, {i + 1} 1)" if mixed and i % 2 else f"POINT ({i} {i})"
        )
        f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(f)
    ds = None
    return str(path)


def test_vector_fidelity_names_what_shapefile_loses(tmp_path):
    advice = kiv.advise(
        _vector(tmp_path / "points.gpkg", False), ["ESRI Shapefile", "GPKG"]
    )
    shp = next(r for r in advice.rows if r.driver == "ESRI Shapefile")
    gpkg = next(r for r in advice.rows if r.driver == "GPKG")
    text = " | ".join(shp.losses)
    assert "'a_really_long_field_name' truncated to 'a_really_l'" in text
    assert "'when': DateTime read back as" in text
    assert not shp.lossless and not shp.eligible
    assert gpkg.losses == [] and gpkg.lossless and advice.driver == "GPKG"
    assert advice.best_row.driver == "GPKG"
    as_json = advice.to_json()
    assert all("driver" in c and "losses" in c for c in as_json["candidates"])


def test_mixed_geometries_are_refused_by_shapefile_with_gdals_reason(tmp_path):
    advice = kiv.advise(
        _vector(tmp_path / "mixed.gpkg", True),
        ["ESRI Shapefile", "FlatGeobuf", "GeoJSON"],
    )
    shp = [r for r in advice.rows if r.driver == "ESRI Shapefile"]
    assert shp and all(r.refused and "geometry" in r.refused for r in shp)
    kept = [r for r in advice.rows if r.driver in ("FlatGeobuf", "GeoJSON")]
    assert kept and all(not any("geometry types" in x for x in r.losses) for r in kept)
    assert _memory_left() == []


# --- JSON and HTML --------------------------------------------------------------------


def test_json_has_the_documented_shape(geoid_crop):
    advice = kiv.advise(geoid_crop, candidates=[{"COMPRESS": "DEFLATE"}, {}])
    data = json.loads(json.dumps(advice.to_json()))
    assert {"source", "driver", "goal", "candidates", "best"} <= set(data)
    keys = {
        "options",
        "predicted_bytes",
        "write_mb_s",
        "read_mb_s",
        "lossless",
        "max_error",
        "pareto",
        "refused",
        "losses",
    }
    for c in data["candidates"]:
        assert keys <= set(c)
        assert isinstance(c["predicted_bytes"], int)
        assert all(isinstance(v, str) for v in c["options"].values())
    assert data["best"] == advice.to_json()["best"]


def test_html_and_plot_escape_every_text(tmp_path, geoid_crop):
    odd = tmp_path / "<b>&'quoted\".tif"
    gdal.Translate(str(odd), geoid_crop)
    advice = kiv.advise(
        str(odd), candidates=[{"COMPRESS": "DEFLATE"}, {"COMPRESS": "JPEG"}]
    )
    for text in (advice._repr_html_(), advice.to_html(), view.plot_svg(advice)):
        assert "<b>&" not in text and "<script" not in text.lower()
        assert "http://" not in text.replace("http://www.w3.org/2000/svg", "")
        assert "https://" not in text
    page = advice.to_html()
    assert "&lt;b&gt;&amp;&#x27;quoted&quot;.tif" in page
    assert page.count("<svg") == 1 and "kiv-best" in page


# --- clean-up -------------------------------------------------------------------------


def test_nothing_is_left_after_a_run_an_error_a_cancel_or_ctrl_c(geoid_crop):
    kiv.advise(geoid_crop, candidates=[{"COMPRESS": "LZW"}])
    assert _memory_left() == []
    with pytest.raises(CopyCancelled):
        kiv.advise(geoid_crop, progress=lambda f: f < 0.3)
    assert _memory_left() == []

    def boom(fraction):
        if fraction > 0.2:
            raise RuntimeError("the caller's own failure")

    with pytest.raises(RuntimeError, match="caller's own"):
        kiv.advise(geoid_crop, progress=boom)
    assert _memory_left() == []

    def interrupt(fraction):
        if fraction > 0.2:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        kiv.advise(geoid_crop, progress=interrupt)
    assert _memory_left() == []
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_ctrl_c_noted_after_the_last_checkpoint_still_ends_the_advice(
    geoid_crop, monkeypatch
):
    """A Ctrl-C whose handler runs only after the advice's last checkpoint (the
    signal may reach another thread first) is not dropped."""
    from kiv._advise import common

    report = common.Guard.report

    def late(self, fraction):
        report(self, fraction)
        if fraction == 1.0:
            self._interrupts.pending = True  # as the handler notes it, late

    monkeypatch.setattr(common.Guard, "report", late)
    with pytest.raises(KeyboardInterrupt):
        kiv.advise(geoid_crop, candidates=[{"COMPRESS": "LZW"}])
    assert _memory_left() == []
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_apply_writes_the_pick_through_kiv_copy(geoid_crop, tmp_path):
    advice = kiv.advise(
        geoid_crop, candidates=[{"COMPRESS": "DEFLATE", "PREDICTOR": 3}]
    )
    out = tmp_path / "out.tif"
    made = advice.apply(out)
    made.close()
    ds = gdal.Open(str(out))
    assert ds.GetMetadata("IMAGE_STRUCTURE").get("COMPRESSION") == "DEFLATE"
    assert (
        hashlib.sha256(ds.ReadRaster()).digest()
        == hashlib.sha256(gdal.Open(geoid_crop).ReadRaster()).digest()
    )
    assert advice.gdal_args() == [
        "-of",
        "GTiff",
        "-co",
        "COMPRESS=DEFLATE",
        "-co",
        "PREDICTOR=3",
    ]


def test_vector_apply_writes_the_pick_with_its_layer_options(tmp_path):
    source = _vector(tmp_path / "points.gpkg", False)
    advice = kiv.advise(source, "GPKG", goal="size")
    assert advice.best == {"SPATIAL_INDEX": "NO"}  # no index: the smaller file
    out = tmp_path / "out.gpkg"
    advice.apply(out).close()
    ds = ogr.Open(str(out))
    layer = ds.GetLayerByIndex(0)
    assert layer.GetFeatureCount() == 12
    found = ds.ExecuteSQL(
        "SELECT name FROM sqlite_master WHERE name LIKE 'rtree_places_%'"
    )
    assert found.GetFeatureCount() == 0  # SPATIAL_INDEX=NO reached the layer
    ds.ReleaseResultSet(found)
    names = [n for n in os.listdir(tmp_path) if n.startswith("out")]
    assert names == ["out.gpkg"]


def test_a_gdal_dataset_source_is_read_and_left_open(geoid_crop):
    ds = gdal.Open(geoid_crop)
    advice = kiv.advise(ds, candidates=[{"COMPRESS": "LZW"}])
    assert advice.source == geoid_crop and advice.best == {"COMPRESS": "LZW"}
    assert ds.GetRasterBand(1).Checksum() == _checksums(geoid_crop)[0]


def test_a_large_layer_is_sampled_every_kth_feature(tmp_path):
    path = str(tmp_path / "many.gpkg")
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    layer = ds.CreateLayer("pts", None, ogr.wkbPoint)
    layer.StartTransaction()
    for i in range(5000):
        f = ogr.Feature(layer.GetLayerDefn())
        f.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i % 100} {i // 100})"))
        layer.CreateFeature(f)
    layer.CommitTransaction()
    ds = None
    advice = kiv.advise(path, "FlatGeobuf", sample=1000)
    assert advice.sample["features"] == 1000 and advice.sample["of"] == 5000
    assert any("every 5th feature" in n for n in advice.notes)
    row = advice.rows[0]
    # Predicted from the sample and an empty copy: about five times the sample's.
    assert (
        4 * row.extra["sample_bytes"]
        < row.predicted_bytes
        < 6 * row.extra["sample_bytes"]
    )
