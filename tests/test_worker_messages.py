"""GDAL's messages from its own worker threads reach kiv's captures, not stderr.

GDAL's error handler stack is per thread; a message said on one of GDAL's worker
threads goes to the process-wide handler. Each scenario runs in a fresh interpreter,
whose stderr (file descriptor 2, where GDAL's default handler writes) is checked.
"""

import json
import subprocess
import sys
import textwrap

import pytest
from osgeo import gdal

# Says a message on a thread GDAL starts itself (CPLCreateJoinableThread), as a
# driver's worker would: with GDAL's CPLError, not through the binding (which
# with exceptions on pushes a handler of its own around the call); the thread's
# function is Python, run as ctypes runs a callback on a foreign thread.
GDAL_THREAD = """
import ctypes, os
from osgeo import _gdal, gdal

_lib = ctypes.CDLL(_gdal.__file__, mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
_lib.CPLCreateJoinableThread.restype = ctypes.c_void_p
_lib.CPLJoinThread.argtypes = [ctypes.c_void_p]
_FUNC = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def on_gdal_thread(err_class, err_no, message):
    def work(_):
        _lib.CPLError(err_class, err_no, b"%s", message.encode())

    func = _FUNC(work)
    thread = _lib.CPLCreateJoinableThread(func, None)
    assert thread
    _lib.CPLJoinThread(thread)  # the interpreter lock is let go meanwhile
"""


def _run(code, *args):
    done = subprocess.run(
        [sys.executable, "-c", GDAL_THREAD + textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done


def test_a_failure_on_a_gdal_thread_is_recorded_not_printed():
    """Inside a capture: recorded with its class and number, nothing on stderr;
    outside one: GDAL's default handler prints it, as before."""
    done = _run("""
        import json
        from kiv._algos.geo.gateway import ErrorCapture
        with ErrorCapture() as log:
            on_gdal_thread(gdal.CE_Failure, 6, "worker failed")
            on_gdal_thread(gdal.CE_Warning, 1, "worker warned")
        print(json.dumps([log.records, log.failed(), str(log.failure())]))
        on_gdal_thread(gdal.CE_Failure, 1, "after the capture")
    """)
    records, failed, failure = json.loads(done.stdout)
    assert records == [[3, 6, "worker failed"], [2, 1, "worker warned"]]
    assert failed and failure == "worker failed"
    assert done.stderr.strip().splitlines() == ["ERROR 1: after the capture"]


def test_call_gdal_fun_fails_on_a_worker_threads_failure():
    """A binding call whose GDAL work fails on a worker thread raises GDALError
    with the worker's message, as a failure of the calling thread's would."""
    done = _run("""
        from kiv._algos.geo.base import call_gdal_fun, error
        try:
            call_gdal_fun(lambda: on_gdal_thread(gdal.CE_Failure, 3, "tile lost") or 1)
        except error.GDALError as exc:
            print(type(exc).__name__, exc.err_no, exc)
    """)
    assert done.stdout.strip() == "GDALError 3 tile lost"
    assert done.stderr == ""


def test_other_python_threads_keep_the_handler_that_was_there():
    """While a capture is active, a Python thread capturing nothing still reaches
    the process-wide handler the program set (with its own data); after the
    capture that handler is in place again, and GDAL's worker threads reach it."""
    done = _run("""
        import json, threading
        from kiv._algos.geo.gateway import ErrorCapture
        heard = []
        gdal.SetErrorHandler(lambda c, n, m: heard.append(m))
        with ErrorCapture() as log:
            t = threading.Thread(target=_gdal.Error, args=(3, 1, "other thread"))
            t.start(); t.join()
            on_gdal_thread(3, 1, "worker")
        on_gdal_thread(3, 1, "worker after")
        _gdal.Error(3, 1, "main after")
        print(json.dumps([heard, [m for _, _, m in log.records]]))
    """)
    heard, recorded = json.loads(done.stdout)
    assert heard == ["other thread", "worker after", "main after"]
    assert recorded == ["worker"]
    assert done.stderr == ""


@pytest.mark.parametrize("handler", ["CPLQuietErrorHandler", "CPLDefaultErrorHandler"])
def test_gdals_own_handlers_are_put_back(handler):
    """Captures one after another each record their worker's message; GDAL's
    quiet handler stays quiet after them, its default prints again."""
    done = _run(
        """
        import sys
        from kiv._algos.geo.gateway import ErrorCapture
        gdal.SetErrorHandler(sys.argv[1])
        for i in range(3):
            with ErrorCapture() as log:
                on_gdal_thread(3, 1, f"inside {i}")
            print(*[m for _, _, m in log.records])
        on_gdal_thread(3, 1, "outside")
        """,
        handler,
    )
    assert done.stdout.splitlines() == ["inside 0", "inside 1", "inside 2"]
    printed = done.stderr.strip().splitlines()
    assert printed == (
        [] if handler == "CPLQuietErrorHandler" else ["ERROR 1: outside"]
    )


PUSHED_AND_WIDE = """
import json, sys, warnings
from kiv._algos.geo.gateway import ErrorCapture
pushed, wide = [], []
with ErrorCapture():
    pass  # GDAL's default known to be in place
gdal.SetErrorHandler(lambda c, n, m: wide.append(m))
if sys.argv[1] == "python":
    gdal.PushErrorHandler(lambda c, n, m: pushed.append(m))
else:
    gdal.PushErrorHandler(sys.argv[1])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    with ErrorCapture() as log:
        on_gdal_thread(3, 1, "worker")
_gdal.Error(3, 1, "main")
gdal.PopErrorHandler()
on_gdal_thread(3, 1, "worker after")
said = [str(w.message) for w in caught]
print(json.dumps([pushed, wide, [m for _, _, m in log.records], said]))
"""


def test_a_pushed_handler_of_the_callers_does_not_lose_the_process_wide_one():
    """A capture entered while the caller has a handler of its own pushed on the
    thread, and a process-wide handler of its own set since the last capture: both
    are in place after it."""
    done = _run(PUSHED_AND_WIDE, "python")
    pushed, wide, recorded, said = json.loads(done.stdout)
    assert (pushed, wide, recorded, said) == (
        ["main"],
        ["worker after"],
        ["worker"],
        [],
    )
    assert done.stderr == ""


def test_a_process_wide_handler_beyond_reach_gives_way_to_gdals_default():
    """Under a pushed handler that holds no data (GDAL's quiet one), the data of a
    process-wide handler set since the last capture cannot be read: GDAL's default
    takes its place (never a handler called with data not its own), and a
    GDALWarning says so."""
    done = _run(PUSHED_AND_WIDE, "CPLQuietErrorHandler")
    pushed, wide, recorded, said = json.loads(done.stdout)
    assert recorded == ["worker"]
    if wide == ["worker after"]:  # read after all
        assert said == [] and done.stderr == ""
    else:
        assert wide == [] and len(said) == 1 and "set yours again" in said[0]
        assert done.stderr.strip().splitlines() == ["ERROR 1: worker after"]


def test_captures_in_two_python_threads_each_hear_a_worker():
    """GDAL does not say which call a worker works for: each thread capturing at
    that moment records it; a thread's own messages stay its own."""
    done = _run("""
        import json, threading
        from kiv._algos.geo.gateway import ErrorCapture
        inside = threading.Barrier(2)
        said = threading.Barrier(2)
        logs = {}

        def capture(name):
            with ErrorCapture() as log:
                inside.wait()
                _gdal.Error(2, 1, "own " + name)
                if name == "a":
                    on_gdal_thread(3, 1, "worker")
                said.wait()
            logs[name] = sorted(m for _, _, m in log.records)

        threads = [threading.Thread(target=capture, args=(n,)) for n in "ab"]
        for t in threads: t.start()
        for t in threads: t.join()
        print(json.dumps(logs))
    """)
    logs = json.loads(done.stdout)
    assert logs == {"a": ["own a", "worker"], "b": ["own b", "worker"]}  # sorted
    assert done.stderr == ""


def _mvt_says(code):
    """What GDAL says writing a PolyhedralSurface to MVT, whose tiles are made in
    worker threads; from a fresh interpreter."""
    if gdal.GetDriverByName("MVT") is None:
        pytest.skip("GDAL has no MVT driver here")
    return _run(code)


PLAIN_MVT = """
import tempfile
from osgeo import ogr, osr
folder = tempfile.mkdtemp()
ds = gdal.GetDriverByName("MVT").Create(folder + "/t", 0, 0, 0, gdal.GDT_Unknown)
srs = osr.SpatialReference(); srs.ImportFromEPSG(3857)
layer = ds.CreateLayer("l", srs, ogr.wkbPolyhedralSurface)
f = ogr.Feature(layer.GetLayerDefn())
f.SetGeometry(ogr.CreateGeometryFromWkt(
    "POLYHEDRALSURFACE (((0 0 0,0 1 0,1 1 0,0 0 0)))"))
layer.CreateFeature(f)
ds = None
"""


def test_a_trial_of_mvt_reports_its_workers_failures():
    """kiv.trial of MVT fails with what GDAL's tile workers said, printing nothing;
    what GDAL says on its own is the reference."""
    plain = _mvt_says(PLAIN_MVT)
    said = {
        line.partition(": ")[2]
        for line in plain.stderr.splitlines()
        if line.startswith("ERROR")
    }
    if not said:
        pytest.skip("this GDAL's MVT writer takes the geometry without a failure")
    done = _mvt_says("""
        import json, warnings
        warnings.simplefilter("ignore")
        import kiv
        t = kiv.trial("MVT", "dataset", bands=3, geometry="PolyhedralSurface")
        print(json.dumps([t.ok, t.errors]))
    """)
    ok, errors = json.loads(done.stdout)
    assert not ok and set(errors) == said
    assert done.stderr == ""


COPY_TO_MVT = """
import sys, warnings
warnings.simplefilter("ignore")  # GDAL 3.9 on warns of the exceptions mode unset
from osgeo import ogr, osr
import kiv
folder = sys.argv[1]
gdal.PushErrorHandler("CPLQuietErrorHandler")  # GPKG warns of the geometry type
src = gdal.GetDriverByName("GPKG").Create(folder + "/s.gpkg", 0, 0, 0, gdal.GDT_Unknown)
srs = osr.SpatialReference(); srs.ImportFromEPSG(3857)
layer = src.CreateLayer("l", srs, ogr.wkbPolyhedralSurface)
f = ogr.Feature(layer.GetLayerDefn())
f.SetGeometry(ogr.CreateGeometryFromWkt(
    "POLYHEDRALSURFACE (((0 0 0,0 1 0,1 1 0,0 0 0)))"))
layer.CreateFeature(f)
src = layer = None
gdal.PopErrorHandler()
try:
    kiv.copy(folder + "/s.gpkg", folder + "/out", "MVT")
except kiv.errors.GDALError as exc:
    print(exc)
"""


def test_a_copy_to_mvt_fails_with_its_workers_failure(tmp_path):
    """kiv.copy to MVT raises GDAL's own failure from the tile workers, leaves
    nothing at the destination and prints nothing."""
    plain = _mvt_says(PLAIN_MVT)
    said = [
        line.partition(": ")[2]
        for line in plain.stderr.splitlines()
        if line.startswith("ERROR")
    ]
    if not said:
        pytest.skip("this GDAL's MVT writer takes the geometry without a failure")
    done = _run(COPY_TO_MVT, str(tmp_path))
    assert said[0] in done.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.gpkg"]
    assert done.stderr == ""


# How the process-wide handler is set before the captures.
MODES = {
    "GDAL's default": "",
    "exceptions on": "gdal.UseExceptions()",
    "quiet": "gdal.SetErrorHandler('CPLQuietErrorHandler')",
    "a Python handler set": "gdal.SetErrorHandler(lambda c, n, m: None)",
    "a Python handler pushed": "gdal.PushErrorHandler(lambda c, n, m: None)",
}


@pytest.mark.parametrize("mode", MODES.values(), ids=list(MODES))
def test_captures_start_no_thread_once_the_handler_is_known(mode):
    """Captures one after another start no thread of their own (reading the
    process-wide handler's data on a fresh thread costs far more than a capture),
    and each still records its worker's message."""
    done = _run(
        """
        import json, sys, threading
        from kiv._algos.geo.gateway import ErrorCapture
        exec(sys.argv[1])
        for _ in range(3):
            with ErrorCapture():
                pass
        started = []
        start = threading.Thread.start
        threading.Thread.start = lambda self: started.append(self.name) or start(self)
        for i in range(200):
            with ErrorCapture():
                pass
        with ErrorCapture() as log:
            on_gdal_thread(3, 1, "worker")
        print(json.dumps([started, [m for _, _, m in log.records]]))
        """,
        mode,
    )
    started, recorded = json.loads(done.stdout)
    assert started == [] and recorded == ["worker"]


def test_a_handler_that_hands_messages_back_to_the_packages():
    """A handler set after a capture that keeps the one it replaced (the package's,
    standing in) and its data, and hands messages on to it, as GDAL 3.6's binding
    does for UseExceptions: no loop; inside a capture the worker's message is
    recorded, outside it reaches that handler and then the user's, once each."""
    done = _run("""
        import ctypes, json
        from kiv._algos.geo.gateway import ErrorCapture
        heard, wrapped, previous = [], [], []
        gdal.SetErrorHandler(lambda c, n, m: heard.append(m))
        with ErrorCapture():
            pass
        _lib.CPLSetErrorHandlerEx.restype = ctypes.c_void_p
        _lib.CPLSetErrorHandlerEx.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        _lib.CPLGetErrorHandlerUserData.restype = ctypes.c_void_p
        HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)

        def wrapper(c, n, m):
            wrapped.append(m.decode())
            previous[0](c, n, m)

        wrapper = HANDLER(wrapper)
        data = _lib.CPLGetErrorHandlerUserData()
        previous.append(HANDLER(_lib.CPLSetErrorHandlerEx(wrapper, data)))
        for i in range(2):
            with ErrorCapture() as log:
                on_gdal_thread(3, 1, f"worker {i}")
            print(*[m for _, _, m in log.records])
        _gdal.Error(3, 1, "main")
        on_gdal_thread(3, 1, "worker after")
        print(json.dumps([heard, wrapped]))
    """)
    *recorded, last = done.stdout.splitlines()
    assert recorded == ["worker 0", "worker 1"]
    heard, wrapped = json.loads(last)
    assert heard == wrapped == ["main", "worker after"]
    assert done.stderr == ""


def test_the_handler_set_before_is_back_at_exit():
    """After the last capture the package's handler may stand in for a handler
    that reads data; when the interpreter exits, that handler is back in place,
    and a capture in a later exit hook still records its own messages."""
    done = _run("""
        import atexit, ctypes
        _lib.CPLSetErrorHandlerEx.restype = ctypes.c_void_p
        _lib.CPLSetErrorHandlerEx.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        _lib.CPLGetErrorHandlerUserData.restype = ctypes.c_void_p
        heard = []
        gdal.SetErrorHandler(lambda c, n, m: heard.append(m))
        data = _lib.CPLGetErrorHandlerUserData()
        user = _lib.CPLSetErrorHandlerEx(None, None)
        _lib.CPLSetErrorHandlerEx(user, data)

        def late():  # registered first: runs after the package's own exit hook
            from kiv._algos.geo.gateway import ErrorCapture
            with ErrorCapture() as log:
                _gdal.Error(2, 1, "late")
            found = _lib.CPLSetErrorHandlerEx(user, data)
            here = _lib.CPLGetErrorHandlerUserData()
            print(found == user, here == data, [m for _, _, m in log.records], heard)

        atexit.register(late)
        from kiv._algos.geo.gateway import ErrorCapture
        with ErrorCapture():
            on_gdal_thread(3, 1, "worker")
    """)
    assert done.stdout.strip() == "True True ['late'] []"
