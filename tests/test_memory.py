"""Repeated work leaves nothing behind: no objects, no memory, no files in memory.

Thousands of mixed operations run twice; the second round must not end with more
live objects, more traced memory or more files in GDAL's memory file system than the
first. ``bench/memory_soak.py`` runs the same mix far longer and reports RSS.
"""

import gc
import tracemalloc

import pytest
from osgeo import gdal

from kiv._algos.geo import error


def mixed_round(driver, n):
    """n rounds of constructions, properties, tables, setters, lookups, HTML, writes."""
    s = driver.DriveStatistics()
    for i in range(n):
        d = driver.Driver(i % len(s))
        (
            d.name,
            d.long_name,
            d.category,
            d.extension,
            d.extensions,
            d.creatable,
            d.updatable,
            d.virtualio,
            str(d),
        )
        d.creation_options_info, d.open_options_info
        r = driver.RasterDriver("GTiff")
        r.set_creation_options(COMPRESS="LZW", TILED=True)
        r.creation_options, r.compress_modes, r.creation_dtypes
        s["gtiff"], s[i % len(s)], len(s.rasters)
        with pytest.raises(error.FormatError):
            r.set_creation_options(NOPE=1)
        with pytest.raises(error.FormatError):
            driver.Driver("no such driver")
        with pytest.raises(error.FormatError):
            s["no such driver"]
        if i % 10 == 0:
            r._repr_html_()
            s._repr_html_()
            driver.read_xml_to_dict("<x><o name='A'><v>1</v></o></x>")
            driver.RasterDriver("ENVI").create(None, 2, 2, 1).close()
            driver.VectorDriver("GPKG").create(None).close()


def measure(driver, n):
    mixed_round(driver, n)
    gc.collect()
    return (
        len(gc.get_objects()),
        tracemalloc.get_traced_memory()[0],
        len(gdal.ReadDirRecursive("/vsimem/") or []),
    )


@pytest.mark.slow
def test_repeated_work_leaves_nothing_behind(driver):
    """A second round of the same work ends where the first one did."""
    tracemalloc.start()
    try:
        measure(driver, 300)  # warm caches: interned texts, learnt types, parsers
        objects1, memory1, files1 = measure(driver, 600)
        objects2, memory2, files2 = measure(driver, 600)
    finally:
        tracemalloc.stop()
    assert objects2 <= objects1 + 50
    assert memory2 <= memory1 + 64 * 1024
    assert files2 == files1
