"""One frame of the stream and its views as numpy arrays."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _native
from ._values import Layout


class Frame:
    """One frame of the stream. Every view is computed from this frame
    alone, with the layout, data format and correction it was taken with,
    so views stay consistent when settings change later. ``range``,
    ``depth``, ``intensity`` and :meth:`raw` share the frame's memory (read-only
    arrays that keep it alive); the other views are new arrays. Views may
    be taken from any number of threads at once."""

    __slots__ = ("_native",)

    def __init__(self, native: _native.Frame) -> None:
        self._native = native

    def __repr__(self) -> str:
        return f"<lirex.Frame {self.sequence}: {self.pulses} x {self.lines}, data format {self.data_format}>"

    @property
    def _handle(self) -> int:
        """The ``Lirex_Frame*`` of this frame, for C code that shares it
        (valid while this object lives)."""
        return self._native._handle

    @property
    def sequence(self) -> int:
        """The bridge's frame number since its stream started (0, 1, ...); a
        gap means frames lost before the host."""
        return self._native.sequence

    @property
    def timestamp(self) -> int:
        """Capture time: nanoseconds of ``CLOCK_MONOTONIC``
        (``time.clock_gettime_ns(time.CLOCK_MONOTONIC)``), not milliseconds.
        For a played recording, the recorded time."""
        return self._native.timestamp

    @property
    def realtime_ns(self) -> int:
        """The capture instant in nanoseconds of ``CLOCK_REALTIME``
        (``time.time_ns()``)."""
        return self._native.realtime_ns

    @property
    def dropped_before(self) -> int:
        """Frames the host's queue dropped since the previous frame taken (0 or more)."""
        return self._native.dropped_before

    @property
    def lines(self) -> int:
        """Output lines: the images' height in pixels."""
        return self._native.lines

    @property
    def pulses(self) -> int:
        """Output pulses per line: the images' width in pixels."""
        return self._native.pulses

    @property
    def samples(self) -> int:
        """Raw samples of the frame, all channels."""
        return self._native.samples

    @property
    def channels(self) -> int:
        """Values per pixel in the raw frame: 2, or 4 for data format 5."""
        return self._native.channels

    @property
    def data_format(self) -> int:
        """The module's data format the frame was taken with, 0..5."""
        return self._native.data_format

    @property
    def raw_bytes(self) -> int:
        """Bytes of the raw frame as the bridge delivered it."""
        return self._native.raw_bytes

    @property
    def module_serial(self) -> str:
        """The serial number of the module the frame came from; empty for
        the default module when its USB link gives none."""
        return self._native.module_serial

    @property
    def layout(self) -> Layout:
        """The layout the frame was taken with (the type of ``dev.layout``)."""
        return Layout.from_tuple(self._native._layout)

    @property
    def range(self) -> npt.NDArray[np.uint16]:
        """Range image: the module's range channel, the distance along each
        pixel's beam in millimetres (0: no measurement), as range/image_raw
        and the capture's range.png hold it; uint16, shape (lines, pulses).
        Not the depth along the viewing axis: see :attr:`depth`. Read-only,
        computed once."""
        return self._native.range

    @property
    def depth(self) -> npt.NDArray[np.uint16]:
        """Depth image: the distance from the module along its viewing axis
        in millimetres, rounded (0: no point), as depth/image_raw and the
        capture's depth.png hold it; 199.17 mm less the z of :meth:`points`;
        uint16, shape (lines, pulses). Not the range along each beam: see
        :attr:`range`. Read-only, computed once."""
        return self._native.depth

    @property
    def intensity(self) -> npt.NDArray[np.uint16]:
        """Intensity image: the second value of each pixel (the module's
        return strength, no unit), uint16, shape (lines, pulses). Read-only,
        computed once."""
        return self._native.intensity

    def raw(self) -> npt.NDArray[np.uint8]:
        """The raw bytes as the bridge delivered them (``raw_bytes`` of
        them), read-only."""
        return self._native.raw()

    def raw_samples(self) -> npt.NDArray[np.uint32]:
        """The raw samples widened to 32 bits, ``samples`` values in the
        order the module sent them."""
        return self._native.raw_samples()

    def planes(self, interleave: bool = False) -> npt.NDArray[np.uint32]:
        """The channel planes, ``samples`` values: in raw order, or woven
        into output lines with ``interleave``."""
        return self._native.planes(interleave)

    def points(self) -> npt.NDArray[np.float32]:
        """Metric points, float32, shape (lines, pulses, 4): x, y, z in
        metres (right-handed, z toward the module, 0 on the reference
        plane) and intensity (the point record's scale, value x 1000 / 600);
        x, y, z are NaN where the pixel has no valid range. Data formats 3
        to 5 have none: :class:`lirex.Error` with code 12."""
        return self._native.points()

    def point_record(self) -> bytes:
        """The library's point record: 320 header bytes, then 16 bytes a
        point (x, y, z, intensity as 32-bit integers)."""
        return self._native.point_record()
