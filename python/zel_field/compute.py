"""The field function: the Biot-Savart field of current elements at field
points, as power series in displacements of the field points or the sources.

Physics conventions: SI units (m, A, T); the dl vectors carry the current
(current times segment, A m); mu0/4pi = 1e-7 T m/A is built in; r = field
point - source.
"""

import contextlib
import ctypes
import ctypes.util
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _checks, _progress
from .batch import run_batch
from .series import Field

AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}
# Below this squared distance (m^2) the untruncated kernel drops a source:
# it does not expand |r|^-1 about a constant term of |r|^2 smaller than 1e-16.
UNTRUNCATED_MIN_R2 = 1e-16


@dataclass(frozen=True)
class Variable:
    """One displacement variable t: the field points (moves="points") or the
    sources (moves="sources") move by t * direction. `direction` is "x", "y",
    "z" or three numbers (not normalised: with a unit vector t is in m).
    `sources` limits a moving of the sources to those indices (default all),
    for instance one coil of a pair. `name` labels the variable.

    The strings "x", "y", "z" stand for Variable("x") and so on (the field
    points move); "source x", "source y", "source z" for the sources moving.
    """

    direction: object
    moves: str = "points"
    sources: Optional[Tuple[int, ...]] = None
    name: Optional[str] = None


def _variable(k, entry):
    """The variable `entry` as (name, moves, direction (3,), source indices or None)."""
    where = "variables[%d]" % k
    if isinstance(entry, str):
        text = entry.strip()
        if text in AXES:
            entry = Variable(text)
        elif text.startswith("source ") and text[7:].strip() in AXES:
            entry = Variable(text[7:].strip(), moves="sources")
        else:
            raise ValueError("%s is %r; expected 'x', 'y', 'z', 'source x', 'source y', "
                             "'source z' or a Variable" % (where, entry))
    if not isinstance(entry, Variable):
        raise ValueError("%s is %r; expected 'x', 'y', 'z', 'source x', 'source y', "
                         "'source z' or a Variable" % (where, entry))
    if entry.moves not in ("points", "sources"):
        raise ValueError("%s.moves is %r; expected 'points' or 'sources'" % (where, entry.moves))
    if isinstance(entry.direction, str):
        if entry.direction not in AXES:
            raise ValueError("%s.direction is %r; expected 'x', 'y', 'z' or three numbers"
                             % (where, entry.direction))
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
    return name, entry.moves, direction, entry.sources


def _source_mask(where, indices, n_sources):
    """A boolean mask of the sources named by `indices` (None: all)."""
    mask = np.zeros(n_sources, dtype=bool)
    if indices is None:
        mask[:] = True
        return mask
    array = _checks.int32_array(where, np.atleast_1d(np.asarray(indices)))
    if array.ndim != 1:
        raise ValueError("%s has shape %s, expected a list of source indices" % (where, array.shape))
    bad = (array < 0) | (array >= n_sources)
    if bad.any():
        raise ValueError("%s names source %d, but there are %d sources"
                         % (where, array[bad][0], n_sources))
    mask[array] = True
    return mask


def _series_block(base, slopes):
    """Terms of the series base + sum_k slopes[..., k] t_k for points (n, 3)
    and slopes (n, 3, d): rows (terms, d), coefficients and the term count of
    every series (3 n), each series in term order, zero terms left out."""
    n, d = base.shape[0], slopes.shape[2]
    # Columns in term order: the constant (all exponents 0), then the unit
    # rows of variables d - 1, ..., 0.
    values = np.concatenate([base.reshape(n * 3, 1), slopes.reshape(n * 3, d)[:, ::-1]], axis=1)
    units = np.concatenate([np.zeros((1, d), dtype=np.int32),
                            np.eye(d, dtype=np.int32)[::-1]])
    keep = values != 0
    series, column = np.nonzero(keep)
    return units[column], values[series, column].astype(np.complex128), keep.sum(axis=1)


def _refuse_close_pairs(points, sources, untruncated):
    """Refuse a field point on a source point (distance 0), and, for the
    untruncated kernel, one closer than 1e-8 m, where that kernel drops the
    source without a word."""
    if not sources.shape[0]:
        return
    step = max(1, (1 << 20) // sources.shape[0])
    limit = UNTRUNCATED_MIN_R2 if untruncated else 0.0
    for first in range(0, points.shape[0], step):
        block = points[first:first + step]
        r2 = np.sum((block[:, None, :] - sources[None, :, :]) ** 2, axis=2)
        bad = (r2 < limit) | (r2 == 0)
        if bad.any():
            i, j = (int(v) for v in np.argwhere(bad)[0])
            where = "points[%d] = %s" % (first + i, tuple(float(c) for c in block[i]))
            if r2[i, j] == 0:
                raise ValueError("%s lies on sources[%d]: the field of a current element at its "
                                 "own position is undefined" % (where, j))
            raise ValueError("%s is %.3g m from sources[%d]: the untruncated kernel (order=None) "
                             "drops sources closer than 1e-8 m; use a truncated order or move "
                             "the point" % (where, float(np.sqrt(r2[i, j])), j))


def _libgomp():
    """The OpenMP runtime that the module uses (GNU libgomp)."""
    for name in ("libgomp.so.1", ctypes.util.find_library("gomp")):
        if name:
            try:
                return ctypes.CDLL(name)
            except OSError:
                continue
    raise RuntimeError("threads: the OpenMP runtime libgomp is not found; set OMP_NUM_THREADS "
                       "instead")


@contextlib.contextmanager
def omp_threads(threads: Optional[int]) -> Iterator[None]:
    """Run the body with the calling thread's OpenMP thread count set to
    `threads` (None: unchanged), restoring the previous count afterwards."""
    if threads is None:
        yield
        return
    gomp = _libgomp()
    previous = gomp.omp_get_max_threads()
    gomp.omp_set_num_threads(threads)
    try:
        yield
    finally:
        gomp.omp_set_num_threads(previous)


def pack_field_batch(sources: npt.ArrayLike, dls: npt.ArrayLike, points: npt.ArrayLike,
                     variables: Sequence[Union[str, "Variable"]] = ()):
    """Return the checked inputs of `field` as a flat batch and the variable
    names: ((all_exponents, all_coeffs, shapes), names). Each
    coordinate is a series constant + slope * variable; see `field`."""
    sources = _checks.points_array("sources", sources)
    dls = _checks.points_array("dls", dls)
    points = _checks.points_array("points", points)
    if dls.shape[0] != sources.shape[0]:
        raise ValueError("dls has %d rows but sources has %d: one dl vector per source"
                         % (dls.shape[0], sources.shape[0]))
    if isinstance(variables, (str, Variable)):
        raise ValueError("variables is %r; give a sequence, for instance ('x', 'y', 'z')"
                         % (variables,))
    entries = [_variable(k, v) for k, v in enumerate(variables)]
    d = len(entries)
    source_slopes = np.zeros((sources.shape[0], 3, d))
    point_slopes = np.zeros((points.shape[0], 3, d))
    for k, (_, moves, direction, which) in enumerate(entries):
        if moves == "points":
            point_slopes[:, :, k] = direction
        else:
            mask = _source_mask("variables[%d].sources" % k, which, sources.shape[0])
            source_slopes[mask, :, k] = direction
    blocks = [_series_block(sources, source_slopes),
              _series_block(dls, np.zeros((dls.shape[0], 3, d))),
              _series_block(points, point_slopes)]
    shapes = np.concatenate([[sources.shape[0], dls.shape[0], points.shape[0], d]] +
                            [b[2] for b in blocks]).astype(np.int32)
    exponents = np.concatenate([b[0] for b in blocks])
    coeffs = np.concatenate([b[1] for b in blocks])
    return (exponents, coeffs, shapes), tuple(s[0] for s in entries)


def field(sources: npt.ArrayLike, dls: npt.ArrayLike, points: npt.ArrayLike,
          variables: Sequence[Union[str, Variable]] = (), *, order: Optional[int] = None,
          threads: Optional[int] = None,
          progress: Union[None, bool, Callable[[int, int], object]] = None,
          client: object = None, chunk_size: Optional[int] = None) -> Field:
    """Return the Biot-Savart field of current elements at field points as
    power series in displacement variables (a Field: field[i, k] is
    component k of B at point i).

    sources: (n, 3) positions of the current elements, m.
    dls: (n, 3) current elements, current times segment, A m.
    points: (m, 3) base field points, m.
    variables: a sequence of displacement variables, each 'x', 'y' or 'z'
        (the field points move along that axis), 'source x', 'source y',
        'source z' (all sources move), or a Variable (any direction, a subset
        of the sources). A term c * t^k is then in T / m^k.
    order: None for the untruncated kernel (every term kept; combined
        coefficients of modulus 1e-16 or less dropped, whatever their
        units), or a whole number >= 0 for the kernel truncated at that
        total degree.
    threads: OpenMP threads for this call (None: OMP_NUM_THREADS or the
        runtime's default; on a cluster, the workers' setting); restored
        afterwards.
    progress: None for a progress bar on stderr when it is a terminal (shown
        once a call lasts a second), False for none, or a callable
        progress(done, total) of source/field pairs, called while the
        truncated kernel runs (for order=None only at the start and the end)
        and, on a cluster, whenever a chunk is done.
    client: None to compute in this process, or a dask.distributed.Client:
        the field points are then computed in chunks on its workers (see
        zel_field.cluster.run_batch_on), with the same result to the bit.
        Each worker needs zel_field and zel_c_backend installed.
    chunk_size: field points per chunk on a cluster (None: chosen from the
        work per point); only with a client.

    Refused with ValueError: coordinates that are complex, not finite or not
    exactly float64, arrays not of shape (n, 3), fewer or more dl vectors
    than sources, a field point on a source (and, for order=None, within
    1e-8 m of one), an order, thread count or chunk size that is not a whole
    number in range, a chunk size without a client, an unknown variable.

    >>> import zel_field
    >>> B = zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], ("x",))
    >>> B.evaluate([[0.0]]).tolist()
    [[[0.0, 1e-07, 0.0]]]
    """
    if chunk_size is not None:
        if client is None:
            raise ValueError("chunk_size is %r, but there is no client: chunks are for a cluster"
                             % (chunk_size,))
        chunk_size = _checks.whole_number("chunk_size", chunk_size, minimum=1)
    if order is not None:
        order = _checks.whole_number("order", order, minimum=0)
    if threads is not None:
        threads = _checks.whole_number("threads", threads, minimum=1)
    if progress is not None and progress is not False and not callable(progress):
        raise TypeError("progress is %r, expected a callable progress(done, total), None or "
                        "False" % (progress,))
    sources = _checks.points_array("sources", sources)
    points = _checks.points_array("points", points)
    batch, names = pack_field_batch(sources, dls, points, variables)
    _refuse_close_pairs(points, sources, order is None)
    with _progress.reporter(progress) as report:
        if client is not None:
            from .cluster import run_batch_on
            result = run_batch_on(client, *batch, order=order, chunk_size=chunk_size,
                                  progress=report, threads=threads)
        else:
            with omp_threads(threads):
                result = run_batch(*batch, order=order, progress=report)
    return Field(result, names, order=order, points=points)
