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
  every active capture, the enclosing ones too; GDAL does not say which call a
  worker works for, nor when it reports (a worker may still report while the caller
  already opens the result in a capture of its own), so where several captures are
  active each of them hears it;
- a message from a Python thread that captures nothing, or said while no capture is
  active, goes on to the handler that was there before, with that handler's own
  data, as if nothing stood in between.

Standing in must not lose the handler that was there, nor its data, and GDAL only
tells the data (``CPLGetErrorHandlerUserData``) from the calling thread's own stack
when that holds a handler. Reading it on a thread with nothing pushed costs a
thread's round trip, far more than a capture, so the handler stays known without
reading it:

- GDAL's own handlers (default, quiet, logging) read no data: the last capture out
  puts such a handler back with a mark of the package's as its data. Finding the
  mark where the data is (the calling thread has nothing pushed, and nobody set a
  handler since, or one that kept the data) says what is in place, for nothing.
- Any other handler (the binding's, with the user's Python function as its data)
  keeps the package's standing in for it after the last capture, with its data:
  setting the package's handler again answers with the one in place, and while that
  is the package's own nothing was lost.
- Otherwise (a handler pushed on the calling thread, or one set since) the data is
  read on a thread of the package's that pushes nothing, started once.

A handler set later that keeps the package's as the one it hands messages on to
(``UseExceptions`` of GDAL 3.6's binding does) is stood in for in turn; what it
hands back goes on to the handler it replaced, never round in a loop. At the
interpreter's exit the package's handler steps aside for good.

The handler is called by GDAL on any thread, holding GDAL's error lock: it takes
Python's interpreter lock (as ``ctypes`` callbacks do) and never a lock of the
package's, and the package changes the process-wide handler only with the
interpreter lock released, so the two never wait on each other. Where GDAL's
library cannot be reached through ``ctypes`` nothing is routed and captures work as
before.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import sys
import threading
from typing import Any

__all__ = ["NOT_UTF8_MESSAGE", "enter", "leave"]

# What is recorded of a message of GDAL's that the binding could not read.
NOT_UTF8_MESSAGE = "GDAL gave a message in bytes that are not UTF-8 (not shown)"

_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_char_p)
_CHAIN_DEPTH = 8  # handlers kept that may hand messages back to the package's
_READ_WAIT = 5.0  # seconds the reading thread may take to answer

_lock = threading.Lock()  # never taken by the handler itself
_stacks: dict[int, list[Any]] = {}  # thread ident -> its captures, innermost last
_targets: tuple[Any, ...] = ()  # every active capture: read by the handler
_active = 0  # captures active in the process
# The handlers the package's hands messages on to, with their data and a callable:
# the first is the one it stands in for; a later one is reached when the one before
# it hands a message back (it replaced the package's, and keeps it as its own
# previous handler).
_chain: tuple[tuple[Any, Any, Any], ...] = ()
_installed = False  # the package's handler is the process-wide one, as far as known
_data: int | None = None  # the data it was set with (the first handler's)
_closed = False  # the interpreter is exiting: nothing is routed any more
_reader: Any = None  # (requests, thread) of the thread that reads the data
_depth = threading.local()  # how deep the handler forwards on this thread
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
                "CPLQuietWarningsErrorHandler",
                "CPLLoggingErrorHandler",
            )
            if hasattr(lib, name)
        ) | {None}
        self.default = ctypes.cast(lib.CPLDefaultErrorHandler, ctypes.c_void_p).value
        self.handler = _HANDLER(_route)
        self.address = ctypes.cast(self.handler, ctypes.c_void_p).value
        self.mark = ctypes.create_string_buffer(1)  # data no one else gives
        self.mark_address = ctypes.addressof(self.mark)
        # GDAL may hold the handler's address, and a handler that replaced it may
        # call it, for as long as the process lives: neither it nor the mark is
        # ever freed, not even when the interpreter clears its modules.
        for kept in (self.handler, self.mark):
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
        self.callers: dict[int, Any] = {}  # handlers called so far, by address

    def caller(self, address: int | None) -> Any:
        """The handler at ``address`` as a callable (None for none)."""
        if address is None:
            return None
        found = self.callers.get(address)
        if found is None:
            found = self.callers.setdefault(address, _HANDLER(address))
        return found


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
    """GDAL's process-wide handler while the package's stands in. Never raises."""
    try:
        targets = _targets
        if not targets or _python_thread():
            # On to the handler stood in for; a message handed back by it (it keeps
            # the package's as its previous handler) to the one it replaced.
            depth = getattr(_depth, "value", 0)
            chain = _chain
            if depth < len(chain):
                forward = chain[depth][2]
                if forward is not None:
                    _depth.value = depth + 1
                    try:
                        forward(err_class, err_no, message)
                    finally:
                        _depth.value = depth
            return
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


def _serve(api: Any, requests: Any) -> None:
    """The reading thread: answers each request with the process-wide data."""
    while True:
        box = requests.get()
        box.append(api.data())
        box[0].release()


def _read_data_elsewhere(api: Any) -> int | None:
    """The process-wide handler's data, read on the package's thread that has
    nothing pushed (started at the first need, then kept).

    Raises ``RuntimeError`` where no thread runs (at interpreter shutdown).
    """
    global _reader
    import _thread

    reader = _reader
    if reader is None or not reader[1].is_alive():
        import queue

        requests = queue.SimpleQueue()
        thread = threading.Thread(
            target=_serve, args=(api, requests), name="kiv-gdal-handler", daemon=True
        )
        thread.start()
        _reader = reader = (requests, thread)
    done = _thread.allocate_lock()
    done.acquire()
    box = [done]
    reader[0].put(box)
    if not done.acquire(timeout=_READ_WAIT):
        raise RuntimeError("the handler's data could not be read")
    return box[1]


def _nothing_pushed(api: Any) -> bool:
    """Whether the calling thread has no handler pushed; leaves the package's
    handler in place, with the mark as its data.
    """
    api.set(api.address, api.mark_address)
    return api.data() == api.mark_address


def _took(api: Any, old: Any, data: int | None) -> None:
    """Record that the package's handler replaced ``old`` (with ``data``)."""
    global _chain, _installed, _data
    if old == api.address:
        if _installed:  # still its own: nothing changed
            return
        old = api.default  # left in place by an earlier life: GDAL's default
    if old in api.free and data != api.mark_address:
        # GDAL's own reads no data: the mark tells it is still in place.
        api.set(api.address, api.mark_address)
        data = api.mark_address
    entry = (old, data, api.caller(old))
    # A handler that replaced the package's may keep it as its previous one.
    _chain = (entry, *_chain[: _CHAIN_DEPTH - 1]) if _installed else (entry,)
    _installed = True
    _data = data


def _stand_in(api: Any) -> None:
    """Make the package's handler the process-wide one, losing nothing."""
    global _installed
    here = api.data()
    if here == api.mark_address:
        # Nothing pushed here and the mark is the process-wide data: whatever
        # handler holds it (one of GDAL's own, the package's, or one that kept the
        # data it found), that is its data.
        old = api.set(api.address, here)
        if old == api.address and _installed:
            return
        if not _installed and _chain and old == _chain[0][0]:
            _installed = True  # GDAL's own, as the package's left it
            return
        _took(api, old, here)
        return
    if _installed and here == _data:
        # The package's handler, nothing pushed here, as last seen (or a handler
        # pushed here with the same data): setting it again loses nothing.
        old = api.set(api.address, here)
        if old == api.address:
            return
        # Replaced since, with the same data where nothing is pushed here.
        if _nothing_pushed(api):
            api.set(api.address, here)
            _took(api, old, here)
            return
        # Replaced since, while this thread has a handler pushed with the data the
        # package's had: the other's data is lost to us. GDAL's default takes its
        # place when the package's steps aside.
        _took(api, api.default, None)
        _warn_lost()
        return
    # A handler pushed here, or another one set since: the data is read where
    # nothing is pushed.
    data = _read_data_elsewhere(api)
    old = api.set(api.address, data)
    if old == api.address and _installed:
        if data != _data:  # set by no one else: keep the data it had
            api.set(api.address, _data)
        return
    _took(api, old, data)


def _step_aside(api: Any) -> None:
    """After the last capture: put one of GDAL's own handlers back (with the mark
    as its data, which it does not read); any other stays stood in for.
    """
    global _installed
    if not _installed or _chain[0][0] not in api.free:
        return
    if api.data() != api.mark_address:
        # A handler pushed here (or the package's replaced): no telling what is
        # in place without reading it; the package's stays until the next capture.
        return
    old = api.set(_chain[0][0], api.mark_address)
    if old != api.address:
        # One that kept the mark replaced the package's, and may hand messages back
        # to it: it stays in place, and the package's stands in for it next time.
        api.set(old, api.mark_address)
        return
    _installed = False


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
        stacklevel=5,
    )


def _at_exit() -> None:
    """Put the handler stood in for back for good (the package's handler must not
    be called once the interpreter is gone).
    """
    global _closed, _installed
    with _lock:
        _closed = True
        api = _api
        if not api or not _installed:
            return
        old, data = _chain[0][:2]
        here = api.data()
        if here != _data and here != api.mark_address:
            try:
                here = _read_data_elsewhere(api)
            except RuntimeError:
                return
            if here != _data:  # replaced: not the package's any more
                return
        if old in api.free:
            data = api.mark_address
        found = api.set(old, data)
        if found != api.address:  # replaced by one with the same data: kept
            api.set(found, here)
        _installed = False


# --- captures -------------------------------------------------------------------------


def enter(capture: Any) -> None:
    """Let ``capture`` hear GDAL's worker threads until ``leave``."""
    global _active, _targets
    api = _api if _api is not None else _reach()
    if not api or _closed:
        return
    ident = threading.get_ident()
    with _lock:
        if _active == 0:
            if _closed or sys.is_finalizing():
                return
            try:
                _stand_in(api)
            except RuntimeError:  # no thread could read the data (at shutdown)
                return
            if not _registered:
                _register()
        _active += 1
        stack = _stacks.get(ident)
        if stack is None:
            _stacks[ident] = [capture]
        else:
            stack.append(capture)
        _targets = _all_captures()
        capture._routed = True


def _all_captures() -> tuple[Any, ...]:
    """Every active capture of every thread (called with the lock held)."""
    return tuple(capture for stack in _stacks.values() for capture in stack)


def leave(capture: Any) -> None:
    """Stop routing to ``capture``; after the last one GDAL's own handler is put
    back where it was one.
    """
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
        _targets = _all_captures()
        _active -= 1
        if _active == 0 and not _closed:
            _step_aside(_api)


_registered = False


def _register() -> None:
    global _registered
    _registered = True
    atexit.register(_at_exit)


def _after_fork() -> None:
    # Only the forking thread lives on in the child: its captures, none other, and
    # no reading thread.
    global _lock, _active, _targets, _reader
    _lock = threading.Lock()
    _reader = None
    ident = threading.get_ident()
    for key in [k for k in _stacks if k != ident]:
        _active -= len(_stacks.pop(key))
    _targets = _all_captures()
    if _active == 0 and _api and not _closed:
        _step_aside(_api)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)
