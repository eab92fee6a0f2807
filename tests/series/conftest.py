"""Shared helpers of the Series tests: random well-conditioned series."""

from __future__ import annotations

import numpy as np
import pytest

from zel_field.series_array import Series

# (nvars, order) pairs from 1 to 6 variables and orders 0 to 20, kept to
# product tables of modest size.
KINDS = [(1, 0), (1, 20), (2, 1), (2, 20), (3, 12), (4, 8), (5, 6), (6, 5)]


def random_series(
    rng: np.random.Generator,
    nvars: int,
    order: int,
    shape: tuple[int, ...] = (),
    dtype: type = float,
    constant: complex = 1.0,
    scale: float = 0.4,
) -> Series:
    """Random series about `constant`, terms of degree d of size scale^d."""
    b = Series.full(np.zeros(shape), nvars, order, dtype=dtype)
    c = np.array(b.coefficients)
    degree = np.asarray(b.exponents).sum(axis=1)
    c = rng.uniform(-1, 1, c.shape) * scale**degree
    if dtype is complex:
        c = c + 1j * rng.uniform(-1, 1, c.shape) * scale**degree
    c[..., 0] = constant + 0.1 * rng.uniform(-1, 1, shape)
    return Series(c, nvars, order)


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(20261217)
