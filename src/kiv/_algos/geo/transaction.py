"""A write that puts nothing of what was at its destination at risk.

GDAL's ``Create`` and ``CreateCopy`` delete an existing dataset at the destination
(``QuietDelete``) before they check anything, so a write that GDAL then refuses has
already removed the user's file; and a driver's ``Delete`` asked to clean up after a
failure removes what the call never made (every Shapefile of a folder). A
``Transaction`` stands between the two:

- ``begin`` lists the destination's folder and moves aside, under hidden names in the
  same folder (``.kiv-old-<hex>-dem.tif``: each move is a rename), every file the
  write could delete or overwrite: the destination itself and the files sharing its
  stem (``dem.tif``, ``dem.tif.aux.xml``, ``dem.tfw``, ``dem.prj``...), never a file
  of the copy's source. GDAL then writes at the very name it was given, so what it
  records of the name (a label's data file, a header's path, a GeoPackage's
  identifier) is what GDAL alone would have written.
- ``rollback`` (failure, refusal, cancel, Ctrl-C) removes exactly the entries that
  appeared in the folder during the call, whole, then moves everything set aside
  back: the folder is as it was. No driver's ``Delete`` is ever run.
- ``commit`` (success) does what GDAL's ``QuietDelete`` would have done, only now:
  the old dataset's own files (its ``GetFileList()`` in the folder, less the files
  another driver reads as datasets of their own, such as a VRT's sources) and those
  the new dataset wrote over are removed; everything else set aside goes back.

A destination that is an existing folder (a Shapefile or CSV folder) is written into
as GDAL does (GDAL deletes no folder), which adds to a layer of the same name: the
files of the layers written are copied aside first (``layers``), and the new entries
in the folder are what a rollback removes. Only drivers that write vector layers or
multidimensional rasters are given a folder (``writes_into_folders``); for the
others ``begin`` refuses it. A write that leaves a file in the folder's place (GDAL's
memory file system lets a driver make one there) has failed (``failure``), and its
rollback lists the folder again. A dataset in a folder of
``base.mem_temp_path`` goes with that folder. Local paths and other ``/vsimem/``
paths are handled alike; elsewhere (archives, network file systems, connection
texts) no entry can be moved aside: a rollback then removes the destination only if
nothing was there before.

If the process is killed outright while GDAL writes, the old files are left beside
the destination under their hidden names (``.kiv-old-<hex>-`` and their own).
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable
from typing import Any

from osgeo import _gdal

from .datasets import memory_folder, release_dataset, remove_memory_folder
from .error import GDALError
from .gateway import (
    CE_FAILURE,
    OF_RASTER,
    OF_VECTOR,
    CPLE_AppDefined,
    CPLE_OpenFailed,
    ErrorCapture,
    fold,
    is_local_path,
    is_true,
)

__all__ = ["Transaction", "source_files", "writes_files", "writes_into_folders"]

_ASIDE_PREFIX = ".kiv-old-"


def _stem(name: str) -> str:
    stem, dot, _ = name.rpartition(".")
    return stem if dot and stem else name


# --- file systems ---------------------------------------------------------------


class _LocalFiles:
    """The local file system, through ``os``."""

    join = staticmethod(os.path.join)

    @staticmethod
    def split(path: str) -> tuple[str, str]:
        path = os.path.abspath(path)
        return os.path.dirname(path), os.path.basename(path)

    @staticmethod
    def listdir(folder: str) -> set[str] | None:
        try:
            return set(os.listdir(folder))
        except (OSError, ValueError):
            return None

    @staticmethod
    def kind(path: str) -> str | None:
        """Tell what is at ``path``: file (or link), dir, other, or None."""
        try:
            mode = os.lstat(path).st_mode
        except (OSError, ValueError):
            return None
        if stat.S_ISLNK(mode):
            try:
                target = os.stat(path).st_mode
            except OSError:
                return "file"  # a dangling link is moved like a file
            return "dir" if stat.S_ISDIR(target) else "file"
        if stat.S_ISREG(mode):
            return "file"
        return "dir" if stat.S_ISDIR(mode) else "other"

    @staticmethod
    def identity(path: str) -> tuple[int, int] | None:
        try:
            st = os.stat(path)
        except (OSError, ValueError):
            return None
        return st.st_dev, st.st_ino

    @staticmethod
    def rename(old: str, new: str) -> None:
        os.rename(old, new)

    @staticmethod
    def mkdir(path: str) -> None:
        try:
            os.mkdir(path)
        except OSError:
            pass

    @staticmethod
    def copy(old: str, new: str) -> None:
        import shutil

        shutil.copy2(old, new, follow_symlinks=False)

    @staticmethod
    def remove(path: str) -> bool:
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                import shutil

                shutil.rmtree(path)
            else:
                os.remove(path)
        except OSError:
            pass
        return _LocalFiles.kind(path) is None


class _MemoryFiles:
    """GDAL's ``/vsimem/`` file system, through GDAL's own file functions."""

    @staticmethod
    def join(folder: str, name: str) -> str:
        return f"{folder}/{name}"

    @staticmethod
    def split(path: str) -> tuple[str, str]:
        folder, _, name = path.rstrip("/").rpartition("/")
        return folder, name

    @staticmethod
    def listdir(folder: str) -> set[str] | None:
        with ErrorCapture():
            names = _gdal.ReadDir(folder)
            if names is None:
                # GDAL lists an empty folder in memory as no folder at all.
                found = _gdal.VSIStatL(folder)
                if found is not None and found.IsDirectory():
                    return set()
        return None if names is None else {n for n in names if n not in (".", "..")}

    @staticmethod
    def kind(path: str) -> str | None:
        with ErrorCapture():
            found = _gdal.VSIStatL(path)
        if found is None:
            return None
        return "dir" if found.IsDirectory() else "file"

    @staticmethod
    def identity(path: str) -> None:
        return None

    @staticmethod
    def rename(old: str, new: str) -> None:
        with ErrorCapture():
            if _gdal.Rename(old, new) != 0:
                raise OSError(f"cannot move {old} to {new}")

    @staticmethod
    def mkdir(path: str) -> None:
        with ErrorCapture():
            _gdal.Mkdir(path, 0o755)

    @staticmethod
    def copy(old: str, new: str) -> None:
        with ErrorCapture():
            source = _gdal.VSIFOpenL(old, "rb")
            if source is None:
                raise OSError(f"cannot read {old}")
            try:
                _gdal.VSIFSeekL(source, 0, 2)
                size = _gdal.VSIFTellL(source)
                _gdal.VSIFSeekL(source, 0, 0)
                data = _gdal.VSIFReadL(1, size, source) if size else b""
            finally:
                _gdal.VSIFCloseL(source)
            _gdal.FileFromMemBuffer(new, bytes(data))

    @staticmethod
    def remove(path: str) -> bool:
        with ErrorCapture():
            if _MemoryFiles.kind(path) == "dir":
                _gdal.RmdirRecursive(path)
            else:
                _gdal.Unlink(path)
        return _MemoryFiles.kind(path) is None


# --- what a dataset is made of --------------------------------------------------


def source_files(handle: Any) -> list[str]:
    """Return the files a dataset reads (``GetFileList()``), as GDAL names them."""
    with ErrorCapture():
        try:
            files = handle.GetFileList()
        except RuntimeError:  # the binding's exceptions mode
            files = None
    return [f for f in files or () if isinstance(f, str)]


def _identify(path: str) -> Any:
    """Return the driver GDAL takes ``path`` for (as ``QuietDelete`` asks), or None."""
    with ErrorCapture():
        try:
            return _gdal.IdentifyDriverEx(path, 0, [], [])
        except (RuntimeError, AttributeError):  # exceptions mode; GDAL < 3.0
            return None


def _driver_name(handle: Any) -> str:
    return str(_gdal.Driver_ShortName_get(handle))


def _dataset_files(path: str) -> tuple[Any, list[str]]:
    """Return ``(driver, files)`` of the dataset ``QuietDelete`` would delete.

    The driver is the one that identifies ``path``, the files its ``GetFileList()``.
    """
    driver = _identify(path)
    if driver is None:
        return None, []
    name = _driver_name(driver)
    with ErrorCapture():
        try:
            # Read-only, quietly, with that driver alone.
            handle = _gdal.OpenEx(path, OF_RASTER | OF_VECTOR, [name])
        except RuntimeError:
            handle = None
        if handle is None:
            return driver, []
        files = source_files(handle)
        try:
            _close(handle)
        except RuntimeError:
            pass
    return driver, files


def _close(handle: Any) -> None:
    release_dataset(handle)


# --- the transaction ------------------------------------------------------------


class Transaction:
    """One write at ``path``: ``begin()``, GDAL's call, ``commit()`` or ``rollback()``.

    Parameters
    ----------
    path : str
        The destination, as GDAL is given it.
    sources : iterable of str
        Files the write reads (a copy's source): never moved aside. A destination
        that is one of them is refused with ``ValueError``: GDAL would delete the
        source before reading it.
    layers : iterable of str
        The names of the layers a vector copy writes. Into an existing folder GDAL
        adds to a layer of the same name (a Shapefile ``roads.shp`` there): such
        files are copied aside first, so that a failure can put them back as they
        were, and the success is GDAL's.
    driver : str
        The short name of the driver that writes. GDAL deletes nothing for MEM's
        datasets, which have no files: nothing is set aside for them. An existing
        folder is refused as the destination of a driver that writes no folders
        (``writes_into_folders``).
    options : sequence of str
        The dataset creation options GDAL is given. With ``APPEND_SUBDATASET=YES``
        (and, for a copy, ``@QUIET_DELETE_ON_CREATE_COPY=NO``) GDAL adds to the
        existing dataset instead of deleting it: its files are then copied aside,
        not moved, and only put back if the write fails.
    copy : bool
        The write is GDAL's ``CreateCopy`` (rather than ``Create``).
    """

    def __init__(
        self,
        path: str,
        sources: Iterable[str] = (),
        layers: Iterable[str] = (),
        *,
        driver: str = "",
        options: Iterable[str] = (),
        copy: bool = False,
    ) -> None:
        self.path = path
        self._sources = list(sources)
        self._layers = {fold(name) for name in layers if isinstance(name, str)}
        self._memory = memory_folder(path)
        self._driver = driver
        self._files: Any = None
        # Whether GDAL adds to what is there, rather than deleting it first.
        self._adds = _gdal_adds(list(options), copy)
        if self._memory is None and writes_files(driver):
            if is_local_path(path):
                self._files = _LocalFiles
            elif path.startswith("/vsimem/"):
                self._files = _MemoryFiles
        self._folder = ""  # where the entries set aside come from
        self._name = ""
        self._into = False  # the destination is an existing folder, written into
        self._before: set[str] | None = None  # the folder's entries
        self._parent: set[str] | None = None  # the parent's, with ``_into``
        self._aside: str | None = None  # the prefix of their hidden names
        self._kept_as: dict[str, str] = {}
        self._moved: list[str] = []  # moved aside: GDAL writes anew
        self._copied: list[str] = []  # copied aside: GDAL writes into them
        self._old_files: set[str] = set()  # names the old dataset is made of
        self._existed = False
        self._source_ids: set[Any] | None = None
        self._source_paths: set[str] = set()

    # -- begin --------------------------------------------------------------------

    def begin(self) -> Transaction:
        """List the folder and set aside what the write could delete or change.

        Raises
        ------
        ValueError
            The destination is a file of the source.
        error.GDALError
            The destination is an existing folder and the driver writes no
            folders (``writes_into_folders``): refused before GDAL runs.
        OSError
            What had to be set aside could not be (nothing is left set aside).
        """
        files = self._files
        if files is None:
            if self._memory is None:
                self._existed = _path_kind(self.path) is not None
            return self
        folder, self._name = files.split(self.path)
        kind = files.kind(self.path)
        self._refuse_source_as_destination(kind)
        if kind == "dir":
            self._refuse_folder()
            # GDAL deletes no folder: it writes into it (a Shapefile folder).
            self._into = True
            self._parent = files.listdir(folder)
            folder = files.join(folder, self._name)
        self._folder = folder
        self._before = files.listdir(folder)
        if self._before is None:
            if files is not _MemoryFiles:
                return self  # no folder: GDAL will say so, and makes nothing
            # GDAL's memory file system needs no folder: a path below none (or
            # below a file) is written all the same, and listed below it.
            self._before = set()
        if self._into:
            moved, copied = set(), self._layer_files()
        elif self._adds:
            moved, copied = set(), self._at_risk(kind)
        else:
            moved, copied = self._at_risk(kind), set()
            if moved and kind == "file":
                self._old_dataset()
        if not (moved or copied):
            return self
        self._aside = f"{_ASIDE_PREFIX}{_token()}-"
        try:
            for name in sorted(moved):
                files.rename(files.join(folder, name), self._kept(name))
                self._moved.append(name)
            for name in sorted(copied):
                files.copy(files.join(folder, name), self._kept(name))
                self._copied.append(name)
        except OSError as exc:
            self._put_back()
            raise OSError(
                exc.errno,
                f"cannot write {self.path}: the files it could replace could not be "
                f"set aside first ({exc.strerror or exc})",
            ) from None
        return self

    def _refuse_source_as_destination(self, kind: str | None) -> None:
        if kind is not None and self._sources and self._is_source(self.path):
            raise ValueError(
                f"{self.path} is the source itself: GDAL would delete it before "
                "reading it; write the copy elsewhere"
            )

    def _refuse_folder(self) -> None:
        """Refuse an existing folder as the destination of a driver of files.

        GDAL gives such a driver the folder's path as that of its file: most fail,
        some write beside it, ILWIS loops for ever, and in GDAL's memory file system
        a driver may make its file in the folder's place.
        """
        if not self._driver or writes_into_folders(self._driver):
            return
        raise GDALError(
            f"cannot write {self.path}: it is a folder, and {self._driver} writes "
            "a dataset of files, not into a folder; give the path of a file",
            CPLE_OpenFailed,
            CE_FAILURE,
        )

    def _is_source(self, path: str) -> bool:
        files = self._files
        if self._source_ids is None:
            self._source_ids = {files.identity(s) for s in self._sources} - {None}
            self._source_paths = {files.join(*files.split(s)) for s in self._sources}
        if files.join(*files.split(path)) in self._source_paths:
            return True
        found = files.identity(path)
        return found is not None and found in self._source_ids

    def _at_risk(self, kind: str | None) -> set[str]:
        """Find the entries the write could delete or overwrite.

        The destination and the files sharing its stem (its sidecars, or those the
        new dataset may write), less the source's files.
        """
        files = self._files
        name = fold(self._name)
        stem = fold(_stem(self._name))
        found = set()
        for entry in self._before or ():
            if entry == self._name:
                if kind == "file":
                    found.add(entry)
                continue
            folded = fold(entry)
            if folded != name and folded != stem and not folded.startswith(stem + "."):
                continue
            if files.kind(files.join(self._folder, entry)) == "file":
                found.add(entry)
        return {e for e in found if not self._is_source(files.join(self._folder, e))}

    def _layer_files(self) -> set[str]:
        """Find the files of the existing folder named after a layer written."""
        if not self._layers:
            return set()
        files = self._files
        found = set()
        for entry in self._before or ():
            if fold(_stem(entry)) not in self._layers:
                continue
            path = files.join(self._folder, entry)
            if files.kind(path) == "file" and not self._is_source(path):
                found.add(entry)
        return found

    def _old_dataset(self) -> None:
        """Note the files GDAL's ``QuietDelete`` would delete with the old dataset.

        Those are its own files in this folder, less those another driver reads as
        datasets of their own (a VRT lists its sources).
        """
        files = self._files
        driver, listed = _dataset_files(self.path)
        if driver is None:
            return
        name = _driver_name(driver)
        own = {self._name}
        for path in listed:
            folder, entry = files.split(path)
            if folder != self._folder or entry not in (self._before or ()):
                continue
            other = _identify(files.join(self._folder, entry))
            if other is not None and _driver_name(other) != name:
                continue
            own.add(entry)
        self._old_files = own

    # -- the end ------------------------------------------------------------------

    def commit(self) -> None:
        """Finish a write that succeeded: do what GDAL would have done first.

        The old dataset's own files and those the new one wrote over go; the rest
        set aside comes back. Call it with the new dataset complete.

        Raises
        ------
        error.GDALError
            The write did what no write may (``failure``): nothing is committed,
            and a ``rollback`` undoes it.
        """
        failed = self.failure()
        if failed is not None:
            raise failed
        if self._aside is None:
            return
        files = self._files
        now = files.listdir(self._folder) or set()
        for name in self._moved:
            kept = self._kept(name)
            if name in now or name in self._old_files:
                files.remove(kept)  # written over, or the old dataset's own
            else:
                try:
                    files.rename(kept, files.join(self._folder, name))
                except OSError:
                    pass  # left under its hidden name
        for name in self._copied:
            files.remove(self._kept(name))
        self._aside = None

    def failure(self) -> GDALError | None:
        """Tell what the write did that no write may, before it is kept.

        In GDAL's memory file system a driver may make its file at the path of the
        folder it was given, in the folder's place (whose files it then no longer
        lists): a failed write, however GDAL saw it.
        """
        if not self._into or self._files.kind(self.path) == "dir":
            return None
        return GDALError(
            f"{self._driver or 'GDAL'} made a file at {self.path} in place of the "
            "folder it was given, so nothing of it was kept",
            CPLE_AppDefined,
            CE_FAILURE,
        )

    def rollback(self) -> bool:
        """Undo a write that failed: remove what it made, put back what was set aside.

        Close the dataset first. Returns whether everything made is gone and
        everything set aside is back.
        """
        if self._memory is not None:
            remove_memory_folder(self._memory)
            return _path_kind(self._memory) is None
        files = self._files
        if files is None:
            if self._existed or _path_kind(self.path) is None:
                return True
            with ErrorCapture():
                _gdal.Unlink(self.path)
            return _path_kind(self.path) is None
        if self._before is None:
            return True  # there was no folder to write in
        clean = True
        kept = {files.split(self._kept(n))[1] for n in self._moved + self._copied}
        now = files.listdir(self._folder) or set()
        for name in now - self._before - kept:
            clean &= files.remove(files.join(self._folder, name))
        if self._into:
            clean &= self._folder_back()
        return self._put_back() and clean

    def _folder_back(self) -> bool:
        """Remove what a failed write into a folder made beside it, and what it
        made in the folder's place (``failure``): the folder is listed again, with
        its files.
        """
        files = self._files
        clean = True
        if files.kind(self.path) != "dir":
            clean &= files.remove(self.path)
            files.mkdir(self._folder)
            clean &= files.kind(self.path) == "dir"
        if self._parent is not None:
            parent = files.split(self.path)[0]
            for name in (files.listdir(parent) or set()) - self._parent:
                clean &= files.remove(files.join(parent, name))
        return clean

    def _put_back(self) -> bool:
        if self._aside is None:
            return True
        files = self._files
        back = True
        for name in [*reversed(self._moved), *reversed(self._copied)]:
            target = files.join(self._folder, name)
            if files.kind(target) is not None and name in self._moved:
                files.remove(target)  # GDAL's new file of that name
            try:
                files.rename(self._kept(name), target)
            except OSError:
                back = False
        if back:
            self._moved, self._copied = [], []
            self._aside = None
        return back

    def _kept(self, name: str) -> str:
        """Where ``name`` is kept meanwhile: a hidden name beside it."""
        kept = self._kept_as.get(name)
        if kept is None:
            kept = f"{self._aside}{name}"
            if self._into:
                # GDAL lists the folder it writes into (a Shapefile folder) and
                # would take a copy kept there under its own extension for a layer.
                kept += ".kept"
            if len(os.fsencode(kept)) > 255:  # past what a file name may hold
                kept = f"{self._aside}{len(self._kept_as)}"
            self._kept_as[name] = kept
        return self._files.join(self._folder, kept)

    @property
    def set_aside(self) -> dict[str, str]:
        """Each entry set aside and the path it is kept at meanwhile."""
        if self._aside is None:
            return {}
        return {name: self._kept(name) for name in self._moved + self._copied}


# Drivers whose datasets have no files, for which GDAL deletes nothing at the path.
_NO_FILES = frozenset({"mem", "memory"})


def writes_into_folders(driver: str) -> bool:
    """Tell whether the driver of this short name may write into an existing folder.

    Those that write vector layers (a Shapefile or CSV folder, a FileGDB, MVT's
    tiles) or multidimensional rasters (Zarr) may; the others write rasters as
    files, whatever path they are given, and GDAL given a folder for one of them
    fails, writes beside it, or (ILWIS) never returns. A driver GDAL does not know
    is left to GDAL.
    """
    handle = _gdal.GetDriverByName(driver) if isinstance(driver, str) else None
    if handle is None:
        return True
    return any(
        is_true(_gdal.MajorObject_GetMetadataItem(handle, key, ""))
        for key in (
            "DCAP_VECTOR",
            "DCAP_MULTIDIM_RASTER",
            "DCAP_CREATE_MULTIDIMENSIONAL",
        )
    )


def writes_files(driver: str) -> bool:
    """Tell whether the datasets of the driver of this short name are files.

    MEM's (and Memory's) are not: the "path" they are given is only a name, and a
    file of that name is none of theirs.
    """
    return fold(driver) not in _NO_FILES


def _gdal_adds(options: list, copy: bool) -> bool:
    """Tell whether GDAL, given these options, adds to an existing dataset.

    GDAL reads the first of a name given twice, in any case, and takes any value
    but NO, FALSE, OFF and 0 as true (``CPLFetchBool``).
    """

    def fetch(key: str) -> str | None:
        for item in options:
            if isinstance(item, str):
                name, equals, value = item.partition("=")
                if equals and fold(name) == fold(key):
                    return value
        return None

    if is_true(fetch("APPEND_SUBDATASET")):
        return True
    quiet = fetch("@QUIET_DELETE_ON_CREATE_COPY") if copy else None
    return quiet is not None and not is_true(quiet)


def _path_kind(path: str) -> str | None:
    if is_local_path(path):
        return _LocalFiles.kind(path)
    return _MemoryFiles.kind(path)


def _token() -> str:
    import uuid

    return uuid.uuid4().hex[:12]
