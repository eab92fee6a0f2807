"""Shared helpers of the module's pytest suite: the function under test, the
small worked batch, and calls made in a child interpreter, so that a crash of
the module fails one test instead of ending the run."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zel_field import batch as flat_batch
import zel_c_backend

biot_savart = zel_c_backend.biot_savart_c_from_flat_numpy

# Set by scripts/sanitized_pytest.py when the module runs under
# AddressSanitizer, whose quarantine and shadow memory make address-space
# limits and resident-set figures meaningless; its leak check covers those.
SANITIZED = os.environ.get("ZEL_SANITIZED") == "1"

# One source point at the origin, dl = (0, 0, 1), one field point (1, 0, 0),
# dimension 1: the field is (0, 1e-7, 0).
UNIT_SHAPES = [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0]
UNIT_EXPONENTS = [0, 0]
UNIT_COEFFS = [1 + 0j, 1 + 0j]


def as_batch(exponents, coeffs, shapes):
    """The three lists as arrays of the module's own element types."""
    return (np.array(exponents, dtype=np.int32), np.array(coeffs, dtype=np.complex128),
            np.array(shapes, dtype=np.int32))


def result_bytes(result):
    """The three result arrays as raw bytes, for exact comparisons."""
    return tuple(result[key].tobytes() for key in ("exponents", "coeffs", "shapes"))


CHILD_CALL = textwrap.dedent("""
    import json, sys
    import numpy as np
    import zel_c_backend
    exponents, coeffs, shapes = json.loads(sys.argv[1])
    batch = (np.array(exponents, dtype=np.int32),
             np.array([complex(*c) for c in coeffs], dtype=np.complex128),
             np.array(shapes, dtype=np.int32))
    try:
        result = zel_c_backend.biot_savart_c_from_flat_numpy(*batch)
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
    else:
        print(json.dumps(["ok", [int(v) for v in result["shapes"]]]))
""")


def call_in_child(exponents, coeffs, shapes, env=None):
    """Call the function on the batch in a new interpreter. Returns
    (outcome, detail): the exception's type name and message, or "ok" and
    the result shapes. A child that dies fails the calling test."""
    payload = json.dumps([list(exponents), [[c.real, c.imag] for c in map(complex, coeffs)],
                          list(shapes)])
    child = subprocess.run([sys.executable, "-c", CHILD_CALL, payload], capture_output=True,
                           text=True, timeout=120, env=env)
    if child.returncode != 0:
        pytest.fail("child interpreter ended with status %d\n%s" % (child.returncode, child.stderr))
    return tuple(json.loads(child.stdout))


def random_points(rng, n_points, dimension, centre=(0.0, 0.0, 0.0), spread=1.0, slope=0.1,
                  complex_values=False, variables=None):
    """n_points triples of series c + v + sum(s_k * variable k) over the given
    variables (default all), with c the component of `centre`, v uniform in
    [-spread, spread] and slopes s_k in [-slope, slope]; complex v and s_k
    when asked (for dl vectors)."""
    variables = range(dimension) if variables is None else variables
    def number(scale):
        value = rng.uniform(-scale, scale)
        return complex(value, rng.uniform(-scale, scale)) if complex_values else value
    return [tuple(flat_batch.affine(c + number(spread), {k: number(slope) for k in variables},
                                    dimension) for c in centre)
            for _ in range(n_points)]


def random_batch(seed, n_sources, n_fields, dimension):
    """A seeded batch of series linear in the variables: sources within 1 of
    the origin, complex dl vectors, field points within 1 of (3, 0, 0).
    Positions depend on variable 0 only and dl vectors on every variable, so
    that the cost stays that of one variable (|r|^-1 is a series in
    variable 0) while every variable reaches the result."""
    rng = np.random.default_rng(seed)
    sources = random_points(rng, n_sources, dimension, variables=range(min(dimension, 1)))
    dls = random_points(rng, n_sources, dimension, complex_values=True)
    fields = random_points(rng, n_fields, dimension, centre=(3.0, 0.0, 0.0),
                           variables=range(min(dimension, 1)))
    return sources, dls, fields
