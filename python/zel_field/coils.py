"""Coils made of exact currents: straight filament segments (polylines), ideal
circular loops, and the midpoint current elements of `midpoint_loop`; a Coil
combines them with `+`, moves, rotates and scales its current, and
`coil_field` gives its field at field points as power series in
displacements, with the distance to the nearest current of every field point
(which bounds the radius of convergence of its series).

Units: m, A, T; mu0 / 4 pi = 1e-7 T m / A.

    import zel_field
    pair = (zel_field.circle(0.05, 10.0, centre=(0, 0, -0.025)) +
            zel_field.circle(0.05, 10.0, centre=(0, 0, 0.025)))
    B = zel_field.coil_field(pair, [[0, 0, 0]], ("x", "y", "z"), order=4)
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

import zel_c_backend

from . import _checks, _progress
from ._threads import omp_threads
from .batch import FlatResult, run_checked, term_order
from .compute import Variable, variable_motion
from .geometry import Elements
from .maps import PlainCurrents
from .maps import Segments as PlainSegments
from .series import Field
from .series_array import Series, cross, stack
from .series_field import from_result, to_batch

FloatArray = npt.NDArray[np.float64]
Progress = Callable[[int, int], object] | Literal[False] | None

MU_0_4PI = 1e-7  # mu0 / 4 pi in T m / A

# A field point closer to a current than this fraction of the coil's size
# (the diagonal of the box around its currents) is refused: the field there
# is not a number the model can give (it grows without bound on the wire).
CLOSE_TOLERANCE = 1e-9

# The trapezoidal rule on a circle, for a field point whose nearest
# singularity of the integrand lies at imaginary angle eta, has a relative
# error of about exp(-eta * nodes); nodes = ceil(CIRCLE_DIGITS / eta) gives
# exp(-CIRCLE_DIGITS) ~ 1e-18, below round-off.
CIRCLE_DIGITS = 41.0
MIN_CIRCLE_NODES = 16
MAX_CIRCLE_NODES = 1 << 20

AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}


@dataclass(frozen=True)
class Segments:
    """Straight filament segments from `starts[j]` to `ends[j]` ((n, 3), m)
    carrying `currents[j]` (A, from start to end)."""

    starts: Values
    ends: Values
    currents: Values


@dataclass(frozen=True)
class Circle:
    """An ideal circular loop: `radius` (m), `current` (A, counter-clockwise
    seen from the tip of `normal`), `centre` (3,), unit `normal` (3,), and
    `first` (3,), the unit vector in its plane where its angle starts."""

    radius: Values
    current: Values
    centre: Values
    normal: Values
    first: Values


@dataclass(frozen=True)
class PointElements:
    """Point current elements: positions `sources` (n, 3) in m and dl vectors
    `dls` (n, 3), current times length, in A m (the midpoint rule of
    `midpoint_loop`)."""

    sources: Values
    dls: Values


Part = Segments | Circle | PointElements


# A coordinate array of a part: plain numbers, or a Series array in the
# design variables (a shift, a tilt, a radius, a current).
Values = Any


def _constant(x: Values) -> FloatArray:
    """The plain numbers of `x`: its constant part for a Series."""
    if isinstance(x, Series):
        out: FloatArray = np.asarray(x.constant()).real.astype(np.float64)
        return out
    return np.asarray(x, dtype=np.float64)


def _linear(x: Values, m: FloatArray) -> Values:
    """x @ m.T for points or vectors x (..., 3), plain or Series."""
    if not isinstance(x, Series):
        return x @ m.T
    columns = [sum(x[..., j] * float(m[i, j]) for j in range(3) if m[i, j] != 0) for i in range(3)]
    parts = [c if isinstance(c, Series) else x[..., 0] * 0.0 for c in columns]
    return stack(parts, axis=x.ndim - 1)


def _turned(x: Values, angle: Values, axis: FloatArray, vector: bool, anchor: Values) -> Values:
    """x rotated by `angle` (number or Series) about the unit `axis` through
    `anchor` (vectors: about the origin), by Rodrigues' formula
    r + sin(angle) K r + (1 - cos(angle)) K^2 r."""
    k = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    r = x if vector else x - anchor
    s: Values = np.sin(angle) if isinstance(angle, Series) else math.sin(angle)
    c: Values = np.cos(angle) if isinstance(angle, Series) else math.cos(angle)
    out = r + _linear(r, k) * s + _linear(r, k @ k) * (1.0 - c)
    return out if vector else out + anchor


def _series_or_checked(name: str, value: object, kind: str) -> Values:
    """A Series unchanged (of the shape `kind` needs), else the checked plain value."""
    if isinstance(value, Series):
        shapes = {"vector": (3,), "points": None, "number": ()}
        want = shapes[kind]
        if (want is not None and value.shape != want) or (
            kind == "points" and (value.ndim != 2 or value.shape[1] != 3)
        ):
            raise ValueError(
                "%s is a Series of shape %s, expected %s"
                % (name, value.shape, "(n, 3)" if want is None else want)
            )
        return value
    if kind == "vector":
        return _checks.vector(name, value)
    if kind == "points":
        return _checks.points_array(name, value)
    return _checks.real_number(name, value)


def _rotation(angle: float, axis: FloatArray) -> FloatArray:
    """The matrix of the right-handed rotation by `angle` (rad) about the unit `axis`."""
    k = axis
    kx = np.array([[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]])
    out: FloatArray = np.eye(3) + math.sin(angle) * kx + (1.0 - math.cos(angle)) * (kx @ kx)
    return out


def _unit(name: str, value: npt.ArrayLike) -> FloatArray:
    """`value` as a unit vector (3,), refused when zero."""
    v: FloatArray = _checks.vector(name, value)
    length = float(np.linalg.norm(v))
    if length == 0.0:
        raise ValueError("%s is (0, 0, 0), needs a direction" % name)
    return v / length


def _in_plane(normal: FloatArray) -> FloatArray:
    """The unit vector along x (along y for a normal near x) projected into
    the plane normal to `normal`."""
    first = np.array([1.0, 0.0, 0.0]) if abs(normal[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    u: FloatArray = first - float(np.dot(first, normal)) * normal
    return u / float(np.linalg.norm(u))


class Coil:
    """A set of currents: exact straight segments, ideal circles and point
    current elements (`parts`), all carrying their currents times `scale`.

    `a + b` joins two coils; `coil.move(d)`, `coil.rotate(angle, axis,
    anchor)` and `coil.scale(f)` (also `f * coil`) return new coils.
    """

    __slots__ = ("parts",)

    def __init__(self, parts: Sequence[Part] = ()) -> None:
        self.parts: tuple[Part, ...] = tuple(parts)

    def __add__(self, other: Coil) -> Coil:
        if not isinstance(other, Coil):
            return NotImplemented
        return Coil(self.parts + other.parts)

    def __repr__(self) -> str:
        counts = {"segments": 0, "circles": 0, "point elements": 0}
        for p in self.parts:
            if isinstance(p, Segments):
                counts["segments"] += p.currents.shape[0]
            elif isinstance(p, Circle):
                counts["circles"] += 1
            else:
                counts["point elements"] += p.sources.shape[0]
        return "Coil(%s)" % ", ".join("%d %s" % (n, k) for k, n in counts.items() if n)

    def move(self, displacement: npt.ArrayLike | Series) -> Coil:
        """Return the coil moved by `displacement` (3,), in m: numbers or a
        Series of shape (3,) (a shift as design variables)."""
        d = _series_or_checked("displacement", displacement, "vector")
        return Coil([_moved(p, d) for p in self.parts])

    def rotate(
        self,
        angle: float | Series,
        axis: npt.ArrayLike = (0.0, 0.0, 1.0),
        anchor: npt.ArrayLike | Series = (0.0, 0.0, 0.0),
    ) -> Coil:
        """Return the coil rotated by `angle` (rad, right-handed about `axis`,
        any nonzero length) about the line through `anchor` (3,), in m. The
        angle may be a scalar Series (a tilt as a design variable: the
        coordinates become the series of the rotation), the anchor a Series
        of shape (3,)."""
        turn = _series_or_checked("angle", angle, "number")
        unit = _unit("axis", axis)
        centre = _series_or_checked("anchor", anchor, "vector")
        return Coil([_rotated(p, turn, unit, centre) for p in self.parts])

    def scale(self, factor: float | Series) -> Coil:
        """Return the coil with every current times `factor` (a number or a
        scalar Series)."""
        f = _series_or_checked("factor", factor, "number")
        return Coil([_scaled(p, f) for p in self.parts])

    def __mul__(self, factor: float | Series) -> Coil:
        return self.scale(factor)

    __rmul__ = __mul__

    def field_at(
        self,
        points: npt.ArrayLike,
        variables: Sequence[str | Variable | Turn] = (),
        *,
        order: int | None = None,
        threads: int | None = None,
        progress: Progress = None,
    ) -> Field | Series:
        """The field of the coil at `points`: `coil_field(self, points, ...)`
        (what `zel_field.field(coil, points, variables, order=...)` calls)."""
        return coil_field(self, points, variables, order=order, threads=threads, progress=progress)

    def plain_currents_at(self, points: npt.ArrayLike, order: int = 0) -> PlainCurrents:
        """Return the coil's currents as the plain kernels of `zel_field.B`
        and `field_map` take them at `points` (m, 3): its segments, and as
        point elements its own and the trapezoidal nodes of its circles, as
        many as `circle_nodes` gives for these points (at `order` above 0,
        for derivatives as well). A coil whose geometry or currents are
        Series has no plain currents: `field(coil, points)` gives its
        series."""
        p = _checks.points_array("points", points)
        sources: list[FloatArray] = []
        dls: list[FloatArray] = []
        starts: list[FloatArray] = []
        ends: list[FloatArray] = []
        amperes: list[FloatArray] = []
        for part in self.parts:
            if _has_series(part):
                raise TypeError(
                    "the coil has Series in its geometry or currents: it has no plain "
                    "currents; zel_field.field(coil, points) gives its field as series"
                )
            if isinstance(part, Segments):
                starts.append(part.starts)
                ends.append(part.ends)
                amperes.append(part.currents)
                continue
            if isinstance(part, Circle):
                part = circle_elements(part, circle_nodes(part, p, series=order > 0))
            sources.append(part.sources)
            dls.append(part.dls)
        elements = Elements(np.concatenate(sources), np.concatenate(dls)) if sources else None
        segments = (
            PlainSegments(np.concatenate(starts), np.concatenate(ends), np.concatenate(amperes))
            if starts
            else None
        )
        return PlainCurrents(elements, segments)

    def size(self) -> float:
        """The diagonal of the box around every current of the coil, in m."""
        corners = [_corners(p) for p in self.parts]
        if not corners:
            return 0.0
        every = np.concatenate(corners)
        return float(np.linalg.norm(every.max(axis=0) - every.min(axis=0)))

    def distance(self, points: npt.ArrayLike) -> tuple[FloatArray, list[str]]:
        """Return, for every field point of `points` (m, 3), the distance in m
        to the nearest current of the coil, and the name of that current
        (for instance "segment 3 of part 0")."""
        p = _checks.points_array("points", points)
        best = np.full(p.shape[0], np.inf)
        names = [""] * p.shape[0]
        for k, part in enumerate(self.parts):
            d, which = _part_distance(part, p)
            closer = np.flatnonzero(d < best)
            best[closer] = d[closer]
            for i in closer:
                names[i] = _current_name(part, k, int(which[i]))
        return best, names


def _has_series(part: Part) -> bool:
    """Whether a coordinate or a current of the part is a Series."""
    return any(isinstance(getattr(part, f), Series) for f in part.__dataclass_fields__)


def _moved(part: Part, d: Values) -> Part:
    if isinstance(part, Segments):
        return replace(part, starts=part.starts + d, ends=part.ends + d)
    if isinstance(part, Circle):
        return replace(part, centre=part.centre + d)
    return replace(part, sources=part.sources + d)


def _rotated(part: Part, angle: Values, axis: FloatArray, anchor: Values) -> Part:
    def turn(x: Values, vector: bool = False) -> Values:
        return _turned(x, angle, axis, vector, anchor)

    if isinstance(part, Segments):
        return replace(part, starts=turn(part.starts), ends=turn(part.ends))
    if isinstance(part, Circle):
        return replace(
            part,
            centre=turn(part.centre),
            normal=turn(part.normal, True),
            first=turn(part.first, True),
        )
    return replace(part, sources=turn(part.sources), dls=turn(part.dls, True))


def _scaled(part: Part, f: Values) -> Part:
    if isinstance(part, Segments):
        return replace(part, currents=part.currents * f)
    if isinstance(part, Circle):
        return replace(part, current=part.current * f)
    return replace(part, dls=part.dls * f)


def _corners(part: Part) -> FloatArray:
    """Points whose box holds the part (at its Series' constant parts)."""
    part = _constant_part(part)
    if isinstance(part, Segments):
        out: FloatArray = np.concatenate([part.starts, part.ends])
        return out
    if isinstance(part, Circle):
        box: FloatArray = part.centre + part.radius * np.concatenate([np.eye(3), -np.eye(3)])
        return box
    sources: FloatArray = part.sources
    return sources


def _constant_part(part: Part) -> Part:
    """The part at the constant parts of its Series (itself when plain)."""
    if isinstance(part, Segments):
        return Segments(_constant(part.starts), _constant(part.ends), _constant(part.currents))
    if isinstance(part, Circle):
        normal = _constant(part.normal)
        first = _constant(part.first)
        return Circle(
            float(_constant(part.radius)),
            float(_constant(part.current)),
            _constant(part.centre),
            normal / np.linalg.norm(normal),
            first / np.linalg.norm(first),
        )
    return PointElements(_constant(part.sources), _constant(part.dls))


def _part_distance(part: Part, p: FloatArray) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """Distance of every point to the nearest current of the part (at its
    Series' constant parts), and its index."""
    part = _constant_part(part)
    m = p.shape[0]
    if isinstance(part, Circle):
        z, rho = _circle_coordinates(part, p)
        return np.hypot(rho - part.radius, z), np.zeros(m, dtype=np.int64)
    best = np.full(m, np.inf)
    which = np.zeros(m, dtype=np.int64)
    if isinstance(part, Segments):
        n = part.currents.shape[0]
    else:
        n = part.sources.shape[0]
    step = max(1, (1 << 18) // max(1, m))
    for first in range(0, n, step):
        if isinstance(part, Segments):
            a = part.starts[first : first + step]
            lv = part.ends[first : first + step] - a
            r = p[:, None, :] - a[None, :, :]
            ll = np.sum(lv * lv, axis=1)
            with np.errstate(invalid="ignore", divide="ignore"):
                t = np.where(ll > 0, np.sum(r * lv[None], axis=2) / ll, 0.0)
            t = np.clip(t, 0.0, 1.0)
            d = np.linalg.norm(r - t[:, :, None] * lv[None], axis=2)
        else:
            d = np.linalg.norm(p[:, None, :] - part.sources[None, first : first + step], axis=2)
        j = np.argmin(d, axis=1)
        dj = d[np.arange(m), j]
        closer = dj < best
        best[closer] = dj[closer]
        which[closer] = j[closer] + first
    return best, which


def _current_name(part: Part, k: int, j: int) -> str:
    part = _constant_part(part)
    if isinstance(part, Segments):
        return "segment %d of part %d (%s to %s)" % (
            j,
            k,
            tuple(part.starts[j].tolist()),
            tuple(part.ends[j].tolist()),
        )
    if isinstance(part, Circle):
        return "circle of part %d (radius %g, centre %s)" % (
            k,
            part.radius,
            tuple(part.centre.tolist()),
        )
    return "point element %d of part %d at %s" % (j, k, tuple(part.sources[j].tolist()))


def _circle_coordinates(c: Circle, p: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Height above the circle's plane and distance from its axis of every point."""
    r = p - c.centre
    z = r @ c.normal
    rho = np.linalg.norm(r - z[:, None] * c.normal[None, :], axis=1)
    return z, rho


def circle_nodes(c: Circle, points: npt.ArrayLike, series: bool = False) -> int:
    """Return the number of nodes of the trapezoidal rule that `coil_field`
    uses for circle `c` and field points `points` (m, 3).

    With eta the imaginary part of the nearest complex angle where a field
    point meets the circle, eta = acosh((rho^2 + R^2 + z^2) / (2 rho R))
    (rho, z the point's cylinder coordinates about the circle's axis; eta ~
    d / R for a point at a small distance d from the wire), the error of the
    field's value is about exp(-eta n). The Taylor coefficients (`series`:
    for an order above 0) are the rule's error over a ball about the point
    too (Cauchy's estimate on the ball of half the distance d to the wire),
    so for them eta is also taken at a point d / 2 from the wire:
    acosh(1 + delta^2 / (2 R (R + delta))), delta = d / 2. Then n =
    ceil(41 / eta) (an error near exp(-41) ~ 1e-18), clipped to 16 .. 2^20.
    """
    p = _checks.points_array("points", points)
    if not p.shape[0]:
        return MIN_CIRCLE_NODES
    c = _constant_part(c)  # type: ignore[assignment]
    z, rho = _circle_coordinates(c, p)
    R = c.radius
    with np.errstate(divide="ignore"):
        ratio = (rho**2 + R**2 + z**2) / (2.0 * rho * R)
    eta = np.arccosh(np.maximum(ratio, 1.0))
    if series:
        delta = 0.5 * np.hypot(rho - R, z)
        eta = np.minimum(eta, np.arccosh(1.0 + delta**2 / (2.0 * R * (R + delta))))
    least = float(np.min(eta))
    if least == 0.0:
        return MAX_CIRCLE_NODES
    return int(min(MAX_CIRCLE_NODES, max(MIN_CIRCLE_NODES, math.ceil(CIRCLE_DIGITS / least))))


def circle_elements(c: Circle, nodes: int) -> PointElements:
    """Return the point elements of the trapezoidal rule with `nodes` nodes on
    the circle: at angle 2 pi k / nodes, dl = current R (2 pi / nodes) times
    the unit tangent."""
    n = _checks.whole_number("nodes", nodes, minimum=3)
    theta = 2.0 * np.pi * np.arange(n) / n
    v: Values = (
        cross(c.normal, c.first)
        if isinstance(c.normal, Series) or isinstance(c.first, Series)
        else np.cross(c.normal, c.first)
    )
    cos, sin = np.cos(theta)[:, None], np.sin(theta)[:, None]
    positions = c.centre + c.radius * (cos * c.first + sin * v)
    tangents = -sin * c.first + cos * v
    return PointElements(positions, c.current * c.radius * (2.0 * np.pi / n) * tangents)


def polyline(
    vertices: npt.ArrayLike | Series, current: float | Series, closed: bool = False
) -> Coil:
    """Return the coil of exact straight filament segments between
    consecutive `vertices` ((n, 3) in m, n >= 2; with `closed`, also from the
    last back to the first) carrying `current` (A) in the order of the
    vertices. Zero-length segments carry no field and are refused.

    >>> square = polyline([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], 1.0, closed=True)
    >>> square
    Coil(4 segments)
    """
    v = _series_or_checked("vertices", vertices, "points")
    if v.shape[0] < 2:
        raise ValueError("vertices has %d rows, a polyline needs at least 2" % v.shape[0])
    amperes = _series_or_checked("current", current, "number")
    if not isinstance(closed, bool):
        raise TypeError("closed is %r, expected True or False" % (closed,))
    n = v.shape[0]
    following = [(i + 1) % n for i in range(n)] if closed else list(range(1, n))
    starts, ends = v[list(range(len(following)))], v[following]
    plain_starts, plain_ends = _constant(starts), _constant(ends)
    zero = np.flatnonzero(np.all(plain_starts == plain_ends, axis=1))
    if zero.size:
        raise ValueError(
            "vertices[%d] and the next vertex are equal: a segment of length 0" % int(zero[0])
        )
    ones = np.ones(len(following))
    return Coil([Segments(starts, ends, amperes * ones)])


def circle(
    radius: float | Series,
    current: float | Series,
    centre: npt.ArrayLike | Series = (0.0, 0.0, 0.0),
    normal: npt.ArrayLike = (0.0, 0.0, 1.0),
) -> Coil:
    """Return the coil of an ideal circular loop (a thin wire, not a polygon)
    of `radius` (m, > 0) and `current` (A) about `centre` (3,), in the plane
    normal to `normal` (3,, any nonzero length); a positive current flows
    counter-clockwise seen from the tip of the normal, so that the field at
    the centre points along it. Its field is the trapezoidal rule in angle
    with point elements at the nodes, with as many nodes as the nearest field
    point needs for round-off (see `circle_nodes`).

    >>> circle(0.05, 10.0)
    Coil(1 circles)
    """
    r = _series_or_checked("radius", radius, "number")
    if not float(_constant(r)) > 0:
        raise ValueError("radius is %r, must be positive (in m)" % (radius,))
    amperes = _series_or_checked("current", current, "number")
    c = _series_or_checked("centre", centre, "vector")
    n = _unit("normal", normal)
    return Coil([Circle(r, amperes, c, n, _in_plane(n))])


def point_elements(sources: npt.ArrayLike, dls: npt.ArrayLike) -> Coil:
    """Return the coil of point current elements at `sources` ((n, 3), m)
    with dl vectors `dls` ((n, 3), current times length, A m), for instance
    the `Elements` of `midpoint_loop`."""
    s = _checks.points_array("sources", sources)
    d = _checks.points_array("dls", dls)
    if s.shape != d.shape:
        raise ValueError(
            "dls has %d rows but sources has %d: one dl vector per source"
            % (d.shape[0], s.shape[0])
        )
    return Coil([PointElements(s.copy(), d.copy())])


# ---------------------------------------------------------------------------
# The field of a coil


@dataclass(frozen=True)
class Turn:
    """A variable t (rad) that turns parts of a coil: coil.parts[k] for k in
    `parts` (all parts when None) rotate by t, right-handed about `axis`
    (three numbers, any nonzero length), about the line through `anchor`
    (m). The rotation acts on the coil as built; shifts by other variables
    are added after it. At most one Turn per part. `name` labels the
    variable (default "t<index>"). The series of the field in t are exact
    Taylor coefficients (the coordinates are the series of sin t and
    1 - cos t to the order)."""

    axis: npt.ArrayLike = (0.0, 0.0, 1.0)
    anchor: npt.ArrayLike = (0.0, 0.0, 0.0)
    parts: Sequence[int] | None = None
    name: str | None = None


# A part's turn: the index of its variable, the unit axis and the anchor.
_PartTurn = tuple[int, FloatArray, FloatArray]


def _part_indices(where: str, parts: object, n_parts: int) -> list[int]:
    """The part indices named by `parts` (None: all), refused out of range."""
    if parts is None:
        return list(range(n_parts))
    indices = _checks.int32_array(where, np.atleast_1d(np.asarray(parts)))
    if indices.ndim != 1 or ((indices < 0) | (indices >= n_parts)).any():
        raise ValueError(
            "%s is %r: expected indices of the coil's %d parts" % (where, parts, n_parts)
        )
    return [int(i) for i in indices]


def _parse_variables(
    variables: Sequence[str | Variable | Turn], n_parts: int
) -> tuple[list[str], FloatArray, FloatArray, list[_PartTurn | None]]:
    """The names of the variables, the motion of the field points (3, d),
    that of the currents of every part (n_parts, 3, d) per unit of each
    variable, and the turn of every part (None: not turned). A Variable that
    moves the sources moves the parts named by its `sources` (indices into
    coil.parts), all parts when it has none."""
    if isinstance(variables, (str, Variable)):
        raise ValueError(
            "variables is %r; give a sequence, for instance ('x', 'y', 'z')" % (variables,)
        )
    names: list[str] = []
    points = np.zeros((3, len(variables)))
    sources = np.zeros((n_parts, 3, len(variables)))
    turns: list[_PartTurn | None] = [None] * n_parts
    for k, entry in enumerate(variables):
        where = "variables[%d]" % k
        if isinstance(entry, Turn):
            axis = _unit(where + ".axis", entry.axis)
            anchor = _checks.vector(where + ".anchor", entry.anchor)
            for part in _part_indices(where + ".parts", entry.parts, n_parts):
                if turns[part] is not None:
                    raise ValueError(
                        "%s turns part %d, which variables[%d] turns already: one Turn per part"
                        % (where, part, turns[part][0])  # type: ignore[index]
                    )
                turns[part] = (k, axis, anchor)
            names.append("t%d" % k if entry.name is None else str(entry.name))
            continue
        entry, direction, default = variable_motion(k, entry)
        moved = _part_indices(where + ".sources", entry.sources, n_parts)
        names.append(default if entry.name is None else str(entry.name))
        if entry.moves == "points":
            points[:, k] = direction
        else:
            sources[moved, :, k] = direction
    return names, points, sources, turns


class _Columns:
    """The rows that the coordinates' series may have: the constant, one unit
    row per variable, and the powers t^2 .. t^order of every turned variable."""

    def __init__(self, d: int, turned: Sequence[int], order: int) -> None:
        rows = [np.zeros(d, dtype=np.int32)] + list(np.eye(d, dtype=np.int32))
        self.power: dict[tuple[int, int], int] = {}
        for v in sorted(set(turned)):
            for m in range(2, order + 1):
                self.power[(v, m)] = len(rows)
                row = np.zeros(d, dtype=np.int32)
                row[v] = m
                rows.append(row)
        self.rows = np.array(rows, dtype=np.int32).reshape(len(rows), d)
        self.d, self.order = d, order

    def column(self, v: int, m: int) -> int:
        """The column of t_v^m (m >= 1)."""
        return 1 + v if m == 1 else self.power[(v, m)]

    def coordinates(
        self, x: FloatArray, motion: FloatArray | None, turn: _PartTurn | None, vector: bool
    ) -> FloatArray:
        """The coefficients (3 n, columns) of the coordinates of the points
        (or, with `vector`, the vectors) x (n, 3): x turned by `turn` (a
        vector about no anchor), then shifted by `motion` (3, d) per unit of
        each variable (points only)."""
        n = x.shape[0]
        out = np.zeros((n, 3, self.rows.shape[0]))
        out[:, :, 0] = x
        if motion is not None and not vector:
            out[:, :, 1 : 1 + self.d] = motion[None]
        if turn is not None:
            v, axis, anchor = turn
            k = np.array(
                [[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]]
            )
            r = x if vector else x - anchor
            kr, kkr = r @ k.T, r @ (k @ k).T
            for m in range(1, self.order + 1):
                # sin t = sum of (-1)^((m-1)/2) t^m / m! (m odd),
                # 1 - cos t = sum of (-1)^(m/2 + 1) t^m / m! (m even).
                sign = (-1.0) ** ((m - 1) // 2) if m % 2 else (-1.0) ** (m // 2 + 1)
                term = sign / math.factorial(m) * (kr if m % 2 else kkr)
                out[:, :, self.column(v, m)] += term
        result: FloatArray = out.reshape(3 * n, self.rows.shape[0])
        return result


def _pack(
    groups: Sequence[FloatArray], columns: _Columns, header: Sequence[int]
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.complex128], npt.NDArray[np.int32]]:
    """The flat batch of groups of series given by their coefficients
    (series, columns) on the rows of `columns`: each series' nonzero terms in
    term order, then the header and the term counts."""
    order = term_order(columns.rows)
    rows = columns.rows[order]
    matrix = np.concatenate([g[:, order] for g in groups])
    keep = matrix != 0
    series, column = np.nonzero(keep)
    shapes = np.concatenate([np.asarray(header, dtype=np.int64), keep.sum(axis=1)])
    return (
        np.ascontiguousarray(rows[column], dtype=np.int32).reshape(column.shape[0], columns.d),
        matrix[series, column].astype(np.complex128),
        shapes.astype(np.int32),
    )


def _add_results(results: Sequence[FlatResult], n_points: int, d: int) -> FlatResult:
    """The sum of kernel results over the same field points, as one result
    dict: equal rows of a series combined, exact zeros dropped, term order."""
    if len(results) == 1:
        return results[0]
    rows = np.concatenate([r["exponents"].reshape(r["coeffs"].shape[0], d) for r in results])
    coeffs = np.concatenate([r["coeffs"] for r in results])
    series = np.concatenate(
        [np.repeat(np.arange(3 * n_points), r["shapes"][1:].astype(np.int64)) for r in results]
    )
    order = term_order(rows, series)
    rows, coeffs, series = rows[order], coeffs[order], series[order]
    if rows.shape[0]:
        new = np.ones(rows.shape[0], dtype=bool)
        new[1:] = (series[1:] != series[:-1]) | np.any(rows[1:] != rows[:-1], axis=1)
        starts = np.flatnonzero(new)
        coeffs = np.add.reduceat(coeffs, starts)
        rows, series = rows[starts], series[starts]
        keep = coeffs != 0
        rows, coeffs, series = rows[keep], coeffs[keep], series[keep]
    counts = np.bincount(series, minlength=3 * n_points)
    return {
        "exponents": np.ascontiguousarray(rows, dtype=np.int32),
        "coeffs": coeffs,
        "shapes": np.concatenate([[n_points], counts]).astype(np.int32),
    }


def refuse_close_points(coil: Coil, points: npt.ArrayLike) -> tuple[FloatArray, list[str]]:
    """Return coil.distance(points), refusing (ValueError naming both) a field
    point closer to a current than CLOSE_TOLERANCE times the coil's size."""
    p = _checks.points_array("points", points)
    distance, names = coil.distance(p)
    limit = CLOSE_TOLERANCE * coil.size()
    bad = np.flatnonzero(distance <= limit)
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            "points[%d] = %s is %.3g m from %s, within %g of the coil's size "
            "(%.3g m): the field of a wire has no value on it"
            % (i, tuple(p[i].tolist()), distance[i], names[i], CLOSE_TOLERANCE, coil.size())
        )
    return distance, names


def coil_field(
    coil: Coil,
    points: npt.ArrayLike,
    variables: Sequence[str | Variable | Turn] = (),
    *,
    order: int | None = None,
    threads: int | None = None,
    progress: Progress = None,
) -> Field | Series:
    """Return the field of `coil` at `points` ((m, 3), m) as power series in
    `variables` truncated at total degree `order` (a Field; field[i, k] is
    component k at point i). Segments take the exact segment kernel, circles
    the trapezoidal rule of `circle_nodes` nodes (chosen from all field
    points, so the nearest one decides), point elements the point-element
    kernel. Variables as for `field`: 'x', 'y', 'z' move the field points,
    'source x' ... move the whole coil, a Variable any direction; a
    Variable(direction, moves="sources", sources=(k, ...)) moves only the
    parts coil.parts[k] (in the order the coil was joined with `+`), for
    instance the upper coil of a pair; a `Turn` rotates parts by the
    variable (rad). The Field's `nearest` is the distance
    of every field point to the nearest current at the expansion point, and
    Field.evaluate warns beyond it (for the displacement of the field point
    relative to the part that moves most; a Turn moves no field point
    there).

    A coil built from Series (vertices, radius, centre, current, or moved,
    rotated or scaled by Series) or Series points give the field as a Series
    of shape (m, 3) in their variables, truncated at their order (or a lower
    `order`); `variables` must then be empty. `order` left out is the
    Series' order, else 0 without variables.

    Refused with ValueError: a field point within CLOSE_TOLERANCE (1e-9)
    times the coil's size of a current (the message names both; for Series,
    at the constant parts), and what `field` refuses.
    """
    if not isinstance(coil, Coil):
        raise TypeError("coil is %r, expected a Coil (polyline, circle, point_elements)" % (coil,))
    if threads is not None:
        threads = _checks.whole_number("threads", threads, minimum=1)
    like = _first_series(coil, points)
    if like is not None:
        return _series_coil_field(coil, points, variables, order, like, threads, progress)
    if order is None:
        if len(variables):
            raise ValueError(
                "order is not given, but there are variables: choose order=K, the total "
                "degree at which every series is cut"
            )
        order = 0
    order = _checks.whole_number("order", order, minimum=0)
    p = _checks.points_array("points", points)
    names, point_motion, part_motion, turns = _parse_variables(variables, len(coil.parts))
    d = len(names)
    distance, _ = refuse_close_points(coil, p)
    columns = _Columns(d, [t[0] for t in turns if t is not None], order)
    point_group = columns.coordinates(p, point_motion, None, False)

    # The parts with their index; circles as their nodes.
    segments = [(k, q) for k, q in enumerate(coil.parts) if isinstance(q, Segments)]
    elements = [
        (
            k,
            q
            if isinstance(q, PointElements)
            else circle_elements(q, circle_nodes(q, p, order > 0)),
        )
        for k, q in enumerate(coil.parts)
        if not isinstance(q, Segments)
    ]
    results: list[FlatResult] = []
    with _progress.reporter(progress) as report, omp_threads(threads):
        if segments:
            n = sum(q.currents.shape[0] for _, q in segments)
            currents = np.zeros((n, columns.rows.shape[0]))
            currents[:, 0] = np.concatenate([q.currents for _, q in segments])
            groups = [
                np.concatenate(
                    [
                        columns.coordinates(getattr(q, end), part_motion[k], turns[k], False)
                        for k, q in segments
                    ]
                )
                for end in ("starts", "ends")
            ]
            batch = _pack(groups + [currents, point_group], columns, [n, p.shape[0], d])
            results.append(
                zel_c_backend.biot_savart_segments_truncated_from_flat_numpy(*batch, order, report)
            )
        if elements:
            n = sum(q.sources.shape[0] for _, q in elements)
            groups = [
                np.concatenate(
                    [
                        columns.coordinates(q.sources, part_motion[k], turns[k], False)
                        for k, q in elements
                    ]
                ),
                np.concatenate(
                    [columns.coordinates(q.dls, None, turns[k], True) for k, q in elements]
                ),
            ]
            batch = _pack(groups + [point_group], columns, [n, n, p.shape[0], d])
            results.append(run_checked(*batch, order, report))
    if not results:
        results.append(
            {
                "exponents": np.zeros((0, d), np.int32),
                "coeffs": np.zeros(0, np.complex128),
                "shapes": np.concatenate([[p.shape[0]], np.zeros(3 * p.shape[0])]).astype(np.int32),
            }
        )
    # The variables that move the field points one metre along an axis, the
    # currents at rest: the axes of B's gradient and Hessian.
    unit = np.eye(3)
    axes = [
        next(
            (
                a
                for a in range(3)
                if np.array_equal(point_motion[:, k], unit[a])
                and not np.any(part_motion[:, :, k])
                and all(t is None or t[0] != k for t in turns)
            ),
            None,
        )
        for k in range(d)
    ]
    out = Field(_add_results(results, p.shape[0], d), names, order=order, points=p, axes=axes)
    out.nearest = distance
    # The relative motion of the field points and the currents: per
    # variable, the largest over the parts (the parts at rest included).
    relative = point_motion[None] - np.concatenate([part_motion, np.zeros((1, 3, d))])
    largest = np.argmax(np.linalg.norm(relative, axis=1), axis=0)
    out.motion = relative[largest, :, np.arange(d)].T if d else np.zeros((3, 0))
    return out


def _series_in(part: Part) -> list[Series]:
    """The Series among the arrays of a part."""
    values = [getattr(part, f) for f in part.__dataclass_fields__]
    return [v for v in values if isinstance(v, Series)]


def _first_series(coil: Coil, points: object) -> Series | None:
    """The first Series of the coil's parts or of the points (None: all plain)."""
    found = [s for q in coil.parts for s in _series_in(q)]
    if isinstance(points, Series):
        found.append(points)
    return found[0] if found else None


def _as_series(name: str, value: Values, like: Series) -> Series:
    """`value` as a Series in the variables of `like` (plain numbers as constants)."""
    if isinstance(value, Series):
        if value.names != like.names or value.order != like.order:
            raise ValueError(
                "%s is a Series in %s to order %d, but the coil's other Series are in %s to "
                "order %d: one set of variables for the whole coil"
                % (name, value.names, value.order, like.names, like.order)
            )
        return value
    return Series.full(np.asarray(value, dtype=np.float64), like.nvars, like.order, like.names)


def _series_coil_field(
    coil: Coil,
    points: object,
    variables: Sequence[object],
    order: int | None,
    like: Series,
    threads: int | None,
    progress: Progress,
) -> Series:
    """coil_field for a coil or points holding Series: the field as a Series
    of shape (m, 3) in their variables."""
    if len(variables):
        raise ValueError(
            "variables is %r, but the coil or the points are Series: write each displacement "
            "into the Series" % (tuple(variables),)
        )
    kernel_order = like.order if order is None else _checks.whole_number("order", order, minimum=0)
    if kernel_order > like.order:
        raise ValueError(
            "order is %d, above the order %d of the Series" % (kernel_order, like.order)
        )
    p = _as_series(
        "points",
        points if isinstance(points, Series) else _checks.points_array("points", points),
        like,
    )
    if p.ndim != 2 or p.shape[1] != 3:
        raise ValueError("points is a Series of shape %s, expected (m, 3)" % (p.shape,))
    base = _constant(p)
    refuse_close_points(coil, base)

    def cut(x: Series) -> Series:
        return x if kernel_order == like.order else x.truncate(kernel_order)

    p = cut(p)
    m = base.shape[0]
    segments = [q for q in coil.parts if isinstance(q, Segments)]
    elements = [
        q if isinstance(q, PointElements) else circle_elements(q, circle_nodes(q, base, True))
        for q in coil.parts
        if not isinstance(q, Segments)
    ]
    real = all(v.dtype == np.float64 for v in [p] + [s for q in coil.parts for s in _series_in(q)])
    results: list[FlatResult] = []
    with _progress.reporter(progress) as report, omp_threads(threads):
        if segments:
            groups = [
                cut(
                    _as_series(
                        name,
                        np.concatenate([_constant(getattr(q, name)) for q in segments])
                        if not any(isinstance(getattr(q, name), Series) for q in segments)
                        else _join_series(
                            [_as_series(name, getattr(q, name), like) for q in segments]
                        ),
                        like,
                    )
                )
                for name in ("starts", "ends", "currents")
            ]
            parts = [g.to_terms() for g in groups + [p]]
            header = [groups[2].shape[0], m, like.nvars]
            shapes = np.concatenate([np.array(header)] + [t[2] for t in parts]).astype(np.int32)
            exponents = np.ascontiguousarray(
                np.concatenate([t[0] for t in parts]).reshape(-1, like.nvars), dtype=np.int32
            )
            coeffs = np.ascontiguousarray(
                np.concatenate([t[1] for t in parts]), dtype=np.complex128
            )
            results.append(
                zel_c_backend.biot_savart_segments_truncated_from_flat_numpy(
                    exponents, coeffs, shapes, kernel_order, report
                )
            )
        if elements:
            sources = cut(_join_series([_as_series("sources", q.sources, like) for q in elements]))
            dls = cut(_join_series([_as_series("dls", q.dls, like) for q in elements]))
            results.append(run_checked(*to_batch(sources, dls, p), kernel_order, report))
    if not results:
        zero = Series.full(np.zeros((m, 3)), like.nvars, kernel_order, like.names)
        return zero
    total = _add_results(results, m, like.nvars)
    return from_result(dict(total), like.nvars, kernel_order, like.names, real)


def _join_series(items: Sequence[Series]) -> Series:
    """The Series arrays joined along their first axis."""
    from .series_array import concatenate

    return items[0] if len(items) == 1 else concatenate(list(items), axis=0)
