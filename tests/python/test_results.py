"""The result of biot_savart_c_from_flat_numpy: a dict of three writable,
row-major arrays laid over the kernel's buffers, which their capsules own and
free once the arrays are gone."""

import gc
import os

import numpy as np
import pytest

from zel_field import batch as flat_batch
from conftest import (SANITIZED, UNIT_COEFFS, UNIT_EXPONENTS, UNIT_SHAPES, as_batch, biot_savart,
                      random_batch)

BATCHES = {
    "dimension 0": flat_batch.pack_batch(*random_batch(1, 2, 3, 0), 0),
    "dimension 1": flat_batch.pack_batch(*random_batch(2, 2, 3, 1), 1),
    "dimension 3": flat_batch.pack_batch(*random_batch(3, 1, 2, 3), 3),
    "no field points": flat_batch.pack_batch(*random_batch(4, 2, 0, 2), 2),
    "no source points": flat_batch.pack_batch(*random_batch(5, 0, 2, 2), 2),
}


@pytest.mark.parametrize("batch", BATCHES.values(), ids=BATCHES.keys())
def test_result_arrays_have_the_documented_form(batch):
    shapes_in = batch[2]
    n_field_points, dimension = int(shapes_in[2]), int(shapes_in[3])
    result = biot_savart(*batch)
    assert type(result) is dict
    assert list(result) == ["exponents", "coeffs", "shapes"]
    exponents, coeffs, shapes = result["exponents"], result["coeffs"], result["shapes"]
    total = len(coeffs)
    assert shapes.shape == (3 * n_field_points + 1,) and shapes[0] == n_field_points
    assert shapes[1:].sum() == total
    for array, dtype, shape, strides in [(exponents, np.int32, (total, dimension), (4 * dimension, 4)),
                                         (coeffs, np.complex128, (total,), (16,)),
                                         (shapes, np.int32, (3 * n_field_points + 1,), (4,))]:
        assert array.dtype == dtype
        assert array.shape == shape
        assert array.strides == strides
        assert array.flags.c_contiguous and array.flags.writeable and not array.flags.owndata
        assert type(array.base).__name__ == "PyCapsule"


def test_result_arrays_are_writable_and_independent():
    batch = as_batch(UNIT_EXPONENTS, UNIT_COEFFS, UNIT_SHAPES)
    first, second = biot_savart(*batch), biot_savart(*batch)
    first["coeffs"][0] = 5
    first["shapes"][:] = -1
    first["exponents"][0, 0] = 9
    assert first["coeffs"].tolist() == [5] and first["shapes"].tolist() == [-1] * 4
    assert second["coeffs"].tolist() == [1e-7] and second["shapes"].tolist() == [1, 0, 1, 0]
    assert second["exponents"].tolist() == [[0]]


def test_arrays_kept_after_the_dict_is_dropped_stay_valid():
    batch = flat_batch.pack_batch(*random_batch(6, 2, 4, 1), 1)
    result = biot_savart(*batch)
    expected = {key: value.copy() for key, value in result.items()}
    coeffs = result["coeffs"]
    rows = result["exponents"][1:]  # a view: its base is the exponents array
    shapes = result["shapes"]
    del result
    gc.collect()
    # New results and garbage take whatever memory a premature free released.
    for _ in range(20):
        biot_savart(*batch)
        np.full(len(expected["coeffs"]), 7 + 7j)
    assert np.array_equal(coeffs, expected["coeffs"])
    assert np.array_equal(rows, expected["exponents"][1:])
    assert np.array_equal(shapes, expected["shapes"])


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's quarantine holds freed memory")
def test_repeated_calls_do_not_grow_the_resident_set():
    # Every call returns about 2200 terms (45 kB) from list arguments, which
    # are converted into temporary arrays: a leak of the results, even of the
    # exponents alone, or of the copies would add more than the bound.
    exponents, coeffs, shapes = flat_batch.pack_batch(*random_batch(7, 1, 8, 1), 1)
    arguments = exponents.tolist(), coeffs.tolist(), shapes.tolist()
    per_call = sum(array.nbytes for array in biot_savart(*arguments).values())
    calls = 600
    for _ in range(50):
        biot_savart(*arguments)
    gc.collect()
    before = resident_bytes()
    for _ in range(calls):
        result = biot_savart(*arguments)
        del result
    gc.collect()
    growth = resident_bytes() - before
    assert growth < per_call * calls / 8, "resident set grew by %d bytes" % growth
