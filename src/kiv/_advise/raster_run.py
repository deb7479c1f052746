"""The raster advice from start to end: sample, stages of candidates, ranking."""

from __future__ import annotations

from typing import Any

from kiv._advise import common, raster
from kiv._advise.advice import Advice
from kiv._advise.rows import Candidate, rank


def eligible(row: Candidate, lossless: bool, max_error: float | None) -> bool:
    """Whether a measured row may be the pick, with a note when it may not."""
    if row.refused is not None or row.predicted_bytes is None:
        return False
    if row.lossless:
        return True
    lossy = not lossless or max_error is not None
    if not lossy:
        row.notes.append("not exact: lossless=True keeps it out of the pick")
        return False
    if max_error is not None and (row.max_error is None or row.max_error > max_error):
        row.notes.append(f"its error is above max_error={max_error:g}")
        return False
    return True


def advise(
    dataset: Any,
    name: str,
    drivers: list[Any],
    *,
    goal: str,
    lossless: bool,
    max_error: float | None,
    given,
    sample,
    guard: common.Guard,
    explicit: bool,
):
    targets = [raster.target(d) for d in drivers]
    by_name = {t.name.upper(): t for t in targets}
    jobs: list[tuple[raster.Target, str, dict[str, Any]]] = []
    if given is not None:
        for driver, options in given:
            if driver is None:
                if len(targets) != 1:
                    raise ValueError(
                        "candidates without a driver need exactly one driver"
                    )
                t = targets[0]
            else:
                t = by_name.get(str(getattr(driver, "name", driver)).upper())
                if t is None:
                    t = raster.target(driver)
                    by_name[t.name.upper()] = t
            jobs.append((t, "given", common.validated(t.name, options, "dataset")))
    if dataset.RasterXSize <= 0 or dataset.RasterYSize <= 0:
        raise ValueError(f"{name}: the raster is empty (no pixels)")
    whole = True if sample == "all" else None
    budget = None if sample in (None, "all") else int(sample)
    lossy = not lossless or max_error is not None
    made = raster.build_sample(dataset, budget, whole)
    notes = list(made.notes)
    rows: list[Candidate] = []
    seen: set[tuple] = set()
    with guard, common.Scratch() as scratch:
        try:

            def run(t: raster.Target, role: str, options: dict[str, Any]) -> None:
                key = (t.name, raster.options_key(options))
                if key in seen:
                    return
                seen.add(key)
                row = raster.measure(t, made, options, scratch, guard, role)
                row.eligible = eligible(row, lossless, max_error)
                rows.append(row)
                guard.step()

            guard.report(0.0)
            if jobs:
                guard.total = len(jobs)
                for t, role, options in jobs:
                    run(t, role, options)
            else:
                plans = {
                    t.name: raster.plan(t.table, made.dtype_name, made.bands)
                    for t in targets
                }
                firsts = {
                    t.name: raster.first_candidates(
                        plans[t.name], lossy=lossy, max_error=max_error
                    )
                    for t in targets
                }
                guard.total = sum(len(f) for f in firsts.values()) + 12 * len(targets)
                for t in targets:
                    for role, options in firsts[t.name]:
                        run(t, role, options)
                for t in targets:
                    _stages(t, plans[t.name], rows, goal, run, guard)
            guard.report(1.0)
        except common.Stop:
            raise common.stop_error(guard) from None
    ranked = rank(rows, goal)
    if not any(r.eligible for r in rows):
        notes.append("no candidate is eligible: nothing to recommend")
    pixels = made.width * made.height
    total = made.full_width * made.full_height
    info = {
        "kind": "raster",
        "width": made.full_width,
        "height": made.full_height,
        "bands": made.bands,
        "data_type": made.dtype_name,
        "nodata": made.nodata,
        "whole": made.whole,
        "windows": len(made.windows),
        "pixels": pixels,
        "fraction": round(pixels / max(total, 1), 6),
        "raw_bytes": total * made.pixel_bytes,
    }
    return Advice(
        source=name,
        kind="raster",
        goal=goal,
        rows=ranked,
        drivers=[t.name for t in targets],
        lossless=lossless,
        max_error=max_error,
        sample=info,
        notes=notes,
    )


def _stages(t, p: raster.Plan, rows: list[Candidate], goal: str, run, guard) -> None:
    """Levels, then layouts, then the best row in the best layout."""
    mine = [r for r in rows if r.driver == t.name and r.eligible]
    sizes = [r.predicted_bytes for r in mine if r.role == "codec" and r.predicted_bytes]
    smallest = min(sizes) if sizes else 0
    near = set()
    for r in mine:
        codec = _codec(r, p)
        if r.role == "codec" and codec and r.predicted_bytes:
            if r.predicted_bytes <= smallest * raster.NEAR_BEST:
                near.add(codec)
    levels = raster.level_candidates(p, _best_by_codec(rows, t, p), near)
    guard.total = guard.done + len(levels) + 2 * len(p.layouts) + 2
    for role, options in levels:
        run(t, role, options)
    codec_rows = [r for r in rows if r.driver == t.name and r.role == "codec"]
    for role, options in raster.layout_candidates(p, _tops(codec_rows, t, goal)):
        run(t, role, options)
    for role, options in _combined(t, p, rows, goal):
        run(t, role, options)


def _core(p: raster.Plan, options) -> tuple:
    """Options without layout and level: the codec and predictor."""
    levels = {level.option.upper() for level in p.levels.values()}
    kept = {
        k: v
        for k, v in raster.without_layout(p, options).items()
        if k.upper() not in levels
    }
    return raster.options_key(kept)


def _combined(t, p: raster.Plan, rows: list[Candidate], goal: str):
    """Return the best row so far in each layout that beat the base layout.

    For its codec and predictor: levels and layouts were tried apart.
    """
    mine = [r for r in rows if r.driver == t.name and r.role != "baseline"]
    ranked = [r for r in rank(list(mine), goal) if r.rank is not None]
    if not ranked:
        return []
    top = ranked[0]
    out = []
    base = raster.options_key(p.layouts[0][1])
    by_options = {raster.options_key(r.options): r for r in mine}
    for row in mine:
        if row.role != "layout" or _core(p, row.options) != _core(p, top.options):
            continue
        sibling = by_options.get(
            raster.options_key(
                {**raster.without_layout(p, row.options), **p.layouts[0][1]}
            )
        )
        if sibling is None or not sibling.eligible or not row.eligible:
            continue
        pair = rank([row, sibling], goal)
        if pair[0] is row and raster.options_key(raster.layout_of(p, top.options)) in (
            base,
            raster.options_key(raster.layout_of(p, sibling.options)),
        ):
            out.append(
                (
                    "layout",
                    {
                        **raster.without_layout(p, top.options),
                        **raster.layout_of(p, row.options),
                    },
                )
            )
    return out


def _codec(row: Candidate, p: raster.Plan) -> str | None:
    if not p.codec_option:
        return None
    return next(
        (str(v) for k, v in row.options.items() if k.upper() == p.codec_option), None
    )


def _best_by_codec(
    rows: list[Candidate], t: raster.Target, p: raster.Plan
) -> dict[str, dict[str, Any]]:
    """For each codec with levels: the options of its smallest exact codec row."""
    out: dict[str, tuple[int, dict[str, Any]]] = {}
    for row in rows:
        if row.driver != t.name or row.role != "codec" or not row.eligible:
            continue
        codec = _codec(row, p)
        if codec is None or codec not in p.levels:
            continue
        size = row.predicted_bytes or 0
        if codec not in out or size < out[codec][0]:
            out[codec] = (size, row.options)
    return {codec: dict(options) for codec, (_, options) in out.items()}


def _tops(rows: list[Candidate], t: raster.Target, goal: str) -> list[dict[str, Any]]:
    """Return the options of the best eligible rows so far (baselines left out)."""
    mine = [r for r in rows if r.driver == t.name and r.role != "baseline"]
    ranked = rank(list(mine), goal)
    return [dict(r.options) for r in ranked if r.rank is not None][
        : raster.TOP_FOR_LAYOUTS
    ]
