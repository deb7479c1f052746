"""``kiv-drivers convert SRC DST`` against the real GDAL."""

import inspect
import json
import os
import pty
import select
import signal
import subprocess
import time

import pytest
from conftest import ok
from osgeo import gdal, ogr, osr

import kiv
from kiv.paths import which

ERROR = "kiv-drivers: error: "
NOTE = "kiv-drivers: note: "
BAR = "0...10...20...30...40...50...60...70...80...90...100 - done."
OLD = b"the user's own file, not to be touched\n"

VECTOR_COPIES = pytest.mark.skipif(
    "layer_options" not in inspect.signature(kiv.copy).parameters,
    reason="kiv.copy writes vectors through GDAL's vector translation only once it "
    "takes layer_options",
)


def _raster(path, xsize=64, ysize=48, dtype=gdal.GDT_Byte):
    """A georeferenced one-band GeoTIFF whose pixels count up."""
    ds = gdal.GetDriverByName("GTiff").Create(str(path), xsize, ysize, 1, dtype)
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32631)
    ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    band.WriteRaster(
        0,
        0,
        xsize,
        ysize,
        bytes(i % 251 for i in range(xsize * ysize))
        * (gdal.GetDataTypeSize(dtype) // 8),
    )
    ds = None
    return path


@pytest.fixture
def dem(tmp_path):
    return _raster(tmp_path / "dem.tif")


@pytest.fixture
def points(tmp_path):
    """A GeoPackage of one point layer, three named points."""
    path = tmp_path / "points.gpkg"
    ds = ogr.GetDriverByName("GPKG").CreateDataSource(str(path))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    layer = ds.CreateLayer("points", srs, ogr.wkbPoint)
    layer.CreateField(ogr.FieldDefn("name", ogr.OFTString))
    for i in range(3):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("name", f"p{i}")
        feature.SetGeometry(ogr.CreateGeometryFromWkt(f"POINT ({i} {i + 10})"))
        layer.CreateFeature(feature)
    ds = None
    return path


def _pixels(path):
    ds = gdal.Open(str(path))
    return ds.RasterXSize, ds.RasterYSize, ds.GetRasterBand(1).ReadRaster()


def _features(path):
    ds = ogr.Open(str(path))
    layer = ds.GetLayer(0)
    return sorted((f.GetField("name"), f.GetGeometryRef().ExportToWkt()) for f in layer)


def _failed(done, count=1):
    """The error lines of a run that failed with exit 1 and printed nothing else."""
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == count, done.stderr
    assert all(line.startswith(ERROR) for line in lines), done.stderr
    return [line.removeprefix(ERROR) for line in lines]


def _listing(folder):
    return sorted(os.listdir(folder))


# --- rasters ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, args, driver",
    [
        ("dem_cog.tif", ["-of", "cog", "-co", "COMPRESS=DEFLATE"], "COG"),
        ("dem.png", ["-co", "ZLEVEL=9"], None),  # PNG, by the extension
        ("DEM.TIF", [], None),  # an extension in capitals
        ("dem_copy", [], None),  # none: gdal_translate's GTiff
    ],
)
def test_convert_raster(run, dem, tmp_path, name, args, driver):
    """The copy has the source's pixels, written by -of or by the pick for DST;
    nothing on stdout or stderr."""
    out = tmp_path / name
    expected = driver or which(out)["raster"]["pick"]
    ok(run("convert", dem, out, *args))
    written = gdal.Open(str(out))
    opened_as = written.GetDriver().ShortName
    assert opened_as == ("GTiff" if expected == "COG" else expected)
    assert _pixels(out) == _pixels(dem)
    assert written.GetGeoTransform() == gdal.Open(str(dem)).GetGeoTransform()
    if expected == "COG":
        structure = written.GetMetadata("IMAGE_STRUCTURE")
        assert structure.get("COMPRESSION") == "DEFLATE"
        assert structure.get("LAYOUT") == "COG"
    made = set(_listing(tmp_path)) - {"dem.tif"}
    assert name in made and all(n.startswith(name + ".") for n in made - {name})


def test_convert_notes_and_quiet(run, dem, tmp_path):
    """A name in another spelling gets check's note on stderr; -q silences it."""
    noted = run("convert", dem, tmp_path / "a.tif", "-co", "compress=lzw")
    checked = run("check", "GTiff", "compress=lzw")
    assert noted.returncode == 0 and noted.stdout == ""
    notes = [line for line in checked.stderr.splitlines() if line.startswith(NOTE)]
    assert noted.stderr.splitlines() == notes and notes
    ok(run("convert", dem, tmp_path / "b.tif", "-co", "compress=lzw", "-q"))
    compression = gdal.Open(str(tmp_path / "b.tif")).GetMetadata("IMAGE_STRUCTURE")
    assert compression.get("COMPRESSION") == "LZW"


# --- refusals -----------------------------------------------------------------------


@pytest.mark.parametrize("existing", [False, True])
def test_refused_options_write_nothing(run, dem, tmp_path, existing):
    """Every refused option is reported as check reports it; an existing
    destination is kept byte for byte, and nothing else is made."""
    out = tmp_path / "out.tif"
    if existing:
        out.write_bytes(OLD)
    before = _listing(tmp_path)
    bad = ["COMPRESS=NOPE", "ZLEVEL=abc", "COMPRES=LZW"]
    done = run("convert", dem, out, *[w for item in bad for w in ("-co", item)])
    expected = _failed(run("check", "GTiff", *bad), 3)
    assert _failed(done, 3) == expected
    assert _listing(tmp_path) == before
    if existing:
        assert out.read_bytes() == OLD


def test_every_kind_of_option_is_checked_at_once(run, points, tmp_path):
    """Open options against the source's driver, creation options against the
    writer: all problems in one run, nothing written."""
    out = tmp_path / "out.geojson"
    done = run("convert", points, out, "-oo", "LIST_ALL_TABLES=maybe", "-co", "NOPE=1")
    opened = _failed(run("check", "GPKG", "--open", "LIST_ALL_TABLES=maybe"))
    created = _failed(run("check", "GeoJSON", "--dataset", "NOPE=1"))
    assert _failed(done, 2) == opened + created
    assert not out.exists()


def test_a_name_given_twice(run, dem, tmp_path):
    """One flag's name given twice is refused (GDAL would read the first only),
    with the other problems; nothing is written."""
    done = run(
        "convert",
        dem,
        tmp_path / "out.tif",
        "-co",
        "COMPRESS=LZW",
        "-co",
        "COMPRESS=NONE",
        "-co",
        "ZLEVEL=abc",
    )
    twice, zlevel = _failed(done, 2)
    assert twice == (
        "-co COMPRESS given twice (COMPRESS=LZW and COMPRESS=NONE): GDAL would read "
        "only the first; give it once"
    )
    assert zlevel == _failed(run("check", "GTiff", "ZLEVEL=abc"))[0]
    assert _listing(tmp_path) == ["dem.tif"]


def test_layer_options_of_a_raster_driver(run, dem, tmp_path):
    """-lco for a driver without layer creation options is refused as check does."""
    done = run("convert", dem, tmp_path / "out.tif", "-lco", "A=1")
    assert _failed(done) == _failed(run("check", "GTiff", "--layer", "A=1"))
    assert _listing(tmp_path) == ["dem.tif"]


@pytest.mark.parametrize("existing", [False, True])
def test_gdal_refusal_leaves_nothing(run, tmp_path, existing):
    """What GDAL refuses at write time (Float32 in PNG, when PNG takes no Float32)
    is one line naming the destination; nothing is left, and an existing
    destination is kept byte for byte."""
    png = gdal.GetDriverByName("PNG")
    if "Float32" in (png.GetMetadataItem("DMD_CREATIONDATATYPES") or ""):
        pytest.skip("this GDAL's PNG writes Float32")
    source = _raster(tmp_path / "float.tif", dtype=gdal.GDT_Float32)
    out = tmp_path / "out.png"
    if existing:
        out.write_bytes(OLD)
    before = _listing(tmp_path)
    [line] = _failed(run("convert", source, out))
    assert str(out) in line and "PNG" in line
    assert _listing(tmp_path) == before
    if existing:
        assert out.read_bytes() == OLD


def test_destination_is_the_source(run, dem, tmp_path):
    """Writing over the source is refused; the source stays as it was."""
    before = dem.read_bytes()
    [line] = _failed(run("convert", dem, tmp_path / "." / "dem.tif", "-of", "GTiff"))
    assert "is the source itself" in line
    assert dem.read_bytes() == before and _listing(tmp_path) == ["dem.tif"]


def test_named_pipe_source_is_refused(run, tmp_path):
    """A named pipe is never read (GDAL would wait for ever): one line, at once."""
    fifo = tmp_path / "pipe.tif"
    os.mkfifo(fifo)
    [line] = _failed(run("convert", fifo, tmp_path / "out.png"))
    assert line.startswith(f"cannot open the source {fifo}: ") and "pipe" in line


def test_source_that_does_not_open(run, tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("no dataset here\n")
    [line] = _failed(run("convert", text, tmp_path / "out.tif"))
    assert line.startswith(f"cannot open the source {text}: ")
    assert _listing(tmp_path) == ["notes.txt"]


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["-of", "gtif"], "(GTiff?)"),
        (["-of", "no-such-driver"], "no-such-driver"),
        (["-of", "NOT-A-WRITER"], "cannot write datasets"),
    ],
)
def test_unknown_or_unfit_driver(run, registry, dem, tmp_path, args, fragment):
    if args[1] == "NOT-A-WRITER":
        args = ["-of", next(d["name"] for d in registry if not d["writable"])]
    [line] = _failed(run("convert", dem, tmp_path / "out.tif", *args))
    assert fragment in line
    assert _listing(tmp_path) == ["dem.tif"]


def test_no_driver_for_the_extension(run, dem, tmp_path):
    """No writer lists the extension: one line that suggests -of."""
    out = tmp_path / "out.no-such-extension"
    [line] = _failed(run("convert", dem, out))
    assert line.startswith(f"no driver writes {out}") and "-of DRIVER" in line
    assert _listing(tmp_path) == ["dem.tif"]


@pytest.mark.parametrize(
    "args, fragment",
    [
        ([], "required: SRC, DST"),
        (["a.tif"], "required: DST"),
        (["", "b.tif"], "argument SRC: an empty path names no dataset"),
        (["a.tif", "b.tif", "-co", "COMPRESS"], "expected NAME=VALUE, got 'COMPRESS'"),
        (["a.tif", "b.tif", "-oo", "=1"], "expected NAME=VALUE, got '=1'"),
        (["a.tif", "b.tif", "-of"], "argument -of: expected one argument"),
        (["a.tif", "b.tif", "c.tif"], "unrecognized arguments: c.tif"),
    ],
)
def test_usage_errors(run, tmp_path, args, fragment):
    done = run("convert", *args, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert fragment in done.stderr.splitlines()[-1]
    assert os.listdir(tmp_path) == []


# --- vectors ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name",
    ["points.geojson", "points.shp", pytest.param("copy.gpkg", marks=VECTOR_COPIES)],
)
def test_convert_vector(run, points, tmp_path, name):
    """A vector source gets the vector pick for DST; the features come through."""
    out = tmp_path / name
    expected = which(out)["vector"]["pick"]
    ok(run("convert", points, out))
    assert ogr.Open(str(out)).GetDriver().GetName() == expected
    assert _features(out) == _features(points)


@VECTOR_COPIES
def test_convert_vector_layer_options(run, points, tmp_path):
    """-lco reaches the layer: GeoJSON's ID_FIELD makes the name the feature id."""
    out = tmp_path / "points.geojson"
    ok(run("convert", points, out, "-lco", "ID_FIELD=name"))
    features = json.loads(out.read_text())["features"]
    assert [f.get("id") for f in features] == ["p0", "p1", "p2"]


@pytest.mark.skipif(
    "layer_options" in inspect.signature(kiv.copy).parameters,
    reason="kiv.copy takes layer_options",
)
def test_layer_options_before_copy_takes_them(run, points, tmp_path):
    """Until kiv.copy takes layer options, -lco is one clear line and no file."""
    [line] = _failed(
        run("convert", points, tmp_path / "p.geojson", "-lco", "RFC7946=YES")
    )
    assert line.startswith("-lco: ")
    assert _listing(tmp_path) == ["points.gpkg"]


# --- the terminal -------------------------------------------------------------------


def _on_terminal(command, env, args, cwd, interrupt_at=None, timeout=120):
    """Run the tool with stderr on a pseudo-terminal; return (exit code, stdout,
    what the terminal got). ``interrupt_at``: a text on the terminal after which
    the tool gets SIGINT, as Ctrl-C sends it."""
    master, slave = pty.openpty()
    process = subprocess.Popen(
        [*command, *map(str, args)],
        env=env,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=slave,
    )
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            seen += chunk
            if interrupt_at is not None and interrupt_at in seen:
                process.send_signal(signal.SIGINT)
                interrupt_at = None
        else:
            process.kill()
            pytest.fail(f"no end after {timeout} s: {seen!r}")
        out = process.stdout.read()
        return process.wait(), out.decode(), seen.decode().replace("\r\n", "\n")
    finally:
        os.close(master)
        process.stdout.close()


@pytest.mark.parametrize(
    "before, after, shown",
    [([], [], BAR + "\n"), ([], ["-q"], ""), ([], ["--quiet"], ""), (["-q"], [], "")],
)
def test_progress_bar_on_a_terminal(
    command, tool_env, dem, tmp_path, before, after, shown
):
    """On a terminal: GDAL's bar, ending "100 - done."; -q silences it, given
    before the command or after it."""
    code, out, seen = _on_terminal(
        command, tool_env, [*before, "convert", dem, "out.png", *after], tmp_path
    )
    assert (code, out, seen) == (0, "", shown)
    assert _pixels(tmp_path / "out.png") == _pixels(dem)


def test_no_progress_bar_without_a_terminal(run, dem, points, tmp_path):
    """Piped stderr gets nothing, raster or vector."""
    ok(run("convert", dem, tmp_path / "out.png"))
    ok(run("convert", points, tmp_path / "out.geojson"))


def test_progress_bar_ends_its_line_before_an_error(command, tool_env, tmp_path):
    """A copy that fails half-way (the lower half of a mosaic is a truncated file)
    leaves no half line: the bar's line ends, then the error; nothing is left."""
    halves = []
    for name, top in (("top.tif", 4000000.0), ("bottom.tif", 4000000.0 - 480)):
        ds = gdal.GetDriverByName("GTiff").Create(str(tmp_path / name), 64, 48, 1)
        ds.SetGeoTransform((500000.0, 10.0, 0.0, top, 0.0, -10.0))
        ds.GetRasterBand(1).Fill(7)
        ds = None
        halves.append(str(tmp_path / name))
    gdal.BuildVRT(str(tmp_path / "both.vrt"), halves).FlushCache()
    bottom = tmp_path / "bottom.tif"
    os.truncate(bottom, bottom.stat().st_size - 3000)
    before = _listing(tmp_path)
    code, out, seen = _on_terminal(
        command, tool_env, ["convert", "both.vrt", "out.png"], tmp_path
    )
    assert (code, out) == (1, "")
    bar, *said = seen.splitlines()
    assert BAR.startswith(bar) and bar != BAR and "0...10" in bar
    assert all(line.startswith("kiv-drivers: ") for line in said)
    assert said[-1].startswith(ERROR) and seen.endswith("\n")
    assert _listing(tmp_path) == before


@pytest.mark.parametrize("existing", [False, True])
def test_interrupt_leaves_nothing(command, tool_env, dem, tmp_path, existing):
    """Ctrl-C during the copy: exit 130, one line, no traceback, no file left; an
    existing destination is kept byte for byte."""
    big = tmp_path / "big.vrt"  # 400 million pixels read from the small source
    gdal.Translate(str(big), str(dem), format="VRT", width=20000, height=20000)
    if existing:
        (tmp_path / "out.png").write_bytes(OLD)
    before = _listing(tmp_path)
    code, out, seen = _on_terminal(
        command,
        tool_env,
        ["convert", big, "out.png", "-co", "ZLEVEL=1"],
        tmp_path,
        interrupt_at=b"0",
    )
    assert (code, out) == (130, "")
    assert "Traceback" not in seen
    *bar, line = seen.splitlines()
    assert line == f"{ERROR}interrupted; nothing was written to out.png"
    assert len(bar) == 1 and BAR.startswith(bar[0])
    assert _listing(tmp_path) == before
    if existing:
        assert (tmp_path / "out.png").read_bytes() == OLD


def test_interrupt_during_the_close_waits_for_it(points, tmp_path, monkeypatch, capsys):
    """Ctrl-C once the copy is made waits for the close (GeoJSON writes its last
    lines there): the file is whole and kept, and the line says so."""
    import json

    from kiv._algos.geo.geodatabase import GeoDatabase
    from kiv.cli import main

    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("Python's own Ctrl-C handler is not installed")
    close = GeoDatabase.close

    def interrupted_close(self):
        if self.path.endswith(".geojson"):
            os.kill(os.getpid(), signal.SIGINT)
        close(self)

    monkeypatch.setattr(GeoDatabase, "close", interrupted_close)
    out = tmp_path / "points.geojson"
    assert main(["convert", str(points), str(out)]) == 130
    captured = capsys.readouterr()
    assert captured.out == ""
    assert (
        captured.err == f"{ERROR}interrupted once {out} was written whole: it is kept\n"
    )
    assert len(json.loads(out.read_text())["features"]) == 3
