#!/usr/bin/env python3
"""Measure how long the truncated kernel takes to stop after Ctrl-C: a child
interpreter runs a long call (a 20,000-element loop at 48 field points, 3
variables, order 20), the parent sends SIGINT once the kernel reports
progress, and the time until the child reports KeyboardInterrupt is printed
for each of ROUNDS runs.

    PYTHONPATH=build/python .venv/bin/python benchmarks/interrupt_latency.py [ROUNDS]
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


def main():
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
