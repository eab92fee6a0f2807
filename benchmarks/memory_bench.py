#!/usr/bin/env python3
"""Peak resident memory of the field function against the size of its result,
for growing dimension (every series a constant, rows of 4 * dimension bytes),
for one variable in use among 2^18 (2 sources, 2 dl vectors, 1 field point
whose x is 1 + 0.01 t), and for growing term counts (field points expanded
in two displacements).
Each figure comes from a child interpreter of its own with two OpenMP threads:
its peak resident set (getrusage) after the call, less the peak before it,
with the input arrays already built.

    .venv/bin/python benchmarks/memory_bench.py build/python
"""
import json
import os
import subprocess
import sys

CHILD = r"""
import json, math, resource, sys
import numpy as np
import zel_c_backend
from zel_field import batch as flat_batch

kind, size = sys.argv[1], int(sys.argv[2])
if kind == "dimension":
    # One source, four field points, every series a constant in `size` variables.
    d, n_fields = size, 4
    shapes = np.array([1, 1, n_fields, d] + [1] * (6 + 3 * n_fields), dtype=np.int32)
    n = 6 + 3 * n_fields
    batch = (np.zeros(n * d, np.int32), np.arange(1, n + 1) * (1 + 0.5j), shapes)
elif kind == "one_of":
    # 2 sources at (0.1, 1.1, 2.1), 2 dl vectors (0.1, 1.1, 2.1), one field
    # point (1 + 0.01 t, 0.5, 0.5) with t variable 0 of `size`.
    d = size
    rows = np.zeros((16, d), np.int32)
    rows[13, 0] = 1
    coeffs = np.array([0.1, 1.1, 2.1] * 4 + [1.0, 0.01, 0.5, 0.5], complex)
    shapes = np.array([2, 2, 1, d] + [1] * 12 + [2, 1, 1], np.int32)
    batch = (rows.ravel(), coeffs, shapes)
else:
    # A loop of 36 elements at `size` field points (x0 + u, y0 + v, z0).
    d, elements = 2, 36
    sources, dls, fields = [], [], []
    for j in range(elements):
        a0, a1 = 2 * math.pi * j / elements, 2 * math.pi * (j + 1) / elements
        sources.append(tuple(flat_batch.constant(c, d) for c in
                             (0.5 * (math.cos(a0) + math.cos(a1)),
                              0.5 * (math.sin(a0) + math.sin(a1)), 0.0)))
        dls.append(tuple(flat_batch.constant(c, d) for c in
                         (math.cos(a1) - math.cos(a0), math.sin(a1) - math.sin(a0), 0.0)))
    for i in range(size):
        x0, y0 = 0.1 + 0.3 * i / size, -0.2 + 0.25 * i / size
        fields.append((flat_batch.affine(x0, {0: 1.0}, d), flat_batch.affine(y0, {1: 1.0}, d),
                       flat_batch.constant(0.3, d)))
    batch = flat_batch.pack_batch(sources, dls, fields, d)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = zel_c_backend.biot_savart_c_from_flat_numpy(*batch)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
terms = int(result["shapes"][1:].sum())
result_bytes = result["exponents"].nbytes + result["coeffs"].nbytes
print(json.dumps({"dimension": d, "terms": terms, "result_bytes": result_bytes,
                  "input_bytes": int(batch[0].nbytes + batch[1].nbytes),
                  "peak_kib": after, "growth_kib": after - before}))
"""

WORKLOADS = [("dimension", 1 << k) for k in (12, 14, 16, 18)] + [("one_of", 1 << 18)] + \
            [("terms", n) for n in (2, 8, 32)]


def measure(module_dir, kind, size):
    """Run one child and return its figures."""
    here = os.path.dirname(os.path.abspath(__file__))
    package = os.path.join(os.path.dirname(here), "python")
    env = dict(os.environ, OMP_NUM_THREADS="2",
               PYTHONPATH=os.pathsep.join([module_dir, package]))
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(size)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    module_dir = os.path.abspath(sys.argv[1])
    print()
    print("| workload | dimension | result terms | result | input | peak resident set "
          "| growth during the call | growth / result |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for kind, size in WORKLOADS:
        r = measure(module_dir, kind, size)
        name = {"dimension": "constants, 1 source, 4 field points",
                "one_of": "2 sources, 1 field point moving in variable 0 of all"}.get(
                    kind, f"loop of 36, {size} field points in 2 displacements")
        mib = 1 << 20
        growth = r["growth_kib"] * 1024
        print(f"| {name} | {r['dimension']} | {r['terms']} | {r['result_bytes'] / mib:.2f} MiB "
              f"| {r['input_bytes'] / mib:.2f} MiB | {r['peak_kib'] / 1024:.1f} MiB "
              f"| {growth / mib:.1f} MiB | {growth / r['result_bytes']:.2f} |")
    print()
    print("Peak resident set of a child interpreter (NumPy and the module loaded, the input")
    print("built); growth: the peak after the call less the peak before it, two OpenMP threads.")


if __name__ == "__main__":
    main()
