"""Field maps at plain points: B, its gradient and its Hessian of point current
elements and straight segments at many points, without series (the module's
plain-point kernels), and the derivatives that a `Field`'s Taylor
coefficients stand for.

Currents come as an `Elements` pair (sources, dls), a `Segments` triple
(starts, ends, currents), or any object with a method `plain_currents()`
returning a `PlainCurrents` (its elements and its segments, either None): the
protocol `CurrentSource`, for coils, polylines and circles.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, NamedTuple, Protocol, runtime_checkable

import numpy as np
import numpy.typing as npt

import zel_c_backend

from . import _checks
from .geometry import Elements

if TYPE_CHECKING:
    from .series import Field

Array = npt.NDArray[np.float64]


class Segments(NamedTuple):
    """Straight filament segments: `starts` and `ends` (n, 3) in m, `currents`
    (n,) in A flowing from start to end. Unpacks as
    `starts, ends, currents = segments`."""

    starts: Array
    ends: Array
    currents: Array


class PlainCurrents(NamedTuple):
    """The currents of a source as the plain kernels take them: point
    elements and straight segments, either None."""

    elements: Elements | None
    segments: Segments | None


@runtime_checkable
class CurrentSource(Protocol):
    """An object that `B` and `field_map` take as currents (a coil, a
    polyline, a circle): `plain_currents()` returns its point elements and
    its straight segments as a `PlainCurrents`, in m, A m and A. The field
    is the sum of both parts."""

    def plain_currents(self) -> PlainCurrents: ...


class FieldMap(NamedTuple):
    """B (n, 3) in T, and as far as the order asked: `gradient` (n, 3, 3) with
    gradient[p, i, j] = dB_i/dx_j in T/m, `hessian` (n, 3, 3, 3) with
    hessian[p, i, j, k] = d2B_i/dx_j dx_k in T/m^2 (None beyond the order)."""

    B: Array
    gradient: Array | None
    hessian: Array | None


Currents = Elements | Segments | CurrentSource | tuple[npt.ArrayLike, ...]


def _checked_parts(method: str, parts: object) -> PlainCurrents:
    """What a source's `method` returned, its parts checked as Elements and
    Segments; TypeError unless it is a PlainCurrents."""
    if not isinstance(parts, PlainCurrents):
        raise TypeError("currents.%s() returned %r, expected a PlainCurrents" % (method, parts))
    elements = None if parts.elements is None else _currents(tuple(parts.elements)).elements
    segments = None if parts.segments is None else _currents(tuple(parts.segments)).segments
    return PlainCurrents(elements, segments)


def _currents(currents: object, points: Array | None = None, order: int = 0) -> PlainCurrents:
    """`currents` as checked float64 arrays, refused with ValueError or
    TypeError naming the argument otherwise. A source whose currents depend
    on the field points (a coil's circles take as many nodes as the nearest
    point needs) gives them through `plain_currents_at(points, order)`."""
    if not isinstance(currents, tuple):
        at = getattr(currents, "plain_currents_at", None)
        if points is not None and callable(at):
            return _checked_parts("plain_currents_at", at(points, order))
        if isinstance(currents, CurrentSource):
            return _checked_parts("plain_currents", currents.plain_currents())
    if isinstance(currents, tuple) and len(currents) == 2:
        sources = _checks.points_array("sources", currents[0])
        dls = _checks.points_array("dls", currents[1])
        if dls.shape != sources.shape:
            raise ValueError(
                "dls has %d rows, sources %d: one dl vector per source"
                % (dls.shape[0], sources.shape[0])
            )
        return PlainCurrents(Elements(sources, dls), None)
    if isinstance(currents, tuple) and len(currents) == 3:
        starts = _checks.points_array("starts", currents[0])
        ends = _checks.points_array("ends", currents[1])
        amperes = _checks.float_array("currents", currents[2])
        if amperes.ndim != 1 or ends.shape != starts.shape or amperes.shape[0] != starts.shape[0]:
            raise ValueError(
                "starts, ends and currents have shapes %s, %s and %s; expected (n, 3), (n, 3), (n,)"
                % (starts.shape, ends.shape, amperes.shape)
            )
        return PlainCurrents(None, Segments(starts, ends, amperes))
    raise TypeError(
        "currents is %r; expected Elements (sources, dls), Segments (starts, ends, currents) "
        "or an object with plain_currents() (a Coil)" % (currents,)
    )


def field_map(
    currents: Currents, points: npt.ArrayLike, order: int = 0, *, threads: int | None = None
) -> FieldMap:
    """Return B and, as far as `order`, its gradient and Hessian at plain
    points.

    Args:
        currents: `Elements` (sources, dls), `Segments` (starts, ends,
            currents) or a `CurrentSource`; a plain tuple of two or three
            arrays is read as Elements or Segments.
        points: (m, 3) field points, m.
        order: 0 (B), 1 (and the gradient) or 2 (and the Hessian).
        threads: OpenMP threads (None: the runtime's default); the result has
            the same bits for every thread count.

    Returns:
        A `FieldMap` (B, gradient, hessian) in T, T/m, T/m^2.

    Raises:
        ValueError: arrays of the wrong shape or not finite, an order other
            than 0, 1, 2, a thread count below 1, a point on a source point
            or on a segment.
        TypeError: currents of another kind.

    Example:
        >>> import zel_field
        >>> m = zel_field.field_map(([[0, 0, 0]], [[0, 0, 1]]), [[1, 0, 0]], order=1)
        >>> m.B.tolist(), m.gradient[0, 1].tolist()
        ([[0.0, 1e-07, 0.0]], [-2e-07, 0.0, 0.0])
    """
    order = _checks.whole_number("order", order, minimum=0, maximum=2)
    if threads is not None:
        threads = _checks.whole_number("threads", threads, minimum=1)
    points_array = _checks.points_array("points", points)
    parts = _currents(currents, points_array, order)
    n = points_array.shape[0]
    results: list[tuple[Array, ...]] = []
    if parts.elements is not None:
        results.append(
            zel_c_backend.biot_savart_plain_elements(
                parts.elements.sources, parts.elements.dls, points_array, order, threads=threads
            )
        )
    if parts.segments is not None:
        s = parts.segments
        results.append(
            zel_c_backend.biot_savart_plain_segments(
                s.starts, s.ends, s.currents, points_array, order, threads=threads
            )
        )
    if len(results) == 1:
        # The kernel's arrays themselves: zeroed totals of a large map cost
        # milliseconds on the calling thread.
        total = list(results[0])
    else:
        total = [np.zeros((n, 3)), np.zeros((n, 3, 3)), np.zeros((n, 3, 3, 3))][: order + 1]
        for result in results:
            for k, part in enumerate(result):
                total[k] = total[k] + part
    return FieldMap(total[0], total[1] if order >= 1 else None, total[2] if order >= 2 else None)


def B(currents: Currents, points: npt.ArrayLike, *, threads: int | None = None) -> Array:
    """Return B (m, 3) in T of `currents` at plain points: `field_map` at
    order 0, the common call without series.

    Example:
        >>> import zel_field
        >>> zel_field.B(([[0, 0, 0]], [[0, 0, 1]]), [[1, 0, 0]]).tolist()
        [[0.0, 1e-07, 0.0]]
    """
    return field_map(currents, points, 0, threads=threads).B


# ---------------------------------------------------------------------------
# Derivatives from a Field's Taylor coefficients


def derivative(field: Field, multi_index: Sequence[int]) -> Array:
    """The derivative d^a B / dt^a at every field point, (n, 3), for the
    multi-index a (one whole number per variable of the field): the Taylor
    coefficient of t^a times a! (the product of the factorials). The field
    must be truncated (its order not None) at an order >= |a|."""
    if isinstance(multi_index, (str, bytes)) or not isinstance(multi_index, Sequence):
        raise TypeError("multi_index is %r, expected a sequence of whole numbers" % (multi_index,))
    d = len(field.variables)
    if len(multi_index) != d:
        raise ValueError(
            "multi_index has %d entries, the field has %d variables %s"
            % (len(multi_index), d, field.variables)
        )
    index = [
        _checks.whole_number("multi_index[%d]" % k, a, minimum=0) for k, a in enumerate(multi_index)
    ]
    degree = sum(index)
    if field.order is None:
        raise ValueError(
            "the field is untruncated (order=None): its coefficients are not all Taylor "
            "coefficients; compute it with an order >= %d" % degree
        )
    if degree > field.order:
        raise ValueError(
            "multi_index %s has total degree %d, above the field's order %d"
            % (tuple(index), degree, field.order)
        )
    rows = field.exponents.reshape(field.coeffs.shape[0], d)
    match = np.all(rows == np.array(index, dtype=np.int32), axis=1)
    counts = field.shapes[1:].astype(np.int64)
    series = np.repeat(np.arange(counts.shape[0]), counts)
    out = np.zeros(counts.shape[0])
    out[series[match]] = field.coeffs[match].real
    scale = float(np.prod([math.factorial(a) for a in index]))
    return (out * scale).reshape(len(field), 3)


def _axis_variables(field: Field, order: int) -> list[int]:
    """The variable of each axis x, y, z (point translations along it), or
    ValueError naming what is missing; the field's order must be >= order."""
    axes = getattr(field, "axes", None) or ()
    where = []
    for axis in range(3):
        found = [k for k, a in enumerate(axes) if a == axis]
        if not found:
            raise ValueError(
                "the field has no variable moving the points along %s; compute it with "
                "variables=('x', 'y', 'z')" % "xyz"[axis]
            )
        where.append(found[0])
    if field.order is None or field.order < order:
        raise ValueError(
            "the field's order is %s; the %s needs an order >= %d"
            % (field.order, "gradient" if order == 1 else "Hessian", order)
        )
    return where


def gradient(field: Field) -> Array:
    """dB_i/dx_j (n, 3, 3) in T/m from the field's terms of degree 1 in the
    point translations along x, y, z."""
    where = _axis_variables(field, 1)
    d = len(field.variables)
    out = np.empty((len(field), 3, 3))
    for j in range(3):
        index = [0] * d
        index[where[j]] = 1
        out[:, :, j] = derivative(field, index)
    return out


def hessian(field: Field) -> Array:
    """d2B_i/dx_j dx_k (n, 3, 3, 3) in T/m^2 from the field's terms of
    degree 2 in the point translations along x, y, z."""
    where = _axis_variables(field, 2)
    d = len(field.variables)
    out = np.empty((len(field), 3, 3, 3))
    for j in range(3):
        for k in range(j, 3):
            index = [0] * d
            index[where[j]] += 1
            index[where[k]] += 1
            value = derivative(field, index)
            out[:, :, j, k] = value
            out[:, :, k, j] = value
    return out
