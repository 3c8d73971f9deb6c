"""Several modules side by side, each opened by its serial number."""

import threading

import pytest

import lirex


@pytest.fixture
def two_modules():
    with lirex.Library() as lib:
        lib.install_virtual(2)
        yield lib


def test_modules_are_listed_by_serial_number(two_modules):
    modules = two_modules.modules()
    assert [m.serial for m in modules] == ["LXV-0001", "LXV-0002"]
    assert all({"usb_bulk", "video_bridge"} <= m.faces for m in modules)
    assert len({m.usb_port_path for m in modules}) == 2


def test_two_modules_stream_from_two_threads(two_modules):
    first, second = two_modules.open("LXV-0001"), two_modules.open("LXV-0002")
    # Different settings a module: each stream keeps its own layout.
    second.pulsing = second.pulsing.replace(pulses=120, interleave=4)
    frames = {}
    start = threading.Barrier(2)

    def take(device, preset):
        with device.stream(preset=preset) as stream:
            start.wait(10)
            frames[device.serial] = [stream.next(timeout=5.0) for _ in range(10)]

    workers = [threading.Thread(target=take, args=(first, 50)), threading.Thread(target=take, args=(second, 20))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(60)
    assert sorted(frames) == ["LXV-0001", "LXV-0002"]
    for serial, taken in frames.items():
        assert {f.module_serial for f in taken} == {serial}
        assert [f.sequence for f in taken] == sorted(f.sequence for f in taken)
    assert frames["LXV-0001"][0].depth.shape == (360, 720)
    assert frames["LXV-0002"][0].depth.shape == (180, 480)
    assert frames["LXV-0002"][0].layout == second.layout != first.layout


def test_opening_modules_refuses_what_is_not_there(two_modules):
    with pytest.raises(lirex.InvalidArgumentError, match="LXV-0001, LXV-0002"):
        two_modules.open()
    with pytest.raises(lirex.NoModuleError):
        two_modules.open("LXV-0009")
    with two_modules.open("LXV-0001") as device:
        with pytest.raises(lirex.Error) as again:
            two_modules.open("LXV-0001")
        assert again.value.code == -9
        with pytest.raises(lirex.InvalidArgumentError):
            device.stream(format=0).start()
    with pytest.raises(lirex.NotConnectedError):
        device.data_format


def test_a_module_by_serial_number_refuses_recording(tmp_path, two_modules):
    with two_modules.open("LXV-0002") as device:
        with pytest.raises(lirex.Error) as refused:
            device.record(str(tmp_path / "x.mcap"), frames=1)
    assert refused.value.code == -2 and "open_usb('LXV-0002')" in str(refused.value)
    assert not (tmp_path / "x.mcap").exists()


def test_the_only_module_opens_without_its_serial_number():
    with lirex.Library() as lib:
        lib.install_virtual(1)
        with lib.open() as device:
            assert device.serial == "the only module" or device.serial.startswith("LXV")
            assert device.data_format >= 0
