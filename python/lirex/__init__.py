"""lirex: the time-of-flight scanning module from Python.

Open the library, open a device over one of its links, read and change its
settings, and stream frames whose views are numpy arrays::

    import lirex

    with lirex.Library() as lib, lib.open_virtual() as dev:
        print(dev.pulsing, dev.data_format)
        with dev.stream(preset=20) as stream:
            frame = stream.next(timeout=1.0)
            print(frame.sequence, frame.range.shape, frame.points()[..., 2])

Record the stream to an MCAP file (``dev.record``), play one back through
the same interface (``lib.open_playback``), or publish it on the ROS 2 data
bus (``dev.publish``).

Every failure raises a :class:`lirex.Error` (or one of its subclasses).
Calls that block release the GIL, and Ctrl-C ends a wait at once. The
library's log lines go to the ``logging`` logger ``"lirex"``; nothing is
written to standard output or standard error.
"""

from __future__ import annotations

from . import _exit, _logging, _native
from ._device import Device, FrameSource, Playback
from ._errors import (
    EndOfStreamError,
    Error,
    InvalidArgumentError,
    ModuleStatusError,
    NackError,
    NoModuleError,
    NotConnectedError,
    TimeoutError,
    result_name,
)
from ._frame import Frame
from ._library import Library
from ._logging import PAYLOAD, logger
from ._publishing import Publication
from ._recording import Recording
from ._stream import Stream
from ._values import Layout, ModuleInfo, PlaybackInfo, PulsingConfig, StreamFormat, UsbIdentity

__all__ = [
    "Library",
    "FrameSource",
    "Device",
    "Playback",
    "Stream",
    "Frame",
    "Recording",
    "Publication",
    "PulsingConfig",
    "Layout",
    "StreamFormat",
    "UsbIdentity",
    "ModuleInfo",
    "PlaybackInfo",
    "Error",
    "TimeoutError",
    "NotConnectedError",
    "NoModuleError",
    "EndOfStreamError",
    "InvalidArgumentError",
    "NackError",
    "ModuleStatusError",
    "result_name",
    "faults",
    "logger",
    "PAYLOAD",
    "__version__",
]

#: The library's version, "major.minor.patch".
__version__ = ".".join(str(part) for part in _native.library_version())

#: Fault kinds of the virtual module (:meth:`Library.set_fault`).
faults = _native.faults

_logging.start_forwarding()
# The exit hook is registered by importing _exit; keep the name in use.
del _exit
