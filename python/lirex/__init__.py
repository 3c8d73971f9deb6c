"""lirex: the time-of-flight scanning module from Python.

Open the library, open a device over one of its links, read and change its
settings, and stream frames whose views are numpy arrays::

    import lirex

    with lirex.Library() as lib, lib.open_virtual() as dev:
        print(dev.pulsing, dev.data_format)
        with dev.stream(preset=20) as stream:
            frame = stream.next(timeout=1.0)
            print(frame.sequence, frame.range.shape, frame.points()[..., 2])

Every failure raises a :class:`lirex.Error` (or one of its subclasses).
Calls that block release the GIL. The library's log lines go to the
``logging`` logger ``"lirex"``; nothing is written to standard output.
"""

from __future__ import annotations

import atexit
import logging
import threading
from dataclasses import dataclass
from typing import Iterator, Optional

from . import _native
from ._errors import (
    Error,
    InvalidArgumentError,
    ModuleStatusError,
    NackError,
    NotConnectedError,
    TimeoutError,
    result_name,
)

Frame = _native.Frame

__all__ = [
    "Library",
    "Device",
    "Stream",
    "Playback",
    "Frame",
    "PulsingConfig",
    "Layout",
    "StreamFormat",
    "Error",
    "TimeoutError",
    "NotConnectedError",
    "InvalidArgumentError",
    "NackError",
    "ModuleStatusError",
    "result_name",
    "faults",
    "__version__",
]

__version__ = ".".join(str(part) for part in _native.library_version())

#: Fault kinds of the virtual module (``Library.set_fault``).
faults = _native.faults

# ---------------------------------------------------------------------------
# Logging

logger = logging.getLogger("lirex")

#: Level of the payload hex dumps, below DEBUG.
PAYLOAD = 5
logging.addLevelName(PAYLOAD, "PAYLOAD")

_TO_PYTHON = {0: PAYLOAD, 1: logging.DEBUG, 2: logging.INFO, 3: logging.WARNING, 4: logging.ERROR, 5: logging.CRITICAL}


def _to_library_level(python_level: int) -> int:
    for library_level, level in sorted(_TO_PYTHON.items()):
        if python_level <= level:
            return library_level
    return 6


def _forward_log(level: int, message: str) -> None:
    logger.log(_TO_PYTHON.get(level, logging.INFO), message.rstrip("\n"))


def _follow_logger_level() -> None:
    """Lets the library format only what the ``lirex`` logger will keep."""
    _native.set_log_level(_to_library_level(logger.getEffectiveLevel()))


_native.set_log_handler(_forward_log)
# Library threads must not call into an interpreter that is shutting down.
atexit.register(_native.set_log_handler, None)

# ---------------------------------------------------------------------------
# Values


@dataclass(frozen=True)
class PulsingConfig:
    """The module's pulsing configuration."""

    mode: int = 0
    pulses: int = 360
    interleave: int = 1
    param: int = 1
    extra1: int = 0
    extra2: int = 0

    def check(self) -> None:
        """Raises :class:`InvalidArgumentError` for a value the module refuses."""
        _check_range("pulsing mode", self.mode, 0, 2)
        _check_range("pulses per line", self.pulses, 1, 150)
        if self.interleave not in (1, 2, 4):
            raise InvalidArgumentError(-6, f"interleave must be 1, 2 or 4 (got {self.interleave})")
        _check_range("pulsing param", self.param, 0, 64)
        _check_range("extra1", self.extra1, 0, 2**31 - 1)
        _check_range("extra2", self.extra2, 0, 2**31 - 1)


@dataclass(frozen=True)
class Layout:
    """The frame layout of the pipeline."""

    interleave: int
    pulsing_param: int
    pulses: int
    lines: int
    pulses_effective: int
    lines_effective: int
    samples: int
    bytes_per_pixel: int


@dataclass(frozen=True)
class StreamFormat:
    """One stream format of the video bridge, as a frame layout."""

    index: int
    pulses: int
    lines: int
    frame_interval: int


def _check_range(what: str, value: int, low: int, high: int) -> None:
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise InvalidArgumentError(-6, f"{what} must be {low}..{high} (got {value!r})")


# ---------------------------------------------------------------------------
# Library, device, stream


class Library:
    """The library, opened on the first ``open_*`` call and closed by
    :meth:`close` or at the end of a ``with`` block.

    The library is process-wide: one ``Library`` at a time. ``reply_drain_ms``
    sets how long each command waits for stale replies before it is sent
    (default: 1000 against a real module, 0 against the virtual one).
    """

    def __init__(self, *, reply_drain_ms: Optional[int] = None) -> None:
        self._handle: Optional[int] = None
        self._virtual = False
        self._devices: list[Device] = []
        self._playbacks: list[Playback] = []
        self._reply_drain_ms = reply_drain_ms
        self._lock = threading.Lock()

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def version(self) -> str:
        return __version__

    @property
    def is_open(self) -> bool:
        return self._handle is not None

    def _open(self, virtual: bool) -> int:
        with self._lock:
            if self._handle is not None:
                if virtual != self._virtual:
                    raise Error(-9, "this library is already open for "
                                + ("the virtual module" if self._virtual else "real modules"))
                return self._handle
            _follow_logger_level()
            drain = self._reply_drain_ms
            if drain is None:
                drain = 0 if virtual else 1000
            _check_range("reply_drain_ms", drain, 0, 2**32 - 1)
            _native.set_reply_drain(drain)
            if virtual:
                _native.sim_install()
            try:
                self._handle = _native.open_library()
            except BaseException:
                if virtual:
                    _native.sim_uninstall()
                raise
            self._virtual = virtual
            return self._handle

    def open_virtual(self, *, serial: bool = False) -> "Device":
        """The virtual module: over its USB face, or over its serial face
        on a pseudo-terminal when ``serial`` is true."""
        handle = self._open(virtual=True)
        if serial:
            path = _native.sim_open_serial()
            return self._add(_native.open_serial(handle, path), f"virtual serial {path}")
        return self._add(_native.open_usb(handle, "lirex-python"), "virtual USB")

    def open_usb(self, serial_number: Optional[str] = None) -> "Device":
        """A module over USB (bulk, falling back to HID): the one with this
        serial number, or the first one found. With several modules, pass
        the serial number to the first ``open_usb`` of the library, since
        the library's startup reads the module it names."""
        if serial_number is not None and (not isinstance(serial_number, str) or not 0 < len(serial_number) <= 127):
            raise InvalidArgumentError(-6, "serial_number must be a string of 1..127 characters")
        _native.set_usb_serial_number(serial_number or "")
        key = serial_number or "lirex-python"
        return self._add(_native.open_usb(self._open(virtual=False), key), f"USB {key}")

    def open_serial(self, path: str) -> "Device":
        """A module over a serial port such as ``/dev/ttyUSB0`` (115200 8N1)."""
        if not isinstance(path, str) or not path:
            raise InvalidArgumentError(-6, "path must be a device path such as /dev/ttyUSB0")
        return self._add(_native.open_serial(self._open(virtual=self._virtual), path), f"serial {path}")

    def open_bluetooth(self, address: str) -> "Device":
        """A paired module over Bluetooth RFCOMM, ``address`` as ``00:11:22:33:44:55``."""
        parts = address.split(":") if isinstance(address, str) else []
        if len(parts) != 6 or not all(len(p) == 2 and all(c in "0123456789abcdefABCDEF" for c in p) for p in parts):
            raise InvalidArgumentError(-6, f"Bluetooth address must look like 00:11:22:33:44:55 (got {address!r})")
        return self._add(_native.open_bluetooth(self._open(virtual=False), address), f"Bluetooth {address}")

    def open_playback(self, path: str, *, fast: bool = False, loop: bool = False) -> "Playback":
        """A recording made by ``lirexctl record`` as the video bridge: its
        frames come through the same conversions as a live module's, at the
        recorded pace (or as fast as they are taken with ``fast``), from the
        start again with ``loop``."""
        if not isinstance(path, str) or not path:
            raise InvalidArgumentError(-6, "path must name a recording (.mcap)")
        flags = (_native.PLAYBACK_FAST if fast else 0) | (_native.PLAYBACK_LOOP if loop else 0)
        handle = _native.open_playback(self._open(virtual=self._virtual), path, flags)
        playback = Playback(self, handle, path)
        self._playbacks.append(playback)
        return playback

    def set_fault(self, kind: int, value: int = 1) -> None:
        """Injects a fault into the virtual module (kinds in :data:`lirex.faults`)."""
        if not self._virtual:
            raise Error(-6, "faults exist only on the virtual module")
        _native.sim_set_fault(kind, value)

    def _add(self, connection: int, description: str) -> "Device":
        device = Device(self, connection, description)
        self._devices.append(device)
        return device

    def close(self) -> None:
        """Closes every device of this library, then the library."""
        with self._lock:
            for playback in list(self._playbacks):
                playback.close()
            self._playbacks.clear()
            for device in list(self._devices):
                device.close()
            self._devices.clear()
            if self._handle is None:
                return
            handle, self._handle = self._handle, None
            try:
                _native.close_library(handle)
            finally:
                if self._virtual:
                    try:
                        _native.sim_close_serial()
                    except Error:
                        pass
                    _native.sim_uninstall()
                self._virtual = False


class Device:
    """One open link to a module. Settings are properties; each read or
    write is one command to the module. ``selector`` is passed with every
    command (0 by default)."""

    def __init__(self, library: Library, connection: int, description: str) -> None:
        self._library = library
        self._connection: Optional[int] = connection
        self.description = description
        self.selector = 0

    def __repr__(self) -> str:
        state = "open" if self._connection is not None else "closed"
        return f"<lirex.Device {self.description} ({state})>"

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def handle(self) -> int:
        if self._connection is None:
            raise NotConnectedError(-10, f"{self.description} is closed")
        return self._connection

    def close(self) -> None:
        if self._connection is None:
            return
        connection, self._connection = self._connection, None
        if self in self._library._devices:
            self._library._devices.remove(self)
        _native.close_connection(connection)

    # -- settings -----------------------------------------------------------

    @property
    def pulsing(self) -> PulsingConfig:
        mode, pulses, interleave, param, extra1, extra2 = _native.get_pulsing(self.handle, self.selector)
        return PulsingConfig(mode, pulses, interleave, param, extra1, extra2)

    @pulsing.setter
    def pulsing(self, config: PulsingConfig) -> None:
        if not isinstance(config, PulsingConfig):
            raise InvalidArgumentError(-6, "pulsing takes a lirex.PulsingConfig")
        config.check()
        _native.set_pulsing(self.handle, config.mode, config.pulses, config.interleave, config.param,
                            config.extra1, config.extra2, self.selector)

    @property
    def data_format(self) -> int:
        return _native.get_data_format(self.handle, self.selector)

    @data_format.setter
    def data_format(self, value: int) -> None:
        _check_range("data format", value, 0, 5)
        _native.set_data_format(self.handle, value, self.selector)

    @property
    def sensing_state(self) -> int:
        return _native.get_sensing_state(self.handle, self.selector)

    @sensing_state.setter
    def sensing_state(self, value: int) -> None:
        _check_range("sensing state", value, 0, 1)
        _native.set_sensing_state(self.handle, value, self.selector)

    @property
    def data_interface(self) -> int:
        return _native.get_data_interface(self.handle, self.selector)

    @data_interface.setter
    def data_interface(self, value: int) -> None:
        _check_range("data interface", value, 0, 2)
        _native.set_data_interface(self.handle, value, self.selector)

    @property
    def tx_fall_rise(self) -> tuple[int, int]:
        """(fall, rise), each 0..15."""
        fall, rise = _native.get_tx_fall_rise(self.handle, self.selector)
        return fall, rise

    @tx_fall_rise.setter
    def tx_fall_rise(self, value: tuple[int, int]) -> None:
        try:
            fall, rise = value
        except (TypeError, ValueError):
            raise InvalidArgumentError(-6, "tx_fall_rise takes (fall, rise)") from None
        _check_range("fall", fall, 0, 15)
        _check_range("rise", rise, 0, 15)
        _native.set_tx_fall_rise(self.handle, fall, rise, self.selector)

    @property
    def dout_b_scale(self) -> int:
        return _native.get_dout_b_scale(self.handle, self.selector)

    @dout_b_scale.setter
    def dout_b_scale(self, value: int) -> None:
        _check_range("D-out B scale", value, 0, 4096)
        _native.set_dout_b_scale(self.handle, value, self.selector)

    @property
    def calibration(self) -> bytes:
        """The module's calibration block (at most 65,536 bytes)."""
        return _native.get_calibration(self.handle)

    @calibration.setter
    def calibration(self, blob: bytes) -> None:
        if not isinstance(blob, (bytes, bytearray, memoryview)):
            raise InvalidArgumentError(-6, "calibration takes bytes")
        blob = bytes(blob)
        if len(blob) > 65536:
            raise InvalidArgumentError(-6, f"a calibration block holds at most 65,536 bytes (got {len(blob)})")
        _native.set_calibration(self.handle, blob)

    def spi_peek(self, device: int, address: int, count: int = 7) -> bytes:
        """Reads count (1..7) bytes of SPI register space."""
        _check_range("SPI device", device, 0, 7)
        _check_range("SPI address", address, 0, 65535)
        _check_range("SPI count", count, 1, 7)
        return _native.spi_peek(self.handle, device, address, count)

    def spi_poke(self, device: int, address: int, data: bytes) -> None:
        """Writes 1..7 bytes of SPI register space."""
        _check_range("SPI device", device, 0, 7)
        _check_range("SPI address", address, 0, 65535)
        data = bytes(data)
        if not 1 <= len(data) <= 7:
            raise InvalidArgumentError(-6, f"SPI writes take 1..7 bytes (got {len(data)})")
        _native.spi_poke(self.handle, device, address, data)

    def set_sw_interleaving(self, on: bool) -> None:
        """Interleave raw lines on the host (True) or in the module (False)."""
        _native.set_sw_interleaving(self.handle, bool(on))

    @property
    def identity(self) -> dict[str, str]:
        """The USB manufacturer, product and serial strings of the module
        (a USB link must be open)."""
        return _native.usb_identity()

    @property
    def layout(self) -> Layout:
        """The pipeline's current frame layout."""
        return Layout(**_native.pulsing_info())

    # -- frames ---------------------------------------------------------------

    def stream(self, *, preset: Optional[int] = None, format: Optional[int] = None,  # noqa: A002
               timeout: float = 1.0) -> "Stream":
        """A stream of frames from the video bridge, started on ``with``:
        ``preset`` 20 (4 x 120 pulses) or 50 (2 x 360), or a stream
        ``format`` index, or (neither) the format of the current layout."""
        return Stream(self, preset=preset, format=format, timeout=timeout)

    def streaming_formats(self) -> list[StreamFormat]:
        """The bridge's stream formats (connects the bridge if needed)."""
        _native.enable_frame_capture()
        return [StreamFormat(i, *f) for i, f in enumerate(_native.streaming_formats())]


class Playback:
    """A recording playing as the library's video bridge
    (:meth:`Library.open_playback`)."""

    def __init__(self, library: Library, handle: int, path: str) -> None:
        self._library = library
        self._handle: Optional[int] = handle
        self.path = path

    def __enter__(self) -> "Playback":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def handle(self) -> int:
        # Frames of a playback need no control link; the frame call takes
        # no connection then.
        if self._handle is None:
            raise NotConnectedError(-10, f"the playback of {self.path} is closed")
        return 0

    @property
    def info(self) -> dict:
        """frames, delivered, passes, duration_ns, finished, cut, damaged."""
        if self._handle is None:
            raise NotConnectedError(-10, f"the playback of {self.path} is closed")
        return _native.playback_info(self._handle)

    @property
    def layout(self) -> Layout:
        return Layout(**_native.pulsing_info())

    def streaming_formats(self) -> list[StreamFormat]:
        _native.enable_frame_capture()
        return [StreamFormat(i, *f) for i, f in enumerate(_native.streaming_formats())]

    def stream(self, *, format: Optional[int] = None, timeout: float = 1.0) -> "Stream":  # noqa: A002
        """The recorded frames, as a :class:`Stream`."""
        return Stream(self, preset=None, format=format, timeout=timeout)

    def close(self) -> None:
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        if self in self._library._playbacks:
            self._library._playbacks.remove(self)
        _native.close_playback(handle)


class Stream:
    """Frames of the video bridge (or of a playback): ``for frame in
    stream`` or :meth:`next`. Started by ``with`` (or :meth:`start`),
    stopped at its end."""

    def __init__(self, device: "Device | Playback", *, preset: Optional[int], format: Optional[int],  # noqa: A002
                 timeout: float) -> None:
        if preset is not None and format is not None:
            raise InvalidArgumentError(-6, "choose preset or format, not both")
        if preset is not None and preset not in (20, 50):
            raise InvalidArgumentError(-6, f"preset must be 20 or 50 (got {preset!r})")
        if format is not None:
            _check_range("stream format", format, 0, 15)
        self._device = device
        self._preset = preset
        self._format = format
        self.timeout = _timeout_ms(timeout)
        self._running = False

    def __enter__(self) -> "Stream":
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def start(self) -> None:
        if self._running:
            return
        if self._preset is not None:
            _native.start_streaming(self._preset)
        else:
            formats = self._device.streaming_formats()
            if not formats:
                raise NotConnectedError(3, "the video bridge offers no stream formats")
            index = self._format
            if index is None:
                layout = self._device.layout
                index = next((f.index for f in formats if f.pulses == layout.pulses_effective), 0)
            elif index >= len(formats):
                raise InvalidArgumentError(-6, f"stream format {index} does not exist (the bridge has {len(formats)})")
            _native.set_streaming_format(index)
        self._running = True

    def stop(self) -> None:
        if self._running:
            self._running = False
            _native.stop_streaming()

    def next(self, timeout: Optional[float] = None) -> Frame:
        """The next frame; :class:`lirex.TimeoutError` when none comes in time."""
        wait = self.timeout if timeout is None else _timeout_ms(timeout)
        return _native.acquire_frame(self._device.handle, wait)

    def __iter__(self) -> Iterator[Frame]:
        while self._running:
            yield self.next()


def _timeout_ms(seconds: float) -> int:
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not 0 <= seconds <= 4_000_000:
        raise InvalidArgumentError(-6, f"timeout must be 0..4000000 seconds (got {seconds!r})")
    return int(round(seconds * 1000))
