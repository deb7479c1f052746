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


class Advice:
    """The measured candidates, ranked for a goal, and the pick.

    Attributes
    ----------
    source : str
        The source as GDAL names it.
    kind : str
        ``"raster"`` or ``"vector"``.
    driver : str
        The driver of the best row (the first asked when none is eligible).
    goal : str
        ``"balanced"``, ``"size"``, ``"read"`` or ``"write"``.
    rows : list of Candidate
        Every candidate, ranked: eligible rows first (``rank`` 1 is the best), then
        the measured rows that are not eligible, then those GDAL refused.
    best : dict
        The options of the best row, ready for ``kiv.copy(..., options=best)``
        (for vector data: layer creation options; ``best_driver`` writes them).
        Empty when no candidate is eligible.
    best_row : Candidate or None
    lossless : bool
    max_error : float or None
        What the caller allowed.
    sample : dict
        What was measured: for a raster ``windows``, ``pixels``, ``fraction`` (of
        the raster's pixels), ``whole``; for vector data ``features``, ``of``.
    notes : list of str
        What is worth knowing about the advice as a whole.
    seconds : float
        How long the advice took (wall clock).
    """

    def __init__(
        self,
        *,
        source: str,
        kind: str,
        goal: str,
        rows: list[Candidate],
        drivers: list[str],
        lossless: bool,
        max_error: float | None,
        sample: dict[str, Any],
        notes: list[str],
        seconds: float = 0.0,
    ) -> None:
        self.source = source
        self.kind = kind
        self.goal = goal
        self.rows = rows
        self.drivers = drivers
        self.lossless = lossless
        self.max_error = max_error
        self.sample = sample
        self.notes = notes
        self.seconds = seconds
        self.best_row = next((r for r in rows if r.rank == 1), None)
        self.best: dict[str, Any] = dict(self.best_row.options) if self.best_row else {}
        self.driver = self.best_row.driver if self.best_row else drivers[0]

    @property
    def best_driver(self) -> str:
        """The driver that writes ``best``."""
        return self.driver

    def __repr__(self) -> str:
        """Return one line: the source, the goal and the pick."""
        best = self.best_row.label() if self.best_row else "none eligible"
        return (
            f"<Advice {self.kind} {self.source!r} goal={self.goal}: "
            f"{len(self.rows)} candidates, best {self.driver} {best}>"
        )

    def __str__(self) -> str:
        """Return the ranked table as text."""
        from kiv._advise import view

        return "\n".join(view.text_lines(self))

    # --- outputs -----------------------------------------------------------------

    def to_json(self) -> dict[str, Any]:
        """Return the advice as one JSON object.

        ::

            {"source": str, "driver": str, "goal": str, "kind": str,
             "candidates": [{"options": {NAME: VALUE}, "predicted_bytes": int,
                             "write_mb_s": float, "read_mb_s": float,
                             "lossless": bool, "max_error": float or null,
                             "pareto": bool, "refused": str or null,
                             "losses": [str], "driver": str, ...}],
             "best": {NAME: VALUE}, "gdal_args": [str], ...}

        Candidates come ranked. Option values are texts, as GDAL receives them.
        """
        return {
            "source": self.source,
            "driver": self.driver,
            "goal": self.goal,
            "kind": self.kind,
            "lossless": self.lossless,
            "max_error": self.max_error,
            "candidates": [row.to_json() for row in self.rows],
            "best": {k: _text(v) for k, v in self.best.items()},
            "gdal_args": self.gdal_args(),
            "sample": dict(self.sample),
            "notes": list(self.notes),
            "seconds": round(self.seconds, 3),
        }

    def gdal_args(self, row: Candidate | None = None) -> list[str]:
        """Return the options of a row as arguments of GDAL's tools.

        The best row by default: ``-of DRIVER -co NAME=VALUE ...`` for
        ``gdal_translate`` (raster), ``-f DRIVER -lco NAME=VALUE ...`` for ``ogr2ogr``
        (vector).
        """
        row = self.best_row if row is None else row
        driver = row.driver if row is not None else self.driver
        options = row.options if row is not None else {}
        if self.kind == "raster":
            out = ["-of", driver]
            flag = "-co"
        else:
            out = ["-f", driver]
            flag = "-lco"
        for name, value in options.items():
            out += [flag, f"{name}={_text(value)}"]
        return out

    def command(self, destination: str = "out", row: Candidate | None = None) -> str:
        """Return the whole ``gdal_translate`` or ``ogr2ogr`` command.

        Quoted for a POSIX shell (``ogr2ogr`` takes the destination first).
        """
        import shlex

        args = self.gdal_args(row)
        if self.kind == "raster":
            words = ["gdal_translate", *args, self.source, destination]
        else:
            words = ["ogr2ogr", *args, destination, self.source]
        return " ".join(shlex.quote(w) for w in words)

    def _repr_html_(self) -> str:
        from kiv._advise import view

        return view.html(self)

    def to_html(self, title: str | None = None) -> str:
        """Return a standalone HTML page: the plot and the table.

        No scripts, nothing loaded from elsewhere.
        """
        from kiv._advise import view

        return view.page(self, title)

    # --- applying ----------------------------------------------------------------

    def apply(
        self,
        out_dst: str | os.PathLike | None,
        *,
        progress: Callable[[float], Any] | None = None,
    ):
        """Write the whole source with the best options; return its ``GeoDatabase``.

        Through ``kiv.copy``, so a failed or interrupted write leaves nothing.

        Raises
        ------
        ValueError
            No candidate is eligible.
        """
        if self.best_row is None:
            raise ValueError("no candidate is eligible: there is nothing to apply")
        from kiv import write

        options = dict(self.best)
        if self.kind == "raster":
            return write.copy(
                self.source, out_dst, self.driver, options=options, progress=progress
            )
        import inspect

        parameters = inspect.signature(write.copy).parameters
        if "layer_options" in parameters:
            return write.copy(
                self.source,
                out_dst,
                self.driver,
                layer_options=options,
                progress=progress,
            )
        if options:
            raise ValueError(
                "this kiv.copy takes no layer creation options: write with "
                + self.command(os.fspath(out_dst) if out_dst is not None else "out")
            )
        return write.copy(self.source, out_dst, self.driver, progress=progress)


def _text(value: Any) -> str:
    if value is True:
        return "YES"
    if value is False:
        return "NO"
    return str(value)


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
