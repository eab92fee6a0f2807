"""A flat series batch computed on a dask.distributed cluster: the field
points are split into chunks, the source points and dl vectors go to every
worker once, each chunk runs through the module on a worker exactly as it
would in-process, and the chunk results are joined in field-point order. Every
field point's series depend on that point and the sources alone, so the
result has the same bytes as the in-process call.

dask and distributed are imported here only, when a client is given.
"""

from __future__ import annotations

import math
import re
import time
import uuid
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _checks
from ._threads import check_threads, omp_threads
from .batch import FlatResult, Progress, check_batch, check_order, run_checked

# Seconds of kernel work a chunk should hold at least, so that the cost of
# a task on the cluster (a few milliseconds, see benchmarks/cluster_bench.py)
# stays a small part of it.
CHUNK_SECONDS = 0.25
# Chunks per worker thread at least, for balance and progress, when the
# points allow it.
CHUNKS_PER_THREAD = 4
# Kernel seconds per source/field pair and result term (measured on the
# development machine, 2.1 GHz): the truncated kernel, the untruncated one.
TRUNCATED_SECONDS_PER_TERM = 6e-8
UNTRUNCATED_SECONDS_PER_TERM = 1.3e-6
# The untruncated kernel's result degree per degree of its input rows.
UNTRUNCATED_DEGREE_PER_INPUT_DEGREE = 90


def _result_terms(dimension: int, degree: int) -> float:
    """Return the number of exponent rows of total degree at most `degree` in
    `dimension` variables (capped, as a float)."""
    degree = min(degree, 10**6)
    return float(math.comb(degree + dimension, dimension)) if dimension else 1.0


def pair_seconds(dimension: int, order: int | None, input_degree: int = 1) -> float:
    """Return the estimated kernel seconds of one source/field pair: the
    result's term count up to the degree it reaches, times a measured cost
    per term."""
    if order is None:
        degree = UNTRUNCATED_DEGREE_PER_INPUT_DEGREE * max(1, input_degree)
        return UNTRUNCATED_SECONDS_PER_TERM * _result_terms(dimension, degree)
    return TRUNCATED_SECONDS_PER_TERM * _result_terms(dimension, order)


def default_chunk_size(
    n_points: int,
    n_sources: int,
    dimension: int,
    order: int | None,
    threads: int,
    input_degree: int = 1,
) -> int:
    """Return the default number of field points per chunk on a cluster.

    Enough points that a chunk holds CHUNK_SECONDS (0.25 s) of estimated
    kernel work, so that the fixed cost of a task stays small, but no more
    than gives every worker thread CHUNKS_PER_THREAD (4) chunks; at least 1.

    Args:
        n_points: the field points of the batch.
        n_sources: its source points.
        dimension: its number of variables.
        order: the truncation order, None for the untruncated kernel.
        threads: the worker threads of the cluster, all workers together.
        input_degree: the highest total degree of an input row (the
            untruncated kernel's result degree grows with it).

    Returns:
        The chunk size, a whole number >= 1.
    """
    if n_points == 0:
        return 1
    point_seconds = max(1, n_sources) * pair_seconds(dimension, order, input_degree)
    by_work = math.ceil(CHUNK_SECONDS / point_seconds)
    by_balance = math.ceil(n_points / (CHUNKS_PER_THREAD * max(1, threads)))
    return max(1, min(by_work, by_balance))


def _chunk(
    shared: tuple[npt.NDArray[np.int32], npt.NDArray[np.complex128], npt.NDArray[np.int32]],
    exponents: npt.NDArray[np.int32],
    coeffs: npt.NDArray[np.complex128],
    counts: npt.NDArray[np.int32],
    n_points: int,
    order: int | None,
    threads: int | None,
) -> FlatResult:
    """Return the module's result for one chunk: the shared source points
    and dl vectors (exponents, coefficients, term counts) with the chunk's
    field points, all slices of a checked batch in term order. Runs on a
    worker."""
    shared_exponents, shared_coeffs, shared_counts = shared
    n_sources = shared_counts.size // 6
    dimension = shared_exponents.shape[1]
    shapes = np.concatenate(
        [
            np.array([n_sources, n_sources, n_points, dimension], dtype=np.int32),
            shared_counts,
            counts,
        ]
    ).astype(np.int32)
    with omp_threads(threads):
        return run_checked(
            np.concatenate([shared_exponents, exponents]),
            np.concatenate([shared_coeffs, coeffs]),
            shapes,
            order,
        )


def _named(error: BaseException, first: int, last: int) -> BaseException:
    """Return `error` as an exception of its own type (RuntimeError where the
    type cannot be built from a message) whose message names field points
    first to last, and every field point the chunk's message names in the
    caller's numbering (the chunk's point k is the caller's first + k)."""
    text = re.sub(
        r"\bfield point (\d+)\b", lambda m: "field point %d" % (first + int(m.group(1))), str(error)
    )
    message = "field points %d to %d (one chunk on the cluster): %s: %s" % (
        first,
        last,
        type(error).__name__,
        text,
    )
    try:
        named = type(error)(message)
    except Exception:
        named = RuntimeError(message)
    return named if str(named) == message else RuntimeError(message)


# Seconds between two looks at the client while no chunk finishes.
LOOK_SECONDS = 0.05


def _finished(client: Any, futures: list[Any]) -> Iterator[Any]:
    """Yield `futures` as they finish; raise ConnectionError as soon as the
    client has lost its scheduler (it then only tries to reconnect, for a
    minute, and every chunk is lost with the scheduler anyway)."""
    import distributed

    pending = distributed.as_completed(futures)
    while not pending.is_empty():
        batch = pending.next_batch(block=False)
        if batch:
            yield from batch
            continue
        if client.status != "running":
            raise ConnectionError(
                "the scheduler of the cluster (%s) was lost during the run: the client is %s"
                % (_scheduler_address(client), client.status)
            )
        time.sleep(LOOK_SECONDS)


def _result(client: Any, future: Any) -> Any:
    """Return the result of a finished chunk. The transfer is watched: a
    client that lost its scheduler meanwhile raises ConnectionError within
    a second or so instead of retrying for a minute. (A transfer that takes
    longer than the wait is asked again with twice the wait.)"""
    wait = 1.0
    while True:
        try:
            return future.result(timeout=wait)
        except TimeoutError:
            if client.status != "running":
                raise ConnectionError(
                    "the scheduler of the cluster (%s) was lost during the run: the client is %s"
                    % (_scheduler_address(client), client.status)
                ) from None
            wait *= 2


def _scheduler_address(client: Any) -> str:
    """The scheduler address of `client`, or 'unknown'."""
    return str(getattr(getattr(client, "scheduler", None), "address", None) or "unknown")


def _lost_scheduler(client: Any, error: BaseException) -> BaseException | None:
    """Return a ConnectionError that names the lost scheduler when `error`
    (raised while waiting for a chunk) comes from the client having lost
    its scheduler, else None."""
    from distributed.comm.core import CommClosedError

    closed = isinstance(error, CommClosedError)
    if not closed and getattr(client, "status", "running") == "running":
        return None
    return ConnectionError(
        "the scheduler of the cluster (%s) was lost during the run: %s: %s"
        % (_scheduler_address(client), type(error).__name__, error)
    )


def _cancel(client: Any, futures: list[Any]) -> None:
    """Cancel futures on the cluster, the chunks before the shared data they
    depend on (the scheduler would otherwise wait for the chunk keys that
    the shared key's cancellation already removed); a client that cannot
    is ignored, and one that lost its scheduler is not asked."""
    if getattr(client, "status", "running") != "running":
        return  # the scheduler is lost, and the chunks with it
    try:
        if futures[1:]:
            client.cancel(futures[1:])
        if futures:
            client.cancel(futures[:1])
    except Exception:
        pass


def check_client(client: object) -> None:
    """Refuse with TypeError a client that is not a dask.distributed.Client
    (imports distributed)."""
    import distributed

    if not isinstance(client, distributed.Client):
        raise TypeError("client is %r, expected a dask.distributed.Client or None" % (client,))


def run_batch_on(
    client: Any,
    all_exponents: npt.ArrayLike,
    all_coeffs: npt.ArrayLike,
    shapes: npt.ArrayLike,
    order: int | None = None,
    chunk_size: int | None = None,
    progress: Progress | None = None,
    threads: int | None = None,
) -> FlatResult:
    """Return the module's result dict of a flat batch computed on a cluster.

    The batch is checked whole (`check_batch`) before any chunk is sent. The
    field points then go in chunks of `chunk_size` to the workers of `client`,
    each chunk with the shared source points and dl vectors, and the chunk
    results are joined in field-point order: the result has the bytes of
    `run_batch` on the whole batch.

    Args:
        client: a dask.distributed.Client.
        all_exponents: the exponent rows of the flat batch, as for `run_batch`.
        all_coeffs: its coefficients.
        shapes: its header and term counts.
        order: None for the untruncated kernel, else the truncation order.
        chunk_size: field points per chunk (None: `default_chunk_size`).
        progress: a callable progress(done, total), called with the
            source/field pairs of the finished chunks.
        threads: OpenMP threads of each chunk (None: the worker's setting;
            dask's nanny sets OMP_NUM_THREADS=1).

    Returns:
        The module's result dict ("exponents", "coeffs", "shapes").

    Raises:
        TypeError: a client that is not a dask.distributed.Client.
        ValueError: everything `check_batch` refuses; an order, chunk size or
            thread count that is not a whole number in range.

    A worker lost during the run costs its chunks, which the scheduler runs
    elsewhere. A chunk that raises stops the run: the other chunks are
    cancelled and the error is raised again, its message naming the chunk's
    field points. Any interruption (KeyboardInterrupt) cancels the
    outstanding chunks before it propagates. Nothing stays on the cluster
    after the call.
    """
    check_client(client)
    checked_order = check_order(order)
    if chunk_size is not None:
        chunk_size = _checks.whole_number("chunk_size", chunk_size, minimum=1)
    if threads is not None:
        threads = check_threads(threads)
    exponents, coeffs, checked_shapes = check_batch(all_exponents, all_coeffs, shapes)
    return run_checked_on(
        client, exponents, coeffs, checked_shapes, checked_order, chunk_size, progress, threads
    )


def run_checked_on(
    client: Any,
    exponents: npt.NDArray[np.int32],
    coeffs: npt.NDArray[np.complex128],
    shapes: npt.NDArray[np.int32],
    order: int | None,
    chunk_size: int | None,
    progress: Progress | None,
    threads: int | None,
) -> FlatResult:
    """Return the module's result of a checked batch in term order, computed
    on the cluster of `client` (already checked, as are `order`,
    `chunk_size` and `threads`); see `run_batch_on`. Nothing is checked
    again here."""

    n_sources, _, n_points, dimension = (int(v) for v in shapes[:4])
    counts = shapes[4:]
    offsets = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
    shared_series = 6 * n_sources
    shared_terms = int(offsets[shared_series])
    if chunk_size is None:
        input_degree = int(exponents.sum(axis=1).max()) if exponents.size else 1
        threads_total = sum(client.nthreads().values())
        chunk_size = default_chunk_size(
            n_points, n_sources, dimension, order, threads_total, input_degree
        )
    total_pairs = n_sources * n_points
    if progress is not None:
        progress(0, total_pairs)
    if n_points == 0:
        return run_checked(exponents, coeffs, shapes, order)

    run = uuid.uuid4().hex[:12]
    futures: list[Any] = []
    results: dict[int, FlatResult] = {}
    try:
        [shared] = client.scatter(
            [(exponents[:shared_terms], coeffs[:shared_terms], counts[:shared_series])],
            broadcast=True,
            hash=False,
        )
        futures.append(shared)
        bounds = [
            (first, min(first + chunk_size, n_points)) for first in range(0, n_points, chunk_size)
        ]
        low = [int(offsets[shared_series + 3 * first]) for first, _ in bounds]
        high = [int(offsets[shared_series + 3 * last]) for _, last in bounds]
        keys = ["zel_field-chunk-%s-%d-%d" % (run, first, last - 1) for first, last in bounds]
        # One submission for all chunks: a single message to the scheduler.
        futures += client.map(
            _chunk,
            [shared] * len(bounds),
            [exponents[a:b] for a, b in zip(low, high)],
            [coeffs[a:b] for a, b in zip(low, high)],
            [
                counts[shared_series + 3 * first : shared_series + 3 * last]
                for first, last in bounds
            ],
            [last - first for first, last in bounds],
            [order] * len(bounds),
            [threads] * len(bounds),
            key=keys,
            pure=False,
            retries=0,
        )
        chunks = {future.key: bound for future, bound in zip(futures[1:], bounds)}
        done = 0
        for future in _finished(client, futures[1:]):
            first, last = chunks[future.key]
            try:
                results[first] = _result(client, future)
            except Exception as error:
                lost = _lost_scheduler(client, error)
                if lost is not None:
                    raise lost from error
                raise _named(error, first, last - 1) from error
            done += (last - first) * n_sources
            if progress is not None:
                progress(done, total_pairs)
    finally:
        _cancel(client, futures)
        del futures

    parts = [results[first] for first in sorted(results)]
    return {
        "exponents": np.concatenate(
            [p["exponents"].reshape(p["coeffs"].shape[0], dimension) for p in parts]
        ),
        "coeffs": np.concatenate([p["coeffs"] for p in parts]),
        "shapes": np.concatenate(
            [np.array([n_points], dtype=np.int32)] + [p["shapes"][1:] for p in parts]
        ).astype(np.int32),
    }


def local_cluster(n_workers: int | None = None, threads_per_worker: int = 1, **kwargs: Any) -> Any:
    """Return a dask.distributed.LocalCluster whose worker processes ignore
    the terminal's Ctrl-C.

    In a terminal, Ctrl-C sends SIGINT to the whole foreground process group,
    and a LocalCluster's nannies and workers are in the caller's group: a
    plain LocalCluster loses every worker to the Ctrl-C meant for the caller,
    and the next call fails after the scheduler's timeout with
    `TimeoutError: No valid workers found`. This one starts its processes
    with SIGINT ignored (inherited by the workers a nanny restarts); the
    caller still gets its KeyboardInterrupt, which cancels the run's chunks.
    Call it from the main thread (elsewhere a plain LocalCluster is made)
    and, in a script, inside `if __name__ == "__main__":` (dask starts its
    workers by running the main module again).

    Args:
        n_workers: worker processes (None: dask's default, one per core).
        threads_per_worker: threads of each worker (1: one process per core
            runs the kernels best).
        **kwargs: further arguments of LocalCluster (for instance
            `dashboard_address=None`).

    Returns:
        The started LocalCluster; close it (or use it in a `with` block).
    """
    import signal
    import threading

    from distributed import LocalCluster

    if threading.current_thread() is not threading.main_thread():
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, **kwargs)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return LocalCluster(n_workers=n_workers, threads_per_worker=threads_per_worker, **kwargs)
    finally:
        signal.signal(signal.SIGINT, previous)
