"""Recordings made from Python and played back through the same interface."""

import os
import signal
import threading

import numpy as np
import pytest

import lirex

FRAMES = 30
# The virtual bridge's first format: 960 x 180 samples of 16 bits.
FRAME_BYTES = 960 * 180 * 2


def distinct_frames(count):
    """Frames no two alike, every byte known."""
    rng = np.random.default_rng(7)
    return [rng.integers(0, 4096, FRAME_BYTES // 2, dtype=np.uint16).tobytes() for _ in range(count)]


@pytest.fixture
def pushed(library):
    frames = distinct_frames(FRAMES)
    # The frames go out in order; the last repeats after them.
    for frame in frames:
        lirex._native.sim_push_frame(frame)
    yield frames
    lirex._native.sim_reset()


def test_recorded_frames_play_back_bit_for_bit(tmp_path, library, device, pushed):
    path = str(tmp_path / "thirty.mcap")
    recording = device.record(path, frames=FRAMES, compression="zstd")
    assert not recording.running
    assert recording.frames == FRAMES and recording.dropped == 0 and recording.sequence_gaps == 0
    assert recording.bytes == os.path.getsize(path)
    device.close()

    with library.open_playback(path, fast=True) as playback:
        assert playback.info.frames == FRAMES
        assert type(playback.layout) is lirex.Layout
        with playback.stream() as stream:
            frames = list(stream)  # ends after the last frame
            with pytest.raises(lirex.EndOfStreamError) as end:
                stream.next(timeout=5.0)
            assert end.value.code == -13
        assert [bytes(f.raw()) for f in frames] == pushed
        assert [f.sequence for f in frames] == list(range(FRAMES))
        assert frames[0].layout == playback.layout
        assert playback.info.finished and playback.info.delivered == FRAMES


def test_a_recording_in_a_with_block_and_its_counts(tmp_path, library, device):
    path = str(tmp_path / "block.mcap")
    with device.record(path, compression="lz4") as recording:
        assert recording.running
        # A frame wait from Python meanwhile: the recording holds the frames.
        with pytest.raises(lirex.Error) as busy:
            device.stream(preset=20).start()
        assert busy.value.code == -9
        while recording.frames < 3:
            recording.wait(0.05)
    assert not recording.running
    written = recording.frames
    assert written >= 3 and recording.bytes == os.path.getsize(path)
    # Stopped is final: the counts do not move any more.
    assert recording.frames == written
    # And the stream is free again.
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)
    with library.open_playback(path, fast=True) as playback:
        assert playback.info.frames == written


def test_a_played_recording_records_again(tmp_path, library, device, pushed):
    first = str(tmp_path / "first.mcap")
    device.record(first, frames=5, compression="none")
    device.close()
    second = str(tmp_path / "second.mcap")
    with library.open_playback(first, fast=True) as playback:
        copy = playback.record(second)
        assert copy.wait(30)
        copy.stop()
        assert copy.frames == 5
    with library.open_playback(second, fast=True) as playback, playback.stream() as stream:
        assert [bytes(f.raw()) for f in stream] == pushed[:5]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"compression": "gzip"}, "compression"),
        ({"frames": 0}, "frames"),
        ({"frames": -1}, "frames"),
        ({"seconds": 0}, "seconds"),
        ({"seconds": float("nan")}, "seconds"),
        ({"preset": 30}, "preset"),
    ],
)
def test_record_refuses_what_it_cannot_do(tmp_path, device, arguments, message):
    with pytest.raises(lirex.InvalidArgumentError, match=message):
        device.record(str(tmp_path / "x.mcap"), **arguments)
    assert not (tmp_path / "x.mcap").exists()


def test_a_file_that_cannot_be_written_is_an_error_and_frees_the_stream(tmp_path, device):
    with pytest.raises(lirex.Error) as caught:
        device.record(str(tmp_path / "no" / "such" / "folder.mcap"), frames=3)
    assert caught.value.code == -1 and "folder.mcap" in str(caught.value)
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)


def test_a_recording_for_some_seconds_and_one_ended_by_ctrl_c(tmp_path, library, device):
    timed = str(tmp_path / "timed.mcap")
    recording = device.record(timed, seconds=0.5)
    assert not recording.running and recording.frames > 0

    interrupted = str(tmp_path / "interrupted.mcap")
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            device.record(interrupted, frames=10**9)
    finally:
        timer.cancel()
    # The file was closed whole: it plays back, and the stream is free again.
    with library.open_playback(interrupted, fast=True) as playback:
        assert playback.info.frames > 0 and not playback.info.cut
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)
