"""Every member called with hostile arguments raises or returns; none crashes."""

import os
import subprocess
import sys
import textwrap

SWEEP = textwrap.dedent(
    """
    import itertools, random
    from kiv._algos.geo import driver as m

    class Evil:
        def __repr__(self): raise ValueError("repr")
        def __str__(self): raise ValueError("str")
        def __eq__(self, other): raise ValueError("eq")
        def __hash__(self): raise ValueError("hash")
        def __bool__(self): raise ValueError("bool")
        def __iter__(self): raise ValueError("iter")
        def __getattr__(self, name): raise ValueError(name)

    class Odd(str):
        def upper(self): return 5
        def split(self): return 7
        def lower(self): raise ValueError("lower")

    values = [None, 0, -1, 2**70, 3.5, float("nan"), "", "GTiff", "GDALDriverShadow *",
              b"x", [], [1], {}, {"a": 1}, (0, 0), Evil(), Odd("yes"), object(), True,
              m.Driver("GTiff"), m.Driver, slice(1, 2), "<a/>", "<x", "\\x00",
              "\\ud800", '<x><o name="A"><v>1</v></o></x>']
    objects = [m.Driver("GTiff"), m.RasterDriver(), m.VectorDriver("GPKG"),
               m.DriveStatistics()]
    random.seed(7)
    for _ in range(3000):
        o = random.choice(objects)
        names = [n for n in dir(type(o)) if not n.startswith("__")
                 or n in ("__getitem__", "__len__", "__str__", "__repr__", "__init__")]
        writers = ("create", "_create_", "open")
        name = random.choice([n for n in names if n not in writers])
        args = [random.choice(values) for _ in range(random.randint(0, 5))]
        kwargs = {random.choice(["name", "raster", "opts", "COMPRESS", "x"]):
                  random.choice(values) for _ in range(random.randint(0, 2))}
        try:
            member = getattr(o, name)
            if callable(member):
                member(*args, **kwargs)
        except Exception:
            pass
    for fn in (m._to_driver_shadow_, m.read_xml_to_dict, m.Driver, m.RasterDriver,
               m.VectorDriver, objects[3].__getitem__):
        for value, extra in itertools.product(values, ([], [None], [Evil()])):
            try:
                fn(value, *extra)
            except Exception:
                pass
    print("survived")
    """
)


def test_bad_input_sweep_never_crashes():
    """A seeded sweep of odd arguments through every member ends normally."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run(
        [sys.executable, "-c", SWEEP],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "survived"
