"""``kiv.options.trial``: options written by the real GDAL; what it said and made."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import uuid

import pytest
from osgeo import gdal, osr

from kiv import _trial, options
from kiv._algos.geo import error


def _leftovers():
    """GDAL's memory files and the trial folders in the temporary folder."""
    memory = gdal.ReadDirRecursive("/vsimem/") or []
    on_disk = glob.glob(os.path.join(tempfile.gettempdir(), "kiv-trial-*"))
    return sorted(memory), sorted(on_disk)


@pytest.fixture(autouse=True)
def nothing_left():
    """Every test here leaves no file in memory or on disk."""
    before = _leftovers()
    yield
    assert _leftovers() == before


def _bare(name, dtype, bands, opts):
    """The same write with GDAL alone: its (failures, warnings), messages recorded."""
    records = []
    folder = f"/vsimem/bare_{uuid.uuid4().hex}"
    gdal.PushErrorHandler(lambda c, n, m: records.append((c, m.rstrip())))
    try:
        d = gdal.GetDriverByName(name)
        ext = (
            d.GetMetadataItem("DMD_EXTENSION")
            or ((d.GetMetadataItem("DMD_EXTENSIONS") or "").split() or [""])[0]
        )
        ds = d.Create(f"{folder}/trial.{ext}", 256, 256, bands, dtype, opts)
        if ds is not None:
            ds.SetGeoTransform(_trial._GEOTRANSFORM)
            srs = osr.SpatialReference()
            srs.SetWellKnownGeogCS("WGS84")
            ds.SetSpatialRef(srs)
            bx, by = ds.GetRasterBand(1).GetBlockSize()
            bx, by = min(bx, 256), min(by, 256)
            for i in range(bands):
                ds.GetRasterBand(i + 1).WriteRaster(
                    0, 0, bx, by, bytes(bx * by), buf_type=gdal.GDT_Byte
                )
            ds = None  # closes it: what GDAL reports then is recorded too
    finally:
        gdal.PopErrorHandler()
        gdal.RmdirRecursive(folder)
    return (
        {_same(m, folder) for c, m in records if c >= gdal.CE_Failure},
        {_same(m, folder) for c, m in records if c == gdal.CE_Warning},
    )


def _same(message, folder):
    """A message with what differs from run to run (folders, addresses) blanked."""
    if folder:
        message = message.replace(folder, "<folder>")
    message = re.sub(r"/vsimem/kiv_trial_[0-9a-f]{32}", "<folder>", message)
    return re.sub(r"0x[0-9a-f]+", "0x?", message)


# (driver, dtype, bands, options, where GDAL 3.6 says it, a loose fragment of it,
#  what the written dataset must show). Write-time facts no documentation shows.
CASES = [
    ("GTiff", "Byte", 1, {"PREDICTOR": 3}, "errors", "PREDICTOR", {}),
    (
        "GTiff",
        "Byte",
        1,
        {"TILED": "YES", "BLOCKXSIZE": 100},
        "errors",
        "TileWidth",
        {},
    ),
    (
        "GTiff",
        "Byte",
        1,
        {"COMPRESS": "JPEG", "PREDICTOR": 3, "TILED": "YES", "BLOCKXSIZE": 100},
        "errors",
        "PREDICTOR",
        {},
    ),
    ("GTiff", "Float32", 1, {"COMPRESS": "JPEG"}, "errors", "JPEG", {}),
    # Refused only when the dataset is closed.
    (
        "GTiff",
        "UInt16",
        3,
        {"COMPRESS": "WEBP"},
        "errors",
        "WEBP",
        {"compression": "WEBP"},
    ),
    ("GTiff", "Byte", 2, {"PHOTOMETRIC": "RGB"}, "warnings", "PHOTOMETRIC", {}),
    ("GPKG", "Float32", 1, {"TILE_FORMAT": "JPEG"}, "warnings", "Float32", {}),
    ("GTiff", "Byte", 1, {"FOO": "1"}, "warnings", "FOO", {}),
    # Ignored without a word: only what GDAL made shows it.
    ("GTiff", "Byte", 1, {"ZLEVEL": 9}, None, None, {"compression": None}),
    (
        "GTiff",
        "Byte",
        1,
        {"COMPRESS": "DEFLATE", "PREDICTOR": 2, "TILED": "YES"},
        None,
        None,
        {"compression": "DEFLATE", "predictor": "2", "block_size": [256, 256]},
    ),
]


@pytest.mark.parametrize(
    "name, dtype, bands, opts, where, fragment, made",
    CASES,
    ids=[
        " ".join(f"{k}={v}" for k, v in c[3].items()) + f" {c[1]}x{c[2]}" for c in CASES
    ],
)
def test_trial_reports_what_gdal_says_and_makes(
    name, dtype, bands, opts, where, fragment, made
):
    """GDAL's own verdict and words, as a bare write with GDAL gives them."""
    found = options.trial(name, dtype=dtype, bands=bands, **opts)
    errors = {_same(m, "") for m in found.errors}
    warnings = {_same(m, "") for m in found.warnings}
    bare_errors, bare_warnings = _bare(
        name,
        gdal.GetDataTypeByName(dtype),
        bands,
        [f"{k}={v}" for k, v in opts.items()],
    )
    # GDAL's verdict is the bare write's, whatever the release; the table's words
    # are those of GDAL 3.6, checked where GDAL still says them.
    assert found.ok is not bare_errors, found
    assert bare_errors <= errors
    assert bare_warnings <= warnings | errors
    if where is None and not (bare_errors or bare_warnings):
        assert (found.errors, found.warnings) == ([], [])
    elif where is not None:
        said = bare_errors if where == "errors" else bare_warnings
        if any(fragment in m for m in said):
            assert any(fragment in m for m in getattr(found, where)), found
    assert made.items() <= found.result.items()
    assert found.options == [f"{k}={v}" for k, v in opts.items()]


def test_trial_result_keys_and_read_back():
    """A raster reports its structure; a vector layer its columns, as GDAL made them."""
    raster = options.trial(
        "GTiff",
        COMPRESS="LZW",
        TILED=True,
        BLOCKXSIZE=128,
        BLOCKYSIZE=64,
        INTERLEAVE="PIXEL",
        bands=3,
    )
    assert raster.ok and (raster.driver, raster.kind) == ("GTiff", "dataset")
    assert raster.result == {
        "block_size": [128, 64],
        "compression": "LZW",
        "interleave": "PIXEL",
        "predictor": None,
    }
    layer = options.trial(
        "gpkg", "layer", GEOMETRY_NAME="shape", FID="id", geometry="PolygonZ"
    )
    assert layer.ok and layer.driver == "GPKG"
    assert layer.result == {"geometry_column": "shape", "fid_column": "id"}
    # bands=0 writes vector data with a driver of both kinds
    vector = options.trial("GPKG", bands=0, VERSION="1.2")
    assert vector.ok and vector.result["fid_column"] == "fid"
    # A copy-only driver writes by copy; a driver without a file (MEM) reports too.
    assert options.trial("COG", COMPRESS="DEFLATE").result["compression"] == "DEFLATE"
    assert options.trial("MEM", bands=2).result["block_size"] is not None


@pytest.mark.parametrize(
    "geometry",
    [
        "None",
        "point",
        "LineString25D",
        "MultiPolygonZM",
        "CurvePolygon",
        "wkbMultiPoint",
        3,
    ],
)
def test_trial_geometry_types(geometry):
    found = options.trial("GPKG", "layer", geometry=geometry)
    assert found.ok, found
    column = found.result["geometry_column"]
    assert (column is None) == (geometry == "None")


def test_trial_open_options():
    """Open options: written bare, then opened with them; unknown names warn."""
    good = options.trial("GTiff", "open", NUM_THREADS=2)
    assert good.ok and good.result["block_size"] is not None
    unknown = options.trial("GeoJSON", "open", NOPE_OPTION="1")
    assert unknown.ok and any("NOPE_OPTION" in w for w in unknown.warnings)


@pytest.mark.parametrize(
    "args, kwargs, exc, words",
    [
        (("GTiff",), {"dtype": "Float33"}, ValueError, "Float33"),
        (("GTiff",), {"dtype": 2.5}, TypeError, "float"),
        (("GTiff",), {"bands": -1}, ValueError, "bands"),
        (("GTiff",), {"bands": 0}, ValueError, "at least 1"),
        (("GTiff",), {"bands": 10**6}, ValueError, "bands"),
        (("GTiff",), {"bands": True}, TypeError, "bool"),
        (("GPKG", "layer"), {"geometry": "Pointy"}, ValueError, "Pointy"),
        (("GPKG", "layer"), {"geometry": 99999}, ValueError, "99999"),
        (("GPKG", "layer"), {"geometry": None}, TypeError, "NoneType"),
        (("GTiff", "layer"), {}, ValueError, "layer"),
        (("GTiff", "multidim_array"), {}, ValueError, "kind"),
        (("PostgreSQL",), {}, ValueError, "PG:"),
        (("GTiff",), {"COMPRESS": object()}, TypeError, "COMPRESS"),
        (("GTiff",), {"COMPRESS": "A\nB=C"}, ValueError, "line break"),
        ((42,), {}, TypeError, "int"),
        (("GTiff",), {"options": ["COMPRESS"]}, ValueError, "'COMPRESS'"),
        (("GTiff",), {"options": "COMPRESS=LZW"}, TypeError, "str"),
        (("GTiff",), {"options": [7]}, TypeError, "int"),
        (
            ("GTiff",),
            {"options": {"COMPRESS": "LZW"}, "compress": "LZW"},
            ValueError,
            "given twice",
        ),
        (("GTiff",), {"options": ["TILED=YES", "TILED=NO"]}, ValueError, "given twice"),
        # The trial's own parameter: CSV's option GEOMETRY goes through options.
        (("CSV", "layer"), {"geometry": "AS_WKT"}, ValueError, "AS_WKT"),
    ],
)
def test_trial_bad_input_one_clear_error(args, kwargs, exc, words):
    with pytest.raises(exc, match=re.escape(words)):
        options.trial(*args, **kwargs)


def test_trial_options_apart_from_its_parameters():
    """``options`` (a mapping or GDAL's list) carries options named as the trial's
    own parameters, and goes first, before the keyword options."""
    for given in ({"GEOMETRY": "AS_WKT"}, ["GEOMETRY=AS_WKT"]):
        found = options.trial("CSV", "layer", options=given, geometry="Point")
        assert found.ok and found.options == ["GEOMETRY=AS_WKT"], found
    both = options.trial("GTiff", options=["COMPRESS=LZW"], TILED=True)
    assert both.options == ["COMPRESS=LZW", "TILED=YES"]
    assert both.result["compression"] == "LZW"
    assert options.trial("GTiff", COMPRESS="LZW").options == ["COMPRESS=LZW"]


def test_trial_fields_keep_their_order_and_end_with_dtype():
    assert _trial.Trial._fields == (
        "ok",
        "errors",
        "warnings",
        "result",
        "driver",
        "kind",
        "options",
        "dtype",
    )


@pytest.mark.parametrize(
    "args, kwargs, dtype",
    [
        (("GTiff",), {"dtype": "Int16"}, "Int16"),
        (("GTiff",), {"dtype": "float64", "bands": 2}, "Float64"),
        (("COG",), {"dtype": "UInt16"}, "UInt16"),
        (("GPKG", "layer"), {}, None),
        (("GPKG",), {"bands": 0}, None),
        (("GTiff",), {"PREDICTOR": 3}, "GDAL's verdict"),
    ],
)
def test_trial_reports_the_data_type_written(args, kwargs, dtype):
    if dtype == "GDAL's verdict":  # PREDICTOR=3 on Byte: refused, or only a warning
        dtype = "Byte" if _gdal_writes("GTiff", **kwargs) else None
    assert options.trial(*args, **kwargs).dtype == dtype


def _gdal_writes(name, **values):
    """Whether GDAL itself writes a 1-band Byte raster with these options."""
    path = f"/vsimem/kiv_test_{name}.tif"
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        gdal.ErrorReset()
        made = gdal.GetDriverByName(name).Create(
            path, 16, 16, 1, gdal.GDT_Byte, [f"{k}={v}" for k, v in values.items()]
        )
        if made is not None:
            made.FlushCache()
        made = None
        return gdal.GetLastErrorType() < gdal.CE_Failure
    except RuntimeError:  # the binding raises when exceptions are on
        return False
    finally:
        gdal.PopErrorHandler()
        gdal.Unlink(path)


def _raster(dtype, bands):
    """A raster as the trial writes one: a geotransform and WGS 84."""
    ds = gdal.GetDriverByName("MEM").Create(
        "", _trial.SIZE, _trial.SIZE, bands, gdal.GetDataTypeByName(dtype)
    )
    ds.SetGeoTransform(_trial._GEOTRANSFORM)
    ds.SetSpatialRef(_trial._srs())
    return ds


def _copy_verdict(name, dtype, bands):
    """What kiv.copy makes of a raster of that type: (ok, data type or message)."""
    import kiv

    try:
        with kiv.copy(_raster(dtype, bands), None, name) as made:
            if not made.handle.RasterCount:  # GDAL handed back a dataset without bands
                return True, None
            band = made.handle.GetRasterBand(1)
            return True, gdal.GetDataTypeName(band.DataType)
    except error.GDALError as exc:
        return False, str(exc)


@pytest.mark.parametrize(
    "name, dtype, bands",
    [
        ("JPEG", "Float32", 1),
        ("WEBP", "UInt16", 3),
        ("PNG", "Float32", 1),
        ("GIF", "Int16", 1),
        ("JPEG", "Byte", 1),
        ("PNG", "UInt16", 1),
        ("WEBP", "Byte", 3),
    ],
)
def test_trial_is_the_copys_verdict(name, dtype, bands):
    """A trial of a driver that writes by copying is as strict as kiv.copy: the
    same verdict, GDAL's words, the same data type written."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"{name} is not built in")
    found = options.trial(name, dtype=dtype, bands=bands)
    copied, what = _copy_verdict(name, dtype, bands)
    assert found.ok is copied, (found, what)
    if copied:
        assert found.dtype == what == dtype
    else:
        assert found.errors and any(e in what for e in found.errors), (found, what)
        assert found.dtype is None


def test_trial_unknown_driver():
    with pytest.raises(error.FormatError):
        options.trial("NoSuchDriver")


def test_trial_connection_drivers_send_nothing(monkeypatch):
    """A driver reached through a connection text is refused before any GDAL call."""
    monkeypatch.setattr(_trial, "_Folder", None)  # any write attempt would fail
    for name in ("PostgreSQL", "MySQL"):
        if gdal.GetDriverByName(name) is not None:
            with pytest.raises(ValueError, match="connection"):
                options.trial(name, "layer")


def test_trial_failing_half_way_leaves_nothing(monkeypatch):
    """An interruption while writing: the folder goes, the error handler too."""

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(_trial, "_fill_raster", interrupted)
    with pytest.raises(KeyboardInterrupt):
        options.trial("GTiff", COMPRESS="DEFLATE")
    monkeypatch.undo()
    # The trial's handler is gone: GDAL's messages reach the handler pushed now.
    seen = []
    gdal.PushErrorHandler(lambda c, n, m: seen.append(m))
    gdal.Error(gdal.CE_Warning, 1, "after")
    gdal.PopErrorHandler()
    assert seen == ["after"]


def test_trial_on_disk_for_drivers_without_virtual_io(monkeypatch):
    """Without virtual I/O a private temporary folder is used, and removed."""
    made = []
    real = _trial._Folder

    def spy(virtual):
        folder = real(virtual)
        made.append(folder)
        return folder

    monkeypatch.setattr(_trial, "_Folder", spy)
    for name, ok in (("FITS", True),):
        if gdal.GetDriverByName(name) is None:
            pytest.skip(f"{name} is not built in")
        found = options.trial(name, dtype="Int16")
        assert found.ok is ok, found
        assert not made[-1].virtual and not os.path.exists(made[-1].path)
    # A refused write on disk leaves nothing either (autouse fixture).
    assert not options.trial("FITS", dtype="CFloat64").ok


def test_trial_closes_what_gdal_reports_only_at_close_in_exceptions_mode():
    """In a fresh interpreter with the binding's exceptions on: the failure at close
    is in errors, every dataset is closed by the trial, and stderr stays empty."""
    code = (
        "import json; from osgeo import gdal; gdal.UseExceptions()\n"
        "from kiv.options import trial\n"
        "t = trial('GTiff', COMPRESS='WEBP', dtype='UInt16', bands=3)\n"
        "u = trial('GTiff', TILED='YES', BLOCKXSIZE=100)\n"
        "print(json.dumps([t.ok, t.errors, u.ok, u.errors]))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0 and done.stderr == "", done.stderr
    ok, errors, ok2, errors2 = json.loads(done.stdout)
    assert not ok and any("WEBP" in e for e in errors)
    assert not ok2 and errors2  # refused at create by every GDAL, in its own words


NO_BANDS = """
import json
from osgeo import gdal
from kiv.options import trial
made = gdal.GetDriverByName("NITF").Create("/vsimem/bands.ntf", 8, 8, 1, 1, ["NUMI=0"])
print(json.dumps(made.RasterCount if made is not None else None))
made = None
gdal.Unlink("/vsimem/bands.ntf")
for numi in (0, "", "abc"):
    t = trial("NITF", options={"NUMI": numi})
    print(json.dumps([t.ok, t.errors, t.dtype, t.result["block_size"]]))
"""


def test_trial_of_a_dataset_gdal_made_without_bands_fails_without_a_crash():
    """NITF given NUMI=0 (or a value GDAL reads as 0) makes a dataset without an
    image; GDAL 3.6's NITF crashes when such a dataset is georeferenced. The trial
    leaves it as GDAL made it and says so."""
    if gdal.GetDriverByName("NITF") is None:
        pytest.skip("GDAL has no NITF")
    done = subprocess.run(
        [sys.executable, "-c", NO_BANDS], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr[-2000:]
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    if lines[0] != 0:
        pytest.skip("this GDAL's NITF makes bands whatever NUMI says")
    assert len(lines) == 4
    for ok, errors, dtype, block_size in lines[1:]:
        assert not ok and dtype is None and block_size is None
        assert any("without bands" in e for e in errors), errors


FATAL_VALUES = """
import json, sys, tempfile, warnings
warnings.simplefilter("ignore")
import kiv
from kiv.options import trial
name, option, *values = sys.argv[1:]
for value in values:
    found = trial(name, **{option: value})
    print(json.dumps([found.ok, found.errors]))
source = kiv.create("MEM", None, 8, 8, 1)
try:
    kiv.copy(source, tempfile.mkdtemp() + "/out", name, options={option: values[0]})
    print(json.dumps("written"))
except kiv.errors.OptionError as exc:
    print(json.dumps(str(exc)))
"""


@pytest.mark.parametrize(
    "name, option, deadly, fine",
    [
        # Memory runs out: a block size GDAL reads as 0 or less (a word reads as 0).
        ("COG", "BLOCKSIZE", ["0", "-16", "abc", ""], "256"),
        # libpng's error jumps into nowhere: a gamma too large for it, on every GDAL.
        ("PNG", "PNG_GAMMA", ["1e300", "30000"], "2.2"),
    ],
)
def test_a_value_gdal_dies_of_is_never_sent(name, option, deadly, fine):
    """GDAL ends the process for these values instead of refusing them: a trial
    does not send them and fails, saying so; a copy refuses them with the option
    checks; other values still reach GDAL."""
    if gdal.GetDriverByName(name) is None:
        pytest.skip(f"GDAL has no {name}")
    done = subprocess.run(
        [sys.executable, "-c", FATAL_VALUES, name, option, *deadly, fine],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    *trials, copied = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(trials) == len(deadly) + 1
    for ok, errors in trials[:-1]:
        assert not ok and any("was not sent" in e for e in errors), errors
    assert trials[-1] == [True, []]
    assert copied != "written" and option in copied


SWEEP = """
import json, sys
from osgeo import gdal
from kiv.options import trial
for i in range(gdal.GetDriverCount()):
    h = gdal.GetDriver(i)
    md = h.GetMetadata_Dict() or {}
    yes = lambda k: (md.get(k) or "").upper() == "YES"
    if not (yes("DCAP_CREATE") or yes("DCAP_CREATECOPY")) or not yes("DCAP_VIRTUALIO"):
        continue
    dtype = ((md.get("DMD_CREATIONDATATYPES") or "").split() or ["Byte"])[0]
    entry = {"name": h.ShortName, "prefix": md.get("DMD_CONNECTION_PREFIX")}
    try:
        found = trial(h.ShortName, dtype=dtype)
        entry.update(ok=found.ok, errors=found.errors)
    except ValueError as exc:
        entry.update(refused=str(exc))
    print(json.dumps(entry), flush=True)
left = gdal.ReadDirRecursive("/vsimem/") or []
print(json.dumps({"left": left}))
"""


@pytest.mark.slow
def test_trial_sweep_every_writer_with_virtual_io(tmp_path):
    """Every writer with virtual I/O, no options, its first data type: ok or GDAL's
    own refusal, in a separate process (no crash, no hang, no word on stderr)."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run(
        [sys.executable, "-c", SWEEP],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""
    *entries, last = [json.loads(line) for line in done.stdout.splitlines()]
    assert last == {"left": []} and list(tmp_path.iterdir()) == []
    assert len(entries) > 50
    for entry in entries:
        if "refused" in entry:  # only drivers reached through a connection text
            assert entry["prefix"] and "connection" in entry["refused"], entry
        else:
            assert entry["ok"] or entry["errors"], entry
            assert all(isinstance(e, str) and e for e in entry["errors"])
    assert any(e.get("ok") for e in entries if e["name"] == "GTiff")


COPY_SWEEP = """
import json, sys, warnings
from osgeo import gdal
warnings.simplefilter("ignore")
sys.path.insert(0, sys.argv[1])
import test_trial as t
from kiv.options import trial
for i in range(gdal.GetDriverCount()):
    h = gdal.GetDriver(i)
    md = h.GetMetadata_Dict() or {}
    if md.get("DCAP_CREATE") == "YES" or md.get("DCAP_CREATECOPY") != "YES":
        continue
    if md.get("DCAP_RASTER") != "YES" or md.get("DCAP_VIRTUALIO") != "YES":
        continue
    for dtype in ("Byte", "UInt16", "Float32"):
        for bands in (1, 3):
            try:
                found = trial(h.ShortName, dtype=dtype, bands=bands)
            except ValueError as exc:
                continue
            copied, what = t._copy_verdict(h.ShortName, dtype, bands)
            print(json.dumps([h.ShortName, dtype, bands, found.ok, found.dtype,
                              found.errors, copied, what]), flush=True)
"""


@pytest.mark.slow
def test_trial_sweep_copy_only_writers_agree_with_the_copy():
    """Every raster writer that writes only by copying, three data types, one and
    three bands: the trial's verdict is kiv.copy's, in a separate process."""
    done = subprocess.run(
        [sys.executable, "-c", COPY_SWEEP, os.path.dirname(__file__)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(rows) > 30
    for name, dtype, bands, ok, written, errors, copied, what in rows:
        assert ok is copied, (name, dtype, bands, errors, what)
        if ok:
            assert written == what, (name, dtype, bands)
