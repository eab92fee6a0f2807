"""An allocation that fails inside an OpenMP worker reaches Python as
MemoryError, the interpreter goes on working, and nothing of the failed call
stays allocated.

The fault is real, not simulated: a child interpreter lowers its address-space
limit (RLIMIT_AS) to a little above what it uses, then calls the function on a
batch whose second field point needs far more memory than that. With two
OpenMP threads and two field points, the static partition gives that point to
worker thread 1, not to the calling thread. A control batch holds the same
large series as a surplus dl vector, which the calling thread unpacks but no
worker ever computes with: it succeeds under the same limit, so the failure
belongs to the field loop. The heap in use (mallinfo2, one malloc arena so that
the workers' allocations count too) must not grow over repeated failures.

Under the same kind of limit, a batch of a few words must not need memory in
proportion to its header's dimension."""

import json
import os
import subprocess
import sys

import pytest

from conftest import SANITIZED

# Rows (i, i^2) have pairwise sums that are all distinct, so the square of this
# series has N (N + 1) / 2 = 4.5 million terms (over 100 MB) with any
# multiplication algorithm, while the series itself is 3000 terms (72 kB).
N_TERMS = 3000
# Address space allowed above what the child uses when the limit is set.
HEADROOM = 32 << 20

# Helpers of the child interpreters: the function's outcome as JSON-ready
# lists, the heap in use, and the address-space limit.
CHILD_PRELUDE = """
import ctypes, gc, json, resource, sys
import numpy as np
import zel_c_backend
from zel_field import batch as flat_batch

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                 "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def heap_in_use():
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def limit_address_space(headroom):
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))

def call(batch):
    try:
        result = zel_c_backend.biot_savart_c_from_flat_numpy(*batch)
    except MemoryError as error:
        return ["MemoryError", str(error)]
    return ["ok", result["shapes"].tolist(), [[c.real, c.imag] for c in result["coeffs"]]]

d = 2
origin = ({}, {}, {})
dl = ({}, {}, flat_batch.constant(1, d))
unit_field = (flat_batch.constant(1, d), {}, {})
unit = flat_batch.pack_batch([origin], [dl], [unit_field], d)
# Start the OpenMP team (two threads) and touch the code before any limit.
call(flat_batch.pack_batch([origin], [dl], [unit_field] * 2, d))
"""

WORKER_FAULT_CHILD = CHILD_PRELUDE + """
n_terms, headroom = int(sys.argv[1]), int(sys.argv[2])
big = {(i, i * i): 1.0 for i in range(n_terms)}
failing = flat_batch.pack_batch([origin], [dl], [unit_field, (big, {}, {})], d)
# The big series as a surplus dl vector: unpacked, never used. pack_batch
# wants one dl vector per source, so a second (empty) source is packed and its
# three zero counts are then taken out of shapes with the header lowered.
e, c, s = flat_batch.pack_batch([origin, origin], [dl, (big, {}, {})], [unit_field, unit_field], d)
s = np.delete(s, [7, 8, 9])
s[0] = 1
control = (e, c, s)
expected_unit = call(unit)
call(control)
limit_address_space(headroom)
outcomes = {"control": call(control), "first": call(failing)}
in_use = heap_in_use()
outcomes["repeated"] = [call(failing)[0] for _ in range(4)]
outcomes["heap_growth"] = heap_in_use() - in_use
outcomes["unit_after"] = call(unit)
outcomes["unit_expected"] = expected_unit
print(json.dumps(outcomes))
"""

# Sixteen words: one source, one dl vector, two field points, dimension
# 2^31 - 1, no terms anywhere. The fields have no terms, and nothing of the
# size of the dimension may be allocated on the way.
LARGE_DIMENSION_CHILD = CHILD_PRELUDE + """
limit_address_space(1 << 30)
shapes = np.array([1, 1, 2, 2**31 - 1] + [0] * 12, dtype=np.int32)
print(json.dumps(call((np.zeros(0, np.int32), np.zeros(0, np.complex128), shapes))))
"""

skip_if_sanitized = pytest.mark.skipif(
    SANITIZED, reason="AddressSanitizer reserves its shadow memory as address space and aborts "
    "where an allocation would fail")


def run_child(script, *args):
    env = dict(os.environ, OMP_NUM_THREADS="2", MALLOC_ARENA_MAX="1")
    child = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True,
                           text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@skip_if_sanitized
def test_allocation_failure_in_a_worker_is_memory_error():
    outcomes = run_child(WORKER_FAULT_CHILD, N_TERMS, HEADROOM)

    # The calling thread's share (conversion, unpacking the large series,
    # packing) fits under the limit.
    assert outcomes["control"][0] == "ok"
    assert outcomes["control"][1] == [2, 0, 1, 0, 0, 1, 0]
    # The worker's product does not, and its std::bad_alloc arrives as
    # MemoryError (pybind11 carries the C++ message over).
    assert outcomes["first"] == ["MemoryError", "std::bad_alloc"]
    assert outcomes["repeated"] == ["MemoryError"] * 4
    # A leak on the failure path would keep at least the unpacked large series
    # (72 kB) per call.
    assert outcomes["heap_growth"] < 16 << 10, outcomes["heap_growth"]
    # The interpreter and the OpenMP team go on working, with the exact field.
    assert outcomes["unit_after"] == outcomes["unit_expected"]
    assert outcomes["unit_after"][1] == [1, 0, 1, 0]


@skip_if_sanitized
def test_largest_dimension_without_terms_needs_no_memory():
    assert run_child(LARGE_DIMENSION_CHILD) == ["ok", [2, 0, 0, 0, 0, 0, 0], []]


# Dimension 2^18: every row is 1 MiB. One source, four field points, every
# series a constant, so the 18 input series are 18 MiB and the 12 field series
# 12 MiB. The call must fit, on every run with two threads, under an address
# space of 72 MiB above the child's use (the input copy, the fields held while
# being packed into the result, and a few rows per thread for the pair in
# hand), however the two threads' pairs interleave.
LARGE_ROWS_CHILD = CHILD_PRELUDE + """
headroom, runs = int(sys.argv[1]), int(sys.argv[2])
D, n_fields = 1 << 18, 4
shapes = np.array([1, 1, n_fields, D] + [1] * (6 + 3 * n_fields), dtype=np.int32)
n = 6 + 3 * n_fields
coeffs = np.arange(1, n + 1) * (1 + 0.5j)
small = np.array([1, 1, n_fields, 2] + [1] * (6 + 3 * n_fields), dtype=np.int32)
expected = call((np.zeros(2 * n, np.int32), coeffs, small))
exps = np.zeros(n * D, np.int32)
limit_address_space(headroom)
outcomes = []
for _ in range(runs):
    try:
        result = zel_c_backend.biot_savart_c_from_flat_numpy(exps, coeffs, shapes)
    except MemoryError as error:
        outcomes.append(["MemoryError", str(error)])
        continue
    rows_zero = not result["exponents"].any() and result["exponents"].size == D * 12
    outcomes.append(["ok", result["shapes"].tolist(), [[c.real, c.imag] for c in result["coeffs"]],
                     rows_zero])
    del result
print(json.dumps({"expected": expected, "outcomes": outcomes}))
"""


@skip_if_sanitized
def test_large_rows_fit_in_proportion_to_the_result():
    out = run_child(LARGE_ROWS_CHILD, 72 << 20, 5)
    expected = out["expected"]
    assert expected[0] == "ok" and expected[1] == [4] + [1] * 12
    # The same coefficients as in dimension 2 (the rows are all zero there too).
    assert out["outcomes"] == [expected + [True]] * 5
