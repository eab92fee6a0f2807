"""Identities of the Series functions on random series in 1 to 6 variables at
orders 0 to 20, real and complex coefficients."""

from __future__ import annotations

import numpy as np
import pytest

import zel_field
from conftest import KINDS, random_series
from zel_field.series_array import Series

pytestmark = pytest.mark.timeout(120)


def close(a: Series, b: Series, tol: float = 1e-11) -> None:
    ca, cb = np.asarray(a.coefficients), np.asarray(b.coefficients)
    assert ca.shape == cb.shape
    err = np.max(np.abs(ca - cb)) if ca.size else 0.0
    assert err <= tol * max(1.0, float(np.max(np.abs(cb)))), err


def top_zero(s: Series) -> Series:
    """s with the terms of the top degree set to 0."""
    c = np.array(s.coefficients)
    c[..., np.asarray(s.exponents).sum(axis=1) == s.order] = 0
    return Series(c, s.nvars, s.order, s.names)


@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("nvars,order", KINDS)
def test_function_identities(rng: np.random.Generator, nvars: int, order: int, dtype: type) -> None:
    s = random_series(rng, nvars, order, (4,), dtype, constant=1.3)
    close(np.exp(np.log(s)), s)
    close(np.log(np.exp(s)), s)
    close(np.sin(s) ** 2 + np.cos(s) ** 2, s * 0 + 1)
    close(np.cosh(s) ** 2 - np.sinh(s) ** 2, s * 0 + 1, 1e-10)
    close(np.tan(s), np.sin(s) / np.cos(s), 1e-10)
    close(np.tanh(s), np.sinh(s) / np.cosh(s), 1e-10)
    close(np.sqrt(s) * np.sqrt(s), s)
    close((s**2.7) ** (1 / 2.7), s, 1e-10)
    close(s ** (-3), 1 / (s * s * s), 1e-10)
    close(s / s, s * 0 + 1)
    small = s - 1.3 + 0.4
    close(np.sin(np.arcsin(small)), small, 1e-10)
    close(np.cos(np.arccos(small)), small, 1e-10)
    close(np.tan(np.arctan(small)), small, 1e-10)
    close(np.arcsin(small) + np.arccos(small), small * 0 + np.pi / 2)
    if dtype is float:
        close(np.arctan2(np.sin(small), np.cos(small)), small, 1e-10)
        close(np.hypot(3 * s, 4 * s), 5 * s)


@pytest.mark.parametrize("dtype", [float, complex])
@pytest.mark.parametrize("nvars,order", [k for k in KINDS if k[0] >= 1])
def test_calculus_identities(rng: np.random.Generator, nvars: int, order: int, dtype: type) -> None:
    s = random_series(rng, nvars, order, (3,), dtype)
    x = zel_field.variables(nvars, order, dtype=dtype)
    for k in range(nvars):
        close(s.integrate(k).derivative(k), top_zero(s))
        # The product rule, below the top degree that the truncation drops.
        t = random_series(rng, nvars, order, (3,), dtype)
        close(top_zero((s * t).derivative(k)), top_zero(s.derivative(k) * t + s * t.derivative(k)))
    if order:
        close(s.compose(list(x)), s)
    g = s.gradient()
    assert g.shape == (3, nvars)
    if nvars:
        close(g[..., 0], s.derivative(0))


@pytest.mark.parametrize("nvars,order", [(2, 6), (3, 4)])
def test_evaluate_and_compose_of_polynomials(
    rng: np.random.Generator, nvars: int, order: int
) -> None:
    # p of degree 2 composed with affine maps: exact at this order.
    big = zel_field.variables(nvars, order)
    c = np.array(random_series(rng, nvars, order, (2,)).coefficients)
    c[:, np.asarray(big[0].exponents).sum(axis=1) > 2] = 0
    p = Series(c, nvars, order)
    m = rng.uniform(-1, 1, (nvars, nvars))
    shift = rng.uniform(-0.5, 0.5, nvars)
    g = [shift[i] + sum(m[i, j] * big[j] for j in range(nvars)) for i in range(nvars)]
    q = p.compose(g)
    pts = rng.uniform(-0.3, 0.3, (5, nvars))
    mapped = shift + pts @ m.T
    want = p.evaluate(mapped)
    got = q.evaluate(pts)
    assert got.shape == (5, 2)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    # evaluate against a direct sum over the monomials.
    direct = np.array(
        [
            [
                sum(
                    complex(cf) * np.prod(pt ** np.asarray(e))
                    for cf, e in zip(p.coefficients[i], p.exponents)
                )
                for i in range(2)
            ]
            for pt in pts
        ]
    ).real
    np.testing.assert_allclose(p.evaluate(pts), direct, rtol=1e-12, atol=1e-14)


def test_same_bits_in_any_array_position(rng: np.random.Generator) -> None:
    s = random_series(rng, 3, 8, (21,), constant=0.7)
    whole = np.exp(s) * np.arctan(s)
    for i in (0, 7, 8, 20):
        part = np.exp(s[i]) * np.arctan(s[i])
        assert np.array_equal(np.asarray(whole[i].coefficients), np.asarray(part.coefficients))


def test_same_bits_on_any_thread_count(rng: np.random.Generator) -> None:
    # More threads than cores, against one thread.
    s = random_series(rng, 3, 10, (203,), constant=0.6)
    t = random_series(rng, 3, 10, (203,), constant=1.4)
    results = []
    for threads in (1, 3, 16):
        with zel_field.omp_threads(threads):
            results.append([np.asarray(f.coefficients) for f in (s * t, s / t, np.sin(s))])
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)
