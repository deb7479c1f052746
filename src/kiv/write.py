"""Writing datasets: ``create`` with a driver that creates, ``copy`` with any writer.

Both check the options against the driver's documentation first
(``kiv.options.validate``: every problem at once, as ``OptionError``), so GDAL never
sees an option it would silently drop. Both return a ``GeoDatabase``, make the dataset
in memory when ``out_dst`` is ``None`` (in a folder of its own, removed when the
dataset is closed), and leave nothing behind when they fail, are cancelled or are
interrupted with Ctrl-C: what they started is removed before the exception reaches you.

>>> import kiv
>>> with kiv.create("GPKG", "roads.gpkg", options={"VERSION": "1.2"}) as ds:
...     layer = ds.create_layer("roads", "LineString", 4326,
...                             options={"GEOMETRY_NAME": "shape"})
>>> kiv.copy("dem.tif", "dem_cog.tif", "COG", options={"COMPRESS": "DEFLATE"})
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["copy", "create"]

# GDAL's open flags: raster, vector, verbose errors.
_OF_READ_ANY = 0x02 | 0x04 | 0x40


def _module():
    from kiv._algos.geo import driver

    return driver


def _resolve(driver: Any) -> Any:
    """The driver object for a driver object or a short name in any case."""
    from kiv import options

    return options._driver(driver)


def _driver_handle(d: Any) -> Any:
    from kiv._algos.geo.base import _gdal

    handle = _gdal.GetDriverByName(d.name)
    if handle is None:
        raise ValueError(f"the driver {d.name} is no longer registered with GDAL")
    return handle


def _metadata(d: Any, key: str) -> str:
    from kiv._algos.geo.base import _gdal

    return str(_gdal.MajorObject_GetMetadataItem(_driver_handle(d), key, "") or "")


def _flag(d: Any, key: str) -> bool:
    return _metadata(d, key).upper() == "YES"


def _destination(d: Any, out_dst: Any) -> str:
    from kiv._algos.geo.base import mem_temp_path

    if out_dst is None:
        prefix = _metadata(d, "DMD_CONNECTION_PREFIX")
        if prefix:
            raise ValueError(
                f'{d.name} writes to a service ("{prefix}..."), not to files: give out_dst'
            )
        # GDAL 3.13's GPKG lists its extensions without naming one the extension.
        extensions = d.extensions
        return mem_temp_path(d.extension or (extensions[0] if extensions else ""))
    if isinstance(out_dst, os.PathLike):
        out_dst = os.fspath(out_dst)
    if isinstance(out_dst, bytes):
        out_dst = os.fsdecode(out_dst)
    if not isinstance(out_dst, str):
        raise TypeError(
            f"out_dst must be a str, os.PathLike or None, not {type(out_dst).__name__}"
        )
    return out_dst


def _is_vector_driver_object(d: Any) -> bool:
    return isinstance(d, _module().VectorDriver)


def _dataset_options(d: Any, given: Mapping[str, Any] | None, from_object: bool):
    """The checked dataset creation options to send, canonical names first."""
    from kiv import options as checks

    if given is None:
        if from_object and not _is_vector_driver_object(d):
            # A raster (or plain) driver object's chosen options are dataset
            # creation options, with the configured defaults already seeded.
            given = dict(d.creation_options)
        elif _flag(d, "DCAP_RASTER"):
            from kiv._algos.geo import env

            given = dict(env.RasterConfig.get("creation.options", {}).get(d.name, {}))
        else:
            given = {}
    elif not isinstance(given, Mapping):
        raise TypeError(f"options must be a mapping, not {type(given).__name__}")
    if not given:
        return {}
    return checks.validate(d, "dataset", **dict(given)).options


def create(
    driver: Any,
    out_dst: str | os.PathLike | None,
    xsize: int = 0,
    ysize: int = 0,
    bands: int = 0,
    dtype: Any = "Byte",
    *,
    options: Mapping[str, Any] | None = None,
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
        The bands' data type.
    options : Mapping, optional
        **Dataset** creation options, for raster and vector drivers alike (GPKG
        ``VERSION``, SQLite ``SPATIALITE``, GTiff ``COMPRESS``...). When ``None``:
        a driver object's chosen options (a ``VectorDriver``'s are layer options:
        the dataset's ``create_layer`` takes them), else the configured defaults.

    Returns
    -------
    GeoDatabase

    Raises
    ------
    kiv.options.OptionError
        Options the driver would not take: every problem at once.
    ValueError
        The driver does not create datasets (``copy`` writes the copy-only
        formats), or writes to a service and no ``out_dst`` was given.
    error.MissingFolderError, error.ReadOnlyError
        The destination folder does not exist or may not be written.
    error.GDALError
        GDAL refused; nothing it started is left behind.
    """
    from kiv._algos.geo import dtypes
    from kiv._algos.geo.base import _gdal, call_gdal_fun
    from kiv._algos.geo.geodatabase import GeoDatabase

    from_object = not isinstance(driver, str)
    d = _resolve(driver)
    if not _flag(d, "DCAP_CREATE"):
        how = (
            "writes only by copying: use kiv.copy()"
            if _flag(d, "DCAP_CREATECOPY")
            else "cannot write datasets"
        )
        raise ValueError(f"{d.name} {how}")
    sent = _dataset_options(d, options, from_object)
    code = dtypes.get_raster_dtype_code(dtype)
    handle = _driver_handle(d)
    path = _destination(d, out_dst)
    dataset = call_gdal_fun(
        _gdal.Driver_Create, handle, path, xsize, ysize, bands, code, sent
    )
    result = GeoDatabase(dataset)
    if options is None and _is_vector_driver_object(d):
        result._take_layer_options_(d)
    return result


def _source(source: Any) -> tuple[Any, Any]:
    """``(dataset handle, what keeps it open)`` for a GeoDatabase, dataset or path."""
    from osgeo import gdal

    from kiv._algos.geo import error
    from kiv._algos.geo.base import ErrorCapture, _convert, _gdal
    from kiv._algos.geo.geodatabase import GeoDatabase

    if isinstance(source, GeoDatabase):
        return source.handle, source
    if isinstance(source, gdal.Dataset):
        if source.this is None:
            raise ValueError("the source dataset is closed")
        return source, source
    if isinstance(source, (str, bytes, os.PathLike)):
        path = _convert(os.fsdecode(os.fspath(source)))
        with ErrorCapture() as log:
            try:
                handle = _gdal.OpenEx(path, _OF_READ_ANY)
            except RuntimeError:  # exceptions mode
                handle = None
        if handle is None:
            failed = log.failure()
            why = str(failed) if failed else "GDAL gave no reason"
            raise error.GDALError(
                f"cannot open the source {path}: {why}",
                failed.err_no if failed else None,
                3,
            )
        return handle, handle
    raise TypeError(
        "source must be a GeoDatabase, a GDAL dataset or a path, not "
        + type(source).__name__
    )


def copy(
    source: Any,
    out_dst: str | os.PathLike | None,
    driver: Any,
    *,
    options: Mapping[str, Any] | None = None,
    progress: Callable[[float], Any] | None = None,
):
    """Write a copy of a dataset with any driver that writes (GDAL's ``CreateCopy``).

    The way to the formats that GDAL writes only by copying (COG, PNG, JPEG, ...),
    and to every other writer. The copy is strict: GDAL refuses what the format
    cannot hold (such as Float32 in JPEG) instead of converting it.

    Parameters
    ----------
    source : GeoDatabase, osgeo.gdal.Dataset, str or os.PathLike
        What to copy; a path is opened read-only.
    out_dst : str, os.PathLike or None
        Where to write; ``None`` for a dataset in memory.
    driver : str or driver object
        The driver to write with.
    options : Mapping, optional
        Dataset creation options, checked first; when ``None``, a driver object's
        chosen options, else the configured defaults.
    progress : callable, optional
        Called with GDAL's progress as a fraction from 0 to 1; returning ``False``
        cancels the copy.

    Returns
    -------
    GeoDatabase

    Raises
    ------
    error.CopyCancelled
        ``progress`` returned ``False``; nothing was left behind.
    kiv.options.OptionError
        Options the driver would not take: every problem at once.
    error.GDALError
        The source cannot be opened, or GDAL refused; nothing is left behind.
    KeyboardInterrupt
        Ctrl-C during the copy, once what was written is removed.
    """
    from kiv._algos.geo import error
    from kiv._algos.geo.base import _gdal, _Interrupts, call_gdal_fun
    from kiv._algos.geo.geodatabase import GeoDatabase

    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    from_object = not isinstance(driver, str)
    d = _resolve(driver)
    if not (_flag(d, "DCAP_CREATECOPY") or _flag(d, "DCAP_CREATE")):
        raise ValueError(f"{d.name} cannot write datasets")
    sent = _dataset_options(d, options, from_object)
    src, keep = _source(source)
    handle = _driver_handle(d)
    path = _destination(d, out_dst)

    state: dict[str, Any] = {"cancelled": False, "raised": None}

    with _Interrupts() as interrupts:

        def report(complete: float, message: Any, data: Any) -> int:
            if interrupts.pending or state["cancelled"] or state["raised"]:
                return 0
            if progress is None:
                return 1
            try:
                if progress(complete) is False:
                    state["cancelled"] = True
                    return 0
            except BaseException as exc:  # noqa: BLE001 - raised after the clean-up
                state["raised"] = exc
                return 0
            return 1

        try:
            dataset = call_gdal_fun(
                _gdal.Driver_CreateCopy, handle, path, src, 1, sent, report, None
            )
        except error.GDALError as exc:
            if state["raised"] is not None:
                raise state["raised"] from exc
            if interrupts.pending:
                raise KeyboardInterrupt from exc
            if state["cancelled"]:
                raise error.CopyCancelled(
                    f"the copy to {path} was cancelled; nothing of it was kept",
                    exc.err_no,
                    exc.err_class,
                ) from exc
            raise
    del keep
    from kiv._algos.geo.base import ErrorCapture, discard_dataset, remove_dataset

    if interrupts.pending or state["raised"] is not None:
        # Came after GDAL's last look at the callback: the copy is complete, but
        # the caller asked to stop.
        discard_dataset(dataset)
        remove_dataset(handle, path)
        if state["raised"] is not None:
            raise state["raised"]
        raise KeyboardInterrupt
    # Some drivers hand the copy back with blocks still to write (GTiff): what fails
    # then (a full disk) fails the copy, not a later close.
    with ErrorCapture() as log:
        try:
            dataset.FlushCache()
        except RuntimeError:  # exceptions mode: the message is in the log too
            pass
    failed = log.failure()
    if failed is not None:
        discard_dataset(dataset)
        removed = remove_dataset(handle, path)
        left = "" if removed else f"; the incomplete {path} could not be removed"
        raise error.GDALError(
            f"the copy to {path} failed: {failed}{left}", failed.err_no, failed.err_class
        )
    log.warn(stacklevel=2)
    return GeoDatabase(dataset)
