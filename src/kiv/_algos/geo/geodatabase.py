"""Opened GDAL datasets.

``GeoDatabase`` wraps a dataset handle (an ``osgeo.gdal.Dataset``) and owns it:
``close()`` flushes and releases the dataset at once, so files are complete on
disk, and detaches the handle, so later use of that handle raises instead of
touching freed memory. ``xsize`` and ``ysize`` are 0 for datasets without raster
bands (GDAL reports a nominal size for some vector drivers).

A dataset the package made in GDAL's memory file system (a path from
``base.mem_temp_path``, as ``create(None, ...)`` uses) lives in a folder of its own
there and belongs to its ``GeoDatabase``: closing it, or the object being collected,
removes that folder, sidecars (such as ENVI's ``.hdr``) included. To keep the bytes,
read them with ``to_bytes()`` before closing, or call ``keep_in_memory()`` to leave the
files there (formats such as GeoJSON are complete only once closed); removing them is
then yours.

How ``open_file`` decides between update and read-only, when asked for update:

- a source GDAL cannot write in place (archives such as ``/vsizip/``, ``/vsitar/``,
  ``/vsigzip/``, network file systems: GDAL's own ``VSISupportsRandomWrite`` says so)
  is opened read-only from the start, quietly;
- so is a source of a driver that, on a GDAL that says so (3.11 on), cannot update;
- a file or folder this process may not write (permissions, a read-only mount) is
  opened read-only with a ``GDALWarning`` saying so, as the data may be meant to be
  changed;
- otherwise update is tried, quietly, and a driver that refuses update for this
  source (such as KML) gets it read-only.

``GeoDatabase.writable`` tells which it got; a write through the package (such as
``create_layer``) to a read-only dataset raises ``error.ReadOnlyError`` naming the
file and why. It always asks GDAL for verbose open errors, so a failed open raises
``error.GDALError`` with GDAL's reason (missing file, unrecognised format...).
Arguments left as ``None`` are not passed to GDAL at all, so GDAL's own defaults
apply (all drivers, no open options, sibling files found by listing the folder).
"""

from __future__ import annotations

import os
import warnings
import weakref
from collections.abc import Mapping, Sequence
from typing import Any

from osgeo import gdal

from . import error
from .capi import supports_random_write
from .base import (
    ErrorCapture,
    _convert,
    _gdal,
    discard_dataset,
    call_gdal_fun,
    memory_folder,
    release_dataset,
    remove_memory_folder,
)

__all__ = ["GeoDatabase", "open_file"]

# GDAL_OF_UPDATE, and GDAL_OF_VERBOSE_ERROR: report why an open failed.
OF_UPDATE = 0x01
OF_VERBOSE_ERROR = 0x40


def _discard_memory(handle: gdal.Dataset, folder: str) -> None:
    """Close the dataset if still open, then remove its folder in memory."""
    if handle.this is not None:  # a collected dataset has no one to report to
        discard_dataset(handle)
    remove_memory_folder(folder)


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
        # Why the dataset cannot be written, when it was opened read-only.
        self._read_only: str | None = None
        # Layer creation options chosen on the driver object that made the dataset:
        # layers created through ``create_layer`` without options take them.
        self._layer_options: dict[str, Any] | None = None
        self._layer_options_taken = False
        self._path = handle.GetDescription()
        folder = memory_folder(self._path)
        if folder is not None:
            self._memory = weakref.finalize(self, _discard_memory, handle, folder)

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
    def writable(self) -> bool:
        """Whether the dataset was opened for writing (a new one always is)."""
        self._open()
        return self._read_only is None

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
        path = self._path
        failed = None
        if self._layer_options:
            self._warn_unused_layer_options(handle, path)
        with ErrorCapture(reset=False) as log:
            try:
                release_dataset(handle)  # detaches the handle, whatever happens
            except RuntimeError as exc:  # exceptions mode
                failed = error.GDALError(str(exc))
            finally:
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

    def _writable_handle(self, doing: str) -> gdal.Dataset:
        handle = self._open()
        if self._read_only is not None:
            path = handle.GetDescription()
            raise error.ReadOnlyError(
                f"cannot {doing} in {path}: it was opened read-only ({self._read_only})",
                6,  # CPLE_NotSupported, GDAL's number for writes to read-only data
                3,
            )
        return handle

    def create_layer(
        self,
        name: str,
        geometry: str | int = "Unknown",
        srs: Any = None,
        *,
        options: Mapping[str, Any] | None = None,
    ) -> Any:
        """Create a vector layer in the dataset and return GDAL's layer.

        Parameters
        ----------
        name : str
            The layer's name.
        geometry : str or int, default "Unknown"
            Its geometry type: a name such as ``"Point"``, ``"MultiPolygon"``,
            ``"PointZ"`` / ``"Point25D"``, ``"PointM"``, ``"PointZM"``,
            ``"Unknown"`` (any geometry) or ``"None"`` (a table without geometry), in
            any case; or an ``ogr.wkb*`` code.
        srs : optional
            Its spatial reference: an EPSG code (``4326``), a text GDAL reads as one
            (``"EPSG:4326"``, WKT, a PROJ string) or an ``osr.SpatialReference``.
        options : Mapping, optional
            Layer creation options, checked first with ``kiv.options.validate``.
            When ``None``: the options chosen on the driver object that made the
            dataset (``kiv.create`` with a ``VectorDriver``), else the defaults
            configured for the driver.

        Returns
        -------
        osgeo.ogr.Layer
            Valid while the dataset is open.

        Raises
        ------
        kiv.options.OptionError
            Options the driver would not take: every problem at once.
        error.ReadOnlyError
            The dataset was opened read-only.
        error.GDALError
            GDAL refused to create the layer; the message is GDAL's.
        ValueError, TypeError
            An unknown geometry type or spatial reference, a closed dataset.
        """
        handle = self._writable_handle("create a layer")
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        code = _geometry_code(geometry)
        reference = _spatial_reference(srs)
        driver = handle.GetDriver().ShortName
        chosen = options
        from_driver = False
        if chosen is None:
            if self._layer_options is not None:
                chosen, from_driver = self._layer_options, True
            else:
                chosen = _configured_layer_options(driver)
        values: dict[str, Any] = {}
        if chosen:
            from kiv import options as option_checks

            values = option_checks.validate(driver, "layer", **dict(chosen)).options
        with ErrorCapture() as log:
            layer = handle.CreateLayer(name, reference, code, _gdal_options(values))
        log.warn(stacklevel=2)
        failed = log.failure()
        if layer is None or failed is not None:
            message = str(failed) if failed else "GDAL gave no layer and no reason"
            raise error.GDALError(
                f"cannot create layer {name!r} in {handle.GetDescription()}: {message}",
                failed.err_no if failed else None,
                3,
            )
        if from_driver:
            self._layer_options_taken = True
        return layer

    def _take_layer_options_(self, driver: Any) -> None:
        """Keep the layer creation options chosen on the ``VectorDriver`` that made
        this dataset, for the layers ``create_layer`` makes without options of their
        own. Called by the driver's ``create``; the table is read as it stands, never
        built for the purpose (an unread table holds no choice)."""
        table = getattr(driver, "_creation_opts", None)
        if not isinstance(table, Mapping):
            return
        chosen = {
            name: info["current"]
            for name, info in table.items()
            if isinstance(info, Mapping) and info.get("current") is not None
        }
        self._layer_options = chosen or None

    def _warn_unused_layer_options(self, handle: gdal.Dataset, path: str) -> None:
        # Options chosen on the driver object are never lost silently; the configured
        # defaults, which every layer made by the package takes anyway, are not news.
        if not self._layer_options or self._layer_options_taken:
            return
        try:
            driver = handle.GetDriver().ShortName
        except Exception:  # noqa: BLE001 - only the warning's wording depends on it
            driver = ""
        defaults = _configured_layer_options(driver) if driver else {}
        unused = {
            k: v for k, v in self._layer_options.items() if defaults.get(k, object()) != v
        }
        if unused:
            names = ", ".join(f"{k}={v}" for k, v in unused.items())
            warnings.warn(
                f"{path}: the layer creation options chosen on the driver ({names}) "
                "reached no layer: create layers with create_layer(), which takes them",
                error.GDALWarning,
                stacklevel=3,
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


# --- layers -------------------------------------------------------------------------


def _geometry_names() -> dict[str, int]:
    from osgeo import ogr

    names: dict[str, int] = {}
    for attr in dir(ogr):
        if not attr.startswith("wkb") or attr in ("wkb25Bit", "wkb25DBit", "wkbNDR", "wkbXDR"):
            continue
        code = getattr(ogr, attr)
        if isinstance(code, int):
            key = attr[3:].lower()
            names[key] = code
            if key.endswith("25d"):
                names[key[:-3] + "z"] = code
    names["geometry"] = ogr.wkbUnknown
    return names


def _geometry_code(geometry: Any) -> int:
    names = _geometry_names()
    if isinstance(geometry, bool):
        pass
    elif isinstance(geometry, int):
        if geometry in names.values():
            return geometry
    elif isinstance(geometry, str):
        code = names.get(geometry.replace(" ", "").replace("_", "").lower())
        if code is not None:
            return code
    else:
        raise TypeError(
            f"geometry must be a name or an ogr.wkb* code, not {type(geometry).__name__}"
        )
    raise ValueError(
        f"unknown geometry type {geometry!r}: give a name such as 'Point', "
        "'MultiPolygon', 'PointZ', 'Unknown' or 'None', or an ogr.wkb* code"
    )


def _spatial_reference(srs: Any) -> Any:
    if srs is None:
        return None
    from osgeo import osr

    if isinstance(srs, osr.SpatialReference):
        return srs
    from .base import spatial_reference

    reference = spatial_reference()
    with ErrorCapture() as log:
        if isinstance(srs, int) and not isinstance(srs, bool):
            status = reference.ImportFromEPSG(srs)
        elif isinstance(srs, str):
            status = reference.SetFromUserInput(srs)
        else:
            raise TypeError(
                "srs must be an EPSG code, a text or an osr.SpatialReference, not "
                + type(srs).__name__
            )
    if status != 0:
        failed = log.failure()
        why = f": {failed}" if failed else ""
        raise ValueError(f"not a spatial reference GDAL knows: {srs!r}{why}")
    return reference


def _configured_layer_options(driver: str) -> dict[str, Any]:
    from . import env

    configured = env.VectorConfig.get("creation.options", {})
    return dict(configured.get(driver, {}) or {})


def _gdal_options(values: Mapping[str, Any]) -> list[str]:
    from .base import format_options

    return format_options(values)


# --- opening ------------------------------------------------------------------------


_UPDATE_PUBLISHED: list[bool] = []  # filled at the first open that asks


def _update_refused(drivers: Sequence[str] | None) -> bool:
    """Whether GDAL says that none of the named drivers can update a dataset."""
    if not drivers:
        return False
    if not _UPDATE_PUBLISHED:
        _UPDATE_PUBLISHED.append(int(_gdal.VersionInfo("VERSION_NUM")) >= 3110000)
    if not _UPDATE_PUBLISHED[0]:
        return False  # GDAL says which drivers update in place from 3.11 on
    for name in drivers:
        handle = _gdal.GetDriverByName(name)
        if handle is None:
            return False  # GDAL will say what is wrong with the name
        item = _gdal.MajorObject_GetMetadataItem(handle, "DCAP_UPDATE", "")
        if str(item or "").upper() == "YES":
            return False
    return True


def _why_read_only(path: str, drivers: Sequence[str] | None) -> tuple[str | None, bool]:
    """Why ``path`` cannot be opened for update, if it cannot, and whether only the
    system's permissions stop it (which may change, unlike the other reasons)."""
    virtual = path.startswith("/vsi")
    # Archives and network file systems: GDAL says whether it writes there in place.
    if virtual and supports_random_write(path) is False:
        return "GDAL cannot write to such a source in place", False
    if _update_refused(drivers):
        return "its driver cannot update datasets", False
    if not virtual and not os.access(path, os.W_OK) and os.path.exists(path):
        return "this process may not write it", True
    return None, False


def _try_open(path: str, flags: int, args: list[Any]) -> tuple[Any, Any]:
    """One quiet open: ``(handle or None, the messages GDAL gave)``."""
    args = [_convert(arg) for arg in args]
    with ErrorCapture(reset=False) as log:
        try:
            handle = _gdal.OpenEx(path, flags | OF_VERBOSE_ERROR, *args)
        except RuntimeError:  # exceptions mode
            handle = None
    return handle, log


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
    read_only = None  # why the dataset is opened read-only although update was asked
    if flags & OF_UPDATE:
        read_only, permissions = _why_read_only(path, drivers)
        if permissions:
            warnings.warn(
                f"{path}: opened read-only, as {read_only}",
                error.GDALWarning,
                stacklevel=2,
            )
        if read_only is not None:
            flags &= ~OF_UPDATE
    if flags & OF_UPDATE:
        handle, log = _try_open(path, flags, args)
        refused = log.failure()
        if handle is not None and refused is None:
            log.warn(stacklevel=2)
            return GeoDatabase(handle)
        if handle is not None:  # opened, but GDAL said something failed
            discard_dataset(handle)
        # The driver may read this source but not update it (KML, a read-only
        # mount...): the data can still be read.
        flags &= ~OF_UPDATE
        reason = str(refused) if refused else "GDAL gave no reason"
        read_only = f"it could not be opened for update: {reason}"
        if any(text in reason for text in _PERMISSION_TEXTS):
            warnings.warn(
                f"{path}: opened read-only, as {read_only}",
                error.GDALWarning,
                stacklevel=2,
            )
    handle = call_gdal_fun(_gdal.OpenEx, path, flags | OF_VERBOSE_ERROR, *args)
    dataset = GeoDatabase(handle)
    dataset._read_only = read_only
    return dataset


# What GDAL's messages say when only the system's permissions stopped an update.
_PERMISSION_TEXTS = ("Read-only file system", "Permission denied")
