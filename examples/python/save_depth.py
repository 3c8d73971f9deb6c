#!/usr/bin/env python3
"""Captures one frame and saves its depth image as a 16-bit PNG."""

import argparse

import png  # type: ignore[import]  # no type information published

import lirex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="PNG file to write")
    parser.add_argument("--virtual", action="store_true", help="use the virtual module")
    args = parser.parse_args()

    with lirex.Library() as lib:
        dev = lib.open_virtual() if args.virtual else lib.open_usb()
        with dev, dev.stream(preset=20) as stream:
            frame = stream.next(timeout=2.0)
    depth = frame.depth
    with open(args.output, "wb") as out:
        png.Writer(width=depth.shape[1], height=depth.shape[0], greyscale=True, bitdepth=16).write(out, depth.tolist())
    print(f"frame {frame.sequence}: {depth.shape[1]} x {depth.shape[0]} depth image in {args.output}")


if __name__ == "__main__":
    main()
