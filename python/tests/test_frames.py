"""Frames of the virtual module's stream as numpy arrays."""

import ctypes
import gc
import os
import signal
import threading
import time

import numpy as np
import pytest

import lirex


def c_library():
    native = lirex._native.__file__
    # The native module is linked against the library it was built with.
    for line in open("/proc/self/maps"):
        if "liblirex.so" in line:
            return ctypes.CDLL(line.split()[-1])
    raise AssertionError(f"liblirex.so is not loaded next to {native}")


class FrameInfo(ctypes.Structure):
    _fields_ = [
        ("sequence", ctypes.c_uint64), ("monotonicNs", ctypes.c_int64), ("realtimeNs", ctypes.c_int64),
        ("droppedBefore", ctypes.c_uint64), ("lines", ctypes.c_uint32), ("pulses", ctypes.c_uint32),
        ("pixels", ctypes.c_uint32), ("samples", ctypes.c_uint32), ("channels", ctypes.c_uint32),
        ("dataFormat", ctypes.c_uint32), ("rawBytes", ctypes.c_uint32), ("layout", ctypes.c_uint32 * 8),
        ("moduleSerial", ctypes.c_char * 128),
    ]


def test_frame_views_equal_the_c_views_of_the_same_frame(device):
    lib = c_library()
    with device.stream(preset=20) as stream:
        for _ in range(3):
            frame = stream.next(timeout=2.0)
            handle = ctypes.c_void_p(frame._handle)
            info = FrameInfo()
            assert lib.Lirex_FrameGetInfo(handle, ctypes.byref(info)) == 0
            assert (info.sequence, info.monotonicNs) == (frame.sequence, frame.timestamp)
            pixels = info.pixels
            first = np.zeros(pixels, np.uint16)
            second = np.zeros(pixels, np.uint16)
            points = np.zeros((pixels, 4), np.float32)
            planes = np.zeros(info.samples, np.uint32)
            assert lib.Lirex_FrameGetImages(handle, first.ctypes.data_as(ctypes.c_void_p),
                                            second.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(pixels)) == 0
            assert lib.Lirex_FrameGetPoints(handle, points.ctypes.data_as(ctypes.c_void_p),
                                            ctypes.c_size_t(pixels)) == 0
            assert lib.Lirex_FrameGetPlanes(handle, 0, planes.ctypes.data_as(ctypes.c_void_p),
                                            ctypes.c_size_t(info.samples)) == 0
            assert frame.range.shape == (info.lines, info.pulses)
            np.testing.assert_array_equal(frame.range.ravel(), first)
            np.testing.assert_array_equal(frame.intensity.ravel(), second)
            np.testing.assert_array_equal(frame.points().reshape(-1, 4), points)
            np.testing.assert_array_equal(frame.planes(), planes)


def test_views_agree_with_each_other(device):
    with device.stream(preset=20) as stream:
        frame = stream.next(timeout=2.0)
    pixels = frame.lines * frame.pulses
    rng, intensity = frame.range, frame.intensity
    assert rng.dtype == np.uint16 and rng.shape == (frame.lines, frame.pulses)
    assert not rng.flags.writeable
    # The views are computed once and shared: no copy per access.
    assert np.shares_memory(frame.range, rng)
    points = frame.points()
    assert points.dtype == np.float32
    valid = ~np.isnan(points[..., 2])
    assert valid.any()
    # The depth is along the viewing axis, shorter than the range along a
    # slanted beam, and 0 exactly where there is no point.
    depth = frame.depth
    assert depth.dtype == np.uint16 and not depth.flags.writeable and np.shares_memory(frame.depth, depth)
    assert ((depth != 0) == valid).all()
    assert (depth[valid] <= rng[valid]).all() and (depth[valid] < rng[valid]).any()
    # The point's intensity is the image's, in the point record's scale.
    np.testing.assert_allclose(points[..., 3][valid], intensity[valid] * 1000.0 / 600.0, rtol=1e-5)
    record = frame.point_record()
    assert len(record) == 320 + 16 * pixels
    raw = frame.raw()
    assert raw.dtype == np.uint8 and raw.size > 0 and not raw.flags.writeable
    assert frame.raw_samples().size == frame.samples
    assert frame.planes().size == frame.samples


def test_arrays_keep_their_frame_alive(device):
    with device.stream(preset=20) as stream:
        frame = stream.next(timeout=2.0)
    rng = frame.range
    expected = rng.copy()
    del frame
    gc.collect()
    np.testing.assert_array_equal(rng, expected)


def test_sequence_and_timestamps_are_monotonic(device):
    with device.stream(preset=20) as stream:
        frames = [stream.next(timeout=2.0) for _ in range(5)]
    sequences = [f.sequence for f in frames]
    stamps = [f.timestamp for f in frames]
    assert sequences == sorted(sequences) and len(set(sequences)) == 5
    assert stamps == sorted(stamps)
    now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    assert 0 < now - stamps[-1] < 10_000_000_000


def test_iteration_yields_frames(device):
    seen = 0
    with device.stream(preset=20) as stream:
        for frame in stream:
            assert frame.range.shape == (frame.lines, frame.pulses)
            seen += 1
            if seen == 3:
                break
    assert seen == 3


def test_gil_is_released_during_frame_waits(device, tick_counter):
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)
        with tick_counter:
            started = time.monotonic()
            for _ in range(10):
                stream.next(timeout=2.0)
            waited = time.monotonic() - started
            seen = tick_counter.ticks
    # Ten frames at the stream's rate take a few hundred milliseconds, spent
    # in the library's wait: the other thread must have run through them.
    assert waited > 0.1
    assert seen >= waited * 1000 * 0.2


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_leak_over_1000_frames(device):
    with device.stream(preset=20) as stream:
        for _ in range(100):
            frame = stream.next(timeout=2.0)
            frame.range, frame.points()
        del frame
        gc.collect()
        before = resident_bytes()
        for _ in range(1000):
            frame = stream.next(timeout=2.0)
            frame.range, frame.intensity, frame.points(), frame.raw()
        del frame
        gc.collect()
        after = resident_bytes()
    # One frame's views are about 2 MB; a leak of a frame a frame would
    # show as gigabytes.
    assert after - before < 16 * 1024 * 1024, (before, after)


def test_a_recording_plays_back_as_frames(tmp_path):
    tool = os.environ.get("LIREXCTL")
    if not tool:
        pytest.skip("LIREXCTL names no lirexctl to record with")
    recording = tmp_path / "session.mcap"
    import subprocess

    made = subprocess.run([tool, "--virtual", "record", str(recording), "--frames", "4"],
                          capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    with lirex.Library() as lib, lib.open_playback(str(recording), fast=True) as playback:
        assert playback.info.frames == 4
        with playback.stream() as stream:
            frames = [stream.next(timeout=2.0) for _ in range(4)]
        sequences = [f.sequence for f in frames]
        assert sequences == sorted(sequences)
        assert all(f.range.shape == (f.lines, f.pulses) for f in frames)
        assert not np.isnan(frames[0].points()[..., 2]).all()
        assert playback.info.delivered >= 4


def test_ctrl_c_ends_a_frame_wait_at_once(library, device):
    # One frame a minute: the second wait would last the whole timeout.
    lirex._native.sim_set_stream_formats([(960, 180, 16, 60_000_000)])
    try:
        with device.stream(format=0) as stream:
            sent = []

            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)

            timer = threading.Timer(0.5, interrupt)
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    while True:
                        stream.next(timeout=30)
                ended = time.monotonic()
            finally:
                timer.cancel()
    finally:
        lirex._native.sim_reset()
    print(f"KeyboardInterrupt {ended - sent[0]:.3f} s after SIGINT")
    # Frame waits are sliced at 50 ms; a loaded machine may add to that.
    assert ended - sent[0] < 1.0


def test_frames_unlike_the_modules_setting_are_warned_of(device, caplog):
    caplog.set_level("WARNING", logger="lirex")
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)
    assert [r for r in caplog.records if r.levelname == "WARNING"] == []

    device.update_pulsing(pulses=100, interleave=1)
    with device.stream(preset=20) as stream:
        frame = stream.next(timeout=2.0)
    assert frame.depth.shape == (180, 480)
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert len(warnings) == 1, warnings
    assert "frames are 480 x 180 pixels" in warnings[0] and "module is set to 100 x 720" in warnings[0]
