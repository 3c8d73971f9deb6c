#!/usr/bin/env python3
"""Captures one frame and saves its range image (the module's range channel,
millimetres along each pixel's beam) as a 16-bit PNG."""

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
    image = frame.range
    with open(args.output, "wb") as out:
        png.Writer(width=image.shape[1], height=image.shape[0], greyscale=True, bitdepth=16).write(out, image.tolist())
    print(f"frame {frame.sequence}: {image.shape[1]} x {image.shape[0]} range image in {args.output}")


if __name__ == "__main__":
    main()
