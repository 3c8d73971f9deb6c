"""The values the package hands out: settings, layouts, formats, states."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

from . import _native
from ._errors import InvalidArgumentError

UINT32_MAX = 2**32 - 1


def check_range(what: str, value: object, low: int, high: int) -> int:
    """``value`` as an int, or :class:`InvalidArgumentError` (-6) when it is
    no integer in ``low..high``."""
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise InvalidArgumentError(-6, f"{what} must be {low}..{high} (got {value!r})")
    return value


@dataclass(frozen=True)
class PulsingConfig:
    """The module's pulsing configuration. Every field is named when one is
    made; to change some fields and keep the others, start from the
    module's own (``dev.pulsing.replace(pulses=100)``) or use
    :meth:`lirex.Device.update_pulsing`.

    - ``mode``: pulsing mode, 0..2.
    - ``pulses``: pulses fired per raw line, 1..150.
    - ``interleave``: raw lines woven into one output line, 1, 2 or 4; an
      output line has ``pulses x interleave`` pixels.
    - ``param``: pulsing parameter, 0..64.
    - ``extra1``, ``extra2``: further module parameters, 0..2**31-1.
    """

    mode: int
    pulses: int
    interleave: int
    param: int
    extra1: int
    extra2: int

    def replace(self, **changes: int) -> PulsingConfig:
        """This configuration with the named fields changed and every other
        field kept; a name that is no field is a ``TypeError``."""
        return dataclasses.replace(self, **changes)

    def check(self) -> None:
        """Raises :class:`InvalidArgumentError` (-6) for a value the module
        refuses, before anything is sent."""
        check_range("pulsing mode", self.mode, 0, 2)
        check_range("pulses per line", self.pulses, 1, 150)
        if self.interleave not in (1, 2, 4) or isinstance(self.interleave, bool):
            raise InvalidArgumentError(-6, f"interleave must be 1, 2 or 4 (got {self.interleave!r})")
        check_range("pulsing param", self.param, 0, 64)
        check_range("extra1", self.extra1, 0, 2**31 - 1)
        check_range("extra2", self.extra2, 0, 2**31 - 1)


@dataclass(frozen=True)
class Layout:
    """The frame layout the pipeline converts with, the same for a device
    (``dev.layout``, now) and for a frame (``frame.layout``, when it was
    taken). Counts, all unsigned:

    - ``interleave``: raw lines per output line (1, 2 or 4).
    - ``pulsing_param``: the pulsing parameter the layout was made for.
    - ``pulses``, ``lines``: pulses per raw line and raw lines per frame.
    - ``pulses_effective``, ``lines_effective``: the output image's width
      and height in pixels.
    - ``samples``: raw samples in a frame, all channels.
    - ``bytes_per_pixel``: bytes of one pixel in the raw frame, 4 or 8
      (data format 5).
    """

    interleave: int
    pulsing_param: int
    pulses: int
    lines: int
    pulses_effective: int
    lines_effective: int
    samples: int
    bytes_per_pixel: int

    @classmethod
    def from_tuple(cls, values: tuple[int, int, int, int, int, int, int, int]) -> Layout:
        """A layout from the eight values in the library's order."""
        return cls(*values)


@dataclass(frozen=True)
class StreamFormat:
    """One stream format of the video bridge: ``index`` (0..15, what
    :meth:`lirex.Device.stream` takes as ``format``), the frame's
    ``pulses`` (width) and ``lines`` (height) as the bridge counts them,
    and ``frame_interval``, the time between frames in microseconds (33333 at 30 frames a second)."""

    index: int
    pulses: int
    lines: int
    frame_interval: int


@dataclass(frozen=True)
class UsbIdentity:
    """The identity strings of the module a USB link has open
    (``manufacturer``, ``product``, ``serial``; empty where the device has
    none)."""

    manufacturer: str
    product: str
    serial: str


@dataclass(frozen=True)
class PlaybackInfo:
    """Where a playback stands.

    - ``frames``: raw frames in the recording (up to its last whole chunk).
    - ``delivered``: frames handed to the stream so far.
    - ``passes``: passes through the recording completed.
    - ``duration_ns``: nanoseconds from the first recorded message to the last.
    - ``finished``: the last frame is out and the playback does not loop.
    - ``cut``: the file was cut off while it was written.
    - ``damaged``: a damaged part of the file was skipped.
    """

    frames: int
    delivered: int
    passes: int
    duration_ns: int
    finished: bool
    cut: bool
    damaged: bool

    @classmethod
    def from_tuple(cls, values: tuple[Any, ...]) -> PlaybackInfo:
        """The state from the library's values, in field order."""
        return cls(*values)


#: The faces a module may have, by the bits of the library's module list.
_FACES = (
    ("usb_bulk", _native.MODULE_FACE_USB_BULK),
    ("usb_hid", _native.MODULE_FACE_USB_HID),
    ("video_bridge", _native.MODULE_FACE_VIDEO_BRIDGE),
    ("serial", _native.MODULE_FACE_SERIAL),
    ("bluetooth", _native.MODULE_FACE_BLUETOOTH),
)


@dataclass(frozen=True)
class ModuleInfo:
    """One module present (:meth:`lirex.Library.modules`).

    - ``serial``: its USB serial number, what :meth:`lirex.Library.open` takes.
    - ``faces``: the faces found, of "usb_bulk", "usb_hid", "video_bridge",
      "serial", "bluetooth".
    - ``usb_port_path``: "<bus>-<port>[.<port>...]", empty when unknown.
    - ``video_node``: its video bridge's capture node (``/dev/videoN``),
      empty without one.
    - ``manufacturer``, ``product``: the USB strings, empty where unknown.
    """

    serial: str
    faces: frozenset[str]
    usb_port_path: str
    video_node: str
    manufacturer: str
    product: str

    @classmethod
    def from_tuple(cls, values: tuple[str, int, str, str, str, str]) -> ModuleInfo:
        """A module from the library's values, the faces as their bits."""
        serial, bits, port, video, manufacturer, product = values
        faces = frozenset(name for name, bit in _FACES if bits & bit)
        return cls(serial, faces, port, video, manufacturer, product)
