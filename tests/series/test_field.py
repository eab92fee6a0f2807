"""The field with Series inputs: a coil tilted by an angle variable, its
radius and its current as variables, against central finite differences of
direct sums; the Taylor polynomial's error shrinks at the expected order;
the variables shorthand gives the same series."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

import zel_field
from zel_field import Series

pytestmark = pytest.mark.timeout(300)

A0, R0, I0, N, Z0 = 0.3, 0.05, 10.0, 36, 0.02
POINTS = np.array([[0.01, 0.005, 0.0], [0.0, -0.01, 0.045], [0.03, 0.02, 0.01]])


def coil(angle: Any, radius: Any, current: Any) -> tuple[Any, Any]:
    """Sources and dls of a polygon loop of the given radius, tilted about the
    x axis by `angle`, centred at (0, 0, Z0), carrying I0 (1 + current);
    numbers or Series alike."""
    phi = 2 * np.pi * np.arange(N + 1) / N
    c, s = np.cos(angle), np.sin(angle)
    if isinstance(angle, Series):
        x = radius * np.cos(phi)
        y = radius * np.sin(phi) * c
        z = radius * np.sin(phi) * s + Z0
        v = zel_field.stack([x, y, z], axis=-1)
    else:
        v = np.stack(
            [radius * np.cos(phi), radius * np.sin(phi) * c, radius * np.sin(phi) * s + Z0], axis=-1
        )
    return (v[1:] + v[:-1]) * 0.5, (v[1:] - v[:-1]) * (I0 * (1 + current))


def direct(angle: float, radius: float, current: float) -> np.ndarray:
    sources, dls = coil(angle, radius, current)
    return zel_field.direct_sum(POINTS, sources, dls)


@pytest.fixture(scope="module")
def field() -> Series:
    t, r, c = zel_field.variables(3, 4, names=("angle", "radius", "current"))
    sources, dls = coil(A0 + t, R0 + r, c)
    b = zel_field.field(sources, dls, POINTS)
    assert isinstance(b, Series)
    return b


def test_constant_and_shape(field: Series) -> None:
    assert field.shape == (3, 3) and field.dtype == np.float64 and field.order == 4
    assert field.names == ("angle", "radius", "current")
    want = direct(A0, R0, 0.0)
    np.testing.assert_allclose(field.constant(), want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


def test_derivatives_against_central_differences(field: Series) -> None:
    scale = np.max(np.abs(direct(A0, R0, 0.0)))
    steps = np.array([1e-3, 1e-3 * R0, 1e-3])
    base = np.array([A0, R0, 0.0])

    def at(shift: np.ndarray) -> np.ndarray:
        return direct(*(base + shift * steps))

    e = np.eye(3)
    for k in range(3):
        first = (at(e[k]) - at(-e[k])) / (2 * steps[k])
        second = (at(e[k]) - 2 * at(0 * e[k]) + at(-e[k])) / steps[k] ** 2
        idx1 = tuple(int(v) for v in e[k])
        idx2 = tuple(int(v) for v in 2 * e[k])
        np.testing.assert_allclose(field.partial(idx1), first, atol=1e-5 * scale / steps[k])
        np.testing.assert_allclose(field.partial(idx2), second, atol=1e-4 * scale / steps[k] ** 2)
    mixed = (at(e[0] + e[1]) - at(e[0] - e[1]) - at(e[1] - e[0]) + at(-e[0] - e[1])) / (
        4 * steps[0] * steps[1]
    )
    np.testing.assert_allclose(
        field.partial((1, 1, 0)), mixed, atol=1e-4 * scale / (steps[0] * steps[1])
    )
    # The field is linear in the current.
    np.testing.assert_allclose(field.partial((0, 0, 1)), field.constant(), rtol=1e-13)
    assert np.max(np.abs(field.coeff((0, 0, 2)))) < 1e-12 * scale


def test_error_shrinks_at_the_order(field: Series) -> None:
    errors = []
    for delta in (0.04, 0.02, 0.01):
        shift = np.array([delta, delta * R0, delta])
        got = field.evaluate(shift)
        errors.append(np.max(np.abs(got - direct(A0 + shift[0], R0 + shift[1], shift[2]))))
    # Error of a degree-4 polynomial ~ delta^5: about 32 per halving.
    assert errors[0] / errors[1] > 20 and errors[1] / errors[2] > 20, errors


def test_variables_shorthand_gives_the_same_series() -> None:
    sources, dls = zel_field.loop(0.05, 10.0, 24)
    dx, dy = zel_field.variables(2, 5, names=("dx", "dy"))
    moved = POINTS + zel_field.stack([dx, dy, 0], axis=-1)
    b = zel_field.field(sources, dls, moved)
    f = zel_field.field(sources, dls, POINTS, ("x", "y"), order=5)
    for i in range(3):
        for k in range(3):
            want = f[i, k].as_dict()
            got = b[i, k]
            for key, value in want.items():
                assert abs(got.coeff(key) - value) <= 1e-15 * abs(value) + 1e-30


def test_refusals() -> None:
    sources, dls = zel_field.loop(0.05, 10.0, 12)
    (x,) = zel_field.variables(1, 3)
    (u,) = zel_field.variables(1, 3, names=("u",))
    moved = POINTS + zel_field.stack([x, 0, 0], axis=-1)
    cases = [
        (lambda: zel_field.field(sources, dls, moved, ("x",)), "variables"),
        (lambda: zel_field.field(sources, dls, moved, order=None), "order is None"),
        (lambda: zel_field.field(sources, dls, moved, order=4), "above the order 3"),
        (lambda: zel_field.field(sources + 0 * u, dls, moved), "variables"),
        (lambda: zel_field.field(sources, dls, moved[0]), r"shape \(3,\)"),
        (lambda: zel_field.field(sources, dls[:3], moved), "one dl vector per source"),
        (lambda: zel_field.field(sources, dls, sources[:1] + 0 * x), "lies on sources"),
    ]
    for fn, message in cases:
        with pytest.raises(ValueError, match=message):
            fn()
    # A lower order truncates the inputs.
    low = zel_field.field(sources, dls, moved, order=2)
    assert isinstance(low, Series) and low.order == 2
