"""A long memory soak: the suite's mix of operations, 100,000 times by default.

Reports resident memory (RSS), live objects, open file descriptors and files in GDAL's
memory file system at the start, the middle and the end; exits 1 when memory files or
descriptors are left over. Run: ``.venv/bin/python bench/memory_soak.py [N]`` (or with
the sanitizer build staged, as ``./run.sh sanitize`` stages it). Nothing here is random.

Besides the driver module, every tenth operation writes: ``kiv.create`` and
``create_layer``, ``kiv.copy`` to a copy-only format, a ``trial``, an open of a zipped
raster and a refused create; all of it in memory or a private folder.
"""

import gc
import os
import resource
import sys
import tempfile
import warnings
import zipfile
from pathlib import Path

from osgeo import gdal

import kiv
from kiv import options
from kiv._algos.geo import driver, error


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def memory_files():
    return len(gdal.ReadDirRecursive("/vsimem/") or [])


def state():
    gc.collect()
    return (
        f"RSS {rss_mb():7.1f} MB  objects {len(gc.get_objects()):8d}  "
        f"fds {descriptors():4d}  memory files {memory_files()}"
    )


def write(folder, zipped, i):
    with kiv.create("GPKG", None) as ds:
        ds.create_layer("pts", "Point", 4326, options={"SPATIAL_INDEX": "NO"})
    with kiv.create("GTiff", None, 16, 16, 1, options={"COMPRESS": "LZW"}) as ds:
        kiv.copy(ds, None, "PNG").close()
    options.trial("GTiff", COMPRESS="DEFLATE", TILED="YES")
    with driver.RasterDriver("GTiff").open(zipped) as ds:
        ds.band_count
    try:
        kiv.create(
            "GTiff", os.path.join(folder, "x.tif"), 8, 8, 1, options={"PREDICTOR": 3}
        )
    except error.GDALError:
        pass


def one(s, i, folder, zipped):
    d = driver.Driver(i % len(s))
    (d.name, d.long_name, d.category, d.extension, d.creatable, str(d))
    d.creation_options_info, d.open_options_info
    r = driver.RasterDriver("GTiff")
    r.set_creation_options(COMPRESS="LZW")
    r.creation_options
    s["gtiff"]
    try:
        r.set_creation_options(NOPE=1)
    except error.FormatError:
        pass
    if i % 10 == 0:
        r._repr_html_()
        driver.RasterDriver("ENVI").create(None, 2, 2, 1).close()
        driver.VectorDriver("GPKG").create(None).close()
        write(folder, zipped, i)
    if i % 100 == 0:
        s._repr_html_()


def main(n):
    sys.path.insert(0, str(Path(__file__).parent))
    warnings.simplefilter("ignore", error.GDALWarning)
    s = driver.DriveStatistics()
    with tempfile.TemporaryDirectory(prefix="kiv-soak-") as folder:
        tif = os.path.join(folder, "r.tif")
        gdal.GetDriverByName("GTiff").Create(
            tif, 8, 8, 1
        ).FlushCache()  # closed at once
        with zipfile.ZipFile(os.path.join(folder, "r.zip"), "w") as z:
            z.write(tif, "r.tif")
        os.remove(tif)
        zipped = f"/vsizip/{folder}/r.zip/r.tif"
        one(s, 0, folder, zipped)  # what the first use loads is not a leak
        fds, files = descriptors(), memory_files()
        print(f"start   {state()}")
        for i in range(n):
            one(s, i, folder, zipped)
            if i + 1 == n // 2:
                print(f"middle  {state()}")
        print(f"end     {state()}")
        left = os.listdir(folder)
    if descriptors() > fds or memory_files() > files or left != ["r.zip"]:
        print(
            f"left over: {descriptors() - fds} descriptors, "
            f"{memory_files() - files} memory files, folder {left}"
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000))
