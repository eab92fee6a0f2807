"""The flat series batch in the package: term order, sorting for the caller,
packing and unpacking, and the batch that reaches the module."""

import numpy as np
import pytest

import zel_c_backend
import zel_field

# The module's truncated kernel, replaced by stand-ins below.
TRUNCATED_KERNEL = "biot_savart_truncated_from_flat_numpy"


def test_term_order_is_the_order_of_the_little_endian_byte_strings():
    rng = np.random.default_rng(5)
    values = np.array([0, 1, 2, 255, 256, 257, 512, -1, -2, -256, 2**31 - 1, -(2**31)])
    for dimension in (1, 2, 3):
        rows = rng.choice(values, size=(200, dimension)).astype(np.int32)
        order = zel_field.term_order(rows)
        keys = [zel_field.term_order_key(row.tolist()) for row in rows]
        assert [keys[i] for i in order] == sorted(keys)


def test_term_order_sorts_within_groups_and_keeps_equal_rows_stable():
    rows = np.array([[3], [1], [1], [0], [2]], dtype=np.int32)
    groups = np.array([1, 1, 0, 0, 1])
    assert zel_field.term_order(rows, groups).tolist() == [3, 2, 1, 4, 0]
    assert zel_field.term_order(np.array([[1], [1], [1]])).tolist() == [0, 1, 2]


def shuffled_within_series(exponents, coeffs, shapes, seed):
    """The batch with the terms of every series in a random order."""
    rng = np.random.default_rng(seed)
    counts = shapes[4:]
    starts = np.concatenate(([0], np.cumsum(counts)))
    order = np.concatenate([start + rng.permutation(count) for start, count in zip(starts, counts)])
    return exponents[order], coeffs[order], shapes


def random_series(rng, n_terms, dimension):
    rows = {tuple(int(v) for v in rng.integers(0, 300, dimension)) for _ in range(n_terms)}
    return {row: complex(rng.normal(), rng.normal()) for row in rows}


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_check_batch_sorts_every_series_and_the_module_agrees_with_the_sorted_batch(seed):
    # Exponents up to 300: numeric order and term order differ, so a sort by
    # value would give another, wrong order.
    # Only the dl vectors have many terms: they do not enter |r|^-1, which
    # keeps the kernel's work small.
    rng = np.random.default_rng(seed)
    dimension = 2

    def point(offset, n_terms):
        return tuple(
            {**random_series(rng, n_terms, dimension), (0, 0): complex(offset + c, 0)}
            for c in rng.uniform(-1, 1, 3)
        )

    sources = [point(0.0, 0) for _ in range(3)]
    dls = [point(0.0, 6) for _ in range(3)]
    fields = [point(3.0, 0) for _ in range(2)]
    packed = zel_field.pack_batch(sources, dls, fields, dimension)
    for row_block, count in zip(np.split(packed[0], np.cumsum(packed[2][4:])[:-1]), packed[2][4:]):
        keys = [zel_field.term_order_key(r.tolist()) for r in row_block]
        assert keys == sorted(keys) and len(set(keys)) == count
    shuffled = shuffled_within_series(*packed, seed)
    checked = zel_field.check_batch(*shuffled)
    for a, b in zip(checked, packed):
        assert a.tobytes() == b.tobytes() and a.dtype == b.dtype and a.shape == b.shape
    expected = zel_c_backend.biot_savart_c_from_flat_numpy(*packed)
    got = zel_field.run_batch(*shuffled)
    assert all(got[k].tobytes() == expected[k].tobytes() for k in ("exponents", "coeffs", "shapes"))


def test_check_batch_accepts_lossless_forms_and_returns_the_module_types():
    exponents, coeffs, shapes = zel_field.check_batch(
        [0.0, 0.0], [1, 1.0], np.array([1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0], dtype=np.int64)
    )
    assert exponents.dtype == np.int32 and exponents.shape == (2, 1)
    assert coeffs.dtype == np.complex128 and shapes.dtype == np.int32
    result = zel_c_backend.biot_savart_c_from_flat_numpy(exponents, coeffs, shapes)
    assert zel_field.unpack_result(result) == [({}, {(0,): 1e-7 + 0j}, {})]


def test_pack_and_unpack_round_trip_through_the_module():
    # The worked batch: dl = (0, 0, 1) at the origin, field point (1, 0, 0).
    packed = zel_field.pack_batch([({}, {}, {})], [({}, {}, {(0,): 1})], [({(0,): 1}, {}, {})], 1)
    assert packed[2].tolist() == [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0]
    assert packed[0].tolist() == [[0], [0]]
    assert zel_field.unpack_result(zel_field.run_batch(*packed)) == [({}, {(0,): 1e-7 + 0j}, {})]


def test_evaluate_of_a_dict_series_broadcasts():
    series = {(0, 0): 1.0, (1, 0): 2.0, (0, 2): 3.0}
    x, y = np.array([0.0, 1.0, 2.0]), np.array([[1.0], [-1.0]])
    assert np.allclose(zel_field.evaluate(series, [x, y]), 1 + 2 * x + 3 * y**2)


def test_run_batch_hands_the_checked_batch_order_and_progress_to_the_truncated_kernel(monkeypatch):
    # A stand-in for the truncated kernel records what it is given.
    seen = {}

    def stand_in(exponents, coeffs, shapes, order, progress):
        seen.update(
            exponents=exponents, coeffs=coeffs, shapes=shapes, order=order, progress=progress
        )
        return zel_c_backend.biot_savart_c_from_flat_numpy(exponents, coeffs, shapes)

    monkeypatch.setattr(zel_c_backend, TRUNCATED_KERNEL, stand_in)
    packed = zel_field.pack_batch(
        [({}, {}, {})], [({}, {}, {(0,): 1, (1,): 2})], [({(0,): 1}, {}, {})], 1
    )
    unsorted = (packed[0][[1, 0, 2]], packed[1][[1, 0, 2]], packed[2].astype(np.int64))

    def report(done, total):
        pass

    result = zel_field.run_batch(*unsorted, order=np.int64(4), progress=report)
    assert type(seen["order"]) is int and seen["order"] == 4 and seen["progress"] is report
    assert seen["exponents"].dtype == np.int32 and seen["exponents"].tolist() == [[0], [1], [0]]
    assert seen["coeffs"].tolist() == [1, 2, 1] and seen["shapes"].dtype == np.int32
    assert zel_field.unpack_result(result) == [({}, {(0,): 1e-7 + 0j, (1,): 2e-7 + 0j}, {})]


def test_field_runs_the_truncated_kernel_with_the_threads_asked_for(monkeypatch):
    import ctypes

    gomp = ctypes.CDLL("libgomp.so.1")
    seen = []

    def stand_in(exponents, coeffs, shapes, order, progress):
        seen.append((order, gomp.omp_get_max_threads()))
        return zel_c_backend.biot_savart_c_from_flat_numpy(exponents, coeffs, shapes)

    monkeypatch.setattr(zel_c_backend, TRUNCATED_KERNEL, stand_in)
    before = gomp.omp_get_max_threads()
    result = zel_field.field(
        [[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], ("x",), order=3, threads=before + 1
    )
    assert seen == [(3, before + 1)] and result.order == 3
    assert gomp.omp_get_max_threads() == before
