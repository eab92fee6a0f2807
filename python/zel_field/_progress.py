"""The progress reporting of the field function: the caller's own callable,
nothing, or a tqdm bar on a terminal."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable, Iterator
from typing import Any, Literal

# Seconds a run must last before its bar appears: short calls print nothing.
BAR_DELAY = 1.0


class _Bar:
    """A progress(done, total) callable that moves a tqdm bar on stderr,
    made at the first report."""

    def __init__(self, tqdm: Callable[..., Any]) -> None:
        self._tqdm = tqdm
        self._bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        """Show `done` of `total` pairs."""
        if self._bar is None:
            self._bar = self._tqdm(
                total=total,
                unit="pair",
                unit_scale=True,
                delay=BAR_DELAY,
                file=sys.stderr,
                desc="field",
            )
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        """Finish the bar (it stays on the terminal if it was shown)."""
        if self._bar is not None:
            self._bar.close()


@contextlib.contextmanager
def reporter(
    progress: Callable[[int, int], object] | Literal[False] | None,
) -> Iterator[Callable[[int, int], object] | None]:
    """Yield the progress(done, total) callable that a run feeds, or None for
    no reporting: `progress` itself when it is callable (the caller checked
    that it is callable, None or False), None for False, and for None a tqdm
    bar when stderr is a terminal (else nothing)."""
    if progress is False:
        yield None
        return
    if progress is not None:
        yield progress
        return
    isatty = getattr(sys.stderr, "isatty", None)
    if isatty is None or not isatty():
        yield None
        return
    from tqdm import tqdm

    bar = _Bar(tqdm)
    try:
        yield bar
    finally:
        bar.close()
