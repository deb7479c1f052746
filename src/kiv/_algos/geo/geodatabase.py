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

Not asked for update, the dataset is read-only (``writable`` is false, for the
reason "update was not asked for").

``GeoDatabase.writable`` tells which it got; a write through the package (such as
``create_layer``) to a read-only dataset raises ``error.ReadOnlyError`` naming the
file and why. It always asks GDAL for verbose open errors, so a failed open raises
``error.GDALError`` with GDAL's reason (missing file, unrecognised format...).
Arguments left as ``None`` are not passed to GDAL at all, so GDAL's own defaults
apply (all drivers, no open options, sibling files found by listing the folder).

What ``open_file`` (and with it ``kiv.open`` and every driver's ``open``) refuses
before GDAL reads anything, with ``ValueError``: a source that is a named pipe, a
device or a socket (GDAL would wait for ever on a pipe that nobody writes, and a
device may never end), and a file beside which, or a folder in which, such an entry
would be read with the dataset (a sidecar sharing the file's stem, such as a
Shapefile's ``.prj`` or a GeoTIFF's ``.tfw``). For ``/vsizip/``, ``/vsigzip/``,
``/vsitar/`` and the other file systems that read a local file, the local file is
checked (with ``os.stat``, which does not wait on a pipe). Regular files and folders
(Shapefile folders, FileGDB) are opened; connection texts and network or memory
paths are left to GDAL. ``refuse_special_file`` makes the same check for callers that
open a source some other way.

Layers. A layer the dataset hands out (``create_layer``, ``layer``) is GDAL's own
``osgeo.ogr.Layer``, of the subclass ``Layer``: it keeps its ``GeoDatabase`` (and so
the dataset) open for as long as it is used, and ``close()`` cuts it off, so that any
later use raises ``ValueError`` naming the layer instead of touching freed memory.
Its ``GetLayerDefn()`` gives a definition that stays valid on its own. Layers taken
from ``handle`` directly are GDAL's and not looked after.

Spatial references given to ``create_layer`` as an EPSG code, an ``"AUTH:CODE"``
text, WKT, PROJJSON or anything else GDAL's ``SetFromUserInput`` reads take GDAL's
traditional GIS axis order (longitude, latitude; easting, northing), as GDAL's tools
(``ogr2ogr -a_srs``) do: ``POINT (10 50)`` in EPSG:4326 is longitude 10, and drivers
that reproject on write (KML, GeoJSON with ``RFC7946=YES``) write it so. An
``osr.SpatialReference`` is used as it is, with the axis order it has.

Texts reach GDAL only whole: a layer name or spatial reference text holding NUL
(which GDAL would cut the text at) or that is no valid Unicode text (a lone
surrogate) is refused with ``ValueError``.
"""

from __future__ import annotations

import os
import warnings
import weakref
from collections.abc import Mapping, Sequence
from typing import Any

from osgeo import _gdal, gdal, ogr

from . import error, gateway, gdal_api
from .base import call_gdal_fun, gdal_argument, option_mapping
from .datasets import (
    discard_dataset,
    memory_folder,
    release_dataset,
    remove_memory_folder,
)
from .file_kinds import refuse_special_file
from .gateway import (
    CE_FAILURE,
    OF_UPDATE,
    OF_VERBOSE_ERROR,
    CPLE_NotSupported,
    ErrorCapture,
    restated,
)
from .geometry import geometry_code

__all__ = ["GeoDatabase", "Layer", "open_file", "refuse_special_file"]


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
        # The layers handed out, cut off when the dataset is closed.
        self._layers: weakref.WeakSet[Layer] | None = None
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
        raised = None
        if self._layer_options:
            self._warn_unused_layer_options(handle, path)
        if self._layers:
            for layer in list(self._layers):
                _cut_off(layer, path)
        with ErrorCapture(reset=False) as log:
            try:
                release_dataset(handle)  # detaches the handle, whatever happens
            except RuntimeError as exc:  # exceptions mode
                raised = str(exc)
            finally:
                if self._memory is not None:
                    self._memory()  # the files in memory go with the dataset
        log.warn(stacklevel=2)
        failed = log.failure() or (None if raised is None else restated(None, raised))
        if failed is not None:
            # What GDAL could not write is missing from the file: say which file.
            raise restated(
                failed,
                f"{path} may be incomplete: writing it failed: {failed}",
                error.GDALError,
            )

    def _writable_handle(self, doing: str) -> gdal.Dataset:
        handle = self._open()
        if self._read_only is not None:
            path = handle.GetDescription()
            why = self._read_only
            raise error.ReadOnlyError(
                f"cannot {doing} in {path}: it was opened read-only ({why})",
                CPLE_NotSupported,  # GDAL's number for writes to read-only data
                CE_FAILURE,
            )
        return handle

    def _hand_out(self, layer: Any) -> Any:
        """Bind a layer of this dataset to it (see ``Layer``)."""
        if type(layer) is ogr.Layer:
            layer.__class__ = Layer
            layer._kiv_owner = self
            if self._layers is None:
                self._layers = weakref.WeakSet()
            self._layers.add(layer)
        return layer

    def layer(self, key: int | str = 0) -> Layer:
        """Give a vector layer of the dataset, by position or by name.

        Parameters
        ----------
        key : int or str, default 0
            Its position, from 0 (negative counts from the end), or its name (GDAL
            also finds by name some tables it does not list, such as a
            GeoPackage's tables without geometry).

        Returns
        -------
        Layer
            GDAL's layer; it keeps the dataset open, and is cut off when the
            dataset is closed.

        Raises
        ------
        IndexError
            No layer at that position.
        KeyError
            No layer of that name.
        ValueError
            The dataset is closed, or the name holds NUL or is no valid text.
        TypeError
            ``key`` is neither an int nor a str.
        """
        handle = self._open()
        if isinstance(key, str):
            _checked_text(key, "layer name")
            layer = _gdal.Dataset_GetLayerByName(handle, key)
            if layer is None:
                raise KeyError(f"{self._path} has no layer named {key!r}")
        elif isinstance(key, int) and not isinstance(key, bool):
            count = handle.GetLayerCount()
            index = key + count if key < 0 else key
            if not 0 <= index < count:
                noun = "layer" if count == 1 else "layers"
                raise IndexError(f"{self._path} has {count} {noun}: no layer {key}")
            layer = _gdal.Dataset_GetLayerByIndex(handle, index)
        else:
            raise TypeError(f"key must be an int or a str, not {type(key).__name__}")
        # The binding's own functions, not its wrappers (which warn from GDAL 3.9 on
        # about the caller's exceptions mode); from GDAL 3.8 on the wrappers also
        # note the layer on the dataset, done here as they would.
        kind = type(handle)
        noted = _NOTES_LAYERS.get(kind)
        if noted is None:  # asked of the class once: a miss costs the proxy a raise
            noted = _NOTES_LAYERS[kind] = hasattr(kind, "_add_child_ref")
        if noted:
            handle._add_child_ref(layer)
        return self._hand_out(layer)

    def create_layer(
        self,
        name: str,
        geometry: str | int = "Unknown",
        srs: Any = None,
        *,
        options: Mapping[str, Any] | Sequence[str] | None = None,
    ) -> Layer:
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
            (``"EPSG:4326"``, WKT, PROJJSON, a PROJ string), taken in GDAL's
            traditional GIS axis order (x is longitude or easting), or an
            ``osr.SpatialReference``, used as it is.
        options : Mapping or list of str, optional
            Layer creation options, a mapping or GDAL's ``["NAME=VALUE", ...]``,
            checked first with ``kiv.options.validate``.
            When ``None``: the options chosen on the driver object that made the
            dataset (``kiv.create`` with a ``VectorDriver``), else the defaults
            configured for the driver.

        Returns
        -------
        Layer
            GDAL's layer (an ``osgeo.ogr.Layer``); it keeps the dataset open, and
            is cut off when the dataset is closed.

        Raises
        ------
        kiv.options.OptionError
            Options the driver would not take: every problem at once.
        error.ReadOnlyError
            The dataset was opened read-only.
        error.GDALError
            GDAL refused to create the layer; the message is GDAL's.
        ValueError, TypeError
            An unknown geometry type or spatial reference, a name or spatial
            reference text holding NUL or that is no valid text, a malformed
            option list, a closed dataset.
        """
        handle = self._writable_handle("create a layer")
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        _checked_text(name, "layer name")
        code = geometry_code(geometry)
        reference = _spatial_reference(srs)
        driver = handle.GetDriver().ShortName
        chosen = None if options is None else option_mapping(options)
        from_driver = False
        if chosen is None:
            if self._layer_options is not None:
                chosen, from_driver = self._layer_options, True
            else:
                chosen = _configured_layer_options(driver)
        values: dict[str, Any] = {}
        if chosen:
            from .option_check import validate

            values = validate(driver, "layer", **dict(chosen)).options
        with ErrorCapture() as log:
            layer = handle.CreateLayer(name, reference, code, _gdal_options(values))
        log.warn(stacklevel=2)
        failed = log.failure()
        if layer is None or failed is not None:
            message = str(failed) if failed else "GDAL gave no layer and no reason"
            raise restated(
                failed,
                f"cannot create layer {name!r} in {handle.GetDescription()}: {message}",
                error.GDALError,
            )
        if from_driver:
            self._layer_options_taken = True
        return self._hand_out(layer)

    def _take_layer_options_(self, driver: Any) -> None:
        """Keep the layer creation options chosen on the ``VectorDriver`` that made
        this dataset, for the layers ``create_layer`` makes without options of their
        own. Called by the driver's ``create``; the table is read as it stands, never
        built for the purpose (an unread table holds no choice).
        """
        table = gateway.creation_table_as_read(driver)
        if table is None:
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
            k: v
            for k, v in self._layer_options.items()
            if defaults.get(k, object()) != v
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


# Whether a dataset class of the binding notes the layers it hands out (GDAL 3.8 on).
_NOTES_LAYERS: dict[type, bool] = {}


class Layer(ogr.Layer):
    """GDAL's layer (``osgeo.ogr.Layer``) of a ``GeoDatabase``, bound to it.

    The binding of GDAL before 3.8 lets a layer point into a dataset that is gone
    (a crash at the next call); this one holds its ``GeoDatabase``, so the dataset
    stays open while the layer is used, and ``GeoDatabase.close()`` cuts it off:
    every later use raises ``ValueError``. It is made from the layer GDAL gives
    (its class is changed; nothing is copied), so whatever the binding keeps on the
    layer stays, and it is an ``ogr.Layer`` wherever one is expected.
    """

    _kiv_owner: GeoDatabase

    def GetLayerDefn(self, *args: Any) -> Any:  # noqa: N802 - the binding's name
        """Give the layer's definition (``ogr.FeatureDefn``), valid on its own.

        The binding before GDAL 3.8 hands out the layer's own definition without
        holding it, so it went with the dataset; it is held here (GDAL counts the
        holders of a definition), as later bindings do.
        """
        defn = super().GetLayerDefn(*args)
        if defn is not None and not defn.thisown:
            _hold_definition(defn, self)
        return defn

    def __repr__(self) -> str:
        return f"<Layer {self.GetName()!r} of {self._kiv_owner._path!r}>"


class _CutLayer(Layer):
    """A ``Layer`` whose dataset was closed: any use raises ``ValueError``."""

    def __getattribute__(self, name: str) -> Any:
        if name in _CUT_LAYER_KEEPS:
            return object.__getattribute__(self, name)
        layer, path = object.__getattribute__(self, "_kiv_cut")
        raise ValueError(
            f"layer {layer!r} of {path} is cut off: the dataset was closed"
        )

    def __repr__(self) -> str:
        layer, path = object.__getattribute__(self, "_kiv_cut")
        return f"<Layer {layer!r} of {path!r}, cut off: the dataset was closed>"


# What a cut-off layer still answers: its class, its attributes as stored (the
# binding reads ``this``, now None, and refuses it itself), and weak references.
_CUT_LAYER_KEEPS = frozenset(
    {"__class__", "__dict__", "this", "__weakref__", "_kiv_cut"}
)


def _cut_off(layer: Layer, path: str) -> None:
    """Detach a layer from its dataset, which is being closed."""
    try:
        name = layer.GetName()
    except Exception:  # noqa: BLE001 - only the message depends on it
        name = "?"
    layer.this = None  # a method taken before now gets the binding's TypeError
    layer._kiv_cut = (name, path)
    layer._kiv_owner = None
    layer.__class__ = _CutLayer


_REFERENCE_DEFINITION: list[Any] = []  # GDAL's OGR_FD_Reference, once looked up


def _hold_definition(defn: Any, layer: Layer) -> None:
    """Make a layer definition the binding does not hold its own holder's."""
    if not _REFERENCE_DEFINITION:
        try:
            import ctypes

            function = gdal_api.library().OGR_FD_Reference
            function.argtypes = [ctypes.c_void_p]
            function.restype = ctypes.c_int
        except (OSError, AttributeError):
            function = None
        _REFERENCE_DEFINITION.append(function)
    reference = _REFERENCE_DEFINITION[0]
    if reference is None:
        # GDAL's function is out of reach: the definition keeps the layer (and
        # so the dataset) open instead; after close() it is GDAL's as it was.
        defn._kiv_layer = layer
        return
    reference(int(defn.this))
    defn.thisown = 1  # the binding's release of the object gives the hold back


def _checked_text(text: str, what: str) -> str:
    """Return a text GDAL will read whole; else raise ``ValueError`` naming it."""
    if "\0" in text:
        raise ValueError(f"{what} {text!r} contains NUL, which GDAL would cut it at")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(
            f"{what} {text!r} is not valid Unicode text (it holds a lone surrogate, "
            "such as an undecodable byte of a file name): GDAL cannot take it"
        ) from None
    return text


def _spatial_reference(srs: Any) -> Any:
    if srs is None:
        return None
    from osgeo import osr

    if isinstance(srs, osr.SpatialReference):
        return srs
    from .base import spatial_reference

    if isinstance(srs, str):
        _checked_text(srs, "spatial reference")
        # GDAL reads a text naming a file from that file: not a pipe or a device.
        refuse_special_file(srs, alone=True)
    elif isinstance(srs, bool) or not isinstance(srs, int):
        raise TypeError(
            "srs must be an EPSG code, a text or an osr.SpatialReference, not "
            + type(srs).__name__
        )
    reference = spatial_reference()
    with ErrorCapture() as log:
        if isinstance(srs, int):
            status = reference.ImportFromEPSG(srs)
        else:
            status = reference.SetFromUserInput(srs)
    if status != 0:
        failed = log.failure()
        why = f": {failed}" if failed else ""
        raise ValueError(f"not a spatial reference GDAL knows: {srs!r}{why}")
    # x is longitude (or easting) whatever the authority's order, as in GDAL's tools.
    reference.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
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
        _UPDATE_PUBLISHED.append(gateway.gdal_version_at_least(3, 11))
    if not _UPDATE_PUBLISHED[0]:
        return False  # GDAL says which drivers update in place from 3.11 on
    for name in drivers:
        try:
            if gateway.flag(name, "DCAP_UPDATE"):
                return False
        except error.FormatError:
            return False  # GDAL will say what is wrong with the name
    return True


def _why_read_only(path: str, drivers: Sequence[str] | None) -> tuple[str | None, bool]:
    """Why ``path`` cannot be opened for update, if it cannot, and whether only the
    system's permissions stop it (which may change, unlike the other reasons).
    """
    virtual = path.startswith("/vsi")
    # Archives and network file systems: GDAL says whether it writes there in place.
    if virtual and gdal_api.supports_random_write(path) is False:
        return "GDAL cannot write to such a source in place", False
    if _update_refused(drivers):
        return "its driver cannot update datasets", False
    if not virtual and not os.access(path, os.W_OK) and os.path.exists(path):
        return "this process may not write it", True
    return None, False


def _try_open(path: str, flags: int, args: list[Any]) -> tuple[Any, Any]:
    """One quiet open: ``(handle or None, the messages GDAL gave)``."""
    args = [gdal_argument(arg) for arg in args]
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
    ValueError
        The source is a named pipe, a device or a socket, reads one, or has one
        beside it or in it (``refuse_special_file``); its path holds NUL or is no
        valid text.
    TypeError
        ``in_src`` is not a str or path, or ``flags`` not an int.
    """
    path = _source_path(in_src, flags)
    if isinstance(drivers, str):
        drivers = [drivers]
    args = _open_arguments(drivers, open_options, sibling_files)
    read_only = "update was not asked for"  # why the dataset is opened read-only
    if flags & OF_UPDATE:
        opened, read_only = _open_for_update(path, flags, args, drivers)
        if opened is not None:
            return opened
        flags &= ~OF_UPDATE
    handle = call_gdal_fun(_gdal.OpenEx, path, flags | OF_VERBOSE_ERROR, *args)
    dataset = GeoDatabase(handle)
    dataset._read_only = read_only
    return dataset


def _source_path(in_src: Any, flags: Any) -> str:
    """The source's path, once the arguments are of their types and the source is
    none that GDAL could wait on (``refuse_special_file``).
    """
    if not isinstance(in_src, (str, os.PathLike)):
        kind = type(in_src).__name__
        raise TypeError(f"in_src must be a str or os.PathLike, not {kind}")
    path = os.fsdecode(os.fspath(in_src))
    if isinstance(flags, bool) or not isinstance(flags, int):
        raise TypeError(f"flags must be an int, not {type(flags).__name__}")
    _checked_text(path, "path")
    refuse_special_file(path)
    return path


def _open_arguments(
    drivers: Sequence[str] | None,
    open_options: Mapping[str, Any] | None,
    sibling_files: Sequence[str] | None,
) -> list[Any]:
    """The arguments of GDAL's open after the flags.

    Trailing ``None`` arguments are left out so GDAL's defaults apply; inner ones
    become empty lists, which the binding passes to GDAL as NULL.
    """
    args: list[Any] = [
        list(drivers) if drivers is not None else None,
        open_options,
        list(sibling_files) if sibling_files is not None else None,
    ]
    while args and args[-1] is None:
        args.pop()
    return [[] if arg is None else arg for arg in args]


def _open_for_update(
    path: str, flags: int, args: list[Any], drivers: Sequence[str] | None
) -> tuple[GeoDatabase | None, str | None]:
    """``(the dataset opened for update, None)``, or ``(None, why it opens read-only)``.

    A source GDAL says cannot be updated is not tried; otherwise update is tried
    quietly, and a driver that refuses it for this source leaves it to be opened
    read-only. Where only the system's permissions stand in the way, a
    ``GDALWarning`` says so (at the caller of ``open_file``).
    """
    read_only, permissions = _why_read_only(path, drivers)
    if permissions:
        warnings.warn(
            f"{path}: opened read-only, as {read_only}",
            error.GDALWarning,
            stacklevel=3,
        )
    if read_only is not None:
        return None, read_only
    handle, log = _try_open(path, flags, args)
    refused = log.failure()
    if handle is not None and refused is None:
        log.warn(stacklevel=3)
        return GeoDatabase(handle), None
    if handle is not None:  # opened, but GDAL said something failed
        discard_dataset(handle)
    # The driver may read this source but not update it (KML, a read-only mount...):
    # the data can still be read.
    reason = str(refused) if refused else "GDAL gave no reason"
    read_only = f"it could not be opened for update: {reason}"
    if any(text in reason for text in _PERMISSION_TEXTS):
        warnings.warn(
            f"{path}: opened read-only, as {read_only}",
            error.GDALWarning,
            stacklevel=3,
        )
    return None, read_only


# What GDAL's messages say when only the system's permissions stopped an update.
_PERMISSION_TEXTS = ("Read-only file system", "Permission denied")
