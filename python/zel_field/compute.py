"""The field function: the Biot-Savart field of current elements at field
points, as power series in displacements of the field points or the sources.

Physics conventions: SI units (m, A, T); the dl vectors carry the current
(current times segment, A m); mu0/4pi = 1e-7 T m/A is built in; r = field
point - source.

One path: `field` checks and converts every input once, builds the flat
batch in term order itself and hands it straight to the kernel (in-process
or on a cluster) without a second check.
"""

from __future__ import annotations

import enum
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

from . import _checks, _progress
from ._threads import check_threads, omp_threads
from .batch import FlatBatch, check_order, run_checked
from .series import Field
from .series_array import Series
from .series_field import any_series, series_field

AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}
# Below this squared distance (m^2) the untruncated kernel drops a source:
# it does not expand |r|^-1 about a constant term of |r|^2 smaller than 1e-16.
UNTRUNCATED_MIN_R2 = 1e-16


@dataclass(frozen=True)
class Variable:
    """One displacement variable t of `field`: the field points or the
    sources move by t * direction.

    The strings "x", "y", "z" in `variables` stand for `Variable("x")` and so
    on (the field points move); "source x", "source y", "source z" for
    `Variable("x", moves="sources")` and so on.

    Attributes:
        direction: "x", "y", "z" or three numbers, not all zero; not
            normalised (with a unit vector, t is a length in m).
        moves: "points" (the field points move) or "sources".
        sources: with moves="sources", the indices of the sources that
            move (None: all), for instance one coil of a pair.
        name: the variable's name in the result (None: dx, dy, dz or dsx,
            dsy, dsz for an axis, else t<position>).

    Example:
        >>> import zel_field
        >>> lift = zel_field.Variable("z", moves="sources", sources=[1], name="lift")
        >>> B = zel_field.field([[0, 0, 0], [0, 0, 1]], [[0, 0, 1], [1, 0, 0]], [[1, 0, 0]],
        ...                     ("x", lift), order=1)
        >>> B.variables
        ('dx', 'lift')
    """

    direction: str | npt.ArrayLike
    moves: str = "points"
    sources: Sequence[int] | None = None
    name: str | None = None


# A variable as `field` reads it: its name, the direction (3,), and the mask
# of the sources that move (None: the field points move).
_Entry = tuple[str, npt.NDArray[np.float64], npt.NDArray[np.bool_] | None]
# What `variables` may hold.
VariableLike = str | Variable


class _NotGiven(enum.Enum):
    """The marker of an argument left out (for `order`, whose None means
    the untruncated kernel)."""

    NOT_GIVEN = "not given"

    def __repr__(self) -> str:
        return "<not given>"


NOT_GIVEN = _NotGiven.NOT_GIVEN


def _variable(k: int, entry: object, n_sources: int) -> _Entry:
    """Return variables[k] as (name, direction (3,), mask of the moving
    sources or None for moving points), refused with ValueError naming it when it is
    not a variable of `n_sources` sources."""
    where = "variables[%d]" % k
    if isinstance(entry, str):
        text = entry.strip()
        if text in AXES:
            entry = Variable(text)
        elif text.startswith("source ") and text[7:].strip() in AXES:
            entry = Variable(text[7:].strip(), moves="sources")
        else:
            raise ValueError(
                "%s is %r; expected 'x', 'y', 'z', 'source x', 'source y', "
                "'source z' or a Variable" % (where, entry)
            )
    if not isinstance(entry, Variable):
        raise ValueError(
            "%s is %r; expected 'x', 'y', 'z', 'source x', 'source y', "
            "'source z' or a Variable" % (where, entry)
        )
    if entry.moves not in ("points", "sources"):
        raise ValueError("%s.moves is %r; expected 'points' or 'sources'" % (where, entry.moves))
    if isinstance(entry.direction, str):
        if entry.direction not in AXES:
            raise ValueError(
                "%s.direction is %r; expected 'x', 'y', 'z' or three numbers"
                % (where, entry.direction)
            )
        direction = np.array(AXES[entry.direction])
        default_name = ("d" if entry.moves == "points" else "ds") + entry.direction
    else:
        direction = _checks.vector(where + ".direction", entry.direction)
        if not direction.any():
            raise ValueError("%s.direction is (0, 0, 0), needs a direction" % where)
        default_name = "t%d" % k
    if entry.sources is not None and entry.moves != "sources":
        raise ValueError("%s.sources is given, but the variable moves the points" % where)
    name = default_name if entry.name is None else str(entry.name)
    mask = None
    if entry.moves == "sources":
        mask = _source_mask(where + ".sources", entry.sources, n_sources)
    return name, direction, mask


def _source_mask(
    where: str, indices: Sequence[int] | None, n_sources: int
) -> npt.NDArray[np.bool_]:
    """Return a boolean mask of the sources named by `indices` (None: all),
    refused with ValueError naming `where` for an index out of range."""
    mask = np.zeros(n_sources, dtype=bool)
    if indices is None:
        mask[:] = True
        return mask
    array = _checks.int32_array(where, np.atleast_1d(np.asarray(indices)))
    if array.ndim != 1:
        raise ValueError(
            "%s has shape %s, expected a list of source indices" % (where, array.shape)
        )
    bad = (array < 0) | (array >= n_sources)
    if bad.any():
        raise ValueError(
            "%s names source %d, but there are %d sources" % (where, array[bad][0], n_sources)
        )
    mask[array] = True
    return mask


def _series_block(
    base: npt.NDArray[np.float64], slopes: npt.NDArray[np.float64]
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.complex128], npt.NDArray[np.intp]]:
    """Terms of the series base + sum_k slopes[..., k] t_k for points (n, 3)
    and slopes (n, 3, d): rows (terms, d), coefficients and the term count of
    every series (3 n), each series in term order, zero terms left out."""
    n, d = base.shape[0], slopes.shape[2]
    # Columns in term order: the constant (all exponents 0), then the unit
    # rows of variables d - 1, ..., 0.
    values = np.concatenate([base.reshape(n * 3, 1), slopes.reshape(n * 3, d)[:, ::-1]], axis=1)
    units = np.concatenate([np.zeros((1, d), dtype=np.int32), np.eye(d, dtype=np.int32)[::-1]])
    keep = values != 0
    series, column = np.nonzero(keep)
    return units[column], values[series, column].astype(np.complex128), keep.sum(axis=1)


def _refuse_close_pairs(
    points: npt.NDArray[np.float64], sources: npt.NDArray[np.float64], untruncated: bool
) -> None:
    """Refuse a field point on a source point (distance 0), and, for the
    untruncated kernel, one closer than 1e-8 m, where that kernel drops the
    source without a word."""
    if not sources.shape[0]:
        return
    step = max(1, (1 << 20) // sources.shape[0])
    limit = UNTRUNCATED_MIN_R2 if untruncated else 0.0
    for first in range(0, points.shape[0], step):
        block = points[first : first + step]
        r2 = np.sum((block[:, None, :] - sources[None, :, :]) ** 2, axis=2)
        bad = (r2 < limit) | (r2 == 0)
        if bad.any():
            i, j = (int(v) for v in np.argwhere(bad)[0])
            where = "points[%d] = %s" % (first + i, tuple(float(c) for c in block[i]))
            if r2[i, j] == 0:
                raise ValueError(
                    "%s lies on sources[%d]: the field of a current element at its "
                    "own position is undefined" % (where, j)
                )
            raise ValueError(
                "%s is %.3g m from sources[%d]: the untruncated kernel (order=None) "
                "drops sources closer than 1e-8 m; use a truncated order or move "
                "the point" % (where, float(np.sqrt(r2[i, j])), j)
            )


def _variables(variables: Sequence[VariableLike], n_sources: int) -> list[_Entry]:
    """Return the entries of `variables` read by `_variable`; a single string
    or Variable is refused (a sequence is needed)."""
    if isinstance(variables, (str, Variable)):
        raise ValueError(
            "variables is %r; give a sequence, for instance ('x', 'y', 'z')" % (variables,)
        )
    return [_variable(k, v, n_sources) for k, v in enumerate(variables)]


def _check_pairs(sources: npt.NDArray[np.float64], dls: npt.NDArray[np.float64]) -> None:
    """Refuse fewer or more dl vectors than sources."""
    if dls.shape[0] != sources.shape[0]:
        raise ValueError(
            "dls has %d rows but sources has %d: one dl vector per source"
            % (dls.shape[0], sources.shape[0])
        )


def _pack(
    sources: npt.NDArray[np.float64],
    dls: npt.NDArray[np.float64],
    points: npt.NDArray[np.float64],
    entries: list[_Entry],
) -> FlatBatch:
    """Return the flat batch of converted inputs: every coordinate the series
    constant + slope * variable, each series in term order (the constant
    first, then the unit rows of variables d - 1, ..., 0), zero terms left
    out. The batch needs no check_batch."""
    d = len(entries)
    source_slopes = np.zeros((sources.shape[0], 3, d))
    point_slopes = np.zeros((points.shape[0], 3, d))
    for k, (_, direction, mask) in enumerate(entries):
        if mask is None:
            point_slopes[:, :, k] = direction
        else:
            source_slopes[mask, :, k] = direction
    blocks = [
        _series_block(sources, source_slopes),
        _series_block(dls, np.zeros((dls.shape[0], 3, d))),
        _series_block(points, point_slopes),
    ]
    shapes = np.concatenate(
        [[sources.shape[0], dls.shape[0], points.shape[0], d]] + [b[2] for b in blocks]
    ).astype(np.int32)
    exponents = np.ascontiguousarray(np.concatenate([b[0] for b in blocks]), dtype=np.int32)
    coeffs = np.concatenate([b[1] for b in blocks])
    return exponents, coeffs, shapes


def pack_field_batch(
    sources: npt.ArrayLike,
    dls: npt.ArrayLike,
    points: npt.ArrayLike,
    variables: Sequence[VariableLike] = (),
) -> tuple[FlatBatch, tuple[str, ...]]:
    """Return the inputs of `field`, checked, as a flat batch in term order,
    with the variable names.

    Each coordinate is the series constant + slope * variable. The batch is
    what `field` hands to the kernel, for callers who run it themselves
    (`run_batch`, `zel_field.cluster.run_batch_on`).

    Args:
        sources: (n, 3) positions of the current elements, m.
        dls: (n, 3) current elements, A m.
        points: (m, 3) base field points, m.
        variables: the displacement variables, as for `field`.

    Returns:
        ((all_exponents, all_coeffs, shapes), names): the flat batch and the
        names of the variables.

    Raises:
        ValueError: everything `field` refuses about these arguments.
    """
    sources_array = _checks.points_array("sources", sources)
    dls_array = _checks.points_array("dls", dls)
    points_array = _checks.points_array("points", points)
    _check_pairs(sources_array, dls_array)
    entries = _variables(variables, sources_array.shape[0])
    batch = _pack(sources_array, dls_array, points_array, entries)
    return batch, tuple(e[0] for e in entries)


def _resolve_order(order: int | _NotGiven | None, names: tuple[str, ...]) -> int | None:
    """Return the kernel's order: `order` checked once (None: untruncated);
    left out, 0 without variables (every term has degree 0, so the order
    does not matter and the truncated kernel keeps even tiny fields), and a
    ValueError naming `order` with variables."""
    if order is NOT_GIVEN:
        if names:
            raise ValueError(
                "order is not given, but there are variables (%s): choose order=K for the "
                "series truncated at total degree K, every term an exact Taylor coefficient "
                "(for instance order=10), or order=None for the untruncated kernel, whose terms "
                "above degree 15 are not Taylor coefficients" % ", ".join(names)
            )
        return 0
    return check_order(order)


def field(
    sources: npt.ArrayLike | Series,
    dls: npt.ArrayLike | Series,
    points: npt.ArrayLike | Series,
    variables: Sequence[VariableLike] = (),
    *,
    order: int | _NotGiven | None = NOT_GIVEN,
    threads: int | None = None,
    progress: Callable[[int, int], object] | Literal[False] | None = None,
    client: object = None,
    chunk_size: int | None = None,
) -> Field | Series:
    """Return the Biot-Savart field of current elements at field points as
    power series in displacement variables.

    B = 1e-7 * sum_j dl_j x r / |r|^3 with r = point - sources[j], in T; each
    coordinate of the points or the sources may move by a variable times a
    direction, and every component of B is returned as a power series in
    those variables.

    Sources, dls and points may also be `Series` of shape (n, 3) in shared
    variables (mixed with plain arrays): any design variable written as a
    series (a tilt, a radius, a current). Then `variables` stays empty,
    `order` is the Series' order when left out (or a lower one), and the
    result is a `Series` of shape (m, 3) (see zel_field.series_field).

    Args:
        sources: (n, 3) positions of the current elements, m.
        dls: (n, 3) current elements, current times segment, A m.
        points: (m, 3) base field points, m.
        variables: a sequence of displacement variables, each "x", "y" or
            "z" (the field points move along that axis; the variable is
            called dx, dy, dz), "source x", "source y", "source z" (all
            sources move; dsx, dsy, dsz), or a `Variable` (any direction, a
            subset of the sources). A term c * t^k is then in T / m^k.
        order: the total degree at which every series is cut, a whole
            number >= 0: the truncated kernel, each term an exact Taylor
            coefficient. Required when there are variables. `None` runs
            the untruncated kernel instead (every term its products make,
            combined coefficients of modulus 1e-16 or less dropped whatever
            their units; only terms up to degree 15 are Taylor
            coefficients). Left out without variables, the truncated kernel
            runs at order 0.
        threads: the most OpenMP threads for this call, 1 to 512 (None:
            OMP_NUM_THREADS or the runtime's default; on a cluster, the
            workers' setting); restored afterwards. The truncated kernel
            uses fewer when the call holds little work (about 2 ms per
            thread); the result is the same for any count.
        progress: None for a progress bar on stderr when it is a terminal
            (shown once a call lasts a second), False for none, or a
            callable progress(done, total) of source/field pairs, called
            while the truncated kernel runs (for order=None only at the
            start and the end) and, on a cluster, whenever a chunk is done.
        client: None to compute in this process, or a
            dask.distributed.Client: the field points are then computed in
            chunks on its workers, with the same result to the bit. Each
            worker needs zel_field and zel_c_backend installed.
        chunk_size: field points per chunk on a cluster (None: chosen from
            the work per point); only with a client.

    Returns:
        A `Field`: `field[i, k]` is component k of B at point i, a
        `FieldSeries`; for Series inputs a `Series` of shape (m, 3).

    Raises:
        ValueError: coordinates that are complex, not finite or not exactly
            float64; arrays not of shape (n, 3); fewer or more dl vectors
            than sources; a field point on a source (and, for order=None,
            within 1e-8 m of one); `order` left out while there are
            variables; an order, thread count or chunk size that is not a
            whole number in range; a chunk size without a client; an
            unknown variable.
        TypeError: a progress that is not callable, None or False; a client
            that is not a dask.distributed.Client.

    Example:
        >>> import zel_field
        >>> B = zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], ("x",), order=2)
        >>> B.evaluate([[0.0]]).tolist()
        [[[0.0, 1e-07, 0.0]]]
    """
    if chunk_size is not None:
        if client is None:
            raise ValueError(
                "chunk_size is %r, but there is no client: chunks are for a cluster" % (chunk_size,)
            )
        chunk_size = _checks.whole_number("chunk_size", chunk_size, minimum=1)
    if threads is not None:
        threads = check_threads(threads)
    if progress is not None and progress is not False and not callable(progress):
        raise TypeError(
            "progress is %r, expected a callable progress(done, total), None or False" % (progress,)
        )
    if client is not None:
        from .cluster import check_client

        check_client(client)
    if any_series(sources, dls, points):
        return series_field(
            sources,
            dls,
            points,
            variables,
            order is not NOT_GIVEN,
            order,
            threads,
            progress,
            client,
            chunk_size,
        )
    sources_array = _checks.points_array("sources", sources)
    dls_array = _checks.points_array("dls", dls)
    points_array = _checks.points_array("points", points)
    _check_pairs(sources_array, dls_array)
    entries = _variables(variables, sources_array.shape[0])
    names = tuple(e[0] for e in entries)
    kernel_order = _resolve_order(order, names)
    batch = _pack(sources_array, dls_array, points_array, entries)
    _refuse_close_pairs(points_array, sources_array, kernel_order is None)
    with _progress.reporter(progress) as report:
        if client is not None:
            from .cluster import run_checked_on

            result = run_checked_on(client, *batch, kernel_order, chunk_size, report, threads)
        else:
            with omp_threads(threads):
                result = run_checked(*batch, kernel_order, report)
    return Field(result, names, order=kernel_order, points=points_array)
