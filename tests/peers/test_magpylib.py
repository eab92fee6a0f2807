"""zel_field against magpylib's exact fields of circular loops and of
polylines: the project's loops of point elements (chords of the circle, one
element at each chord's midpoint) and polylines split into point elements
converge to them at second order in the element length, and the series of
a fine loop evaluated at displaced points give the exact field to within
the discretisation error.

    PYTHONPATH=build/python .venv/bin/python tests/peers/test_magpylib.py

prints the measured differences and convergence orders."""

import magpylib
import numpy as np
import pytest

import zel_field
from conftest import log_slope, points_near_loop, random_loop, segment_distance

LOOP_ELEMENTS = (64, 128, 256, 512, 1024)
POLYLINE_PIECES = (16, 32, 64, 128, 256)


def magpylib_circle(radius, current, centre, normal):
    """magpylib's circular loop of that radius, current, centre and normal
    (its own axis is z: rotated onto the normal)."""
    circle = magpylib.current.Circle(current=current, diameter=2 * radius, position=centre)
    z = np.array([0.0, 0.0, 1.0])
    axis = np.cross(z, normal)
    angle = np.arctan2(np.linalg.norm(axis), z @ normal)
    if np.linalg.norm(axis) > 1e-12:
        circle.rotate_from_rotvec(angle * axis / np.linalg.norm(axis), anchor=centre, degrees=False)
    elif z @ normal < 0:
        circle.rotate_from_rotvec((np.pi, 0.0, 0.0), anchor=centre, degrees=False)
    return circle


def relative_difference(got, exact):
    """The largest difference of two (n, 3) fields relative to the largest |B|."""
    return float(np.abs(got - exact).max() / np.linalg.norm(exact, axis=1).max())


def loop_differences(seed):
    """The differences of the project's loop field from magpylib's circle at
    the points of `seed`, for every count of LOOP_ELEMENTS."""
    radius, current, centre, normal = random_loop(seed)
    points = points_near_loop(seed, radius, centre, normal)
    exact = magpylib_circle(radius, current, centre, normal).getB(points)
    errors = []
    for n in LOOP_ELEMENTS:
        sources, dls = zel_field.loop(radius, current, n, centre=centre, normal=normal)
        got = zel_field.field(sources, dls, points).evaluate(np.zeros((1, 0)))[0]
        errors.append(relative_difference(got, exact))
    return errors


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_loop_of_point_elements_converges_to_the_circle_at_second_order(seed):
    errors = loop_differences(seed)
    assert all(a > b for a, b in zip(errors, errors[1:])), errors
    assert -2.05 < log_slope(LOOP_ELEMENTS, errors) < -1.95, errors
    # N^2 times the difference stays put: the constant of the documented 1/N^2.
    assert errors[-1] * LOOP_ELEMENTS[-1] ** 2 < 1.1 * errors[0] * LOOP_ELEMENTS[0] ** 2


def random_polyline(seed, n_vertices=6):
    """Seeded vertices (m) and current (A) of an open polyline."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(size=(n_vertices - 1, 3)) * 0.05
    vertices = np.concatenate([np.zeros((1, 3)), np.cumsum(steps, axis=0)])
    return vertices, rng.uniform(-20.0, 20.0)


def polyline_elements(vertices, current, pieces):
    """Every segment split into `pieces` equal pieces, each a point element
    at its midpoint carrying current times the piece."""
    t = (np.arange(pieces) + 0.5) / pieces
    sources, dls = [], []
    for start, end in zip(vertices[:-1], vertices[1:]):
        sources.append(start + t[:, None] * (end - start))
        dls.append(np.repeat([current * (end - start) / pieces], pieces, axis=0))
    return np.concatenate(sources), np.concatenate(dls)


def points_near_polyline(seed, vertices, n=24):
    """n seeded points around the polyline, at least 0.3 times the shortest
    segment from every segment."""
    rng = np.random.default_rng(seed + 2000)
    shortest = np.linalg.norm(np.diff(vertices, axis=0), axis=1).min()
    low, high = vertices.min(axis=0) - 0.05, vertices.max(axis=0) + 0.05
    candidates = rng.uniform(low, high, (40 * n, 3))
    near = np.min(
        [segment_distance(candidates, a, b) for a, b in zip(vertices[:-1], vertices[1:])], axis=0
    )
    return candidates[near >= 0.3 * shortest][:n]


def polyline_differences(seed):
    """The differences of the project's split polyline from magpylib's
    polyline at the points of `seed`, for every count of POLYLINE_PIECES."""
    vertices, current = random_polyline(seed)
    points = points_near_polyline(seed, vertices)
    assert len(points) == 24
    exact = magpylib.current.Polyline(current=current, vertices=vertices).getB(points)
    errors = []
    for pieces in POLYLINE_PIECES:
        sources, dls = polyline_elements(vertices, current, pieces)
        got = zel_field.field(sources, dls, points).evaluate(np.zeros((1, 0)))[0]
        errors.append(relative_difference(got, exact))
    return errors


@pytest.mark.parametrize("seed", [5, 6, 7, 8])
def test_polyline_of_point_elements_converges_to_the_exact_polyline_at_second_order(seed):
    errors = polyline_differences(seed)
    assert all(a > b for a, b in zip(errors, errors[1:])), errors
    assert -2.05 < log_slope(POLYLINE_PIECES, errors) < -1.95, errors


def series_difference(seed, order=14, elements=2048):
    """The series of a fine loop in dx, dy, dz (truncated at `order`) at
    displaced points against magpylib's circle there, and the direct sum of
    the same elements there against magpylib: both relative to the largest
    |B|. Displacements reach a fifth of the distance to the wire."""
    radius, current, centre, normal = random_loop(seed)
    points = points_near_loop(seed, radius, centre, normal, n=4)
    sources, dls = zel_field.loop(radius, current, elements, centre=centre, normal=normal)
    series = zel_field.field(sources, dls, points, ("x", "y", "z"), order=order)
    rng = np.random.default_rng(seed + 3000)
    reach = 0.2 * 0.3 * radius / np.sqrt(3)
    at = rng.uniform(-reach, reach, (16, 3))
    got = series.evaluate(at)  # (16, points, 3)
    circle = magpylib_circle(radius, current, centre, normal)
    exact = np.array([circle.getB(points + t) for t in at])
    direct = np.array([zel_field.direct_sum(points + t, sources, dls) for t in at])
    scale = np.linalg.norm(exact, axis=2).max()
    return (float(np.abs(got - exact).max() / scale), float(np.abs(direct - exact).max() / scale))


@pytest.mark.parametrize("seed", [9, 10])
def test_series_of_a_fine_loop_give_the_exact_field_at_displaced_points(seed):
    series, discretisation = series_difference(seed)
    # The truncation adds (1/5)^15, about 3e-11, to the 1/N^2 discretisation.
    assert series <= discretisation + 1e-9, (series, discretisation)
    assert discretisation < 1e-5


if __name__ == "__main__":
    for seed in (1, 2, 3, 4):
        errors = loop_differences(seed)
        print(
            "loop seed %d: N %s, differences %s, order %.3f"
            % (
                seed,
                LOOP_ELEMENTS,
                " ".join("%.2e" % e for e in errors),
                -log_slope(LOOP_ELEMENTS, errors),
            )
        )
    for seed in (5, 6, 7, 8):
        errors = polyline_differences(seed)
        print(
            "polyline seed %d: pieces %s, differences %s, order %.3f"
            % (
                seed,
                POLYLINE_PIECES,
                " ".join("%.2e" % e for e in errors),
                -log_slope(POLYLINE_PIECES, errors),
            )
        )
    for seed in (9, 10):
        print("series seed %d: series %.2e, direct sum %.2e" % ((seed,) + series_difference(seed)))
