"""Each function against independent references: SymPy's Taylor
coefficients for a table of expressions, and daceypy (DACE) evaluating the
same expressions in its DA arithmetic, agreeing to round-off."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
import sympy as sp

import zel_field

pytestmark = pytest.mark.timeout(300)

X, Y, T = sp.symbols("x y t")
R = sp.Rational
# name: (SymPy expression, the same on Series); x, y the two variables.
TABLE: dict[str, tuple[Any, Callable[[Any, Any], Any]]] = {
    "mul": ((R(1, 2) + X) * (R(1, 3) - Y + X * Y), lambda x, y: (0.5 + x) * (1 / 3 - y + x * y)),
    "div": ((1 + X) / (R(3, 2) + X - 2 * Y), lambda x, y: (1 + x) / (1.5 + x - 2 * y)),
    "reciprocal": (1 / (R(3, 2) + X + Y), lambda x, y: np.reciprocal(1.5 + x + y)),
    "exp": (sp.exp(R(1, 3) + X - Y / 2), lambda x, y: np.exp(1 / 3 + x - y / 2)),
    "log": (sp.log(2 + X - Y), lambda x, y: np.log(2 + x - y)),
    "sqrt": (sp.sqrt(3 + X + X * Y), lambda x, y: np.sqrt(3 + x + x * y)),
    "power": ((R(6, 5) + X + Y) ** R(5, 2), lambda x, y: (1.2 + x + y) ** 2.5),
    "negative power": ((R(6, 5) + X) ** R(-3, 2), lambda x, y: (1.2 + x) ** -1.5),
    "sin": (sp.sin(R(1, 2) + X + Y), lambda x, y: np.sin(0.5 + x + y)),
    "cos": (sp.cos(R(1, 2) + X - Y), lambda x, y: np.cos(0.5 + x - y)),
    "tan": (sp.tan(R(3, 10) + X - Y), lambda x, y: np.tan(0.3 + x - y)),
    "sinh": (sp.sinh(R(1, 2) + X * Y + Y), lambda x, y: np.sinh(0.5 + x * y + y)),
    "cosh": (sp.cosh(R(1, 2) + X), lambda x, y: np.cosh(0.5 + x)),
    "tanh": (sp.tanh(R(1, 5) + X + 2 * Y), lambda x, y: np.tanh(0.2 + x + 2 * y)),
    "arcsin": (sp.asin(R(1, 3) + X / 2 + Y / 3), lambda x, y: np.arcsin(1 / 3 + x / 2 + y / 3)),
    "arccos": (sp.acos(R(1, 3) + X / 2 - Y), lambda x, y: np.arccos(1 / 3 + x / 2 - y)),
    "arctan": (sp.atan(R(1, 2) + X + Y), lambda x, y: np.arctan(0.5 + x + y)),
    "arctan2": (sp.atan((R(1, 2) + Y) / (2 + X)), lambda x, y: np.arctan2(0.5 + y, 2 + x)),
    "hypot": (sp.sqrt((2 + X) ** 2 + (1 + Y) ** 2), lambda x, y: np.hypot(2 + x, 1 + y)),
    "complex log": (sp.log(1 + 2 * sp.I + X - Y), lambda x, y: np.log((1 + 2j) + x - y)),
    "complex sqrt": (sp.sqrt(-1 + X + Y), lambda x, y: np.sqrt(-1 + 0j + x + y)),
    "complex power": ((2 + X) ** (R(1, 2) + sp.I), lambda x, y: (2 + x) ** (0.5 + 1j)),
    "complex arcsin": (sp.asin(2 + sp.I + X), lambda x, y: np.arcsin((2 + 1j) + x)),
    "complex arctan": (sp.atan(sp.I / 2 + X * Y + Y), lambda x, y: np.arctan(0.5j + x * y + y)),
    "complex exp": (sp.exp(sp.I * (X + 2 * Y)), lambda x, y: np.exp(1j * (x + 2 * y))),
}
ORDER = 5


def taylor(expr: Any, order: int) -> dict[tuple[int, int], complex]:
    """The Taylor coefficients of expr(x, y) at 0 to total degree `order`."""
    scaled = expr.subs({X: T * X, Y: T * Y}, simultaneous=True)
    poly = sp.expand(sp.series(scaled, T, 0, order + 1).removeO().subs(T, 1))
    out: dict[tuple[int, int], complex] = {}
    for (i, j), c in sp.Poly(poly, X, Y).terms():
        out[(i, j)] = complex(sp.N(c, 30))
    return out


@pytest.mark.parametrize("name", list(TABLE))
def test_against_sympy(name: str) -> None:
    expr, fn = TABLE[name]
    x, y = zel_field.variables(2, ORDER)
    got = fn(x, y)
    want = taylor(expr, ORDER)
    scale = max(abs(v) for v in want.values())
    for e in got.exponents:
        key = (int(e[0]), int(e[1]))
        assert abs(got.coeff(key) - want.get(key, 0)) <= 1e-13 * scale, (key, got.coeff(key))


# The same expressions in daceypy, three variables at order 8.
DA_TABLE: dict[str, tuple[Callable[..., Any], Callable[..., Any]]] = {
    "mul div": (lambda x, y, z: (0.5 + x) * (1.2 - y * z) / (1.5 + x + z),) * 2,
    "exp": (
        lambda x, y, z: np.exp(0.3 + x - y + z / 2),
        lambda x, y, z: (0.3 + x - y + z / 2).exp(),
    ),
    "log": (lambda x, y, z: np.log(2 + x + y * z), lambda x, y, z: (2 + x + y * z).log()),
    "sqrt": (lambda x, y, z: np.sqrt(3 + x - z), lambda x, y, z: (3 + x - z).sqrt()),
    "power": (lambda x, y, z: (1.2 + x + y) ** 2.5, lambda x, y, z: (1.2 + x + y) ** 2.5),
    "sin": (lambda x, y, z: np.sin(0.5 + x * y + z), lambda x, y, z: (0.5 + x * y + z).sin()),
    "cos": (lambda x, y, z: np.cos(0.5 + x + z), lambda x, y, z: (0.5 + x + z).cos()),
    "tan": (lambda x, y, z: np.tan(0.3 + x - y), lambda x, y, z: (0.3 + x - y).tan()),
    "sinh": (lambda x, y, z: np.sinh(0.5 + y + z), lambda x, y, z: (0.5 + y + z).sinh()),
    "cosh": (lambda x, y, z: np.cosh(0.5 + x), lambda x, y, z: (0.5 + x).cosh()),
    "tanh": (lambda x, y, z: np.tanh(0.2 + x + z), lambda x, y, z: (0.2 + x + z).tanh()),
    "arcsin": (lambda x, y, z: np.arcsin(0.3 + x / 2), lambda x, y, z: (0.3 + x / 2).asin()),
    "arccos": (lambda x, y, z: np.arccos(0.3 + y / 2), lambda x, y, z: (0.3 + y / 2).acos()),
    "arctan": (lambda x, y, z: np.arctan(0.5 + x + y), lambda x, y, z: (0.5 + x + y).atan()),
    "arctan2": (
        lambda x, y, z: np.arctan2(0.5 + y, 2 + x * z),
        lambda x, y, z: (0.5 + y).atan2(2 + x * z),
    ),
    "hypot": (
        lambda x, y, z: np.hypot(2 + x, 1 + y * z),
        lambda x, y, z: (2 + x).hypot(1 + y * z),
    ),
}


@pytest.mark.parametrize("name", list(DA_TABLE))
def test_against_daceypy(name: str) -> None:
    daceypy = pytest.importorskip("daceypy")
    da = daceypy.DA
    order = 8
    da.init(order, 3)
    ours, theirs = DA_TABLE[name]
    s = ours(*zel_field.variables(3, order))
    d = theirs(da(1), da(2), da(3))
    scale = float(np.max(np.abs(np.asarray(s.coefficients))))
    for e in s.exponents:
        want = d.getCoefficient([int(v) for v in e])
        assert abs(s.coeff(tuple(e)) - want) <= 1e-13 * scale, (tuple(e), s.coeff(tuple(e)), want)


def test_compose_and_derivatives_against_sympy() -> None:
    # f(g1, g2) with g nonconstant series, and partial derivatives of f.
    x, y = zel_field.variables(2, ORDER)
    f = np.exp(0.2 + x) * np.cos(y)
    g1, g2 = np.sin(x + y), x - y * y
    got = f.truncate(ORDER).compose([g1, g2])
    f_expr = sp.exp(R(1, 5) + X) * sp.cos(Y)
    want = taylor(f_expr.subs({X: sp.sin(X + Y), Y: X - Y * Y}, simultaneous=True), ORDER)
    for e in got.exponents:
        key = (int(e[0]), int(e[1]))
        assert abs(got.coeff(key) - want.get(key, 0)) < 1e-13, key
    for e in [(0, 0), (1, 0), (2, 3), (0, 4)]:
        d = sp.diff(f_expr, X, e[0], Y, e[1]).subs({X: 0, Y: 0})
        assert abs(f.partial(e) - float(d)) < 1e-12 * max(1.0, abs(float(d)))


def test_series_of_one_variable_against_mpmath() -> None:
    mpmath = pytest.importorskip("mpmath")
    mpmath.mp.dps = 30
    (x,) = zel_field.variables(1, 20)
    for fn, ref in [
        (lambda s: np.arctan(0.4 + s), lambda t: mpmath.atan(0.4 + t)),
        (lambda s: np.tan(0.4 + s), lambda t: mpmath.tan(0.4 + t)),
        (lambda s: (1.5 + s) ** 0.3, lambda t: (1.5 + t) ** 0.3),
    ]:
        got = np.asarray(fn(x).coefficients)
        want = [complex(c) for c in mpmath.taylor(ref, 0, 20)]
        np.testing.assert_allclose(got, np.real(want), rtol=1e-12, atol=1e-14)
