"""Frames and streams shared between threads, and an interpreter that ends
while threads are inside the library. The AddressSanitizer build runs this
file with its runtime preloaded."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np


def test_views_of_one_frame_from_many_threads(device):
    threads = 8
    with device.stream(preset=20) as stream:
        for _ in range(10):
            frame = stream.next(timeout=2.0)
            start = threading.Barrier(threads)
            seen = [None] * threads

            def take(index, frame=frame, start=start):
                start.wait(5)
                seen[index] = (frame.range, frame.depth, frame.intensity)

            workers = [threading.Thread(target=take, args=(i,)) for i in range(threads)]
            for worker in workers:
                worker.start()
            del frame
            for worker in workers:
                worker.join(10)
            assert all(views is not None for views in seen)
            # One conversion, one buffer an image: every thread got views of it.
            for views in seen[1:]:
                assert all(np.shares_memory(mine, first) for mine, first in zip(views, seen[0]))
            ranges, depth, intensity = seen[0]
            assert ranges.shape == depth.shape == intensity.shape and depth.any()


EXIT_SCRIPT = textwrap.dedent(
    """
    import threading
    import lirex

    lib = lirex.Library()
    dev = lib.open_virtual()
    stream = dev.stream(preset=20)
    stream.start()
    frames = threading.Semaphore(0)
    commands = threading.Semaphore(0)

    def take_frames():
        for frame in stream:
            frame.range, frame.depth, frame.intensity, frame.points()
            frames.release()

    def send_commands():
        while True:
            dev.data_format
            commands.release()

    for _ in range(3):
        threading.Thread(target=take_frames, daemon=True).start()
    threading.Thread(target=send_commands, daemon=True).start()
    for _ in range(6):
        assert frames.acquire(timeout=20) and commands.acquire(timeout=20)
    # The interpreter ends here, the daemon threads still in the library.
    """
)


def test_interpreter_exits_cleanly_while_daemon_threads_stream():
    for run in range(6):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=120,
                              env=os.environ)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", ""), run
