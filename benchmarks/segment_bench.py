"""The segment kernel against the point-element kernel on the same coil: a
circle of n chords as n exact segments and as n midpoint elements, field
points moving in 3 variables, orders 0, 2, 8, 15; one thread. Prints the time
per (segment or element, field point) pair, each the median of the runs, the
two kernels called in turn (A B A B).

    PYTHONPATH=build/python .venv/bin/python benchmarks/segment_bench.py [--repeats 5]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import zel_field


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5, help="runs of each kernel per order")
    parser.add_argument("--chords", type=int, default=64, help="segments of the coil")
    parser.add_argument("--points", type=int, default=4, help="field points")
    args = parser.parse_args()

    n, radius = args.chords, 0.05
    theta = 2 * np.pi * np.arange(n + 1) / n
    vertices = radius * np.stack([np.cos(theta), np.sin(theta), 0 * theta], axis=1)[:-1]
    segments = zel_field.polyline(vertices, 10.0, closed=True)
    sources, dls = zel_field.midpoint_loop(radius, 10.0, n)
    rng = np.random.default_rng(0)
    points = 0.02 * rng.normal(size=(args.points, 3))
    pairs = n * args.points
    variables = ("x", "y", "z")

    print("segment kernel against point elements, %d chords, %d field points, 3 variables, "
          "1 thread; microseconds per pair, median of %d" % (n, args.points, args.repeats))
    print("%6s %12s %12s %8s" % ("order", "segments", "elements", "ratio"))
    with zel_field.omp_threads(1):
        for order in (0, 2, 8, 15):
            seg, ele = [], []
            for _ in range(args.repeats):
                t = time.perf_counter()
                zel_field.coil_field(segments, points, variables, order=order, progress=False)
                seg.append(time.perf_counter() - t)
                t = time.perf_counter()
                zel_field.field(sources, dls, points, variables, order=order, progress=False)
                ele.append(time.perf_counter() - t)
            s, e = statistics.median(seg) / pairs * 1e6, statistics.median(ele) / pairs * 1e6
            print("%6d %12.2f %12.2f %8.2f" % (order, s, e, s / e))


if __name__ == "__main__":
    main()
