"""The field series against plain numbers: evaluated at a displacement, the
series of biot_savart_c_from_flat_numpy agree with the direct Biot-Savart sum
(NumPy) at the displaced point."""

import math

import numpy as np
import pytest

from zel_field import batch as flat_batch
from conftest import biot_savart, random_batch
from zel_field.geometry import loop as loop_elements


def direct_field(points, sources, dls):
    """Biot-Savart sum 1e-7 * sum dl x r / |r|^3 at each of `points` (M x 3);
    dl vectors may be complex."""
    r = points[:, None, :] - sources[None, :, :]
    inv_r3 = np.sum(r * r, axis=2) ** -1.5
    return 1e-7 * np.sum(np.cross(dls[None, :, :], r) * inv_r3[:, :, None], axis=1)


def evaluate_points(points, at):
    """The (x, y, z) triples of series as an M x 3 array of numbers at `at`."""
    return np.array([[flat_batch.evaluate(series, at) for series in point] for point in points])


def field_series(sources, dls, fields, dimension):
    return flat_batch.unpack_result(biot_savart(*flat_batch.pack_batch(sources, dls, fields, dimension)))


@pytest.mark.parametrize("displacement", [-0.006, 0.002, 0.008])
def test_loop_field_series_matches_the_direct_sum_at_the_displaced_point(displacement):
    radius, current, n = 0.2, 3.0, 12
    midpoints, dls = loop_elements(radius, current, n)
    starts = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.1], [0.08, 0.02, 0.06]])
    directions = np.array([[0.0, 0.0, 1.0], [0.6, 0.0, 0.8], [-1.0, 2.0, 0.5]])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    fields = [tuple(flat_batch.affine(p, {0: d}, 1) for p, d in zip(start, direction))
              for start, direction in zip(starts, directions)]
    series = field_series([tuple(flat_batch.constant(v, 1) for v in p) for p in midpoints],
                          [tuple(flat_batch.constant(v, 1) for v in d) for d in dls], fields, 1)
    from_series = evaluate_points(series, [displacement])
    direct = direct_field(starts + displacement * directions, midpoints, dls)
    scale = np.linalg.norm(direct, axis=1, keepdims=True)
    assert np.all(np.abs(from_series.imag) == 0)
    assert np.all(np.abs(from_series.real - direct) <= 1e-12 * scale)


def test_centre_field_of_the_polygon_is_its_closed_form():
    # N chords of a circle of radius R, each current element at its chord's
    # midpoint: B_z(0) = 1e-7 N I 2R sin(pi/N) / (R cos(pi/N))^2.
    radius, current, n = 0.5, 2.0, 7
    midpoints, dls = loop_elements(radius, current, n)
    (bx, by, bz), = field_series([tuple(flat_batch.constant(v, 1) for v in p) for p in midpoints],
                                 [tuple(flat_batch.constant(v, 1) for v in d) for d in dls],
                                 [({}, {}, {})], 1)
    expected = 1e-7 * n * current * 2 * radius * math.sin(math.pi / n) / (radius * math.cos(math.pi / n))**2
    assert list(bz) == [(0,)]
    assert bz[(0,)] == pytest.approx(expected, rel=1e-14)
    assert all(abs(c) < 1e-20 for c in list(bx.values()) + list(by.values()))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_series_batch_matches_the_direct_sum(seed):
    # Sources and field points move with variable 0, dl vectors (complex)
    # with both variables.
    sources, dls, fields = random_batch(seed, 3, 3, 2)
    series = field_series(sources, dls, fields, 2)
    for at in ([0.0, 0.0], [0.01, -0.02], [-0.03, 0.05]):
        s, d, f = (evaluate_points(points, at) for points in (sources, dls, fields))
        direct = direct_field(f.real, s.real, d)
        scale = np.abs(direct).max()
        assert np.abs(evaluate_points(series, at) - direct).max() <= 1e-12 * scale
