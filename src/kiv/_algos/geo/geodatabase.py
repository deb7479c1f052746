"""Opened GDAL datasets.

``GeoDatabase`` wraps a dataset handle (an ``osgeo.gdal.Dataset``) and owns it:
``close()`` flushes and releases the dataset at once, so files are complete on
disk, and detaches the handle, so later use of that handle raises instead of
touching freed memory. ``xsize`` and ``ysize`` are 0 for datasets without raster
bands (GDAL reports a nominal size for some vector drivers).

A dataset the package made in GDAL's memory file system (a path from
``base.mem_temp_path``, as ``create(None, ...)`` uses) belongs to its
``GeoDatabase``: closing it, or the object being collected, deletes its files there
too, sidecars (such as ENVI's ``.hdr``) included. To keep the bytes, read them with
``to_bytes()`` before closing, or call ``keep_in_memory()`` to leave the files there
(formats such as GeoJSON are complete only once closed); deleting them is then yours.

``open_file`` opens read-only, with a ``GDALWarning`` saying so, a file that was asked
for update but cannot be written (a read-only file system or file): the data can
still be read. It always asks GDAL for verbose open errors, so a failed open raises
``error.GDALError`` with GDAL's reason (missing file, unrecognised format...).
Arguments left as ``None`` are not passed to GDAL at all, so GDAL's own defaults
apply (all drivers, no open options, sibling files found by listing the folder).
"""

from __future__ import annotations

import os
import re
import warnings
import weakref
from collections.abc import Mapping, Sequence
from typing import Any

from osgeo import gdal

from . import error
from .base import ErrorCapture, _gdal, call_gdal_fun

__all__ = ["GeoDatabase", "open_file"]

# GDAL_OF_UPDATE, and GDAL_OF_VERBOSE_ERROR: report why an open failed.
OF_UPDATE = 0x01
OF_VERBOSE_ERROR = 0x40

# The unique stem of a path made by base.mem_temp_path: every file of that dataset
# in memory, sidecars included, starts with it.
_MEMORY_STEM = re.compile(r"/vsimem/kiv_[0-9a-f]{32}")


def _release(handle: gdal.Dataset) -> None:
    """Release a dataset handle at once (flushing it), whatever the GDAL version."""
    if hasattr(handle, "Close"):  # GDAL >= 3.8
        handle.Close()
    else:
        handle.FlushCache()
        if handle.thisown:
            _gdal.delete_Dataset(handle)  # also drops ownership
    handle.this = None


def _discard_memory(handle: gdal.Dataset, stem: str) -> None:
    """Close the dataset if still open, then delete its files in memory."""
    if handle.this is not None:
        with ErrorCapture():  # a collected dataset has no one to report to
            try:
                _release(handle)
            except RuntimeError:
                pass
    for name in gdal.ReadDirRecursive("/vsimem/") or []:
        path = "/vsimem/" + name
        if path.startswith(stem):
            if path.endswith("/"):
                gdal.RmdirRecursive(path)
            else:
                gdal.Unlink(path)


class GeoDatabase:
    """A GDAL dataset (raster and/or vector).

    Parameters
    ----------
    handle : osgeo.gdal.Dataset
        An open dataset; this object takes over closing it.

    Raises
    ------
    TypeError
        ``handle`` is not a GDAL dataset.
    """

    def __init__(self, handle: gdal.Dataset) -> None:
        if not isinstance(handle, gdal.Dataset):
            raise TypeError(f"expected a GDAL dataset, not {type(handle).__name__}")
        if handle.this is None:
            raise ValueError("dataset is closed")
        self._handle: gdal.Dataset | None = handle
        self._memory = None
        found = _MEMORY_STEM.match(handle.GetDescription())
        if found:
            self._memory = weakref.finalize(self, _discard_memory, handle, found[0])

    def _open(self) -> gdal.Dataset:
        if self._handle is None:
            raise ValueError("dataset is closed")
        return self._handle

    @property
    def handle(self) -> gdal.Dataset:
        """The dataset handle given at construction."""
        return self._open()

    @property
    def closed(self) -> bool:
        """Whether ``close()`` was called."""
        return self._handle is None

    @property
    def path(self) -> str:
        """The dataset's description (normally its path)."""
        return self._open().GetDescription()

    @property
    def driver_name(self) -> str:
        """Short name of the GDAL driver."""
        return self._open().GetDriver().ShortName

    @property
    def band_count(self) -> int:
        """Number of raster bands."""
        return self._open().RasterCount

    @property
    def layer_count(self) -> int:
        """Number of vector layers."""
        return self._open().GetLayerCount()

    @property
    def xsize(self) -> int:
        """Raster width in pixels (0 without bands)."""
        handle = self._open()
        return handle.RasterXSize if handle.RasterCount else 0

    @property
    def ysize(self) -> int:
        """Raster height in pixels (0 without bands)."""
        handle = self._open()
        return handle.RasterYSize if handle.RasterCount else 0

    @property
    def dtypes(self) -> list[str]:
        """GDAL data type names of the bands, in band order."""
        handle = self._open()
        return [
            gdal.GetDataTypeName(handle.GetRasterBand(i).DataType)
            for i in range(1, handle.RasterCount + 1)
        ]

    def close(self) -> None:
        """Flush and release the dataset; later calls do nothing.

        Raises
        ------
        error.GDALError
            GDAL reported a failure while writing; the dataset is released anyway,
            and the message names the file, which may be incomplete.
        """
        handle, self._handle = self._handle, None
        if handle is None:
            return
        path = handle.GetDescription()
        failed = None
        with ErrorCapture() as log:
            try:
                _release(handle)
            except RuntimeError as exc:  # exceptions mode
                failed = error.GDALError(str(exc))
            finally:
                handle.this = None
                if self._memory is not None:
                    self._memory()  # the files in memory go with the dataset
        log.warn(stacklevel=2)
        failed = log.failure() or failed
        if failed is not None:
            # What GDAL could not write is missing from the file: say which file.
            raise error.GDALError(
                f"{path} may be incomplete: writing it failed: {failed}",
                failed.err_no,
                failed.err_class,
            )

    def keep_in_memory(self) -> str:
        """Leave the dataset's files in memory after it is closed; return its path.

        The files are then the caller's to delete (``gdal.Unlink``).
        """
        path = self.path
        if self._memory is not None:
            self._memory.detach()
            self._memory = None
        return path

    def to_bytes(self) -> bytes:
        """The bytes of the dataset's main file, written out first.

        Use it to keep a dataset made in memory before closing it, which deletes it.

        Raises
        ------
        ValueError
            The dataset is closed.
        OSError
            The main file cannot be read (a dataset that is no single file).
        """
        handle = self._open()
        with ErrorCapture() as log:
            handle.FlushCache()
        log.warn(stacklevel=2)
        path = handle.GetDescription()
        f = gdal.VSIFOpenL(path, "rb")
        if f is None:
            raise OSError(f"cannot read {path!r}")
        try:
            gdal.VSIFSeekL(f, 0, 2)
            size = gdal.VSIFTellL(f)
            gdal.VSIFSeekL(f, 0, 0)
            return bytes(gdal.VSIFReadL(1, size, f)) if size else b""
        finally:
            gdal.VSIFCloseL(f)

    def __enter__(self) -> GeoDatabase:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._handle is None:
            return "<GeoDatabase closed>"
        text = f"<GeoDatabase {self.path!r} {self.driver_name}"
        if self.band_count or not self.layer_count:
            text += f" {self.xsize}x{self.ysize}x{self.band_count}"
        if self.layer_count:
            noun = "layer" if self.layer_count == 1 else "layers"
            text += f" {self.layer_count} {noun}"
        return text + ">"


def open_file(
    in_src: str | os.PathLike,
    flags: int,
    drivers: Sequence[str] | None = None,
    open_options: Mapping[str, Any] | None = None,
    sibling_files: Sequence[str] | None = None,
) -> GeoDatabase:
    """Open a dataset with GDAL.

    Parameters
    ----------
    in_src : str or os.PathLike
        Path or connection text.
    flags : int
        GDAL open flags: update 1, raster 2, vector 4, GNM 8, multidimensional 16.
        The verbose-error flag is always added.
    drivers : sequence of str, optional
        Driver short names to try; ``None`` tries all.
    open_options : Mapping, optional
        Open options, name -> value (``None`` values are left out).
    sibling_files : sequence of str, optional
        Names of the files beside ``in_src``; ``None`` lets GDAL list the folder.

    Returns
    -------
    GeoDatabase

    Raises
    ------
    error.GDALError
        GDAL could not open the source; the message is GDAL's.
    TypeError
        ``in_src`` is not a str or path, or ``flags`` not an int.
    """
    if not isinstance(in_src, (str, os.PathLike)):
        kind = type(in_src).__name__
        raise TypeError(f"in_src must be a str or os.PathLike, not {kind}")
    path = os.fsdecode(os.fspath(in_src))
    if isinstance(flags, bool) or not isinstance(flags, int):
        raise TypeError(f"flags must be an int, not {type(flags).__name__}")
    if isinstance(drivers, str):
        drivers = [drivers]
    args: list[Any] = [
        list(drivers) if drivers is not None else None,
        open_options,
        list(sibling_files) if sibling_files is not None else None,
    ]
    # Trailing None arguments are left out so GDAL's defaults apply; inner ones
    # become empty lists, which the binding passes to GDAL as NULL.
    while args and args[-1] is None:
        args.pop()
    args = [[] if arg is None else arg for arg in args]
    try:
        handle = call_gdal_fun(_gdal.OpenEx, path, flags | OF_VERBOSE_ERROR, *args)
    except error.GDALError as exc:
        # Update access to a file that cannot be written (a read-only file system, a
        # read-only file) fails the whole open; the data can still be read.
        if not (flags & OF_UPDATE and _read_only(path, exc)):
            raise
        warnings.warn(
            f"{path}: opened read-only, as it cannot be written: {exc}",
            error.GDALWarning,
            stacklevel=2,
        )
        flags &= ~OF_UPDATE
        handle = call_gdal_fun(_gdal.OpenEx, path, flags | OF_VERBOSE_ERROR, *args)
    return GeoDatabase(handle)


def _read_only(path: str, exc: error.GDALError) -> bool:
    """Whether a failed update open of ``path`` failed because it cannot be written."""
    if "Read-only file system" in str(exc):
        return True
    return os.path.exists(path) and not os.access(path, os.W_OK)
