"""The progress reporting of the field function: the caller's own callable,
nothing, or a tqdm bar on a terminal."""

import contextlib
import sys

# Seconds a run must last before its bar appears: short calls print nothing.
BAR_DELAY = 1.0


class _Bar:
    """A progress(done, total) callable that moves a tqdm bar on stderr."""

    def __init__(self, tqdm):
        self._tqdm = tqdm
        self._bar = None

    def __call__(self, done, total):
        if self._bar is None:
            self._bar = self._tqdm(total=total, unit="pair", unit_scale=True, delay=BAR_DELAY,
                                   file=sys.stderr, desc="field")
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self):
        """Finish the bar (it stays on the terminal if it was shown)."""
        if self._bar is not None:
            self._bar.close()


@contextlib.contextmanager
def reporter(progress):
    """Yield the progress(done, total) callable that a run feeds, or None for
    no reporting: `progress` itself when it is callable, None for False, and
    for None a tqdm bar when stderr is a terminal (else nothing)."""
    if progress is False:
        yield None
        return
    if progress is not None:
        if not callable(progress):
            raise TypeError("progress is %r, expected a callable progress(done, total), None "
                            "or False" % (progress,))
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
