"""The truncated kernel through Python: the physics of a current loop order by
order, the scaling of its coefficients with units, the refused inputs, the
interpreter lock, Ctrl-C and the progress callable."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from zel_field import batch as flat_batch
import zel_c_backend
from conftest import UNIT_COEFFS, UNIT_EXPONENTS, UNIT_SHAPES, as_batch, biot_savart

truncated = zel_c_backend.biot_savart_truncated_from_flat_numpy

MU0_4PI = 1e-7


def loop_batch(
    n_elements=360,
    radius=0.05,
    current=10.0,
    variables=3,
    points=((0.01, 0.02, 0.03), (0.0, 0.0, 0.0), (0.02, -0.01, 0.1)),
    scale=1.0,
):
    """The flat batch of a circular loop about the z axis split into straight
    elements (source points at the vertices, dl = current times the edge),
    at field points displaced along their first `variables` coordinates;
    every length times `scale`. Returns the batch and the plain arrays."""
    phi = 2 * np.pi * np.arange(n_elements + 1) / n_elements
    vertices = scale * radius * np.stack([np.cos(phi), np.sin(phi), np.zeros_like(phi)], axis=1)
    sources, dls = vertices[:-1], current * np.diff(vertices, axis=0)
    fields = scale * np.asarray(points, dtype=float)
    d = variables
    pack = lambda rows: [tuple(flat_batch.constant(v, d) for v in row) for row in rows]
    moving = [
        tuple(flat_batch.affine(p[c], {c: 1.0} if c < d else {}, d) for c in range(3))
        for p in fields
    ]
    batch = flat_batch.pack_batch(pack(sources), pack(dls), moving, d)
    return batch, sources, dls, fields


def flat_loop_batch(n_elements, points, radius=0.05, current=10.0):
    """The flat batch of loop_batch in 3 variables, built with NumPy for large
    loops: every source and dl coordinate one constant term (zeros included),
    every field point coordinate a constant and its own variable."""
    phi = 2 * np.pi * np.arange(n_elements + 1) / n_elements
    vertices = radius * np.stack([np.cos(phi), np.sin(phi), np.zeros_like(phi)], axis=1)
    constants = np.concatenate([vertices[:-1].ravel(), current * np.diff(vertices, axis=0).ravel()])
    points = np.asarray(points, dtype=float)
    n_points = len(points)
    coeffs = np.concatenate(
        [constants, np.stack([points.ravel(), np.ones(3 * n_points)], axis=1).ravel()]
    ).astype(np.complex128)
    rows = np.zeros((len(constants) + 6 * n_points, 3), dtype=np.int32)
    linear = rows[len(constants) :].reshape(n_points, 3, 2, 3)
    for c in range(3):
        linear[:, c, 1, c] = 1
    shapes = np.concatenate(
        [[n_elements, n_elements, n_points, 3], np.ones(6 * n_elements), np.full(3 * n_points, 2)]
    ).astype(np.int32)
    return rows.ravel(), coeffs, shapes


def direct_field(points, sources, dls):
    """The same sum, 1e-7 * sum dl x r / |r|^3, evaluated numerically at
    each of `points` (m, 3)."""
    r = points[:, None, :] - sources[None, :, :]
    norm = np.linalg.norm(r, axis=2)[..., None]
    return MU0_4PI * np.sum(np.cross(dls[None, :, :], r) / norm**3, axis=1)


def test_loop_field_converges_with_the_order():
    # Displacements of up to 8 mm along each axis, about field points 40 mm
    # and more from the wire.
    rng = np.random.default_rng(5)
    steps = rng.uniform(-0.008, 0.008, size=(20, 3))
    errors = []
    for order in (5, 10, 15, 20):
        batch, sources, dls, fields = loop_batch(variables=3)
        result = flat_batch.unpack_result(truncated(*batch, order))
        worst = 0.0
        for p, components in enumerate(result):
            exact = direct_field(fields[p] + steps, sources, dls)
            for c in range(3):
                series = flat_batch.evaluate(components[c], [steps[:, k] for k in range(3)])
                assert all(sum(row) <= order for row in components[c])
                worst = max(worst, np.max(np.abs(series - exact[:, c])) / np.max(np.abs(exact)))
        errors.append(worst)
    assert errors[0] > errors[1] > errors[2] > errors[3], errors
    assert errors[3] < 1e-7, errors
    # A Taylor series: each five orders gain at least a factor ten here.
    assert all(a > 10 * b for a, b in zip(errors, errors[1:])), errors


@pytest.mark.parametrize("length, current", [(1e-3, 1e-12), (1e-3, 1e6), (1e3, 1e-12), (1e3, 1e6)])
def test_coefficients_scale_with_units_and_no_term_is_lost(length, current):
    # B(x) = I/L * B1(x/L): the coefficient of a row of degree k scales by
    # I / L^(k + 1). Displacements are lengths too, so they scale with L.
    order = 12
    base, *_ = loop_batch(variables=2, current=1.0)
    scaled, *_ = loop_batch(variables=2, current=current, scale=length)
    one = flat_batch.unpack_result(truncated(*base, order))
    other = flat_batch.unpack_result(truncated(*scaled, order))
    for p in range(3):
        for c in range(3):
            a, b = one[p][c], other[p][c]
            top = max([abs(v) for v in a.values()] + [0.0])
            for row in set(a) | set(b):
                factor = current / length ** (sum(row) + 1)
                expect = a.get(row, 0.0) * factor
                got = b.get(row, 0.0)
                # Rounding only; a coefficient that cancels by symmetry may
                # be an exact zero at one scale and round-off at another.
                assert abs(got - expect) <= 1e-11 * top * factor, (row, got, expect)
                if abs(a.get(row, 0.0)) > 1e-11 * top:
                    assert row in b, "term %r lost at L=%g, I=%g" % (row, length, current)


def test_refused_inputs():
    unit = as_batch(UNIT_EXPONENTS, UNIT_COEFFS, UNIT_SHAPES)
    negative = as_batch([0, -1], UNIT_COEFFS, UNIT_SHAPES)
    cases = [
        (unit, -1, ValueError, "order is -1, must not be negative"),
        (unit, 2.0, ValueError, "order must be an integer, got 2.0"),
        (unit, "3", ValueError, "order must be an integer, got '3'"),
        (unit, True, ValueError, "order must be an integer, got True"),
        (unit, np.bool_(True), ValueError, "order must be an integer, got "),
        (unit, np.array([3]), ValueError, "order must be an integer, got array([3]"),
        (unit, np.array(3), ValueError, "order must be an integer, got array(3)"),
        (unit, 2**31, ValueError, "order is 2147483648, must be at most 2147483647"),
        (unit, -(2**70), ValueError, "must not be negative"),
        (
            negative,
            3,
            ValueError,
            "field point 0, component x, term 0 has the negative exponent -1",
        ),
    ]
    for batch, order, error, message in cases:
        with pytest.raises(error) as caught:
            truncated(*batch, order)
        assert message in str(caught.value), (order, str(caught.value))
    with pytest.raises(TypeError, match="progress must be callable or None, got 5"):
        truncated(*unit, 3, 5)
    # numpy integers are integers.
    assert truncated(*unit, np.int64(3))["shapes"].tolist() == [1, 0, 1, 0]


@pytest.mark.parametrize(
    "shapes",
    [
        [1, 1, 1],
        [1, 1, 1, -1],
        [2, 1, 1, 1] + [0] * 9,
        UNIT_SHAPES[:-1],
        [1, 1, 1, 1, 5] + UNIT_SHAPES[5:],
    ],
)
def test_batch_errors_are_those_of_the_untruncated_function(shapes):
    batch = as_batch(UNIT_EXPONENTS, UNIT_COEFFS, shapes)
    with pytest.raises(ValueError) as specified:
        biot_savart(*batch)
    with pytest.raises(ValueError) as ours:
        truncated(*batch, 4)
    assert str(ours.value) == str(specified.value)


def test_field_point_on_a_source_is_an_error():
    d = 1
    src = [(flat_batch.constant(0.5, d), flat_batch.constant(0.25, d), {})]
    dl = [(flat_batch.constant(1.0, d), {}, {})]
    batch = flat_batch.pack_batch(src, dl, src, d)
    with pytest.raises(ValueError, match="field point 0 lies on source point 0"):
        truncated(*batch, 3)


def test_progress_reaches_the_total_and_its_errors_propagate():
    batch, *_ = loop_batch(variables=3)
    calls = []
    truncated(*batch, 15, lambda done, total: calls.append((done, total)))
    assert calls and calls[-1] == (1080, 1080)
    assert all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))

    def fail(done, total):
        raise RuntimeError("stop at %d of %d" % (done, total))

    with pytest.raises(RuntimeError, match="stop at"):
        truncated(*batch, 15, progress=fail)
    # The module works on the next call.
    assert truncated(*batch, 15, None)["shapes"][0] == 3


def test_another_thread_runs_during_a_call():
    batch, *_ = loop_batch(variables=3, n_elements=720)
    ticks = []
    running = threading.Event()

    def count():
        running.set()
        while running.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    worker = threading.Thread(target=count)
    worker.start()
    running.wait()
    # One call takes a few milliseconds on a machine with many cores, where
    # the kernel's threads also take every core; calls repeat until they have
    # run for 0.2 s in all.
    calls = []
    while sum(end - start for start, end in calls) < 0.2:
        start = time.perf_counter()
        truncated(*batch, 18)
        calls.append((start, time.perf_counter()))
    running.clear()
    worker.join()
    during = [t for t in ticks if any(start < t < end for start, end in calls)]
    # The thread ticks (about once a millisecond) while the calls run; were
    # the interpreter lock held, it could not tick at all.
    assert len(during) >= 20, (len(during), len(calls))


CHILD_INTERRUPT = textwrap.dedent("""
    import signal, sys, time
    # Python's own SIGINT handler, also where the child starts with SIGINT
    # ignored (a background job's children do).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = sys.argv[1:]
    import numpy as np
    import zel_c_backend
    from test_truncated import loop_batch
    from test_truncated import flat_loop_batch
    # 20,000 elements at 48 field points: many seconds of work, so that the
    # signal always finds the call running.
    batch = flat_loop_batch(20000, [(0.001 * i, 0.002 * (i % 5), 0.03) for i in range(48)])
    def progress(done, total):
        progress.last = (done, total)
        if done > 0 and not progress.told:
            progress.told = True
            print("running", flush=True)
    progress.told = False
    try:
        zel_c_backend.biot_savart_truncated_from_flat_numpy(*batch, 20, progress)
    except KeyboardInterrupt:
        print("interrupted %d %d" % progress.last, flush=True)
    small, *_ = loop_batch(variables=1, n_elements=12)
    r = zel_c_backend.biot_savart_truncated_from_flat_numpy(*small, 5)
    print("next call", int(r["shapes"][0]), flush=True)
""")


def run_interrupted_child(threads=None, delay=0.0):
    """Start a long call in a child interpreter (with `threads` OpenMP
    threads, None: the default), send SIGINT `delay` seconds after the kernel
    reports progress, and return (the child's line after the interrupt, the
    seconds from the signal to that line, the child's remaining output). A
    child that has not ended after 120 s is killed, and the test fails."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD_INTERRUPT, here] + sys.path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(delay)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        latency = time.perf_counter() - sent
        rest = child.stdout.read().split()
        assert child.wait(timeout=120) == 0, child.stderr.read()
        return line, latency, rest
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()


def test_ctrl_c_stops_a_long_call():
    # The call ends with KeyboardInterrupt before its work is done (the last
    # progress report is short of the total), and the next call works. The
    # latency is measured by benchmarks/interrupt_latency.py, not asserted.
    line, _, rest = run_interrupted_child()
    assert line[:1] == ["interrupted"], line
    done, total = int(line[1]), int(line[2])
    assert 0 < done < total, line
    assert rest == ["next", "call", "3"]


@pytest.mark.parametrize("threads", [8, 16])
def test_ctrl_c_on_many_threads_at_random_moments(threads):
    # On more threads than cores the signal, sent at random moments, ends
    # every call (a hang is killed by the watchdog and fails here).
    rng = np.random.default_rng(threads)
    for delay in rng.uniform(0.0, 0.3, 4):
        line, _, rest = run_interrupted_child(threads, float(delay))
        assert line[:1] == ["interrupted"], (delay, line)
        assert rest == ["next", "call", "3"]


CHILD_RAISING_PROGRESS = textwrap.dedent("""
    import sys
    import numpy as np
    import zel_c_backend
    # One field point, many sources: a callable that raises while the work
    # runs stops every call, on any number of threads.
    n = 20000
    p = np.random.default_rng(0).uniform(1, 2, (n, 3))
    shapes = np.array([1, 1, n, 3] + [1] * 6 + [2] * (3 * n), np.int32)
    unit = np.r_[0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1]
    exps = np.concatenate([np.zeros(18, np.int32), np.tile(unit, n)]).astype(np.int32)
    coeffs = np.concatenate([[0, 0, 0, 0, 0, 1],
                             np.stack([p, np.ones_like(p)], 2).reshape(-1)]).astype(complex)
    def raising(done, total):
        if 0 < done < total:
            raise RuntimeError("stop")
    stopped = 0
    for k in range(int(sys.argv[1])):
        try:
            zel_c_backend.biot_savart_truncated_from_flat_numpy(exps, coeffs, shapes, 10,
                                                                progress=raising)
        except RuntimeError as error:
            assert str(error) == "stop", error
            stopped += 1
    print(stopped)
""")


@pytest.mark.parametrize("threads", [8, 12])
def test_a_raising_progress_callable_ends_every_call(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.run(
        [sys.executable, "-c", CHILD_RAISING_PROGRESS, "12"],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert child.returncode == 0, child.stderr
    # Each call (about half a second on 8 cores) mostly lasts long enough for
    # a progress call while it runs.
    assert int(child.stdout) >= 1, child.stdout


def one_point_batch(n_sources=1):
    """One field point (0.01, 0.02, 0.03) + (t0, t1, t2) and constant sources."""
    rows = [[0, 0, 0]] * (6 * n_sources) + [
        [0, 0, 0],
        [1, 0, 0],
        [0, 0, 0],
        [0, 1, 0],
        [0, 0, 0],
        [0, 0, 1],
    ]
    coeffs = (
        [1.0 + 0.1 * j + c for j in range(n_sources) for c in range(3)]
        + [1.0] * (3 * n_sources)
        + [0.01, 1, 0.02, 1, 0.03, 1]
    )
    shapes = [n_sources, n_sources, 1, 3] + [1] * (6 * n_sources) + [2, 2, 2]
    return (np.array(rows, np.int32).ravel(), np.array(coeffs, complex), np.array(shapes, np.int32))


def test_a_huge_order_is_refused_with_the_estimate_and_the_limit():
    assert zel_c_backend.memory_limit() == 4 << 30
    with pytest.raises(
        MemoryError,
        match=r"^biot_savart_truncated_c: the call needs about "
        r"[0-9.]+ GiB, over the memory limit of 4 GiB \(4294967296 bytes\); "
        r"lower the order or raise the limit$",
    ):
        truncated(*one_point_batch(), 1000)
    expected = truncated(*one_point_batch(), 40)
    try:
        zel_c_backend.set_memory_limit(1 << 20)
        with pytest.raises(MemoryError, match=r"memory limit of 1 MiB \(1048576 bytes\)"):
            truncated(*one_point_batch(), 40)
        zel_c_backend.set_memory_limit(0)
        assert zel_c_backend.memory_limit() == 0
        again = truncated(*one_point_batch(), 40)
        assert again["coeffs"].tobytes() == expected["coeffs"].tobytes()
    finally:
        zel_c_backend.set_memory_limit(4 << 30)


@pytest.mark.parametrize(
    "bytes_, message",
    [
        (-1, "bytes is -1, must not be negative"),
        (2**64, "bytes is 18446744073709551616, must be at most"),
        (True, "bytes must be an integer, got True"),
        (np.bool_(False), "bytes must be an integer, got "),
        (1.5, "bytes must be an integer, got 1.5"),
        (np.array([3]), "bytes must be an integer, got array"),
    ],
)
def test_set_memory_limit_refuses_what_is_not_a_byte_count(bytes_, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        zel_c_backend.set_memory_limit(bytes_)
    assert zel_c_backend.memory_limit() == 4 << 30


CHILD_HUGE_ORDER = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = sys.argv[1:]
    from test_truncated import one_point_batch
    import zel_c_backend
    print("running", flush=True)
    try:
        # One pair at order 250: seconds in single powers and products.
        zel_c_backend.biot_savart_truncated_from_flat_numpy(*one_point_batch(), 250)
        print("done", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.mark.parametrize("threads", [1, 8])
def test_ctrl_c_stops_a_single_huge_pair(threads):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD_HUGE_ORDER, here] + sys.path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    watchdog = threading.Timer(120, child.kill)
    watchdog.start()
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
