"""What a safe write costs: ``kiv.copy`` and ``kiv-drivers convert`` against GDAL.

``python bench/copy_bench.py [--quick]`` (``./run.sh bench`` runs it as its own
section; ``--rows copy`` alone). A 3000 x 3000 Float32 raster made from real data
(proj-data's world geoid grid, resampled with cubic interpolation) is written as a
DEFLATE GeoTIFF:

- ``C1``: ``kiv.copy(src, dst, "GTiff", options={"COMPRESS": "DEFLATE"})`` in one
  process, against the binding's ``CreateCopy`` with the same option and the close
  that completes the file; the destination exists each time, so kiv's step that sets
  the old file aside and drops it is in the figure;
- ``C2``: ``kiv-drivers convert -co COMPRESS=DEFLATE src dst`` against
  ``gdal_translate -co COMPRESS=DEFLATE src dst`` (whole processes; GDAL's tool
  comes with Debian's gdal-bin).

Runs alternate between the two sides; the table gives the medians and their ratio.
"""

from __future__ import annotations

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIZE = 3000
OPTIONS = {"COMPRESS": "DEFLATE"}


def log(*parts: object) -> None:
    print("copy bench:", *parts, file=sys.stderr, flush=True)


def source(folder: Path) -> str:
    from osgeo import gdal

    gdal.UseExceptions()
    grids = sorted(glob.glob("/usr/share/proj/egm96*")) or sorted(
        glob.glob("/usr/share/proj/*.gtx") + glob.glob("/usr/share/proj/*.tif"),
        key=os.path.getsize,
        reverse=True,
    )
    if not grids:
        raise SystemExit("copy bench: no proj-data raster under /usr/share/proj")
    path = str(folder / "real.tif")
    gdal.Translate(
        path,
        grids[0],
        width=SIZE,
        height=SIZE,
        bandList=[1],
        outputType=gdal.GDT_Float32,
        resampleAlg="cubic",
        creationOptions=["TILED=YES"],
    )
    return path


def median_pair(one, other, runs: int) -> tuple[float, float]:
    a, b = [], []
    for k in range(runs):
        for fn, out in ((one, a), (other, b)) if k % 2 == 0 else ((other, b), (one, a)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(a), statistics.median(b)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few runs: a smoke test")
    args = parser.parse_args(argv)
    runs = 3 if args.quick else 9
    from osgeo import gdal

    import kiv

    folder = Path(tempfile.mkdtemp(prefix="kiv-copy-bench-"))
    try:
        src = source(folder)
        dst_kiv, dst_gdal = str(folder / "kiv.tif"), str(folder / "gdal.tif")
        driver = gdal.GetDriverByName("GTiff")
        texts = [f"{k}={v}" for k, v in OPTIONS.items()]

        def with_kiv():
            kiv.copy(src, dst_kiv, "GTiff", options=OPTIONS).close()

        def with_gdal():
            ds = driver.CreateCopy(dst_gdal, gdal.Open(src), 1, texts)
            ds.Close() if hasattr(ds, "Close") else None
            del ds

        with_kiv(), with_gdal()  # warm up; both destinations exist from here on
        log(f"C1: kiv.copy against CreateCopy, {runs} runs each")
        c1 = median_pair(with_kiv, with_gdal, runs)
        rows = [("C1", "`kiv.copy` to a DEFLATE GeoTIFF", "CreateCopy", *c1)]
        tool = shutil.which("gdal_translate")
        kiv_tool = shutil.which("kiv-drivers") or shutil.which(
            "kiv-drivers", path=os.path.dirname(sys.executable)
        )
        if tool and kiv_tool:
            co = [w for t in texts for w in ("-co", t)]

            def run(cmd):
                return lambda: subprocess.run(
                    cmd, check=True, stdout=subprocess.DEVNULL
                )

            log(f"C2: kiv-drivers convert against gdal_translate, {runs} runs each")
            c2 = median_pair(
                run([kiv_tool, "convert", "-q", *co, src, dst_kiv]),
                run([tool, "-q", *co, src, dst_gdal]),
                runs,
            )
            rows.append(("C2", "`kiv-drivers convert`", "gdal_translate", *c2))
        else:
            log("C2 skipped: gdal_translate (gdal-bin) or kiv-drivers not found")
        print(
            f"\nSafe writes: a {SIZE}x{SIZE} Float32 raster from real data, DEFLATE\n"
        )
        print("| row | kiv | GDAL | kiv time | GDAL time | kiv/GDAL | target |")
        print("|---|---|---|---|---|---|---|")
        for key, what, base, t_kiv, t_gdal in rows:
            ratio = t_kiv / t_gdal
            # The tool's row carries Python's and the package's start-up, which
            # a C program does not pay: it is reported, with no target.
            target = f"≤ 1.05× {'✓' if ratio <= 1.05 else '✗'}" if key == "C1" else ""
            print(
                f"| {key} | {what} | {base} | {t_kiv:.3f} s | {t_gdal:.3f} s "
                f"| {ratio:.3f}× | {target} |"
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
