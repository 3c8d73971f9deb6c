#!/usr/bin/env python3
"""Captures one frame and shows its metric point cloud in Open3D
(--save FILE.ply writes it instead of opening a window)."""

import argparse

import numpy as np
import open3d as o3d  # type: ignore[import]  # no type information published

import lirex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--virtual", action="store_true", help="use the virtual module")
    parser.add_argument("--save", help="write the cloud to this .ply/.pcd file instead of showing it")
    args = parser.parse_args()

    with lirex.Library() as lib:
        dev = lib.open_virtual() if args.virtual else lib.open_usb()
        with dev, dev.stream(preset=20) as stream:
            frame = stream.next(timeout=2.0)
    points = frame.points().reshape(-1, 4)
    valid = ~np.isnan(points[:, 2])
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points[valid, :3].astype(np.float64)))
    grey = points[valid, 3] / max(float(points[valid, 3].max(initial=1.0)), 1.0)
    cloud.colors = o3d.utility.Vector3dVector(np.repeat(grey[:, None], 3, axis=1))
    print(f"frame {frame.sequence}: {int(valid.sum())} of {len(points)} points valid")
    if args.save:
        o3d.io.write_point_cloud(args.save, cloud)
    else:
        o3d.visualization.draw_geometries([cloud], window_name=f"lirex frame {frame.sequence}")


if __name__ == "__main__":
    main()
