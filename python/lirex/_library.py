"""The library: opened on the first ``open_*`` call, closed by ``close()``,
the end of a ``with`` block, or when the object is dropped."""

from __future__ import annotations

import threading
import weakref
from typing import Any, Optional, TypeVar

from . import _exit, _logging, _native
from ._device import Device, FrameSource, ModuleDevice, Playback
from ._errors import Error, InvalidArgumentError, NoModuleError
from ._values import UINT32_MAX, ModuleInfo, check_range

_Source = TypeVar("_Source", bound=FrameSource)

#: Results of a USB open that mean no module answered there.
_NO_MODULE_CODES = (-1, -10, -12, 3)


class _Handles:
    """What must be closed when the library goes, kept apart from the
    :class:`Library` so that its finalizer does not keep it alive."""

    def __init__(self) -> None:
        self.handle: Optional[int] = None
        self.virtual = False

    def close(self) -> None:
        if self.handle is None:
            return
        handle, self.handle = self.handle, None
        try:
            _native.close_library(handle)
        finally:
            if self.virtual:
                try:
                    _native.sim_close_serial()
                except Error:
                    pass
                _native.sim_uninstall()
            self.virtual = False


class Library:
    """The library, opened on the first ``open_*`` call and closed by
    :meth:`close`, at the end of a ``with`` block, or when the object is
    dropped (garbage-collected) without either.

    The library is process-wide: one open ``Library`` at a time (a second
    one raises :class:`lirex.Error` -9 until the first is closed).
    ``reply_drain_ms`` (0..4,294,967,295) sets how long each command first
    waits for stale replies: 1000 against a real module, 0 against the
    virtual one when not given."""

    def __init__(self, *, reply_drain_ms: Optional[int] = None) -> None:
        if reply_drain_ms is not None:
            check_range("reply_drain_ms", reply_drain_ms, 0, UINT32_MAX)
        self._handles = _Handles()
        self._finalizer = weakref.finalize(self, _Handles.close, self._handles)
        # Exit closes libraries itself, after it has stopped other threads.
        self._finalizer.atexit = False
        self._sources: "weakref.WeakSet[FrameSource]" = weakref.WeakSet()
        self._running: list[Any] = []
        # Who takes each stream's frames: the default module's (None) and
        # those of modules opened by serial number.
        self._frames_owners: dict[Optional[FrameSource], object] = {}
        self._virtual_modules = 1
        self._reply_drain_ms = reply_drain_ms
        self._lock = threading.RLock()
        _exit.track_library(self)

    def __repr__(self) -> str:
        return f"<lirex.Library {'open' if self.is_open else 'closed'}>"

    def __enter__(self) -> Library:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def version(self) -> str:
        """The library's version, "major.minor.patch"."""
        major, minor, patch = _native.library_version()
        return f"{major}.{minor}.{patch}"

    @property
    def is_open(self) -> bool:
        """Whether the library is open."""
        return self._handles.handle is not None

    @property
    def is_virtual(self) -> bool:
        """Whether the library reaches the virtual module instead of real devices."""
        return self._handles.virtual

    def _open(self, virtual: bool) -> int:
        with self._lock:
            handles = self._handles
            if handles.handle is not None:
                if virtual != handles.virtual:
                    raise Error(-9, "this library is already open for "
                                + ("the virtual module" if handles.virtual else "real modules"))
                return handles.handle
            _logging.follow_logger_level()
            drain = self._reply_drain_ms
            if drain is None:
                drain = 0 if virtual else 1000
            _native.set_reply_drain(drain)
            if virtual:
                _native.sim_install_modules(self._virtual_modules)
            try:
                handles.handle = _native.open_library()
            except BaseException:
                if virtual:
                    _native.sim_uninstall()
                raise
            handles.virtual = virtual
            return handles.handle

    def open_virtual(self, *, serial: bool = False) -> Device:
        """The virtual module, a software stand-in for the module: over its
        USB face, or over its serial face on a pseudo-terminal when
        ``serial`` is true. Needs no hardware."""
        handle = self._open(virtual=True)
        _native.set_usb_serial_number("")
        if serial:
            path = _native.sim_open_serial()
            return self._add(Device(self, _native.open_serial(handle, path), f"virtual serial {path}"))
        return self._add(Device(self, _native.open_usb(handle, "lirex-python"), "virtual USB"))

    def install_virtual(self, modules: int = 1) -> None:
        """Opens the library for virtual modules instead of real devices:
        ``modules`` of them (1..8), with the serial numbers LXV-0001,
        LXV-0002, ..., each with its own settings and stream.
        :meth:`modules` lists them, :meth:`open` opens one by serial
        number, :meth:`open_virtual` opens the first. Before the library
        is open only (:class:`lirex.Error` -9 after)."""
        check_range("virtual modules", modules, 1, _native.SIM_MAX_MODULES)
        with self._lock:
            if self._handles.handle is not None:
                raise Error(-9, "the library is open already: install the virtual modules first")
            self._virtual_modules = modules
            self._open(virtual=True)

    def modules(self) -> list[ModuleInfo]:
        """Every module present (the virtual ones after
        :meth:`install_virtual`), without opening any: USB faces grouped by
        serial number. Blocks while the USB devices are read."""
        handle = self._open(virtual=self.is_virtual)
        return [ModuleInfo.from_tuple(values) for values in _native.enumerate_modules(handle)]

    def open(self, serial: Optional[str] = None) -> Device:
        """The module with this serial number (1..127 characters; see
        :meth:`modules`), or the only one present when ``serial`` is None:
        its own control link (USB bulk, else HID), settings and stream, so
        that modules work side by side, each :class:`Device` from its own
        thread. Its stream runs in a preset (20 or 50).
        :class:`lirex.NoModuleError` when no module (or none with that
        serial number) is present; :class:`lirex.InvalidArgumentError`
        when several are and none is named; :class:`lirex.Error` -9 when
        it is open already."""
        if serial is not None and (not isinstance(serial, str) or not 0 < len(serial) <= 127):
            raise InvalidArgumentError(-6, f"serial must be a string of 1..127 characters (got {serial!r})")
        handle = self._open(virtual=self.is_virtual)
        if serial is None:
            present = [m.serial for m in self.modules()]
            if not present:
                raise NoModuleError(-10, "no module is present")
            if len(present) > 1:
                raise InvalidArgumentError(-6, "several modules are present (" + ", ".join(present)
                                           + "): name the one to open")
        try:
            module = _native.open_module(handle, serial)
        except Error as error:
            if error.code == -1:
                raise NoModuleError(error.code, f"no module with serial number {serial} answers") from None
            raise
        try:
            connection = _native.module_connection(module)
        except BaseException:
            _native.close_module(module)
            raise
        return self._add(ModuleDevice(self, connection, module, serial or "the only module"))

    def open_usb(self, serial_number: Optional[str] = None) -> Device:
        """A module over USB (bulk, falling back to HID): the one with this
        serial number (1..127 characters), or the first one found.
        :class:`lirex.NoModuleError` when none answers. With several
        modules, pass the serial number to the first ``open_usb`` of the
        library, since the library's startup reads the module it names."""
        if serial_number is not None and (not isinstance(serial_number, str) or not 0 < len(serial_number) <= 127):
            raise InvalidArgumentError(-6, "serial_number must be a string of 1..127 characters")
        _native.set_usb_serial_number(serial_number or "")
        key = serial_number or "lirex-python"
        handle = self._open(virtual=self.is_virtual)
        try:
            connection = _native.open_usb(handle, key)
        except Error as error:
            _native.set_usb_serial_number("")
            if error.code in _NO_MODULE_CODES:
                which = f"with serial number {serial_number}" if serial_number else "at all"
                raise NoModuleError(error.code, f"no module answers over USB {which}") from None
            raise
        return self._add(Device(self, connection, f"USB {key}"))

    def open_serial(self, path: str) -> Device:
        """A module over a serial port such as ``/dev/ttyUSB0`` (115200 baud, 8N1)."""
        if not isinstance(path, str) or not path:
            raise InvalidArgumentError(-6, "path must be a device path such as /dev/ttyUSB0")
        connection = _native.open_serial(self._open(virtual=self.is_virtual), path)
        return self._add(Device(self, connection, f"serial {path}"))

    def open_bluetooth(self, address: str) -> Device:
        """A paired module over Bluetooth RFCOMM, ``address`` as ``00:11:22:33:44:55``."""
        parts = address.split(":") if isinstance(address, str) else []
        if len(parts) != 6 or not all(len(p) == 2 and all(c in "0123456789abcdefABCDEF" for c in p) for p in parts):
            raise InvalidArgumentError(-6, f"Bluetooth address must look like 00:11:22:33:44:55 (got {address!r})")
        connection = _native.open_bluetooth(self._open(virtual=False), address)
        return self._add(Device(self, connection, f"Bluetooth {address}"))

    def open_playback(self, path: str, *, fast: bool = False, loop: bool = False) -> Playback:
        """A recording (``lirexctl record`` or :meth:`Device.record`) as the
        video bridge: its frames come byte for byte through the same
        conversions as a live module's, at the recorded pace (as fast as
        they are taken with ``fast``), from the start again with ``loop``.
        One playback at a time; no module is needed."""
        if not isinstance(path, str) or not path:
            raise InvalidArgumentError(-6, "path must name a recording (.mcap)")
        flags = (_native.PLAYBACK_FAST if fast else 0) | (_native.PLAYBACK_LOOP if loop else 0)
        handle = _native.open_playback(self._open(virtual=self.is_virtual), path, flags)
        return self._add(Playback(self, handle, path))

    def set_fault(self, kind: int, value: int = 1) -> None:
        """Injects a fault into the virtual module (kinds in :data:`lirex.faults`; value 0 ends it)."""
        if not self.is_virtual:
            raise Error(-6, "faults exist only on the virtual module")
        _native.sim_set_fault(kind, value)

    def close(self) -> None:
        """Stops recordings and publications, closes every device and
        playback of this library, then the library; nothing when closed."""
        with self._lock:
            for thing in list(self._running):
                try:
                    thing.stop()
                except Error:
                    pass
            for source in list(self._sources):
                source.close()
            self._handles.close()

    def _close_at_exit(self) -> None:
        # A thread parked at exit may hold the lock; close regardless.
        locked = self._lock.acquire(timeout=1.0)
        try:
            self._handles.close()
        finally:
            if locked:
                self._lock.release()

    # -- bookkeeping of devices and of who takes the frames ----------------

    def _add(self, source: _Source) -> _Source:
        self._sources.add(source)
        return source

    def _forget(self, source: FrameSource) -> None:
        self._sources.discard(source)

    def _adopt(self, thing: Any) -> None:
        self._running.append(thing)

    def _release(self, thing: Any) -> None:
        if thing in self._running:
            self._running.remove(thing)

    def _end_frames_of(self, source: FrameSource) -> None:
        for thing in list(self._running):
            if thing._stream._source is source:
                try:
                    thing.stop()
                except Error:
                    pass

    def _take_frames(self, stream: Optional[FrameSource], consumer: object) -> None:
        with self._lock:
            owner = self._frames_owners.get(stream)
            if owner is not None and owner is not consumer:
                raise Error(-9, f"the stream's frames already go to {owner!r}; stop it first")
            self._frames_owners[stream] = consumer

    def _give_back_frames(self, stream: Optional[FrameSource], consumer: object) -> None:
        with self._lock:
            if self._frames_owners.get(stream) is consumer:
                del self._frames_owners[stream]
