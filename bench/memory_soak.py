"""A long memory soak: the suite's mix of operations, 100,000 times by default.

Reports resident memory (RSS), live objects and files in GDAL's memory file system at
the start, the middle and the end. Run: ``.venv/bin/python bench/memory_soak.py [N]``.
Nothing here is random.
"""

import gc
import resource
import sys
from pathlib import Path

from osgeo import gdal

from kiv._algos.geo import driver, error


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def state():
    gc.collect()
    return (f"RSS {rss_mb():7.1f} MB  objects {len(gc.get_objects()):8d}  "
            f"memory files {len(gdal.ReadDirRecursive('/vsimem/') or [])}")


def one(s, i):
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
    if i % 100 == 0:
        s._repr_html_()


def main(n):
    sys.path.insert(0, str(Path(__file__).parent))
    s = driver.DriveStatistics()
    print(f"start   {state()}")
    for i in range(n):
        one(s, i)
        if i + 1 == n // 2:
            print(f"middle  {state()}")
    print(f"end     {state()}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
