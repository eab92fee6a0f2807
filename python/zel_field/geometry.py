"""Current elements of polygonal loops, and the direct Biot-Savart sum of
elements at plain points (NumPy) to compare series with.

Units: metres, amperes, tesla. A current element sits at the midpoint of its
straight segment and its dl vector is the current times the segment (A m).
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from . import _checks

MU_0_4PI = 1e-7  # mu0 / 4 pi in T m / A


class Elements(NamedTuple):
    """Current elements, the first three arguments' worth of `field`.

    A named pair that unpacks as `sources, dls = elements`, so that
    `field(*elements, points, ...)` works.

    Attributes:
        sources: (n, 3) positions of the elements (segment midpoints), m.
        dls: (n, 3) current times segment of each element, A m.
    """

    sources: npt.NDArray[np.float64]
    dls: npt.NDArray[np.float64]


def loop(
    radius: float,
    current: float,
    elements: int,
    centre: npt.ArrayLike = (0.0, 0.0, 0.0),
    normal: npt.ArrayLike = (0.0, 0.0, 1.0),
) -> Elements:
    """Return the current elements of a circular loop split into straight
    chords of the circle (the inscribed regular polygon), one element at
    each chord's midpoint.

    The field of these elements approaches the circle's as 1/elements^2
    (see the user guide's orders and accuracy page).

    Args:
        radius: the circle's radius, m, > 0.
        current: A; its sign sets the sense.
        elements: the number of chords, at least 3.
        centre: (3,) the circle's centre, m.
        normal: (3,) the loop's axis, any length but not zero. The current
            flows counter-clockwise seen from the tip of the normal, so that
            a positive current makes the field at the centre point along the
            normal. The first vertex lies along x (or, for a normal along x,
            along y) projected into the loop's plane.

    Returns:
        `Elements(sources, dls)`, each of shape (elements, 3).

    Raises:
        ValueError: a radius that is not positive, fewer than 3 elements, a
            zero normal, or values that are not finite real numbers.

    Example:
        >>> sources, dls = loop(0.05, 10.0, 36)
        >>> sources.shape, dls.shape
        ((36, 3), (36, 3))
    """
    radius = _checks.real_number("radius", radius)
    if radius <= 0:
        raise ValueError("radius is %r, must be positive (in m)" % radius)
    current = _checks.real_number("current", current)
    n = _checks.whole_number("elements", elements)
    if n < 3:
        raise ValueError("elements is %d, a polygonal loop needs at least 3" % n)
    centre = _checks.vector("centre", centre)
    normal = _checks.vector("normal", normal)
    length = np.linalg.norm(normal)
    if length == 0:
        raise ValueError("normal is (0, 0, 0), needs a direction")
    w = normal / length
    first = np.array([1.0, 0.0, 0.0]) if abs(w[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    u = first - np.dot(first, w) * w
    u /= np.linalg.norm(u)
    v = np.cross(w, u)
    angles = 2 * np.pi * np.arange(n + 1) / n
    vertices = centre + radius * (np.cos(angles)[:, None] * u + np.sin(angles)[:, None] * v)
    vertices[-1] = vertices[0]
    midpoints = 0.5 * (vertices[:-1] + vertices[1:])
    return Elements(midpoints, current * (vertices[1:] - vertices[:-1]))


def join(*parts: tuple[npt.ArrayLike, npt.ArrayLike]) -> Elements:
    """Return the current elements of several sets (for instance loops) as
    one set, in the order given.

    Args:
        *parts: pairs (sources, dls) of (n, 3) arrays, such as `Elements`.

    Returns:
        `Elements` of all parts; empty (0, 3) arrays for no parts.

    Raises:
        ValueError: a part whose arrays are not of shape (n, 3) of finite
            real numbers.
    """
    if not parts:
        return Elements(np.zeros((0, 3)), np.zeros((0, 3)))
    sources = [_checks.points_array("parts[%d].sources" % i, p[0]) for i, p in enumerate(parts)]
    dls = [_checks.points_array("parts[%d].dls" % i, p[1]) for i, p in enumerate(parts)]
    return Elements(np.concatenate(sources), np.concatenate(dls))


def direct_sum(
    points: npt.ArrayLike, sources: npt.ArrayLike, dls: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """Return the Biot-Savart sum at plain points, in NumPy: a reference
    to compare series with.

    B = 1e-7 * sum_j dl_j x r / |r|^3 with r = point - sources[j].

    Args:
        points: (m, 3) field points, m.
        sources: (n, 3) positions of the current elements, m.
        dls: (n, 3) current times segment of each element, A m.

    Returns:
        An (m, 3) float64 array of B in T.

    Example:
        >>> direct_sum([[1, 0, 0]], [[0, 0, 0]], [[0, 0, 1]]).tolist()
        [[0.0, 1e-07, 0.0]]
    """
    points = _checks.points_array("points", points)
    sources = _checks.points_array("sources", sources)
    dls = _checks.points_array("dls", dls)
    out = np.zeros_like(points)
    step = max(1, (1 << 20) // max(1, sources.shape[0]))
    for first in range(0, points.shape[0], step):
        r = points[first : first + step, None, :] - sources[None, :, :]
        inv_r3 = np.sum(r * r, axis=2) ** -1.5
        out[first : first + step] = MU_0_4PI * np.sum(
            np.cross(dls[None, :, :], r) * inv_r3[:, :, None], axis=1
        )
    return out


def circle_axis_field(radius: float, current: float, z: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Return the closed-form field on the axis of a circular loop (a
    circle, not a polygon): mu0 I R^2 / (2 (R^2 + z^2)^(3/2)), in T, along
    the axis.

    Args:
        radius: the loop's radius R, m.
        current: the current I, A.
        z: the axial distance from the centre, m (a number or an array).

    Returns:
        The axial field in T, of the shape of `z` (a 0-d array for a
        number).

    Example:
        >>> "%.6e" % circle_axis_field(0.05, 10.0, 0.0)  # mu0 I / 2R
        '1.256637e-04'
    """
    z = np.asarray(z, dtype=np.float64)
    return 4 * np.pi * MU_0_4PI * current * radius**2 / (2 * (radius**2 + z**2) ** 1.5)
