"""The OpenMP thread count of the calling thread, set for a block of code,
and its check: the one lower module that the in-process path (compute) and
the cluster's workers (cluster) both use."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
from collections.abc import Iterator

from . import _checks

# The most threads a call may ask for. The OpenMP runtime ends the process
# (or crashes) when it cannot create the threads asked for, so counts beyond
# any machine's cores are refused before it sees them.
MAX_THREADS = 512


def check_threads(threads: object) -> int:
    """Return `threads` as an int from 1 to MAX_THREADS; raise ValueError
    naming the argument otherwise (also for a bool or a fraction)."""
    return _checks.whole_number("threads", threads, minimum=1, maximum=MAX_THREADS)


def _libgomp() -> ctypes.CDLL:
    """Return the OpenMP runtime that the module uses (GNU libgomp); raise
    RuntimeError when it cannot be loaded."""
    for name in ("libgomp.so.1", ctypes.util.find_library("gomp")):
        if name:
            try:
                return ctypes.CDLL(name)
            except OSError:
                continue
    raise RuntimeError(
        "threads: the OpenMP runtime libgomp is not found; set OMP_NUM_THREADS instead"
    )


@contextlib.contextmanager
def omp_threads(threads: int | None) -> Iterator[None]:
    """Run the body with the calling thread's OpenMP thread count set to
    `threads`, restoring the previous count afterwards (also after an error).

    Args:
        threads: the thread count, a whole number >= 1 (not checked here:
            `field` checks it), or None to leave the count unchanged.

    Example:
        >>> import zel_field
        >>> with zel_field.omp_threads(2):
        ...     pass
    """
    if threads is None:
        yield
        return
    gomp = _libgomp()
    previous = int(gomp.omp_get_max_threads())
    gomp.omp_set_num_threads(threads)
    try:
        yield
    finally:
        gomp.omp_set_num_threads(previous)
