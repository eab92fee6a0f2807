"""The flat series batch through biot_savart_c_from_flat_numpy: small batches
whose field is known exactly, and how the counts place each series."""

import numpy as np
import pytest

from zel_field import batch as flat_batch
from conftest import UNIT_COEFFS, UNIT_EXPONENTS, UNIT_SHAPES, as_batch, biot_savart

# name, (exponents, coeffs, shapes) in, (result shapes, exponent rows, coeffs) out.
EXACT_CASES = [
    ("one source, one field point",
     (UNIT_EXPONENTS, UNIT_COEFFS, UNIT_SHAPES),
     ([1, 0, 1, 0], [[0]], [1e-7])),
    ("source and dl given twice combine into one term",
     ([0, 0, 0], [1, 1, 1], [2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0]),
     ([1, 0, 1, 0], [[0]], [2e-7])),
    ("no field points",
     ([0], [1], [1, 1, 0, 1, 0, 0, 0, 0, 0, 1]),
     ([0], np.zeros((0, 1)), [])),
    ("no source points",
     ([0, 0], [1, 2], [0, 0, 2, 1, 1, 0, 0, 0, 1, 0]),
     ([2, 0, 0, 0, 0, 0, 0], np.zeros((0, 1)), [])),
    # The field point sits on source 0, which therefore contributes nothing.
    ("field point on a source point",
     ([0] * 4, [1, 1, 1, 1],
      [2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0]),
     ([1, 0, 1, 0], [[0]], [1e-7])),
    # A surplus dl vector is unpacked (its three terms shift where the field
    # point starts) and otherwise ignored.
    ("surplus dl vector",
     ([0] * 5, [1, 7, 7, 7, 1], [1, 2, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0]),
     ([1, 0, 1, 0], [[0]], [1e-7])),
]


@pytest.mark.parametrize("batch, expected", [c[1:] for c in EXACT_CASES],
                         ids=[c[0] for c in EXACT_CASES])
def test_exact_field(batch, expected):
    result = biot_savart(*as_batch(*batch))
    shapes, rows, coeffs = expected
    assert result["shapes"].tolist() == shapes
    assert result["exponents"].shape == np.shape(rows)
    assert result["exponents"].tolist() == np.asarray(rows).tolist()
    assert result["coeffs"].tolist() == [complex(c) for c in coeffs]


def test_series_coordinate_gives_the_expansion_of_inverse_square():
    # Dimension 2, field point (1 + u, 0, 0): B_y = 1e-7 / (1 + u)^2, whose
    # expansion about u = 0 starts 1 - 2u + 3u^2 - 4u^3.
    batch = ([0, 0, 0, 0, 1, 0], [1, 1, 1], [1, 1, 1, 2, 0, 0, 0, 0, 0, 1, 2, 0, 0])
    result = biot_savart(*as_batch(*batch))
    counts = result["shapes"].tolist()
    assert counts[0] == 1 and counts[1] == 0 and counts[3] == 0
    rows = result["exponents"]
    # Rows in term order: powers of variable 0 only, ascending from 0.
    assert rows.shape == (counts[2], 2)
    assert rows[:4].tolist() == [[0, 0], [1, 0], [2, 0], [3, 0]]
    assert np.all(rows[:, 1] == 0) and np.all(np.diff(rows[:, 0]) > 0)
    coeffs = result["coeffs"]
    assert np.allclose(coeffs[:4] / 1e-7, [1, -2, 3, -4], rtol=1e-12, atol=0)
    assert np.all(coeffs.imag == 0)


def test_entries_past_the_last_counted_term_are_not_read():
    exact = biot_savart(*as_batch(UNIT_EXPONENTS, UNIT_COEFFS, UNIT_SHAPES))
    padded = biot_savart(*as_batch(UNIT_EXPONENTS + [99, -5, 7], UNIT_COEFFS + [3 + 4j] * 3,
                                   UNIT_SHAPES + [5, 5, 5, 5]))
    for key in ("exponents", "coeffs", "shapes"):
        assert padded[key].tobytes() == exact[key].tobytes()


def test_unordered_input_series_are_accepted():
    # Field point x = u + 1 with its rows descending: the call is served.
    result = biot_savart(*as_batch([0, 1, 0], [1, 1, 1], [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 2, 0, 0]))
    assert result["shapes"][0] == 1
    assert result["shapes"].shape == (4,)
    assert len(result["coeffs"]) == result["shapes"][1:].sum()


def test_result_series_are_in_term_order_beyond_0_to_255():
    # Field point (2 + 0.1/u, 0.1 u^300, 0): the field holds exponents above
    # 255 and negative ones, whose term order is that of their little-endian
    # bytes (256 before 1, -1 after everything).
    fields = [({(0,): 2, (-1,): 0.1}, {(300,): 0.1}, {})]
    result = biot_savart(*flat_batch.pack_batch([({}, {}, {})], [({}, {}, {(0,): 1})], fields, 1))
    counts = result["shapes"][1:].tolist()
    rows = result["exponents"].tolist()
    assert counts[0] > 1 and counts[1] > 1 and counts[2] == 0
    assert result["exponents"].min() < 0 and result["exponents"].max() > 255
    start = 0
    for count in counts:
        keys = [flat_batch.term_order_key(row) for row in rows[start:start + count]]
        assert all(a < b for a, b in zip(keys, keys[1:]))
        start += count
