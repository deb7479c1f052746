"""Measured advice on the user's own data: which options to write it with.

``advise(source)`` tries candidate creation options on a sample of the source with
the GDAL installed here and ranks them for a goal::

    >>> import kiv
    >>> advice = kiv.advise("dem.tif", goal="size")
    >>> advice.best                              # doctest: +SKIP
    {'COMPRESS': 'ZSTD', 'TILED': 'YES', 'PREDICTOR': '3', 'ZSTD_LEVEL': 16}
    >>> kiv.copy("dem.tif", "dem_small.tif", "GTiff", options=advice.best)

Rasters: the candidates come from the installed driver's own option table (codecs,
predictors, levels, layouts; see ``kiv._advise.raster``) and are measured on windows
spread over the whole raster for size (bytes per pixel, and the predicted size of the
whole file), write and read speed (CPU time) and exactness (a bit-exact round trip,
else the largest absolute error). Vector data: the vector writers present, with their
spatial index on and off, measured on a sample of the features for size, speed and
what the format loses on this data (see ``kiv._advise.vector``).

A candidate GDAL refuses is listed with GDAL's reason. The sample is deterministic:
the same input gives the same sample. Everything is written in a folder of its own in
GDAL's memory file system and removed whatever happens (an error, a cancel, Ctrl-C).
"""

from __future__ import annotations

import math
import os
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from kiv._advise.advice import Advice
from kiv._advise.rows import GOALS, Candidate

__all__ = ["GOALS", "Advice", "Candidate", "advise"]

RASTER_DRIVER = "GTiff"
# The vector writers tried by default, where the installed GDAL has them.
VECTOR_DRIVERS = (
    "GPKG",
    "FlatGeobuf",
    "Parquet",
    "Arrow",
    "ESRI Shapefile",
    "GeoJSON",
    "GeoJSONSeq",
    "CSV",
)


# --- arguments --------------------------------------------------------------------


def _goal(goal: Any) -> str:
    if not isinstance(goal, str):
        raise TypeError(f"goal must be a str, not {type(goal).__name__}")
    key = goal.lower()
    if key not in GOALS:
        raise ValueError(f"unknown goal {goal!r}; expected one of {', '.join(GOALS)}")
    return key


def _max_error(value: Any) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"max_error must be a number, not {type(value).__name__}")
    value = float(value)
    if math.isnan(value) or value < 0:
        raise ValueError(f"max_error must be 0 or more, got {value}")
    return value


def _sample(value: Any) -> int | str | None:
    if value is None or value == "all":
        return value
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(
            f"sample must be a positive int, 'all' or None, not {type(value).__name__}"
        )
    if value <= 0:
        raise ValueError(f"sample must be positive, got {value}")
    return value


def _drivers(driver: Any, default: Sequence[str] | str) -> list[Any]:
    if driver is None:
        return [default] if isinstance(default, str) else list(default)
    if isinstance(driver, (list, tuple)):
        if not driver:
            raise ValueError("driver: an empty list names no driver")
        return list(driver)
    return [driver]


def _candidate_list(candidates: Any) -> list[tuple[Any, Mapping[str, Any]]] | None:
    """``[(driver or None, options)]`` of ``candidates=``, as given."""
    if candidates is None:
        return None
    if isinstance(candidates, (str, bytes)) or not isinstance(candidates, Sequence):
        raise TypeError(
            "candidates must be a list of option mappings (or of (driver, options) "
            f"pairs), not {type(candidates).__name__}"
        )
    out = []
    for item in candidates:
        if isinstance(item, Mapping):
            out.append((None, item))
        elif (
            isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], Mapping)
        ):
            out.append((item[0], item[1]))
        else:
            raise TypeError(
                "each candidate must be a mapping of options or a (driver, options) "
                f"pair, not {type(item).__name__}"
            )
    if not out:
        raise ValueError("candidates: an empty list leaves nothing to measure")
    return out


# --- the advice ---------------------------------------------------------------------


def advise(
    source: Any,
    driver: Any = None,
    *,
    goal: str = "balanced",
    lossless: bool = True,
    max_error: float | None = None,
    candidates: Sequence[Any] | None = None,
    sample: int | str | None = None,
    progress: Callable[[float], Any] | None = None,
) -> Advice:
    """Measure candidate options on a sample of the source and rank them.

    Parameters
    ----------
    source : str, os.PathLike, GeoDatabase or osgeo.gdal.Dataset
        A raster or vector dataset (a path is opened read-only).
    driver : str, driver object or list of them, optional
        The format(s) to advise on. Rasters: GTiff by default (COG, GPKG and any
        other raster writer on request). Vector data: the vector writers present
        among GPKG, FlatGeobuf, Parquet, Arrow, ESRI Shapefile, GeoJSON,
        GeoJSONSeq and CSV.
    goal : str, default "balanced"
        What the ranking favours: ``"size"``, ``"read"``, ``"write"`` or
        ``"balanced"`` (see ``kiv._advise.rows``).
    lossless : bool, default True
        Only exact candidates (rasters: read back bit for bit; vector data: nothing
        lost) can be the pick. False admits the lossy ones too (JPEG, WEBP...).
    max_error : float, optional
        The largest absolute error allowed; admits lossy candidates within it (and
        LERC with that ``MAX_Z_ERROR``).
    candidates : list, optional
        Options to measure instead of the generated ones: mappings of creation
        options (vector: layer creation options) for ``driver``, or ``(driver,
        options)`` pairs. Each is checked first (``kiv.options.validate``).
    sample : int or "all", optional
        Rasters: the sample's size in bytes of pixels (512 KiB by default; a raster
        up to four times that is taken whole); vector data: the number of features
        (2000 by default). ``"all"`` takes the whole dataset.
    progress : callable, optional
        Called with the fraction done (0 to 1); returning False cancels.

    Returns
    -------
    Advice

    Raises
    ------
    kiv.errors.GDALError
        The source cannot be opened or read.
    kiv.errors.OptionError
        A given candidate has options the driver would not take.
    kiv.errors.FormatError
        No driver of that name.
    ValueError
        An empty raster or layer, a driver that cannot write that kind of data, a
        bad goal or a negative ``max_error``.
    kiv.errors.CopyCancelled
        ``progress`` returned False; nothing was left behind.
    KeyboardInterrupt
        Ctrl-C, once everything the advice made is removed.
    """
    import time

    from kiv._advise import common

    started = time.perf_counter()
    goal = _goal(goal)
    max_error = _max_error(max_error)
    if not isinstance(lossless, bool):
        raise TypeError(f"lossless must be a bool, not {type(lossless).__name__}")
    sample = _sample(sample)
    given = _candidate_list(candidates)
    guard = common.Guard(progress)
    dataset, name, keep = common.open_source(source)
    try:
        is_raster = dataset.RasterCount > 0 and dataset.RasterXSize > 0
        layers = dataset.GetLayerCount()
        if not is_raster and not layers:
            if dataset.RasterCount or dataset.RasterXSize or dataset.RasterYSize:
                raise ValueError(f"{name}: the raster is empty (no pixels or no bands)")
            raise ValueError(f"{name} holds neither raster bands nor vector layers")
        if is_raster:
            from kiv._advise import raster_run as run

            drivers = _drivers(driver, RASTER_DRIVER)
        else:
            from kiv._advise import vector as run  # type: ignore[no-redef]

            drivers = _drivers(driver, VECTOR_DRIVERS)
        result = run.advise(
            dataset,
            name,
            drivers,
            goal=goal,
            lossless=lossless,
            max_error=max_error,
            given=given,
            sample=sample,
            guard=guard,
            explicit=driver is not None,
        )
    finally:
        del keep
    result.seconds = time.perf_counter() - started
    return result


class _Module(type(os)):
    """The module ``kiv.advise``, callable as the function ``advise``.

    Importing ``kiv.advise`` by name makes the package's attribute ``advise`` this
    module (Python's import sets it), so the module is what ``kiv.advise`` names
    in every case: calling it calls ``advise``, and its attribute ``advise`` is the
    module itself (``from kiv.advise import advise`` and ``kiv.advise`` are one
    object).
    """

    def __call__(self, *args: Any, **kwargs: Any) -> Advice:
        return _advise(*args, **kwargs)


def _make_callable() -> None:
    import inspect
    import sys

    module = sys.modules[__name__]
    module.__class__ = _Module
    module.__signature__ = inspect.signature(_advise)  # type: ignore[attr-defined]
    module.__doc__ = f"{__doc__}\n\nadvise{module.__signature__}\n{_advise.__doc__}"


_advise = advise
_make_callable()
advise = sys.modules[__name__]  # type: ignore[assignment]  # noqa: E305
