"""Threads that make their first driver objects at the same moment."""

import subprocess
import sys

# Each run is a fresh interpreter: what the driver module learns about GDAL's binding
# at the first need is learnt there by several threads at once.
FIRST_DRIVERS = """
import sys
import threading

from kiv._algos.geo import driver as module

count = int(sys.argv[1])
barrier = threading.Barrier(count)
answers, failures = [], []


def first_driver():
    barrier.wait()
    try:
        d = module.Driver("GTiff")
        answers.append((d.name, d.long_name, d.is_raster))
    except BaseException as exc:
        failures.append(repr(exc))


threads = [threading.Thread(target=first_driver) for _ in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
from osgeo import gdal

truth = gdal.GetDriverByName("GTiff")
expected = ("GTiff", truth.GetMetadataItem("DMD_LONGNAME"), True)
wrong = [a for a in answers if a != expected]
print("\\n".join(failures + [repr(a) for a in wrong]))
sys.exit(1 if failures or wrong or len(answers) != count else 0)
"""


def test_threads_making_their_first_driver_at_once_all_get_it():
    """4 to 8 threads behind a barrier each make their first Driver("GTiff") and
    read it, in 20 fresh interpreters: every thread gets the driver."""
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", FIRST_DRIVERS, str(4 + k % 5)],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for k in range(20)
    ]
    failed = []
    for run in runs:
        out, _ = run.communicate(timeout=120)
        if run.returncode != 0:
            failed.append(f"exit {run.returncode}: {out.strip()}")
    assert failed == []
