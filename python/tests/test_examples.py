"""Every example of examples/python/ runs against the virtual module."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import lirex

EXAMPLES = Path(os.environ.get("LIREX_EXAMPLES", Path(__file__).parents[2] / "examples" / "python"))
LOOPBACK = Path(__file__).with_name("loopback_peers.xml")


def run(name, *arguments, timeout=120):
    env = dict(os.environ, CYCLONEDDS_URI=LOOPBACK.as_uri())
    done = subprocess.run([sys.executable, str(EXAMPLES / name), "--virtual", *arguments], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_show_settings():
    out = run("show_settings.py")
    assert "pulsing         PulsingConfig(" in out and "calibration" in out


def test_stream_stats():
    assert "frames/s" in run("stream_stats.py", "--seconds", "1.5")


def test_save_range(tmp_path):
    image = tmp_path / "range.png"
    run("save_range.py", str(image))
    assert image.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_view_cloud_saved(tmp_path):
    pytest.importorskip("open3d")
    cloud = tmp_path / "cloud.ply"
    run("view_cloud.py", "--save", str(cloud))
    assert cloud.read_bytes().startswith(b"ply")


def test_record_and_play(tmp_path):
    out = run("record_and_play.py", str(tmp_path / "session.mcap"), "--frames", "12")
    assert "recorded 12 frames" in out and "played 12 of 12 frames" in out


@pytest.mark.skipif(not lirex._native.HAVE_BUS, reason="this build has no data bus")
def test_publish():
    domain = 100 + (os.getpid() + 1) % 100
    out = run("publish.py", "--seconds", "1", "--domain", str(domain), "--prefix", f"/example_{os.getpid()}")
    published = int(out.strip().splitlines()[-1].split()[0])
    assert published > 0


def test_several_modules():
    out = run("several_modules.py", "3", "--seconds", "1")
    lines = [line for line in out.splitlines() if "frames in" in line]
    assert [line.split(":")[0] for line in lines] == ["module LXV-0001", "module LXV-0002", "module LXV-0003"]
    assert all(int(line.split(": ")[1].split()[0]) > 0 for line in lines)
