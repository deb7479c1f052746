"""Benchmarks: run with ``./run.sh bench`` (pytest-benchmark, not part of the tests)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
