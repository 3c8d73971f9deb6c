"""Settings and errors against the virtual module."""

import gc
import logging
import subprocess
import sys
import textwrap
import time

import pytest

import lirex

VALID_PULSING = lirex.PulsingConfig(mode=0, pulses=120, interleave=4, param=1, extra1=0, extra2=0)


def test_version_is_the_library_version():
    major, minor, patch = (int(p) for p in lirex.__version__.split("."))
    assert (major, minor) >= (1, 4)


def test_settings_round_trip(device):
    device.data_format = 2
    assert device.data_format == 2
    device.sensing_state = 1
    assert device.sensing_state == 1
    device.data_interface = 2
    assert device.data_interface == 2
    device.tx_fall_rise = (3, 12)
    assert device.tx_fall_rise == (3, 12)
    device.dout_b_scale = 4096
    assert device.dout_b_scale == 4096
    config = lirex.PulsingConfig(mode=1, pulses=120, interleave=4, param=2, extra1=5, extra2=6)
    device.pulsing = config
    assert device.pulsing == config
    assert device.layout.pulses == 120 and device.layout.interleave == 4
    device.spi_poke(3, 0x1234, b"\x01\x02\x03")
    assert device.spi_peek(3, 0x1234, 3) == b"\x01\x02\x03"


def test_identity_strings_of_the_usb_link(device):
    identity = device.identity
    assert identity.product and identity.serial


def test_calibration_round_trip(device):
    # A block's header (signature, version 2, 3 sections), then 10,228
    # bytes: three chunks in all.
    header = (0xFED1D708).to_bytes(4, "little") + bytes([2, 0, 0, 0]) + (3).to_bytes(4, "little")
    blob = header + (bytes(range(256)) * 40)[12:]
    original = device.calibration
    device.calibration = blob
    assert device.calibration == blob
    device.calibration = original


@pytest.mark.parametrize(
    "name, value",
    [
        ("data_format", 6),
        ("sensing_state", 2),
        ("data_interface", 3),
        ("dout_b_scale", 4097),
        ("tx_fall_rise", (16, 0)),
        ("tx_fall_rise", (1,)),
        ("pulsing", VALID_PULSING.replace(interleave=3)),
        ("pulsing", VALID_PULSING.replace(pulses=151)),
        ("calibration", b"\0" * 65537),
        ("data_format", True),
    ],
)
def test_values_are_checked_before_anything_is_sent(device, name, value):
    before = getattr(device, name) if name != "calibration" else None
    with pytest.raises(lirex.InvalidArgumentError) as caught:
        setattr(device, name, value)
    assert caught.value.code == -6 and caught.value.name == "LIREX_RC_INVALID_ARG"
    assert isinstance(caught.value, ValueError)
    if before is not None:
        assert getattr(device, name) == before


def test_library_refusal_is_an_invalid_argument(device):
    # Past the Python checks, the library's own refusal has the same class.
    with pytest.raises(lirex.InvalidArgumentError):
        lirex._native.set_data_format(device.handle, 9, 0)


def test_nack_and_module_status_errors(library, device):
    library.set_fault(lirex.faults.NACK, 1)
    with pytest.raises(lirex.NackError) as nack:
        device.data_format
    assert nack.value.code == 1
    library.set_fault(lirex.faults.NONE, 0)
    library.set_fault(lirex.faults.STATUS, 0x05)
    with pytest.raises(lirex.ModuleStatusError) as status:
        device.dout_b_scale
    assert status.value.status == 5 and status.value.name == "module status 5"
    library.set_fault(lirex.faults.STATUS, 0x85)
    with pytest.raises(lirex.ModuleStatusError) as negative:
        device.dout_b_scale
    assert negative.value.code == -123 and negative.value.status == 0x85
    library.set_fault(lirex.faults.NONE, 0)
    assert device.dout_b_scale >= 0


def test_not_connected_errors(library, device):
    with pytest.raises(lirex.NotConnectedError) as stream_off:
        lirex._native.acquire_frame(device.handle, 10)
    assert stream_off.value.code == 3
    device.close()
    with pytest.raises(lirex.NotConnectedError) as closed:
        device.data_format
    assert closed.value.code == -10 and isinstance(closed.value, ConnectionError)


def test_timeout_error_from_a_frame_wait(device):
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)
        for _ in range(200):
            try:
                stream.next(timeout=0)
            except lirex.TimeoutError as error:
                assert error.code == -4 and isinstance(error, TimeoutError)
                break
        else:
            pytest.fail("a frame wait of 0 ms never timed out")


def test_gil_is_released_during_a_blocking_command(library, device, tick_counter):
    library.set_fault(lirex.faults.DELAY_MS, 400)
    try:
        with tick_counter:
            started = time.monotonic()
            device.data_format
            blocked = time.monotonic() - started
            seen = tick_counter.ticks
    finally:
        library.set_fault(lirex.faults.NONE, 0)
    assert blocked >= 0.35
    # The counting thread ran through the wait, not only after it.
    assert seen >= 50


def test_library_lines_go_to_python_logging_and_not_to_stdout(capfd):
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("lirex")
    keep = Keep(level=1)
    logger.addHandler(keep)
    logger.setLevel(lirex.PAYLOAD)
    try:
        with lirex.Library() as lib, lib.open_virtual() as dev:
            dev.data_format
    finally:
        logger.removeHandler(keep)
        logger.setLevel(logging.NOTSET)
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert any(r.levelno == lirex.PAYLOAD and "payload" in r.getMessage() for r in records)


@pytest.mark.parametrize(
    "call",
    [
        lambda h: lirex._native.spi_poke(h, 0, 0, b"\x55" * 100),
        lambda h: lirex._native.spi_poke(h, 0, 0, b""),
        lambda h: lirex._native.spi_peek(h, 0, 0, 100),
        lambda h: lirex._native.spi_peek(h, 0, 0, 0),
    ],
    ids=["poke-100", "poke-0", "peek-100", "peek-0"],
)
def test_native_spi_transfers_are_bounded(device, call):
    with pytest.raises(lirex.InvalidArgumentError):
        call(device.handle)


CALIBRATION_HEADER = (0xFED1D708).to_bytes(4, "little") + bytes([2, 0, 0, 0]) + (1).to_bytes(4, "little")


@pytest.mark.parametrize(
    "blob",
    [b"garbage", b"", CALIBRATION_HEADER[:11], b"\x08\xd7\xd1\xfe\x03" + bytes(7), bytes(12)],
    ids=["garbage", "empty", "short-header", "version-3", "zeros"],
)
def test_calibration_that_is_no_block_is_refused(device, blob):
    before = device.calibration
    with pytest.raises(lirex.InvalidArgumentError):
        device.calibration = blob
    assert device.calibration == before


def test_calibration_force_writes_any_bytes_but_never_none(device):
    device.write_calibration(b"garbage", force=True)
    assert device.calibration == b"garbage"
    with pytest.raises(lirex.InvalidArgumentError):
        device.write_calibration(b"", force=True)
    block = CALIBRATION_HEADER + b"\x01" * 100
    device.calibration = block
    assert device.calibration == block


@pytest.mark.parametrize("selector", [-1, 2**32, 2**70, True, "1", 1.0])
def test_selector_out_of_range_is_an_invalid_argument(device, selector):
    with pytest.raises(lirex.InvalidArgumentError) as caught:
        device.selector = selector
    assert caught.value.code == -6
    assert device.selector == 0


def test_selector_the_module_refuses_has_a_code(device):
    device.selector = 7
    with pytest.raises(lirex.InvalidArgumentError) as caught:
        device.data_format
    assert caught.value.code == -6


def test_a_library_dropped_without_close_is_closed():
    lib = lirex.Library()
    dev = lib.open_virtual()
    dev.data_format
    del lib, dev
    gc.collect()
    with lirex.Library() as again, again.open_virtual() as dev:
        assert dev.data_format >= 0


FAILED_START_SCRIPT = textwrap.dedent(
    """
    import logging
    import lirex

    def fail_to_start(lib, dev):
        lib.set_fault(lirex.faults.NO_VIDEO_BRIDGE, 1)
        try:
            with dev.stream(preset=20):
                raise AssertionError("the stream started without its bridge")
        except lirex.Error:
            pass
        finally:
            lib.set_fault(lirex.faults.NONE, 0)

    records = []
    with lirex.Library() as lib, lib.open_virtual() as dev:
        # No logging configured: the library's lines are nobody's to print.
        fail_to_start(lib, dev)
        handler = logging.Handler()
        handler.emit = records.append
        lirex.logger.addHandler(handler)
        fail_to_start(lib, dev)
    print(len([r for r in records if r.levelno >= logging.WARNING]))
    """
)


def test_lines_of_a_stream_that_fails_to_start_go_to_the_logger():
    # In its own interpreter: pytest's own log capture is not configured there.
    done = subprocess.run([sys.executable, "-c", FAILED_START_SCRIPT], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert int(done.stdout) > 0
