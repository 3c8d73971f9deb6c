#!/usr/bin/env python3
"""Streams every module present side by side, one thread a module, and
prints what each delivered (--virtual N: N virtual modules instead)."""

import argparse
import threading
import time

import lirex


def take_frames(device: lirex.Device, seconds: float, counts: dict[str, tuple[int, int]]) -> None:
    """Streams ``device`` for ``seconds``; counts its frames and sequence gaps."""
    frames, gaps, last = 0, 0, None
    with device.stream() as stream:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            frame = stream.next(timeout=2.0)
            if last is not None:
                gaps += frame.sequence - last - 1
            last = frame.sequence
            frames += 1
    counts[device.description] = (frames, gaps)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--virtual", type=int, nargs="?", const=2, metavar="N",
                        help="use N virtual modules (default 2)")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long each module streams (default 3)")
    args = parser.parse_args()

    with lirex.Library() as lib:
        if args.virtual:
            lib.install_virtual(args.virtual)
        modules = lib.modules()
        if not modules:
            raise SystemExit("no module is present; 'lirexctl list' shows what is reachable")
        devices = [lib.open(module.serial) for module in modules]
        for module, device in zip(modules, devices):
            print(f"{module.serial}: {module.product} on USB port {module.usb_port_path or '?'}, "
                  f"layout {device.layout.pulses_effective} x {device.layout.lines_effective}")
        counts: dict[str, tuple[int, int]] = {}
        threads = [threading.Thread(target=take_frames, args=(device, args.seconds, counts)) for device in devices]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for device in devices:
            frames, gaps = counts.get(device.description, (0, 0))
            print(f"{device.description}: {frames} frames in {args.seconds:g} s, {gaps} lost before the host")
            device.close()
        if len(counts) != len(devices):
            raise SystemExit("a module's stream failed; see the error above")


if __name__ == "__main__":
    main()
