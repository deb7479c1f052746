"""Writing datasets: ``create`` with a driver that creates, ``copy`` with any writer.

Both check the options against the driver's documentation first
(``kiv.options.validate``: every problem at once, as ``OptionError``), so GDAL never
sees an option it would silently drop; options are a mapping or GDAL's own
``["NAME=VALUE", ...]`` list. Both return a ``GeoDatabase`` and make the dataset in
memory when ``out_dst`` is ``None`` (in a folder of its own, removed when the dataset
is closed).

What is at the destination is the user's until the write has succeeded. GDAL's
``Create`` and ``CreateCopy`` delete an existing dataset before they check anything;
here the files the write could delete or overwrite (the destination and the files
sharing its stem, never the source's) are first moved aside under hidden names beside
them (``.kiv-old-<hex>-dem.tif``: a rename), and GDAL writes at the very name it was
given, so that the files are what GDAL alone would have written. Then:

- a write that fails, is refused, cancelled (``progress`` returned a false value),
  runs out of disk or is interrupted with Ctrl-C removes exactly the entries that
  appeared in the folder during the call, then puts back what was moved aside: the
  folder is as it was, byte for byte. No driver's ``Delete`` runs (on a folder,
  Shapefile's removes every Shapefile in it);
- a write that succeeds replaces the old dataset as GDAL does: the old dataset's own
  files and those the new one wrote over are removed, and anything else moved aside
  (a file that only shares the stem) goes back.

Into an existing folder (a Shapefile folder) GDAL adds to a layer of the same name:
the files of the layers written are copied aside first, so that a failure puts them
back as they were. The new files are not written under a temporary name and renamed
once complete: many of GDAL's writers record the name they are given inside the
files (a PDS4 label names its data file, GML its schema, ILWIS and PAux their other
files, ENVI and netCDF the whole path, a GeoPackage its identifier), which a rename
would leave pointing at nothing; a dataset made by ``create`` is also still being
written by its user.

The missing-folder and read-only refusals come before GDAL is called, for every
driver; so does the refusal of an existing folder as the destination of a driver
that writes neither vector layers nor multidimensional rasters (GDAL would take the
folder's path for its file's: most such drivers fail, some write beside it, ILWIS
never returns). A driver that makes its file in the place of the folder it was
given (GDAL's memory file system allows it) has failed: the folder is put back.

A copy is complete when it returns: GDAL's flush and close run inside it (GeoTIFF
writes most compressed blocks only then), under the same guard, and the copy is
opened again at its path (datasets without files, such as MEM's, whose path is only
a name, and drivers that cannot read what they write stay as GDAL made them). The
message of a failed write carries GDAL's first error, and its last where that
differs (a full disk: "No space left on device", not only what failed after it).
Ctrl-C is held back while GDAL writes and honoured at GDAL's next progress report;
once the new dataset is in place, a Ctrl-C leaves it there complete. The source of
a copy stays open until the copy ends, whatever a progress callback closes. If the
process is killed outright while GDAL writes, the old files are beside the
destination under their hidden names (``.kiv-old-<hex>-`` and their own).

A vector source is copied through GDAL's vector translation (``ogr2ogr``'s library
form), with layer creation options (``layer_options``); a raster source through
``CreateCopy``. A copy that would write nothing of its source is refused.

>>> import kiv
>>> with kiv.create("GPKG", "roads.gpkg", options={"VERSION": "1.2"}) as ds:
...     layer = ds.create_layer("roads", "LineString", 4326,
...                             options={"GEOMETRY_NAME": "shape"})
>>> kiv.copy("dem.tif", "dem_cog.tif", "COG", options=["COMPRESS=DEFLATE"])
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, NamedTuple

from kiv._algos.geo import error, gateway
from kiv._algos.geo.gateway import OF_RASTER, OF_UPDATE, OF_VECTOR

__all__ = ["copy", "create"]


def _module():
    from kiv._algos.geo import driver

    return driver


def _metadata(d: Any, key: str) -> str:
    return str(gateway.metadata_item(d, key) or "")


def _given_path(out_dst: Any) -> str | None:
    if out_dst is None:
        return None
    if isinstance(out_dst, os.PathLike):
        out_dst = os.fspath(out_dst)
    if isinstance(out_dst, bytes):
        out_dst = os.fsdecode(out_dst)
    if not isinstance(out_dst, str):
        raise TypeError(
            f"out_dst must be a str, os.PathLike or None, not {type(out_dst).__name__}"
        )
    if not out_dst:
        # No file's name; GDAL's Interlis 1 aborts the process when given it.
        raise ValueError(
            "out_dst is an empty path: give the path to write, or None for a "
            "dataset in memory"
        )
    return out_dst


def _memory_destination(d: Any) -> str:
    """Return a new path in a memory folder of its own, for a dataset of ``d``."""
    from kiv._algos.geo.datasets import mem_temp_path

    prefix = _metadata(d, "DMD_CONNECTION_PREFIX")
    if prefix:
        raise ValueError(
            f"{gateway.driver_name(d)} writes to a service "
            f'("{prefix}..."), not to files: give out_dst'
        )
    # GDAL 3.13's GPKG lists its extensions without naming one the extension.
    extensions = d.extensions
    return mem_temp_path(d.extension or (extensions[0] if extensions else ""))


def _is_vector_driver_object(d: Any) -> bool:
    return isinstance(d, _module().VectorDriver)


def _option_values(given: Any) -> dict[str, Any]:
    from kiv._algos.geo.option_lists import option_mapping

    return dict(option_mapping(given))


def _dataset_options(d: Any, given: Any, from_object: bool) -> dict[str, Any]:
    """Return the checked dataset creation options to send, canonical names first."""
    from kiv._algos.geo.option_check import validate

    if given is None:
        if from_object and not _is_vector_driver_object(d):
            # A raster (or plain) driver object's chosen options are dataset
            # creation options, with the configured defaults already seeded.
            values = dict(d.creation_options)
        elif gateway.flag(d, "DCAP_RASTER"):
            from kiv._algos.geo import env

            configured = env.RasterConfig.get("creation.options", {})
            values = dict(configured.get(gateway.driver_name(d), {}))
        else:
            values = {}
    else:
        values = _option_values(given)
    if not values:
        return {}
    return validate(d, "dataset", **values).options


def _layer_options(d: Any, given: Any, from_object: bool) -> dict[str, Any]:
    """Return the checked layer creation options of a vector copy."""
    from kiv._algos.geo.option_check import validate

    if given is None:
        if from_object and _is_vector_driver_object(d):
            # A vector driver object's chosen options are layer creation options.
            values = dict(d.creation_options)
        else:
            from kiv._algos.geo import env

            configured = env.VectorConfig.get("creation.options", {})
            values = dict(configured.get(gateway.driver_name(d), {}) or {})
    else:
        values = _option_values(given)
    if not values:
        return {}
    return validate(d, "layer", **values).options


def create(
    driver: Any,
    out_dst: str | os.PathLike | None,
    xsize: int = 0,
    ysize: int = 0,
    bands: int = 0,
    dtype: Any = "Byte",
    *,
    options: Mapping[str, Any] | Sequence[str] | None = None,
):
    """Create a new dataset with a driver that creates (GDAL's ``Create``).

    Parameters
    ----------
    driver : str or driver object
        A short name in any case, or a ``Driver`` / ``RasterDriver`` /
        ``VectorDriver``.
    out_dst : str, os.PathLike or None
        Where to write; ``None`` for a dataset in memory.
    xsize, ysize, bands : int
        Raster size and band count; 0 for a vector dataset.
    dtype : str, int or dtypes.RaterDataType, default "Byte"
        The bands' data type. Byte is GDAL's own default (``Create`` and
        ``gdal_create`` write Byte unless told otherwise); ``RasterDriver.create``
        of the driver module defaults to Float32, its own default, which its
        contract keeps.
    options : Mapping or list of str, optional
        **Dataset** creation options, for raster and vector drivers alike (GPKG
        ``VERSION``, SQLite ``SPATIALITE``, GTiff ``COMPRESS``...), as a mapping or
        GDAL's ``["NAME=VALUE", ...]``. When ``None``: a driver object's chosen
        options (a ``VectorDriver``'s are layer options: the dataset's
        ``create_layer`` takes them), else the configured defaults.

    Returns
    -------
    GeoDatabase
        Open for writing, at ``out_dst``.

    Raises
    ------
    kiv.options.OptionError
        Options the driver would not take: every problem at once.
    ValueError
        The driver does not create datasets (``copy`` writes the copy-only
        formats), writes to a service and no ``out_dst`` was given, ``out_dst`` is
        an empty path, or an option list holds an item that is no ``NAME=VALUE``
        text.
    error.MissingFolderError, error.ReadOnlyError
        The destination folder does not exist or may not be written (before GDAL
        is called).
    error.GDALError
        GDAL refused; nothing it started is left, and what was at ``out_dst``
        is as it was. Also, before GDAL is called, for an existing folder given
        to a driver that writes neither vector layers nor multidimensional
        rasters.
    """
    from kiv._algos.geo import dtypes
    from kiv._algos.geo.base import call_gdal_fun, check_destination
    from kiv._algos.geo.geodatabase import GeoDatabase

    from_object = not isinstance(driver, str)
    d = gateway.find_driver(driver)
    if not gateway.flag(d, "DCAP_CREATE"):
        how = (
            "writes only by copying: use kiv.copy()"
            if gateway.flag(d, "DCAP_CREATECOPY")
            else "cannot write datasets"
        )
        raise ValueError(f"{gateway.driver_name(d)} {how}")
    sent = _dataset_options(d, options, from_object)
    code = dtypes.get_raster_dtype_code(dtype)
    handle = gateway.driver_handle(d)
    path = _given_path(out_dst)
    if path is not None:
        check_destination(path)
    else:
        path = _memory_destination(d)
    # The binding's create goes through the package's safe write (base._create).
    dataset = call_gdal_fun(
        gateway.binding().Driver_Create, handle, path, xsize, ysize, bands, code, sent
    )
    result = GeoDatabase(dataset)
    if options is None and _is_vector_driver_object(d):
        result._take_layer_options_(d)
    return result


# --- copy: the source ----------------------------------------------------------------


def _source(source: Any) -> tuple[Any, Any, Any]:
    """Return ``(dataset handle, what keeps it open, what to close)``.

    ``source`` is a GeoDatabase, a dataset or a path, which is opened here,
    read-only.
    """
    from osgeo import gdal

    from kiv._algos.geo.geodatabase import GeoDatabase, open_file

    if isinstance(source, GeoDatabase):
        return source.handle, source, None
    if isinstance(source, gdal.Dataset):
        if source.this is None:
            raise ValueError("the source dataset is closed")
        return source, source, None
    if isinstance(source, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(source))
        try:
            opened = open_file(path, OF_RASTER | OF_VECTOR)
        except error.GDALError as exc:
            raise gateway.restated(
                exc, f"cannot open the source {path}: {exc}", error.GDALError
            ) from None
        return opened.handle, opened, opened
    raise TypeError(
        "source must be a GeoDatabase, a GDAL dataset or a path, not "
        + type(source).__name__
    )


def _plan(src: Any, name: str) -> Any:
    """Decide what the copy of ``src`` with the driver ``name`` writes
    (``vector_copy.plan``).
    """
    from kiv._algos.geo import vector_copy

    return vector_copy.plan(src, name)


# --- copy: progress ----------------------------------------------------------------


def _progress_form(progress: Any) -> int:
    """Tell how many arguments ``progress`` takes.

    1 (``complete``) or 3 (GDAL's ``complete, message, data``); 0 without a
    callback.
    """
    if progress is None:
        return 0
    if not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    import inspect

    try:
        signature = inspect.signature(progress)
    except (TypeError, ValueError):  # a builtin that tells nothing: kiv's own form
        return 1
    for form, args in ((3, (0.0, "", None)), (1, (0.0,))):
        try:
            signature.bind(*args)
        except TypeError:
            continue
        return form
    raise TypeError(
        f"progress must take (complete) or GDAL's (complete, message, data); "
        f"{getattr(progress, '__name__', type(progress).__name__)}{signature} "
        "takes neither"
    )


class _Report:
    """GDAL's progress callback around the caller's.

    A false value other than ``None`` cancels, an exception stops the write and is
    raised after it, and a Ctrl-C held back stops GDAL at its next report.
    """

    def __init__(self, progress: Any, form: int, interrupts: Any) -> None:
        self._progress = progress
        self._form = form
        self._interrupts = interrupts
        self.cancelled = False
        self.raised: BaseException | None = None
        self._start = 0.0
        self._share = 1.0

    def part(self, start: float, share: float) -> _Report:
        """Report the next step as the range ``start`` to ``start + share``."""
        self._start, self._share = start, share
        return self

    @property
    def stopped(self) -> bool:
        return self.cancelled or self.raised is not None or self._interrupts.pending

    @property
    def interrupted(self) -> bool:
        """Whether a Ctrl-C came (held back) during the write."""
        return self._interrupts.pending

    def __call__(self, complete: Any, message: Any = None, data: Any = None) -> int:
        if self.stopped:
            return 0
        if not self._form:
            return 1
        try:
            complete = self._start + self._share * float(complete)
            if self._form == 3:
                said = self._progress(complete, message, data)
            else:
                said = self._progress(complete)
            if said is not None and not said:
                self.cancelled = True
                return 0
        except BaseException as exc:  # noqa: BLE001 - raised once the write is undone
            self.raised = exc
            return 0
        return 1


# --- copy ----------------------------------------------------------------------------


def copy(
    source: Any,
    out_dst: str | os.PathLike | None,
    driver: Any,
    *,
    options: Mapping[str, Any] | Sequence[str] | None = None,
    layer_options: Mapping[str, Any] | Sequence[str] | None = None,
    progress: Callable[..., Any] | None = None,
):
    """Write a copy of a dataset with any driver that writes.

    Rasters are copied with GDAL's ``CreateCopy``, the way to the formats that GDAL
    writes only by copying (COG, PNG, JPEG, ...) and to every other raster writer;
    vector layers with GDAL's vector translation (``ogr2ogr``'s library form), to
    every vector writer. The raster copy is strict: GDAL refuses what the format
    cannot hold (such as Float32 in JPEG) instead of converting it.

    Parameters
    ----------
    source : GeoDatabase, osgeo.gdal.Dataset, str or os.PathLike
        What to copy; a path is opened read-only. It stays open until the copy
        ends, even if a progress callback closes it.
    out_dst : str, os.PathLike or None
        Where to write; ``None`` for a dataset in memory.
    driver : str or driver object
        The driver to write with.
    options : Mapping or list of str, optional
        Dataset creation options, checked first, as a mapping or GDAL's
        ``["NAME=VALUE", ...]``; when ``None``, a driver object's chosen options,
        else the configured defaults.
    layer_options : Mapping or list of str, optional
        Layer creation options of a vector copy, checked first; when ``None``, a
        ``VectorDriver``'s chosen options, else the configured defaults. Refused
        for a copy that writes no vector layers.
    progress : callable, optional
        Called with GDAL's progress as a fraction from 0 to 1, as
        ``progress(complete)`` or, if it takes three arguments, GDAL's
        ``progress(complete, message, data)``. Any false value but ``None``
        (``False``, ``0``, ``""``) cancels the copy, at any report, the last
        included; ``None`` goes on.

    Returns
    -------
    GeoDatabase
        The complete copy, at ``out_dst``.

    Raises
    ------
    error.CopyCancelled
        ``progress`` cancelled; nothing was left behind.
    kiv.options.OptionError
        Options the driver would not take: every problem at once.
    ValueError
        The copy would write nothing of the source, the destination is the source
        itself or an empty path, or layer options for a copy of rasters.
    error.MissingFolderError, error.ReadOnlyError
        The destination folder does not exist or may not be written (before GDAL
        is called).
    error.GDALError
        The source cannot be opened, or GDAL refused or failed (GDAL's first error,
        and its last); nothing is left behind and what was at ``out_dst`` is as it
        was. Also, before GDAL is called, for an existing folder given to a driver
        that writes neither vector layers nor multidimensional rasters.
    KeyboardInterrupt
        Ctrl-C during the copy, once what was written is removed.
    """
    form = _progress_form(progress)
    from_object = not isinstance(driver, str)
    d = gateway.find_driver(driver)
    name = gateway.driver_name(d)
    if not (gateway.flag(d, "DCAP_CREATECOPY") or gateway.flag(d, "DCAP_CREATE")):
        raise ValueError(f"{name} cannot write datasets")
    sent = _dataset_options(d, options, from_object)
    path = _given_path(out_dst)
    src, keep, opened = _source(source)
    try:
        plan = _plan(src, name)
        layer_sent: dict[str, Any] = {}
        if plan.vectors:
            layer_sent = _layer_options(d, layer_options, from_object)
        elif layer_options is not None and _option_values(layer_options):
            raise ValueError(
                f"layer_options are for vector layers; this copy with {name} "
                "writes rasters only"
            )
        if plan.left_out:
            import warnings

            for text in plan.left_out:
                warnings.warn(
                    f"the copy leaves out {text}", error.GDALWarning, stacklevel=2
                )
        return _write_copy(d, name, src, path, plan, sent, layer_sent, progress, form)
    finally:
        if opened is not None:
            try:
                opened.close()
            except error.GDALError:  # read-only: nothing of the user's to lose
                pass
        del keep


class _CopyJob(NamedTuple):
    """What one copy writes: with which driver, from what, to where, how."""

    d: Any  # the driver object
    name: str  # its short name
    handle: Any  # a driver handle of the binding
    src: Any  # the source dataset
    path: str
    plan: Any  # vector_copy.CopyPlan
    layers: list[str]  # the source's layer names, read before GDAL writes
    dataset_list: list[str]  # dataset creation options, as GDAL receives them
    layer_list: list[str]  # layer creation options, likewise


class _Outcome:
    """What GDAL's part of a copy left: the dataset made, whether it was closed to
    be opened again, and what went wrong.
    """

    def __init__(self) -> None:
        self.dataset: Any = None
        self.closed = False
        self.failed: error.GDALError | None = None  # the vector translation's own
        self.unexpected: BaseException | None = None  # raised once undone


def _write_copy(
    d: Any,
    name: str,
    src: Any,
    path: str | None,
    plan: Any,
    sent: dict[str, Any],
    layer_sent: dict[str, Any],
    progress: Any,
    form: int,
):
    """The copy in its steps: set aside what is at the destination, GDAL's copy and
    flush under the progress bridge (``_copy_and_flush``), then either undone
    (``_undo``) or opened again and kept.
    """
    from kiv._algos.geo.base import Interrupts, check_destination, gdal_argument
    from kiv._algos.geo.datasets import busy_dataset
    from kiv._algos.geo.gateway import ErrorCapture
    from kiv._algos.geo.geodatabase import GeoDatabase
    from kiv._algos.geo.option_lists import format_options
    from kiv._algos.geo.transaction import source_files

    handle = gateway.driver_handle(d)
    if path is not None:
        check_destination(path)
        gdal_argument(path)  # NUL and text that is no UTF-8 refused before anything
    dataset_list = format_options(sent)
    layer_list = format_options(layer_sent)
    sources = source_files(src)
    layers = _layer_names(src) if plan.vectors else []
    with busy_dataset(src), Interrupts() as interrupts:
        if path is None:
            path = _memory_destination(d)
        job = _CopyJob(
            d, name, handle, src, path, plan, layers, dataset_list, layer_list
        )
        write = _set_aside(job, sources)
        report = _Report(progress, form, interrupts)
        with ErrorCapture() as log:
            outcome = _copy_and_flush(job, report, log)
        if outcome.unexpected is not None:
            _undo(write, outcome)
            raise outcome.unexpected
        failed = (
            outcome.failed
            or log.failure(
                first=True,
                fallback=None
                if outcome.dataset is not None
                else f"GDAL could not write {path} and gave no reason",
            )
            or write.failure()
        )
        if report.stopped or failed is not None:
            clean = _undo(write, outcome)
            log.warn(stacklevel=3)
            _raise_stopped(path, report, failed, clean)
        dataset = outcome.dataset
        if outcome.closed:
            # Opened again before the old dataset goes: a copy GDAL cannot read
            # back is no copy.
            dataset = _reopened(job, write, log)
        write.commit()
    log.warn(stacklevel=3)
    result = dataset if isinstance(dataset, GeoDatabase) else GeoDatabase(dataset)
    if interrupts.pending:
        # The copy is in place and complete: the Ctrl-C came too late to undo it.
        result.close()
        raise KeyboardInterrupt
    return result


def _set_aside(job: _CopyJob, sources: list[str]) -> Any:
    """Begin the write (``transaction.Transaction``): what is at the destination is
    set aside; undone at once if that fails.
    """
    from kiv._algos.geo.transaction import Transaction

    write = Transaction(
        job.path,
        sources,
        job.layers,
        driver=job.name,
        options=job.dataset_list,
        copy=job.plan.rasters,
    )
    try:
        write.begin()
    except BaseException:
        write.rollback()
        raise
    return write


def _copy_and_flush(job: _CopyJob, report: _Report, log: Any) -> _Outcome:
    """GDAL's part of the copy, under the error capture ``log`` of the caller: the
    copy, then its flush, and its close when it is to be opened again.
    """
    outcome = _Outcome()
    try:
        outcome.dataset = _run_copy(job, report)
        if outcome.dataset is not None and not report.stopped:
            _flush(job, outcome, log)
    except error.GDALError as exc:  # the vector translation's own report
        outcome.failed = exc
    except RuntimeError:  # the binding's exceptions mode: logged
        pass
    except BaseException as exc:  # noqa: BLE001 - raised once undone
        outcome.unexpected = exc
    return outcome


def _flush(job: _CopyJob, outcome: _Outcome, log: Any) -> None:
    """Flush the copy, and close it when it can be opened again (``_reopenable``).

    GTiff hands the copy back with blocks still to write: what fails then (a full
    disk) fails the copy.
    """
    try:
        outcome.dataset.FlushCache()
    except RuntimeError:  # exceptions mode: the message is logged
        pass
    if not log.failed() and _reopenable(job, outcome.dataset):
        outcome.closed = True
        _close_quietly(outcome.dataset)


def _undo(write: Any, outcome: _Outcome) -> bool:
    """Remove what the copy wrote and put back what was at the destination.

    Whether everything the copy wrote could be removed.
    """
    from kiv._algos.geo.datasets import discard_dataset

    if outcome.dataset is not None and not outcome.closed:
        discard_dataset(outcome.dataset)
    return write.rollback()


def _raise_stopped(path: str, report: _Report, failed: Any, clean: bool) -> None:
    """Raise what stopped an undone copy: the callback's exception, Ctrl-C, the
    cancel, or GDAL's failure naming the destination.
    """
    left = "" if clean else f"; the incomplete {path} could not all be removed"
    if report.raised is not None:
        raise report.raised
    if report.interrupted:
        raise KeyboardInterrupt
    if report.cancelled:
        raise error.CopyCancelled(
            f"the copy to {path} was cancelled; nothing of it was kept{left}",
            None,
            gateway.CE_FAILURE,
        ) from None
    text = str(failed)
    if path not in text:
        text = f"the copy to {path} failed: {text}"
    raise gateway.restated(failed, f"{text}{left}") from None


def _reopened(job: _CopyJob, write: Any, log: Any):
    """The copy opened again at its path; undone when GDAL cannot open it."""
    try:
        return _reopen(job)
    except error.GDALError as exc:
        clean = write.rollback()
        # A worker thread of GDAL's may report the write's failure only now.
        said = log.failure(first=True)
        log.warn(stacklevel=4)
        left = "" if clean else f"; the copy at {job.path} could not all be removed"
        if said is not None:
            raise gateway.restated(
                said, f"the copy to {job.path} failed: {said}{left}"
            ) from None
        raise gateway.restated(
            exc,
            f"GDAL cannot open the copy it wrote to {job.path}, so nothing of it "
            f"was kept: {exc}{left}",
            error.GDALError,
        ) from None


def _run_copy(job: _CopyJob, report: _Report):
    """GDAL's write of the copy; the dataset, or None when GDAL refused.

    Rasters by ``CreateCopy``; vector layers by GDAL's vector translation, into the
    dataset of the rasters when the copy holds both (``vector_copy.plan``).
    """
    from kiv._algos.geo import vector_copy

    gdal = gateway.binding()
    plan, path, name = job.plan, job.path, job.name
    if not plan.rasters:
        return vector_copy.translate_vectors(
            job.src, path, name, job.dataset_list, job.layer_list, report
        )
    share = 0.5 if plan.vectors else 1.0
    report.part(0.0, share)
    dataset = gdal.Driver_CreateCopy(
        job.handle, path, job.src, 1, job.dataset_list, report, None
    )
    if not plan.vectors or dataset is None or report.stopped:
        return dataset
    if set(job.layers) <= set(_layer_names(dataset)):
        return dataset  # the driver's own copy took the layers too (GPKG to GPKG)
    # The layers go into the dataset made, opened for update.
    _close_quietly(dataset)
    dataset = gdal.OpenEx(path, OF_UPDATE | OF_RASTER | OF_VECTOR, [name])
    if dataset is not None:
        vector_copy.translate_vectors(
            job.src,
            path,
            name,
            [],
            job.layer_list,
            report.part(share, 1.0 - share),
            into=dataset,
        )
    return dataset


def _layer_names(src: Any) -> list[str]:
    found = (src.GetLayerByIndex(i) for i in range(src.GetLayerCount()))
    return [layer.GetName() for layer in found if layer is not None]


def _reopenable(job: _CopyJob, dataset: Any) -> bool:
    """Tell whether the copy can be closed and opened again.

    Its driver must write files (a MEM dataset's path is only a name: what GDAL
    lists at it is a file of someone else's, the source even) and read what it
    writes, and the copy must have files.
    """
    from kiv._algos.geo.transaction import source_files, writes_files

    if not (writes_files(job.name) and gateway.flag(job.d, "DCAP_OPEN")):
        return False
    return bool(source_files(dataset))


def _close_quietly(dataset: Any) -> None:
    """Close under the error capture in force (its messages are the caller's)."""
    from kiv._algos.geo.datasets import release_dataset

    try:
        release_dataset(dataset)
    except RuntimeError:  # exceptions mode: the message is logged
        pass


def _reopen(job: _CopyJob):
    """Open the copy again at its path.

    For update where its driver creates datasets (GDAL decides, as for any open),
    else read-only.
    """
    from kiv._algos.geo.geodatabase import open_file

    plan = job.plan
    flags = (OF_VECTOR if plan.vectors else 0) | (OF_RASTER if plan.rasters else 0)
    if gateway.flag(job.d, "DCAP_CREATE"):
        flags |= OF_UPDATE
    try:
        return open_file(job.path, flags, [job.name])
    except error.GDALError:
        # Some formats are read by another driver than the one that writes them:
        # GDAL finds which.
        return open_file(job.path, flags)
