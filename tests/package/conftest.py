"""Shared pieces of the tests of the installed package zel_field: the source
tree's root and small seeded inputs."""

from pathlib import Path

import numpy as np

# The source tree these tests belong to (for the README and the stub).
ROOT = Path(__file__).resolve().parents[2]


def random_elements(seed, n, spread=0.1):
    """n seeded current elements within `spread` m of the origin: sources,
    dls (A m)."""
    rng = np.random.default_rng(seed)
    return rng.uniform(-spread, spread, (n, 3)), rng.uniform(-1.0, 1.0, (n, 3))


def random_points(seed, n, centre=(0.3, 0.1, 0.2), spread=0.05):
    """n seeded field points within `spread` m of `centre`."""
    rng = np.random.default_rng(seed)
    return np.array(centre) + rng.uniform(-spread, spread, (n, 3))
