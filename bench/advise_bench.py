"""What ``kiv.advise`` reaches on real rasters: accuracy, cost and the pick.

``python bench/advise_bench.py [--quick] [--out FILE]`` (``./run.sh bench`` runs it as
its own section). It

1. gathers real rasters: proj-data's geoid and grid-shift files (installed with
   GDAL), and, where ``apt-get download`` works, example rasters of r-cran-stars
   and r-cran-terra (taken with ``dpkg -x``, not installed) into
   ``build/bench/advise``; and makes rasters of 100 MB or more from real data
   (proj-data's world geoid grid resampled to 7200 x 3605 Float32; the Landsat
   example of r-cran-stars resampled to 4188 x 4224 x 6 Byte);
2. **accuracy**: advises each file (``goal="size"``), writes the whole file with
   every lossless candidate's options (``gdal.Translate``) and compares its size
   with the prediction: the worst error per file;
3. **cost**: on each raster of 100 MB or more, the advice's wall time against one
   full conversion with ``COMPRESS=DEFLATE`` (medians of alternating runs);
4. **the pick**: for ``goal="size"``, the recommended options against GDAL's
   default DEFLATE and LZW of the same file (sizes of the whole files), and the
   checksums of every band of the file written with the pick;
5. **nothing left behind**: GDAL's memory file system and the temporary folder
   after normal runs, a cancel and an error.

Prints Markdown tables; writes ``build/bench/advise.json``.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "bench" / "advise"
PROJ = Path("/usr/share/proj")
PACKAGES = {  # package -> files inside it, relative to its R library folder
    "r-cran-stars": ["stars/tif/L7_ETMs.tif", "stars/tif/olinda_dem_utm25s.tif"],
    "r-cran-terra": ["terra/ex/elev.tif", "terra/ex/logo.tif"],
}
R_LIBRARY = "usr/lib/R/site-library"


def log(*parts: object) -> None:
    print("advise bench:", *parts, file=sys.stderr, flush=True)


def gdal():
    from osgeo import gdal as module

    module.UseExceptions()
    return module


# --- data -----------------------------------------------------------------------------


def fetch_packages() -> list[Path]:
    """Example rasters of Debian packages, taken without installing them."""
    found = []
    debs = WORK / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    for package, files in PACKAGES.items():
        tree = debs / package
        if not tree.exists():
            try:
                subprocess.run(
                    ["apt-get", "download", package],
                    cwd=debs,
                    check=True,
                    capture_output=True,
                    timeout=120,
                )
                (deb,) = glob.glob(str(debs / f"{package}_*.deb"))
                subprocess.run(
                    ["dpkg", "-x", deb, str(tree)], check=True, capture_output=True
                )
            except (OSError, subprocess.SubprocessError, ValueError) as exc:
                log(f"{package}: not taken ({exc.__class__.__name__})")
                continue
        for name in files:
            path = tree / R_LIBRARY / name
            if path.exists():
                found.append(path)
    return found


def real_rasters(quick: bool) -> list[Path]:
    files = [PROJ / "egm96_15.gtx", PROJ / "ntf_r93.gsb"]
    if not quick:
        files.append(PROJ / "nzgd2kgrid0005.gsb")
    files = [f for f in files if f.exists()]
    return files + fetch_packages()


def large_rasters(real: list[Path]) -> list[Path]:
    """Rasters of 100 MB or more of pixels, resampled from real data."""
    g = gdal()
    out = []
    geoid = PROJ / "egm96_15.gtx"
    if geoid.exists():
        path = WORK / "geoid_7200x3605_float32.tif"
        if not path.exists():
            log("making", path.name)
            g.Translate(
                str(path),
                str(geoid),
                width=7200,
                height=3605,
                resampleAlg="cubic",
                creationOptions=["TILED=YES"],
            )
        out.append(path)
    landsat = next((p for p in real if p.name == "L7_ETMs.tif"), None)
    if landsat is not None:
        path = WORK / "landsat_4188x4224x6_byte.tif"
        if not path.exists():
            log("making", path.name)
            g.Translate(
                str(path),
                str(landsat),
                width=349 * 12,
                height=352 * 12,
                resampleAlg="bilinear",
                creationOptions=["TILED=YES"],
            )
        out.append(path)
    return out


# --- measurements ---------------------------------------------------------------------


def whole_size(source: Path, driver: str, options: dict) -> int:
    g = gdal()
    target = WORK / "whole.tif"
    g.Translate(
        str(target),
        str(source),
        format=driver,
        creationOptions=[f"{k}={v}" for k, v in options.items()],
    )
    size = target.stat().st_size
    for leftover in (target, Path(f"{target}.aux.xml")):
        leftover.unlink(missing_ok=True)
    return size


def checksums(path: Path) -> list[int]:
    ds = gdal().Open(str(path))
    return [ds.GetRasterBand(i).Checksum() for i in range(1, ds.RasterCount + 1)]


def accuracy(path: Path, quick: bool) -> dict:
    import kiv

    advice = kiv.advise(str(path), goal="size")
    rows = [r for r in advice.rows if r.refused is None and r.lossless]
    if quick:
        rows = rows[:3] + [r for r in rows if r.role == "baseline"]
    errors = []
    for row in rows:
        actual = whole_size(path, row.driver, row.options)
        errors.append(
            {
                "options": row.label(),
                "predicted": row.predicted_bytes,
                "actual": actual,
                "error": (row.predicted_bytes - actual) / actual,
            }
        )
    worst = max(errors, key=lambda e: abs(e["error"]))
    g = gdal()
    src = g.Open(str(path))
    # The pick against GDAL's defaults, on the whole file.
    picked = WORK / "picked.tif"
    advice.apply(picked).close()
    sizes = {"pick": picked.stat().st_size}
    for codec in ("DEFLATE", "LZW"):
        sizes[codec] = whole_size(path, "GTiff", {"COMPRESS": codec})
    same = checksums(picked) == checksums(path)
    for leftover in (picked, Path(f"{picked}.aux.xml")):
        leftover.unlink(missing_ok=True)
    return {
        "file": path.name,
        "type": g.GetDataTypeName(src.GetRasterBand(1).DataType),
        "size": f"{src.RasterXSize}x{src.RasterYSize}x{src.RasterCount}",
        "raw_bytes": advice.sample["raw_bytes"],
        "whole_sample": advice.sample["whole"],
        "candidates": len(advice.rows),
        "lossless_checked": len(errors),
        "worst": worst,
        "errors": errors,
        "best": advice.best,
        "pick_bytes": sizes["pick"],
        "deflate_bytes": sizes["DEFLATE"],
        "lzw_bytes": sizes["LZW"],
        "pick_not_larger": sizes["pick"] <= min(sizes["DEFLATE"], sizes["LZW"]),
        "checksums_equal": same,
        "seconds": advice.seconds,
    }


def cost(path: Path, runs: int) -> dict:
    import kiv

    g = gdal()
    target = WORK / "deflate.tif"
    conversions, advices, counts = [], [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        g.Translate(str(target), str(path), creationOptions=["COMPRESS=DEFLATE"])
        conversions.append(time.perf_counter() - t0)
        target.unlink()
        t0 = time.perf_counter()
        advice = kiv.advise(str(path))
        advices.append(time.perf_counter() - t0)
        counts.append(len(advice.rows))
    c, a = statistics.median(conversions), statistics.median(advices)
    return {
        "file": path.name,
        "raw_bytes": advice.sample["raw_bytes"],
        "candidates": min(counts),
        "deflate_s": c,
        "advise_s": a,
        "ratio": a / c,
        "runs": runs,
    }


def leftovers() -> dict:
    import kiv
    from kiv.errors import CopyCancelled

    g = gdal()
    temp = set(os.listdir(tempfile.gettempdir()))
    geoid = str(PROJ / "egm96_15.gtx")
    kiv.advise(geoid, candidates=[{"COMPRESS": "LZW"}])
    try:
        kiv.advise(geoid, progress=lambda f: f < 0.3)
    except CopyCancelled:
        pass
    try:
        kiv.advise(geoid, candidates=[{"COMPRES": "LZW"}])
    except ValueError:
        pass
    memory = [n for n in g.ReadDir("/vsimem/") or [] if n.startswith("kiv_")]
    new_temp = sorted(set(os.listdir(tempfile.gettempdir())) - temp)
    return {"memory": memory, "temporary": [n for n in new_temp if "kiv" in n]}


# --- report ---------------------------------------------------------------------------


def mb(n: int) -> str:
    return f"{n / 1e6:.3g} MB"


def report(results: dict) -> str:
    lines = [
        "### Advice: accuracy (predicted against whole files, lossless candidates)",
        "",
        "| file | type | size | raw | sample | candidates | checked | worst error "
        "| worst candidate |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results["accuracy"]:
        w = r["worst"]
        lines.append(
            f"| {r['file']} | {r['type']} | {r['size']} | {mb(r['raw_bytes'])} | "
            f"{'whole' if r['whole_sample'] else 'windows'} | {r['candidates']} | "
            f"{r['lossless_checked']} | {w['error']:+.1%} | {w['options']} |"
        )
    lines += [
        "",
        "### Advice: cost against one full DEFLATE conversion",
        "",
        "| file | raw | candidates | advice | DEFLATE conversion | ratio | target |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results["cost"]:
        ok = "✓" if r["ratio"] < 1 else "✗"
        lines.append(
            f"| {r['file']} | {mb(r['raw_bytes'])} | {r['candidates']} | "
            f"{r['advise_s']:.2f} s | {r['deflate_s']:.2f} s | {r['ratio']:.2f} "
            f"| < 1 {ok} |"
        )
    lines += [
        "",
        "### Advice: the pick (goal=size) against GDAL's DEFLATE and LZW",
        "",
        "| file | recommended | its file | DEFLATE | LZW | not larger | checksums |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in results["accuracy"]:
        best = " ".join(f"{k}={v}" for k, v in r["best"].items())
        lines.append(
            f"| {r['file']} | {best} | {mb(r['pick_bytes'])} "
            f"| {mb(r['deflate_bytes'])} "
            f"| {mb(r['lzw_bytes'])} | {'✓' if r['pick_not_larger'] else '✗'} | "
            f"{'equal' if r['checksums_equal'] else 'DIFFER'} |"
        )
    left = results["leftovers"]
    lines += [
        "",
        "Left behind after runs, a cancel and an error: "
        f"{left['memory'] or 'nothing'} in memory, "
        f"{left['temporary'] or 'nothing'} in the temporary folder.",
    ]
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="fewer files and candidates checked: a smoke test",
    )
    parser.add_argument("--out", default=str(ROOT / "build" / "bench" / "advise.json"))
    args = parser.parse_args(argv)
    WORK.mkdir(parents=True, exist_ok=True)
    real = real_rasters(args.quick)
    large = large_rasters(real)
    results: dict = {"accuracy": [], "cost": []}
    for path in [*real, *large]:
        log("accuracy:", path.name)
        results["accuracy"].append(accuracy(path, args.quick))
    for path in large:
        log("cost:", path.name)
        results["cost"].append(cost(path, 1 if args.quick else 3))
    results["leftovers"] = leftovers()
    Path(args.out).write_text(json.dumps(results, indent=2) + "\n")
    print(report(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
