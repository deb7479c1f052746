"""Datasets' lifetimes: folders of their own in memory, closing now, closing later.

``mem_temp_path`` makes a path in a new folder of GDAL's memory file system, and
``memory_folder`` / ``remove_memory_folder`` find and remove that folder whole.
``release_dataset`` closes a dataset handle at once, whatever the GDAL release;
``discard_dataset`` closes one being given up, quietly; ``busy_dataset`` keeps a
dataset that a copy reads open until the copy ends, whatever closes it meanwhile.

Importing this module loads nothing of GDAL; its functions reach the binding
through the gateway.
"""

from __future__ import annotations

import warnings
from typing import Any

from kiv._algos.geo import error
from kiv._algos.geo.gateway import CE_WARNING, ErrorCapture, binding

__all__ = [
    "busy_dataset",
    "discard_dataset",
    "mem_temp_path",
    "memory_folder",
    "release_dataset",
    "remove_memory_folder",
]


# --- memory datasets ------------------------------------------------------------


def mem_temp_path(extension: str = "") -> str:
    """Return a new unique path in GDAL's in-memory file system, in a folder of its own.

    Parameters
    ----------
    extension : str
        File extension, with or without one leading dot; empty for none.

    Returns
    -------
    str
        ``/vsimem/kiv_<uuid4 hex>/kiv_<uuid4 hex>`` plus ``.<extension>`` when given.
        The folder is made here, as drivers such as CSV require of a new file's
        folder. Everything the dataset writes (sidecars included) lands in it, and
        ``memory_folder`` gives it back for removal as one folder. A failed create
        at such a path removes the folder; a ``GeoDatabase`` around the dataset
        removes it when closed.
    """
    if not isinstance(extension, str):
        raise TypeError(f"extension must be a str, not {type(extension).__name__}")
    if any(char in extension for char in ("/", "\\", "\0")):
        raise ValueError(f"extension must not contain '/', '\\' or NUL: {extension!r}")
    if extension.startswith("."):
        extension = extension[1:]
    import uuid  # imported here: it costs the package import a few milliseconds

    stem = f"kiv_{uuid.uuid4().hex}"
    folder = _MEMORY_ROOT + stem
    binding().Mkdir(folder, 0o755)
    path = f"{folder}/{stem}"
    return f"{path}.{extension}" if extension else path


_MEMORY_ROOT = "/vsimem/"
_HEX = frozenset("0123456789abcdef")


def memory_folder(path: Any) -> str | None:
    """The folder ``mem_temp_path`` made for ``path``; ``None`` for any other path."""
    if not isinstance(path, str) or not path.startswith(_MEMORY_ROOT + "kiv_"):
        return None
    stem = path[len(_MEMORY_ROOT) : len(_MEMORY_ROOT) + 36]
    if len(stem) != 36 or not _HEX.issuperset(stem[4:]):
        return None
    if not path[len(_MEMORY_ROOT) + 36 :].startswith("/"):
        return None
    return _MEMORY_ROOT + stem


def remove_memory_folder(folder: str) -> None:
    """Remove a folder of ``mem_temp_path`` with everything in it."""
    with ErrorCapture():  # a folder already gone is no error here
        binding().RmdirRecursive(folder)


# --- closing ---------------------------------------------------------------------


def _dataset_close(handle: Any) -> bool:
    # Whether the dataset class has Close() (GDAL 3.8 on): asked of the class, once,
    # since a missing attribute costs the binding's proxy an exception each time.
    kind = type(handle)
    found = _HAS_CLOSE.get(kind)
    if found is None:
        found = _HAS_CLOSE[kind] = hasattr(handle, "Close")
    return found


_HAS_CLOSE: dict[type, bool] = {}

# Datasets a copy reads at this moment, by the address of GDAL's dataset: how many
# copies read each, and the handles whose close waits for the last of them.
_BUSY: dict[int, int] = {}
_WAITING: dict[int, list[Any]] = {}


class busy_dataset:
    """Keeps a dataset open while GDAL reads it, whatever closes it meanwhile.

    A progress callback may close the very dataset a copy reads (its
    ``GeoDatabase``); GDAL would then read freed memory. While this is active,
    ``release_dataset`` of that dataset leaves the closing to the end of this block
    (a ``GeoDatabase`` is closed for its user all the same), so that the handle the
    copy holds stays whole. What GDAL says when it finally closes the dataset is
    issued as ``error.GDALWarning``.
    """

    def __init__(self, handle: Any) -> None:
        self._raw = getattr(handle, "this", None)
        self._key = int(self._raw) if self._raw is not None else None

    def __enter__(self) -> busy_dataset:
        if self._key is not None:
            _BUSY[self._key] = _BUSY.get(self._key, 0) + 1
        return self

    def __exit__(self, *exc_info: Any) -> None:
        key = self._key
        if key is None:
            return
        left = _BUSY.pop(key) - 1
        if left:
            _BUSY[key] = left
            return
        for handle in _WAITING.pop(key, ()):
            if handle.this is None:
                continue  # closed some other way meanwhile
            with ErrorCapture() as log:
                path = handle.GetDescription()
                try:
                    release_dataset(handle)
                except RuntimeError:  # exceptions mode: the message is in the log
                    pass
            for err_class, _, message in log.records:
                if err_class >= CE_WARNING:
                    warnings.warn(
                        f"{path}: closed once the copy that read it ended: {message}",
                        error.GDALWarning,
                        stacklevel=2,
                    )


def release_dataset(handle: Any) -> None:
    """Close a dataset handle at once, whatever the GDAL version; errors are GDAL's.

    Raises ``RuntimeError`` (the binding's) when GDAL fails to write and its
    exceptions are on; otherwise GDAL's messages go to the error handler in force.
    A dataset that a copy reads at this moment (``busy_dataset``) is closed when the
    copy ends.
    """
    if _BUSY:
        raw = handle.this
        key = int(raw) if raw is not None else None
        if key in _BUSY:
            waiting = _WAITING.setdefault(key, [])
            if not any(h is handle for h in waiting):
                waiting.append(handle)
            return
    try:
        if _dataset_close(handle):  # GDAL >= 3.8
            try:
                handle.Close()
            except RuntimeError:
                # GDAL closed it all the same; the binding of 3.8 to 3.10 keeps
                # owning it and would close it a second time when released (later
                # ones let go of it themselves).
                if handle.this is not None:
                    handle.thisown = 0
                raise
        elif handle.thisown:
            binding().delete_Dataset(handle)  # flushes, closes and drops ownership
        else:
            handle.FlushCache()
    finally:
        handle.this = None


def discard_dataset(handle: Any) -> None:
    """Close a dataset that is being given up; what GDAL says meanwhile is dropped
    (nobody is left to hear it).
    """
    with ErrorCapture():
        try:
            release_dataset(handle)
        except RuntimeError:  # the binding's exceptions mode
            pass
