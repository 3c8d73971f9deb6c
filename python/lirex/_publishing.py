"""The stream on the ROS 2 data bus."""

from __future__ import annotations

from typing import Optional

from . import _exit, _native
from ._errors import Error, TimeoutError
from ._stream import Stream


class Publication:
    """The stream's frames on the data bus (:meth:`lirex.Device.publish`),
    until :meth:`stop` or the end of its ``with`` block. Counts are live:
    ``published``, ``dropped`` (the network fell behind, or the host's
    queue dropped them) and ``failed`` (writes the bus refused)."""

    def __init__(self, native: _native.Publication, stream: Stream, *, prefix: str, frame_id: str,
                 reliable: bool) -> None:
        self.prefix = prefix
        self.frame_id = frame_id
        self.reliable = reliable
        self._native = native
        self._stream = stream
        self._stopped = False
        stream.start()
        try:
            native.start()
        except BaseException:
            stream.stop()
            raise
        stream._source._library._adopt(self)
        _exit.track(self)

    def __repr__(self) -> str:
        return f"<lirex.Publication {self.prefix} in domain {self.domain} ({self.published} published)>"

    def __enter__(self) -> Publication:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def domain(self) -> int:
        """The ROS domain the topics are in, 0..232."""
        return int(self._native.domain)

    @property
    def running(self) -> bool:
        """Whether frames are still being published."""
        return not self._stopped

    @property
    def published(self) -> int:
        """Frames written to the bus."""
        return int(self._native.stats[1])

    @property
    def failed(self) -> int:
        """Frames the bus could not write."""
        return int(self._native.stats[2])

    @property
    def dropped(self) -> int:
        """Frames replaced before the network took them, plus those the
        host's queue dropped."""
        stats = self._native.stats
        return int(stats[3] + stats[5])

    @property
    def subscribers(self) -> tuple[int, int, int]:
        """Subscribers matched now: (points, depth image, intensity image)."""
        points, depth, intensity = self._native.subscribers
        return int(points), int(depth), int(intensity)

    def wait_for_subscribers(self, count: int = 1, timeout: float = 10.0) -> None:
        """Waits at most ``timeout`` seconds until ``count`` subscribers take
        the points topic; :class:`lirex.TimeoutError` when they do not."""
        if not self._native.wait_for_subscribers(count, float(timeout)):
            raise TimeoutError(-4, f"waiting for {count} subscriber(s) of {self.prefix}/points")

    def stop(self) -> None:
        """Stops publishing and the stream; nothing when stopped. Raises
        :class:`lirex.Error` when the stream had ended with a failure."""
        if self._stopped:
            return
        self._stopped = True
        try:
            self._native.stop()
        finally:
            self._stream.stop()
            self._stream._source._library._release(self)
            _exit.forget(self)
        error: Optional[str] = self._native.error
        if error:
            raise Error(-1, f"publishing on {self.prefix}: the stream ended: {error}")
