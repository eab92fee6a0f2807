"""The exact field of straight segments (polyline) against magpylib's line
current, a closed form in high precision, finite differences of it, and
point elements on finely split segments; the convergence radius against the
measured ratio of successive orders."""

from __future__ import annotations

import contextlib

import magpylib
import mpmath
import numpy as np
import numpy.typing as npt
import pytest

import zel_field

pytestmark = pytest.mark.timeout(300)

# magpylib's mu0 is the measured one (scipy.constants), this project's 4 pi 1e-7.
MAGPY_TO_OURS = 4e-7 * np.pi / magpylib.mu_0


def exact_segment_field(
    a: npt.ArrayLike, b: npt.ArrayLike, current: float, p: object, digits: int = 40
) -> np.ndarray:
    """The field of a straight segment from a to b at p in `digits` digits,
    1e-7 I (e x a) (cos t1 - cos t2) / rho, rounded to float64."""
    return np.array([float(x) for x in exact_segment_field_mp(a, b, current, p, digits)])


def exact_segment_field_mp(
    a: npt.ArrayLike, b: npt.ArrayLike, current: float, p: object, digits: int | None = 40
) -> list[mpmath.mpf]:
    """exact_segment_field without the rounding (p may hold mpmath numbers);
    digits None: in the working precision, as mpmath.taylor needs."""
    with mpmath.workdps(digits) if digits is not None else contextlib.nullcontext():
        A = [mpmath.mpf(float(x)) for x in np.asarray(a, dtype=float)]
        B = [mpmath.mpf(float(x)) for x in np.asarray(b, dtype=float)]
        P = [x if isinstance(x, mpmath.mpf) else mpmath.mpf(float(x)) for x in p]  # type: ignore[attr-defined]
        ra = [P[k] - A[k] for k in range(3)]
        rb = [P[k] - B[k] for k in range(3)]
        lv = [B[k] - A[k] for k in range(3)]
        L = mpmath.sqrt(sum(x * x for x in lv))
        e = [x / L for x in lv]
        c = [e[1] * ra[2] - e[2] * ra[1], e[2] * ra[0] - e[0] * ra[2], e[0] * ra[1] - e[1] * ra[0]]
        rho2 = sum(x * x for x in c)
        ri = mpmath.sqrt(sum(x * x for x in ra))
        rf = mpmath.sqrt(sum(x * x for x in rb))
        cos1 = sum(e[k] * ra[k] for k in range(3)) / ri
        cos2 = sum(e[k] * rb[k] for k in range(3)) / rf
        f = mpmath.mpf("1e-7") * current * (cos1 - cos2) / rho2
        return [f * x for x in c]


def test_random_segments_are_magpylib_line_currents_to_round_off() -> None:
    rng = np.random.default_rng(1)
    worst = 0.0
    for _ in range(10):
        ends = rng.normal(size=(2, 3))
        current = float(rng.normal())
        points = 2.0 * rng.normal(size=(20, 3))
        ours = zel_field.coil_field(zel_field.polyline(ends, current), points).evaluate([])
        theirs = magpylib.current.Polyline(current=current, vertices=ends).getB(points)
        err = np.linalg.norm(ours - MAGPY_TO_OURS * theirs, axis=1)
        worst = max(worst, float(np.max(err / np.linalg.norm(theirs, axis=1))))
    assert worst < 1e-13


# Points next to the segment (0,0,0)-(1,0,0), next to its line's extension,
# near its ends and far away: the form of the kernel keeps every digit.
NEAR_LINE = (
    [(1 + e, rho, 0.3 * rho) for e in (1e-3, 0.1, 10.0, 1e3) for rho in (1e-9, 1e-5, 1e-2)]
    + [(-e, 0.0, rho) for e in (1e-3, 10.0) for rho in (1e-9, 1e-2)]
    + [(x, rho, 0.0) for x in (1e-6, 0.3, 0.999999) for rho in (1e-8, 1e-5)]
)


def test_closed_form_to_round_off_near_the_line_and_far_away() -> None:
    points = np.array(NEAR_LINE)
    ours = zel_field.coil_field(zel_field.polyline([[0, 0, 0], [1, 0, 0]], 1.0), points)
    values = ours.evaluate([])
    for p, got in zip(points, values):
        expect = exact_segment_field((0, 0, 0), (1, 0, 0), 1.0, p)
        assert np.linalg.norm(got - expect) <= 2e-15 * np.linalg.norm(expect), p


def test_closed_polygon_is_magpylib_polyline() -> None:
    rng = np.random.default_rng(2)
    vertices = rng.normal(size=(7, 3))
    points = 3.0 * rng.normal(size=(30, 3))
    ours = zel_field.coil_field(zel_field.polyline(vertices, 2.5, closed=True), points)
    closed = np.vstack([vertices, vertices[:1]])
    theirs = MAGPY_TO_OURS * magpylib.current.Polyline(current=2.5, vertices=closed).getB(points)
    err = np.linalg.norm(ours.evaluate([]) - theirs, axis=1) / np.linalg.norm(theirs, axis=1)
    assert err.max() < 1e-13


def test_taylor_coefficients_are_central_differences_of_the_exact_field() -> None:
    a, b, current = (0.1, -0.2, 0.05), (0.7, 0.3, -0.4), 3.0
    # One point that projects onto the segment, one beyond an end.
    for p0 in ([0.3, 0.4, 0.2], [1.2, 0.9, -0.3]):
        series = zel_field.coil_field(
            zel_field.polyline([a, b], current), [p0], ("x", "y", "z"), order=2
        )
        h = mpmath.mpf("1e-8")
        with mpmath.workdps(40):
            for k in range(3):
                plus = [mpmath.mpf(x) for x in p0]
                minus = list(plus)
                plus[k] += h
                minus[k] -= h
                centre = exact_segment_field_mp(a, b, current, p0)
                fp = exact_segment_field_mp(a, b, current, plus)
                fm = exact_segment_field_mp(a, b, current, minus)
                first = np.array([float((x - y) / (2 * h)) for x, y in zip(fp, fm)])
                second = np.array(
                    [float((x - 2 * z + y) / (h * h)) for x, y, z in zip(fp, fm, centre)]
                )
                row1 = tuple(1 if j == k else 0 for j in range(3))
                row2 = tuple(2 if j == k else 0 for j in range(3))
                for c in range(3):
                    terms = series[0, c].as_dict()
                    scale = np.abs(first).max()
                    assert abs(terms.get(row1, 0).real - first[c]) < 1e-13 * scale
                    assert abs(2 * terms.get(row2, 0).real - second[c]) < 1e-13 * abs(second).max()


# Points of the segment (0,0,0)-(1,0,0) whose pairs take each form of the
# kernel at order 15: projecting onto the segment; beyond an end, seen from
# the side (the short denominator, its cancellation times growth 1.2 to 3.1);
# beyond an end near the line's extension and far out (the dense quotient,
# where the short one would lose 2 and 11 digits).
ORDER_15_POINTS = [
    [0.3, 0.5, 0.2],
    [1.05, 0.8, 0.1],
    [-0.1, 1.2, -0.4],
    [1.1, 0.3, 0.2],
    [1.5, 0.05, 0.02],
    [8.0, 3.0, 1.0],
]


@pytest.mark.parametrize("p0", ORDER_15_POINTS)
def test_order_15_coefficients_along_a_line_are_the_exact_fields(p0: list[float]) -> None:
    # The field along p0 + t u from the series (rows of degree k times u^row)
    # against mpmath's Taylor coefficients of the closed form in 50 digits.
    a, b, current, order = (0.0, 0.0, 0.0), (1.0, 0.0, 0.0), 2.0, 15
    u = np.array([0.6, -0.48, 0.64])
    series = zel_field.coil_field(
        zel_field.polyline([a, b], current), [p0], ("x", "y", "z"), order=order
    )
    with mpmath.workdps(50):
        reference = [
            mpmath.taylor(
                lambda t, c=c: exact_segment_field_mp(
                    a, b, current, [mpmath.mpf(p0[k]) + t * float(u[k]) for k in range(3)], None
                )[c],
                0,
                order,
            )
            for c in range(3)
        ]
    for k in range(order + 1):
        want = np.array([float(reference[c][k]) for c in range(3)])
        got = np.array(
            [
                sum(
                    v.real * float(np.prod(u ** np.array(row)))
                    for row, v in series[0, c].as_dict().items()
                    if sum(row) == k
                )
                for c in range(3)
            ]
        )
        assert np.abs(got - want).max() < 1e-13 * np.abs(want).max(), k


def test_taylor_coefficients_are_the_limit_of_finely_split_point_elements() -> None:
    # Midpoint elements are second order: Richardson on n and 2n pieces
    # leaves an error of order 1/n^4.
    ends = np.array([[0.0, 0.0, 0.0], [0.4, 0.1, -0.2]])
    point = [[0.15, 0.2, 0.1]]
    exact = zel_field.coil_field(zel_field.polyline(ends, 2.0), point, ("x", "y", "z"), order=4)

    def split(n: int) -> zel_field.Field:
        t = (np.arange(n) + 0.5) / n
        sources = ends[0] + t[:, None] * (ends[1] - ends[0])
        dls = np.tile(2.0 * (ends[1] - ends[0]) / n, (n, 1))
        return zel_field.field(sources, dls, point, ("x", "y", "z"), order=4)

    coarse, fine = split(400), split(800)
    for c in range(3):
        want = exact[0, c].as_dict()
        a, b = coarse[0, c].as_dict(), fine[0, c].as_dict()
        scale = max(abs(v) for v in want.values())
        for row, value in want.items():
            richardson = (4 * b.get(row, 0) - a.get(row, 0)) / 3
            assert abs(richardson - value) < 1e-9 * scale, (c, row)


def test_convergence_radius_is_the_ratio_of_successive_orders() -> None:
    # A long straight wire along z and a point at distance d on x; the series
    # in dx has its singularity at the wire, so |c_k / c_(k+1)| -> d.
    d = 0.03
    wire = zel_field.polyline([[0, 0, -5.0], [0, 0, 5.0]], 1.0)
    f = zel_field.coil_field(wire, [[d, 0, 0]], ("x",), order=16)
    assert f.nearest is not None
    assert f.nearest[0] == pytest.approx(d, rel=1e-15)
    terms = f[0, 1].as_dict()
    ratio = abs(terms[(15,)] / terms[(16,)])
    assert ratio == pytest.approx(d, rel=0.01)


def test_point_on_a_segment_is_refused_naming_both() -> None:
    square = zel_field.polyline([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], 1.0, closed=True)
    with pytest.raises(
        ValueError, match=r"points\[1\] = \(1\.0, 0\.5, 0\.0\).*segment 1 of part 0"
    ):
        zel_field.coil_field(square, [[0.5, 0.5, 0], [1.0, 0.5, 0.0]])
    # Within the tolerance of the coil's size (sqrt 2 m) of a segment.
    with pytest.raises(ValueError, match=r"points\[0\].*segment 0 of part 0.*within 1e-09"):
        zel_field.coil_field(square, [[0.5, 1e-10, 0]])
    # Just outside it the field is computed.
    zel_field.coil_field(square, [[0.5, 1e-8, 0]])


def test_the_kernel_itself_refuses_a_point_between_the_ends() -> None:
    import zel_c_backend

    # One segment (0,0,0)-(2,0,0), one field point (1,0,0), no variables.
    shapes = np.array([1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0], dtype=np.int32)
    coeffs = np.array([2.0, 1.0, 1.0], dtype=np.complex128)
    with pytest.raises(ValueError, match=r"field point 0 lies on segment 0 \(between A and B\)"):
        zel_c_backend.biot_savart_segments_truncated_from_flat_numpy(
            np.zeros((3, 0), dtype=np.int32), coeffs, shapes, 0
        )


def test_same_bits_for_any_thread_count() -> None:
    rng = np.random.default_rng(3)
    coil = zel_field.polyline(rng.normal(size=(40, 3)), 1.5, closed=True)
    points = 4.0 + rng.normal(size=(5, 3))
    one = zel_field.coil_field(coil, points, ("x", "y", "z"), order=6, threads=1)
    for threads in (3, 17):
        other = zel_field.coil_field(coil, points, ("x", "y", "z"), order=6, threads=threads)
        assert np.array_equal(one.coeffs, other.coeffs)
        assert np.array_equal(one.exponents, other.exponents)


def test_progress_is_called_and_an_exception_in_it_stops_the_kernel() -> None:
    rng = np.random.default_rng(6)
    coil = zel_field.polyline(rng.normal(size=(200, 3)), 1.0, closed=True)
    points = 5.0 + rng.normal(size=(20, 3))
    calls: list[tuple[int, int]] = []
    zel_field.coil_field(coil, points, ("x",), order=3, progress=lambda d, t: calls.append((d, t)))
    assert calls and calls[-1] == (4000, 4000)

    class Stop(Exception):
        pass

    def stop(done: int, total: int) -> None:
        raise Stop

    with pytest.raises(Stop):
        zel_field.coil_field(coil, points, ("x", "y", "z"), order=12, progress=stop)
