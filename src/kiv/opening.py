"""Opening datasets: ``open`` finds the format as GDAL does and returns a GeoDatabase.

>>> import kiv
>>> with kiv.open("roads.gpkg") as ds:
...     roads = ds.layer("roads")
...     print(roads.GetFeatureCount())
>>> ds = kiv.open("dem.tif", driver="GTiff", options={"NUM_THREADS": "ALL_CPUS"})

A dataset opens read-only unless ``update=True`` is given. Only regular files and
folders are opened: a named pipe, a device or a socket (or one beside the file, or in
the folder, that GDAL may read with it) is refused before GDAL reads anything.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any

from kiv._algos.geo.gateway import OF_READONLY, OF_UPDATE

__all__ = ["open"]


def open(  # noqa: A001 - kiv.open, as GDAL and Python name it
    path: str | os.PathLike,
    *,
    driver: Any = None,
    update: bool = False,
    options: Mapping[str, Any] | Sequence[str] | None = None,
):
    """Open a dataset (raster, vector or both) with GDAL.

    Parameters
    ----------
    path : str or os.PathLike
        A file, a folder (a folder of Shapefiles, a FileGDB), a GDAL virtual path
        (``/vsizip/a.zip/b.shp``) or a connection text (``PG:dbname=...``).
    driver : str or driver object, optional
        ``None`` lets GDAL find the format among all its drivers, as its tools do;
        a short name in any case, or a ``Driver`` / ``RasterDriver`` /
        ``VectorDriver``, tries that driver alone.
    update : bool, default False
        Open for writing. Where the source cannot be written (an archive, a
        driver that only reads, a file this process may not write) it opens
        read-only all the same, as ``GeoDatabase.writable`` tells; a file only the
        system's permissions keep from being written gives a ``GDALWarning``.
    options : Mapping or list of str, optional
        Open options, a mapping or GDAL's ``["NAME=VALUE", ...]``. With a driver
        named they are checked first with ``kiv.options.validate(driver, "open",
        ...)``; without one GDAL itself warns about those the driver it finds
        does not take. When ``None`` and a driver is named: its chosen open
        options (a driver object's ``set_open_options``, the configured defaults).

    Returns
    -------
    GeoDatabase
        The open dataset; ``layer(...)`` gives its vector layers, ``handle`` GDAL's
        dataset. Close it (or use ``with``) to let the file go.

    Raises
    ------
    error.GDALError
        GDAL cannot open it (missing, of no format it knows, or not of the named
        driver's); the message is GDAL's.
    kiv.options.OptionError
        Open options the named driver would not take: every problem at once.
    ValueError
        A named pipe, a device or a socket, or a file or folder that has one
        beside it or in it; a malformed option list; a path holding NUL.
    kiv.errors.FormatError
        No driver of that name is registered.
    TypeError
        An argument of the wrong type.
    """
    from kiv._algos.geo import gateway
    from kiv._algos.geo.geodatabase import open_file
    from kiv._algos.geo.option_lists import option_mapping

    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
    if not isinstance(update, bool):
        raise TypeError(f"update must be True or False, not {type(update).__name__}")
    given = None if options is None else option_mapping(options)
    drivers = None
    if driver is not None:
        from kiv._algos.geo.option_check import validate

        d = gateway.find_driver(driver)
        drivers = [gateway.driver_name(d)]
        if given is None:
            given = dict(d.open_options)  # already checked when they were chosen
        elif given:
            given = validate(d, "open", **dict(given)).options
    # No kind of data is named, so GDAL tries every kind it tries by default
    # (raster, vector, networks), as its own tools do.
    flags = OF_UPDATE if update else OF_READONLY
    return open_file(path, flags, drivers, given or None)
