"""Raster advice: candidates from the driver's option table, measured on a sample.

Candidates
    Built from the installed driver's own option table, never from a list of
    codecs: each value of its codec option (``COMPRESS``, or ``TILE_FORMAT`` for
    tiled formats such as GPKG) is tried, with the predictors the option table
    offers that suit the data type (``PREDICTOR`` 2 for every type, 3 for floating
    point), the levels of the level option that names the codec (``ZLEVEL``,
    ``ZSTD_LEVEL``, ``LZMA_PRESET``, COG's ``LEVEL``: the documented lowest, the
    default, and halfway from the default to the documented highest, as the top
    levels cost many times the time for a few percent) and the layouts the driver
    offers (tiled 256, tiled 512, striped; band interleaving for several bands).
    Codecs that only lose (JPEG, PNG_JPEG, PNG8) and the lossy settings of those
    that can do both (WEBP, JXL, LERC with an error) come in only when loss is
    allowed; CCITT codecs (for one-bit data) are left out. A codec name a later
    GDAL adds is tried as it is: the measurement tells whether it is exact.

    The search goes in stages, so that some 20 to 35 candidates cover it: every
    codec with every predictor at its default level in the base layout (tiled 256
    where the driver tiles), GDAL's plain defaults to compare with (no options,
    ``COMPRESS=DEFLATE``, ``COMPRESS=LZW``); then the low and high level of each
    codec's best predictor; then the other layouts for the three best rows.

Sample
    Windows spread over the whole raster (a low-discrepancy sequence over a grid
    of cells, so the same input gives the same sample), all bands, the
    source's data type, nodata, colour interpretation and georeferencing, laid
    stacked into one raster in memory. Windows are runs of whole rows, 512
    pixels wide, so that predictors and row-by-row compression see rows as the
    whole file has them. A raster whose pixels fit in four times the sample
    budget is taken whole.

Measurements
    Each candidate is written from the sample with GDAL's ``CreateCopy`` in a
    folder of its own in GDAL's memory file system (removed whatever happens),
    closed (what GDAL refuses only at close counts), and read back: whole, and
    block by block at spread positions. Times are CPU seconds; writes are repeated
    up to three times while cheap and the median kept, whole reads three times.
    The predicted size scales the sample's bytes to the whole raster; for GTiff,
    what the file holds besides its blocks (header, block tables) is measured on
    empty files of both sizes (``SPARSE_OK=YES``) and not scaled.
"""

from __future__ import annotations

import math
import re
import statistics
import time
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple

from kiv._advise import common
from kiv._advise.rows import Candidate

SAMPLE_BYTES = 256 * 1024  # the sample's pixels, all bands
WHOLE_FACTOR = 4  # rasters up to this many samples are taken whole
MIN_WINDOWS = 4
MAX_WINDOWS = 32
PROXY_CELLS = 32  # cells of the wide sample that corrects the small one
PROXY_BYTES = 8 * 1024 * 1024
REPEAT_BELOW = 0.01  # seconds of CPU: a write this quick is repeated (median of 3)
BLOCK_READS = 8
TOP_FOR_LAYOUTS = 2
NEAR_BEST = 1.10  # high levels for codecs whose size is within 10 % of the best

# Codecs that only lose; codecs that lose unless told not to; codecs for one-bit data.
LOSSY_ONLY = frozenset({"JPEG", "PNG_JPEG", "PNG8"})
SWITCHABLE = frozenset({"WEBP", "JXL"})
ONE_BIT = re.compile(r"^CCITT", re.I)
LERC = re.compile(r"^LERC", re.I)
# libtiff's predictors apply to these codecs only.
PREDICTABLE = frozenset({"LZW", "DEFLATE", "ZSTD", "LZMA"})
BASELINE_CODECS = ("DEFLATE", "LZW")

_R2 = 1.32471795724474602596  # the plastic number: the R2 sequence's base


# --- the plan: what the option table offers ---------------------------------------


class Level(NamedTuple):
    option: str
    low: int | None
    default: int | None
    high: int | None


class Plan(NamedTuple):
    """What a driver's option table offers for one data type and band count."""

    codec_option: str | None
    codecs: list[str]
    predictor_option: str | None
    predictors: list[str]  # values to try besides none
    float_predictor: str | None
    levels: dict[str, Level]
    layouts: list[tuple[str, dict[str, Any]]]  # (label, options); the first is the base
    lossless_switch: dict[str, tuple[str, Any]]  # codec -> (option, value) for lossless
    lossy_switch: dict[str, tuple[str, Any]]  # codec -> (option, value) for lossy
    quality: dict[str, str]  # codec -> its quality option
    error_option: str | None  # LERC's MAX_Z_ERROR


def is_float(dtype_name: str) -> bool:
    return "Float" in dtype_name


def _values(attrs: Mapping[str, Any]) -> list[str]:
    return [str(v) for v in attrs.get("value") or () if v is not None]


def _int(text: Any) -> int | None:
    try:
        return int(str(text).strip())
    except (TypeError, ValueError):
        return None


def _words(text: str) -> set[str]:
    return {w.upper() for w in re.findall(r"[A-Za-z0-9_]+", text or "")}


def _level(name: str, attrs: Mapping[str, Any]) -> Level:
    low, high = _int(attrs.get("min")), _int(attrs.get("max"))
    found = re.search(
        r"(\d+)\s*(?:\([^)]*\))?\s*-\s*(\d+)", str(attrs.get("description") or "")
    )
    if found:
        low = int(found.group(1)) if low is None else low
        high = int(found.group(2)) if high is None else high
    default = _int(attrs.get("default"))
    upper = None
    if high is not None:
        upper = high if default is None else math.ceil(default + (high - default) / 2)
    if low is not None and default is not None and low >= default:
        low = None
    if upper is not None and default is not None and upper <= default:
        upper = None
    return Level(name, low, default, upper)


def _pick_option(table: Mapping[str, Any], codec: str, pattern: str) -> str | None:
    """Find the int option of a codec: its name matches ``pattern``.

    Its description names the codec as a word (``ZLEVEL``: "DEFLATE compression
    level 1-12").
    """
    for name, attrs in table.items():
        if not re.search(pattern, name, re.I):
            continue
        if str(attrs.get("type") or "").lower() not in ("int", "integer"):
            continue
        description = str(attrs.get("description") or "")
        if codec.upper() in _words(description.replace("/", " ")):
            return name
    return None


def plan(table: Mapping[str, Mapping[str, Any]], dtype_name: str, bands: int) -> Plan:
    """Read what to try from a driver's dataset creation option table."""
    codec_option = next((n for n in ("COMPRESS", "TILE_FORMAT") if n in table), None)
    codecs = _values(table[codec_option]) if codec_option else []
    codecs = [c for c in codecs if not ONE_BIT.match(c)]
    floating = is_float(dtype_name)

    predictor_option = "PREDICTOR" if "PREDICTOR" in table else None
    predictors: list[str] = []
    float_predictor = None
    if predictor_option:
        attrs = table[predictor_option]
        listed = _values(attrs)
        if listed:
            if "STANDARD" in listed:
                predictors.append("STANDARD")
            if "FLOATING_POINT" in listed:
                float_predictor = "FLOATING_POINT"
        elif str(attrs.get("type") or "").lower() in ("int", "integer"):
            predictors.append("2")
            float_predictor = "3"
        if floating and float_predictor:
            predictors.append(float_predictor)

    levels: dict[str, Level] = {}
    for codec in codecs:
        option = _pick_option(table, codec, r"LEVEL|PRESET|EFFORT")
        if option:
            found = _level(option, table[option])
            if found.low is not None or found.high is not None:
                levels[codec] = found

    layouts: list[tuple[str, dict[str, Any]]] = []
    if "TILED" in table:
        layouts.append(("tiled 256", {"TILED": "YES"}))
        if "BLOCKXSIZE" in table and "BLOCKYSIZE" in table:
            layouts.append(
                ("tiled 512", {"TILED": "YES", "BLOCKXSIZE": 512, "BLOCKYSIZE": 512})
            )
        layouts.append(("striped", {}))
    elif "BLOCKSIZE" in table:
        default = _int(table["BLOCKSIZE"].get("default"))
        low = _int(table["BLOCKSIZE"].get("min"))
        high = _int(table["BLOCKSIZE"].get("max"))
        layouts.append((f"blocks {default}" if default else "default blocks", {}))
        for size in (256, 512):
            if (
                size != default
                and (low is None or size >= low)
                and (high is None or size <= high)
            ):
                layouts.append((f"blocks {size}", {"BLOCKSIZE": size}))
    else:
        layouts.append(("default layout", {}))
    if bands > 1 and "INTERLEAVE" in table and "BAND" in _values(table["INTERLEAVE"]):
        default = str(table["INTERLEAVE"].get("default") or "").upper()
        if default != "BAND":
            base = layouts[0]
            layouts.append(
                (base[0] + ", band interleaved", {**base[1], "INTERLEAVE": "BAND"})
            )

    lossless_switch: dict[str, tuple[str, Any]] = {}
    lossy_switch: dict[str, tuple[str, Any]] = {}
    quality: dict[str, str] = {}
    for codec in codecs:
        upper = codec.upper()
        switch = next((n for n in table if n.upper() == f"{upper}_LOSSLESS"), None)
        if switch:
            lossless_switch[codec] = (switch, "YES")
            lossy_switch[codec] = (switch, "NO")
        elif upper in SWITCHABLE:
            lossy_switch[codec] = ("", None)
        option = _pick_option(table, codec, r"QUALITY|LEVEL")
        if option and upper in (LOSSY_ONLY | SWITCHABLE):
            quality[codec] = option
    error_option = "MAX_Z_ERROR" if "MAX_Z_ERROR" in table else None
    return Plan(
        codec_option,
        codecs,
        predictor_option,
        predictors,
        float_predictor,
        levels,
        layouts,
        lossless_switch,
        lossy_switch,
        quality,
        error_option,
    )


def _lossless_codecs(p: Plan) -> list[str]:
    """Return the codecs tried for a lossless file.

    All but those that only lose, and the switchable ones only where the table has
    their lossless switch.
    """
    out = []
    for codec in p.codecs:
        upper = codec.upper()
        if upper in LOSSY_ONLY:
            continue
        if upper in SWITCHABLE and codec not in p.lossless_switch:
            continue
        out.append(codec)
    return out


def first_candidates(
    p: Plan, *, lossy: bool, max_error: float | None
) -> list[tuple[str, dict[str, Any]]]:
    """Return the first stage's ``(role, options)``.

    GDAL's plain defaults, every codec with every predictor at its default level in
    the base layout, and the lossy ones when loss is allowed.
    """
    out: list[tuple[str, dict[str, Any]]] = [("baseline", {})]
    if p.codec_option:
        for codec in BASELINE_CODECS:
            if codec in p.codecs:
                out.append(("baseline", {p.codec_option: codec}))
    base = p.layouts[0][1]
    for codec in _lossless_codecs(p):
        options = {p.codec_option: codec, **base} if p.codec_option else dict(base)
        if codec in p.lossless_switch:
            name, value = p.lossless_switch[codec]
            options[name] = value
        out.append(("codec", options))
        if codec.upper() in PREDICTABLE and p.predictor_option:
            for predictor in p.predictors:
                out.append(("codec", {**options, p.predictor_option: predictor}))
    if not p.codec_option and not out[1:]:
        out.append(("codec", dict(base)))
    if lossy and p.codec_option:
        for codec in p.codecs:
            upper = codec.upper()
            options = {p.codec_option: codec, **base}
            if upper in LOSSY_ONLY or codec in p.lossy_switch:
                if codec in p.lossy_switch and p.lossy_switch[codec][0]:
                    name, value = p.lossy_switch[codec]
                    options[name] = value
                out.append(("lossy", options))
                if codec in p.quality:
                    out.append(("lossy", {**options, p.quality[codec]: 90}))
            elif LERC.match(codec) and p.error_option and max_error:
                out.append(("lossy", {**options, p.error_option: max_error}))
    return out


def level_candidates(
    p: Plan,
    best_by_codec: Mapping[str, dict[str, Any]],
    near: frozenset[str] | set[str] | None = None,
) -> list[tuple[str, dict[str, Any]]]:
    """Return the second stage: levels of each codec's best options.

    The low level of each, and the high level of the codecs in ``near`` (all when
    None): the high levels cost many times the time, worth it only for a codec
    close to the smallest size.
    """
    out = []
    for codec, options in best_by_codec.items():
        level = p.levels.get(codec)
        if level is None:
            continue
        values = [level.low]
        if near is None or codec in near:
            values.append(level.high)
        for value in values:
            if value is not None:
                out.append(("level", {**options, level.option: value}))
    return out


def layout_candidates(
    p: Plan, tops: Sequence[dict[str, Any]]
) -> list[tuple[str, dict[str, Any]]]:
    """Return the third stage: the other layouts for each of the best options."""
    out = []
    for options in tops:
        rest = without_layout(p, options)
        for _, layout in p.layouts[1:]:
            out.append(("layout", {**rest, **layout}))
    return out


def layout_options(p: Plan) -> set[str]:
    """Return the names of the options that make the layouts."""
    return {name.upper() for _, layout in p.layouts for name in layout}


def without_layout(p: Plan, options: Mapping[str, Any]) -> dict[str, Any]:
    names = layout_options(p)
    return {k: v for k, v in options.items() if k.upper() not in names}


def layout_of(p: Plan, options: Mapping[str, Any]) -> dict[str, Any]:
    names = layout_options(p)
    return {k: v for k, v in options.items() if k.upper() in names}


def options_key(options: Mapping[str, Any]) -> tuple:
    return tuple(sorted((str(k).upper(), str(v).upper()) for k, v in options.items()))


# --- the sample ------------------------------------------------------------------


class Sample(NamedTuple):
    mem: Any  # a MEM dataset
    width: int
    height: int
    full_width: int
    full_height: int
    bands: int
    dtype: int
    dtype_name: str
    pixel_bytes: int  # one pixel, all bands
    whole: bool
    windows: list[tuple[int, int, int, int]]
    raw: bytes  # the sample's pixels, band after band
    nodata: list[float | None]
    notes: list[str]
    geotransform: Any
    projection: str
    correction: float = 1.0  # the wide sample's proxy over the small one's


def spread_cells(columns: int, rows: int, count: int) -> list[tuple[int, int]]:
    """Pick ``count`` distinct cells of a grid, in row order.

    They are spread by the R2 low-discrepancy sequence: the same grid gives the
    same cells.
    """
    total = columns * rows
    if count >= total:
        return [(x, y) for y in range(rows) for x in range(columns)]
    a1, a2 = 1 / _R2, 1 / (_R2 * _R2)
    seen: set[tuple[int, int]] = set()
    k = 0
    while len(seen) < count and k < 50 * total:
        u = (0.5 + a1 * k) % 1.0
        v = (0.5 + a2 * k) % 1.0
        seen.add((min(int(u * columns), columns - 1), min(int(v * rows), rows - 1)))
        k += 1
    return sorted(seen, key=lambda c: (c[1], c[0]))


def sample_layout(
    width: int, height: int, pixel_bytes: int, budget: int
) -> tuple[int, int, list[tuple[int, int]]]:
    """``(window side, mosaic columns, window origins)`` of a sample.

    Square windows of 256, 128 or 64 pixels (the largest of which ``MIN_WINDOWS``
    fit in the budget; the raster's size when it is smaller), as many as the
    budget holds up to ``MAX_WINDOWS``, laid two to a row so that the tiles of
    the candidates hold windows whole or in squares. Their origins are cells of
    a grid aligned on the window size, picked by the R2 sequence.
    """
    side = 256
    while side > 64 and side * side * pixel_bytes * MIN_WINDOWS > budget:
        side //= 2
    side = min(side, width, height)
    count = max(
        MIN_WINDOWS, min(MAX_WINDOWS, budget // max(side * side * pixel_bytes, 1))
    )
    grid_x, grid_y = max(1, width // side), max(1, height // side)
    count = min(count, grid_x * grid_y)
    columns = 2 if count >= 2 else 1
    count -= count % columns
    cells = spread_cells(grid_x, grid_y, count)
    return side, columns, [(x * side, y * side) for x, y in cells]


def proxy_cells(
    width: int, height: int, pixel_bytes: int
) -> tuple[int, list[tuple[int, int]]]:
    """Return ``(side, origins)`` of the cells of the wide sample.

    Whole 256 x 256 cells (smaller for a small raster), up to ``PROXY_CELLS`` of
    them within ``PROXY_BYTES``, spread as the windows are.
    """
    side = min(256, width, height)
    count = max(
        MIN_WINDOWS, min(PROXY_CELLS, PROXY_BYTES // max(side * side * pixel_bytes, 1))
    )
    grid_x, grid_y = max(1, width // side), max(1, height // side)
    cells = spread_cells(grid_x, grid_y, min(count, grid_x * grid_y))
    return side, [(x * side, y * side) for x, y in cells]


def _dtype_size(module: Any, dtype: int) -> int:
    return max(1, module.GetDataTypeSize(dtype) // 8)


def build_sample(src: Any, budget: int | None, whole: bool | None = None) -> Sample:
    """Build the sample of a raster dataset (see the module's notes)."""
    module = common.gdal()
    width, height, count = src.RasterXSize, src.RasterYSize, src.RasterCount
    first = src.GetRasterBand(1)
    dtype = first.DataType
    dtype_name = module.GetDataTypeName(dtype)
    pixel_bytes = _dtype_size(module, dtype) * count
    budget = SAMPLE_BYTES if budget is None else budget
    raw_total = width * height * pixel_bytes
    notes: list[str] = []
    take_whole = whole if whole is not None else raw_total <= budget * WHOLE_FACTOR
    mem_driver = module.GetDriverByName("MEM")
    if take_whole:
        windows = [(0, 0, width, height)]
        mw, mh = width, height
    else:
        side, columns, origins = sample_layout(width, height, pixel_bytes, budget)
        windows = [(x, y, side, side) for x, y in origins]
        mw, mh = columns * side, (len(windows) // columns) * side
    with common.quiet() as log:
        mem = mem_driver.Create("", mw, mh, count, dtype)
        if mem is None:
            raise MemoryError(f"cannot make a {mw} x {mh} sample in memory")
        for k, (x, y, w, h) in enumerate(windows):
            data = src.ReadRaster(x, y, w, h, buf_type=dtype)
            if data is None:
                failed = common.messages(log, 3)
                raise _read_error(x, y, w, h, failed)
            if take_whole:
                ox = oy = 0
            else:
                ox, oy = (k % columns) * w, (k // columns) * h
            mem.WriteRaster(ox, oy, w, h, data, buf_type=dtype)
    geotransform = src.GetGeoTransform(can_return_null=True)
    projection = src.GetProjection() or ""
    if geotransform:
        mem.SetGeoTransform(geotransform)
    else:
        mem.SetGeoTransform((0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
    if projection:
        mem.SetProjection(projection)
    nodata: list[float | None] = []
    with common.quiet():  # what the file's header holds besides pixels
        mem.SetMetadata(src.GetMetadata() or {})
    for i in range(1, count + 1):
        band, out = src.GetRasterBand(i), mem.GetRasterBand(i)
        with common.quiet():
            out.SetMetadata(band.GetMetadata() or {})
            out.SetDescription(band.GetDescription() or "")
            if band.GetOffset() not in (None, 0.0):
                out.SetOffset(band.GetOffset())
            if band.GetScale() not in (None, 1.0):
                out.SetScale(band.GetScale())
            if band.GetUnitType():
                out.SetUnitType(band.GetUnitType())
        value = band.GetNoDataValue()
        nodata.append(value)
        if value is not None:
            out.SetNoDataValue(value)
        out.SetColorInterpretation(band.GetColorInterpretation())
        table = band.GetColorTable()
        if table is not None:
            out.SetColorTable(table)
    raw = mem.ReadRaster(0, 0, mw, mh, buf_type=dtype)
    correction = 1.0
    if not take_whole:
        correction = _correction(src, mem, width, height, count, dtype, dtype_name)
    if width * height == 1:
        notes.append(
            "the raster has a single pixel: sizes are mostly the format's own "
            "overhead, and speeds say little"
        )
    if _only_nodata(raw, dtype_name, nodata, count):
        notes.append(
            "every sample window holds only nodata: the sizes are those of empty "
            "blocks and say little about the rest of the raster"
        )
    return Sample(
        mem,
        mw,
        mh,
        width,
        height,
        count,
        dtype,
        dtype_name,
        pixel_bytes,
        take_whole,
        windows,
        raw,
        nodata,
        notes,
        geotransform,
        projection,
        correction,
    )


def _proxy_options(dtype_name: str) -> list[str]:
    options = ["COMPRESS=DEFLATE", "ZLEVEL=1", "TILED=YES"]
    if dtype_name in ("Float32", "Float64"):
        options.append("PREDICTOR=3")
    elif not dtype_name.startswith("C") and "Float" not in dtype_name:
        options.append("PREDICTOR=2")
    return options


def _proxy_bytes(ds: Any, options: list[str]) -> int | None:
    import uuid

    module = common.gdal()
    folder = f"/vsimem/kiv_advise_{uuid.uuid4().hex}"
    with common.quiet():
        module.Mkdir(folder, 0o700)
        try:
            out = _raw().Driver_CreateCopy(
                module.GetDriverByName("GTiff"),
                f"{folder}/proxy.tif",
                ds,
                0,
                options,
                None,
                None,
            )
            if out is None:
                return None
            _close(out)
            return common.size_of(folder)
        except RuntimeError:
            return None
        finally:
            module.RmdirRecursive(folder)


def _correction(
    src: Any, mem: Any, width: int, height: int, count: int, dtype: int, dtype_name: str
) -> float:
    """How much more (or less) the raster compresses than the small sample says.

    A wide sample of whole, seamless cells (up to ``PROXY_CELLS``) and the small
    sample as the candidates see it are both written with a quick codec (DEFLATE
    level 1, with the predictor for the data type); the ratio of their bytes per
    pixel corrects the candidates' sizes for which windows the small sample holds
    and for the seams between them (two-phase sampling with a ratio estimator).
    Kept within 0.67 to 1.5; 1 when it cannot be measured. Striped files are
    not corrected: their strips run the whole width, which the windows do not.
    """
    module = common.gdal()
    pixel_bytes = _dtype_size(module, dtype) * count
    side, origins = proxy_cells(width, height, pixel_bytes)
    side -= side % 16
    if side < 16 or not origins:
        return 1.0
    with common.quiet():
        wide = module.GetDriverByName("MEM").Create(
            "", side, side * len(origins), count, dtype
        )
        if wide is None:
            return 1.0
        for k, (x, y) in enumerate(origins):
            data = src.ReadRaster(x, y, side, side, buf_type=dtype)
            if data is None:
                return 1.0
            wide.WriteRaster(0, k * side, side, side, data, buf_type=dtype)
    options = _proxy_options(dtype_name)
    large = _proxy_bytes(wide, [*options, f"BLOCKXSIZE={side}", f"BLOCKYSIZE={side}"])
    small = _proxy_bytes(mem, options)
    if not large or not small:
        return 1.0
    ratio = (large / (side * side * len(origins))) / (
        small / (mem.RasterXSize * mem.RasterYSize)
    )
    return min(1.5, max(0.67, ratio))


def _read_error(x: int, y: int, w: int, h: int, failed: list[str]) -> Exception:
    from kiv._algos.geo import error

    why = failed[-1] if failed else "GDAL gave no reason"
    return error.GDALError(
        f"cannot read the source window {x},{y} {w}x{h}: {why}", None, 3
    )


# --- exactness ---------------------------------------------------------------------

_NUMPY_TYPES = {
    "Byte": "u1",
    "UInt8": "u1",
    "Int8": "i1",
    "UInt16": "u2",
    "Int16": "i2",
    "UInt32": "u4",
    "Int32": "i4",
    "UInt64": "u8",
    "Int64": "i8",
    "Float16": "f2",
    "Float32": "f4",
    "Float64": "f8",
    "CInt16": "i2",
    "CInt32": "i4",
    "CFloat16": "f2",
    "CFloat32": "f4",
    "CFloat64": "f8",
}
_ARRAY_CODES = {
    "u1": "B",
    "i1": "b",
    "u2": "H",
    "i2": "h",
    "u4": "I",
    "i4": "i",
    "u8": "Q",
    "i8": "q",
    "f4": "f",
    "f8": "d",
}


def _values_of(raw: bytes, dtype_name: str):
    """Return the values of a pixel buffer (numpy, else a Python array), or None."""
    code = _NUMPY_TYPES.get(dtype_name)
    if code is None:
        return None
    try:
        import numpy

        return numpy.frombuffer(raw, dtype="=" + code)
    except ImportError:  # pragma: no cover - numpy comes with GDAL's binding
        import array

        if code not in _ARRAY_CODES:
            return None
        values = array.array(_ARRAY_CODES[code])
        values.frombytes(raw)
        return values


def _only_nodata(raw: bytes, dtype_name: str, nodata: list, bands: int) -> bool:
    if not raw or any(v is None for v in nodata) or dtype_name.startswith("C"):
        return False
    values = _values_of(raw, dtype_name)
    if values is None:
        return False
    per_band = len(values) // max(bands, 1)
    try:
        import numpy

        for i, value in enumerate(nodata):
            part = values[i * per_band : (i + 1) * per_band]
            if math.isnan(value):
                if not numpy.isnan(part).all():
                    return False
            elif not (part == value).all():
                return False
        return True
    except ImportError:  # pragma: no cover
        return all(
            all(v == nodata[i] for v in values[i * per_band : (i + 1) * per_band])
            for i in range(bands)
        )


def max_error(
    written: bytes, source: bytes, dtype_name: str, nodata: list, bands: int
) -> float:
    """Return the largest absolute difference between two pixel buffers.

    Nodata pixels of the source are left out; a written NaN where the source had a
    number counts as an infinite error.
    """
    a, b = _values_of(written, dtype_name), _values_of(source, dtype_name)
    if a is None or b is None or len(a) != len(b):
        return math.inf
    try:
        import numpy

        a64, b64 = a.astype("f8"), b.astype("f8")
        per_band = len(b64) // max(bands, 1)
        keep = numpy.ones(len(b64), dtype=bool)
        for i, value in enumerate(nodata):
            if value is not None and not math.isnan(value):
                part = slice(i * per_band, (i + 1) * per_band)
                keep[part] &= b64[part] != value
        keep &= ~numpy.isnan(b64)
        if not keep.any():
            return 0.0
        diff = numpy.abs(a64[keep] - b64[keep])
        if numpy.isnan(diff).any():
            return math.inf
        return float(diff.max()) if diff.size else 0.0
    except ImportError:  # pragma: no cover
        worst = 0.0
        for x, y in zip(a, b, strict=True):
            if y != y:
                continue
            d = abs(x - y)
            if d != d:
                return math.inf
            worst = max(worst, d)
        return worst


# --- measuring ---------------------------------------------------------------------


class Target(NamedTuple):
    """A driver to write with."""

    name: str
    handle: Any
    items: dict[str, str]
    table: dict[str, Any]
    extension: str
    virtual: bool
    dry_create: bool  # overhead measured on empty files (GTiff)


def target(name: Any) -> Target:
    from kiv import facts
    from kiv._algos.geo import driver as module

    short, handle, items = common.driver_items(name)
    if not common.yes(items, "DCAP_RASTER"):
        raise ValueError(f"{short} does not write rasters")
    if not (common.yes(items, "DCAP_CREATECOPY") or common.yes(items, "DCAP_CREATE")):
        raise ValueError(f"{short} cannot write datasets")
    if items.get("DMD_CONNECTION_PREFIX"):
        raise ValueError(
            f"{short} writes to a service ({items['DMD_CONNECTION_PREFIX']}...), "
            "not to files: advice measures files"
        )
    table = facts.option_tables(module.Driver(short)).get("dataset") or {}
    dry = (
        common.yes(items, "DCAP_CREATE")
        and "SPARSE_OK" in table
        and short.upper() == "GTIFF"
    )
    return Target(
        short,
        handle,
        items,
        table,
        common.extension(items),
        common.yes(items, "DCAP_VIRTUALIO"),
        dry,
    )


def _raw():
    from osgeo import _gdal

    return _gdal


def _texts(options: Mapping[str, Any]) -> list[str]:
    from kiv._algos.geo.base import format_options

    return format_options(dict(options))


def _close(ds: Any) -> None:
    from kiv._algos.geo.base import release_dataset

    try:
        release_dataset(ds)
    except RuntimeError:  # the binding's exceptions mode: recorded by the capture
        pass


def _write(
    t: Target, path: str, sample: Sample, options: list[str], guard
) -> str | None:
    """Write the sample and close it; GDAL's reason when it refuses, else None."""
    with common.quiet() as log:
        try:
            ds = _raw().Driver_CreateCopy(
                t.handle, path, sample.mem, 1, options, guard.gdal_progress, None
            )
        except RuntimeError:
            ds = None
        if ds is not None:
            _close(ds)
    guard.check()
    failed = common.messages(log, 3)
    if failed:
        return failed[-1] if len(failed) == 1 else "; ".join(failed)
    if ds is None:
        return "CreateCopy() failed without a GDAL message"
    return None


def _open(path: str):
    with common.quiet():
        try:
            return _raw().OpenEx(path, common.OF_RASTER)
        except RuntimeError:
            return None


def _dry_size(
    t: Target, folder: str, width: int, height: int, sample: Sample, options: list[str]
) -> tuple[int, tuple[int, int]] | None:
    """Return the bytes of an empty file of that size, and its block size.

    The file has those options and no block written.
    """
    path = f"{folder}/empty.{t.extension}" if t.extension else f"{folder}/empty"
    sparse = [o for o in options if not o.upper().startswith("SPARSE_OK=")]
    with common.quiet():
        try:
            ds = _raw().Driver_Create(
                t.handle,
                path,
                width,
                height,
                sample.bands,
                sample.dtype,
                [*sparse, "SPARSE_OK=YES"],
            )
        except RuntimeError:
            ds = None
        if ds is None:
            return None
        ds.SetGeoTransform(sample.geotransform or (0.0, 1.0, 0.0, 0.0, 0.0, -1.0))
        if sample.projection:
            ds.SetProjection(sample.projection)
        for i, value in enumerate(sample.nodata, 1):
            band = ds.GetRasterBand(i)
            if value is not None:
                band.SetNoDataValue(value)
            band.SetColorInterpretation(
                sample.mem.GetRasterBand(i).GetColorInterpretation()
            )
        block = tuple(ds.GetRasterBand(1).GetBlockSize())
        _close(ds)
        size = common.size_of(path)
        _raw().Unlink(path)
    return size, block  # type: ignore[return-value]


def _read_whole(path: str, sample: Sample) -> tuple[float, bytes | None]:
    t0 = time.process_time()
    ds = _open(path)
    if ds is None:
        return time.process_time() - t0, None
    with common.quiet():
        data = ds.ReadRaster(0, 0, sample.width, sample.height, buf_type=sample.dtype)
    _close(ds)
    return time.process_time() - t0, data


def _block_reads(path: str, sample: Sample) -> float | None:
    """Milliseconds of CPU per block read, at spread positions, on a fresh open."""
    ds = _open(path)
    if ds is None:
        return None
    try:
        bw, bh = ds.GetRasterBand(1).GetBlockSize()
        bw, bh = max(1, min(bw, sample.width)), max(1, min(bh, sample.height))
        gx, gy = -(-sample.width // bw), -(-sample.height // bh)
        cells = spread_cells(gx, gy, min(BLOCK_READS, gx * gy))
        t0 = time.process_time()
        with common.quiet():
            for x, y in cells:
                w = min(bw, sample.width - x * bw)
                h = min(bh, sample.height - y * bh)
                ds.ReadRaster(x * bw, y * bh, w, h, buf_type=sample.dtype)
        spent = time.process_time() - t0
    finally:
        _close(ds)
    return 1000.0 * spent / max(len(cells), 1)


def measure(
    t: Target,
    sample: Sample,
    options: Mapping[str, Any],
    scratch: common.Scratch,
    guard,
    role: str,
) -> Candidate:
    """Write, read back and measure one candidate; the folder goes whatever happens."""
    row = Candidate(dict(options), t.name, role=role)
    texts = _texts(options)
    folder = scratch.folder(t.virtual)
    name = f"sample.{t.extension}" if t.extension else "sample"
    try:
        times: list[float] = []
        path = f"{folder}/{name}"
        for run in range(3):
            if run:
                scratch.remove(folder)
                folder = scratch.folder(t.virtual)
                path = f"{folder}/{name}"
            t0 = time.process_time()
            refused = _write(t, path, sample, texts, guard)
            spent = time.process_time() - t0
            if refused is not None:
                row.refused = refused
                return row
            times.append(spent)
            if times[0] > REPEAT_BELOW:
                break
        guard.check()
        written = common.size_of(folder)
        raw_mb = len(sample.raw) / 1e6
        row.write_mb_s = raw_mb / max(statistics.median(times), 1e-6)
        row.extra["write_runs"] = len(times)
        reads, data = [], None
        for _ in range(3):
            spent, data = _read_whole(path, sample)
            if data is None:
                break
            reads.append(spent)
            if reads[0] > REPEAT_BELOW / 2:
                break
        if data is None:
            row.refused = "GDAL wrote the file but cannot read it back"
            return row
        row.read_mb_s = raw_mb / max(statistics.median(reads), 1e-6)
        row.extra["block_read_ms"] = _block_reads(path, sample)
        guard.check()
        if data == sample.raw:
            row.lossless = True
        else:
            row.lossless = False
            row.max_error = max_error(
                data, sample.raw, sample.dtype_name, sample.nodata, sample.bands
            )
        row.extra["sample_bytes"] = written
        row.predicted_bytes = _predict(t, folder, sample, texts, written)
        pixels = sample.full_width * sample.full_height
        row.extra["bytes_per_pixel"] = row.predicted_bytes / max(pixels, 1)
        return row
    finally:
        scratch.remove(folder)


def _uncompressed(texts: list[str]) -> bool:
    for text in texts:
        name, _, value = text.partition("=")
        if name.upper() in ("COMPRESS", "TILE_FORMAT"):
            return value.strip().upper() == "NONE"
    return True


def _tiled(t: Target, texts: list[str]) -> bool:
    """Whether the file is tiled: GTiff with TILED=YES, and formats that only tile."""
    if "TILED" not in t.table:
        return True
    return any(
        x.partition("=")[0].upper() == "TILED"
        and x.partition("=")[2].strip().upper() in ("YES", "TRUE", "ON", "1")
        for x in texts
    )


def _padded(width: int, height: int, bw: int, bh: int) -> int:
    """Pixels of the blocks that cover a raster (edge blocks are whole)."""
    return (-(-width // bw) * bw) * (-(-height // bh) * bh)


def _predict(
    t: Target, folder: str, sample: Sample, texts: list[str], written: int
) -> int:
    """Predict the whole file's size.

    The sample's block bytes scaled by pixels, plus what the file holds besides
    blocks (measured on empty files, for GTiff). Blocks past
    the raster's edge hold padding, which compresses to next to nothing but costs
    full blocks when nothing is compressed.
    """
    if sample.whole:
        return written
    valid = sample.full_width * sample.full_height
    scale = valid / (sample.width * sample.height)
    if not _uncompressed(texts) and _tiled(t, texts):
        scale *= sample.correction
    if t.dry_create:
        small = _dry_size(t, folder, sample.width, sample.height, sample, texts)
        large = _dry_size(
            t, folder, sample.full_width, sample.full_height, sample, texts
        )
        if small is not None and large is not None and small[0] <= written:
            bw, bh = large[1]
            if _uncompressed(texts) and bw < sample.full_width:  # no correction
                scale = _padded(sample.full_width, sample.full_height, bw, bh) / (
                    _padded(sample.width, sample.height, *small[1])
                )
            return int(round(large[0] + (written - small[0]) * scale))
    return int(round(written * scale))
