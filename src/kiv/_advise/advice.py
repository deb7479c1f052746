"""The advice: the measured candidates ranked for a goal, and the pick.

``Advice`` is what ``kiv.advise`` returns (and names): made by the raster and
vector runs (``raster_run``, ``vector``), shown by ``view`` and written out with
``kiv.copy``.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

from kiv._advise.rows import Candidate, value_text

__all__ = ["Advice"]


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
            "best": {k: value_text(v) for k, v in self.best.items()},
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
            out += [flag, f"{name}={value_text(value)}"]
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
