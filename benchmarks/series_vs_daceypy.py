"""Benchmark: zel_field.Series against daceypy (DACE) on the same work.

Element-wise functions and products on an array of N series in 3 variables
at order 10 (one call per operation over the whole array) against daceypy's
loop over DA objects, and one operation on one scalar series against one
daceypy operation. Inputs are dense (every coefficient nonzero), made by the
same expression on both sides. Runs alternate A B A B; figures are medians.

    PYTHONPATH=build/python .venv/bin/python benchmarks/series_vs_daceypy.py [--n 10000]
"""

import argparse
import os
import statistics
import time
from collections.abc import Callable

import numpy as np

import zel_field


def timed(fn: Callable[[], object], repeat: int) -> float:
    """Seconds of one call of fn (the mean of `repeat` calls)."""
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10000, help="series in the array")
    parser.add_argument("--dace-n", type=int, default=500, help="DA objects in daceypy's loop")
    parser.add_argument("--order", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5, help="A B rounds (medians)")
    args = parser.parse_args()
    from daceypy import DA

    nv, order, n = 3, args.order, args.n
    DA.init(order, nv)
    rng = np.random.default_rng(1)
    a = rng.uniform(0.2, 0.8, size=(n, 4))
    x, y, z = zel_field.variables(nv, order)
    # Dense inputs: s = 0.1 exp(a0 + a1 x + a2 y + a3 z), t = 1.5 + sin(...) / 2.
    s = 0.1 * np.exp(a[:, 0] + a[:, 1] * x + a[:, 2] * y + a[:, 3] * z)
    t = 1.5 + 0.5 * np.sin(a[:, 3] + a[:, 2] * x - a[:, 1] * y + a[:, 0] * z)
    dv = [DA(k + 1) for k in range(nv)]
    ds, dt = [], []
    for i in range(args.dace_n):
        ds.append(0.1 * (a[i, 0] + a[i, 1] * dv[0] + a[i, 2] * dv[1] + a[i, 3] * dv[2]).exp())
        dt.append(1.5 + 0.5 * (a[i, 3] + a[i, 2] * dv[0] - a[i, 1] * dv[1] + a[i, 0] * dv[2]).sin())
    # The same numbers on both sides (element 0).
    assert abs(ds[0].cons() - s[0].constant()) < 1e-14

    ops = [
        ("mul", lambda p, q: p * q, lambda p, q: p * q),
        ("div", lambda p, q: p / q, lambda p, q: p / q),
        ("exp", lambda p, q: np.exp(p), lambda p, q: p.exp()),
        ("log", lambda p, q: np.log(q), lambda p, q: q.log()),
        ("sqrt", lambda p, q: np.sqrt(q), lambda p, q: q.sqrt()),
        ("sin", lambda p, q: np.sin(p), lambda p, q: p.sin()),
        ("tan", lambda p, q: np.tan(p), lambda p, q: p.tan()),
        ("arctan", lambda p, q: np.arctan(p), lambda p, q: p.atan()),
        ("power 2.5", lambda p, q: q**2.5, lambda p, q: q**2.5),
        ("add", lambda p, q: p + q, lambda p, q: p + q),
    ]
    threads = os.environ.get("OMP_NUM_THREADS", "default")
    print(
        "Series arrays of %d series, %d variables, order %d (%d coefficients), OpenMP threads: %s;"
        " daceypy loop over %d DA objects; medians of %d A B rounds"
        % (n, nv, order, s.ncoef, threads, args.dace_n, args.rounds)
    )
    print(
        "%-10s %14s %14s %9s | %12s %12s %9s"
        % ("op", "Series us/el", "daceypy us/el", "speedup", "scalar us", "daceypy us", "ratio")
    )
    s0, t0 = s[0], t[0]
    # Warm-up: the tables, the thread pool and the allocator, before any timing.
    for _, ours, theirs in ops:
        ours(s, t)
        theirs(ds[0], dt[0])
    for name, ours, theirs in ops:
        mine: list[float] = []
        dace: list[float] = []
        mine1: list[float] = []
        dace1: list[float] = []
        for _ in range(args.rounds):
            mine.append(timed(lambda f=ours: f(s, t), 1) / n)
            dace.append(timed(lambda f=theirs: [f(p, q) for p, q in zip(ds, dt)], 1) / args.dace_n)
            mine1.append(timed(lambda f=ours: f(s0, t0), 300))
            dace1.append(timed(lambda f=theirs: f(ds[0], dt[0]), 300))
        m, d = statistics.median(mine), statistics.median(dace)
        m1, d1 = statistics.median(mine1), statistics.median(dace1)
        print(
            "%-10s %14.3f %14.3f %8.1fx | %12.2f %12.2f %8.2fx"
            % (name, m * 1e6, d * 1e6, d / m, m1 * 1e6, d1 * 1e6, d1 / m1)
        )
    # Agreement, as a check that both computed the same thing.
    ref = np.array([ds[0].exp().cons(), (ds[0] * dt[0]).cons()])
    got = np.array([np.exp(s0).constant(), (s0 * t0).constant()])
    print("check: |constant terms - daceypy| = %.1e" % float(np.max(np.abs(ref - got))))


if __name__ == "__main__":
    main()
