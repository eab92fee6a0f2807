"""Circles against magpylib's circular loop and the closed-form axis field;
coils combined, moved, rotated and scaled against the same coils built so;
field(coil, ...); the distance to the nearest current and the warning of
Field.evaluate beyond it."""

from __future__ import annotations

import warnings

import magpylib
import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import zel_field
from zel_field import coils

pytestmark = pytest.mark.timeout(300)

MAGPY_TO_OURS = 4e-7 * np.pi / magpylib.mu_0


def torus_points(rng: np.random.Generator, radius: float, distance: float, n: int) -> np.ndarray:
    """n random points at `distance` from the circle of `radius` about the z axis."""
    theta, phi = rng.uniform(0, 2 * np.pi, (2, n))
    rho = radius + distance * np.cos(phi)
    return np.stack([rho * np.cos(theta), rho * np.sin(theta), distance * np.sin(phi)], axis=1)


@pytest.mark.parametrize("relative_distance", [0.03, 0.1, 0.5, 3.0])
def test_circle_is_magpylib_circular_loop_to_round_off(relative_distance: float) -> None:
    rng = np.random.default_rng(int(relative_distance * 100))
    radius, current = 0.05, 10.0
    centre, normal = np.array([0.01, 0.02, 0.03]), np.array([1.0, 2.0, 3.0])
    turn = Rotation.align_vectors([normal / np.linalg.norm(normal)], [[0, 0, 1]])[0]
    points = turn.apply(torus_points(rng, radius, relative_distance * radius, 20)) + centre
    ours = zel_field.coil_field(zel_field.circle(radius, current, centre, normal), points)
    loop = magpylib.current.Circle(current=current, diameter=2 * radius, position=centre)
    loop.orientation = turn
    theirs = MAGPY_TO_OURS * loop.getB(points)
    err = np.linalg.norm(ours.evaluate([]) - theirs, axis=1) / np.linalg.norm(theirs, axis=1)
    assert err.max() < 5e-14


def test_circle_on_its_axis_is_the_closed_form() -> None:
    radius, current = 0.05, 10.0
    z = np.linspace(-0.2, 0.2, 41)
    points = np.stack([0 * z, 0 * z, z], axis=1)
    values = zel_field.coil_field(zel_field.circle(radius, current), points).evaluate([])
    expect = zel_field.circle_axis_field(radius, current, z)
    assert np.max(np.abs(values[:, 2] - expect) / expect) < 1e-15
    assert np.max(np.abs(values[:, :2])) < 1e-15 * expect.max()


def test_circle_series_off_axis_are_magpylib_finite_differences() -> None:
    # The Taylor coefficients of degree 1 at a point 10 % of the radius from
    # the wire against central differences of magpylib's field.
    radius, current, h = 0.05, 10.0, 1e-6
    p = np.array([0.04, 0.01, 0.003])
    f = zel_field.coil_field(zel_field.circle(radius, current), [p], ("x", "y", "z"), order=1)
    loop = magpylib.current.Circle(current=current, diameter=2 * radius)
    for k in range(3):
        step = np.eye(3)[k] * h
        fd = MAGPY_TO_OURS * (loop.getB(p + step) - loop.getB(p - step)) / (2 * h)
        row = tuple(int(j == k) for j in range(3))
        got = np.array([f[0, c].as_dict().get(row, 0).real for c in range(3)])
        assert np.abs(got - fd).max() < 1e-6 * np.abs(fd).max()


def test_nodes_follow_the_nearest_field_point() -> None:
    part = zel_field.circle(1.0, 1.0).parts[0]
    assert isinstance(part, coils.Circle)
    near = coils.circle_nodes(part, [[1.01, 0, 0]])
    far = coils.circle_nodes(part, [[0.5, 0, 0]])
    assert coils.circle_nodes(part, [[0, 0, 3.0]]) == coils.MIN_CIRCLE_NODES
    assert near > 40 * far / 5 > 0
    assert coils.circle_nodes(part, [[0.5, 0, 0], [1.01, 0, 0]]) == near


def test_moved_rotated_scaled_coils_are_the_coils_built_there() -> None:
    rng = np.random.default_rng(4)
    points = 0.3 * rng.normal(size=(10, 3))
    square = np.array([[0, 0, 0], [0.1, 0, 0], [0.1, 0.1, 0], [0, 0.1, 0]], dtype=float)
    turn = Rotation.from_rotvec(0.7 * np.array([1.0, 2.0, 2.0]) / 3.0)
    anchor = np.array([0.05, -0.02, 0.01])
    built = zel_field.polyline(turn.apply(square - anchor) + anchor + [0, 0, 0.2], 3.0, True)
    built = built + zel_field.circle(
        0.04,
        -6.0,
        turn.apply(np.array([0.0, 0.0, 0.1]) - anchor) + anchor + [0, 0, 0.2],
        turn.apply([0.0, 0.0, 1.0]),
    )
    made = zel_field.polyline(square, 1.0, True) + zel_field.circle(0.04, -2.0, (0, 0, 0.1))
    made = 3.0 * made.rotate(0.7, (1.0, 2.0, 2.0), anchor).move((0, 0, 0.2))
    a = zel_field.coil_field(built, points).evaluate([])
    b = zel_field.coil_field(made, points).evaluate([])
    assert np.abs(a - b).max() < 1e-13 * np.abs(a).max()


def test_field_takes_a_coil_and_reports_the_nearest_current() -> None:
    pair = zel_field.circle(0.05, 10.0, (0, 0, -0.025)) + zel_field.circle(
        0.05, 10.0, (0, 0, 0.025)
    )
    points = [[0, 0, 0], [0.049, 0, 0.025]]
    a = zel_field.field(pair, points, ("x", "y", "z"), order=3)
    b = zel_field.coil_field(pair, points, ("x", "y", "z"), order=3)
    assert np.array_equal(a.coeffs, b.coeffs)
    assert a.nearest is not None
    assert a.nearest == pytest.approx([np.hypot(0.05, 0.025), 0.001], rel=1e-12)
    with pytest.raises(ValueError, match="order is not given, but there are variables"):
        zel_field.field(pair, points, ("x",))


def test_elements_field_reports_the_nearest_source() -> None:
    sources, dls = zel_field.midpoint_loop(0.05, 10.0, 36)
    f = zel_field.field(sources, dls, [[0, 0, 0.01]], ("x", "y", "z"), order=2)
    assert f.nearest is not None
    assert f.nearest[0] == pytest.approx(np.min(np.linalg.norm(sources - [0, 0, 0.01], axis=1)))


def test_evaluate_warns_beyond_the_nearest_current_naming_the_point() -> None:
    wire = zel_field.polyline([[0, 0, -1.0], [0, 0, 1.0]], 1.0)
    f = zel_field.coil_field(wire, [[0.5, 0, 0], [0.02, 0, 0]], ("x", "y"), order=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.evaluate([[0.01, 0.01]])
    with pytest.warns(UserWarning, match=r"field point 1 = \(0\.02, 0\.0, 0\.0\).*0\.02 m"):
        f.evaluate([[0.0, 0.03]])


def test_midpoint_loop_and_loop_are_one() -> None:
    a = zel_field.midpoint_loop(0.05, 10.0, 24, (0, 0, 1), (0, 1, 1))
    b = zel_field.loop(0.05, 10.0, 24, (0, 0, 1), (0, 1, 1))
    assert np.array_equal(a.sources, b.sources) and np.array_equal(a.dls, b.dls)
    c = zel_field.coil_field(zel_field.point_elements(*a), [[0, 0, 1.0]]).evaluate([])
    d = zel_field.field(*a, [[0, 0, 1.0]]).evaluate([])
    assert np.array_equal(c, d)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: zel_field.polyline([[0, 0, 0]], 1.0), "vertices has 1 rows"),
        (lambda: zel_field.polyline([[0, 0, 0], [0, 0, 0]], 1.0), r"vertices\[0\] and the next"),
        (lambda: zel_field.circle(-1.0, 1.0), "radius is -1.0"),
        (lambda: zel_field.circle(1.0, 1.0, normal=(0, 0, 0)), "normal is"),
        (lambda: zel_field.circle(1.0, 1.0).rotate(0.1, (0, 0, 0)), "axis is"),
        (lambda: zel_field.point_elements([[0, 0, 0]], [[0, 0, 1], [0, 0, 1]]), "dls has 2 rows"),
        (
            lambda: zel_field.coil_field(zel_field.circle(1.0, 1.0), [[1.0, 0, 0]]),
            r"points\[0\] = \(1\.0, 0\.0, 0\.0\) is 0 m from circle of part 0",
        ),
        (
            lambda: zel_field.field(zel_field.circle(1.0, 1.0), [[0, 0, 0]], order=None),
            "order is None",
        ),
    ],
)
def test_refusals_name_the_argument(make: object, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        make()  # type: ignore[operator]


def test_shift_of_one_coil_of_a_pair_is_the_limit_of_moved_coils() -> None:
    # The series in a shift of the upper coil only (a Variable moving part 1)
    # against central differences of pairs built with the upper coil moved.
    lower = zel_field.circle(0.05, 10.0, (0, 0, -0.025))
    upper = zel_field.polyline(
        0.05 * np.array([[1, 0, 0.5], [0, 1, 0.5], [-1, 0, 0.5], [0, -1, 0.5]]), 10.0, True
    )
    direction = np.array([0.3, -0.2, 1.0])
    shift = zel_field.Variable(direction, moves="sources", sources=(1,), name="s")
    point = [[0.004, 0.003, 0.002]]
    f = zel_field.coil_field(lower + upper, point, (shift,), order=2)
    h = 1e-5

    def moved(t: float) -> np.ndarray:
        values: np.ndarray = zel_field.coil_field(
            lower + upper.move(t * direction), point
        ).evaluate([])[0]
        return values

    first = (moved(h) - moved(-h)) / (2 * h)
    for c in range(3):
        got = f[0, c].as_dict().get((1,), 0).real
        assert abs(got - first[c]) < 1e-7 * np.abs(first).max()
    assert f.motion is not None
    assert np.allclose(f.motion[:, 0], -direction)


def test_circle_series_on_the_axis_reach_round_off_inside_the_ball() -> None:
    # On the axis the value needs few nodes, but the coefficients of high
    # degree hold high harmonics in the angle: the nodes are chosen for them.
    R = 0.05
    pair = zel_field.circle(R, 10.0, (0, 0, -R / 2)) + zel_field.circle(R, 10.0, (0, 0, R / 2))
    f = zel_field.coil_field(pair, [[0, 0, 0]], ("x", "z"), order=20)
    assert f.nearest is not None
    rng = np.random.default_rng(5)
    angles = rng.uniform(0, 2 * np.pi, 12)
    steps = 0.2 * f.nearest[0] * np.stack([np.cos(angles), np.sin(angles)], axis=1)
    series = f.evaluate(steps)[:, 0, :]
    points = np.stack([steps[:, 0], 0 * angles, steps[:, 1]], axis=1)
    direct = zel_field.coil_field(pair, points).evaluate([])
    assert np.abs(series - direct).max() < 1e-13 * np.abs(direct).max()


@pytest.mark.parametrize("kind", ["circle", "polyline"])
def test_turn_of_one_coil_of_a_pair_is_the_limit_of_rotated_coils(kind: str) -> None:
    # The series in a tilt t of the upper coil (a Turn of part 1) and a shift
    # s of it against coils rotated and moved by plain numbers: the value at
    # (t, s) and central differences at t = s = 0.
    R = 0.05
    lower = zel_field.circle(R, 10.0, (0, 0, -R / 2))
    if kind == "circle":
        upper = zel_field.circle(R, 10.0, (0, 0, R / 2))
    else:
        theta = 2 * np.pi * np.arange(12) / 12
        ring = np.stack([R * np.cos(theta), R * np.sin(theta), 0 * theta + R / 2], axis=1)
        upper = zel_field.polyline(ring, 10.0, closed=True)
    axis, anchor = np.array([1.0, 0.5, 0.0]), np.array([0.0, 0.01, R / 2])
    tilt = coils.Turn(axis, anchor, parts=(1,), name="t")
    shift = zel_field.Variable("x", moves="sources", sources=(1,), name="s")
    point = [[0.004, -0.003, 0.002]]
    f = zel_field.coil_field(lower + upper, point, (tilt, shift), order=10)

    def built(t: float, s: float) -> np.ndarray:
        coil = lower + upper.rotate(t, axis, anchor).move((s, 0, 0))
        values: np.ndarray = zel_field.coil_field(coil, point).evaluate([])[0]
        return values

    scale = np.abs(built(0, 0)).max()
    for t, s in [(0.05, 0.0), (-0.05, 0.002), (0.08, -0.004)]:
        assert np.abs(f.evaluate([t, s])[0] - built(t, s)).max() < 1e-10 * scale
    h = 1e-5
    first = (built(h, 0) - built(-h, 0)) / (2 * h)
    second = (built(h, 0) - 2 * built(0, 0) + built(-h, 0)) / h**2
    for c in range(3):
        terms = f[0, c].as_dict()
        assert abs(terms.get((1, 0), 0).real - first[c]) < 1e-8 * np.abs(first).max()
        assert abs(2 * terms.get((2, 0), 0).real - second[c]) < 1e-4 * np.abs(second).max()


@pytest.mark.parametrize("kind", ["circle", "polyline"])
def test_series_tilt_and_shift_of_one_coil_are_the_turn_and_the_shift(kind: str) -> None:
    # The upper coil rotated by a Series angle and moved by a Series shift
    # gives the field series of the Turn and Variable of the same motions,
    # and its value at (t, s) is the field of the coil rotated and moved by
    # plain numbers there.
    R = 0.05
    lower = zel_field.circle(R, 10.0, (0, 0, -R / 2))
    if kind == "circle":
        upper = zel_field.circle(R, 10.0, (0, 0, R / 2))
    else:
        theta = 2 * np.pi * np.arange(12) / 12
        ring = np.stack([R * np.cos(theta), R * np.sin(theta), 0 * theta + R / 2], axis=1)
        upper = zel_field.polyline(ring, 10.0, closed=True)
    axis, anchor = np.array([1.0, 0.5, 0.0]), np.array([0.0, 0.01, R / 2])
    t, s = zel_field.variables(2, 8, names=("t", "s"))
    shift = zel_field.stack([s, 0.0 * s, 0.0 * s])
    moved = lower + upper.rotate(t, axis, anchor).move(shift)
    point = [[0.004, -0.003, 0.002]]
    series = zel_field.field(moved, point)
    assert isinstance(series, zel_field.Series) and series.shape == (1, 3)
    tilt = coils.Turn(axis, anchor, parts=(1,), name="t")
    along = zel_field.Variable("x", moves="sources", sources=(1,), name="s")
    f = zel_field.coil_field(lower + upper, point, (tilt, along), order=8)
    for c in range(3):
        want = f[0, c].as_dict()
        got = series[0, c].as_dict()
        scale = max(abs(v) for v in want.values())
        for row, value in want.items():
            assert abs(got.get(row, 0) - value) < 1e-13 * scale, (c, row)
    for tv, sv in [(0.03, 0.001), (-0.05, -0.002)]:
        plain = lower + upper.rotate(tv, axis, anchor).move((sv, 0, 0))
        direct = zel_field.coil_field(plain, point).evaluate([])[0]
        value = series.evaluate([tv, sv])[0]
        assert np.abs(value - direct).max() < 1e-10 * np.abs(direct).max()


def test_series_radius_and_current_scale() -> None:
    # dB_z/dR and dB_z/dI at the centre of a circle: B_z = mu0 I / (2 R).
    R0, I0 = 0.05, 10.0
    dr, di = zel_field.variables(2, 3, names=("dr", "di"))
    coil = zel_field.circle(R0 + dr, 1.0).scale(I0 + di)
    b = zel_field.field(coil, [[0.0, 0.0, 0.0]])
    terms = b[0, 2].as_dict()
    mu0 = 4e-7 * np.pi
    assert terms[(0, 0)].real == pytest.approx(mu0 * I0 / (2 * R0), rel=1e-14)
    assert terms[(1, 0)].real == pytest.approx(-mu0 * I0 / (2 * R0**2), rel=1e-13)
    assert terms[(0, 1)].real == pytest.approx(mu0 / (2 * R0), rel=1e-14)


def test_plain_maps_of_a_coil_are_its_series_field_and_magpylib() -> None:
    # zel_field.B and field_map take a coil of every kind of current: the
    # circle's nodes are chosen for the points (and for derivatives at order
    # above 0), and the map equals the coil's series field's value, gradient
    # and Hessian, and magpylib's exact fields.
    rng = np.random.default_rng(7)
    radius, current = 0.05, 10.0
    square = [[0.1, 0.1, 0.0], [-0.1, 0.1, 0.0], [-0.1, -0.1, 0.0], [0.1, -0.1, 0.0]]
    sources, dls = zel_field.midpoint_loop(0.03, 2.0, 24, centre=(0, 0, 0.05))
    coil = (
        zel_field.circle(radius, current, centre=(0, 0, 0.02))
        + zel_field.polyline(square, 3.0, closed=True)
        + zel_field.point_elements(sources, dls)
    )
    points = rng.uniform(-0.03, 0.03, (25, 3))
    points[:, 2] += 0.1
    plain = zel_field.field_map(coil, points, order=2)
    series = zel_field.field(coil, points, ("x", "y", "z"), order=2)
    scale = np.abs(plain.B).max()
    assert np.abs(plain.B - series.B()).max() < 1e-13 * scale
    assert np.abs(plain.gradient - series.gradient()).max() < 1e-12 * scale / 0.1
    assert np.abs(plain.hessian - series.hessian()).max() < 1e-11 * scale / 0.01
    # B alone takes the circle's nodes for values only: the same to round-off.
    assert np.abs(zel_field.B(coil, points) - plain.B).max() < 1e-14 * scale
    loop = magpylib.current.Circle(current=current, diameter=2 * radius, position=(0, 0, 0.02))
    wire = magpylib.current.Polyline(current=3.0, vertices=square + square[:1])
    theirs = MAGPY_TO_OURS * (loop.getB(points) + wire.getB(points))
    ours = zel_field.B(
        zel_field.circle(radius, current, centre=(0, 0, 0.02))
        + zel_field.polyline(square, 3.0, closed=True),
        points,
    )
    assert np.abs(ours - theirs).max() < 1e-13 * np.abs(theirs).max()


def test_a_coil_of_series_has_no_plain_map() -> None:
    (t,) = zel_field.variables(1, 2)
    coil = zel_field.circle(0.05, 10.0).move(zel_field.stack([t * 0.0, t * 0.0, t]))
    with pytest.raises(TypeError, match="Series"):
        zel_field.B(coil, [[0.0, 0.0, 0.0]])
