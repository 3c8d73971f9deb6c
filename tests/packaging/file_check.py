#!/usr/bin/python3
"""Reads the files of 'lirexctl --virtual capture' back with clients written
elsewhere. Open3D opens the PCD and the PLY as an organised 480 x 180 cloud
of float32 x, y, z and intensity and must find the library's own point
record (written beside them as .pcdraw, from the same frame) in metres, NaN
exactly where the raw frame (.raw, the same frame) has no range; with
--record-format it must find the record's points as they stand. pypng opens
the PNGs with the right size and bit depth."""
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

def capture(out, names, *options):
    paths = {n: os.path.join(out, n) for n in names}
    run = subprocess.run([lirexctl, "--virtual", "--json", "capture", *options] + [paths[n] for n in names],
                         capture_output=True, text=True, timeout=240)
    if run.returncode != 0:
        fail(f"capture {' '.join(options)} failed with exit {run.returncode}: {run.stderr.strip()}")
    return paths


def read_record(path):
    record = open(path, "rb").read()
    if len(record) < 320 or (len(record) - 320) % 16:
        fail(f"record of {len(record)} bytes is not 320 + 16 x points")
    header = [record[i * 32:(i + 1) * 32].split(b"\0")[0].decode() for i in range(10)]
    if header[3] != "TYPE I I I U":
        print(f"note: the record's header says '{header[3]}'", file=sys.stderr)
    return np.frombuffer(record, dtype="<i4", offset=320).reshape(-1, 4)


def text_header(path, end):
    with open(path, "rb") as f:
        lines = []
        while not lines or lines[-1] != end:
            lines.append(f.readline().decode().rstrip("\n"))
    return lines


WIDTH, HEIGHT = 480, 180

with tempfile.TemporaryDirectory() as out:
    names = ["cloud.pcd", "cloud.ply", "cloud.pcdraw", "cloud.raw", "range.png", "depth.png", "range-intensity.png",
             "range-preview.png", "depth-preview.png"]
    paths = capture(out, names)
    points = read_record(paths["cloud.pcdraw"])
    n = len(points)
    if n != WIDTH * HEIGHT:
        fail(f"the record holds {n} points, the image is {WIDTH} x {HEIGHT}")
    raw = np.fromfile(paths["cloud.raw"], dtype="<u2")
    measured = raw[0:2 * n:2] != 0  # the module interleaves: raw order is the image's order

    pcd = text_header(paths["cloud.pcd"], "DATA binary")
    for line in ("FIELDS x y z intensity", "SIZE 4 4 4 4", "TYPE F F F F", f"WIDTH {WIDTH}", f"HEIGHT {HEIGHT}",
                 f"POINTS {n}"):
        if line not in pcd:
            fail(f"cloud.pcd: no '{line}' in its header {pcd}")
    ply = text_header(paths["cloud.ply"], "end_header")
    for line in (f"obj_info width {WIDTH}", f"obj_info height {HEIGHT}", f"element vertex {n}",
                 "property float intensity"):
        if line not in ply:
            fail(f"cloud.ply: no '{line}' in its header {ply}")

    for name in ("cloud.pcd", "cloud.ply"):
        # Every point kept, NaN included: the cloud stays organised.
        cloud = o3d.io.read_point_cloud(paths[name], remove_nan_points=False, remove_infinite_points=False)
        if len(cloud.points) != n:
            fail(f"Open3D finds {len(cloud.points)} points in {name}, the image has {n}")
        t = o3d.t.io.read_point_cloud(paths[name])
        if t.point.positions.dtype != o3d.core.Dtype.Float32:
            fail(f"{name}: Open3D reads positions as {t.point.positions.dtype}, not float32")
        if "intensity" not in t.point:
            fail(f"{name}: Open3D finds no intensity field")
        xyz = t.point.positions.numpy()
        intensity = t.point.intensity.numpy().ravel()
        if not np.array_equal(np.isnan(xyz).any(axis=1), ~measured):
            fail(f"{name}: NaN points are not exactly the pixels without a range")
        grid = xyz.reshape(HEIGHT, WIDTH, 3)
        if measured.all() and not (np.all(np.diff(grid[:, :, 0], axis=1) < 0) and np.all(np.diff(grid[:, :, 1], axis=0) > 0)):
            fail(f"{name}: x does not fall along each row or y does not grow down the rows")
        good = measured
        millimetres = xyz[good] * 1000.0
        if np.abs(millimetres - points[good, :3]).max() >= 1.0:
            bad = int(np.argmax(np.abs(xyz * 1000.0 - points[:, :3]).max(axis=1)))
            fail(f"{name}: point {bad} is {xyz[bad].tolist()} m, the record says {points[bad, :3].tolist()} mm")
        if not np.array_equal(np.floor(intensity).astype(np.int64), points[:, 3].astype(np.int64)):
            fail(f"{name}: the intensity differs from the record's")

    width, height, images = None, None, {}
    for name, bits, planes in (("range.png", 16, 1), ("depth.png", 16, 1), ("range-intensity.png", 16, 1),
                               ("range-preview.png", 8, 3), ("depth-preview.png", 8, 3)):
        w, h, rows, info = png.Reader(filename=paths[name]).read()
        pixels = np.vstack([np.asarray(r) for r in rows])
        images[name] = pixels
        if info["bitdepth"] != bits or info["planes"] != planes:
            fail(f"{name}: {info['bitdepth']}-bit with {info['planes']} planes, expected {bits}-bit with {planes}")
        if (w, h) != (WIDTH, HEIGHT):
            fail(f"{name}: {w} x {h} pixels, the point cloud is {WIDTH} x {HEIGHT}")
        if not pixels.any():
            fail(f"{name}: every pixel is zero")
    # Range and depth are two quantities: their images differ, previews too.
    for a, b in (("range.png", "depth.png"), ("range-preview.png", "depth-preview.png")):
        if np.array_equal(images[a], images[b]):
            fail(f"{a} and {b} hold the same image")

    # --record-format: the record's integer points as they stand.
    paths = capture(out, ["record.pcd", "record.ply", "record.pcdraw"], "--record-format")
    points = read_record(paths["record.pcdraw"])
    for name in ("record.pcd", "record.ply"):
        cloud = o3d.io.read_point_cloud(paths[name], remove_nan_points=False, remove_infinite_points=False)
        if not np.array_equal(np.asarray(cloud.points), points[:, :3].astype(np.float64)):
            fail(f"--record-format {name}: Open3D's points are not the record's")
    print(f"{WIDTH} x {HEIGHT} float points with intensity read back by Open3D from PCD and PLY, "
          f"{int((~measured).sum())} NaN; the record format as it stands; PNGs read by pypng")
