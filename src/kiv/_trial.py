"""Options proven on GDAL itself: a small dataset written with them, then read back.

``trial(driver, kind, options=..., **values)`` writes a small dataset with the given
options the way the driver writes (``Create``, or ``CreateCopy`` from a memory dataset
for the drivers that write only by copying), closes it, and reports what GDAL said
and what it made. Option documentation cannot tell that ``PREDICTOR=3`` needs
floating-point data or that ``COMPRESS=WEBP`` fails on 16-bit data only when the file
is closed; writing the file can.

Policy:

- The options tried are exactly those given (``options`` first, then ``values``),
  formatted as the driver module formats them (``True`` -> ``YES``, lists joined
  with commas). They are not checked against the documentation first
  (``kiv.options.validate`` does that): the point is GDAL's own verdict, and GDAL
  only warns about names it does not know.
- A raster is 256 x 256 pixels of the given data type and band count, with a
  geotransform and a spatial reference (WGS 84), and one block of data in each band.
  A vector dataset has one layer of the given geometry type with one text field and
  one feature. Drivers that write both kinds write a raster, unless ``bands=0`` or
  the options are layer creation options. A raster that GDAL makes without bands
  (NITF given ``NUMI=0``) is left as GDAL made it, and the trial fails, saying so.
- A trial is the copy's verdict: the copy-only drivers copy strictly, as
  ``kiv.copy`` does, so GDAL refuses what the format cannot hold (Float32 in JPEG,
  UInt16 in WEBP) instead of converting it. ``dtype`` reports the data type the
  written dataset holds.
- The dataset is closed explicitly while GDAL's messages are recorded, so failures
  that GDAL reports only at close count. Then it is opened again, read-only with
  the same driver, to read what GDAL actually made (for ``kind="open"``, with the
  open options: that open is the trial).
- ``errors`` holds GDAL's failure messages and ``warnings`` its warnings, word for
  word, in order, each text once. Messages of the reading back after a successful
  write are warnings: a driver that writes what it cannot read has still written.
- Everything is written in a folder of its own, in GDAL's memory file system for
  drivers with virtual I/O, otherwise in a private temporary folder, and the
  folder is removed whole, whatever happened.
- Drivers reached through a connection text (``PG:``, ``MYSQL:`` ...) are refused
  with ``ValueError`` before anything is sent.
- GDAL prints nothing on stderr meanwhile.
"""

from __future__ import annotations

import errno
import os
import shutil
import tempfile
import uuid
from collections.abc import Mapping
from typing import Any, NamedTuple

from kiv._algos.geo import gateway
from kiv._algos.geo.fatal_options import fatal_option
from kiv._algos.geo.gateway import (
    CE_WARNING,
    OF_RASTER,
    OF_VECTOR,
    OF_VERBOSE_ERROR,
    ErrorCapture,
)
from kiv._algos.geo.geometry import geometry_code as _geometry_code
from kiv._algos.geo.option_check import check_unicode
from kiv._algos.geo.option_lists import format_options, merged_options

__all__ = ["Trial", "trial"]

KINDS = ("dataset", "layer", "open")
SIZE = 256  # pixels each way: one 256 x 256 tile or a few strips
MAX_BANDS = 1024

_NO_SUCH_FILE = os.strerror(errno.ENOENT)


# WGS 84 in longitude/latitude order (GDAL's traditional GIS order), around Paris.
_GEOTRANSFORM = (2.0, 0.01, 0.0, 49.0, 0.0, -0.01)
_RING = "(2.1 48.1,2.9 48.1,2.9 48.9,2.1 48.1)"
_LINE = "(2.1 48.1,2.5 48.5,2.9 48.1)"
# A sample geometry per flat geometry type code; Curve and Surface are abstract and
# get their simplest concrete kind.
_SAMPLES = {
    0: "POINT (2.5 48.5)",  # Unknown: any geometry goes
    1: "POINT (2.5 48.5)",
    2: f"LINESTRING {_LINE}",
    3: f"POLYGON ({_RING})",
    4: "MULTIPOINT ((2.5 48.5))",
    5: f"MULTILINESTRING ({_LINE})",
    6: f"MULTIPOLYGON (({_RING}))",
    7: "GEOMETRYCOLLECTION (POINT (2.5 48.5))",
    8: f"CIRCULARSTRING {_LINE}",
    9: f"COMPOUNDCURVE ({_LINE})",
    10: f"CURVEPOLYGON ({_RING})",
    11: f"MULTICURVE ({_LINE})",
    12: f"MULTISURFACE (({_RING}))",
    13: f"COMPOUNDCURVE ({_LINE})",
    14: f"CURVEPOLYGON ({_RING})",
    15: f"POLYHEDRALSURFACE (({_RING}))",
    16: f"TIN (({_RING}))",
    17: f"TRIANGLE ({_RING})",
}


class Trial(NamedTuple):
    """What GDAL did with a small dataset written with some options.

    Attributes
    ----------
    ok : bool
        GDAL wrote, closed (and for open options, opened) the dataset without
        reporting a failure.
    errors : list of str
        GDAL's failure messages, word for word, those raised at close included.
    warnings : list of str
        GDAL's warnings, word for word (and the messages of reading the dataset
        back, when that failed after a good write).
    result : dict
        What GDAL made, read back from the written dataset. A raster:
        ``block_size`` (``[x, y]`` of the first band), ``compression``,
        ``interleave`` and ``predictor`` (GDAL's texts from the dataset's
        ``IMAGE_STRUCTURE`` metadata, None when absent). A vector dataset:
        ``geometry_column`` and ``fid_column`` of the layer (None when GDAL names
        none). Values that could not be read are None.
    driver : str
        The driver's short name.
    kind : str
        ``"dataset"``, ``"layer"`` or ``"open"``.
    options : list of str
        The options as GDAL received them (``NAME=VALUE``).
    dtype : str or None
        GDAL's name of the data type of the raster written (its first band), as
        GDAL reads it back; None for vector data and when nothing was written.
    """

    ok: bool
    errors: list[str]
    warnings: list[str]
    result: dict[str, Any]
    driver: str
    kind: str
    options: list[str]
    dtype: str | None = None


# --- arguments ----------------------------------------------------------------------


def _gdal():
    from osgeo import gdal

    return gdal


def _raw():
    # The binding's own functions: its Python wrappers of create, copy and open warn
    # (GDAL 3.9 on) that the caller chose no exceptions mode, which is no concern of a
    # trial's.
    return gateway.binding()


def _resolve(driver) -> tuple[str, Any, dict[str, str]]:
    """Return the short name, a driver handle of the binding and the metadata.

    ``driver`` is a short name or a driver object; anything else is refused with
    ``TypeError`` before GDAL is asked.
    """
    d = gateway.find_driver(driver)  # FormatError for an unknown name
    return gateway.driver_name(d), gateway.driver_handle(d), gateway.metadata(d)


def _yes(items: Mapping[str, str], key: str) -> bool:
    """Tell whether a metadata flag is set, by GDAL's rule."""
    return gateway.is_true(items.get(key))


def _dtype(dtype) -> int:
    from kiv._algos.geo import dtypes

    return dtypes.get_raster_dtype_code(dtype)


def _bands(bands) -> int:
    if isinstance(bands, bool) or not isinstance(bands, int):
        raise TypeError(f"bands must be an int, not {type(bands).__name__}")
    if not 0 <= bands <= MAX_BANDS:
        raise ValueError(
            f"bands must be from 1 to {MAX_BANDS} (0 for a vector dataset), got {bands}"
        )
    return bands


class _Plan(NamedTuple):
    vector: bool  # writes a vector dataset
    copy: bool  # by CreateCopy from a memory dataset
    virtual: bool  # in GDAL's memory file system
    extension: str
    openable: bool  # the driver opens datasets: it reads back what it wrote


class _Job(NamedTuple):
    """What one trial writes: with which driver, how, and with which options."""

    name: str  # the driver's short name
    handle: Any  # a driver handle of the binding
    kind: str  # "dataset", "layer" or "open": what ``options`` are
    plan: _Plan
    dtype: int  # GDAL's data type code of the raster
    bands: int
    geometry: int  # OGR's geometry type code of the layer
    options: list[str]  # as GDAL receives them

    def options_of(self, kind: str) -> list[str]:
        """The options if they are of this kind, else none."""
        return self.options if self.kind == kind else []


def _plan(name: str, items: Mapping[str, str], kind: str, bands: int) -> _Plan:
    prefix = items.get("DMD_CONNECTION_PREFIX")
    if prefix:
        raise ValueError(
            f"{name} reaches its data through a connection ({prefix}...); a trial "
            "writes only files, and sends nothing to a service"
        )
    raster, vector = _yes(items, "DCAP_RASTER"), _yes(items, "DCAP_VECTOR")
    create, copy = _yes(items, "DCAP_CREATE"), _yes(items, "DCAP_CREATECOPY")
    if not (raster or vector):
        raise ValueError(f"{name} writes neither rasters nor vector datasets")
    if not (create or copy):
        raise ValueError(f"{name} cannot write datasets")
    if kind == "open" and not _yes(items, "DCAP_OPEN"):
        raise ValueError(f"{name} cannot open datasets, so it has no open options")
    if kind == "layer":
        if not vector:
            raise ValueError(
                f"{name} writes no vector layers, so it has no layer creation options"
            )
        as_vector = True
    else:
        as_vector = vector and (not raster or bands == 0)
    if not as_vector and bands == 0:
        raise ValueError(f"{name} writes rasters: bands must be at least 1")
    if kind == "layer" and not create:
        raise ValueError(
            f"{name} writes only by copying, which takes no layer creation options"
        )
    listed = (items.get("DMD_EXTENSIONS") or items.get("DMD_EXTENSION") or "").split()
    return _Plan(
        as_vector,
        not create,
        _yes(items, "DCAP_VIRTUALIO"),
        listed[0] if listed else "",
        _yes(items, "DCAP_OPEN"),
    )


# --- writing ------------------------------------------------------------------------


class _Log(ErrorCapture):
    """GDAL's messages of one trial: warnings and failures, each text once.

    Entered (``with``), it records what GDAL says; it leaves GDAL's last error as
    it is.
    """

    def __init__(self) -> None:
        super().__init__(reset=False)
        self.errors: list[str] = []
        self.warnings: list[str] = []
        self.demoted = False  # failures count as warnings (reading back)
        self.no_such_file = False  # the folder could not take the file

    def record(self, err_class: int, err_no: int, message: str) -> None:
        self.add(message, err_class > CE_WARNING and not self.demoted)

    def add(self, message: str, failed: bool, quiet: bool = False) -> None:
        """Record a message; ``quiet``: only when no failure is recorded yet."""
        into = self.errors if failed else self.warnings
        if quiet and self.errors:
            return
        message = message.rstrip()
        if message not in into:
            into.append(message)


def _call(log: _Log, fun, *args):
    """Make a binding call; the binding's exceptions mode raises, recorded too."""
    try:
        return fun(*args)
    except RuntimeError as exc:
        log.add(str(exc), not log.demoted)
        return None


_SRS: list[Any] = []
_PIXELS: dict[tuple[int, int], bytes] = {}


def _srs():
    if not _SRS:
        from osgeo import osr

        from kiv._algos.geo.base import spatial_reference

        srs = spatial_reference()
        srs.SetWellKnownGeogCS("WGS84")
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        _SRS.append(srs)
    return _SRS[0]


def _pixels(width: int, height: int) -> bytes:
    """Make a diagonal ramp of bytes, ``width`` x ``height`` (at most ``SIZE``)."""
    data = _PIXELS.get((width, height))
    if data is None:
        ramp = bytes(range(256)) * 2
        data = b"".join(ramp[y : y + width] for y in range(height))
        if len(_PIXELS) < 16:  # a few block shapes come back again and again
            _PIXELS[width, height] = data
    return data


def _fill_raster(log: _Log, ds) -> None:
    """Georeference a raster written and write one block into each band.

    A dataset without bands or pixels (NITF given NUMI=0 makes one without an
    image) is left as GDAL made it, and the trial fails: there is no raster to
    georeference (GDAL 3.6's NITF crashes when asked to) or fill.
    """
    gdal = _gdal()
    count, xsize, ysize = ds.RasterCount, ds.RasterXSize, ds.RasterYSize
    if not (count and xsize and ysize):
        log.add(
            f"GDAL made a dataset without bands ({xsize} x {ysize} pixels, "
            f"{count} bands), not the raster asked for: nothing was georeferenced "
            "or written into it",
            True,
        )
        return
    _call(log, ds.SetGeoTransform, _GEOTRANSFORM)
    _call(log, ds.SetSpatialRef, _srs())
    width, height = ds.GetRasterBand(1).GetBlockSize()
    width, height = min(width, ds.RasterXSize), min(height, ds.RasterYSize)
    data = _pixels(width, height)
    for i in range(1, count + 1):
        band = ds.GetRasterBand(i)
        _call(
            log,
            band.WriteRaster,
            0,
            0,
            width,
            height,
            data,
            width,
            height,
            gdal.GDT_Byte,
        )


def _fill_vector(log: _Log, ds, geometry: int, options: list[str]) -> None:
    from osgeo import ogr

    srs = None if geometry == ogr.wkbNone else _srs()
    layer = _call(log, ds.CreateLayer, "trial", srs, geometry, options)
    if layer is None:
        return
    # Formats with fixed fields (DXF, DGN) refuse it: a fact of the format, not of
    # the options tried, so it counts as a warning.
    demoted, log.demoted = log.demoted, True
    _call(log, layer.CreateField, ogr.FieldDefn("name", ogr.OFTString))
    log.demoted = demoted
    definition = layer.GetLayerDefn()
    feature = ogr.Feature(definition)
    if definition.GetFieldIndex("name") >= 0:  # some formats have fixed fields
        feature.SetField("name", "kiv")
    if geometry != ogr.wkbNone:
        shape = ogr.CreateGeometryFromWkt(_SAMPLES[ogr.GT_Flatten(geometry)])
        shape.Set3D(bool(ogr.GT_HasZ(geometry)))
        shape.SetMeasured(bool(ogr.GT_HasM(geometry)))
        feature.SetGeometry(shape)
    _call(log, layer.CreateFeature, feature)


def _memory_source(job: _Job, log: _Log):
    """Make a dataset in memory to copy from (never on a file system)."""
    gdal = _gdal()
    if job.plan.vector:
        # The driver of vector data in memory: MEM where it takes vector data (GDAL
        # 3.11 on, which deprecates Memory), else Memory.
        mem = _registered("MEM") if gateway.flag("MEM", "DCAP_VECTOR") else None
        mem = mem or _registered("Memory") or _registered("MEM")
        ds = _raw().Driver_Create(mem, "", 0, 0, 0, gdal.GDT_Unknown)
        _fill_vector(log, ds, job.geometry, [])
    else:
        mem = _registered("MEM")
        ds = _raw().Driver_Create(mem, "", SIZE, SIZE, job.bands, job.dtype)
        _fill_raster(log, ds)
    return ds


def _registered(name: str):
    """A handle of the driver of this name, or None when GDAL has none."""
    from kiv._algos.geo.error import FormatError

    try:
        return gateway.driver_handle(name)
    except FormatError:
        return None


def _close(log: _Log, ds) -> None:
    """Close a dataset now, so that what GDAL reports at close is recorded.

    The binding's exceptions mode raises it, and it is recorded too.
    """
    from kiv._algos.geo.datasets import release_dataset

    try:
        release_dataset(ds)
    except RuntimeError as exc:
        log.add(str(exc), not log.demoted)


def _write(job: _Job, path: str, log: _Log):
    """Write and close the dataset.

    Returns what it holds (``_read_back``), read before closing, or None.
    """
    gdal = _gdal()
    plan, dataset_options = job.plan, job.options_of("dataset")
    fatal = fatal_option(job.name, dataset_options)
    if fatal is not None:
        log.add(fatal, True)
        return None
    if plan.copy:
        source = _memory_source(job, log)
        try:
            # Strict, as kiv.copy: a format that cannot hold the data refuses it.
            ds = _call(
                log,
                _raw().Driver_CreateCopy,
                job.handle,
                path,
                source,
                1,
                dataset_options,
            )
        finally:
            _close(log, source)
        if ds is None:
            log.add("CreateCopy() failed without a GDAL message", True, quiet=True)
            return None
    else:
        if plan.vector:
            args = (path, 0, 0, 0, gdal.GDT_Unknown, dataset_options)
        else:
            args = (path, SIZE, SIZE, job.bands, job.dtype, dataset_options)
        ds = _call(log, _raw().Driver_Create, job.handle, *args)
        if ds is None:
            log.add("Create() failed without a GDAL message", True, quiet=True)
            return None
        try:
            if plan.vector:
                _fill_vector(log, ds, job.geometry, job.options_of("layer"))
            else:
                _fill_raster(log, ds)
        except BaseException:
            _close(log, ds)
            raise
    try:
        # Drivers that keep the dataset in memory (MEM) leave nothing to open again.
        made = _read_back(ds, plan.vector)
    finally:
        _close(log, ds)
    return made


def _read_back(ds, vector: bool) -> tuple[dict[str, Any], str | None]:
    """Read ``(result, data type name)`` of a dataset written or opened again."""
    if vector:
        layer = ds.GetLayerByIndex(0) if ds.GetLayerCount() else None  # GetLayer warns
        if layer is None:
            return {"geometry_column": None, "fid_column": None}, None
        return {
            "geometry_column": layer.GetGeometryColumn() or None,
            "fid_column": layer.GetFIDColumn() or None,
        }, None
    structure = ds.GetMetadata_Dict("IMAGE_STRUCTURE") or {}
    band = ds.GetRasterBand(1) if ds.RasterCount else None
    written = _gdal().GetDataTypeName(band.DataType) if band is not None else None
    return {
        "block_size": list(band.GetBlockSize()) if band is not None else None,
        "compression": structure.get("COMPRESSION"),
        "interleave": structure.get("INTERLEAVE"),
        "predictor": structure.get("PREDICTOR"),
    }, written


def _empty(vector: bool) -> dict[str, Any]:
    if vector:
        return {"geometry_column": None, "fid_column": None}
    return dict.fromkeys(("block_size", "compression", "interleave", "predictor"))


def _reopen(job: _Job, path: str, log: _Log):
    """Read what the written file holds, as GDAL reads it (None when it cannot).

    The driver itself opens it first. Only to read back a write, any driver may
    then (a one-feature GeoJSONSeq file is GeoJSON too, COG writes GTiff files);
    the messages of a first failed open are then dropped.
    """
    vector, open_options = job.plan.vector, job.options_of("open")
    flags = (OF_VECTOR if vector else OF_RASTER) | OF_VERBOSE_ERROR
    tries = [[job.name]] if job.plan.openable else []
    if not open_options:
        tries.append([])
    for k, allowed in enumerate(tries):
        last = k == len(tries) - 1
        attempt = log if last else _Log()
        attempt.demoted = log.demoted
        with attempt:
            ds = _call(attempt, _raw().OpenEx, path, flags, allowed, open_options)
        if ds is not None:
            try:
                return _read_back(ds, vector)
            finally:
                _close(log, ds)
    return None


class _Folder:
    """A folder of the trial's own: in GDAL's memory file system, or on disk."""

    def __init__(self, virtual: bool) -> None:
        self.virtual = virtual
        if virtual:
            self.path = f"/vsimem/kiv_trial_{uuid.uuid4().hex}"
            _gdal().Mkdir(self.path, 0o700)
        else:
            self.path = tempfile.mkdtemp(prefix="kiv-trial-")

    def remove(self) -> None:
        if self.virtual:
            _gdal().RmdirRecursive(self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def _attempt(job: _Job, virtual: bool):
    """Write, close and read back in a new folder.

    Returns ``(log, written, result, data type written)``.
    """
    log = _Log()
    with log:
        folder = _Folder(virtual)
        try:
            path = f"{folder.path}/{_file_name(job.plan)}"
            made = _write(job, path, log)
            written = made is not None
            if not written:
                log.no_such_file = any(
                    _NO_SUCH_FILE in m and folder.path in m for m in log.errors
                )
            result, dtype_written = made or (_empty(job.plan.vector), None)
            if written and (job.kind == "open" or _gdal().VSIStatL(path) is not None):
                # Reading back is the trial only for open options.
                log.demoted = job.kind != "open"
                read = _reopen(job, path, log)
                log.demoted = False
                if read is not None:
                    result, dtype_written = read[0], read[1] or dtype_written
        finally:
            folder.remove()
    return log, written, result, dtype_written


def _file_name(plan: _Plan) -> str:
    return "trial." + plan.extension if plan.extension else "trial"


def trial(
    driver,
    kind: str = "dataset",
    /,
    *,
    dtype="Byte",
    bands: int = 1,
    geometry="Point",
    options: Any = None,
    **values: Any,
) -> Trial:
    """Write a small dataset with some options and report what GDAL did with them.

    Parameters
    ----------
    driver : driver object or str
        A driver of ``kiv._algos.geo.driver`` or a short name in any case.
    kind : str, default "dataset"
        Which options ``values`` are: ``"dataset"`` (dataset creation options),
        ``"layer"`` (layer creation options, vector drivers) or ``"open"`` (open
        options: the dataset is written without options, then opened with these).
    dtype : str, int or RaterDataType, default "Byte"
        The raster's data type: a GDAL name in any case (``"Float32"``) or code.
    bands : int, default 1
        The raster's band count, from 1 to 1024; 0 writes a vector dataset with a
        driver that writes both kinds.
    geometry : str or int, default "Point"
        The vector layer's geometry type: an OGR name in any case (``"Polygon"``,
        ``"LineStringZ"``, ``"MultiPolygon25D"``, ``"None"`` for a table) or code.
    options : Mapping or list of str, optional
        The options, name -> value, or GDAL's ``["NAME=VALUE", ...]``: the way to
        give options whose names are those of this function's parameters (CSV's
        layer option ``GEOMETRY``) or are no Python names.
    **values
        More options, name -> value, as the driver module takes them (``True`` ->
        ``YES``, lists joined with commas, ``None`` leaves an option out). A name
        given in both, in any case, is refused.

    Returns
    -------
    Trial
        ``ok``, GDAL's ``errors`` and ``warnings`` word for word, ``result``, what
        GDAL made, and the ``dtype`` written (see ``Trial``).

    Raises
    ------
    ValueError
        An unknown kind, data type or geometry type; a band count out of range; a
        driver reached through a connection text (``PG:``...), or one that cannot
        write the kind asked; an option name or value GDAL could not take as text
        (line breaks, ``=`` in a name); an item of ``options`` that is no
        ``NAME=VALUE`` text; an option given twice.
    TypeError
        An argument of the wrong type.
    kiv.errors.OptionError
        An option name or value that is not valid Unicode text.
    kiv._algos.geo.error.FormatError
        No driver of that name is registered.

    Examples
    --------
    >>> trial("GTiff", PREDICTOR=3).errors            # doctest: +SKIP
    ['/vsimem/kiv_trial_.../trial.tif: PREDICTOR=3 is only supported with Float32 or
    Float64.']
    >>> trial("GTiff", ZLEVEL=9).result["compression"] is None
    True
    >>> trial("CSV", "layer", options={"GEOMETRY": "AS_WKT"}).ok
    True
    >>> trial("JPEG", dtype="Float32").ok    # a copy of Float32 to JPEG fails too
    False
    """
    if kind not in KINDS:
        raise ValueError(
            f"unknown kind of option {kind!r}; expected one of " + ", ".join(KINDS)
        )
    dtype_code = _dtype(dtype)
    bands = _bands(bands)
    geometry_code = _geometry_code(geometry)
    values = merged_options(options, values)
    texts = format_options(values)
    name, handle, items = _resolve(driver)
    check_unicode(name, kind, values)  # OptionError: GDAL cannot be given such text
    plan = _plan(name, items, kind, bands)
    job = _Job(name, handle, kind, plan, dtype_code, bands, geometry_code, texts)
    log, written, result, dtype_written = _attempt(job, virtual=plan.virtual)
    if plan.virtual and not written and log.no_such_file:
        # Some drivers declare virtual I/O but write only real files (netCDF).
        log, written, result, dtype_written = _attempt(job, virtual=False)
    ok = written and not log.errors
    return Trial(
        ok,
        log.errors,
        log.warnings,
        result,
        name,
        kind,
        texts,
        dtype_written if written else None,
    )
