"""The registry snapshot: the extension, a plain-Python rendering, and a hand loop.

Each benchmark takes a snapshot of every registered driver and lists them by the
five capabilities; the group compares the three side by side in one run. Nothing
here is random. Run: ``./run.sh bench -k registry``.
"""

import pytest
import reference
from osgeo import gdal

from kiv._algos.geo import driver


def snapshot_and_lists(module):
    s = module.DriveStatistics()
    return [s.creatables, s.rasters, s.updatables, s.vectors, s.virtualios]


def hand_loop():
    drivers = [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]

    def flag(d, key):
        return (d.GetMetadataItem(key) or "").upper() == "YES"

    return [
        [d for d in drivers if flag(d, "DCAP_CREATE")],
        [d for d in drivers if flag(d, "DCAP_RASTER")],
        [d for d in drivers if flag(d, "DCAP_UPDATE")],
        [d for d in drivers if flag(d, "DCAP_VECTOR")],
        [d for d in drivers if flag(d, "DCAP_VIRTUALIO")],
    ]


def counts(lists):
    return [len(x) for x in lists]


@pytest.mark.benchmark(group="registry: snapshot + five lists")
@pytest.mark.parametrize("impl", ["extension", "python", "hand-loop"])
def test_registry_snapshot_and_lists(benchmark, impl):
    run = {
        "extension": lambda: snapshot_and_lists(driver),
        "python": lambda: snapshot_and_lists(reference),
        "hand-loop": hand_loop,
    }[impl]
    assert counts(run()) == counts(hand_loop())
    benchmark(run)


@pytest.mark.benchmark(group="registry: snapshot only")
@pytest.mark.parametrize("impl", ["extension", "python", "hand-loop"])
def test_registry_snapshot(benchmark, impl):
    run = {
        "extension": driver.DriveStatistics,
        "python": reference.DriveStatistics,
        "hand-loop": lambda: [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())],
    }[impl]
    benchmark(run)


@pytest.mark.benchmark(group="registry: name lookup")
@pytest.mark.parametrize("impl", ["extension", "python", "hand-loop"])
def test_registry_name_lookup(benchmark, impl):
    names = ["GTiff", "gpkg", "ESRI Shapefile", "netcdf", "Zarr"]
    if impl == "hand-loop":
        def run():
            return [gdal.GetDriverByName(n) for n in names]
    else:
        s = (driver if impl == "extension" else reference).DriveStatistics()

        def run():
            return [s[n] for n in names]
    benchmark(run)


@pytest.mark.benchmark(group="driver: construct + describe")
@pytest.mark.parametrize("impl", ["extension", "python", "hand-loop"])
def test_driver_describe(benchmark, impl):
    names = ["GTiff", "GPKG", "ESRI Shapefile", "MEM", "netCDF"]
    if impl == "hand-loop":
        def run():
            out = []
            for n in names:
                d = gdal.GetDriverByName(n)
                out.append((d.ShortName, d.GetMetadataItem("DMD_LONGNAME") or "",
                            (d.GetMetadataItem("DCAP_RASTER") or "").upper() == "YES",
                            (d.GetMetadataItem("DCAP_VECTOR") or "").upper() == "YES",
                            (d.GetMetadataItem("DMD_EXTENSIONS") or "").split()))
            return out
    else:
        mod = driver if impl == "extension" else reference

        def run():
            out = []
            for n in names:
                d = mod.Driver(n)
                out.append((d.name, d.long_name, d.is_raster, d.is_vector,
                            d.extensions))
            return out
    benchmark(run)
