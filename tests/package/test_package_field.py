"""The field function against the direct Biot-Savart sum at displaced
points, its batch against the dict packer, threads, results, geometry."""

import ctypes
import math

import numpy as np
import pytest

import zel_c_backend
import zel_field
from conftest import random_elements, random_points
from zel_field import batch
from zel_field.compute import pack_field_batch


def result_bytes(field):
    return field.exponents.tobytes(), field.coeffs.tobytes(), field.shapes.tobytes()


def assert_matches_direct_sum(field, displaced, sources, dls, at, tolerance=1e-11):
    """field.evaluate(at) (k, d) against the direct sum at displaced(t) for
    every displacement t in `at`."""
    got = field.evaluate(at)
    for t, values in zip(at, got):
        direct = zel_field.direct_sum(*displaced(t, sources, dls))
        scale = np.abs(direct).max()
        assert np.abs(values - direct).max() <= tolerance * scale, t


def test_points_moving_along_axes_match_the_direct_sum():
    sources, dls = random_elements(1, 6)
    points = random_points(2, 3)
    field = zel_field.field(sources, dls, points, ("x", "z"), order=None)
    assert field.variables == ("dx", "dz") and len(field) == 3 and field.order is None
    at = np.array([[0.0, 0.0], [0.01, -0.02], [-0.015, 0.005]])

    def displaced(t, s, d):
        return points + np.array([t[0], 0.0, t[1]]), s, d

    assert_matches_direct_sum(field, displaced, sources, dls, at)


DIRECTION = np.array([0.3, -0.5, 0.8])


def sources_along_y(t, s):
    return s + np.array([0.0, t, 0.0])


def some_sources_along_z(t, s):
    s = s.copy()
    s[[1, 4, 5], 2] += t
    return s


# Variables (at most two: the untruncated kernel's cost grows fast with
# their number) and how each displaces the points or the sources.
MOVES = {
    "all sources and a direction of the points": (
        ("source y", zel_field.Variable(DIRECTION)),
        ("dsy", "t1"),
        lambda t, p, s: (p + t[1] * DIRECTION, sources_along_y(t[0], s)),
    ),
    "some sources": (
        (zel_field.Variable("z", moves="sources", sources=[1, 4, 5], name="lift"),),
        ("lift",),
        lambda t, p, s: (p, some_sources_along_z(t[0], s)),
    ),
}


@pytest.mark.parametrize("case", sorted(MOVES))
def test_sources_moving_and_a_general_direction_match_the_direct_sum(case):
    variables, names, move = MOVES[case]
    sources, dls = random_elements(3, 8)
    points = random_points(4, 2)
    field = zel_field.field(sources, dls, points, variables, order=None)
    assert field.variables == names
    at = np.random.default_rng(5).uniform(-0.02, 0.02, (4, len(names)))

    def displaced(t, s, d):
        p, s = move(t, points, s)
        return p, s, d

    assert_matches_direct_sum(field, displaced, sources, dls, at)


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_field_batch_is_the_dict_packers_batch_in_term_order(seed):
    rng = np.random.default_rng(seed)
    sources, dls = random_elements(seed, 4)
    sources[1, 2] = 0.0  # a zero coordinate: its series has no constant term
    points = random_points(seed + 10, 3)
    variables = ("z", "source x", "y")
    (exponents, coeffs, shapes), names = pack_field_batch(sources, dls, points, variables)
    slopes_sources = {1: 1.0}  # variable 1 moves the sources along x
    dict_sources = [
        (
            batch.affine(s[0], slopes_sources, 3),
            batch.affine(s[1], {}, 3),
            batch.affine(s[2], {}, 3),
        )
        for s in sources
    ]
    dict_dls = [tuple(batch.constant(v, 3) for v in d) for d in dls]
    dict_points = [
        (
            batch.affine(p[0], {}, 3),
            batch.affine(p[1], {2: 1.0}, 3),
            batch.affine(p[2], {0: 1.0}, 3),
        )
        for p in points
    ]
    expected = zel_field.pack_batch(dict_sources, dict_dls, dict_points, 3)
    assert exponents.tobytes() == expected[0].tobytes()
    assert coeffs.tobytes() == expected[1].tobytes()
    assert shapes.tobytes() == expected[2].tobytes()
    assert names == ("dz", "dsx", "dy")
    del rng


def test_field_is_the_module_result_byte_for_byte_and_one_thread_equals_two():
    sources, dls = zel_field.loop(0.05, 3.0, 12)
    points = np.array([[0.0, 0.0, 0.01], [0.02, 0.01, 0.03]])
    packed = pack_field_batch(sources, dls, points, ("x", "z"))[0]
    raw = zel_c_backend.biot_savart_c_from_flat_numpy(*packed)
    one = zel_field.field(sources, dls, points, ("x", "z"), order=None, threads=1)
    two = zel_field.field(sources, dls, points, ("x", "z"), order=None, threads=2)
    expected = tuple(raw[k].tobytes() for k in ("exponents", "coeffs", "shapes"))
    assert result_bytes(one) == expected and result_bytes(two) == expected


def test_threads_are_restored_after_the_call_and_after_an_error():
    gomp = ctypes.CDLL("libgomp.so.1")
    before = gomp.omp_get_max_threads()
    zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], threads=before + 3)
    assert gomp.omp_get_max_threads() == before
    with pytest.raises(ZeroDivisionError):
        with zel_field.omp_threads(before + 2):
            assert gomp.omp_get_max_threads() == before + 2
            raise ZeroDivisionError
    assert gomp.omp_get_max_threads() == before


def test_progress_of_the_untruncated_kernel_is_start_and_end():
    calls = []
    zel_field.field(
        *random_elements(8, 5),
        random_points(9, 4),
        ("z",),
        order=None,
        progress=lambda done, total: calls.append((done, total)),
    )
    assert calls == [(0, 20), (20, 20)]


def test_result_access_and_evaluation_shapes():
    sources, dls = random_elements(10, 4)
    points = random_points(11, 2)
    field = zel_field.field(sources, dls, points, ("x", "y"), order=None)
    bx, by, bz = field[1]
    assert [len(s) for s in (bx, by, bz)] == [len(field[1, k]) for k in range(3)]
    assert np.array_equal(field[-1, 2].coeffs, bz.coeffs) and bz.variables == ("dx", "dy")
    assert field.degree == max(s.degree for p in field for s in p)
    grid = np.random.default_rng(1).uniform(-0.01, 0.01, (4, 5, 2))
    values = field.evaluate(grid)
    assert values.shape == (4, 5, 2, 3) and values.dtype == np.float64
    assert np.allclose(values[2, 3, 1, 0], bx.evaluate(grid[2, 3]).real, rtol=1e-13, atol=0)
    at_zero = field.evaluate(np.zeros((1, 2)))[0]
    assert np.allclose(at_zero, zel_field.direct_sum(points, sources, dls), rtol=1e-12, atol=0)
    with pytest.raises(IndexError):
        field[2]
    with pytest.raises(IndexError):
        field[0, 3]


@pytest.mark.parametrize("seed", [1, 2])
def test_vectorised_evaluation_matches_the_term_by_term_sum(seed):
    # Negative exponents, and a spread of exponents above the power table's.
    rng = np.random.default_rng(seed)
    rows = rng.integers(-3, 6, (40, 3))
    rows[0] = [0, 0, 2000]
    rows = np.unique(rows, axis=0)
    coeffs = rng.normal(size=len(rows)) + 1j * rng.normal(size=len(rows))
    series = zel_field.FieldSeries(rows, coeffs, ("a", "b", "c"))
    at = rng.uniform(0.5, 1.0, (7, 3)) * rng.choice([-1, 1], (7, 3))
    at[:, 2] = rng.uniform(0.999, 1.0, 7)
    reference = [zel_field.evaluate(series.as_dict(), point) for point in at]
    assert np.allclose(series.evaluate(at), reference, rtol=1e-12, atol=0)
    assert series.degree == int(rows.sum(axis=1).max()) and len(series) == len(rows)
    assert zel_field.FieldSeries(np.zeros((0, 2)), [], ("a", "b")).degree is None


@pytest.mark.parametrize(
    "centre, normal",
    [
        ((0.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
        ((0.1, -0.2, 0.3), (1.0, 0.0, 0.0)),
        ((0.0, 0.5, 0.0), (-1.0, 2.0, 0.5)),
    ],
)
def test_loop_geometry_and_its_field_at_the_centre(centre, normal):
    radius, current, n = 0.3, 2.0, 9
    sources, dls = zel_field.loop(radius, current, n, centre=centre, normal=normal)
    unit = np.array(normal) / np.linalg.norm(normal)
    offsets = sources - np.array(centre)
    assert np.allclose(np.linalg.norm(offsets, axis=1), radius * math.cos(math.pi / n))
    assert np.allclose(offsets @ unit, 0.0, atol=1e-15) and np.allclose(dls @ unit, 0.0, atol=1e-14)
    assert np.allclose(np.linalg.norm(dls, axis=1), current * 2 * radius * math.sin(math.pi / n))
    assert np.allclose(dls.sum(axis=0), 0.0, atol=1e-14)
    # The polygon's field at its centre, along the normal for a positive current.
    expected = (
        1e-7
        * n
        * current
        * 2
        * radius
        * math.sin(math.pi / n)
        / (radius * math.cos(math.pi / n)) ** 2
    )
    field = zel_field.field(sources, dls, [centre])
    assert np.allclose(
        field.evaluate(np.zeros((1, 0)))[0, 0], expected * unit, rtol=1e-13, atol=1e-13 * expected
    )


def test_helmholtz_spacing_flattens_the_axial_field():
    # Two coaxial loops one radius apart: the dz^2 term of B_z at the midpoint
    # vanishes for circles; for polygons it falls as 1/N^2. Two radii apart
    # it does not vanish.
    radius = 0.05

    def curvature(spacing, n):
        coil = zel_field.join(
            zel_field.loop(radius, 1.0, n, centre=(0, 0, -spacing / 2)),
            zel_field.loop(radius, 1.0, n, centre=(0, 0, spacing / 2)),
        )
        bz = zel_field.field(*coil, [[0.0, 0.0, 0.0]], ("z",), order=None)[0, 2].as_dict()
        return abs(bz[(2,)].real) * radius**2 / bz[(0,)].real

    coarse, fine = curvature(radius, 72), curvature(radius, 144)
    assert coarse < 0.01 and 3.5 < coarse / fine < 4.5
    assert curvature(2 * radius, 72) > 1


@pytest.mark.parametrize("order", [0, 3, 7])
def test_truncated_series_are_the_leading_terms_of_the_untruncated_ones(order):
    # Terms up to degree 15 of the untruncated kernel are the Taylor
    # coefficients, which the truncated kernel must reproduce up to its order.
    sources, dls = zel_field.loop(0.05, 10.0, 24)
    points = [[0.0, 0.0, 0.02], [0.03, 0.01, 0.01]]
    full = zel_field.field(sources, dls, points, ("x", "z"), order=None)
    truncated = zel_field.field(sources, dls, points, ("x", "z"), order=order)
    assert truncated.order == order and truncated.degree <= order
    for i in range(2):
        scale = np.abs(full.evaluate(np.zeros((1, 2)))[0, i]).max()
        for k in range(3):
            low = {row: c for row, c in full[i, k].as_dict().items() if sum(row) <= order}
            got = truncated[i, k].as_dict()
            for row in set(low) | set(got):
                assert abs(got.get(row, 0) - low.get(row, 0)) * 0.01 ** sum(row) <= 1e-10 * scale


def test_truncated_kernel_reports_progress_with_the_threads_asked_for():
    gomp = ctypes.CDLL("libgomp.so.1")
    calls = []

    def progress(done, total):
        calls.append((done, total, gomp.omp_get_max_threads()))

    sources, dls = zel_field.loop(0.05, 10.0, 36)
    one = zel_field.field(
        sources,
        dls,
        random_points(1, 6, (0, 0, 0), 0.02),
        ("x", "y", "z"),
        order=6,
        threads=1,
        progress=progress,
    )
    two = zel_field.field(
        sources, dls, random_points(1, 6, (0, 0, 0), 0.02), ("x", "y", "z"), order=6, threads=2
    )
    assert result_bytes(one) == result_bytes(two)
    # Reports are in range, in order, made while the thread count asked for
    # holds, and the last one is the end.
    assert calls and calls[-1][:2] == (216, 216)
    assert all(c[1] == 216 and 0 <= c[0] <= 216 and c[2] == 1 for c in calls)
    assert [c[0] for c in calls] == sorted(c[0] for c in calls)


@pytest.mark.parametrize("split", [[5], [2, 3], [1, 0, 1, 1, 1, 1]])
def test_field_points_in_parts_join_to_the_result_of_one_call(split):
    sources, dls = random_elements(12, 5)
    points = random_points(13, 5)
    whole = zel_field.field(sources, dls, points, ("x", "z"), order=None)
    bounds = np.cumsum([0] + split)
    parts = [
        zel_field.field(sources, dls, points[a:b], ("x", "z"), order=None)
        for a, b in zip(bounds[:-1], bounds[1:])
    ]
    joined = zel_field.join_results(
        [{"exponents": p.exponents, "coeffs": p.coeffs, "shapes": p.shapes} for p in parts]
    )
    assert result_bytes(zel_field.Field(joined, whole.variables)) == result_bytes(whole)


def test_without_variables_the_default_is_the_truncated_kernel_which_keeps_tiny_fields():
    # A loop of 1e-12 A: the untruncated kernel drops the products of
    # modulus 1e-16 or less, and with them the whole field; the default
    # keeps it, the direct sum to round-off.
    sources, dls = zel_field.loop(0.05, 1e-12, 36)
    point = [[0.0, 0.0, 0.025]]
    default = zel_field.field(sources, dls, point)
    assert default.order == 0 and default.variables == ()
    direct = zel_field.direct_sum(point, sources, dls)
    got = default.evaluate(np.zeros((1, 0)))[0]
    assert np.abs(got - direct).max() <= 1e-14 * np.abs(direct).max()
    untruncated = zel_field.field(sources, dls, point, order=None)
    assert untruncated.order is None and untruncated.coeffs.size == 0


@pytest.mark.parametrize("variables", [("x",), ("source z", zel_field.Variable((1, 2, 3)))])
def test_with_variables_order_must_be_chosen_and_none_is_the_untruncated_kernel(variables):
    sources, dls = random_elements(14, 3)
    points = random_points(15, 2)
    with pytest.raises(ValueError, match=r"order is not given, but there are variables \(d"):
        zel_field.field(sources, dls, points, variables)
    batch, _ = pack_field_batch(sources, dls, points, variables)
    raw = zel_c_backend.biot_savart_c_from_flat_numpy(*batch)
    untruncated = zel_field.field(sources, dls, points, variables, order=None)
    assert result_bytes(untruncated) == tuple(raw[k].tobytes() for k in raw)
    # The batch that field() hands to the kernel unchecked is the checked one.
    assert all(a.tobytes() == b.tobytes() for a, b in zip(zel_field.check_batch(*batch), batch))
