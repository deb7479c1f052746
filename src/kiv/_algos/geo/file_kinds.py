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
- A text that is no file on disk is searched for files it names in one of GDAL's
  syntaxes (``GPKG:/x/a.gpkg:t``, ``GTIFF_DIR:1:/x/a.tif``, ``NETCDF:"/x/a.nc":v``,
  Interlis' ``/x/a.itf,model.ili``...): each part between ``:``, ``,`` and double
  quotes that exists on disk is checked as a source of its own (with ``os.lstat``
  first, which never waits); network paths among them are never looked at.
- Anything else passes: regular files, folders, paths that do not exist,
  connection texts, memory and network paths.

``refuse_special_file`` raises ``ValueError`` saying why; ``refusal`` gives that
text, or None.
"""

from __future__ import annotations

import os
import stat

from kiv._algos.geo.gateway import binding, fold

__all__ = ["existing_part", "local_file", "refusal", "refuse_special_file"]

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
    return existing_part(path)


def existing_part(path: str) -> str | None:
    """The longest leading part of a local path that exists (the path itself when
    it does); None when no part does.
    """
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
        if alone and not path.startswith("/vsi") and not os.path.lexists(path):
            _refuse_named_within(path, alone=True)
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
            _refuse_named_within(path)
            return
        _refuse_mode(path, path, mode)
        is_folder = stat.S_ISDIR(mode)
    else:
        mode, beside = found
        if mode is None:  # no such file: GDAL says so, unless the text names one
            _refuse_named_within(path)
            return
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


# GDAL's syntaxes that name a file within a text: a subdataset ("GPKG:/x/a.gpkg:t",
# "GTIFF_DIR:1:/x/a.tif", 'NETCDF:"/x/a.nc":v', 'HDF5:"/x/a.h5"://v',
# "JPEG_SUBFILE:0,10,/x/a.jpg"), a driver's prefix ("SQLITE:/x/a.db"), Interlis'
# "/x/a.itf,model.ili". Rather than a list of drivers (each release adds some), every
# part of the text between GDAL's separators (":" and ",", or double quotes) that
# exists on disk is checked, so a file whose own name holds a separator is found too.
_MOST_JOINED = 4  # most separated parts taken together as one file name
_MOST_NAMES = 256  # most names looked at in one text
_KEYWORD = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")


def _ranges(parts: list[str], sep: str) -> list[str]:
    """The texts of up to ``_MOST_JOINED`` consecutive parts, joined again."""
    found = []
    for start in range(len(parts)):
        for end in range(start + 1, min(len(parts), start + _MOST_JOINED) + 1):
            found.append(sep.join(parts[start:end]))
    return found


def _named_within(path: str) -> list[str]:
    """The names of files a text might give GDAL within its syntax, the whole text
    left out: each quoted part, and the parts between ``:`` and ``,``.
    """
    names: list[str] = []
    quoted = path.split('"')[1::2]
    names.extend(quoted)
    colon_parts = path.split(":")
    if len(colon_parts) > 1:
        head = colon_parts[0]
        # A leading word ("GPKG", "NETCDF") is the syntax's own keyword, no file.
        if head and all(c in _KEYWORD for c in head):
            colon_parts = colon_parts[1:]
    for candidate in _ranges(colon_parts, ":") if ":" in path else [path]:
        names.append(candidate)
        if "," in candidate:
            names.extend(_ranges(candidate.split(","), ","))
    seen = {path}
    unique = []
    for name in names:
        name = name.strip('"')
        if not name or name in seen or "\0" in name:
            continue
        if "://" in name or name.startswith("//"):  # a network path: never looked at
            continue
        seen.add(name)
        unique.append(name)
        if len(unique) >= _MOST_NAMES:
            break
    return unique


def _refuse_named_within(path: str, alone: bool = False) -> None:
    """Refuse a text that names, in one of GDAL's syntaxes, a file GDAL could wait
    on (``refuse_special_file``, with the text's own name in the message).
    """
    if ":" not in path and "," not in path and '"' not in path:
        return
    for name in _named_within(path):
        if not name.startswith("/vsi"):
            try:
                os.lstat(name)
            except (OSError, ValueError):
                continue  # not on disk (lstat never waits, nor follows a link)
        try:
            refuse_special_file(name, alone=alone)
        except ValueError as exc:
            said = str(exc)
            if said.startswith(name + " "):
                said = f"{path} reads {name}, which {said[len(name) + 1 :]}"
            else:
                said = f"{path} reads {name}: {said}"
            raise ValueError(said) from None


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
