"""The package's surface: errors without a module, settings as values, and
the documentation every public member carries."""

import dataclasses
import inspect

import pytest

import lirex


@pytest.mark.parametrize("serial", [None, "LXV-NONE"])
def test_no_module_gives_a_no_module_error_with_the_hint(serial):
    with lirex.Library() as lib:
        with pytest.raises(lirex.NoModuleError) as caught:
            lib.open(serial)
    error = caught.value
    assert isinstance(error, lirex.NotConnectedError) and isinstance(error, ConnectionError)
    text = str(error)
    assert "udev" in text and "plugdev" in text and "lirexctl list" in text
    if serial:
        assert serial in text


def test_pulsing_changes_keep_the_other_fields(device):
    before = device.pulsing
    device.pulsing = device.pulsing.replace(pulses=100)
    assert device.pulsing == dataclasses.replace(before, pulses=100)
    changed = device.update_pulsing(param=3, interleave=2)
    assert changed == dataclasses.replace(before, pulses=100, param=3, interleave=2) == device.pulsing


def test_settings_values_name_every_field_and_stay_as_made(device):
    with pytest.raises(TypeError):
        lirex.PulsingConfig(pulses=100)  # the other fields are no one's guess
    config = device.pulsing
    with pytest.raises(dataclasses.FrozenInstanceError):
        config.pulses = 1
    with pytest.raises(TypeError):
        config.replace(pulse=100)
    with pytest.raises(TypeError):
        device.update_pulsing(pulse=100)
    assert device.pulsing == config


def test_a_frame_and_its_device_have_one_layout_type(device):
    with device.stream(preset=20) as stream:
        frame = stream.next(timeout=2.0)
    assert type(frame.layout) is type(device.layout) is lirex.Layout
    assert frame.layout == device.layout
    assert (frame.lines, frame.pulses) == (frame.layout.lines_effective, frame.layout.pulses_effective)


def public_members():
    for name in lirex.__all__:
        thing = getattr(lirex, name)
        if inspect.isclass(thing):
            yield name, thing
            for member in dir(thing):
                value = inspect.getattr_static(thing, member)
                if member.startswith("_") or not (callable(value) or isinstance(value, (property, classmethod,
                                                                                         staticmethod))):
                    continue
                # Members of builtin bases (an exception's with_traceback) are Python's own.
                if any(member in vars(base) for base in (BaseException, object)):
                    continue
                yield f"{name}.{member}", value
        elif callable(thing):
            yield name, thing


def test_every_public_member_has_a_docstring():
    members = dict(public_members())
    assert "Device.record" in members and "Recording.frames" in members and "Frame.depth" in members
    missing = sorted(name for name, value in members.items() if not (inspect.getdoc(value) or "").strip())
    assert missing == []
