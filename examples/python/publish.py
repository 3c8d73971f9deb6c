#!/usr/bin/env python3
"""Publishes a module's stream on the ROS 2 data bus: PREFIX/points
(PointCloud2, metres), PREFIX/depth/image_raw and PREFIX/intensity/image_raw,
and prints once a second what went out (the virtual module with --virtual).
Receive it with `lirexctl echo PREFIX/points` or any ROS 2 node."""

import argparse
import time

import lirex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--virtual", action="store_true", help="use the virtual module")
    parser.add_argument("--prefix", default="/lirex", help="topic prefix (default /lirex)")
    parser.add_argument("--frame-id", default="lirex_link", help="frame id of every message")
    parser.add_argument("--domain", type=int, help="ROS domain 0..232 (default ROS_DOMAIN_ID, else 0)")
    parser.add_argument("--reliable", action="store_true", help="reliable instead of best effort")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to publish (default 10)")
    parser.add_argument("--subscribers", type=int, default=0,
                        help="wait for this many subscribers of the points first (at most 30 s)")
    args = parser.parse_args()

    with lirex.Library() as lib, lib.open_virtual() if args.virtual else lib.open() as dev:
        with dev.publish(args.prefix, frame_id=args.frame_id, reliable=args.reliable,
                         domain=args.domain) as publication:
            print(f"publishing {args.prefix}/points in domain {publication.domain}", flush=True)
            if args.subscribers:
                publication.wait_for_subscribers(args.subscribers, timeout=30.0)
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                time.sleep(min(1.0, max(0.0, end - time.monotonic())))
                print(f"{publication.published} published, {publication.dropped} dropped, "
                      f"subscribers {publication.subscribers}", flush=True)


if __name__ == "__main__":
    main()
