"""What the package ends when the interpreter exits.

Threads may be inside the library when the main thread leaves (daemon
threads taking frames, say). The exit hook first tells the native module,
which from then on keeps every other thread out of the interpreter and the
library, then ends the recordings and publications, closes the libraries
(their frame waits end at once), and stops the library's log lines."""

from __future__ import annotations

import atexit
import threading
import weakref
from typing import Any, Protocol

from . import _logging, _native


class _Stoppable(Protocol):
    def stop(self) -> None: ...


class _Closable(Protocol):
    def _close_at_exit(self) -> None: ...


_running: "weakref.WeakSet[Any]" = weakref.WeakSet()
_libraries: "weakref.WeakSet[Any]" = weakref.WeakSet()
_lock = threading.Lock()


def track(thing: _Stoppable) -> None:
    """Stops ``thing`` at exit unless it stopped before."""
    with _lock:
        _running.add(thing)


def forget(thing: _Stoppable) -> None:
    """``thing`` stopped by itself."""
    with _lock:
        _running.discard(thing)


def track_library(library: _Closable) -> None:
    """Closes ``library`` at exit unless it is gone before."""
    with _lock:
        _libraries.add(library)


def _at_exit() -> None:
    _native.begin_exit()
    for thing in list(_running):
        try:
            thing.stop()
        except Exception:  # noqa: BLE001 - nothing is left to report it to
            pass
    for library in list(_libraries):
        try:
            library._close_at_exit()
        except Exception:  # noqa: BLE001
            pass
    _logging.stop_forwarding()


atexit.register(_at_exit)
