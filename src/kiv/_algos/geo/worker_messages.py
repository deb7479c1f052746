"""GDAL's messages from its own worker threads, brought to the captures that wait
for them.

GDAL keeps its stack of error handlers per thread (``CPLPushErrorHandler``), so the
handler a capture pushes hears only its own thread. Some drivers work in threads of
GDAL's own: the MVT writer makes its tiles in a pool of them, GeoTIFF compresses
blocks in them with ``NUM_THREADS``. A message said there finds no handler on its
thread's stack and goes to the process-wide handler, GDAL's default printing it on
stderr, and the capture never hears of a failure.

So while a capture is active (``enter`` to ``leave``), a process-wide handler of the
package's own (``CPLSetErrorHandlerEx``) stands in for the one that was there:

- a message from a thread that Python does not run (one of GDAL's workers) goes to
  the innermost active capture of each Python thread that has one; GDAL does not say
  which call a worker works for, so where several threads capture at once each of
  them hears it;
- a message from a Python thread that captures nothing goes on to the handler that
  was there before, with that handler's own data, as if nothing stood in between;
- the handler that was there comes back when the last capture ends.

To put the previous handler back exactly, its data is read first (GDAL answers
``CPLGetErrorHandlerUserData`` from the calling thread's own stack when it holds
one, so it is read where nothing is pushed). GDAL's own handlers (default, quiet,
logging) take no data; once one of them is known to be in place the reading is done
on the spot, and a short thread of its own reads it otherwise.

The handler is called by GDAL on any thread, holding GDAL's error lock: it takes
Python's interpreter lock (as ``ctypes`` callbacks do) and never a lock of the
package's, and the package changes the process-wide handler only with the
interpreter lock released, so the two never wait on each other. Where GDAL's
library cannot be reached through ``ctypes`` nothing is routed and captures work as
before.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any

__all__ = ["enter", "leave"]

_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)

_lock = threading.Lock()  # never taken by the handler itself
_stacks: dict[
    int, list[Any]
] = {}  # thread ident -> its active captures, innermost last
_targets: tuple[Any, ...] = ()  # innermost capture of each thread: read by the handler
_active = 0  # captures active in the process
_previous: tuple[Any, int | None] | None = None  # (handler, its data) stood in for
_own_free = False  # one of GDAL's own handlers was put back last: no data to read
_api: Any = None  # the library's functions, or False when out of reach
_warned = False


class _Api:
    """GDAL's error handler functions, called with the interpreter lock released."""

    def __init__(self) -> None:
        from osgeo import _gdal

        mode = getattr(os, "RTLD_NOLOAD", 0) | getattr(os, "RTLD_LAZY", 0)
        lib = ctypes.CDLL(_gdal.__file__, mode=mode)
        self.set = lib.CPLSetErrorHandlerEx
        self.set.restype = ctypes.c_void_p
        self.set.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.data = lib.CPLGetErrorHandlerUserData
        self.data.restype = ctypes.c_void_p
        self.data.argtypes = []
        # GDAL's own handlers, which read no data.
        self.free = frozenset(
            ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
            for name in (
                "CPLDefaultErrorHandler",
                "CPLQuietErrorHandler",
                "CPLLoggingErrorHandler",
            )
        ) | {None}
        self.default = ctypes.cast(lib.CPLDefaultErrorHandler, ctypes.c_void_p).value
        self.handler = _HANDLER(_route)  # kept alive as long as the module
        self.address = ctypes.cast(self.handler, ctypes.c_void_p).value
        self.mark = ctypes.create_string_buffer(1)  # data no one else gives
        self.mark_address = ctypes.addressof(self.mark)
        self.forward: Any = None  # the previous handler, callable
        self.callers: dict[int, Any] = {}  # handlers called so far, by address


def _reach() -> Any:
    global _api
    if _api is None:
        try:
            _api = _Api()
        except (OSError, AttributeError, ImportError):
            _api = False
    return _api


# --- the process-wide handler ---------------------------------------------------------


def _python_thread() -> bool:
    """Whether the calling thread is one Python's ``threading`` runs (not a thread
    of GDAL's that only entered Python to report).
    """
    active = getattr(threading, "_active", None)
    if active is None:  # pragma: no cover - a Python without it
        return False
    thread = active.get(threading.get_ident())
    return thread is not None and not isinstance(
        thread, getattr(threading, "_DummyThread", ())
    )


def _route(err_class: int, err_no: int, message: bytes | None) -> None:
    """GDAL's process-wide handler while a capture is active. Never raises."""
    try:
        targets = _targets
        if not targets or _python_thread():
            forward = _api.forward if _api else None
            if forward is not None:
                forward(err_class, err_no, message)
            return
        from kiv._algos.geo.gateway import NOT_UTF8_MESSAGE

        try:
            text = (message or b"").decode("utf-8")
        except UnicodeDecodeError:
            text = NOT_UTF8_MESSAGE
        for capture in targets:
            try:
                capture._handler(err_class, err_no, text)
            except Exception:  # noqa: BLE001 - nothing may be raised into GDAL
                pass
    except BaseException:  # noqa: BLE001 - not even at interpreter shutdown
        pass


def _read_data_elsewhere(api: Any) -> int | None:
    """The process-wide handler's data, read on a thread with nothing pushed."""
    found: list[int | None] = []
    reader = threading.Thread(
        target=lambda: found.append(api.data()), name="kiv-gdal-handler", daemon=True
    )
    reader.start()
    reader.join()
    if not found:
        raise RuntimeError("the handler's data could not be read")
    return found[0]


def _stand_in(api: Any) -> bool:
    """Put the package's handler in place of the process-wide one; whether it is."""
    global _previous
    here = api.data() if _own_free else 0
    if here is None:
        # One of GDAL's own handlers was left in place, and no data answers here:
        # unless someone set another handler since, there is no data to keep.
        # Whether this thread has a handler pushed (which would have answered for
        # the process-wide data) is seen with a mark.
        old = api.set(api.address, api.mark_address)
        if old in api.free:
            _previous = (old, None)
        elif api.data() == api.mark_address:  # nothing pushed here: `here` was it
            api.set(api.address, here)
            _previous = (old, here)
        else:
            # Set since by someone, while this thread has a handler pushed that
            # holds no data: the process-wide data is lost to us. GDAL's default
            # takes its place when the capture ends.
            api.set(api.address, None)
            _previous = (api.default, None)
            _warn_lost()
    else:  # data somewhere: read where nothing is pushed
        data = _read_data_elsewhere(api)
        old = api.set(api.address, data)
        _previous = (old, data)
    old = _previous[0]
    if old == api.address:  # ours, never put back: GDAL's default was under it
        _previous = (api.default, None)
        old = api.default
    if old is None:
        api.forward = None
    else:
        forward = api.callers.get(old)
        if forward is None:
            forward = api.callers.setdefault(old, _HANDLER(old))
        api.forward = forward
    return True


def _warn_lost() -> None:
    global _warned
    if _warned:
        return
    _warned = True
    import warnings

    from kiv._algos.geo.error import GDALWarning

    warnings.warn(
        "GDAL's process-wide error handler was replaced while this thread had an "
        "error handler pushed; kiv could not read its data to put it back, and "
        "GDAL's default handler takes its place: set yours again",
        GDALWarning,
        stacklevel=4,
    )


def _put_back(api: Any) -> None:
    global _previous, _own_free
    old, data = _previous or (api.default, None)
    _previous = None
    api.set(old, data)
    api.forward = None
    _own_free = old in api.free


# --- captures -------------------------------------------------------------------------


def enter(capture: Any) -> None:
    """Let ``capture`` hear GDAL's worker threads until ``leave``."""
    global _active, _targets
    api = _api if _api is not None else _reach()
    if not api:
        return
    ident = threading.get_ident()
    with _lock:
        if _active == 0:
            try:
                _stand_in(api)
            except RuntimeError:  # no thread could be started (at shutdown)
                return
        _active += 1
        stack = _stacks.get(ident)
        if stack is None:
            _stacks[ident] = [capture]
        else:
            stack.append(capture)
        _targets = tuple(s[-1] for s in _stacks.values())
        capture._routed = True


def leave(capture: Any) -> None:
    """Stop routing to ``capture``; the last one out puts GDAL's handler back."""
    global _active, _targets
    if not getattr(capture, "_routed", False):
        return
    capture._routed = False
    ident = threading.get_ident()
    with _lock:
        stack = _stacks.get(ident)
        if stack is not None:
            if stack and stack[-1] is capture:
                stack.pop()
            elif capture in stack:
                stack.remove(capture)
            if not stack:
                del _stacks[ident]
        _targets = tuple(s[-1] for s in _stacks.values())
        _active -= 1
        if _active == 0:
            _put_back(_api)


def _after_fork() -> None:
    # Only the forking thread lives on in the child: its captures, none other.
    global _lock, _active, _targets
    _lock = threading.Lock()
    ident = threading.get_ident()
    for key in [k for k in _stacks if k != ident]:
        _active -= len(_stacks.pop(key))
    _targets = tuple(s[-1] for s in _stacks.values())
    if _active == 0 and _previous is not None and _api:
        _put_back(_api)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)
