"""Frames of a running stream."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterator, Optional

from . import _native
from ._errors import EndOfStreamError, InvalidArgumentError, TimeoutError
from ._frame import Frame
from ._values import check_range

if TYPE_CHECKING:
    from ._device import FrameSource

#: The presets of ``Lirex_TofStartStreaming``: 20 is 4 x 120 pulses a line, 50 is 2 x 360.
PRESETS = (20, 50)


def timeout_ms(seconds: float) -> int:
    """A wait in seconds (0..4,000,000) as whole milliseconds."""
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not 0 <= seconds <= 4_000_000:
        raise InvalidArgumentError(-6, f"timeout must be 0..4000000 seconds (got {seconds!r})")
    return int(round(seconds * 1000))


def check_stream_choice(preset: Optional[int], format: Optional[int]) -> None:  # noqa: A002
    """Raises :class:`InvalidArgumentError` for a preset or format the
    stream cannot start with."""
    if preset is not None and format is not None:
        raise InvalidArgumentError(-6, "choose preset or format, not both")
    if preset is not None and preset not in PRESETS:
        raise InvalidArgumentError(-6, f"preset must be 20 or 50 (got {preset!r})")
    if format is not None:
        check_range("stream format", format, 0, 15)


class Stream:
    """Frames of the video bridge, or of a playback: ``for frame in
    stream`` or :meth:`next`. Started by ``with`` (or :meth:`start`),
    stopped at its end (or by :meth:`stop`). One stream takes a source's
    frames at a time. A ``for`` loop over a played recording ends after its
    last frame; over a module it runs until ``break``."""

    def __init__(self, source: FrameSource, *, preset: Optional[int], format: Optional[int],  # noqa: A002
                 timeout: float) -> None:
        check_stream_choice(preset, format)
        self._source = source
        self._preset = preset
        self._format = format
        self._timeout_ms = timeout_ms(timeout)
        self._running = False
        self._format_index = -1

    def __repr__(self) -> str:
        return f"<lirex.Stream of {self._source!r} ({'running' if self._running else 'stopped'})>"

    def __enter__(self) -> Stream:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def timeout(self) -> float:
        """Seconds :meth:`next` and the ``for`` loop wait for a frame (0..4,000,000)."""
        return self._timeout_ms / 1000

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._timeout_ms = timeout_ms(seconds)

    @property
    def running(self) -> bool:
        """Whether the stream delivers frames."""
        return self._running

    @property
    def format_index(self) -> int:
        """The stream format the stream runs with (0..15), -1 for a preset."""
        return self._format_index

    def start(self) -> None:
        """Connects the video bridge and starts the frames; nothing when running."""
        if self._running:
            return
        self._source._take_frames(self)
        try:
            self._format_index = self._source._start_stream(self._preset, self._format)
        except BaseException:
            self._source._give_back_frames(self)
            raise
        self._running = True

    def stop(self) -> None:
        """Stops the frames; frames already taken stay usable."""
        if self._running:
            self._running = False
            try:
                self._source._stop_stream()
            finally:
                self._source._give_back_frames(self)

    def next(self, timeout: Optional[float] = None) -> Frame:
        """The next frame, waiting at most ``timeout`` seconds (the stream's
        ``timeout`` when not given): :class:`lirex.TimeoutError` when none
        comes in time, :class:`lirex.EndOfStreamError` after the last frame
        of a played recording. Ctrl-C ends the wait at once."""
        wait = self._timeout_ms if timeout is None else timeout_ms(timeout)
        return Frame(_native.acquire_frame(self._source._frame_handle(), wait))

    def __iter__(self) -> Iterator[Frame]:
        while self._running:
            try:
                yield self.next()
            except EndOfStreamError:
                return
            except TimeoutError:
                if self._source._finished():
                    return
                raise
