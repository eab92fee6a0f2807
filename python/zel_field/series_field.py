"""The field of current elements given as Series: sources, dls and points of
`zel_field.field` may be Series arrays of shape (n, 3) (any mix with plain
(n, 3) arrays, all Series in the same variables), and the field comes back as
a Series of shape (m, 3) in those variables, truncated at their order.

    t, h = zel_field.variables(2, 6, names=("t", "h"))
    upper = ...  # the upper coil's sources as Series in a tilt t and a shift h
    B = zel_field.field(upper_sources, upper_dls, points, order=6)
    B[0, 2].partial((1, 0))   # dB_z/dt at the first point
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _checks, _progress
from ._threads import omp_threads
from .batch import FlatBatch, run_checked
from .series_array import Series

GROUPS = ("sources", "dls", "points")


def any_series(*values: object) -> bool:
    """True when one of the values is a Series."""
    return any(isinstance(v, Series) for v in values)


def _as_vectors(name: str, value: object, like: Series) -> Series:
    """`value` as a Series of shape (n, 3) in the variables of `like`."""
    if isinstance(value, Series):
        if value.nvars != like.nvars or value.names != like.names:
            raise ValueError(
                "%s is a Series in the variables %s, but %s are in %s: the field's Series "
                "share their variables" % (name, value.names, "the other inputs", like.names)
            )
        if value.ndim != 2 or value.shape[1] != 3:
            raise ValueError(
                "%s is a Series of shape %s, expected (n, 3): one (x, y, z) per row"
                % (name, value.shape)
            )
        return value
    array = _checks.points_array(name, value)
    return Series.full(array, like.nvars, like.order, like.names)


def to_batch(sources: Series, dls: Series, points: Series) -> FlatBatch:
    """Return the flat batch (exponents, coefficients, shapes) of Series of
    shape (n, 3), (n, 3) and (m, 3) in one basis: every series' nonzero terms
    in the module's term order, groups and points in order."""
    parts = [s.to_terms() for s in (sources, dls, points)]
    header = [sources.shape[0], dls.shape[0], points.shape[0], sources.nvars]
    shapes = np.concatenate([np.array(header)] + [p[2] for p in parts]).astype(np.int32)
    exponents = np.ascontiguousarray(
        np.concatenate([p[0] for p in parts]).reshape(-1, sources.nvars), dtype=np.int32
    )
    coeffs = np.ascontiguousarray(np.concatenate([p[1] for p in parts]), dtype=np.complex128)
    return exponents, coeffs, shapes


def from_result(
    result: dict[str, Any], nvars: int, order: int, names: tuple[str, ...], real: bool
) -> Series:
    """Return the module's field result as a Series of shape (m, 3); with
    `real`, float64 (the imaginary parts of a field of real inputs are 0)."""
    shapes = np.asarray(result["shapes"])
    m = int(shapes[0])
    coeffs = np.asarray(result["coeffs"])
    s = Series.from_terms(
        result["exponents"],
        coeffs.real if real else coeffs,
        shapes[1:],
        nvars,
        order,
        names,
        dtype=float if real else complex,
    )
    return s.reshape(m, 3)


def series_field(
    sources: object,
    dls: object,
    points: object,
    variables: object = (),
    order_given: bool = False,
    order: object = None,
    threads: int | None = None,
    progress: Callable[[int, int], object] | Literal[False] | None = None,
    client: object = None,
    chunk_size: int | None = None,
) -> Series:
    """The field of `zel_field.field` when sources, dls or points are Series
    (threads, progress, client and chunk size already checked by `field`):
    the kernel truncated at the Series' order (or a lower `order`); a Series
    of shape (m, 3), float64 when every input is real.

    Refused with ValueError: `variables` besides Series inputs (write the
    displacement into the Series), order=None (Series are truncated), an
    order above the Series' order, Series in other variables or of another
    shape than (n, 3), a field point whose constant part lies on a source's.
    """
    like = next(v for v in (sources, dls, points) if isinstance(v, Series))
    if not isinstance(variables, (tuple, list)) or len(variables):
        raise ValueError(
            "variables is %r, but the inputs are Series: write each displacement into the Series "
            "(e.g. points + stack([x, 0, 0]))" % (variables,)
        )
    if order_given and order is None:
        raise ValueError(
            "order is None, but the inputs are Series truncated at order %d: leave order out or "
            "give a whole number up to %d" % (like.order, like.order)
        )
    kernel_order = like.order
    if order_given:
        kernel_order = _checks.whole_number("order", order, minimum=0)
        if kernel_order > like.order:
            raise ValueError(
                "order is %d, above the order %d of the Series inputs" % (kernel_order, like.order)
            )
    s, d, p = (_as_vectors(n, v, like) for n, v in zip(GROUPS, (sources, dls, points)))
    if s.shape[0] != d.shape[0]:
        raise ValueError(
            "dls has %d rows but sources has %d: one dl vector per source"
            % (d.shape[0], s.shape[0])
        )
    if kernel_order < like.order:
        s, d, p = (v.truncate(kernel_order) for v in (s, d, p))
    base_s, base_p = s.constant(), p.constant()
    if base_s.dtype.kind == "c" or base_p.dtype.kind == "c":
        if np.any(base_s.imag != 0) or np.any(base_p.imag != 0):
            raise ValueError("the constant parts of sources and points must be real positions")
    _refuse_on_source(base_p.real, base_s.real)
    real = all(v.dtype == np.float64 for v in (s, d, p))
    batch = to_batch(s, d, p)
    with _progress.reporter(progress) as report:
        if client is not None:
            from .cluster import run_checked_on

            result = run_checked_on(client, *batch, kernel_order, chunk_size, report, threads)
        else:
            with omp_threads(threads):
                result = run_checked(*batch, kernel_order, report)
    return from_result(dict(result), s.nvars, kernel_order, s.names, real)


def _refuse_on_source(points: npt.NDArray[Any], sources: npt.NDArray[Any]) -> None:
    """Refuse a field point whose constant part is a source's."""
    if not sources.shape[0] or not points.shape[0]:
        return
    step = max(1, (1 << 20) // sources.shape[0])
    for first in range(0, points.shape[0], step):
        block = points[first : first + step]
        r2 = np.sum((block[:, None, :] - sources[None, :, :]) ** 2, axis=2)
        if (r2 == 0).any():
            i, j = (int(v) for v in np.argwhere(r2 == 0)[0])
            raise ValueError(
                "points[%d] lies on sources[%d] at the expansion point: the field of a current "
                "element at its own position is undefined" % (first + i, j)
            )
