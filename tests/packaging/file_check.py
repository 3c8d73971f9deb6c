#!/usr/bin/python3
"""Reads the files of 'lirexctl --virtual capture' back with clients written
elsewhere: Open3D opens the PCD and the PLY and must find the points of the
library's own record (written beside them as .pcdraw, from the same frame),
and pypng opens the PNGs with the right size and bit depth."""
import os
import subprocess
import sys
import tempfile

lirexctl = sys.argv[1]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


try:
    import numpy as np
    import open3d as o3d
    import png
except ImportError as e:
    fail(f"{e}: run scripts/install-deps.sh (python3-open3d, python3-numpy, python3-png)")

if not os.access(lirexctl, os.X_OK):
    fail(f"{lirexctl} is not built (it joins the default build once the library exports everything it calls)")

with tempfile.TemporaryDirectory() as out:
    names = ["cloud.pcd", "cloud.ply", "cloud.pcdraw", "depth.png", "depth-intensity.png", "depth-preview.png"]
    paths = {n: os.path.join(out, n) for n in names}
    run = subprocess.run([lirexctl, "--virtual", "--json", "capture"] + [paths[n] for n in names],
                         capture_output=True, text=True, timeout=240)
    if run.returncode != 0:
        fail(f"capture failed with exit {run.returncode}: {run.stderr.strip()}")

    record = open(paths["cloud.pcdraw"], "rb").read()
    if len(record) < 320 or (len(record) - 320) % 16:
        fail(f"record of {len(record)} bytes is not 320 + 16 x points")
    header = [record[i * 32:(i + 1) * 32].split(b"\0")[0].decode() for i in range(10)]
    points = np.frombuffer(record, dtype="<i4", offset=320).reshape(-1, 4)
    n = len(points)
    xyz = points[:, :3].astype(np.float64)
    if header[3] != "TYPE I I I U":
        print(f"note: the record's header says '{header[3]}'", file=sys.stderr)

    for name in ("cloud.pcd", "cloud.ply"):
        cloud = o3d.io.read_point_cloud(paths[name])
        got = np.asarray(cloud.points)
        if len(got) != n:
            fail(f"Open3D finds {len(got)} points in {name}, the record holds {n}")
        if not np.array_equal(got, xyz):
            bad = int(np.argmax(np.any(got != xyz, axis=1)))
            fail(f"{name}: point {bad} is {got[bad].tolist()} in Open3D, {xyz[bad].tolist()} in the record")
    if not np.any(xyz[:, 0] < 0):
        print("note: no point with negative x in this frame", file=sys.stderr)

    width, height = None, None
    for name, bits, planes in (("depth.png", 16, 1), ("depth-intensity.png", 16, 1), ("depth-preview.png", 8, 3)):
        w, h, rows, info = png.Reader(filename=paths[name]).read()
        pixels = np.vstack([np.asarray(r) for r in rows])
        if info["bitdepth"] != bits or info["planes"] != planes:
            fail(f"{name}: {info['bitdepth']}-bit with {info['planes']} planes, expected {bits}-bit with {planes}")
        if w * h != n:
            fail(f"{name}: {w} x {h} pixels, the point cloud has {n} points")
        if (width, height) not in ((None, None), (w, h)):
            fail(f"{name}: {w} x {h}, the other images are {width} x {height}")
        width, height = w, h
        if not pixels.any():
            fail(f"{name}: every pixel is zero")
    print(f"{n} points read back by Open3D from PCD and PLY; PNGs {width} x {height} read by pypng")
