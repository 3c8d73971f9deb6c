"""One word, one quantity: for one frame of the virtual module, the range
(the module's range channel) is the same number at every pixel in Python's
Frame.range, the capture's range.png and range/image_raw, and the depth
(along the viewing axis) the same in Python's Frame.depth, the capture's
depth.png and depth/image_raw; the two differ.

usage: python3 names_check.py PROBE_DIR CAPTURE_DIR  (PYTHONPATH: the build's python folder)
"""

import struct
import sys
import zlib

import numpy as np

import lirex


def read_png_gray16(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, bits, colour, _, _, interlace = header
    assert (bits, colour, interlace) == (16, 0, 0), f"{path}: not 16-bit grey without interlace"
    raw = zlib.decompress(idat)
    stride, bpp = width * 2, 2
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prior[i], prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prior = line
    return np.frombuffer(b"".join(rows), ">u2").reshape(height, width).astype(np.uint16)


def read_image_cdr(path):
    """sensor_msgs/Image in plain little-endian CDR."""
    b = open(path, "rb").read()[4:]
    at = 8

    def u32():
        nonlocal at
        at = (at + 3) & ~3
        (v,) = struct.unpack_from("<I", b, at)
        at += 4
        return v

    def string():
        nonlocal at
        n = u32()
        at += n
        return b[at - n:at - 1].decode()

    frame_id = string()
    height, width = u32(), u32()
    encoding = string()
    at += 1  # is_bigendian
    u32()  # step
    n = u32()
    image = np.frombuffer(b[at:at + n], "<u2").reshape(height, width)
    return frame_id, encoding, image


probe, capture = sys.argv[1], sys.argv[2]
_, range_encoding, range_topic = read_image_cdr(f"{probe}/range.cdr")
_, depth_encoding, depth_topic = read_image_cdr(f"{probe}/depth.cdr")
assert range_encoding == depth_encoding == "16UC1"
range_png = read_png_gray16(f"{capture}/frame-range.png")
depth_png = read_png_gray16(f"{capture}/frame-depth.png")
with lirex.Library() as lib, lib.open_virtual() as dev, dev.stream() as stream:
    frame = stream.next(timeout=5.0)
    range_python = np.array(frame.range)
    depth_python = np.array(frame.depth)

for name, image in (("range.png", range_png), ("range/image_raw", range_topic)):
    np.testing.assert_array_equal(image, range_python, err_msg=f"{name} against Frame.range")
for name, image in (("depth.png", depth_png), ("depth/image_raw", depth_topic)):
    np.testing.assert_array_equal(image, depth_python, err_msg=f"{name} against Frame.depth")
valid = range_python != 0
assert valid.any() and (depth_topic[valid] < range_python[valid]).all(), \
    "depth along the axis is shorter than the range along a beam"
print(f"names: pixel (0,0) range {range_python[0, 0]} (Frame.range, range.png, range/image_raw), "
      f"depth {depth_python[0, 0]} (Frame.depth, depth.png, depth/image_raw); {valid.sum()} pixels with a range agree")
