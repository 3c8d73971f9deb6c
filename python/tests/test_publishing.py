"""The stream on the data bus, received by the bus's own subscriber
(``lirexctl echo``) in another process, over loopback only."""

import json
import os
import subprocess
from pathlib import Path

import pytest

import lirex

pytestmark = pytest.mark.skipif(not lirex._native.HAVE_BUS, reason="this build has no data bus")

LOOPBACK = Path(__file__).with_name("loopback_peers.xml")
# A domain and names of this process alone: other test runs on the machine
# publish too.
DOMAIN = 100 + os.getpid() % 100
PREFIX = f"/pytest_{os.getpid()}"


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    monkeypatch.setenv("CYCLONEDDS_URI", LOOPBACK.as_uri())


def echo(topic, count):
    tool = os.environ.get("LIREXCTL")
    if not tool:
        pytest.skip("LIREXCTL names no lirexctl to subscribe with")
    return subprocess.Popen([tool, "echo", topic, "--domain", str(DOMAIN), "--count", str(count), "--seconds", "60",
                             "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def summary(process):
    out, err = process.communicate(timeout=90)
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def test_published_frames_reach_the_bus_subscriber(device):
    with device.publish(PREFIX, frame_id="pytest_link", domain=DOMAIN) as publication:
        assert publication.domain == DOMAIN and publication.running
        points = echo(f"{PREFIX}/points", 5)
        depth = echo(f"{PREFIX}/depth/image_raw", 3)
        publication.wait_for_subscribers(1, 60)
        assert summary(points)["samples"] == 5
        assert summary(depth)["samples"] == 3
        assert publication.published >= 5 and publication.failed == 0
    assert not publication.running
    # The stream is free again once the publication stopped.
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)


@pytest.mark.parametrize(
    "arguments",
    [{"prefix": "no/leading/slash"}, {"prefix": "/two//slashes"}, {"frame_id": ""}, {"domain": 233},
     {"domain": -1}, {"preset": 7}],
)
def test_publish_refuses_what_the_bus_cannot_take(device, arguments):
    with pytest.raises(lirex.InvalidArgumentError):
        device.publish(**{"prefix": PREFIX, **arguments})
    with device.stream(preset=20) as stream:
        stream.next(timeout=2.0)


def test_one_taker_of_frames_at_a_time(device):
    with device.publish(PREFIX, domain=DOMAIN):
        with pytest.raises(lirex.Error) as busy:
            device.publish(PREFIX + "_again", domain=DOMAIN)
        assert busy.value.code == -9


def test_two_modules_publish_side_by_side():
    with lirex.Library() as lib:
        lib.install_virtual(2)
        first, second = lib.open("LXV-0001"), lib.open("LXV-0002")
        with first.publish(f"{PREFIX}_a", domain=DOMAIN) as a, second.publish(f"{PREFIX}_b", domain=DOMAIN) as b:
            echoes = [echo(f"{PREFIX}_a/points", 3), echo(f"{PREFIX}_b/points", 3)]
            a.wait_for_subscribers(1, 60)
            b.wait_for_subscribers(1, 60)
            assert [summary(e)["samples"] for e in echoes] == [3, 3]
