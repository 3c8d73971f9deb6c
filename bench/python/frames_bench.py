#!/usr/bin/env python3
"""Python overhead of the frame path against the C frame API on the same stream.

For each round the stream's queue is left to fill, then frames are taken
back to back, once through the package (`stream.next()` + `frame.range`)
and once through the C exports called with ctypes (acquire, images into
preallocated buffers, release), so neither waits for the bridge. The
difference per frame is what Python adds. `frame.points()` is timed against
`Lirex_FrameGetPoints` on the same frame.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/frames_bench.py
"""

import ctypes
import statistics
import time

import numpy as np

import lirex

ROUNDS = 20
FRAMES_PER_ROUND = 6  # fewer than the queue keeps, so none are dropped in between


def c_library():
    for line in open("/proc/self/maps"):
        if "liblirex.so" in line:
            return ctypes.CDLL(line.split()[-1])
    raise SystemExit("liblirex.so not loaded")


def main() -> None:
    lib_c = c_library()
    acquire = lib_c.Lirex_AcquireFrame
    acquire.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)]
    images = lib_c.Lirex_FrameGetImages
    images.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    points_c = lib_c.Lirex_FrameGetPoints
    points_c.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    release = lib_c.Lirex_ReleaseFrame
    release.argtypes = [ctypes.c_void_p]

    with lirex.Library() as lib, lib.open_virtual() as dev, dev.stream(preset=20) as stream:
        first = stream.next(timeout=2.0)
        pixels = first.lines * first.pulses
        period = None
        python_ns, c_ns, points_py_ns, points_c_ns = [], [], [], []
        buffer_a = np.empty(pixels, np.uint16)
        buffer_b = np.empty(pixels, np.uint16)
        cloud = np.empty((pixels, 4), np.float32)
        connection = ctypes.c_void_p(dev.handle)

        started = time.monotonic()
        counted = 0
        for frame in stream:
            frame.range
            counted += 1
            if time.monotonic() - started >= 3.0:
                break
        period = (time.monotonic() - started) / counted

        for _ in range(ROUNDS):
            time.sleep(period * (FRAMES_PER_ROUND + 1))
            t0 = time.perf_counter_ns()
            for _ in range(FRAMES_PER_ROUND):
                frame = stream.next(timeout=2.0)
                frame.range
            python_ns.append((time.perf_counter_ns() - t0) / FRAMES_PER_ROUND)

            t0 = time.perf_counter_ns()
            frame.points()
            points_py_ns.append(time.perf_counter_ns() - t0)
            handle = ctypes.c_void_p(frame._handle)
            t0 = time.perf_counter_ns()
            points_c(handle, cloud.ctypes.data, pixels)
            points_c_ns.append(time.perf_counter_ns() - t0)
            del frame

            time.sleep(period * (FRAMES_PER_ROUND + 1))
            t0 = time.perf_counter_ns()
            for _ in range(FRAMES_PER_ROUND):
                handle = ctypes.c_void_p()
                if acquire(connection, 2000, ctypes.byref(handle)) != 0:
                    raise SystemExit("Lirex_AcquireFrame failed")
                images(handle, buffer_a.ctypes.data, buffer_b.ctypes.data, pixels)
                release(handle)
            c_ns.append((time.perf_counter_ns() - t0) / FRAMES_PER_ROUND)

    py_med, c_med = statistics.median(python_ns), statistics.median(c_ns)
    ppy, pc = statistics.median(points_py_ns), statistics.median(points_c_ns)
    print(f"stream: {1 / period:.1f} frames/s ({pixels} pixels a frame)")
    print(f"per frame, next() + depth: Python {py_med / 1000:.1f} us, C frame API {c_med / 1000:.1f} us, "
          f"Python overhead {(py_med - c_med) / 1000:.1f} us (goal < 20 us)")
    print(f"points(): Python {ppy / 1000:.1f} us, C {pc / 1000:.1f} us, ratio {ppy / pc:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
