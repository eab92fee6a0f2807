"""Field maps side by side: B (order 0), B with its gradient (order 1) and with
its Hessian (order 2) of a closed coil of straight segments (and of its point
elements: midpoints with dl = I (end - start)) at many plain points, this
project on one thread and on all threads against a NumPy broadcast sum,
magpylib's Polyline and SIMSOPT's BiotSavart (each where it is installed), on
the same points and currents.

    PYTHONPATH=build/python .venv/bin/python benchmarks/maps_bench.py

The contenders of one row group run in turn, round after round (A B A B ...),
and each figure is the median over the rounds. The element and the segment
groups of one order share their rounds, and each round starts with their
one-thread maps back to back, so that a slow moment of the machine slows
both: the segments / elements ratio is given per round and as the median of
the rounds' ratios. The slow peers (NumPy,
magpylib) run on the first --peer-points points only; figures are also given
per source-point pair. Every peer's result is compared with this project's on
its points: the largest deviation relative to the largest value.

Each group also has a "T copies" row: T processes at once, each on one thread
and 1/T of the points, started together: what the machine gives to T
independent runs of this very map (its caches, memory and clock included),
until the last copy ends and as the copies' summed speeds (the gain of a
perfect split of the map over cores as fast as the copies' were), and this
project's speed on T threads as a share of those summed speeds, round by
round, in which the one-thread time plays no part. And a
"zel_c_backend, again" row: this project's map on all threads repeated at
once, its team still running from the first call (the threads of a team that
ended spin a few milliseconds before they sleep), beside the first call,
whose team slept through the one-thread maps: what waking it costs.

Each group also has two "machine ceiling" row pairs (where build/benchmarks/
machine_ceiling is built): a pure compute loop as long on one thread as this
project's one-thread map of the same round, and the same work on all threads,
so that the scaling of the maps stands beside what the machine gave at that
moment; the loop of square roots and divisions on the scalar units, and the
loop of fused multiply-adds on the widest vector unit ("machine ceiling,
vector"), the units that the maps keep busy. NumPy's BLAS runs on one
thread (OPENBLAS_NUM_THREADS=1 unless set): its idle threads would otherwise
spin on the cores of the next rows.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import ctypes
import importlib
import multiprocessing
import pathlib
import statistics
import subprocess
import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import zel_c_backend as zc

Array = npt.NDArray[np.float64]


# The row of this project's map on all threads repeated at once.
again = "zel_c_backend, again"

# The rows of the machine ceilings, by the loop of machine_ceiling they run.
ceilings = {"divide": "machine ceiling", "vector": "machine ceiling, vector"}


def coil(n: int) -> Array:
    """The n + 1 vertices (the last equal to the first) of a rippled circle of
    radius 1 m."""
    phi = np.linspace(0.0, 2 * np.pi, n + 1)
    phi[-1] = 0.0
    r = 1.0 + 0.05 * np.cos(5 * phi)
    return np.stack([r * np.cos(phi), r * np.sin(phi), 0.1 * np.sin(3 * phi)], axis=1)


def numpy_B(sources: Array, dls: Array, points: Array, chunk: int = 1000) -> Array:
    """B of point elements by a NumPy broadcast sum over chunks of points."""
    out = np.empty_like(points)
    for first in range(0, len(points), chunk):
        r = points[first : first + chunk, None, :] - sources[None, :, :]
        r3 = np.einsum("psk,psk->ps", r, r) ** 1.5
        out[first : first + chunk] = 1e-7 * np.einsum("psk,ps->pk", np.cross(dls[None], r), 1 / r3)
    return out


def optional_module(name: str) -> Any:
    """The module `name` where it is installed (untyped: a peer), else None."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def gomp_of(fragment: str) -> Any:
    """The libgomp that a loaded library named with `fragment` uses, found in
    this process's maps, or None."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "libgomp" in path and fragment in path:
                return ctypes.CDLL(path)
    return None


def deviation(result: Array, reference: Array) -> float:
    return float(np.abs(result - reference).max() / np.abs(reference).max())


class Row:
    """One contender: a call, the pairs it computes, and its result's
    deviation from this project's."""

    def __init__(
        self,
        group: str,
        name: str,
        threads: str,
        n_points: int,
        n_sources: int,
        call: Callable[[], Sequence[Array]],
        reference: Callable[[Sequence[Array]], float] | None = None,
    ) -> None:
        self.group, self.name, self.threads = group, name, threads
        self.n_points, self.pairs = n_points, n_points * n_sources
        self.call, self.reference = call, reference
        self.times: list[float] = []
        self.deviation: float | None = None

    def run(self) -> None:
        start = time.perf_counter()
        result = self.call()
        self.times.append(time.perf_counter() - start)
        if self.reference is not None and self.deviation is None:
            self.deviation = self.reference(result)


class CeilingRow(Row):
    """A row of a machine ceiling named `name`: its times come from `runner`
    (on the row of one thread; the row of T threads gets its time in the same
    run)."""

    def __init__(self, ours_one: Row, name: str, threads: str, runner: Ceiling | None) -> None:
        super().__init__(ours_one.group, name, threads, ours_one.n_points, 1, lambda: [])
        self.pairs, self.runner = ours_one.pairs, runner

    def run(self) -> None:
        if self.runner is not None:
            self.runner.run()


class Ceiling:
    """A machine ceiling of one group: benchmarks/machine_ceiling.cpp with
    its loop `loop` ("divide" or "vector"), run once per round for as long as
    this project's one-thread map took in that round, gives the times of the
    loop on 1 and on T threads (the same work), the rows `one` and `many`."""

    def __init__(self, program: str, loop: str, threads: int, ours_one: Row) -> None:
        self.program, self.loop, self.threads, self.ours_one = program, loop, threads, ours_one
        name = ceilings[loop]
        self.one = CeilingRow(ours_one, name, "1", self)
        self.many = CeilingRow(ours_one, name, str(threads), None)

    def run(self) -> None:
        out = subprocess.run(
            [
                self.program,
                "--seconds=%g" % self.ours_one.times[-1],
                "--rounds=1",
                "--threads=%d" % self.threads,
                "--loop=%s" % self.loop,
            ],
            check=True,
            capture_output=True,
            text=True,
        )
        fields = out.stdout.split()
        self.one.times.append(float(fields[1]))
        self.many.times.append(float(fields[3]))


def copy_worker(conn: Any, start: Any, currents_of: dict[str, Array], part: Array) -> None:
    """One of the copies: on each (kind, order) it receives, wait for the
    others at `start`, compute the map of its part of the points on one
    thread, and send back when it started and ended; end on None."""
    while (job := conn.recv()) is not None:
        kind, order = job
        start.wait()
        begun = time.perf_counter()
        if kind == "elements":
            zc.biot_savart_plain_elements(
                currents_of["sources"], currents_of["dls"], part, order, threads=1
            )
        else:
            zc.biot_savart_plain_segments(
                currents_of["starts"],
                currents_of["ends"],
                currents_of["currents"],
                part,
                order,
                threads=1,
            )
        conn.send((begun, time.perf_counter()))


class Copies:
    """T processes (spawned, so that none inherits the parent's OpenMP
    threads), each holding 1/T of the points."""

    def __init__(self, threads: int, currents_of: dict[str, Array], points: Array) -> None:
        context = multiprocessing.get_context("spawn")
        self.start = context.Barrier(threads + 1)
        self.conns: list[Any] = []
        self.workers: list[Any] = []
        for k in range(threads):
            mine, theirs = context.Pipe()
            worker = context.Process(
                target=copy_worker,
                args=(theirs, self.start, currents_of, np.ascontiguousarray(points[k::threads])),
                daemon=True,
            )
            worker.start()
            self.conns.append(mine)
            self.workers.append(worker)

    def run(self, kind: str, order: int) -> tuple[float, float]:
        """Run the copies once: the seconds from the first start to the last
        end, and the sum over the copies of 1 / the seconds each took."""
        for conn in self.conns:
            conn.send((kind, order))
        self.start.wait()
        spans: list[tuple[float, float]] = [conn.recv() for conn in self.conns]
        return (
            max(end for _, end in spans) - min(begun for begun, _ in spans),
            sum(1.0 / (end - begun) for begun, end in spans),
        )

    def close(self) -> None:
        for conn in self.conns:
            conn.send(None)
        for worker in self.workers:
            worker.join()


class CopiesRow(Row):
    """The row of the T copies of one group's map: its times, and per round
    the copies' summed speeds (speeds)."""

    def __init__(self, ours_one: Row, threads: int, copies: Copies, kind: str, order: int) -> None:
        super().__init__(
            ours_one.group, "%d copies" % threads, str(threads), ours_one.n_points, 1, lambda: []
        )
        self.pairs, self.copies, self.kind, self.order = ours_one.pairs, copies, kind, order
        self.speeds: list[float] = []

    def run(self) -> None:
        took, speeds = self.copies.run(self.kind, self.order)
        self.times.append(took)
        self.speeds.append(speeds)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", type=int, default=1000)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--peer-points", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--orders", default="0,1,2")
    parser.add_argument(
        "--ceiling",
        default=None,
        help="the machine_ceiling program (default: benchmarks/ beside the "
        "directory of zel_c_backend, the build's layout)",
    )
    args = parser.parse_args()
    ceiling = args.ceiling or str(
        pathlib.Path(zc.__file__).resolve().parent.parent / "benchmarks" / "machine_ceiling"
    )
    if not os.access(ceiling, os.X_OK):
        print("machine ceiling skipped: %s not built" % ceiling)
        ceiling = None

    rng = np.random.default_rng(2024)
    vertices = coil(args.sources)
    starts, ends = vertices[:-1], vertices[1:]
    currents = np.full(args.sources, 1000.0)
    sources = 0.5 * (starts + ends)
    dls = currents[:, None] * (ends - starts)
    points = rng.uniform([-0.6, -0.6, -0.3], [0.6, 0.6, 0.3], (args.points, 3))
    peer = points[: args.peer_points]
    n, N, T = args.sources, args.points, args.threads

    copies = Copies(
        T,
        {"sources": sources, "dls": dls, "starts": starts, "ends": ends, "currents": currents},
        points,
    )
    magpylib = optional_module("magpylib")
    simsoptpp = optional_module("simsoptpp")
    simsopt_gomp: Any = gomp_of("simsopt") if simsoptpp is not None else None

    def ours(kind: str, order: int, threads: int, at: Array = points) -> Sequence[Array]:
        if kind == "elements":
            return list(zc.biot_savart_plain_elements(sources, dls, at, order, threads=threads))
        return list(
            zc.biot_savart_plain_segments(starts, ends, currents, at, order, threads=threads)
        )

    def one_map(kind: str, order: int, threads: int) -> Callable[[], Sequence[Array]]:
        return lambda: ours(kind, order, threads)

    def simsopt(order: int, threads: int) -> Callable[[], Sequence[Array]]:
        def call() -> Sequence[Array]:
            simsopt_gomp.omp_set_num_threads(threads)
            B = [np.zeros((N, 3))]
            dB = [np.zeros((N, 3, 3))] if order >= 1 else []
            ddB = [np.zeros((N, 3, 3, 3))] if order >= 2 else []
            # SIMSOPT sums dl x r / |r|^3 over its quadrature points divided by
            # their number (times 1e-7), and stores dB_i/dx_j at [:, j, i].
            simsoptpp.biot_savart(points, [sources], [dls * n], B, dB, ddB)
            out = [B[0]]
            if order >= 1:
                out.append(dB[0].transpose(0, 2, 1))
            if order >= 2:
                out.append(ddB[0].transpose(0, 3, 1, 2))
            return out

        return call

    reference: dict[tuple[str, int], Sequence[Array]] = {}

    def against(kind: str, order: int, count: int) -> Callable[[Sequence[Array]], float]:
        def compare(result: Sequence[Array]) -> float:
            mine = reference[(kind, order)]
            return max(deviation(np.asarray(r), m[:count]) for r, m in zip(result, mine))

        return compare

    orders = [int(o) for o in args.orders.split(",")]
    groups: list[list[Row]] = []
    for order in orders:
        for kind in ("elements", "segments"):
            reference[(kind, order)] = ours(kind, order, T)
            g = "%s order %d" % (kind, order)
            rows = [
                Row(g, "zel_c_backend", "1", N, n, one_map(kind, order, 1)),
                Row(
                    g,
                    "zel_c_backend",
                    str(T),
                    N,
                    n,
                    one_map(kind, order, T),
                    against(kind, order, N),
                ),
            ]
            rows.append(Row(g, again, str(T), N, n, one_map(kind, order, T)))
            rows.append(CopiesRow(rows[0], T, copies, kind, order))
            if ceiling is not None:
                for loop in ceilings:
                    machine = Ceiling(ceiling, loop, T, rows[0])
                    rows += [machine.one, machine.many]
            if kind == "elements" and order == 0:
                rows.append(
                    Row(
                        g,
                        "NumPy broadcast",
                        "1",
                        len(peer),
                        n,
                        lambda: [numpy_B(sources, dls, peer)],
                        against(kind, order, len(peer)),
                    )
                )
            if kind == "segments" and order == 0 and magpylib is not None:
                # magpylib's mu_0 is its own constant, ours 4 pi 1e-7.
                scale = 4e-7 * np.pi / magpylib.mu_0
                polyline = magpylib.current.Polyline(current=currents[0], vertices=vertices)

                def magpylib_B(s: float = scale, c: Any = polyline) -> Sequence[Array]:
                    return [s * np.asarray(magpylib.getB(c, peer))]

                rows.append(
                    Row(
                        g,
                        "magpylib Polyline",
                        "1",
                        len(peer),
                        n,
                        magpylib_B,
                        against(kind, order, len(peer)),
                    )
                )
            if kind == "elements" and simsopt_gomp is not None:
                for threads in (1, T):
                    rows.append(
                        Row(
                            g,
                            "SIMSOPT BiotSavart",
                            str(threads),
                            N,
                            n,
                            simsopt(order, threads),
                            against(kind, order, N),
                        )
                    )
            groups.append(rows)

    # groups[2 o] and groups[2 o + 1]: the elements and the segments of
    # orders[o]. Each round: both one-thread maps, then the rest of this
    # project's rows of each group (a ceiling row after the map it times),
    # then the peers': a peer's OpenMP threads go on spinning for a while
    # after its call, on the cores that our next multi-thread map needs.
    ratios: dict[int, list[float]] = {}
    for o, order in enumerate(orders):
        elements, segments = groups[2 * o], groups[2 * o + 1]
        rest = elements[1:] + segments[1:]
        own_rows = [
            r
            for r in rest
            if r.name in ("zel_c_backend", again) or isinstance(r, (CopiesRow, CeilingRow))
        ]
        peer_rows = [r for r in rest if r not in own_rows]
        for _ in range(args.rounds):
            elements[0].run()
            segments[0].run()
            for row in own_rows + peer_rows:
                row.run()
            ratios.setdefault(order, []).append(
                (segments[0].times[-1] / segments[0].pairs)
                / (elements[0].times[-1] / elements[0].pairs)
            )

    copies.close()

    one = {}
    print(
        "Field maps: %d sources, %d points (peers marked * on %d), %d rounds A B A B, "
        "medians; %d CPUs, load average %.1f at the end"
        % (n, N, len(peer), args.rounds, os.cpu_count() or 1, os.getloadavg()[0])
    )
    header = "%-20s %-20s %7s %9s %10s %9s %10s %11s" % (
        "path",
        "contender",
        "threads",
        "points",
        "median s",
        "ns/pair",
        "vs ours 1T",
        "max rel dev",
    )
    print(header)
    print("-" * len(header))
    for rows in groups:
        for row in rows:
            median = statistics.median(row.times)
            per_pair = 1e9 * median / row.pairs
            if row.name == "zel_c_backend" and row.threads == "1":
                one[row.group] = per_pair
            ratio = per_pair / one[row.group]
            dev = "-" if row.deviation is None else "%.1e" % row.deviation
            star = "*" if row.n_points != N else ""
            shown = "-" if isinstance(row, CeilingRow) else "%.2f" % per_pair
            print(
                "%-20s %-20s %7s %9s %10.4f %9s %10.2f %11s"
                % (
                    row.group,
                    row.name,
                    row.threads,
                    "%d%s" % (row.n_points, star),
                    median,
                    shown,
                    ratio,
                    dev,
                )
            )
        print()
    print(
        "Thread scaling (1-thread time / %d-thread time, ideal %d), this project, its %d "
        "copies and the machine ceiling in the same rounds:" % (T, T, T)
    )
    paired: list[str] = []
    for rows in groups:
        gains = {}
        for name in ("zel_c_backend", *ceilings.values()):
            times = {r.threads: statistics.median(r.times) for r in rows if r.name == name}
            if times:
                gains[name] = times["1"] / times[str(T)]
        repeated = next(r for r in rows if r.name == again)
        gains[again] = statistics.median(rows[0].times) / statistics.median(repeated.times)
        ours_one = rows[0]
        copied = next(r for r in rows if isinstance(r, CopiesRow))
        copies_gain = statistics.median(ours_one.times) / statistics.median(copied.times)
        # The copies' summed speeds over one thread's, round by round: the
        # gain of a perfect split over cores as fast as the copies' were.
        capacity = statistics.median(
            one * speeds / T for one, speeds in zip(ours_one.times, copied.speeds)
        )
        line = (
            "  %-20s %.2f  (%.2f of the thread count), again at once %.2f (%.2f); %d copies "
            "%.2f (%.2f), their summed speeds %.2f (%.2f)"
            % (
                rows[0].group,
                gains["zel_c_backend"],
                gains["zel_c_backend"] / T,
                gains[again],
                gains[again] / T,
                T,
                copies_gain,
                copies_gain / T,
                capacity,
                capacity / T,
            )
        )
        for name in ceilings.values():
            if name in gains:
                line += "; %s %.2f (%.2f)" % (name, gains[name], gains[name] / T)
        print(line)
        # Round by round, this project's T-thread speed over the copies'
        # summed speeds in the same round: the one-thread time cancels, so a
        # slow moment of the machine during a one-thread map moves neither.
        first = next(r for r in rows if r.name == "zel_c_backend" and r.threads == str(T))
        shares = [
            [T / (took * speeds) for took, speeds in zip(row.times, copied.speeds)]
            for row in (first, repeated)
        ]
        first_cell, again_cell = (
            "%.2f (%s)" % (statistics.median(s), " ".join("%.2f" % x for x in s)) for s in shares
        )
        paired.append(
            "  %-20s first call %s, again at once %s" % (rows[0].group, first_cell, again_cell)
        )
    print(
        "This project on %d threads as a share of its %d copies' summed speeds, round by "
        "round (the median, then each round's):" % (T, T)
    )
    for line in paired:
        print(line)
    print(
        "Segments / elements per pair, one thread, back to back in each round: the median "
        "of the rounds' ratios, then each round's:"
    )
    for order in orders:
        print(
            "  order %d: %.2f  (%s)"
            % (order, statistics.median(ratios[order]), " ".join("%.2f" % r for r in ratios[order]))
        )


if __name__ == "__main__":
    main()
