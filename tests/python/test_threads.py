"""The field does not depend on the number of OpenMP threads: runs with one
thread, two, and more threads than field points give identical bytes. Each
thread count runs in its own child interpreter, since the OpenMP runtime
reads OMP_NUM_THREADS once per process."""

import os
import subprocess
import sys
import textwrap

import numpy as np

from zel_field import batch as flat_batch
from conftest import random_batch

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import zel_c_backend
    with np.load(sys.argv[1]) as batch:
        result = zel_c_backend.biot_savart_c_from_flat_numpy(batch["e"], batch["c"], batch["s"])
    np.savez(sys.argv[2], **result)
""")


def field_with_threads(threads, batch_file, out_file):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run([sys.executable, "-c", CHILD, str(batch_file), str(out_file)],
                           capture_output=True, text=True, timeout=120, env=env)
    assert child.returncode == 0, child.stderr
    with np.load(out_file) as result:
        return {key: result[key] for key in ("exponents", "coeffs", "shapes")}


def test_thread_count_does_not_change_the_result(tmp_path):
    # Five field points, complex dl vectors, three variables (so exponent rows
    # and their order are compared too), some coordinates without terms.
    sources, dls, fields = random_batch(2024, 4, 5, 3)
    sources[1] = ({}, sources[1][1], {})
    fields[2] = (fields[2][0], {}, fields[2][2])
    e, c, s = flat_batch.pack_batch(sources, dls, fields, 3)
    batch_file = tmp_path / "batch.npz"
    np.savez(batch_file, e=e, c=c, s=s)
    runs = {threads: field_with_threads(threads, batch_file, tmp_path / ("out%d.npz" % threads))
            for threads in (1, 2, 3, 8)}
    reference = runs[1]
    assert reference["shapes"][0] == 5 and len(reference["coeffs"]) > 0
    for threads, result in runs.items():
        for key in reference:
            assert result[key].dtype == reference[key].dtype
            assert result[key].shape == reference[key].shape
            assert result[key].tobytes() == reference[key].tobytes(), (threads, key)
