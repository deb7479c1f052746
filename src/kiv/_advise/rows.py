"""A measured candidate, and how a table of them is ranked.

Ranking needs only the measured numbers, so it is a plain function of the rows:
``rank(rows, goal)`` orders them and sets ``rank``, ``score`` and ``pareto``.

- Rows that are not *eligible* (GDAL refused them, they lose what the caller wants
  kept, or their error is above ``max_error``) come after the eligible ones, the
  refused ones last; they keep their numbers and get no rank.
- ``"size"``: smallest predicted size first (faster reads break ties);
  ``"read"``: fastest whole read first; ``"write"``: fastest write first (smaller
  size breaks ties of both); ``"balanced"``: smallest score, where the score adds
  ``log2`` of how far a row is from the best eligible row on each axis, a doubling
  of size counting as much as halving the read speed twice and the write speed
  four times: ``log2(size / best size) + 0.5 log2(best read / read) + 0.25
  log2(best write / write)``.
- A row is Pareto-optimal when no other eligible row is at least as small *and* at
  least as fast to read, and better in one of the two (the two axes of the plot).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

GOALS = ("balanced", "size", "read", "write")

# The weights of the balanced score: size, read speed, write speed.
WEIGHTS = (1.0, 0.5, 0.25)
# Speeds above this count as this in the balanced score (MB/s): faster than storage
# delivers data, they no longer shorten a read or a write.
SPEED_CAP = 200.0


@dataclass(eq=False)
class Candidate:
    """One set of options, measured on the sample.

    Attributes
    ----------
    options : dict
        The creation options (layer creation options for vector data), as sent.
    driver : str
        The driver's short name.
    predicted_bytes : int or None
        The size of the whole file written with these options, predicted from the
        sample; None when GDAL refused them.
    write_mb_s, read_mb_s : float or None
        Megabytes (10**6 bytes) of data per second of CPU time: the sample's
        pixels (raster), or its features as well-known binary plus field values
        (vector). Reads are of the whole sample file.
    lossless : bool
        Read back bit for bit as written (raster), or nothing lost (vector).
    max_error : float or None
        The largest absolute difference read back, for a raster that is not
        lossless; None otherwise.
    refused : str or None
        GDAL's reason, when it would not write the sample with these options.
    losses : list of str
        What the format loses on this data (vector), in words.
    notes : list of str
        Anything else worth knowing: GDAL's warnings, why a row is not eligible.
    role : str
        How the candidate came in: ``"baseline"`` (a GDAL default to compare
        with), ``"codec"``, ``"level"``, ``"layout"``, ``"lossy"``, ``"given"``
        (``candidates=``), ``"format"`` (vector).
    extra : dict
        Further measurements: ``bytes_per_pixel``, ``block_read_ms`` (raster),
        ``bytes_per_feature``, ``bbox_query_ms``, ``features_per_s`` (vector),
        ``sample_bytes`` (what the sample wrote), ``write_runs``.
    """

    options: dict[str, Any]
    driver: str
    predicted_bytes: int | None = None
    write_mb_s: float | None = None
    read_mb_s: float | None = None
    lossless: bool = False
    max_error: float | None = None
    refused: str | None = None
    losses: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    role: str = "codec"
    extra: dict[str, Any] = field(default_factory=dict)
    eligible: bool = False
    pareto: bool = False
    rank: int | None = None
    score: float | None = None

    def label(self) -> str:
        """Return the options in one line; ``(defaults)`` for none."""
        text = " ".join(f"{k}={value_text(v)}" for k, v in self.options.items())
        return text or "(defaults)"

    def to_json(self, with_driver: bool = True) -> dict[str, Any]:
        """Return the row as JSON values (see ``Advice.to_json``)."""
        out: dict[str, Any] = {}
        if with_driver:
            out["driver"] = self.driver
        out.update(
            {
                "options": {k: value_text(v) for k, v in self.options.items()},
                "predicted_bytes": self.predicted_bytes,
                "write_mb_s": _rounded(self.write_mb_s),
                "read_mb_s": _rounded(self.read_mb_s),
                "lossless": self.lossless,
                "max_error": _finite(self.max_error),
                "pareto": self.pareto,
                "refused": self.refused,
                "losses": list(self.losses),
                "eligible": self.eligible,
                "rank": self.rank,
                "score": _rounded(self.score),
                "role": self.role,
                "notes": list(self.notes),
            }
        )
        for key, value in self.extra.items():
            out.setdefault(key, _rounded(value) if isinstance(value, float) else value)
        return out


def value_text(value: Any) -> str:
    """An option value as GDAL receives it: ``True`` is ``YES``, ``False`` ``NO``."""
    if value is True:
        return "YES"
    if value is False:
        return "NO"
    return str(value)


def _rounded(value: float | None) -> float | None:
    if value is None or not math.isfinite(value):
        return None
    return float(f"{value:.4g}")


def _finite(value: float | None) -> float | str | None:
    """JSON has no NaN or infinity: those errors are given as text."""
    if value is None:
        return None
    if math.isnan(value) or math.isinf(value):
        return str(value)
    return float(value)


def _measured(row: Candidate) -> bool:
    return (
        row.refused is None
        and row.predicted_bytes is not None
        and row.read_mb_s is not None
        and row.write_mb_s is not None
    )


def _key(row: Candidate, goal: str, best: tuple[float, float, float]):
    size = float(row.predicted_bytes or 0)
    read = row.read_mb_s or 0.0
    write = row.write_mb_s or 0.0
    if goal == "size":
        return (size, -read, -write)
    if goal == "read":
        return (-read, size, -write)
    if goal == "write":
        return (-write, size, -read)
    return (balanced_score(row, best), size)


def balanced_score(row: Candidate, best: tuple[float, float, float]) -> float:
    """Return the balanced score of a row against the best ``(size, read, write)``."""
    size, read, write = (
        max(float(row.predicted_bytes or 0), 1.0),
        min(max(row.read_mb_s or 0.0, 1e-9), SPEED_CAP),
        min(max(row.write_mb_s or 0.0, 1e-9), SPEED_CAP),
    )
    best_size, best_read, best_write = best
    best_read, best_write = min(best_read, SPEED_CAP), min(best_write, SPEED_CAP)
    return (
        WEIGHTS[0] * math.log2(size / max(best_size, 1.0))
        + WEIGHTS[1] * math.log2(max(best_read, 1e-9) / read)
        + WEIGHTS[2] * math.log2(max(best_write, 1e-9) / write)
    )


def pareto_marks(rows: list[Candidate]) -> list[bool]:
    """Tell for each row whether it is Pareto-optimal on size and read speed.

    Among the eligible measured rows: rows that are not eligible are never optimal.
    """
    points = [
        (float(r.predicted_bytes), float(r.read_mb_s))  # type: ignore[arg-type]
        if r.eligible and _measured(r)
        else None
        for r in rows
    ]
    marks = []
    for k, p in enumerate(points):
        if p is None:
            marks.append(False)
            continue
        dominated = any(
            q is not None
            and j != k
            and q[0] <= p[0]
            and q[1] >= p[1]
            and (q[0] < p[0] or q[1] > p[1])
            for j, q in enumerate(points)
        )
        marks.append(not dominated)
    return marks


def rank(rows: list[Candidate], goal: str) -> list[Candidate]:
    """Order the rows for a goal and return them in that order.

    Sets ``rank`` (1 for the best), ``score`` (the balanced score, for every goal)
    and ``pareto`` of each.

    Rows not eligible keep ``rank`` None and come last: the measured ones by the
    same order, then the refused ones as they came.
    """
    if goal not in GOALS:
        raise ValueError(f"unknown goal {goal!r}; expected one of {', '.join(GOALS)}")
    good = [r for r in rows if r.eligible and _measured(r)]
    if good:
        best = (
            min(float(r.predicted_bytes) for r in good),  # type: ignore[arg-type]
            max(r.read_mb_s for r in good),  # type: ignore[type-var]
            max(r.write_mb_s for r in good),  # type: ignore[type-var]
        )
    else:
        measured = [r for r in rows if _measured(r)]
        best = (
            min((float(r.predicted_bytes) for r in measured), default=1.0),  # type: ignore[arg-type]
            max((r.read_mb_s for r in measured), default=1.0),  # type: ignore[type-var]
            max((r.write_mb_s for r in measured), default=1.0),  # type: ignore[type-var]
        )
    for row in rows:
        row.score = balanced_score(row, best) if _measured(row) else None
        row.rank = None
    for row, mark in zip(rows, pareto_marks(rows), strict=True):
        row.pareto = mark
    order = sorted(good, key=lambda r: _key(r, goal, best))
    for k, row in enumerate(order, 1):
        row.rank = k
    chosen = {id(r) for r in good}
    rest = sorted(
        (r for r in rows if _measured(r) and id(r) not in chosen),
        key=lambda r: _key(r, goal, best),
    )
    refused = [r for r in rows if not _measured(r)]
    return order + rest + refused
