import threading
import time

import pytest

import lirex


@pytest.fixture
def library():
    with lirex.Library() as lib:
        yield lib


@pytest.fixture
def device(library):
    with library.open_virtual() as dev:
        yield dev


class TickCounter:
    """A Python thread that counts milliseconds while the test's own thread
    is inside the library: it only gets ahead if the GIL was released."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture
def tick_counter():
    return TickCounter()
