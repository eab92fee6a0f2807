"""The truncated kernel against the same Biot-Savart sum written in
daceypy's differential algebra (DACE): for seeded random current elements
and field points, with the field points moving along x, y, z and a subset
of the sources moving along a random direction, every coefficient of every
field component up to the order agrees to round-off, and neither side has a
term the other lacks.

    PYTHONPATH=build/python .venv/bin/python tests/peers/test_daceypy.py

prints the largest differences."""

import numpy as np
import pytest
from daceypy import DA

import zel_field

# The truncation orders compared, in four variables.
ORDERS = (7, 11)
MU_0_4PI = 1e-7


def configuration(seed):
    """Seeded sources (m), dls (A m), field points (m), the direction of the
    moving sources and their indices."""
    rng = np.random.default_rng(seed)
    n_sources = int(rng.integers(3, 9))
    sources = rng.uniform(-0.1, 0.1, (n_sources, 3))
    dls = rng.uniform(-1.0, 1.0, (n_sources, 3))
    points = rng.uniform(-0.1, 0.1, (3, 3)) + rng.choice([-1, 1], 3) * 0.15
    direction = rng.normal(size=3)
    direction /= np.linalg.norm(direction)
    moving = sorted(rng.choice(n_sources, size=int(rng.integers(1, n_sources)), replace=False))
    return sources, dls, points, direction, [int(i) for i in moving]


def da_field(sources, dls, point, direction, moving):
    """B at `point` + (t1, t2, t3) with the sources `moving` displaced by t4
    * direction: three DA objects in 4 variables, of the order DA.init set."""
    t = [DA(k + 1) for k in range(4)]
    total = [DA(0.0), DA(0.0), DA(0.0)]
    for j, (source, dl) in enumerate(zip(sources, dls)):
        shift = [t[3] * float(c) for c in direction] if j in moving else [DA(0.0)] * 3
        r = [point[c] + t[c] - source[c] - shift[c] for c in range(3)]
        inv_r3 = (r[0] * r[0] + r[1] * r[1] + r[2] * r[2]).isrt() ** 3
        cross = [
            dl[1] * r[2] - dl[2] * r[1],
            dl[2] * r[0] - dl[0] * r[2],
            dl[0] * r[1] - dl[1] * r[0],
        ]
        total = [total[c] + cross[c] * inv_r3 for c in range(3)]
    return [MU_0_4PI * b for b in total]


def da_terms(da):
    """The DA object's terms as {exponent tuple: coefficient}."""
    return {tuple(int(e) for e in m.m_jj[:4]): float(m.m_coeff.value) for m in da.getMonomials()}


def differences(seed, order):
    """Compare the two for the configuration of `seed`: the largest
    difference of a coefficient of degree k relative to the largest
    coefficient of degree k at its field point (any component), and the
    number of terms that one side has and the other lacks beyond round-off."""
    sources, dls, points, direction, moving = configuration(seed)
    variables = ("x", "y", "z", zel_field.Variable(direction, moves="sources", sources=moving))
    field = zel_field.field(sources, dls, points, variables, order=order)
    DA.init(order, 4)
    largest, unmatched = 0.0, 0
    for i, point in enumerate(points):
        ours = [field[i, k].as_dict() for k in range(3)]
        assert all(c.imag == 0 for series in ours for c in series.values())
        theirs = [da_terms(da) for da in da_field(sources, dls, point, direction, moving)]
        scale = [0.0] * (order + 1)
        for series in theirs:
            for row, c in series.items():
                scale[sum(row)] = max(scale[sum(row)], abs(c))
        for mine, other in zip(ours, theirs):
            for row in set(mine) | set(other):
                difference = abs(mine.get(row, 0).real - other.get(row, 0.0)) / scale[sum(row)]
                largest = max(largest, difference)
                # A term on one side only must be round-off on the other.
                unmatched += (row in mine) != (row in other) and difference > 1e-14
    return largest, unmatched


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("seed", range(10))
def test_truncated_kernel_coefficients_are_the_da_biot_savart_sum(seed, order):
    largest, unmatched = differences(seed, order)
    assert largest < 2e-14 and unmatched == 0, (largest, unmatched)


if __name__ == "__main__":
    for order in ORDERS:
        for seed in range(10):
            largest, unmatched = differences(seed, order)
            print(
                "order %d, seed %d: largest difference %.2e of the largest coefficient of its "
                "degree, %d unmatched terms" % (order, seed, largest, unmatched)
            )
