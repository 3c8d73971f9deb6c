#!/usr/bin/python3
"""The geometry rebuild of the 360 x 720 layout in numpy, next to the
library's.

Runs `frames_bench --geometry-dump DIR`, which writes the library's tables
and prints its best rebuild time, computes the same tables in float32 with
numpy (the same operations in the same order), checks that they agree bit
for bit and prints both best times and their ratio.

    bench/geometry_numpy.py build/bench/frames/frames_bench
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

PULSES, LINES = 360, 720
f32 = np.float32


def rebuild():
    """pulse x, reference line y and both reference-distance tables."""
    k = np.arange(PULSES, dtype=f32)
    j = np.arange(LINES, dtype=f32)
    pulse_x = f32(179.21) - k * (f32(358.42) / f32(PULSES))
    reference_line_y = j * (f32(190.64) / f32(LINES)) + f32(168.03)
    yy = (reference_line_y * reference_line_y)[:, None]
    depth = f32(39668.6875)
    plus = pulse_x + f32(32.67)
    minus = pulse_x - f32(32.67)
    first = np.sqrt((plus * plus)[None, :] + yy + depth)
    second = np.sqrt((minus * minus)[None, :] + yy + depth)
    return pulse_x, reference_line_y, first, second


def best_us(function, runs=200):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best * 1e6


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        printed = subprocess.run([bench, "--geometry-dump", folder], check=True, capture_output=True, text=True).stdout
        figures = dict(line.split(None, 1) for line in printed.splitlines() if line.strip())
        library = {name: np.fromfile(os.path.join(folder, name + ".f32"), dtype=f32)
                   for name in ("pulse_x", "reference_line_y", "reference_first", "reference_second")}

    pulse_x, reference_line_y, first, second = rebuild()
    mismatches = 0
    for name, ours in (("pulse_x", pulse_x), ("reference_line_y", reference_line_y),
                       ("reference_first", first.ravel()), ("reference_second", second.ravel())):
        theirs = library[name]
        differ = int(np.count_nonzero(ours.view(np.uint32) != theirs.view(np.uint32)))
        print(f"{name:18s} {theirs.size:7d} values, {differ} differ")
        mismatches += differ

    numpy_us = best_us(rebuild)
    library_us = float(figures["rebuild_best_us"])
    print(f"OPENBLAS_CORETYPE {os.environ.get('OPENBLAS_CORETYPE', '(unset)')}, numpy {np.__version__}")
    print(f"library rebuild ({figures['kernels'].strip()}): {library_us:.1f} us best")
    print(f"numpy rebuild:            {numpy_us:.1f} us best")
    print(f"numpy / library:          {numpy_us / library_us:.2f}")
    if mismatches:
        sys.exit("the tables differ")


if __name__ == "__main__":
    main()
