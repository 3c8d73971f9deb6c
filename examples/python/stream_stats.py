#!/usr/bin/env python3
"""Streams frames and prints live statistics once a second."""

import argparse
import time

import numpy as np

import lirex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--virtual", action="store_true", help="use the virtual module")
    parser.add_argument("--preset", type=int, default=20, choices=(20, 50))
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()

    with lirex.Library() as lib:
        dev = lib.open_virtual() if args.virtual else lib.open_usb()
        with dev, dev.stream(preset=args.preset) as stream:
            end = time.monotonic() + args.seconds
            window_start, frames, gaps, last = time.monotonic(), 0, 0, None
            for frame in stream:
                if last is not None and frame.sequence != last + 1:
                    gaps += frame.sequence - last - 1
                last = frame.sequence
                frames += 1
                now = time.monotonic()
                if now - window_start >= 1.0:
                    ranges = frame.range
                    valid = ranges[ranges > 0]
                    latency_ms = (time.clock_gettime_ns(time.CLOCK_MONOTONIC) - frame.timestamp) / 1e6
                    low, high = (int(valid.min()), int(valid.max())) if valid.size else (0, 0)
                    print(f"{frames / (now - window_start):5.1f} frames/s  seq {frame.sequence}  lost {gaps}  "
                          f"latency {latency_ms:5.1f} ms  range {low}..{high}  "
                          f"intensity mean {float(np.mean(frame.intensity)):.0f}", flush=True)
                    window_start, frames = now, 0
                if now >= end:
                    break


if __name__ == "__main__":
    main()
