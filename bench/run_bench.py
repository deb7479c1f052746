"""Side-by-side benchmarks of the driver module, its variants and plain loops.

``./run.sh bench [--quick] [--callgrind]`` runs this script. It

1. builds the module and one variant per fast path compiled out (plus one with all of
   them out) into ``build/bench/<variant>``, stages them next to ``src/kiv`` in
   ``build/bench/stage`` and builds the C floor ``bench/c_floor.cpp``;
2. times every in-process workload in ONE child process that imports all variants
   side by side (rounds alternate over the implementations; median per call);
3. times whole processes (import, ``kiv-drivers list``) in alternation;
4. with ``--callgrind``, counts instructions per call under valgrind;
5. prints one Markdown table and writes ``build/bench/results.json``.

Columns: ``driver`` is the module as shipped; ``no<flag>`` the same module with one
fast path compiled out (``noall``: all of them); ``a`` the loop a user writes with
``osgeo.gdal``; ``b`` raw ``osgeo._gdal`` calls in the tightest loop; ``p`` plain
Python objects holding the same attributes; ``r`` ``bench/reference.py``; ``C`` the
same GDAL C calls from C++. Nothing here is random. See ``bench/README.md``.
"""

from __future__ import annotations

import argparse
import atexit
import gc
import html
import importlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "build" / "bench"
STAGE = BENCH / "stage"
GEO = "kiv._algos.geo"

FLAGS = ("GDAL", "XML", "MEMBERS", "HANDLES")  # CMakeLists.txt lists them
# Module name -> fast paths compiled out.
VARIANTS = {
    "driver": (),
    **{f"driver_no{f.lower()}": (f,) for f in FLAGS},
    "driver_noall": FLAGS,
}
BASELINES = ("a", "b", "p", "r")

# (key, what is timed, the target as (baseline, factor, strict)).
ROWS = (
    ("W1", "`DriveStatistics()`", ("b", 2.0, False)),
    ("W2", "five capability lists of one snapshot", ("b", 1.0, False)),
    ("W3", "`s[name]`, last driver", ("b", 1.0, False)),
    ("W4", "option tables of every driver, fresh objects", ("a", 0.8, False)),
    ("W4x", "`read_xml_to_dict` over every option list", None),
    ("W5s", "`DriveStatistics()._repr_html_()`, built snapshot", ("a", 1.0, True)),
    ("W5d", '`Driver("GTiff")._repr_html_()`', ("a", 1.0, True)),
    ("W6", "GTiff: choose three creation options, read back", None),
    ("O1", "open a local GeoTIFF (update) and close it", ("a", 1.2, False)),
    ("O2", "open a zipped GeoTIFF (read-only) and close it", ("a", 1.2, False)),
    ("W7", "trial: GTiff 256x256 Byte, three options", ("a", 2.0, False)),
    ("import", "process: import the module", ("a", 1.1, False)),
    ("list", "process: `kiv-drivers list`", ("a", 1.15, False)),
)
PROCESS_ROWS = ("import", "list")
REGISTRY = ("W1", "W2", "W3")
KEYS = ("DMD_CREATIONOPTIONLIST", "DS_LAYER_CREATIONOPTIONLIST", "DMD_OPENOPTIONLIST")
CAPABILITIES = (
    "DCAP_CREATE",
    "DCAP_RASTER",
    "DCAP_UPDATE",
    "DCAP_VECTOR",
    "DCAP_VIRTUALIO",
)
CHOSEN = {"COMPRESS": "LZW", "TILED": "YES", "BLOCKXSIZE": 256}
TRIED = {"COMPRESS": "DEFLATE", "PREDICTOR": "2", "TILED": "YES"}


def log(*parts: object) -> None:
    print("bench:", *parts, file=sys.stderr, flush=True)


# --- build and staging ------------------------------------------------------------


def build_and_stage(python: str) -> None:
    """Build every variant (incrementally) and stage it with ``src/kiv``.

    Each variant has its own CMake tree ``build/bench/<variant>``; the staged tree
    ``build/bench/stage`` holds a copy of ``src/kiv`` and all the modules, so that one
    interpreter with ``PYTHONPATH=build/bench/stage`` imports them side by side.
    """
    bindir = Path(python).parent
    cmake = str(bindir / "cmake") if (bindir / "cmake").exists() else "cmake"
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
    modules = []
    for name, off in VARIANTS.items():
        tree = BENCH / name
        if not (tree / "CMakeCache.txt").exists():
            run_quiet(
                [
                    cmake,
                    "-S",
                    str(ROOT),
                    "-B",
                    str(tree),
                    "-G",
                    "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={python}",
                    f"-DKIV_MODULE_NAME={name}",
                    f"-DKIV_FASTPATHS_OFF={';'.join(off)}",
                ],
                env,
            )
        log(f"building {name}" + (f" (off: {', '.join(off)})" if off else ""))
        run_quiet([cmake, "--build", str(tree)], env)
        (so,) = tree.glob(f"{name}.*.so")
        modules.append(so)
    shutil.rmtree(STAGE, ignore_errors=True)
    shutil.copytree(
        ROOT / "src" / "kiv",
        STAGE / "kiv",
        ignore=shutil.ignore_patterns("*.so", "__pycache__"),
    )
    for so in modules:
        shutil.copy2(so, STAGE / "kiv" / "_algos" / "geo")
    # Compiled as an install compiles it: processes must not pay for compiling the
    # package's sources (PYTHONDONTWRITEBYTECODE would keep them from caching it).
    run_quiet([python, "-m", "compileall", "-q", str(STAGE)])


def build_c_floor() -> Path:
    source, exe = ROOT / "bench" / "c_floor.cpp", BENCH / "c_floor"
    if not exe.exists() or exe.stat().st_mtime < source.stat().st_mtime:
        log("building c_floor")
        run_quiet(["g++", "-O2", "-std=c++17", "-o", str(exe), str(source), "-ldl"])
    return exe


def run_quiet(cmd: list[str], env: dict[str, str] | None = None) -> str:
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"bench: failed: {' '.join(cmd)}")
    return done.stdout


def libgdal_path() -> str:
    """The GDAL library that the Python binding links, as this process mapped it."""
    import osgeo._gdal  # noqa: F401

    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "/libgdal.so" in path:
                return path
    raise SystemExit("bench: libgdal not found in /proc/self/maps")


# --- the workloads ----------------------------------------------------------------
#
# Everything below up to `measure_in_process` runs in the child, with the staged tree
# first on sys.path.


def plain_read(text):
    """One option list to {name: attributes}, with ElementTree (as a user would)."""
    table = {}
    if not text:
        return table
    for option in ET.fromstring(text):
        info = dict(option.attrib)
        name = info.pop("name")
        values = [v.text for v in option]
        if values:
            info["value"] = values
        table[name] = info
    return table


class PlainDriver:
    """A driver as a plain Python object: the module's three attributes, no checks."""

    def __init__(self, handle):
        self._driver = handle
        self._open_opts = {}
        self._creation_opts = {}


def yes(text):
    return (text or "").upper() == "YES"


# The HTML baselines write the markup of gdata's builders straight from the metadata
# with html.escape. The tables are equivalent (same rows, cells and text, checked
# below), not necessarily byte-identical to the module's.


def plain_facts(d):
    """Short name, category and extension of a ``gdal.Driver``."""
    kinds = [
        k
        for k, key in (("Raster", "DCAP_RASTER"), ("Vector", "DCAP_VECTOR"))
        if yes(d.GetMetadataItem(key))
    ]
    ext = d.GetMetadataItem("DMD_EXTENSION") or ""
    if not ext:
        ext = ((d.GetMetadataItem("DMD_EXTENSIONS") or "").split() or [""])[0]
    return d.ShortName, "/".join(kinds), ext


def plain_statistics_html(drivers, env, style):
    esc = html.escape
    n = len(drivers)
    rasters = sum(yes(d.GetMetadataItem("DCAP_RASTER")) for d in drivers)
    vectors = sum(yes(d.GetMetadataItem("DCAP_VECTOR")) for d in drivers)
    max_rows = env.JupyterShowMaxShape[0]
    if max_rows and 0 < max_rows < n:
        shown = [*range((max_rows + 1) // 2), None, *range(n - max_rows // 2, n)]
    else:
        shown = range(n)
    mark = {
        True: '<td class="kiv-bool kiv-true">✓</td>',
        False: '<td class="kiv-bool kiv-false">✗</td>',
    }
    gap = '<tr class="kiv-ellipsis"><th>…</th>' + "<td>…</td>" * 6 + "</tr>"
    rows = []
    for i in shown:
        if i is None:
            rows.append(gap)
            continue
        d = drivers[i]
        flags = "".join(
            mark[yes(d.GetMetadataItem(k))]
            for k in ("DCAP_CREATE", "DCAP_UPDATE", "DCAP_VIRTUALIO")
        )
        cells = "".join(f"<td>{esc(text)}</td>" for text in plain_facts(d))
        rows.append(f'<tr><th scope="row" class="kiv-num">{i}</th>{cells}{flags}</tr>')
    facts = " ".join(
        f'<span class="kiv-fact"><span class="kiv-label">{k}</span>: {v}</span>'
        for k, v in (("Rasters", rasters), ("Vectors", vectors), ("Total", n))
    )
    head = "".join(
        f"<th>{t}</th>"
        for t in (
            "",
            "name",
            "category",
            "extension",
            "creatable",
            "updatable",
            "virtualio",
        )
    )
    return (
        f'<div class="kiv-repr">{style}<div class="kiv-line">{facts}</div>'
        f'<table class="kiv-table"><thead><tr>{head}</tr></thead>'
        f"<tbody>{''.join(rows)}</tbody></table></div>"
    )


def plain_option_section(title, table):
    esc = html.escape
    noun = "option" if len(table) == 1 else "options"
    summary = (
        f'<summary>{title} <span class="kiv-count">({len(table)} {noun})'
        "</span></summary>"
    )
    if not table:
        return (
            f'<details class="kiv-section">{summary}'
            '<p class="kiv-empty">No options</p></details>'
        )
    rows = []
    for opt, attrs in table.items():
        extras = "; ".join(
            f"{esc(k)}: {esc(v)}"
            for k, v in attrs.items()
            if k not in ("type", "default", "value", "description")
        )
        about = esc(attrs.get("description", ""))
        if extras:
            about += f'<div class="kiv-extra">{extras}</div>'
        rows.append(
            f'<tr><th scope="row">{esc(opt)}</th>'
            f"<td>{esc(attrs.get('type', ''))}</td>"
            f"<td>{esc(attrs.get('default', ''))}</td>"
            f"<td>{', '.join(esc(v or '') for v in attrs.get('value', ()))}</td>"
            f"<td></td><td>{about}</td></tr>"
        )
    head = "".join(
        f"<th>{c}</th>"
        for c in ("Name", "Type", "Default", "Values", "Current", "Description")
    )
    return (
        f'<details class="kiv-section">{summary}'
        f'<table class="kiv-table kiv-options"><thead><tr>{head}</tr></thead>'
        f"<tbody>{''.join(rows)}</tbody></table></details>"
    )


def plain_driver_html(gdal, style, name="GTiff"):
    esc = html.escape
    d = gdal.GetDriverByName(name)
    short, category, ext = plain_facts(d)
    creatable = "✓" if yes(d.GetMetadataItem("DCAP_CREATE")) else "✗"
    facts = (
        f"<dt>Name</dt><dd>{esc(short)}</dd>"
        f"<dt>Category</dt><dd>{esc(category)}</dd>"
        f"<dt>Creatable</dt><dd>{creatable}</dd>"
        f"<dt>Extension</dt><dd>{esc(ext)}</dd>"
    )
    raster = yes(d.GetMetadataItem("DCAP_RASTER"))
    key = "DMD_CREATIONOPTIONLIST" if raster else "DS_LAYER_CREATIONOPTIONLIST"
    sections = plain_option_section(
        "Creation Options", plain_read(d.GetMetadataItem(key))
    ) + plain_option_section(
        "Open Options", plain_read(d.GetMetadataItem("DMD_OPENOPTIONLIST"))
    )
    return (
        f'<div class="kiv-repr">{style}<dl class="kiv-info">{facts}</dl>'
        f"{sections}</div>"
    )


class Workloads:
    """Builds the callable that runs one workload once with one implementation."""

    def __init__(self):
        import reference
        from osgeo import _gdal, gdal

        from kiv._algos.geo import env

        # Configured defaults would add work (and "current" keys) to option tables.
        env.RasterConfig.clear()
        env.VectorConfig.clear()
        self.gdal, self._gdal, self.env, self.reference = gdal, _gdal, env, reference
        self.n = _gdal.GetDriverCount()
        self.last = _gdal.Driver_ShortName_get(_gdal.GetDriver(self.n - 1))

    def make(self, row, impl):
        """Return a no-argument callable, or None where the pair does not apply."""
        if impl in VARIANTS:
            return getattr(self, f"mod_{row}")(importlib.import_module(f"{GEO}.{impl}"))
        if impl == "r":  # the reference renders the registry only
            if row not in REGISTRY:
                return None
            return getattr(self, f"mod_{row}")(self.reference)
        method = getattr(self, f"{impl}_{row}", None)
        return method() if method else None

    # W1: a snapshot of the registry.

    def mod_W1(self, m):
        return m.DriveStatistics

    def a_W1(self):
        gdal = self.gdal
        return lambda: [gdal.GetDriver(i) for i in range(gdal.GetDriverCount())]

    def b_W1(self):
        _gdal = self._gdal
        g = _gdal.GetDriver
        return lambda: [g(i) for i in range(_gdal.GetDriverCount())]

    def p_W1(self):
        _gdal = self._gdal
        g = _gdal.GetDriver
        return lambda: [PlainDriver(g(i)) for i in range(_gdal.GetDriverCount())]

    # W2: the five capability lists of one snapshot.

    def mod_W2(self, m):
        s = m.DriveStatistics()
        return lambda: (s.creatables, s.rasters, s.updatables, s.vectors, s.virtualios)

    def a_W2(self):
        ds = [self.gdal.GetDriver(i) for i in range(self.n)]
        return lambda: tuple(
            [d for d in ds if (d.GetMetadataItem(k) or "").upper() == "YES"]
            for k in CAPABILITIES
        )

    def b_W2(self):
        hs = [self._gdal.GetDriver(i) for i in range(self.n)]
        f = self._gdal.MajorObject_GetMetadataItem
        return lambda: tuple(
            [h for h in hs if (f(h, k) or "").upper() == "YES"] for k in CAPABILITIES
        )

    # W3: a driver by short name (the last one: a full scan).

    def mod_W3(self, m):
        s, name = m.DriveStatistics(), self.last
        return lambda: s[name]

    def a_W3(self):
        ds, name = [self.gdal.GetDriver(i) for i in range(self.n)], self.last

        def run():
            key = name.lower()
            for d in ds:
                if d.ShortName.lower() == key:
                    return d

        return run

    def b_W3(self):
        hs, name = [self._gdal.GetDriver(i) for i in range(self.n)], self.last
        g = self._gdal.Driver_ShortName_get

        def run():
            key = name.lower()
            for h in hs:
                if g(h).lower() == key:
                    return h

        return run

    # W4: creation and open option tables of every driver, fresh objects.

    def mod_W4(self, m):
        n, Driver = self.n, m.Driver

        def run():
            out = []
            for i in range(n):
                d = Driver(i)
                out.append((d.creation_options_info, d.open_options_info))
            return out

        return run

    def a_W4(self):
        n, gdal = self.n, self.gdal

        def run():
            out = []
            for i in range(n):
                d = gdal.GetDriver(i)
                raster = (d.GetMetadataItem("DCAP_RASTER") or "").upper() == "YES"
                key = KEYS[0] if raster else KEYS[1]
                out.append(
                    (
                        plain_read(d.GetMetadataItem(key)),
                        plain_read(d.GetMetadataItem("DMD_OPENOPTIONLIST")),
                    )
                )
            return out

        return run

    # W4x: the XML reader alone, over the three lists of every driver.

    def texts(self):
        f, g = self._gdal.MajorObject_GetMetadataItem, self._gdal.GetDriver
        return [f(g(i), k) for i in range(self.n) for k in KEYS]

    def mod_W4x(self, m):
        texts, read = self.texts(), m.read_xml_to_dict
        return lambda: [read(t) for t in texts]

    def a_W4x(self):
        texts = self.texts()
        return lambda: [plain_read(t) for t in texts]

    # W5: the notebook views.

    def mod_W5s(self, m):
        s = m.DriveStatistics()
        return s._repr_html_

    def a_W5s(self):
        from kiv._algos.geo.gdata import _STYLE

        ds = [self.gdal.GetDriver(i) for i in range(self.n)]
        env = self.env
        return lambda: plain_statistics_html(ds, env, _STYLE)

    def mod_W5d(self, m):
        Driver = m.Driver
        return lambda: Driver("GTiff")._repr_html_()

    def a_W5d(self):
        from kiv._algos.geo.gdata import _STYLE

        gdal = self.gdal
        return lambda: plain_driver_html(gdal, _STYLE)

    # W6: first use of GTiff's creation options: read, parse, choose, read back.

    def mod_W6(self, m):
        RasterDriver = m.RasterDriver

        def run():
            d = RasterDriver("GTiff")
            d.set_creation_options(**CHOSEN)
            return d.creation_options

        return run

    def a_W6(self):
        gdal = self.gdal

        def run():
            d = gdal.GetDriverByName("GTiff")
            table = plain_read(d.GetMetadataItem("DMD_CREATIONOPTIONLIST"))
            unknown = [k for k in CHOSEN if k not in table]
            if unknown:
                raise KeyError(unknown)
            for k, v in CHOSEN.items():
                table[k]["current"] = v
            return {k: o["current"] for k, o in table.items() if "current" in o}

        return run

    # O1, O2: `RasterDriver("GTiff").open(path)` and close, against GDAL's own open
    # with the flags the case needs (update for a local file, read-only in a zip).

    def open_sources(self):
        if not hasattr(self, "sources"):
            import zipfile

            # A folder per process: the callgrind runs go in parallel.
            folder = Path(tempfile.mkdtemp(prefix="open-", dir=BENCH))
            atexit.register(shutil.rmtree, folder, ignore_errors=True)
            tif = folder / "r.tif"
            ds = self.gdal.GetDriverByName("GTiff").Create(str(tif), 256, 256, 1)
            ds.GetRasterBand(1).Fill(7)
            ds = None
            with zipfile.ZipFile(folder / "r.zip", "w") as z:
                z.write(tif, "r.tif")
            self.sources = {"O1": str(tif), "O2": f"/vsizip/{folder}/r.zip/r.tif"}
        return self.sources

    def mod_O(self, m, row):
        d = m.RasterDriver("GTiff")
        path = self.open_sources()[row]

        def run():
            ds = d.open(path)
            count = ds.band_count
            ds.close()
            return count

        return run

    def mod_O1(self, m):
        return self.mod_O(m, "O1")

    def mod_O2(self, m):
        return self.mod_O(m, "O2")

    def a_O(self, row, flags):
        gdal = self.gdal
        path = self.open_sources()[row]

        def run():
            ds = gdal.OpenEx(path, flags, ["GTiff"])
            count = ds.RasterCount
            ds = None
            return count

        return run

    def a_O1(self):
        return self.a_O("O1", self.gdal.OF_RASTER | self.gdal.OF_UPDATE)

    def a_O2(self):
        return self.a_O("O2", self.gdal.OF_RASTER)

    # W7: options proven on GDAL (kiv.options.trial) against the bare GDAL create,
    # write of one block and close of the same dataset in GDAL's memory file system.
    # The trial adds resolving the driver, its own folder, closing under an error
    # handler and reading the dataset back. It is not part of the driver module, so
    # only the module's row runs it.

    def mod_W7(self, m):
        if m.__name__.rpartition(".")[2] != "driver":
            return None
        from kiv.options import trial

        return lambda: trial("GTiff", **TRIED)

    def a_W7(self):
        gdal, osr = self.gdal, importlib.import_module("osgeo.osr")
        srs = osr.SpatialReference()
        srs.SetWellKnownGeogCS("WGS84")
        data = b"".join((bytes(range(256)) * 2)[y : y + 256] for y in range(256))
        options = [f"{k}={v}" for k, v in TRIED.items()]
        d = gdal.GetDriverByName("GTiff")

        def run():
            path = f"/vsimem/bench_{os.getpid()}.tif"
            ds = d.Create(path, 256, 256, 1, gdal.GDT_Byte, options)
            ds.SetGeoTransform((2.0, 0.01, 0.0, 49.0, 0.0, -0.01))
            ds.SetSpatialRef(srs)
            ds.GetRasterBand(1).WriteRaster(0, 0, 256, 256, data)
            ds = None
            gdal.Unlink(path)
            return True

        return run

    # What each result must agree on across implementations.

    def summary(self, row, result):
        _gdal = self._gdal

        def name(x):
            if hasattr(x, "ShortName"):
                return x.ShortName
            if hasattr(x, "name"):
                return x.name
            return _gdal.Driver_ShortName_get(x)

        if row == "W1":
            return len(result)
        if row == "W2":
            return [[name(d) for d in lst] for lst in result]
        if row == "W3":
            return name(result)
        if row == "W7":
            return getattr(result, "ok", result)  # the trial must pass
        if row.startswith("W5"):
            return result.count("<tr"), re.sub(r"<[^>]*>", "", result)
        return result


def time_rounds(runs, rounds, min_ns):
    """Median ns per call of each callable, timed in alternating rounds.

    Each round times every callable once, starting one further along each time; a
    callable's repetitions per round are fixed beforehand so that one round of it
    takes at least ``min_ns``. The collector is off while timing (as in timeit).
    """
    reps = {}
    for name, run in runs.items():
        run()
        n = 1
        while (t := timed(run, n)) < min_ns:
            n = max(n * 2, int(n * 1.2 * min_ns / max(t, 1)))
        reps[name] = n
    names = list(runs)
    samples = {name: [] for name in names}
    for k in range(rounds):
        for name in names[k % len(names) :] + names[: k % len(names)]:
            samples[name].append(timed(runs[name], reps[name]) / reps[name])
        gc.collect()
    return {name: statistics.median(v) for name, v in samples.items()}, reps, samples


def timed(run, n):
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        for _ in range(n):
            run()
        return time.perf_counter_ns() - t0
    finally:
        gc.enable()


def impl_names():
    return [*VARIANTS, *BASELINES]


def measure_in_process(rows, rounds, min_ns, out):
    """The child: time every in-process workload; write {row: {impl: ns}} to out."""
    import kiv

    where = Path(kiv.__file__).resolve()
    if STAGE.resolve() not in where.parents:
        raise SystemExit(f"bench: kiv imported from {where}, not from the staged tree")
    w = Workloads()
    results = {
        "drivers": w.n,
        "gdal": w.gdal.__version__,
        "ns": {},
        "reps": {},
        "samples": {},
    }
    for row in rows:
        runs = {i: f for i in impl_names() if (f := w.make(row, i)) is not None}
        expected = w.summary(row, runs["a"]())
        for impl, run in runs.items():
            if w.summary(row, run()) != expected:
                raise SystemExit(f"bench: {row}: {impl} disagrees with the plain loop")
        log(f"timing {row} ({len(runs)} implementations)")
        ns, reps, samples = time_rounds(runs, rounds, min_ns)
        results["ns"][row], results["reps"][row] = ns, reps
        results["samples"][row] = samples
    Path(out).write_text(json.dumps(results))


def run_one(row, impl, warmup, n):
    """The callgrind child: one workload, ``warmup`` + ``n`` times."""
    run = Workloads().make(row, impl)
    for _ in range(warmup + n):
        run()


# --- whole processes --------------------------------------------------------------

# Puts a variant in the module's place before the command-line tool imports it.
SWAP = (
    "import sys, runpy, kiv._algos.geo as g, kiv._algos.geo.{0} as m; "
    "g.driver = sys.modules['kiv._algos.geo.driver'] = m; "
    "runpy.run_module('kiv', run_name='__main__', alter_sys=True)"
)


def process_commands(python, c_floor, libgdal):
    """{row: {impl: argv}} of the whole-process rows."""
    imports = {v: [python, "-c", f"import {GEO}.{v}"] for v in VARIANTS}
    lists = {v: [python, "-c", SWAP.format(v), "list"] for v in VARIANTS}
    lists["driver"] = [python, "-m", "kiv", "list"]
    plain = [python, "-c", "from osgeo import gdal"]
    floor = [str(c_floor), libgdal, "startup"]
    return {
        "import": {**imports, "a": plain, "C": floor},
        "list": {**lists, "a": plain, "C": floor},
    }


def child_env():
    env = dict(os.environ, PYTHONPATH=str(STAGE))
    env.pop("KIV_CONFIG", None)  # no configured defaults
    return env


def time_processes(commands, runs):
    """ns of every run, {row: {impl: [ns]}}; the runs alternate over the commands."""
    env = child_env()

    def once(cmd):
        t0 = time.perf_counter_ns()
        done = subprocess.run(
            cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        t = time.perf_counter_ns() - t0
        if done.returncode:
            raise SystemExit(f"bench: failed: {' '.join(cmd)}\n{done.stderr}")
        return t

    flat = [(row, impl) for row, cmds in commands.items() for impl in cmds]
    for row, impl in flat:
        once(commands[row][impl])  # warm the page cache
    samples = {key: [] for key in flat}
    for k in range(runs):
        for key in flat[k % len(flat) :] + flat[: k % len(flat)]:
            samples[key].append(once(commands[key[0]][key[1]]))
    out = {row: {} for row in commands}
    for (row, impl), v in samples.items():
        out[row][impl] = v
    return out


# --- callgrind --------------------------------------------------------------------


def instructions(cmd, env):
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *cmd],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    if done.returncode or not found:
        raise SystemExit(f"bench: callgrind failed: {' '.join(cmd)}\n{done.stderr}")
    return int(found.group(1))


def callgrind(python, ns, commands, c_floor, libgdal, variants):
    """Instructions per call: Ir of (warm-up + N calls) minus Ir of the warm-up alone.

    N is chosen from the timings for about 10 ms of work. Whole-process rows report
    the Ir of one process. Hash seeds are fixed so that both runs do the same work.
    """
    if not shutil.which("valgrind"):
        raise SystemExit("bench: valgrind is not installed")
    env = dict(child_env(), PYTHONHASHSEED="0")
    script = str(Path(__file__).resolve())
    chosen = [*(VARIANTS if variants else ["driver"]), *BASELINES]
    jobs = {}
    for row, per_impl in ns.items():
        for impl, t in per_impl.items():
            if impl not in chosen and impl != "C":
                continue
            n = max(3, min(5000, round(10e6 / max(t, 1))))
            if impl == "C":
                cmd = [str(c_floor), libgdal, "run", row]
                jobs[row, impl] = n, [*cmd, "2"], [*cmd, str(2 + n)]
            else:
                cmd = [python, script, "--one", row, impl, "--warmup", "2", "--n"]
                jobs[row, impl] = n, [*cmd, "0"], [*cmd, str(n)]
    for row, cmds in commands.items():
        for impl, cmd in cmds.items():
            if impl in chosen or impl in ("a", "C"):
                jobs[row, impl] = 1, None, cmd
    log(f"callgrind: {sum(1 + bool(base) for _, base, _ in jobs.values())} runs")

    def count(job):
        n, base, full = job
        return (instructions(full, env) - (instructions(base, env) if base else 0)) / n

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        counts = dict(zip(jobs, pool.map(count, jobs.values()), strict=True))
    out = {}
    for (row, impl), ir in counts.items():
        out.setdefault(row, {})[impl] = ir
    return out


# --- report -----------------------------------------------------------------------


def scaled(units):
    """Formats a number to three significant digits in the largest unit it reaches."""

    def fmt(value):
        if value is None:
            return ""
        for unit, scale in units:
            if value >= scale:
                return f"{value / scale:.3g} {unit}".rstrip()
        return f"{value:.3g}"

    return fmt


fmt_ns = scaled((("s", 1e9), ("ms", 1e6), ("µs", 1e3), ("ns", 1)))
fmt_ir = scaled((("G", 1e9), ("M", 1e6), ("k", 1e3), ("", 1)))


def table(values, fmt, with_targets):
    """One Markdown table: rows = workloads, columns = implementations and ratios."""
    cols = [*VARIANTS, *BASELINES, "C"]
    titles = ["module" if c == "driver" else c.removeprefix("driver_") for c in cols]
    if with_targets:
        titles[-1] = "C floor"
    head = ["workload", *titles, "module/a", "module/b"]
    if with_targets:
        head.append("target")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row, what, target in ROWS:
        v = values.get(row)
        if not v:
            continue
        mod = v.get("driver")
        ratio = {b: mod / v[b] if mod and v.get(b) else None for b in ("a", "b")}
        cells = [
            f"{row} {what}",
            *(fmt(v.get(c)) for c in cols),
            *(f"{r:.2f}×" if r else "" for r in ratio.values()),
        ]
        if with_targets:
            cells.append(target_text(target, ratio))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def spread_text(samples):
    """How far the rounds scatter: the interquartile range over the median."""
    spread = {}
    for row, per_impl in samples.items():
        for impl, v in per_impl.items():
            if len(v) >= 4:
                q1, _, q3 = statistics.quantiles(v, n=4)
                spread[row, impl] = (q3 - q1) / statistics.median(v)
    if not spread:
        return ""
    (row, impl), worst = max(spread.items(), key=lambda kv: kv[1])
    typical = statistics.median(spread.values())
    return (
        f"Round-to-round spread (IQR / median): median {typical:.0%}, worst "
        f"{worst:.0%} ({row} {impl}); above some 10 % the machine was busy and "
        "the times are rough."
    )


def target_text(target, ratio):
    if not target:
        return ""
    base, factor, strict = target
    r = ratio[base]
    text = f"{'<' if strict else '≤'} {factor:g}×{base}"
    if r is None:
        return text
    met = r < factor if strict else r <= factor
    return f"{text} {'✓' if met else '✗'}"


# --- entry points -----------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="few short rounds: a smoke test, not a measurement",
    )
    parser.add_argument(
        "--callgrind",
        action="store_true",
        help="also count instructions per call under valgrind (slow)",
    )
    parser.add_argument(
        "--callgrind-variants",
        action="store_true",
        help="with --callgrind, count every variant too",
    )
    parser.add_argument(
        "--rows", help="comma-separated workloads to run (default: all)"
    )
    # The children.
    parser.add_argument("--child", metavar="OUT", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--min-ns", type=int, help=argparse.SUPPRESS)
    parser.add_argument(
        "--one", nargs=2, metavar=("ROW", "IMPL"), help=argparse.SUPPRESS
    )
    parser.add_argument("--warmup", type=int, default=2, help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    all_rows = [r for r, _, _ in ROWS]
    rows = all_rows if args.rows is None else [r for r in args.rows.split(",") if r]
    # The advice and the safe-write costs are sections of their own, at the end.
    advise = args.rows is None or "advise" in rows
    copies = args.rows is None or "copy" in rows
    rows = [r for r in rows if r not in ("advise", "copy")]
    if (advise or copies) and not rows and not (args.child or args.one):
        status = copy_section(args.quick, staged=False) if copies else 0
        return (advise_section(args.quick, staged=False) if advise else 0) or status
    unknown = set(rows) - set(all_rows)
    if unknown:
        parser.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    if args.child:
        return measure_in_process(rows, args.rounds, args.min_ns, args.child)
    if args.one:
        return run_one(*args.one, args.warmup, args.n)

    rounds, min_ns, runs = (3, 5_000_000, 5) if args.quick else (11, 20_000_000, 15)
    python = sys.executable
    BENCH.mkdir(parents=True, exist_ok=True)
    build_and_stage(python)
    libgdal = libgdal_path()
    c_floor = build_c_floor()

    in_process = [r for r in rows if r not in PROCESS_ROWS]
    out = BENCH / "child.json"
    log(f"timing in one process: {', '.join(in_process) or 'nothing'}")
    subprocess.run(
        [
            python,
            __file__,
            "--child",
            str(out),
            "--rounds",
            str(rounds),
            "--min-ns",
            str(min_ns),
            f"--rows={','.join(in_process)}",
        ],
        env=child_env(),
        check=True,
    )
    child = json.loads(out.read_text())
    ns = {r: v for r, v in child["ns"].items() if r in in_process}
    if any(r in REGISTRY for r in in_process):
        floor = run_quiet([str(c_floor), libgdal, "time", str(rounds), str(min_ns)])
        for row, t in json.loads(floor).items():
            if row in ns:
                ns[row]["C"] = t
    commands = {
        r: c for r, c in process_commands(python, c_floor, libgdal).items() if r in rows
    }
    if commands:
        log(f"timing whole processes, {runs} runs each")
        process_samples = time_processes(commands, runs)
        child["samples"].update(process_samples)
        for row, per_impl in process_samples.items():
            ns[row] = {impl: statistics.median(v) for impl, v in per_impl.items()}

    results = {
        "gdal": child["gdal"],
        "drivers": child["drivers"],
        "quick": args.quick,
        "rounds": rounds,
        "min_round_ns": min_ns,
        "process_runs": runs,
        "ns_per_call": ns,
        "reps_per_round": child["reps"],
        "samples_ns": child["samples"],
    }
    report = [
        f"GDAL {child['gdal']}, {child['drivers']} drivers; median per call over "
        f"{rounds} rounds (processes: {runs} runs)"
        + (" — QUICK, not a measurement" if args.quick else ""),
        "",
        table(ns, fmt_ns, True),
        "",
        spread_text(child["samples"]),
    ]
    if args.callgrind:
        ir = callgrind(
            python,
            {r: v for r, v in ns.items() if r not in PROCESS_ROWS},
            commands,
            c_floor,
            libgdal,
            args.callgrind_variants,
        )
        results["ir_per_call"] = ir
        report += [
            "",
            "Instructions per call (callgrind Ir; processes: whole run)",
            "",
            table(ir, fmt_ir, False),
        ]
    (BENCH / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    print("\n".join(report))
    log(f"written {BENCH / 'results.json'}")
    status = copy_section(args.quick, staged=True) if copies else 0
    return (advise_section(args.quick, staged=True) if advise else 0) or status


def advise_section(quick, staged):
    """``bench/advise_bench.py``: what ``kiv.advise`` reaches on real rasters."""
    return script_section("advise_bench.py", "advice on real rasters", quick, staged)


def copy_section(quick, staged):
    """``bench/copy_bench.py``: ``kiv.copy`` and ``convert`` against GDAL's own."""
    return script_section("copy_bench.py", "safe writes against GDAL", quick, staged)


def script_section(name, what, quick, staged):
    """Run a bench script of its own and print its tables (with the staged package
    after a full run, else the one installed); its exit status."""
    log(f"{what}: bench/{name}")
    env = child_env() if staged else dict(os.environ)
    done = subprocess.run(
        [sys.executable, str(ROOT / "bench" / name), *(["--quick"] if quick else [])],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
    )
    print("\n" + done.stdout)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
