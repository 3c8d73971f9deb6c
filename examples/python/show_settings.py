#!/usr/bin/env python3
"""Lists every setting of a module (the virtual one with --virtual)."""

import argparse

import lirex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    link = parser.add_mutually_exclusive_group()
    link.add_argument("--virtual", action="store_true", help="use the virtual module")
    link.add_argument("--port", help="serial port of the module, e.g. /dev/ttyUSB0")
    link.add_argument("--bt", help="Bluetooth address of a paired module")
    args = parser.parse_args()

    with lirex.Library() as lib:
        if args.virtual:
            dev = lib.open_virtual()
        elif args.port:
            dev = lib.open_serial(args.port)
        elif args.bt:
            dev = lib.open_bluetooth(args.bt)
        else:
            dev = lib.open_usb()
        with dev:
            print(f"lirex {lirex.__version__}, {dev.description}")
            print(f"sensing state   {dev.sensing_state}")
            print(f"data interface  {dev.data_interface}")
            print(f"pulsing         {dev.pulsing}")
            print(f"data format     {dev.data_format}")
            print(f"tx fall/rise    {dev.tx_fall_rise}")
            print(f"D-out B scale   {dev.dout_b_scale}")
            print(f"layout          {dev.layout}")
            print(f"calibration     {len(dev.calibration)} bytes")


if __name__ == "__main__":
    main()
