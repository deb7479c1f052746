"""Copies of vector data through GDAL's vector translation, and what a copy can hold.

GDAL's ``CreateCopy`` copies rasters. Given vector data, GPKG and SQLite refuse it
("Only 1 (Grey/ColorTable), 2 ... band dataset supported") and MEM or VRT "succeed"
with an empty dataset. Vector layers therefore go through GDAL's vector translation
(ogr2ogr in its library form, ``GDALVectorTranslate``), which writes every layer of
the source with the driver's ``Create`` (or, for a vector driver that writes only by
copying, its own ``CreateCopy``).

Policy:

- ``plan(source, driver)`` decides what a copy holds, from the driver's
  ``DCAP_RASTER``, ``DCAP_VECTOR``, ``DCAP_CREATE`` and ``DCAP_CREATECOPY`` and the
  source's raster bands and layers: its rasters (by ``CreateCopy``), its layers (by
  ``translate_vectors``) or both, and names what it leaves out. A copy that would hold
  nothing of the source is refused with ``ValueError``: never an empty dataset in
  place of the data.
- A source of both kinds keeps both only with a driver of both kinds that publishes
  a way to add content to a dataset once made (``APPEND_SUBDATASET`` among its
  creation options: GPKG). The rasters are copied first (``CreateCopy``, which makes
  the dataset with the dataset options), then the layers are added to that open
  dataset: ``translate_vectors(..., into=dataset)``. With any other driver of both
  kinds such a copy holds the rasters, as ``CreateCopy`` always did, and the layers
  are named as left out (GDAL publishes no way to put both kinds in one dataset).
- ``translate_vectors`` records GDAL's messages (``ErrorCapture``): nothing reaches
  stderr. A failure raises ``error.GDALError`` with GDAL's first failure message
  and, where it differs, its last one. Failures GDAL reports while still finishing
  the translation (a field the format cannot hold, left out with an error) fail the
  copy too, as ``CreateCopy`` is strict; warnings are issued as
  ``error.GDALWarning``. Nothing written is removed here: the caller writes under a
  name of its own and removes it.
- The user's exceptions mode of the binding is left as it is. From GDAL 3.7 on, the
  translation runs with the binding's exceptions off in this thread only (the
  mechanism of ``gdal.ExceptionMgr``), so that every message reaches the capture.
  The binding of GDAL 3.6 with exceptions on would print the failures of a
  translation that still returns a dataset (it sends them to the error handler in
  force before ``UseExceptions``), so there the translation is called in GDAL's
  library directly, and the dataset made handed to the binding through GDAL's list
  of shared datasets (where it stays until closed). The callback runs in the
  caller's mode either way.
- Where the files go is the driver's: given several layers, Shapefile makes a folder
  of a ``.shp`` path, CSV writes each further layer as a file named for it beside
  the path, and formats of one layer (GeoJSON, FlatGeobuf) refuse the second in
  GDAL's words. A caller that must keep what is at the destination gives a path in
  a folder of its own.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple

from osgeo import _gdal

from . import error, gateway
from .base import gdal_argument
from .datasets import discard_dataset
from .gateway import CE_FAILURE, OF_SHARED, OF_VECTOR, ErrorCapture

__all__ = ["CopyPlan", "plan", "translate_vectors"]

_MAX_NAMES = 5  # layer names shown in a message


class CopyPlan(NamedTuple):
    """What a copy of a source holds with a driver.

    Attributes
    ----------
    vectors : bool
        The source's vector layers are written, by ``translate_vectors``.
    rasters : bool
        The source's raster bands are written, by GDAL's ``CreateCopy``. With
        ``vectors`` too, first: the layers are then added to the dataset it made.
    left_out : list of str
        What of the source the copy does not hold, or may not hold as it is, in
        words (``"3 raster bands: FlatGeobuf writes no rasters"``).
    """

    vectors: bool
    rasters: bool
    left_out: list[str]


# --- the driver and the source ------------------------------------------------------


def _driver(driver_name: str) -> tuple[str, dict[str, str]]:
    """``(short name, metadata)`` of a registered driver."""
    if not isinstance(driver_name, str):
        raise TypeError(f"driver_name must be a str, not {type(driver_name).__name__}")
    try:
        return gateway.driver_name(driver_name), dict(gateway.metadata(driver_name))
    except error.FormatError:
        raise ValueError(
            f"no driver named {driver_name!r} is registered with GDAL"
        ) from None


def _yes(items: dict[str, str], key: str) -> bool:
    """Whether a metadata flag is set, by GDAL's rule."""
    return gateway.is_true(items.get(key))


def _open_dataset(value: Any, what: str) -> Any:
    from osgeo import gdal

    if not isinstance(value, gdal.Dataset):
        raise TypeError(
            f"{what} must be an osgeo.gdal.Dataset, not {type(value).__name__}"
        )
    if value.this is None:
        raise ValueError(f"the {what} dataset is closed")
    return value


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _names(names: Sequence[str]) -> str:
    shown = ", ".join(names[:_MAX_NAMES])
    return shown + (", ..." if len(names) > _MAX_NAMES else "")


def _layers_text(names: Sequence[str]) -> str:
    return f"{_plural(len(names), 'vector layer')} ({_names(names)})"


def _subdatasets(source: Any) -> list[str]:
    items = source.GetMetadata_Dict("SUBDATASETS") or {}
    return [v for k, v in sorted(items.items()) if k.endswith("_NAME")]


def _layer_notes(source: Any, name: str, items: dict[str, str]) -> list[str]:
    """Name the geometries of layers that a driver may not write as they are.

    Layers declare their geometry type; OGR converts what the written layer cannot
    hold.
    """
    from osgeo import ogr

    notes = []
    curves = _yes(items, "DCAP_CURVE_GEOMETRIES")
    measures = _yes(items, "DCAP_MEASURED_GEOMETRIES")
    for i in range(source.GetLayerCount()):
        layer = source.GetLayerByIndex(i)
        if layer is None:
            continue
        kinds = [layer.GetGeomType()]
        definition = layer.GetLayerDefn()
        kinds += [
            definition.GetGeomFieldDefn(k).GetType()
            for k in range(1, definition.GetGeomFieldCount())
        ]
        if not curves and any(ogr.GT_IsNonLinear(t) for t in kinds):
            notes.append(
                f"layer {layer.GetName()}: its curves may be written as straight "
                f"segments ({name} publishes no curve geometries)"
            )
        if not measures and any(ogr.GT_HasM(t) for t in kinds):
            notes.append(
                f"layer {layer.GetName()}: its M values may be left out ({name} "
                "publishes no measured geometries)"
            )
    return notes


def plan(source: Any, driver_name: str) -> CopyPlan:
    """Decide what a copy of ``source`` holds when written with a driver.

    Parameters
    ----------
    source : osgeo.gdal.Dataset
        The open dataset to copy.
    driver_name : str
        The short name of the driver to write with.

    Returns
    -------
    CopyPlan
        ``vectors``, ``rasters`` and what is ``left_out``.

    Raises
    ------
    ValueError
        No such driver; a driver that writes no datasets; a copy that would hold
        nothing of the source (vector data to a driver of rasters only, such as MEM
        or VRT, rasters to a driver of vector data only, a source of subdatasets
        only).
    TypeError
        ``source`` is no GDAL dataset.

    Examples
    --------
    >>> plan(points, "GeoJSON")                              # doctest: +SKIP
    CopyPlan(vectors=True, rasters=False, left_out=[])
    >>> plan(points, "GTiff")                                # doctest: +SKIP
    Traceback (most recent call last):
    ValueError: a copy with GTiff would hold nothing of the source: ...
    """
    source = _open_dataset(source, "source")
    name, items = _driver(driver_name)
    writes = _yes(items, "DCAP_CREATE") or _yes(items, "DCAP_CREATECOPY")
    if not writes:
        raise ValueError(f"{name} cannot write datasets")
    raster_writer = _yes(items, "DCAP_RASTER")
    vector_writer = _yes(items, "DCAP_VECTOR")
    bands = source.RasterCount
    found = (source.GetLayerByIndex(i) for i in range(source.GetLayerCount()))
    layers = [layer.GetName() for layer in found if layer is not None]
    subdatasets = _subdatasets(source)

    left_out: list[str] = []
    rasters = bool(bands) and raster_writer
    vectors = bool(layers) and vector_writer
    if not bands and not layers and not subdatasets:
        # Nothing to leave out: an empty vector dataset is a true copy of an empty
        # source; otherwise CreateCopy has its say, as it always had.
        vectors = vector_writer
        rasters = not vectors
        return CopyPlan(vectors, rasters, left_out)
    if bands and not raster_writer:
        left_out.append(f"{_plural(bands, 'raster band')}: {name} writes no rasters")
    if layers and not vector_writer:
        left_out.append(f"{_layers_text(layers)}: {name} writes no vector data")
    if rasters and vectors and not _holds_both(items):
        vectors = False
        left_out.append(
            f"{_layers_text(layers)}: a {name} copy of rasters and vector data holds "
            f"the rasters (GDAL publishes no way to add layers to a {name} dataset "
            "of rasters)"
        )
    if subdatasets:
        left_out.append(
            f"{_plural(len(subdatasets), 'subdataset')} ({_names(subdatasets)}): "
            "each is a dataset of its own, which a copy does not follow"
        )
    if not (rasters or vectors):
        raise ValueError(
            f"a copy with {name} would hold nothing of the source: "
            + "; ".join(left_out)
        )
    if vectors:
        left_out += _layer_notes(source, name, items)
    return CopyPlan(vectors, rasters, left_out)


def _holds_both(items: dict[str, str]) -> bool:
    """Tell a driver of both kinds whose datasets take more content once made."""
    if not (_yes(items, "DCAP_RASTER") and _yes(items, "DCAP_VECTOR")):
        return False
    if not _yes(items, "DCAP_CREATE"):
        return False
    listed = items.get("DMD_CREATIONOPTIONLIST") or ""
    return "'APPEND_SUBDATASET'" in listed or '"APPEND_SUBDATASET"' in listed


# --- the translation ----------------------------------------------------------------


class _Relay:
    """The caller's progress callback as GDAL calls it.

    What it raises is kept (GDAL cannot carry a Python exception) and stops the
    translation, as does 0.
    """

    def __init__(self, callback: Callable[..., Any] | None) -> None:
        self.callback = callback
        self.stopped = False
        self.raised: BaseException | None = None
        self.mode: int | None = None  # the caller's thread-local exceptions mode

    def __call__(self, complete: float, message: Any, data: Any) -> int:
        if self.stopped:
            return 0
        try:
            if isinstance(message, bytes):
                message = message.decode("utf-8", "replace")
            if self.mode is None:
                going = self.callback(complete, message, data)
            else:
                # The caller's code runs in the caller's exceptions mode.
                _gdal._SetExceptionsLocal(self.mode)
                try:
                    going = self.callback(complete, message, data)
                finally:
                    _gdal._SetExceptionsLocal(0)
        except BaseException as exc:  # noqa: BLE001 - raised once GDAL has returned
            self.raised = exc
            going = 0
        if not going:
            self.stopped = True
            return 0
        return 1


def _texts(options: Any, what: str) -> list[str]:
    if isinstance(options, (str, bytes)) or not isinstance(options, Sequence):
        raise TypeError(
            f"{what} must be a list of 'NAME=VALUE' texts, not {type(options).__name__}"
        )
    texts = list(options)
    for text in texts:
        if not isinstance(text, str):
            raise TypeError(f"{what} must hold texts, not {type(text).__name__}")
        if "=" not in text[1:] or any(c in text for c in "\n\r\0"):
            raise ValueError(f"{what}: {text!r} is no 'NAME=VALUE' text of one line")
    return texts


def _arguments(
    name: str, dataset_options: list[str], layer_options: list[str], progress: bool
) -> list[str]:
    argv = [] if not name else ["-f", name]
    for text in dataset_options:
        argv += ["-dsco", text]
    for text in layer_options:
        argv += ["-lco", text]
    if progress:
        argv.append("-progress")  # without it ogr2ogr calls no progress function
    return argv


def _through_binding(path: str, into: Any, source: Any, argv: list[str], relay):
    """Call the binding's own function; its ``RuntimeError`` becomes its text."""
    callback = relay if relay.callback is not None else None
    try:
        options = _gdal.new_GDALVectorTranslateOptions(argv)
        if options is None:
            return None, None
        if into is None:
            made = _gdal.wrapper_GDALVectorTranslateDestName(
                path, source, options, callback, None
            )
            return made, None
        done = _gdal.wrapper_GDALVectorTranslateDestDS(
            into, source, options, callback, None
        )
        return (into if done else None), None
    except RuntimeError as exc:  # the binding's exceptions mode
        return None, str(exc)


_SHARED_MARK = "_ZN11GDALDataset12MarkAsSharedEv"  # GDALDataset::MarkAsShared()


def _library() -> Any:
    """Reach GDAL's library, with the functions of a direct translation declared.

    None where it cannot be reached (or a dataset could not be handed back).
    """
    import ctypes

    from . import gdal_api

    try:
        lib = gdal_api.library()
        mark = getattr(lib, _SHARED_MARK)
    except (OSError, AttributeError):
        return None
    if getattr(lib, "_kiv_translate", False):
        return lib
    c_void, c_text = ctypes.c_void_p, ctypes.c_char_p
    lib.GDALVectorTranslateOptionsNew.restype = c_void
    lib.GDALVectorTranslateOptionsNew.argtypes = [ctypes.POINTER(c_text), c_void]
    lib.GDALVectorTranslateOptionsFree.restype = None
    lib.GDALVectorTranslateOptionsFree.argtypes = [c_void]
    lib.GDALVectorTranslateOptionsSetProgress.restype = None
    lib.GDALVectorTranslateOptionsSetProgress.argtypes = [c_void, c_void, c_void]
    lib.GDALVectorTranslate.restype = c_void
    lib.GDALVectorTranslate.argtypes = [
        c_text,
        c_void,
        ctypes.c_int,
        ctypes.POINTER(c_void),
        c_void,
        ctypes.POINTER(ctypes.c_int),
    ]
    lib.GDALDereferenceDataset.restype = ctypes.c_int
    lib.GDALDereferenceDataset.argtypes = [c_void]
    lib.GDALClose.restype = None
    lib.GDALClose.argtypes = [c_void]
    mark.restype = None
    mark.argtypes = [c_void]
    lib._kiv_translate = True
    return lib


def _pointer(dataset: Any) -> int:
    return int(dataset.this)


def _direct(lib: Any, path: str, into: Any, source: Any, argv: list[str], relay):
    """Call the translation in GDAL's library, past the binding's error handling."""
    import ctypes

    array = (ctypes.c_char_p * (len(argv) + 1))(
        *[text.encode("utf-8") for text in argv], None
    )
    options = lib.GDALVectorTranslateOptionsNew(array, None)
    if not options:
        return None, None
    progress = None
    try:
        if relay.callback is not None:
            kind = ctypes.CFUNCTYPE(
                ctypes.c_int, ctypes.c_double, ctypes.c_char_p, ctypes.c_void_p
            )
            progress = kind(relay)
            lib.GDALVectorTranslateOptionsSetProgress(
                options, ctypes.cast(progress, ctypes.c_void_p), None
            )
        sources = (ctypes.c_void_p * 1)(_pointer(source))
        usage = ctypes.c_int(0)
        made = lib.GDALVectorTranslate(
            None if into is not None else path.encode("utf-8"),
            None if into is None else _pointer(into),
            1,
            sources,
            options,
            ctypes.byref(usage),
        )
    finally:
        lib.GDALVectorTranslateOptionsFree(options)
        del progress
    if not made:
        return None, None
    if into is not None:
        return into, None
    return _adopt(lib, made, path), None


def _adopt(lib: Any, made: int, path: str) -> Any:
    """Hand a dataset GDAL's library made to the binding.

    The dataset is marked as shared, then looked up by the binding in GDAL's list of
    shared datasets (the lookup is all: no driver is allowed to open the file anew).
    """
    getattr(lib, _SHARED_MARK)(made)
    found = None
    try:
        found = _gdal.OpenEx(path, OF_VECTOR | OF_SHARED, ["kiv: no driver"])
    except RuntimeError:  # the binding's exceptions mode
        found = None
    if found is None or _pointer(found) != made:
        if found is not None:
            discard_dataset(found)
        lib.GDALClose(made)
        return None
    lib.GDALDereferenceDataset(made)  # the binding's object holds the one reference
    return found


def _run(path: str, into: Any, source: Any, argv: list[str], relay: _Relay):
    """Translate with every GDAL message reaching the capture in force.

    Returns ``(dataset or None, the binding's exception text or None)``.
    """
    local = getattr(_gdal, "_SetExceptionsLocal", None)
    if local is not None and hasattr(_gdal, "_GetExceptionsLocal"):
        relay.mode = _gdal._GetExceptionsLocal()
        local(0)
        try:
            return _through_binding(path, into, source, argv, relay)
        finally:
            local(relay.mode)
    if _gdal.GetUseExceptions():
        lib = _library()
        if lib is not None:
            return _direct(lib, path, into, source, argv, relay)
    return _through_binding(path, into, source, argv, relay)


@contextlib.contextmanager
def features_one_by_one():
    """Keep GDAL's translation off its columnar (Arrow) path, unless the user chose.

    Recent GDAL copies by columns where both drivers can, and that path reads a date
    and time of unknown time zone as UTC: the copy would change such values.
    """
    key = "OGR2OGR_USE_ARROW_API"
    if _gdal.GetConfigOption(key) is not None:
        yield
        return
    _gdal.SetThreadLocalConfigOption(key, "NO")
    try:
        yield
    finally:
        _gdal.SetThreadLocalConfigOption(key, None)


def _one_line(message: str) -> str:
    return " ".join(line.strip() for line in message.splitlines() if line.strip())


def _failure(
    records: list[tuple[int, int, str]], raised: str | None, path: str, relay: _Relay
) -> error.GDALError:
    failed = [(no, _one_line(m)) for c, no, m in records if c >= CE_FAILURE]
    if raised:
        # GDAL 3.7 on chains earlier failures into the exception's text, latest first.
        chain = [_one_line(m) for m in reversed(raised.split("\nMay be caused by: "))]
        seen = {m for _, m in failed}
        failed += [(None, m) for m in chain if m and m not in seen]
    if relay.stopped:
        message = f"the vector copy to {path} was stopped by its progress callback"
        return error.GDALError(message, failed[0][0] if failed else None, CE_FAILURE)
    if not failed:
        message = f"the vector copy to {path} failed: GDAL gave no reason"
        return error.GDALError(message, None, CE_FAILURE)
    return gateway.first_and_last(failed)


def translate_vectors(
    source: Any,
    path: str | os.PathLike,
    driver_name: str,
    dataset_options: Sequence[str],
    layer_options: Sequence[str],
    callback: Callable[[float, Any, Any], Any] | None,
    *,
    into: Any = None,
) -> Any:
    """Copy every vector layer of ``source`` with GDAL's vector translation.

    Parameters
    ----------
    source : osgeo.gdal.Dataset
        The open dataset whose layers are copied.
    path : str or os.PathLike
        Where the new dataset is made (with ``into``: where that dataset is, for
        messages).
    driver_name : str
        The short name of the driver to write with.
    dataset_options, layer_options : list of str
        GDAL's ``NAME=VALUE`` texts: dataset creation options (ogr2ogr's
        ``-dsco``) and layer creation options (``-lco``), for every layer.
    callback : callable or None
        GDAL's progress function, ``(complete, message, data) -> int``; 0 stops the
        translation, which then fails. What it raises is raised once GDAL returns.
    into : osgeo.gdal.Dataset, optional
        An open dataset to add the layers to instead of making one (the rasters of a
        copy of both kinds, see ``plan``); ``dataset_options`` must then be empty.

    Returns
    -------
    osgeo.gdal.Dataset
        The open dataset written (``into`` when given).

    Raises
    ------
    error.GDALError
        GDAL failed, or reported a failure while translating; the message is
        GDAL's first failure, and its last where that differs. What GDAL wrote is
        left where it is, for the caller to remove.
    ValueError, TypeError
        Arguments of the wrong kind; no such driver.

    Warns
    -----
    error.GDALWarning
        For each warning GDAL issued.
    """
    source = _open_dataset(source, "source")
    if into is not None:
        into = _open_dataset(into, "into")
    if isinstance(path, os.PathLike):
        path = os.fsdecode(os.fspath(path))
    if not isinstance(path, str):
        raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
    path = gdal_argument(path)
    dataset_options = _texts(dataset_options, "dataset_options")
    layer_options = _texts(layer_options, "layer_options")
    if into is not None and dataset_options:
        raise ValueError(
            "dataset options apply when a dataset is made; the layers go into an "
            "open dataset"
        )
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, not {type(callback).__name__}")
    name, _ = _driver(driver_name)
    argv = _arguments(
        name if into is None else "",
        dataset_options,
        layer_options,
        callback is not None,
    )
    relay = _Relay(callback)
    with ErrorCapture() as log, features_one_by_one():
        made, raised = _run(path, into, source, argv, relay)
    failed = any(c >= CE_FAILURE for c, _, _ in log.records)
    if made is None or failed or raised or relay.stopped:
        if made is not None and into is None:
            discard_dataset(made)
        if relay.raised is not None:
            raise relay.raised
        raise _failure(log.records, raised, path, relay)
    log.warn(stacklevel=2)
    return made
