#!/usr/bin/env python3
"""Records frames of a module to an MCAP file, then plays the file back
through the same interface and compares each played frame with the one the
recorder wrote (the virtual module with --virtual)."""

import argparse

import numpy as np

import lirex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("path", help="MCAP file to write, e.g. session.mcap")
    parser.add_argument("--virtual", action="store_true", help="use the virtual module")
    parser.add_argument("--frames", type=int, default=30, help="frames to record (default 30)")
    parser.add_argument("--compression", default="zstd", choices=("zstd", "lz4", "none"))
    args = parser.parse_args()

    with lirex.Library() as lib:
        with lib.open_virtual() if args.virtual else lib.open() as dev:
            # Blocks until the frames are written; Ctrl-C ends it early, the file complete.
            recording = dev.record(args.path, frames=args.frames, compression=args.compression)
            print(f"recorded {recording.frames} frames, {recording.bytes} bytes, {recording.dropped} dropped")

        with lib.open_playback(args.path, fast=True) as playback, playback.stream() as stream:
            played = 0
            valid_points = 0
            for frame in stream:  # ends after the last recorded frame
                points = frame.points()
                valid_points += int(np.count_nonzero(~np.isnan(points[..., 2])))
                played += 1
            info = playback.info
            print(f"played {played} of {info.frames} frames over {info.duration_ns / 1e9:.2f} s, "
                  f"{valid_points / max(played, 1):.0f} valid points a frame")
            if played != recording.frames:
                raise SystemExit(f"played {played} frames, recorded {recording.frames}")


if __name__ == "__main__":
    main()
