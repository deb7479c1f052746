"""What the raster and vector advice share.

A scratch folder that is removed whatever happens, a guard that turns Ctrl-C and a
cancel into clean stops, the source dataset, and GDAL calls that print nothing.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
import uuid
import warnings
from collections.abc import Callable, Iterator, Mapping
from typing import Any

# GDAL's open flags: raster, vector, verbose errors.
OF_RASTER = 0x02
OF_VECTOR = 0x04
OF_VERBOSE_ERROR = 0x40


def gdal():
    from osgeo import gdal as module

    return module


@contextlib.contextmanager
def quiet() -> Iterator[Any]:
    """Record GDAL's messages (``ErrorCapture``): nothing on stderr.

    The binding's warning (GDAL 3.9 on) that the caller chose no exceptions mode is
    dropped.
    """
    from kiv._algos.geo.base import ErrorCapture

    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=FutureWarning)
        with ErrorCapture() as log:
            yield log


def messages(log: Any, level: int) -> list[str]:
    """Return the recorded messages of a class (2: warnings, 3: failures), once each."""
    out: list[str] = []
    for err_class, _, message in log.records:
        if (err_class >= 3) == (level >= 3) and err_class >= 2:
            text = str(message).strip()
            if text and text not in out:
                out.append(text)
    return out


class Stop(Exception):
    """Raised at a checkpoint: Ctrl-C came, or the progress callback cancelled."""


class Guard:
    """Ctrl-C held back while GDAL works, and the caller's progress callback.

    While active (in the main thread), a Ctrl-C is only noted; ``check`` raises
    ``Stop`` at the next checkpoint, GDAL's progress callbacks (``gdal_progress``)
    stop GDAL at its next report, and the caller raises ``KeyboardInterrupt`` once
    everything made is removed. A progress callback that returns ``False`` stops
    the same way (``cancelled``); one that raises is stopped with its exception.
    """

    def __init__(self, progress: Callable[[float], Any] | None) -> None:
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable, not {type(progress).__name__}")
        self.progress = progress
        self.cancelled = False
        self.raised: BaseException | None = None
        self._interrupts: Any = None
        self.done = 0
        self.total = 1

    def __enter__(self) -> Guard:
        from kiv._algos.geo.base import Interrupts

        self._interrupts = Interrupts().__enter__()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self._interrupts.__exit__(*exc_info)
        if exc_info[0] is None and self._interrupts.pending:
            # A Ctrl-C noted after the last checkpoint, or run only now that the
            # handler is put back: what was made is removed already.
            raise KeyboardInterrupt

    @property
    def interrupted(self) -> bool:
        return bool(self._interrupts is not None and self._interrupts.pending)

    def stopped(self) -> bool:
        return self.interrupted or self.cancelled or self.raised is not None

    def check(self) -> None:
        if self.stopped():
            raise Stop

    def report(self, fraction: float) -> None:
        """Tell the caller how far the advice is (0 to 1); a checkpoint too."""
        self.check()
        if self.progress is None:
            return
        try:
            if self.progress(min(max(fraction, 0.0), 1.0)) is False:
                self.cancelled = True
        except BaseException as exc:  # noqa: BLE001 - raised after the clean-up
            self.raised = exc
        self.check()

    def step(self, count: int = 1) -> None:
        self.done += count
        self.report(min(self.done / max(self.total, 1), 0.99))

    def gdal_progress(self, complete: float, message: Any, data: Any) -> int:
        return 0 if self.stopped() else 1


def stop_error(guard: Guard) -> BaseException:
    """The exception that ends an advice its guard stopped: the progress callback's
    own, ``KeyboardInterrupt`` for Ctrl-C, else ``CopyCancelled``.
    """
    from kiv._algos.geo import error

    if guard.raised is not None:
        return guard.raised
    if guard.interrupted:
        return KeyboardInterrupt()
    return error.CopyCancelled(
        "the advice was cancelled; nothing it wrote was kept", None, 3
    )


def validated(driver: str, options: Mapping[str, Any], kind: str) -> dict[str, Any]:
    """Options given as a candidate, checked by ``kiv.options.validate`` for the
    driver (``kind``: ``"dataset"`` or ``"layer"``) and returned as it chose them.
    """
    from kiv import options as checks

    return dict(checks.validate(driver, kind, **dict(options)).options)


class Scratch:
    """Folders of the advice's own, removed whole when it closes.

    In GDAL's memory file system (``/vsimem/kiv_advise_<hex>/``), or, for a driver
    without virtual I/O, in a private temporary folder on disk.
    """

    def __init__(self) -> None:
        self.root = f"/vsimem/kiv_advise_{uuid.uuid4().hex}"
        self._disk: list[str] = []
        self._count = 0
        with quiet():
            gdal().Mkdir(self.root, 0o700)

    def folder(self, virtual: bool = True) -> str:
        """Make a new, empty folder and return its path."""
        self._count += 1
        if virtual:
            path = f"{self.root}/{self._count}"
            with quiet():
                gdal().Mkdir(path, 0o700)
            return path
        path = tempfile.mkdtemp(prefix="kiv-advise-")
        self._disk.append(path)
        return path

    def remove(self, path: str) -> None:
        """Remove one folder made here, with everything in it."""
        if path.startswith(self.root + "/"):
            with quiet():
                gdal().RmdirRecursive(path)
        elif path in self._disk:
            shutil.rmtree(path, ignore_errors=True)
            self._disk.remove(path)

    def close(self) -> None:
        with quiet():
            gdal().RmdirRecursive(self.root)
        for path in self._disk:
            shutil.rmtree(path, ignore_errors=True)
        self._disk = []

    def __enter__(self) -> Scratch:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


def size_of(path: str) -> int:
    """Bytes of a file, or of everything inside a folder (memory or disk)."""
    module = gdal()
    with quiet():
        stat = module.VSIStatL(path)
        if stat is None:
            return 0
        if not stat.IsDirectory():
            return int(stat.size)
        total = 0
        for name in module.ReadDirRecursive(path) or []:
            found = module.VSIStatL(f"{path}/{name}")
            if found is not None and not found.IsDirectory():
                total += int(found.size)
        return total


def files_of(path: str) -> dict[str, int]:
    """Name -> bytes of the files inside a folder."""
    module = gdal()
    out = {}
    with quiet():
        for name in module.ReadDirRecursive(path) or []:
            found = module.VSIStatL(f"{path}/{name}")
            if found is not None and not found.IsDirectory():
                out[name] = int(found.size)
    return out


def open_source(source: Any) -> tuple[Any, str, Any]:
    """Return ``(dataset, shown name, what keeps it open)`` of a source.

    The source is a path, ``GeoDatabase`` or GDAL dataset; a path is opened
    read-only as raster or vector data.
    """
    from kiv._algos.geo import error
    from kiv._algos.geo.base import gdal_argument
    from kiv._algos.geo.geodatabase import GeoDatabase

    module = gdal()
    if isinstance(source, GeoDatabase):
        handle = source.handle
        return handle, handle.GetDescription(), source
    if isinstance(source, module.Dataset):
        if source.this is None:
            raise ValueError("the source dataset is closed")
        return source, source.GetDescription(), source
    if isinstance(source, (str, bytes, os.PathLike)):
        path = gdal_argument(os.fsdecode(os.fspath(source)))
        if not path:
            raise ValueError("an empty path names no source")
        with quiet() as log:
            try:
                handle = module.OpenEx(path, OF_RASTER | OF_VECTOR | OF_VERBOSE_ERROR)
            except RuntimeError:  # the binding's exceptions mode
                handle = None
        if handle is None:
            failed = log.failure()
            why = str(failed) if failed else "GDAL gave no reason"
            raise error.GDALError(
                f"cannot open the source {path}: {why}",
                failed.err_no if failed else None,
                3,
            )
        return handle, path, handle
    raise TypeError(
        "source must be a path, a GeoDatabase or a GDAL dataset, not "
        + type(source).__name__
    )


def driver_items(name: str) -> tuple[str, Any, dict[str, str]]:
    """``(short name, GDAL driver, metadata)`` of a registered driver (any case)."""
    from kiv._algos.geo import driver as module

    if not isinstance(name, str):
        d = name
        if not hasattr(d, "name"):
            raise TypeError(
                "driver must be a short name or a driver object, not "
                + type(name).__name__
            )
        short = d.name
    else:
        short = module.DriveStatistics()[name].name  # FormatError when unknown
    handle = gdal().GetDriverByName(short)
    if handle is None:
        raise ValueError(f"the driver {short} is no longer registered with GDAL")
    return short, handle, dict(handle.GetMetadata_Dict() or {})


def yes(items: dict[str, str], key: str) -> bool:
    return (items.get(key) or "").upper() == "YES"


def extension(items: dict[str, str]) -> str:
    listed = (items.get("DMD_EXTENSIONS") or items.get("DMD_EXTENSION") or "").split()
    return listed[0] if listed else ""
