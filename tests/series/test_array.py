"""The array part of Series (shapes, indexing, broadcasting, stacking,
reductions), reading (repr, as_dict, coefficients, the flat batch), and the
refusal of every input outside a function's domain or the type's rules."""

from __future__ import annotations

import numpy as np
import pytest

import zel_field
from conftest import random_series
from zel_field import Series
from zel_field.batch import check_batch

pytestmark = pytest.mark.timeout(60)


def coeffs(s: Series) -> np.ndarray:
    return np.asarray(s.coefficients)


def test_shapes_indexing_and_broadcasting(rng: np.random.Generator) -> None:
    s = random_series(rng, 2, 4, (3, 4))
    assert s.shape == (3, 4) and s.ndim == 2 and s.size == 12 and len(s) == 3
    assert s[1].shape == (4,) and s[1, 2].shape == () and s[..., 1].shape == (3,)
    assert s[:, ::2].shape == (3, 2) and s[None].shape == (1, 3, 4)
    assert np.array_equal(coeffs(s[1, 2]), coeffs(s)[1, 2])
    assert np.array_equal(coeffs(s[..., 1]), coeffs(s)[:, 1])
    mask = np.array([True, False, True])
    assert s[mask].shape == (2, 4)
    with pytest.raises(IndexError):
        s[0, 0, 0]
    assert s.reshape(4, 3).shape == (4, 3) and s.reshape((12,)).shape == (12,)
    assert [t.shape for t in s] == [(4,)] * 3
    # Broadcasting with numbers, NumPy arrays and other series.
    a = np.arange(4.0)
    assert np.array_equal((s + a).constant(), s.constant() + a)
    assert np.array_equal((a * s).constant(), a * s.constant())
    assert np.array_equal((s - a).constant(), s.constant() - a)
    assert np.array_equal((a - s).constant(), a - s.constant())
    t = random_series(rng, 2, 4, (4,))
    assert (s * t).shape == (3, 4)
    np.testing.assert_allclose(coeffs((s * t)[2, 1]), coeffs(s[2, 1] * t[1]), rtol=0, atol=0)
    assert (s + 1j).dtype == np.complex128
    # Reductions and stacks.
    assert np.allclose(coeffs(s.sum(axis=0)), coeffs(s).sum(axis=0))
    assert np.allclose(coeffs(s.sum()), coeffs(s).sum(axis=(0, 1)))
    assert np.allclose(coeffs(s.sum(axis=-1)), coeffs(s).sum(axis=1))
    st = zel_field.stack([s, s * 2], axis=-1)
    assert st.shape == (3, 4, 2)
    assert np.array_equal(coeffs(st[..., 1]), coeffs(s * 2))
    assert zel_field.concatenate([s, s], axis=1).shape == (3, 8)
    x = zel_field.variables(2, 4)[0]
    assert zel_field.stack([x, 0, 1.5]).shape == (3,)


def test_dot_and_cross(rng: np.random.Generator) -> None:
    u = random_series(rng, 2, 3, (5, 3))
    v = random_series(rng, 2, 3, (5, 3))
    w = zel_field.cross(u, v)
    assert w.shape == (5, 3)
    # u x v is orthogonal to u and v, |u x v|^2 = |u|^2 |v|^2 - (u.v)^2.
    assert np.max(np.abs(coeffs(zel_field.dot(w, u)))) < 1e-14
    lhs = zel_field.dot(w, w)
    rhs = zel_field.dot(u, u) * zel_field.dot(v, v) - zel_field.dot(u, v) ** 2
    np.testing.assert_allclose(coeffs(lhs), coeffs(rhs), atol=1e-13)
    # Against NumPy on the constant parts, with a plain array operand.
    a = np.array([0.3, -1.0, 2.0])
    np.testing.assert_allclose(zel_field.cross(u, a).constant(), np.cross(u.constant(), a))


def test_reading(rng: np.random.Generator) -> None:
    x, y = zel_field.variables(2, 3, names=("dx", "dy"))
    s = 2 + 3 * x - y * y
    assert s.as_dict() == {(0, 0): 2.0, (1, 0): 3.0, (0, 2): -1.0}
    assert repr(s) == "Series(2 + 3*dx - 1*dy**2; order 3 in dx, dy, float64)"
    assert "shape (2,)" in repr(zel_field.stack([s, x]))
    assert s.coeff((1, 0)) == 3.0 and s.partial((0, 2)) == -2.0
    assert s.derivatives()[(0, 2)] == -2.0
    assert s == Series.from_dict({(0, 0): 2, (1, 0): 3, (0, 2): -1}, 2, 3, names=("dx", "dy"))
    assert bool(s != s + x) and bool(np.all(zel_field.stack([s, s]) == s))
    assert s.names == ("dx", "dy") and s.order == 3 and s.nvars == 2 and s.ncoef == 10
    assert s.truncate(1).as_dict() == {(0, 0): 2.0, (1, 0): 3.0}
    np.testing.assert_allclose(s.evaluate([[0.5, 2.0]]), [2 + 1.5 - 4.0])
    assert s.evaluate(np.zeros((4, 5, 2))).shape == (4, 5)
    assert s.coefficient_norm() == 3.0 and s.coefficient_norm("sum") == 6.0
    with pytest.raises(ValueError, match="scalar"):
        zel_field.stack([s, s]).as_dict()


def test_flat_batch_round_trip(rng: np.random.Generator) -> None:
    s = random_series(rng, 3, 4, (2, 3), complex)
    rows, values, counts = s.to_terms()
    # The rows of each series are in the module's term order: check_batch keeps them.
    shapes = np.concatenate([[0, 0, 2, 3], counts]).astype(np.int32)
    checked = check_batch(rows, values, shapes)
    assert np.array_equal(checked[0], rows) and np.array_equal(checked[1], values)
    back = Series.from_terms(rows, values, counts, 3, 4, dtype=complex).reshape(2, 3)
    assert bool(np.all(back == s))


def test_refusals() -> None:
    x, y = zel_field.variables(2, 3)
    z = zel_field.variables(2, 3, dtype=complex)[0]
    with pytest.raises(TypeError, match="not of numbers"):
        np.asarray(x)
    with pytest.raises(TypeError, match="abs"):
        abs(x)
    with pytest.raises(TypeError, match="abs"):
        np.abs(x)
    with pytest.raises(TypeError):
        bool(x)
    cases = [
        (lambda: np.log(x), "log: the constant term of the series is 0.0; it must be > 0"),
        (lambda: np.log(x - 1), "must be > 0 .complex series"),
        (lambda: np.log(z), "log: the constant term of the series is 0j; it must be not 0"),
        (lambda: np.sqrt(x), "sqrt"),
        (lambda: x**0.5, "power"),
        (lambda: (x - 2) ** 0.5, "complex series"),
        (lambda: 1 / x, "reciprocal"),
        (lambda: y / x, "div: the constant term of the divisor is 0.0"),
        (lambda: x / 0, "division of a Series by zero"),
        (lambda: np.arcsin(x + 1), r"arcsin.*in \(-1, 1\)"),
        (lambda: np.arccos(x - 1.5), "arccos"),
        (lambda: np.arcsin(z + 1), "arcsin.*not \\+-1"),
        (lambda: np.arctan(z + 1j), "arctan"),
        (lambda: np.arctan2(y, x), "arctan2"),
        (lambda: np.hypot(x, y), "hypot"),
        (lambda: 0**x, "base is 0"),
        (lambda: x.truncate(4), "above the series' order"),
        (lambda: x.coeff((4, 0)), "above the order"),
        (lambda: x.coeff((1,)), "2 variables"),
        (lambda: x.coeff((-1, 0)), "at least 0"),
        (lambda: x + zel_field.variables(2, 4)[0], "order"),
        (lambda: x + zel_field.variables(2, 3, names=("a", "b"))[0], "variables"),
        (lambda: x.derivative(2), "2 variables"),
        (lambda: x.derivative("q"), "not one of"),
        (lambda: x.evaluate([1.0, 2.0, 3.0]), "points has shape"),
        (lambda: zel_field.variables(2, 3, dtype=np.float32), "dtype"),
        (lambda: zel_field.variables(-1, 3), "nvars"),
        (lambda: zel_field.variables(2, 1.5), "order"),
        (lambda: zel_field.variables(2, 3, names="xy"), "names"),
        (lambda: Series(np.zeros(3), 2, 3), "coefficients has shape"),
        (lambda: Series([np.nan] * 10, 2, 3), "not finite"),
        (lambda: zel_field.cross(zel_field.stack([x, y]), zel_field.stack([x, y])), "3-vectors"),
        (lambda: zel_field.stack([]), "empty"),
        (lambda: x.sum(axis=0), "out of range"),
        (lambda: zel_field.variables(6, 40), "more than 1048576 coefficients"),
        (lambda: zel_field.variables(6, 18)[0] * zel_field.variables(6, 18)[1], "entries"),
    ]
    for fn, message in cases:
        with pytest.raises(ValueError, match=message):
            fn()
    with pytest.raises(TypeError, match="real series"):
        np.arctan2(z + 1, z + 1)
    with pytest.raises(TypeError):
        x + "a"
    # The element outside the domain is named.
    s = zel_field.stack([x + 1, x - 1, x + 2])
    with pytest.raises(ValueError, match=r"series\[1\] is -1.0"):
        np.log(s)
