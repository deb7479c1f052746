"""The drivers that fit a path: those that identify a file, or that would write it.

``which(path)`` answers the way GDAL and its tools do:

- An existing path is identified by every registered driver in turn, GDAL's own pick
  first, and each driver that identifies it is asked to open it as a raster and as a
  vector: its ``kinds`` are those it opens the file as.
- Only regular files and folders are opened. A named pipe, a device or a socket is
  answered from its type alone (GDAL would wait on a pipe for ever), and so is a file
  beside which, or a folder in which, such an entry would be read as a sidecar.
- A network path (``/vsicurl/``, ``/vsis3/``, ...) is read with GDAL's own time limits
  set short for the call (``NETWORK_SETTINGS``; a setting already given is kept), and
  what GDAL says about it becomes part of the answer, never a line on stderr.
- A new path gets the drivers GDAL's tools would write: those that list the extension
  after the last dot of its file name (``.shp.zip`` and ``.gpkg.zip`` count as one), or
  whose connection prefix (``PG:``) it starts with, raster and vector apart, in registry
  order, netCDF before GMT. Where GDAL has ``GDALGetOutputDriversForDatasetName``
  (3.9 on) its answer is taken as it is. A path without an extension gets what the
  tools write there: GTiff for ``gdal_translate``, ESRI Shapefile for ``ogr2ogr``.
"""

from __future__ import annotations

import contextlib
import os
import re
from collections.abc import Iterator, Mapping
from typing import Any

from kiv._algos.geo.file_kinds import existing_part, local_file, refusal
from kiv._algos.geo.gateway import (
    OF_RASTER,
    OF_READONLY,
    OF_VECTOR,
    ErrorCapture,
    fold,
    is_true,
    registered,
)

__all__ = ["NETWORK_SETTINGS", "TOOL_DEFAULTS", "which", "writers"]

# GDAL's time limits and retries for one which() on a network path, in seconds.
NETWORK_SETTINGS = {
    "GDAL_HTTP_CONNECTTIMEOUT": "5",
    "GDAL_HTTP_TIMEOUT": "10",
    "GDAL_HTTP_MAX_RETRY": "0",
    "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
}
# GDAL's virtual file systems that reach the network, and plain URLs (which GDAL
# reads through /vsicurl/).
_NETWORK = re.compile(
    r"/vsi(curl|s3|gs|az|adls|oss|swift|webhdfs|hdfs)(_streaming)?/|^[a-z]+://",
    re.I,
)
# What GDAL's tools write where no driver is named and the path has no extension.
TOOL_DEFAULTS = {
    "raster": ("GTiff", "gdal_translate"),
    "vector": ("ESRI Shapefile", "ogr2ogr"),
}
# Drivers GDAL documents as writing a folder that list no extension: the tools never
# pick them from a path.
_FOLDER_WRITERS = ("Zarr", "TileDB")
_NO_DRIVER = "(no such driver)"


# --- what may be read --------------------------------------------------------------


def _readable_part(path: str) -> str | None:
    """The local file or folder GDAL reads for a path (``/vsizip/a.zip/b.tif``
    reads ``a.zip``), or, for a new local path, its longest leading part that
    exists; None for another file system.
    """
    local = local_file(path)
    if local is None or local != path:
        return local
    return existing_part(path)


def _unreadable(path: str) -> OSError | None:
    """A local file or folder GDAL would be refused to read, as the error to raise."""
    local = _readable_part(path)
    if local is None or not os.path.exists(local):
        return None
    need = os.R_OK | (os.X_OK if os.path.isdir(local) else 0)
    if os.access(local, need):
        return None
    what = "folder" if os.path.isdir(local) else "file"
    return PermissionError(
        f"{local}: this {what} cannot be read (permission denied), so no driver "
        "can identify it"
    )


@contextlib.contextmanager
def _network(path: str) -> Iterator[bool]:
    """GDAL's network settings of ``NETWORK_SETTINGS`` for this thread, for a network
    path; a setting given by the user is kept. Yields whether the path is one.
    """
    if not _NETWORK.search(path):
        yield False
        return
    from osgeo import gdal

    saved = {}
    for key, value in NETWORK_SETTINGS.items():
        if gdal.GetConfigOption(key) is None:
            saved[key] = gdal.GetThreadLocalConfigOption(key)
            gdal.SetThreadLocalConfigOption(key, value)
    try:
        yield True
    finally:
        for key, value in saved.items():
            gdal.SetThreadLocalConfigOption(key, value)


def _said(records) -> list[str]:
    """GDAL's messages, each once, in the order said."""
    return list(dict.fromkeys(" ".join(m.split()) for _, _, m in records if m.strip()))


# --- existing paths ---------------------------------------------------------------


# What GDAL says of a network file that the server says it does not have.
_MISSING = re.compile(r"\b(404|does not exist|no such file|not found)\b", re.I)


def _reader(path: str) -> str:
    """The path GDAL reads: a plain URL (``http://...``) through ``/vsicurl/``, as
    GDAL's open does when no driver takes the URL itself.
    """
    if re.match(r"(https?|ftp)://", path, re.I):
        return "/vsicurl/" + path
    return path


def _exists(path: str, network: bool) -> bool:
    """Whether the path exists. On a network file system a failure to read it is
    ``ConnectionError`` (GDAL's words, or that there was no answer), unless GDAL
    says the server does not have the file: then it is a new path.
    """
    path = _reader(path) if network else path
    if not path.startswith("/vsi"):
        return os.path.lexists(path)
    from osgeo import gdal

    with ErrorCapture() as capture:
        if network:
            gdal.VSIErrorReset()
        found = gdal.VSIStatL(path) is not None
    said = _said(capture.records)
    if not found and network:
        # Later GDALs say why a network file system failed only in its own error
        # state (a CURL error), not as a message.
        vsi = " ".join(str(gdal.VSIGetLastErrorMsg() or "").split())
        if vsi and vsi not in said:
            said.append(vsi)
        if said and all(_MISSING.search(m) for m in said):
            return False
        why = "; ".join(said) or (
            "no answer (the server could not be reached, or did not answer within "
            "GDAL's time limits, kiv.paths.NETWORK_SETTINGS)"
        )
        raise ConnectionError(f"GDAL cannot read {path}: {why}")
    return found


def _listed(items: Mapping[str, str]) -> list[str]:
    """The extensions a driver lists."""
    return (items.get("DMD_EXTENSIONS") or items.get("DMD_EXTENSION") or "").split()


def _opens(path: str, flags: int, name: str) -> str | None:
    """None when the driver opens the path with these flags, else GDAL's reason."""
    from osgeo import _gdal

    with ErrorCapture() as capture:
        try:
            ds = _gdal.OpenEx(path, flags, [name])  # the wrapper warns (GDAL 3.9 on)
        except RuntimeError:  # the binding's exceptions mode
            ds = None
        opened = ds is not None
        ds = None  # closed here, its messages captured
    if opened:
        return None
    return "; ".join(_said(capture.records)) or "it does not open it"


def _identified(path: str):
    """GDAL's own pick, every driver that identifies the path (pick first), notes."""
    from osgeo import gdal

    def identify(names=None):
        # A driver asked alone may take any file (GDAL lets the only allowed driver
        # force its way, e.g. OGCAPI from 3.10 on); a second name that matches no
        # driver keeps the question "does this driver recognise the file?".
        restrict = {} if names is None else {"allowed_drivers": [*names, _NO_DRIVER]}
        try:
            found = gdal.IdentifyDriverEx(path, 0, **restrict)
        except RuntimeError:  # the binding's exceptions mode
            return None
        return found.ShortName if found is not None else None

    kinds = (("raster", OF_RASTER), ("vector", OF_VECTOR))
    found: list[dict[str, Any]] = []
    with ErrorCapture():
        pick = identify()
        names = [name for name, items in registered() if identify([name]) == name]
    if pick is not None and pick not in names:
        names.insert(0, pick)
    names.sort(key=lambda name: name != pick)
    notes = []
    items_of = {name: items for name, items in registered()}
    for name in names:
        items = items_of.get(name, {})
        taken = []
        reasons = []
        for kind, bit in kinds:
            if not is_true(items.get(f"DCAP_{kind.upper()}")):
                continue
            why = _opens(path, OF_READONLY | bit, name)
            if why is None:
                taken.append(kind)
            else:
                reasons.append(why)
        found.append({"name": name, "kinds": taken})
        if reasons and not taken:
            notes.append(f"{name} identifies it but does not open it: {reasons[0]}")
    return pick, found, notes


def _archive_hint(path: str) -> list[str]:
    """For an archive GDAL reads inside: the datasets in it, by listed extension."""
    folded = fold(path)
    archives = ((".zip", "/vsizip/"), (".tar", "/vsitar/"), (".tgz", "/vsitar/"))
    for ending, fs in archives:
        if folded.endswith(ending) and not folded.startswith(fs):
            break
    else:
        return []
    from osgeo import gdal

    listed = set()
    for _, items in registered():
        listed.update(fold(t) for t in _listed(items))
    inside = fs + path
    with ErrorCapture():
        try:
            whole = gdal.IdentifyDriverEx(inside, 0)
        except RuntimeError:  # the binding's exceptions mode
            whole = None
    if whole is not None:  # the archive is a dataset GDAL opens as a whole
        return [
            f"{path} is an archive; GDAL reads it as one dataset through {fs}: "
            f"try {inside} ({whole.ShortName})"
        ]
    with ErrorCapture():
        entries = gdal.ReadDirRecursive(inside) or []
    datasets = [e for e in entries if fold(_extension(e)) in listed]
    if not datasets:
        return []
    more = f" (and {len(datasets) - 1} more)" if len(datasets) > 1 else ""
    return [
        f"{path} is an archive; GDAL reads the datasets in it through {fs}: try "
        f"{inside}/{datasets[0]}{more}"
    ]


# --- new paths --------------------------------------------------------------------


def _extension(path: str) -> str:
    """The extension GDAL's tools choose a driver by: after the last dot of the file
    name, none when that dot starts the name (``CPLGetExtension``: ``.hidden`` has
    no extension); ``shp.zip`` and ``gpkg.zip`` are one.
    """
    name = re.split(r"[/\\]", path)[-1]
    stem, dot, ext = name.rpartition(".")
    if not dot or not stem:  # no dot, or only one that starts the name (.hidden)
        return ""
    if fold(ext) == "zip":
        for special in ("shp", "gpkg"):
            if fold(stem).endswith("." + special):
                return f"{stem.rpartition('.')[2]}.{ext}"
    return ext


def _gdal_writers(path: str, kind: str) -> list[str] | None:
    """GDAL's own list of output drivers for the path (3.9 on), or None."""
    from osgeo import gdal

    ask = getattr(gdal, "GetOutputDriversForDatasetName", None)
    if ask is None:
        return None
    bit = OF_RASTER if kind == "raster" else OF_VECTOR
    with ErrorCapture():
        try:
            found = ask(path, bit)
        except (RuntimeError, TypeError):
            return None
    return [f if isinstance(f, str) else f.ShortName for f in found or ()]


def writers(path: str) -> dict[str, Any]:
    """The drivers that write a new path, by extension or connection prefix, by kind.

    ``{"extension", "prefixes", "raster": {...}, "vector": {...}}``, as ``which``
    gives them for a new path (see there), without its notes.
    """
    ext = _extension(path)
    folded_ext = fold(ext)
    folded_path = fold(path)
    prefixes: list[str] = []
    lists: dict[str, list[tuple[str, bool]]] = {"raster": [], "vector": []}
    caps: dict[str, bool] = {}
    for name, items in registered():
        create = is_true(items.get("DCAP_CREATE"))
        if not (create or is_true(items.get("DCAP_CREATECOPY"))):
            continue
        caps[name] = create
        tokens = _listed(items)
        prefix = items.get("DMD_CONNECTION_PREFIX")
        if ext and any(fold(t) == folded_ext for t in tokens):
            pass
        elif prefix and folded_path.startswith(fold(prefix)):
            if prefix not in prefixes:
                prefixes.append(prefix)
        else:
            continue
        for kind in lists:
            if is_true(items.get(f"DCAP_{kind.upper()}")):
                lists[kind].append((name, create))
    out: dict[str, Any] = {"extension": ext, "prefixes": prefixes}
    for kind, found in lists.items():
        names = [name for name, _ in found]
        # GMT is registered before netCDF to open files, but GDAL writes .nc files
        # with netCDF.
        if folded_ext == "nc" and [fold(n) for n in names[:2]] == ["gmt", "netcdf"]:
            found[:2] = found[1::-1]
        own = _gdal_writers(path, kind)
        if own is not None:
            found = [(name, caps.get(name, False)) for name in own]
        if not found and not ext and not prefixes:
            default = TOOL_DEFAULTS[kind][0]
            if default in caps:
                found = [(default, caps[default])]
        out[kind] = {
            "pick": found[0][0] if found else None,
            "create": [name for name, create in found if create],
            "copy_only": [name for name, create in found if not create],
        }
    return out


def _new_path_notes(path: str, writers: Mapping[str, Any]) -> list[str]:
    """Hints for a new path: no extension, a missing folder."""
    notes = []
    if not writers["extension"] and not writers["prefixes"]:
        told = [
            f"{TOOL_DEFAULTS[kind][1]} writes {writers[kind]['pick']}"
            for kind in ("raster", "vector")
            if writers[kind]["pick"] == TOOL_DEFAULTS[kind][0]
        ]
        if told:
            notes.append(
                f"{path} has no extension: {' and '.join(told)} there unless told "
                "another format (-of, -f)"
            )
        if writers["vector"]["pick"] == "ESRI Shapefile":
            notes.append(
                "ESRI Shapefile writes a folder at a path without an extension, one "
                ".shp file per layer in it"
            )
        names = {name for name, _ in registered()}
        folders = [name for name in _FOLDER_WRITERS if name in names]
        if folders:
            notes.append(
                f"{', '.join(folders)} {'writes' if len(folders) == 1 else 'write'} "
                "a folder and lists no extension: GDAL's tools take it only when "
                "named (-of)"
            )
    local = not path.startswith("/vsi") and not _NETWORK.search(path)
    if local and not writers["prefixes"]:
        parent = os.path.dirname(path.rstrip("/")) or "."
        if not os.path.isdir(parent):
            what = "is not a folder" if os.path.lexists(parent) else "does not exist"
            notes.append(
                f"{parent} {what}: GDAL makes no folders, so writing {path} fails"
            )
    return notes


def _advice(path: str, writers: Mapping[str, Any]) -> list[str]:
    """What ``RasterDriver().create`` / ``VectorDriver().create`` would do here."""
    from kiv._algos.geo import driver as module

    notes = []
    for kind, cls, args in (
        ("raster", module.RasterDriver, ", ..."),
        ("vector", module.VectorDriver, ""),
    ):
        found = writers[kind]
        if found["pick"] is None:
            continue
        default = cls().name
        call = f"{cls.__name__}().create({path!r}{args})"
        if found["create"] and found["create"][0] == default == found["pick"]:
            continue
        if found["create"]:
            chosen = found["create"][0]
            if chosen == default:
                line = f"{call} writes {default}, which creates such files"
            else:
                line = (
                    f"{call} would write {default} (its default driver), not "
                    f"{chosen}: pass {cls.__name__}({chosen!r})"
                )
            if found["pick"] != chosen:
                line += (
                    f"; GDAL's tools would pick {found['pick']}, which writes only "
                    "by copying"
                )
        else:
            copiers = found["copy_only"]
            verb = "writes" if len(copiers) == 1 else "write"
            line = (
                f"{call} would write {default} (its default driver); no driver "
                f"creates such files directly: {', '.join(copiers)} {verb} them only "
                "by copying (GDAL's CreateCopy)"
            )
        notes.append(line)
    return notes


def which(path: str | os.PathLike[str], /) -> dict[str, Any]:
    """Tell which drivers fit a path: those that identify it, or that write it.

    Parameters
    ----------
    path : str or path-like
        A file (or folder, or GDAL virtual path) that exists, or a new one:
        GDAL's tools choose a driver for a new file by its extension, or by a
        connection prefix such as ``PG:``.

    Returns
    -------
    dict
        For an existing path: ``{"path", "exists": True, "pick", "identified":
        [{"name", "kinds"}], "notes"}``: ``pick`` is the driver GDAL itself
        identifies it with (None if none does), first in ``identified``, then
        every other driver that also identifies it, in registry order; ``kinds``
        are those of ``"raster"``/``"vector"`` it opens the file as. A path that is
        no regular file or folder (a named pipe, a device, also behind
        ``/vsigzip/`` or named by a ``/vsisparse/`` file) is not opened: nothing
        identifies it, and ``"refused"`` (otherwise None) and a note say why.

        For a new path: ``{"path", "exists": False, "extension", "prefixes",
        "raster": {...}, "vector": {...}, "notes"}``; ``extension`` is the one
        GDAL's tools go by (empty when there is none), ``prefixes`` the connection
        prefixes the path starts with; each kind maps ``"pick"`` (the driver GDAL's
        tools would take), ``"create"`` (drivers that create such files) and
        ``"copy_only"`` (drivers that write them only by copying), in registry
        order. ``notes`` say what ``RasterDriver().create`` and
        ``VectorDriver().create`` would write there, which driver to pass, and
        what else matters (no extension, a missing folder, GDAL's own messages).

    Raises
    ------
    ValueError
        The path is empty, or holds a NUL character.
    ConnectionError
        GDAL cannot read a network path (``/vsicurl/...``, or a plain URL, which
        GDAL reads through ``/vsicurl/``): the message is GDAL's, or says that no
        answer came. Only a server's own "no such file" makes it a new path.
    PermissionError
        The file or folder (or the archive it is in) may not be read.
    """
    text = os.fsdecode(os.fspath(path))
    if not text:
        raise ValueError("an empty path names no file")
    if "\0" in text:
        raise ValueError(f"a path holding a NUL character names no file: {text!r}")
    # The file's type is read before GDAL reads anything: even a stat through
    # /vsigzip/ or /vsisparse/ reads the file, and would wait on a named pipe.
    refused = refusal(text)
    if refused is not None:
        return {
            "path": text,
            "exists": True,
            "pick": None,
            "identified": [],
            "notes": [refused],
            "refused": refused,
        }
    unreadable = _unreadable(text)
    if unreadable is not None:
        raise unreadable
    with _network(text) as network:
        if _exists(text, network):
            reader = _reader(text) if network else text
            pick, found, notes = _identified(reader)
            if reader != text:
                notes.insert(0, f"GDAL reads {text} through /vsicurl/: {reader}")
            if not found:
                notes += _archive_hint(text)
            return {
                "path": text,
                "exists": True,
                "pick": pick,
                "identified": found,
                "notes": notes,
                "refused": None,
            }
        found_writers = writers(text)
    notes = _new_path_notes(text, found_writers) + _advice(text, found_writers)
    return {"path": text, "exists": False, **found_writers, "notes": notes}
