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
the workers' allocations count too) must not grow over repeated failures."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import flat_batch
from conftest import SANITIZED

# Rows (i, i^2) have pairwise sums that are all distinct, so the square of this
# series has N (N + 1) / 2 = 4.5 million terms (over 100 MB) with any
# multiplication algorithm, while the series itself is 3000 terms (72 kB).
N_TERMS = 3000
# Address space allowed above what the child uses when the limit is set.
HEADROOM = 32 << 20

CHILD = textwrap.dedent("""
    import ctypes, gc, json, resource, sys
    import numpy as np
    import zel_c_backend
    import flat_batch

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

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    def call(batch):
        try:
            result = zel_c_backend.biot_savart_c_from_flat_numpy(*batch)
        except MemoryError as error:
            return ["MemoryError", str(error)]
        return ["ok", result["shapes"].tolist(), [[c.real, c.imag] for c in result["coeffs"]]]

    n_terms, headroom = int(sys.argv[1]), int(sys.argv[2])
    d = 2
    big = {(i, i * i): 1.0 for i in range(n_terms)}
    origin = ({}, {}, {})
    dl = ({}, {}, flat_batch.constant(1, d))
    unit_field = (flat_batch.constant(1, d), {}, {})
    failing = flat_batch.pack_batch([origin], [dl], [unit_field, (big, {}, {})], d)
    control = flat_batch.pack_batch([origin], [dl, (big, {}, {})], [unit_field, unit_field], d)
    unit = flat_batch.pack_batch([origin], [dl], [unit_field], d)

    # Start the OpenMP team and touch every code path before the limit.
    expected_unit = call(unit)
    call(control)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))
    outcomes = {"control": call(control), "first": call(failing)}
    in_use = heap_in_use()
    outcomes["repeated"] = [call(failing)[0] for _ in range(4)]
    outcomes["heap_growth"] = heap_in_use() - in_use
    outcomes["unit_after"] = call(unit)
    outcomes["unit_expected"] = expected_unit
    print(json.dumps(outcomes))
""")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves its shadow memory as address "
                    "space and aborts where an allocation would fail")
def test_allocation_failure_in_a_worker_is_memory_error():
    env = dict(os.environ, OMP_NUM_THREADS="2", MALLOC_ARENA_MAX="1")
    child = subprocess.run([sys.executable, "-c", CHILD, str(N_TERMS), str(HEADROOM)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout)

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
