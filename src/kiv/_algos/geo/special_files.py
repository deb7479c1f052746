"""What GDAL must not be let open: named pipes, devices, sockets, and what reads them.

GDAL waits for ever reading a named pipe that nobody writes, and a device may never
end. Only regular files and folders are opened: the one rule of the package, for
opening a dataset (``open_file``, ``kiv.open``, every driver's ``open``), for
identifying one (``which``) and for a copy's source, checked before GDAL reads
anything.

- A source that is a named pipe, a device or a socket is refused.
- For ``/vsizip/``, ``/vsigzip/``, ``/vsitar/`` and the other file systems that read
  a local file, that file is checked (with ``os.stat``, which never waits on a
  pipe); the files a ``/vsisparse/`` file names as its regions' sources are checked
  as sources of their own.
- A file beside which (a sidecar sharing its stem, such as a Shapefile's ``.prj`` or
  a GeoTIFF's ``.tfw``), or a folder in which, such an entry would be read with the
  dataset is refused too. A folder larger than GDAL's own limit for listing one on
  open (``GDAL_READDIR_LIMIT_ON_OPEN``, 1000 entries) is not listed whole.
- Anything else passes: regular files, folders, paths that do not exist,
  connection texts, memory and network paths.

``refuse_special_file`` raises ``ValueError`` saying why; ``refusal`` gives that
text, or None.
"""

from __future__ import annotations

import os
import stat

from kiv._algos.geo.gateway import binding, fold

__all__ = ["local_file", "refusal", "refuse_special_file"]

_SPECIAL_KINDS = (
    (stat.S_ISFIFO, "a named pipe (FIFO)"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)
# GDAL's file systems that read a local file (an archive, a part of a file): that
# file is checked.
_WRAPPERS = (
    "/vsicached?/",
    "/vsizip/",
    "/vsigzip/",
    "/vsitar/",
    "/vsi7z/",
    "/vsirar/",
    "/vsisubfile/",
    "/vsicrypt/",
    "/vsisparse/",
)
_WHY = "only regular files and folders are opened (GDAL could wait on it for ever)"


def _special_kind(mode: int) -> str | None:
    """Name what a file of this mode is, when neither a regular file nor a folder."""
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    for test, words in _SPECIAL_KINDS:
        if test(mode):
            return words
    return "neither a regular file nor a folder"


def local_file(path: str) -> str | None:
    """Find the local file or folder GDAL reads for ``path``.

    That is the path itself, or for ``/vsizip/a.zip/b.tif`` and the like the longest
    leading part of the inner path that exists; None for memory, network and other
    virtual paths.
    """
    if not path.startswith("/vsi"):
        return path
    while path.startswith("/vsi"):
        prefix = next((p for p in _WRAPPERS if path.startswith(p)), None)
        if prefix is None:
            return None
        path = path[len(prefix) :]
        if prefix == "/vsisubfile/":  # /vsisubfile/OFFSET_SIZE,PATH
            path = path.partition(",")[2]
        elif prefix == "/vsicrypt/" and "file=" in path:  # key=...,file=PATH
            path = path.partition("file=")[2]
        if path.startswith("{"):  # /vsizip/{/a.zip}/b.tif
            path = path[1:].partition("}")[0]
    part = path
    while part and not os.path.lexists(part):
        head = os.path.dirname(part.rstrip("/"))
        if head == part:
            return None
        part = head
    return part or None


def _refuse_special_source(path: str, depth: int = 0, shown: str = "") -> None:
    """Refuse a source that is, or reads, neither a regular file nor a folder.

    Only the source itself (for a virtual path: the local file it reads) is looked
    at, with ``os.stat``; and the files a ``/vsisparse/`` file names as its
    regions' sources, as what the path ``shown`` reads.
    """
    try:
        local = local_file(path)
        if local is None:
            return
        mode = os.stat(local).st_mode
    except (OSError, ValueError):
        return  # GDAL says what is wrong with it
    _refuse_mode(shown or path, local, mode)
    if "/vsisparse/" in path and stat.S_ISREG(mode) and depth < _SPARSE_DEPTH:
        for source in _sparse_sources(local):
            _refuse_special_source(source, depth + 1, shown or path)


# A /vsisparse/ file is an XML text naming the files its regions are read from.
_SPARSE_MAX = 1024 * 1024
_SPARSE_DEPTH = 4


def _sparse_sources(local: str) -> list[str]:
    """The files a ``/vsisparse/`` file reads its regions from (GDAL reads them as it
    reads the file itself).
    """
    from kiv._algos.geo import xet

    try:
        with open(local, "rb") as f:
            text = f.read(_SPARSE_MAX)
        root = xet.fromstring(text.decode("utf-8", "replace"))
    except (OSError, xet.ParseError, ValueError):
        return []  # GDAL says what is wrong with it
    folder = os.path.dirname(local)
    found = []
    for element in root.iter():
        if element.tag not in ("Filename", "SourceFilename") or not element.text:
            continue
        name = element.text.strip()
        if element.get("relative") == "1" or element.get("relativeToVRT") == "1":
            name = os.path.join(folder, name)
        found.append(name)
    return found


def _refuse_mode(path: str, local: str, mode: int) -> None:
    what = _special_kind(mode)
    if what is not None:
        whose = path if local == path else f"{path} reads {local}, which"
        raise ValueError(f"{whose} is {what}: {_WHY}")


def refusal(path: str) -> str | None:
    """Why GDAL must not open ``path`` (``refuse_special_file``), or None."""
    try:
        refuse_special_file(path)
    except ValueError as exc:
        return str(exc)
    return None


def refuse_special_file(path: str | os.PathLike, *, alone: bool = False) -> None:
    """Refuse to let GDAL open what it could wait on for ever.

    Raises ``ValueError`` when ``path`` is a named pipe, a device or a socket, or
    reads one through ``/vsizip/``, ``/vsigzip/`` and the like (the local file is
    checked with ``os.stat``, which never waits), or when a folder holds such an
    entry, or a file has one beside it sharing its stem (a sidecar GDAL may read
    with it: ``a.prj`` beside ``a.shp``). Anything else passes: regular files,
    folders, paths that do not exist, connection texts, memory and network paths.
    A folder larger than GDAL's own limit for listing one on open
    (``GDAL_READDIR_LIMIT_ON_OPEN``, 1000 entries) is not listed whole.

    ``alone``: the path itself is checked (for a virtual path, the local file it
    reads), not what is beside it or in it: for a text GDAL reads as a file when
    it names one (a spatial reference).

    ``open_file`` makes this check itself; it is here for callers that open a
    source some other way (a copy's source).
    """
    if type(path) is not str:
        if isinstance(path, os.PathLike):
            path = os.fsdecode(os.fspath(path))
        if not isinstance(path, str):
            kind = type(path).__name__
            raise TypeError(f"path must be a str or os.PathLike, not {kind}")
    if alone or path.startswith("/vsi"):
        _refuse_special_source(path)  # for a virtual path: the file it reads
        return
    # One listing of the folder tells what the file is and what is beside it.
    cut = path.rstrip("/")
    slash = cut.rfind("/")
    name = cut[slash + 1 :]
    folder = cut[:slash] if slash > 0 else ("/" if slash == 0 else ".")
    listed = name and name != "." and name != ".."
    found = _special_entry(folder, name) if listed else None
    if found is None:  # not listed (a large folder, "/", "."): the file alone
        try:
            mode = os.stat(path).st_mode
        except (OSError, ValueError):
            return
        _refuse_mode(path, path, mode)
        is_folder = stat.S_ISDIR(mode)
    else:
        mode, beside = found
        if mode is None:
            return  # no such file: GDAL says so
        _refuse_mode(path, path, mode)
        is_folder = stat.S_ISDIR(mode)
        if beside is not None and not is_folder:
            entry, what = beside
            raise ValueError(
                f"{path} has {what} beside it ({entry}), which GDAL may read with "
                f"it: {_WHY}"
            )
    if is_folder:
        inside = _special_entry(path, None)
        if inside is not None and inside[1] is not None:
            entry, what = inside[1]
            raise ValueError(
                f"{path} has {what} in it ({entry}), which GDAL may read with it: "
                f"{_WHY}"
            )


def _special_entry(
    folder: str, name: str | None
) -> tuple[int | None, tuple[str, str] | None] | None:
    """List ``folder`` once: ``(mode of name, or None when it is not there; the
    first entry sharing its stem, or any entry when name is None, that is neither
    a regular file nor a folder, as (entry, what it is), or None)``. None when the
    folder cannot be listed, or is larger than GDAL lists on open.
    """
    stem = None if name is None else fold(name.partition(".")[0] or name)
    mode = None
    beside = None
    limit = None  # GDAL's, read once the folder proves large
    try:
        with os.scandir(folder) as entries:
            for count, entry in enumerate(entries):
                if count >= _LIST_LIMIT:
                    if limit is None:
                        limit = _list_limit()
                    if 0 < limit <= count:
                        return None
                own = entry.name == name
                if not own and stem is not None:
                    if not fold(entry.name).startswith(stem):
                        continue
                try:
                    # The listing tells regular files and folders apart itself.
                    if entry.is_file():
                        kind = stat.S_IFREG
                    elif entry.is_dir():
                        kind = stat.S_IFDIR
                    else:
                        kind = entry.stat().st_mode
                except OSError:
                    continue  # a dangling link: GDAL finds nothing there
                if own:
                    mode = kind
                elif beside is None:
                    what = _special_kind(kind)
                    if what is not None:
                        beside = (entry.name, what)
    except (OSError, ValueError):
        return None
    return mode, beside


_LIST_LIMIT = 1000  # GDAL's default GDAL_READDIR_LIMIT_ON_OPEN


def _list_limit() -> int:
    """Most entries GDAL lists of a folder when it opens a file; 0 or less: all."""
    text = binding().GetConfigOption("GDAL_READDIR_LIMIT_ON_OPEN", None)
    try:
        return int(text) if text else _LIST_LIMIT
    except ValueError:
        return _LIST_LIMIT
