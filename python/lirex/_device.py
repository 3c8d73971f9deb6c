"""A module reached over one of its links, and a recording played back:
both give frames the same way."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

from . import _native
from ._errors import Error, InvalidArgumentError, NotConnectedError
from ._publishing import Publication
from ._recording import Recording, check_limits
from ._stream import Stream, check_stream_choice
from ._values import (
    UINT32_MAX,
    Layout,
    PlaybackInfo,
    PulsingConfig,
    StreamFormat,
    UsbIdentity,
    check_range,
)

if TYPE_CHECKING:
    from ._library import Library


class FrameSource:
    """What :class:`Device` and :class:`Playback` share: streams,
    recordings and the data bus. One consumer takes the frames at a time:
    a :class:`Stream`, a :class:`Recording` or a :class:`Publication`."""

    def __init__(self, library: Library, description: str) -> None:
        self._library = library
        self.description = description
        self._host_interleave = False

    def __enter__(self) -> FrameSource:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends what this source has running and releases it."""
        raise NotImplementedError

    def _frame_handle(self) -> int:
        raise NotImplementedError

    def _control_handle(self) -> int:
        """The control link for what a recording reads of the module; 0 for none."""
        raise NotImplementedError

    def _finished(self) -> bool:
        """Whether no frame will come any more (a played recording's end)."""
        return False

    def _playback_handle(self) -> int:
        """The playback a recording of this source follows to its end; 0 for none."""
        return 0

    @property
    def layout(self) -> Layout:
        """The pipeline's current frame layout (what the next frames are converted with)."""
        self._frame_handle()
        return Layout.from_tuple(_native.pulsing_info())

    def streaming_formats(self) -> list[StreamFormat]:
        """The video bridge's stream formats (connects the bridge when needed)."""
        self._frame_handle()
        _native.enable_frame_capture()
        return [StreamFormat(i, *f) for i, f in enumerate(_native.streaming_formats())]

    def stream(self, *, preset: Optional[int] = None, format: Optional[int] = None,  # noqa: A002
               timeout: float = 1.0) -> Stream:
        """A :class:`Stream` of frames, started by ``with``: ``preset`` 20
        (4 x 120 pulses a line) or 50 (2 x 360), or a stream ``format``
        index (0..15, see :meth:`streaming_formats`), or (neither) the
        format of the current layout. ``timeout``: seconds a frame wait
        lasts (0..4,000,000)."""
        return Stream(self, preset=preset, format=format, timeout=timeout)

    def record(self, path: str, *, seconds: Optional[float] = None, frames: Optional[int] = None,
               compression: str = "zstd", derived: bool = False, preset: Optional[int] = None,
               format: Optional[int] = None) -> Recording:  # noqa: A002
        """Records the stream into the MCAP file ``path`` (as ``lirexctl
        record`` does: the settings a replay needs, then every frame byte
        for byte). With ``seconds`` (> 0) or ``frames`` (1 or more) the call
        blocks until the first limit is reached (Ctrl-C ends it early, the
        file complete) and returns the finished :class:`Recording`; without
        either it records in the background until :meth:`Recording.stop`
        or the end of its ``with`` block. ``compression``: "zstd", "lz4" or
        "none"; ``derived`` also writes the data bus's point cloud and
        images. ``preset`` and ``format`` as for :meth:`stream`."""
        if not isinstance(path, str) or not path:
            raise InvalidArgumentError(-6, "path must name the recording to write (.mcap)")
        check_limits(seconds, frames)
        check_stream_choice(preset, format)
        if compression not in ("zstd", "lz4", "none"):
            raise InvalidArgumentError(-6, f"compression must be zstd, lz4 or none (got {compression!r})")
        session = _native.RecordingSession(self._control_handle(), self._host_interleave, self._playback_handle())
        stream = Stream(self, preset=preset, format=format, timeout=1.0)
        recording = Recording(path, session, stream, compression=compression, derived=bool(derived),
                              seconds=seconds, frames=frames)
        if seconds is not None or frames is not None:
            recording._run_to_end()
        return recording

    def publish(self, prefix: str = "/lirex", *, frame_id: str = "lirex_link", reliable: bool = False,
                domain: Optional[int] = None, preset: Optional[int] = None,
                format: Optional[int] = None) -> Publication:  # noqa: A002
        """Publishes the stream on the ROS 2 data bus, as ``lirexctl
        publish`` does: ``<prefix>/points`` (PointCloud2, metres),
        ``<prefix>/depth/image_raw`` and ``<prefix>/intensity/image_raw``
        (16-bit images), every header's frame id ``frame_id``; best effort
        unless ``reliable``; in ROS domain ``domain`` (0..232; when not
        given, ``ROS_DOMAIN_ID`` or 0). Runs in the background until
        :meth:`Publication.stop` or the end of its ``with`` block.
        ``preset`` and ``format`` as for :meth:`stream`."""
        if not _native.HAVE_BUS:
            raise Error(-2, "this build of lirex has no data bus (Cyclone DDS was not found)")
        if not isinstance(prefix, str) or not isinstance(frame_id, str) or not frame_id:
            raise InvalidArgumentError(-6, "prefix and frame_id must be non-empty strings")
        if domain is not None:
            check_range("domain", domain, 0, 232)
        check_stream_choice(preset, format)
        native = _native.Publication(self._frame_handle(), prefix, frame_id, bool(reliable), domain)
        stream = Stream(self, preset=preset, format=format, timeout=1.0)
        return Publication(native, stream, prefix=prefix, frame_id=frame_id, reliable=bool(reliable))

    # -- one consumer of frames at a time -----------------------------------

    def _stream_key(self) -> Optional[FrameSource]:
        """Whose stream this source's frames come from: None for the
        default module's (every link and playback shares it)."""
        return None

    def _take_frames(self, consumer: object) -> None:
        self._library._take_frames(self._stream_key(), consumer)

    def _give_back_frames(self, consumer: object) -> None:
        self._library._give_back_frames(self._stream_key(), consumer)

    def _stop_stream(self) -> None:
        _native.stop_streaming()

    def _start_stream(self, preset: Optional[int], format: Optional[int]) -> int:  # noqa: A002
        """Starts the frames; the stream format index, -1 for a preset."""
        self._frame_handle()
        if preset is not None:
            _native.start_streaming(preset)
            return -1
        formats = self.streaming_formats()
        if not formats:
            raise NotConnectedError(3, "the video bridge offers no stream formats")
        index = format
        if index is None:
            layout = self.layout
            index = next((f.index for f in formats if f.pulses == layout.pulses_effective), 0)
        elif index >= len(formats):
            raise InvalidArgumentError(-6, f"stream format {index} does not exist (the bridge has {len(formats)})")
        _native.set_streaming_format(index)
        return index


class Device(FrameSource):
    """One open link to a module. Settings are properties; each read or
    write is one command to the module and blocks until its reply (the GIL
    is released meanwhile). ``selector`` goes with every command."""

    def __init__(self, library: Library, connection: int, description: str) -> None:
        super().__init__(library, description)
        self._connection: Optional[int] = connection
        self._selector = 0

    def __repr__(self) -> str:
        state = "open" if self._connection is not None else "closed"
        return f"<lirex.Device {self.description} ({state})>"

    def __enter__(self) -> Device:
        return self

    @property
    def handle(self) -> int:
        """The connection handle of the C API; :class:`NotConnectedError` (-10) once closed."""
        if self._connection is None:
            raise NotConnectedError(-10, f"{self.description} is closed")
        return self._connection

    def _frame_handle(self) -> int:
        return self.handle

    def _control_handle(self) -> int:
        return self.handle

    @property
    def is_open(self) -> bool:
        """Whether the link is open."""
        return self._connection is not None

    @property
    def selector(self) -> int:
        """The selector sent with every command, 0..4,294,967,295 (default 0);
        the module takes 0..1 when setting and 0..2 when reading, and the
        library refuses others with :class:`InvalidArgumentError` (-6)."""
        return self._selector

    @selector.setter
    def selector(self, value: int) -> None:
        self._selector = check_range("selector", value, 0, UINT32_MAX)

    def close(self) -> None:
        """Stops what takes this device's frames and closes the link; nothing when closed."""
        if self._connection is None:
            return
        self._library._end_frames_of(self)
        connection, self._connection = self._connection, None
        self._library._forget(self)
        _native.close_connection(connection)

    # -- settings -----------------------------------------------------------

    @property
    def pulsing(self) -> PulsingConfig:
        """The pulsing configuration (:class:`PulsingConfig`). Setting it
        sends every field; the layout of later frames follows it. To change
        some fields only: ``dev.pulsing = dev.pulsing.replace(pulses=100)``
        or :meth:`update_pulsing`."""
        mode, pulses, interleave, param, extra1, extra2 = _native.get_pulsing(self.handle, self._selector)
        return PulsingConfig(mode, pulses, interleave, param, extra1, extra2)

    @pulsing.setter
    def pulsing(self, config: PulsingConfig) -> None:
        if not isinstance(config, PulsingConfig):
            raise InvalidArgumentError(-6, "pulsing takes a lirex.PulsingConfig")
        config.check()
        _native.set_pulsing(self.handle, config.mode, config.pulses, config.interleave, config.param,
                            config.extra1, config.extra2, self._selector)

    def update_pulsing(self, **changes: int) -> PulsingConfig:
        """Reads the pulsing configuration, changes the fields named (the
        others stay as the module has them), sends it and returns it."""
        config = self.pulsing.replace(**changes)
        self.pulsing = config
        return config

    @property
    def data_format(self) -> int:
        """The data format, 0..5: what each pixel's values are (5 has four
        values a pixel); formats 3 to 5 give no points."""
        return _native.get_data_format(self.handle, self._selector)

    @data_format.setter
    def data_format(self, value: int) -> None:
        _native.set_data_format(self.handle, check_range("data format", value, 0, 5), self._selector)

    @property
    def sensing_state(self) -> int:
        """The sensing state: 0 (off) or 1 (on)."""
        return _native.get_sensing_state(self.handle, self._selector)

    @sensing_state.setter
    def sensing_state(self, value: int) -> None:
        _native.set_sensing_state(self.handle, check_range("sensing state", value, 0, 1), self._selector)

    @property
    def data_interface(self) -> int:
        """The sensing data interface the module sends frames over, 0..2."""
        return _native.get_data_interface(self.handle, self._selector)

    @data_interface.setter
    def data_interface(self, value: int) -> None:
        _native.set_data_interface(self.handle, check_range("data interface", value, 0, 2), self._selector)

    @property
    def tx_fall_rise(self) -> tuple[int, int]:
        """The transmitter's (fall, rise) setting, each 0..15 (module steps)."""
        fall, rise = _native.get_tx_fall_rise(self.handle, self._selector)
        return fall, rise

    @tx_fall_rise.setter
    def tx_fall_rise(self, value: tuple[int, int]) -> None:
        try:
            fall, rise = value
        except (TypeError, ValueError):
            raise InvalidArgumentError(-6, "tx_fall_rise takes (fall, rise)") from None
        _native.set_tx_fall_rise(self.handle, check_range("fall", fall, 0, 15), check_range("rise", rise, 0, 15),
                                 self._selector)

    @property
    def dout_b_scale(self) -> int:
        """The D-out B scale, 0..4096."""
        return _native.get_dout_b_scale(self.handle, self._selector)

    @dout_b_scale.setter
    def dout_b_scale(self, value: int) -> None:
        _native.set_dout_b_scale(self.handle, check_range("D-out B scale", value, 0, 4096), self._selector)

    @property
    def calibration(self) -> bytes:
        """The module's calibration block (1..65,536 bytes; moved 4000 bytes
        a command). Setting it writes a block only when it is one (its
        header's signature and version), as ``lirexctl calibration load``
        does; :meth:`write_calibration` with ``force`` writes any bytes."""
        return _native.get_calibration(self.handle)

    @calibration.setter
    def calibration(self, blob: bytes) -> None:
        self.write_calibration(blob)

    def write_calibration(self, blob: bytes, *, force: bool = False) -> None:
        """Writes ``blob`` (1..65,536 bytes) as the module's calibration
        block. A blob that is no calibration block (a header of 12 bytes
        with the block's signature and a version up to 2) is refused with
        :class:`InvalidArgumentError` (-6) unless ``force``; an empty blob
        always is."""
        if not isinstance(blob, (bytes, bytearray, memoryview)):
            raise InvalidArgumentError(-6, "calibration takes bytes")
        data = bytes(blob)
        if not 1 <= len(data) <= _native.CALIBRATION_MAX_BYTES:
            raise InvalidArgumentError(-6, f"a calibration block holds 1..65,536 bytes (got {len(data)})")
        valid, description = _native.calibration_summary(data)
        if not valid and not force:
            raise InvalidArgumentError(-6, f"not a calibration block: {description}; "
                                           "write_calibration(blob, force=True) writes it anyway")
        _native.set_calibration(self.handle, data)

    def spi_peek(self, device: int, address: int, count: int = 7) -> bytes:
        """Reads ``count`` (1..7) bytes at ``address`` (0..65535) of SPI
        device ``device`` (0..7)."""
        check_range("SPI device", device, 0, 7)
        check_range("SPI address", address, 0, 65535)
        check_range("SPI count", count, 1, 7)
        return _native.spi_peek(self.handle, device, address, count)

    def spi_poke(self, device: int, address: int, data: bytes) -> None:
        """Writes 1..7 bytes at ``address`` (0..65535) of SPI device ``device`` (0..7)."""
        check_range("SPI device", device, 0, 7)
        check_range("SPI address", address, 0, 65535)
        payload = bytes(data)
        if not 1 <= len(payload) <= 7:
            raise InvalidArgumentError(-6, f"SPI writes take 1..7 bytes (got {len(payload)})")
        _native.spi_poke(self.handle, device, address, payload)

    def set_sw_interleaving(self, on: bool) -> None:
        """Interleave raw lines on the host (True) or in the module (False, the default)."""
        _native.set_sw_interleaving(self.handle, bool(on))
        self._host_interleave = bool(on)

    @property
    def identity(self) -> UsbIdentity:
        """The USB manufacturer, product and serial strings of the module
        (a USB link must be open: :class:`NotConnectedError` otherwise)."""
        self.handle
        return UsbIdentity(**_native.usb_identity())


class ModuleDevice(Device):
    """A module opened by serial number (:meth:`lirex.Library.open`): a
    :class:`Device` with a stream of its own, beside other modules'. Its
    stream runs in a preset (20 or 50; without one, the preset of its
    layout); it has no stream formats."""

    def __init__(self, library: Library, connection: int, module: int, serial: str) -> None:
        super().__init__(library, connection, f"module {serial}")
        self._module: Optional[int] = module
        self.serial = serial

    def __enter__(self) -> ModuleDevice:
        return self

    def _stream_key(self) -> Optional[FrameSource]:
        return self

    def _module_handle(self) -> int:
        if self._module is None:
            raise NotConnectedError(-10, f"{self.description} is closed")
        return self._module

    def record(self, path: str, *, seconds: Optional[float] = None, frames: Optional[int] = None,
               compression: str = "zstd", derived: bool = False, preset: Optional[int] = None,
               format: Optional[int] = None) -> Recording:  # noqa: A002
        """Not for a module opened by serial number: :class:`lirex.Error`
        -2. A playback needs the stream formats of the module's video
        bridge, which the library gives for the default module only; open
        the module with :meth:`lirex.Library.open_usb` (its serial number)
        to record it."""
        raise Error(-2, f"{self.description} cannot be recorded: open it with lib.open_usb({self.serial!r}) "
                        "to record it")

    @property
    def layout(self) -> Layout:
        """The module's current frame layout (what its next frames are converted with)."""
        return Layout.from_tuple(_native.module_pulsing_info(self._module_handle()))

    def streaming_formats(self) -> list[StreamFormat]:
        """None: a module opened by serial number streams in presets."""
        self._module_handle()
        return []

    def _start_stream(self, preset: Optional[int], format: Optional[int]) -> int:  # noqa: A002
        if format is not None:
            raise InvalidArgumentError(-6, f"{self.description} streams in a preset (20 or 50), not a format")
        if preset is None:
            # The preset whose output width the layout has: 2 x 360 for 50, else 4 x 120.
            preset = 50 if self.layout.pulses_effective == 720 else 20
        _native.module_start_streaming(self._module_handle(), preset)
        return -1

    def _stop_stream(self) -> None:
        _native.module_stop_streaming(self._module_handle())

    def close(self) -> None:
        """Stops what takes this module's frames and closes it; nothing when closed."""
        if self._module is None:
            return
        self._library._end_frames_of(self)
        module, self._module = self._module, None
        self._connection = None
        self._library._forget(self)
        _native.close_module(module)


class Playback(FrameSource):
    """A recording made by ``lirexctl record`` or :meth:`Device.record`,
    playing as the library's video bridge (:meth:`Library.open_playback`):
    the same :meth:`stream`, :meth:`record` and :meth:`publish` as a
    :class:`Device`, and a ``for`` loop over its stream ends after the last
    frame (unless it loops)."""

    def __init__(self, library: Library, handle: int, path: str) -> None:
        super().__init__(library, f"playback of {path}")
        self._handle: Optional[int] = handle
        self.path = path

    def __repr__(self) -> str:
        return f"<lirex.Playback {self.path} ({'open' if self._handle is not None else 'closed'})>"

    def __enter__(self) -> Playback:
        return self

    def _frame_handle(self) -> int:
        # Frames of a playback need no control link; the frame call takes
        # no connection then.
        if self._handle is None:
            raise NotConnectedError(-10, f"the playback of {self.path} is closed")
        return 0

    def _control_handle(self) -> int:
        self._frame_handle()
        return 0

    def _finished(self) -> bool:
        return self._handle is not None and self.info.finished

    def _playback_handle(self) -> int:
        self._frame_handle()
        assert self._handle is not None
        return self._handle

    @property
    def info(self) -> PlaybackInfo:
        """Where the playback stands (:class:`PlaybackInfo`)."""
        if self._handle is None:
            raise NotConnectedError(-10, f"the playback of {self.path} is closed")
        return PlaybackInfo.from_tuple(_native.playback_info(self._handle))

    def close(self) -> None:
        """Ends the playback; the video bridge in use before comes back."""
        if self._handle is None:
            return
        self._library._end_frames_of(self)
        handle, self._handle = self._handle, None
        self._library._forget(self)
        _native.close_playback(handle)
