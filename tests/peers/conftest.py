"""Shared pieces of the peer tests: seeded random current loops and
polylines, and field points kept away from the wires."""

import numpy as np


def unit(vector):
    """The vector divided by its length."""
    vector = np.asarray(vector, dtype=float)
    return vector / np.linalg.norm(vector)


def random_loop(seed):
    """A seeded circular loop: radius (m), current (A), centre, unit normal."""
    rng = np.random.default_rng(seed)
    radius = rng.uniform(0.02, 0.2)
    current = rng.choice([-1, 1]) * rng.uniform(0.5, 50.0)
    centre = rng.uniform(-0.1, 0.1, 3)
    normal = unit(rng.normal(size=3))
    return radius, current, centre, normal


def points_near_loop(seed, radius, centre, normal, n=24):
    """n seeded points within 2 radii of the centre and at least 0.3 radii
    from the circle of the loop."""
    rng = np.random.default_rng(seed + 1000)
    points = []
    while len(points) < n:
        p = centre + radius * rng.uniform(-2.0, 2.0, 3)
        offset = p - centre
        axial = offset @ normal
        in_plane = np.linalg.norm(offset - axial * normal)
        if np.hypot(in_plane - radius, axial) >= 0.3 * radius:
            points.append(p)
    return np.array(points)


def segment_distance(points, start, end):
    """The distance of every point (n, 3) from the segment start-end."""
    direction = end - start
    t = np.clip((points - start) @ direction / (direction @ direction), 0.0, 1.0)
    return np.linalg.norm(points - (start + t[:, None] * direction), axis=1)


def log_slope(ns, errors):
    """The least-squares slope of log(error) against log(n): the order of
    convergence, negated."""
    return float(np.polyfit(np.log(ns), np.log(errors), 1)[0])
