#!/usr/bin/python3.11
"""Measure how long the truncated kernel takes to stop after Ctrl-C: a child
interpreter runs a long call (a 20,000-element loop at 3 field points, 3
variables, order 20), the parent sends SIGINT once the kernel reports
progress, and the time until the child reports KeyboardInterrupt is printed
for each of ROUNDS runs.

    PYTHONPATH=build/backends/c:python /usr/bin/python3.11 benchmarks/interrupt_latency.py [ROUNDS]
"""
import os
import signal
import subprocess
import sys
import time

CHILD = """
import numpy as np
import zel_c_backend
from zel_field import batch
n = 20000
phi = 2 * np.pi * np.arange(n + 1) / n
v = 0.05 * np.stack([np.cos(phi), np.sin(phi), np.zeros_like(phi)], axis=1)
const = lambda row: tuple(batch.constant(x, 3) for x in row)
fields = [tuple(batch.affine(p[c], {c: 1.0}, 3) for c in range(3))
          for p in ((0.01, 0.02, 0.03), (0.0, 0.0, 0.0), (0.02, -0.01, 0.1))]
flat = batch.pack_batch([const(r) for r in v[:-1]], [const(r) for r in 10 * np.diff(v, axis=0)],
                        fields, 3)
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


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    latencies = []
    for _ in range(rounds):
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True,
                                 env=os.environ)
        assert child.stdout.readline().strip() == "running"
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        latencies.append(time.perf_counter() - sent)
        child.wait()
    print("SIGINT to KeyboardInterrupt, ms:", " ".join("%.1f" % (1e3 * t) for t in latencies))


if __name__ == "__main__":
    main()
