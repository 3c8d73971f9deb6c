#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses into fuzz/corpus/<name>/.

Each seed is built here from the wire layout it stands for, so the corpus
can be regenerated and reviewed: ./fuzz/make_corpus.py. The recordings are
written by the recording writer itself, through write_recording_seeds of
the fuzz build (scripts/fuzz.sh builds it). Files that a fuzzer found
(regression-*) are kept in the same folders by hand and are left alone.
"""
import pathlib
import struct
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(bytes(data))


# --- LRCP ------------------------------------------------------------------

def lrcp(payload, protocol=1, dest=2, source=0, checksum=None):
    """One packet as the module sends it (destId 2, sourceId 0)."""
    n = len(payload)
    header = [dest, source, (protocol << 4) | ((n >> 8) & 0x0F), n & 0xFF]
    if protocol == 2:
        header.append((n >> 12) & 0xFF)
    body = header + list(payload)
    if checksum is None:
        checksum = (0x100 - sum(body) % 256) % 256
    return [0xC0] + body + [checksum]


def lrcp_stream():
    reply = [0x29, 0x29, 0x41, 0x00, 0x01, 0x00, 0x00, 0x00]
    seeds = {
        # The seed byte picks the reads: 0 one byte each, n up to 2^(n % 12).
        "reply-bytewise": [0] + lrcp(reply),
        "reply-whole": [11] + lrcp(reply),
        "empty-payload": [3] + lrcp([], protocol=1),
        "connectionless": [5] + lrcp([0x1D, 0x1D, 0x00, 0x07], protocol=0),
        "long-header": [7] + lrcp([i & 0xFF for i in range(300)], protocol=2),
        "two-packets": [2] + lrcp(reply) + lrcp([0x29, 0x29, 0x42, 0x00]),
        "noise-then-packet": [4] + [0x00, 0xFF, 0x13, 0xC0, 0x05] + lrcp(reply),
        "bad-header-then-packet": [6] + [0xC0, 0x07, 0x00, 0x10, 0x02] + lrcp(reply),
        "bad-checksum-then-packet": [1] + lrcp(reply, checksum=0x00) + lrcp(reply),
        "marker-in-payload": [8] + lrcp([0x29, 0x29, 0x41, 0x00, 0xC0, 0xC0, 0x02, 0x00]),
        "sources": [9] + sum((lrcp([s, s, 0x40], source=s) for s in (0, 3, 4, 5, 6)), []),
        "priority-and-protocol-3": [10] + [0xC0, 0x02, 0x00, 0x40, 0x00, 0xBE] +
                                   [0xC0, 0x02, 0x00, 0x30, 0x00, 0xCE] + lrcp(reply),
    }
    for name, data in seeds.items():
        write("lrcp_stream", name, data)


# --- device commands -------------------------------------------------------

COMMANDS = ["spi-peek", "spi-poke", "set-sensing-state", "get-sensing-state",
            "set-data-interface", "get-data-interface", "set-pulsing", "get-pulsing",
            "set-data-format", "get-data-format", "set-fall-rise", "get-fall-rise",
            "set-dout-scale", "get-dout-scale", "set-cal-chunk", "get-cal-chunk",
            "set-cal-data", "get-cal-data"]

# Control bits of a reply record (see device_replies.cpp).
IDS, ANSWER, NACK, SPLIT, SILENT, STATUS_OK = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
PROTOCOL_1, PROTOCOL_2, PROTOCOL_0, RAW = 0, 1, 2, 3


def record(control, payload):
    return [control, len(payload) & 0xFF, len(payload) >> 8] + list(payload)


def good(values, control=IDS | ANSWER | STATUS_OK):
    """An ACK whose payload carries little-endian u32 values from byte 4."""
    payload = [0, 0, 0, 0]
    for v in values:
        payload += list(struct.pack("<I", v))
    return record(control, payload)


def device_replies():
    # Argument bytes: valid-looking values for every command.
    args = [1, 0x10, 0x00, 3, 4, 5, 6, 1]
    for index, name in enumerate(COMMANDS):
        write("device_replies", f"{index:02d}-{name}", [index] + args + good([1, 2, 3, 4, 5, 6]))
    get_state = COMMANDS.index("get-sensing-state")
    variants = {
        "nack": good([1], IDS | ANSWER | NACK | STATUS_OK),
        "status-byte": good([1], IDS | ANSWER),
        "long-header": good([1], IDS | ANSWER | STATUS_OK | PROTOCOL_2),
        "connectionless": good([1], IDS | ANSWER | STATUS_OK | PROTOCOL_0),
        "split": good([1], IDS | ANSWER | STATUS_OK | SPLIT),
        "silent": record(SILENT, []),
        "short": record(IDS | ANSWER | STATUS_OK, [0, 0, 0]),
        "raw": record(RAW, lrcp([0x29, 0x29, 0x41, 0x00, 1, 0, 0, 0])),
        "oversized": record(IDS | ANSWER | STATUS_OK, [0] * 4100),
        "wrong-then-right": record(STATUS_OK, [0x1D, 0x1D, 0x7F, 0, 9, 9, 9, 9]) + good([1]),
    }
    for name, reply in variants.items():
        write("device_replies", f"get-sensing-state-{name}", [get_state] + args + reply)
    # A calibration read of 4100 bytes: a 4000-byte chunk, then the 100 left.
    get_cal = COMMANDS.index("get-cal-data")
    chunk = lambda n: record(IDS | ANSWER | STATUS_OK, [0, 0, 0, 0] + list(struct.pack("<I", 4100)) + [7] * n)
    write("device_replies", "get-cal-data-two-chunks", [get_cal] + args + chunk(4000) + chunk(100))


# --- calibration blob and file ---------------------------------------------

SIGNATURE = 0xFED1D708


def calibration(version=2, sections=((5, 16),), values=(1.5, -2.0, 0.25, 1000.0), signature=SIGNATURE):
    blob = struct.pack("<IB3xI12x", signature, version, len(sections))
    for kind, length in sections:
        blob += struct.pack("<II12x", kind, length)
    blob += b"".join(struct.pack("<f", v) for v in values)
    return blob


def calibration_blobs():
    seeds = {
        "depth-table": calibration(),
        "two-sections": calibration(sections=((1, 8), (5, 16))),
        "other-kind-last": calibration(sections=((5, 16), (2, 16))),
        "declares-more-than-read": calibration(sections=((5, 4096 * 4 + 64),)),
        "version-3": calibration(version=3),
        "bad-signature": calibration(signature=0x12345678),
        "header-only": calibration(sections=()),
        "huge-section-count": struct.pack("<IB3xI12x", SIGNATURE, 1, 0xFFFFFFFF),
        "short": struct.pack("<IB", SIGNATURE, 0),
        "unusual-floats": calibration(values=(float("nan"), float("inf"), -3e38, 3e38)),
    }
    for name, data in seeds.items():
        write("calibration_blob", name, data)
        write("calibration_file", name, data)
    write("calibration_file", "eleven-bytes", calibration()[:11])


# --- HID report descriptor -------------------------------------------------

def hid_descriptors():
    module = [0x06, 0x00, 0xFF,   # usage page (vendor)
              0x09, 0x01, 0xA1, 0x01,   # usage, collection (application)
              0x15, 0x00, 0x26, 0xFF, 0x00,   # logical 0..255
              0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,   # 64 bytes in
              0x95, 0x40, 0x09, 0x01, 0x91, 0x02,   # 64 bytes out
              0xC0]
    numbered = [0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                0x85, 0x01, 0x75, 0x08, 0x95, 0x20, 0x81, 0x02,   # report 1: 32 in
                0xA4, 0x85, 0x02, 0x95, 0x3F, 0x81, 0x02, 0xB4,   # push, report 2: 63 in, pop
                0x95, 0x10, 0x91, 0x02, 0xC0]
    long_item = [0xFE, 0x02, 0x10, 0xAA, 0xBB] + module
    bits = [0x75, 0x01, 0x95, 0x05, 0x81, 0x02, 0x95, 0x03, 0x81, 0x01]   # 5 + 3 bits: one byte
    seeds = {"module": module, "numbered-push-pop": numbered, "long-item": long_item,
             "bit-fields": bits, "truncated": module[:-4] + [0x27, 0x01]}
    for name, data in seeds.items():
        write("hid_report_descriptor", name, data)


# --- V4L2 and sysfs --------------------------------------------------------

def read_hex(path):
    data = []
    for line in path.read_text().splitlines():
        data += [int(x, 16) for x in line.split("#")[0].split()]
    return data


def video_sysfs():
    bridge = read_hex(ROOT.parent / "tests/capture/fixtures/uvc_descriptors.hex")
    seeds = {
        "bridge-interface-0": [0] + bridge,
        "bridge-interface-1": [1] + bridge,
        "bridge-truncated": [0] + bridge[:120],
        "attribute-vendor": b"04b4\n",
        "attribute-interface": b"00\n",
        "node-name": b"video12",
    }
    for name, data in seeds.items():
        write("video_sysfs", name, data)


# --- USB/IP ----------------------------------------------------------------

def usbip_submit(seq, direction, endpoint, length, setup=bytes(8), data=b"", packets=0, iso=b""):
    """CMD_SUBMIT as vhci_hcd sends it: 48-byte big-endian header, OUT data,
    isochronous packet descriptors."""
    header = struct.pack(">IIIII", 1, seq, 0x10002, direction, endpoint)
    header += struct.pack(">IIiii", 0, length, 0, packets, 0) + bytes(setup)
    return header + data + iso


def usbip_unlink(seq, victim):
    return struct.pack(">IIIIII", 2, seq, 0x10002, 0, 0, victim) + bytes(24)


def usbip():
    get_device = bytes([0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0])
    get_config = bytes([0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0])
    get_serial = bytes([0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 0xFF, 0])
    set_config = bytes([0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0, 0])
    enumerate_ = (usbip_submit(1, 1, 0, 18, get_device) + usbip_submit(2, 1, 0, 255, get_config) +
                  usbip_submit(3, 1, 0, 255, get_serial) + usbip_submit(4, 0, 0, 0, set_config))
    # GetSensingState (0x1C) as the host sends it: identifier bytes, sequence, command, selector.
    command = bytes(lrcp_host([0x29, 0x29, 0x01, 0x1C, 0x00]))
    bulk = enumerate_ + usbip_submit(5, 0, 1, len(command), data=command) + usbip_submit(6, 1, 1, 4096)
    hid_report = bytes(command) + bytes(64 - len(command))
    hid = enumerate_ + usbip_submit(5, 0, 1, 64, data=hid_report) + usbip_submit(6, 1, 1, 64)
    hid_descriptor = bytes([0x81, 0x06, 0x00, 0x22, 0x00, 0x00, 0xFF, 0])
    hid += usbip_submit(7, 1, 0, 255, hid_descriptor)
    # Video: probe (GET_CUR of the VS probe control), then a bulk frame read,
    # and an isochronous read of three packets on alternate setting 1.
    probe = bytes([0xA1, 0x81, 0x00, 0x01, 0x01, 0x00, 26, 0])
    xu_len = bytes([0xA1, 0x85, 0x01, 0x00, 0x00, 0x03, 2, 0])
    video = enumerate_ + usbip_submit(5, 1, 0, 26, probe) + usbip_submit(6, 1, 0, 2, xu_len)
    set_alt = bytes([0x01, 0x0B, 0x01, 0x00, 0x01, 0x00, 0, 0])
    iso = b"".join(struct.pack(">IIIi", i * 1024, 1024, 0, 0) for i in range(3))
    seeds = {
        "bulk-enumerate-and-command": [0] + list(bulk),
        "bulk-unlink": [0] + list(enumerate_ + usbip_submit(5, 1, 1, 4096) + usbip_unlink(6, 5)),
        "hid-report-and-descriptor": [1] + list(hid),
        "video-bulk-probe-and-frame": [2] + list(video + usbip_submit(7, 1, 1, 65536)),
        "video-isochronous": [3] + list(video + usbip_submit(7, 0, 0, 0, set_alt) +
                                        usbip_submit(8, 1, 1, 3072, packets=3, iso=iso)),
        "unknown-command": [0] + list(struct.pack(">I", 9) + bytes(44)),
    }
    for name, data in seeds.items():
        write("usbip_server", name, data)


def lrcp_host(payload):
    """A command packet as the host sends it (destId 0, sourceId 2)."""
    n = len(payload)
    body = [0, 2, (1 << 4) | ((n >> 8) & 0x0F), n & 0xFF] + list(payload)
    return [0xC0] + body + [(0x100 - sum(body) % 256) % 256]


def recordings():
    writer = ROOT.parent / "build-fuzz/fuzz/write_recording_seeds"
    if not writer.exists():
        print(f"{writer} is not built: recording seeds left as they are", file=sys.stderr)
        return
    subprocess.run([str(writer), str(CORPUS / "recording_file")], check=True)


if __name__ == "__main__":
    recordings()
    lrcp_stream()
    device_replies()
    calibration_blobs()
    hid_descriptors()
    video_sysfs()
    usbip()
