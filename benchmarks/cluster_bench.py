"""The field function in-process against a LocalCluster of 1 and 2 worker
processes (1 thread each) on a grid of field points around a loop: wall
times, the cost of a chunk on the cluster beyond its kernel work, the bytes a
chunk moves, and the run time lost to a worker killed mid-run.

    PYTHONPATH=build/python .venv/bin/python benchmarks/cluster_bench.py

Every run is checked against the in-process result, byte for byte.
"""

import argparse
import os
import signal
import sys
import time

import numpy as np

import zel_field
from zel_field import cluster
from zel_field.compute import pack_field_batch


def grid(side):
    """side x side field points in the x-z plane around a loop of radius
    0.05 m in the x-y plane (none on the loop's plane z = 0)."""
    x, z = np.meshgrid(np.linspace(-0.1, 0.1, side), np.linspace(-0.05, 0.05, side))
    return np.stack([x.ravel(), np.full(x.size, 0.001), z.ravel()], axis=1)


def same_bytes(a, b):
    return all(getattr(a, n).tobytes() == getattr(b, n).tobytes()
               for n in ("exponents", "coeffs", "shapes"))


def timed(function, repeat):
    """The least wall time of `repeat` calls and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def start_cluster(workers):
    from distributed import Client, LocalCluster

    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         host="127.0.0.1", dashboard_address=None)
    return local, Client(local)


def chunk_bytes(batch, n_points, chunk_size, result):
    """Mean bytes per chunk: sent (the chunk's field-point series: rows,
    coefficients, term counts), returned (its result arrays), and the shared
    sources and dl vectors sent once to every worker."""
    exponents, coeffs, shapes = batch
    n_sources = int(shapes[0])
    counts = shapes[4:]
    shared_terms = int(counts[:6 * n_sources].sum())
    row = exponents.shape[1] * 4 + 16
    point_terms = int(counts[6 * n_sources:].sum())
    chunks = -(-n_points // chunk_size)
    sent = (point_terms * row + 3 * n_points * 4) / chunks
    returned = (result.exponents.nbytes + result.coeffs.nbytes + result.shapes.nbytes) / chunks
    shared = shared_terms * row + 6 * n_sources * 4
    return sent, returned, shared


def killed_worker_run(client, args, keywords, reference, chunk_size):
    """Run on the 2-worker cluster, killing one worker process once a quarter
    of the pairs is done; return (wall s, seconds until the worker was back,
    same bytes, chunks)."""
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    killed = {}

    def kill(done, total):
        if not killed and done >= total // 4:
            killed["at"] = time.perf_counter()
            os.kill(pids[victim], signal.SIGKILL)

    start = time.perf_counter()
    result = zel_field.field(*args, client=client, chunk_size=chunk_size,
                             **dict(keywords, progress=kill))
    wall = time.perf_counter() - start
    while True:
        now = client.run(os.getpid)
        if len(now) == 2 and pids[victim] not in now.values():
            back = time.perf_counter() - killed["at"]
            break
        time.sleep(0.05)
    return wall, back, same_bytes(result, reference)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=46, help="grid side (46: 2116 points)")
    parser.add_argument("--elements", type=int, default=360)
    parser.add_argument("--order", type=int, default=15)
    parser.add_argument("--repeat", type=int, default=2, help="runs per figure, least time")
    parser.add_argument("--chunk-sizes", default="1,10,100",
                        help="chunk sizes of the overhead runs on 1 worker")
    args = parser.parse_args()

    sources, dls = zel_field.loop(0.05, 10.0, args.elements)
    points = grid(args.side)
    variables = ("x", "z")
    n_points = points.shape[0]
    call = (sources, dls, points, variables)
    run_args = dict(order=args.order, progress=False)
    pairs = n_points * args.elements
    print("Field of a %d-element loop at %d grid points, variables %s, order %d: %d pairs"
          % (args.elements, n_points, ", ".join(variables), args.order, pairs))
    print("(each figure the least of %d rounds of all runs side by side; every result checked "
          "against the in-process bytes)\n" % args.repeat)
    reference = None

    from distributed import get_task_stream

    batch, _ = pack_field_batch(*call)
    clusters = {workers: start_cluster(workers) for workers in (1, 2)}
    try:
        runs = [("in-process, 1 thread", None, None, dict(threads=1)),
                ("in-process, 2 threads", None, None, dict(threads=2))]
        defaults = {}
        for workers in (1, 2):
            defaults[workers] = cluster.default_chunk_size(n_points, args.elements,
                                                           len(variables), args.order, workers)
            sizes = [defaults[workers]]
            if workers == 1:
                sizes += [int(s) for s in args.chunk_sizes.split(",")]
            for size in sizes:
                label = "cluster, %d worker%s%s" % (workers, "s" if workers > 1 else "",
                                                     " (default chunks)"
                                                     if size == defaults[workers] else "")
                runs.append((label, workers, size, dict(client=clusters[workers][1],
                                                        chunk_size=size)))
        # All runs side by side, `repeat` rounds: the least wall time of each.
        best, differing = {}, set()
        for _ in range(args.repeat):
            for run, (label, workers, size, keywords) in enumerate(runs):
                with get_task_stream(clusters[workers or 1][1]) as stream:
                    start = time.perf_counter()
                    result = zel_field.field(*call, **keywords, **run_args)
                    wall = time.perf_counter() - start
                compute = sum(part["stop"] - part["start"] for task in stream.data
                              for part in task["startstops"] if part["action"] == "compute")
                if reference is None:
                    reference = result
                if not same_bytes(result, reference):
                    differing.add(run)
                if run not in best or wall < best[run][0]:
                    best[run] = (wall, compute, result)
        killed = killed_worker_run(clusters[2][1], call, run_args, reference, defaults[2])
    finally:
        for local, client in clusters.values():
            client.close()
            local.close()

    one_thread = best[0][0]
    print("| run | chunk size | chunks | wall s | per pair us | vs 1 thread | same bytes |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for run, (label, workers, size, _) in enumerate(runs):
        wall, _, result = best[run]
        chunks = -(-n_points // size) if size else 1
        print("| %s | %s | %d | %.2f | %.2f | %.2fx | %s |"
              % (label, size or "-", chunks, wall, wall / pairs * 1e6, one_thread / wall,
                 "NO" if run in differing else "yes"))

    print("\nOn 1 worker: the time beyond the tasks' own (wall - time in the tasks), and the "
          "bytes per chunk:\n")
    print("| chunk size | chunks | wall s | in the tasks s | beyond s | sent per chunk B "
          "| returned per chunk B | sources + dls, once per worker B |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    fit = []
    for run in sorted((r for r in best if runs[r][1] == 1), key=lambda r: runs[r][2]):
        size = runs[run][2]
        wall, compute, result = best[run]
        chunks = -(-n_points // size)
        fit.append((chunks, wall - compute))
        sent, returned, shared = chunk_bytes(batch, n_points, size, result)
        print("| %d | %d | %.2f | %.2f | %.2f | %.0f | %.0f | %d |"
              % (size, chunks, wall, compute, wall - compute, sent, returned, shared))
    slope, intercept = np.polyfit([c for c, _ in fit], [t for _, t in fit], 1)
    print("\nLeast-squares fit: beyond the tasks = %.3f s per run + %.2f ms per chunk"
          % (intercept, slope * 1e3))

    wall, back, same = killed
    base = best[len(runs) - 1][0]
    print("\nOne of 2 workers killed (SIGKILL) at a quarter of the pairs, chunk size %d: "
          "%.2f s against %.2f s undisturbed (+%.2f s); the worker was back after %.2f s; "
          "same bytes: %s" % (defaults[2], wall, base, wall - base, back, "yes" if same else "NO"))
    return 0 if not differing and same else 1


if __name__ == "__main__":
    sys.exit(main())
