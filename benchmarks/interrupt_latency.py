#!/usr/bin/env python3
"""Measure how long the truncated kernel takes to stop after Ctrl-C: a child
interpreter runs a long call (a 20,000-element loop at 48 field points, 3
variables, order 20), the parent sends SIGINT once the kernel reports
progress, and the time until the child reports KeyboardInterrupt is printed
for each of ROUNDS runs. With --order N [--sources S]: instead one field point
and S moving sources (default 1) in 3 variables at order N, where single
products and powers of huge series are the work; the signal goes 0.5 s to
1.5 s after the call starts, and the call's own time and memory refusal, if
any, are printed too.

    PYTHONPATH=build/python .venv/bin/python benchmarks/interrupt_latency.py [ROUNDS]
    PYTHONPATH=build/python .venv/bin/python benchmarks/interrupt_latency.py 5 --order 300
"""
import os
import signal
import subprocess
import sys
import time

CHILD = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
import zel_c_backend
from test_truncated import flat_loop_batch
flat = flat_loop_batch(20000, [(0.001 * i, 0.002 * (i % 5), 0.03) for i in range(48)])
def progress(done, total):
    if done and not progress.told:
        progress.told = True
        print("running", flush=True)
progress.told = False
try:
    zel_c_backend.biot_savart_truncated_from_flat_numpy(*flat, 20, progress)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


CHILD_ORDER = """
import signal, sys, time
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)
import zel_c_backend
order, n = int(sys.argv[1]), int(sys.argv[2])
# Field point (0.01, 0.02, 0.03) + (t0, t1, t2); sources on a circle, each
# moving by 0.1 (t0, t1, t2); dl vectors constant.
phi = 2 * np.pi * np.arange(n) / max(n, 1)
src = np.stack([0.05 * np.cos(phi), 0.05 * np.sin(phi), np.zeros(n)], 1)
unit = np.eye(3, dtype=np.int32)
rows, coeffs, counts = [], [], []
def series(value, slope):
    rows.append(np.zeros(3, np.int32)); coeffs.append(value)
    k = 1
    if slope is not None:
        rows.append(unit[slope[0]]); coeffs.append(slope[1]); k = 2
    counts.append(k)
for j in range(n):
    for c in range(3):
        series(src[j, c] + 1e-3, (c, 0.1))
for j in range(n):
    for c in range(3):
        series(1.0 + c, None)
for c, v in enumerate((0.01, 0.02, 0.03)):
    series(v, (c, 1.0))
shapes = np.array([n, n, 1, 3] + counts, np.int32)
batch = (np.array(rows, np.int32).ravel(), np.array(coeffs, complex), shapes)
print("running", flush=True)
start = time.perf_counter()
try:
    zel_c_backend.biot_savart_truncated_from_flat_numpy(*batch, order)
    print("done %.3f" % (time.perf_counter() - start), flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except MemoryError as error:
    print("refused", error, flush=True)
"""


def at_order(rounds, order, sources):
    """Interrupt calls at `order` with `sources` sources at random moments."""
    import random
    latencies, notes = [], []
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", CHILD_ORDER, str(order), str(sources)],
                                 stdout=subprocess.PIPE, text=True, env=os.environ)
        assert child.stdout.readline().strip() == "running"
        time.sleep(random.uniform(0.5, 1.5))
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        if line == "interrupted":
            latencies.append(time.perf_counter() - sent)
        else:
            notes.append(line)
        child.wait()
    print("order %d, %d source(s), SIGINT to KeyboardInterrupt, ms:" % (order, sources),
          " ".join("%.1f" % (1e3 * t) for t in latencies))
    for note in notes:
        print("  ended before the signal:", note)


def main():
    args = sys.argv[1:]
    if "--order" in args:
        at = args.index("--order")
        order = int(args[at + 1])
        sources = int(args[args.index("--sources") + 1]) if "--sources" in args else 1
        rounds = int(args[0]) if args[0] != "--order" else 5
        at_order(rounds, order, sources)
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
    latencies = []
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", CHILD, tests], stdout=subprocess.PIPE,
                                 text=True, env=os.environ)
        assert child.stdout.readline().strip() == "running"
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        latencies.append(time.perf_counter() - sent)
        child.wait()
    print("SIGINT to KeyboardInterrupt, ms:", " ".join("%.1f" % (1e3 * t) for t in latencies))


if __name__ == "__main__":
    main()
