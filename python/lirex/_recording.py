"""A recording of the stream into an MCAP file."""

from __future__ import annotations

from typing import Optional

from . import _exit, _native
from ._errors import Error, InvalidArgumentError
from ._stream import Stream


def check_limits(seconds: Optional[float], frames: Optional[int]) -> None:
    """Raises :class:`InvalidArgumentError` for limits a recording cannot take."""
    if seconds is not None and (not isinstance(seconds, (int, float)) or isinstance(seconds, bool)
                                or not 0 < seconds <= 7 * 86400):
        raise InvalidArgumentError(-6, f"seconds must be more than 0 and at most a week (got {seconds!r})")
    if frames is not None and (not isinstance(frames, int) or isinstance(frames, bool) or not 1 <= frames <= 2**40):
        raise InvalidArgumentError(-6, f"frames must be 1..2**40 (got {frames!r})")


class Recording:
    """A recording running or finished (:meth:`lirex.Device.record`). Its
    counts are read live while it runs and are final once it stopped:
    ``frames`` written, ``bytes`` in the file, ``dropped`` (by the
    recorder, because the disk fell behind, plus by the host's queue),
    ``sequence_gaps`` (frames lost before the host). As a context manager
    it stops at the end of the ``with`` block."""

    def __init__(self, path: str, session: _native.RecordingSession, stream: Stream, *, compression: str,
                 derived: bool, seconds: Optional[float], frames: Optional[int]) -> None:
        self.path = path
        self.compression = compression
        self.derived = derived
        self._session = session
        self._stream = stream
        self._stopped = False
        stream.start()
        try:
            session.start(path, compression, derived, stream.format_index, frames or 0, float(seconds or 0))
        except BaseException:
            stream.stop()
            raise
        stream._source._library._adopt(self)
        _exit.track(self)

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<lirex.Recording {self.path} ({state}, {self.frames} frames, {self.bytes} bytes)>"

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, kind: Optional[type[BaseException]], *exc: object) -> None:
        if kind is None:
            self.stop()
        else:
            # The block's own exception says more than a failure of the file.
            try:
                self.stop()
            except Error:
                pass

    def _run_to_end(self) -> None:
        try:
            self._session.wait(-1.0)
        finally:
            self.stop()

    @property
    def running(self) -> bool:
        """Whether frames are still being recorded."""
        return not self._stopped

    @property
    def frames(self) -> int:
        """Frames written to the file."""
        return int(self._session.counters[0])

    @property
    def bytes(self) -> int:
        """Bytes in the file (the open chunk's included)."""
        return int(self._session.counters[1])

    @property
    def dropped_by_recorder(self) -> int:
        """Frames not written because the writer fell behind."""
        return int(self._session.counters[2])

    @property
    def dropped_by_host(self) -> int:
        """Frames the host's queue dropped before the recording saw them."""
        return int(self._session.counters[3])

    @property
    def dropped(self) -> int:
        """All frames lost on the host: ``dropped_by_recorder + dropped_by_host``."""
        counters = self._session.counters
        return int(counters[2] + counters[3])

    @property
    def sequence_gaps(self) -> int:
        """Frames missing from the sequence numbers, lost before the host."""
        return int(self._session.counters[4])

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits at most ``timeout`` seconds (for ever when None) for a
        limit to be reached or the stream to end; True once it ended. Does
        not stop the recording: :meth:`stop` does."""
        return bool(self._session.wait(-1.0 if timeout is None else float(timeout)))

    def stop(self) -> None:
        """Stops taking frames, writes what waits and closes the file
        (complete, with its summary); nothing when stopped. Raises
        :class:`lirex.Error` (-1) when the file could not be written whole."""
        if self._stopped:
            return
        self._stopped = True
        try:
            self._session.stop()
        finally:
            self._stream.stop()
            self._stream._source._library._release(self)
            _exit.forget(self)
        failure = self._session.failure
        if failure:
            raise Error(-1, f"recording to {self.path}: {failure}")
