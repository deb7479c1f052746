"""Benchmark: building a driver's creation-option table and choosing from it.

Run with ``./run.sh bench`` or, for this file alone,
``python -m pytest bench/test_bench_option_tables.py --benchmark-only``.
Nothing here is random: every round reads the same GTiff option list.
"""

import kiv._algos.geo.driver as driver_module


def _fresh_gtiff():
    return (driver_module.RasterDriver("GTiff"),), {}


def _build_choose_read(d):
    d.set_creation_options(COMPRESS="LZW", TILED="YES", BLOCKXSIZE=256)
    return d.creation_options


def test_bench_gtiff_creation_table(benchmark):
    """First use of GTiff's creation options: read, parse, choose, read back."""
    benchmark.group = "option-tables"
    chosen = benchmark.pedantic(
        _build_choose_read, setup=_fresh_gtiff, rounds=200, warmup_rounds=5
    )
    assert chosen == {"COMPRESS": "LZW", "TILED": "YES", "BLOCKXSIZE": 256}
