"""The module's plain-point kernels: elements against a NumPy sum, segments
against magpylib's polyline, the truncated kernel's series, bits across thread
counts, argument checks and Ctrl-C."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zel_c_backend as zc


def numpy_elements(sources, dls, points):
    """B of point elements by a NumPy broadcast sum, in T."""
    r = points[:, None, :] - sources[None, :, :]
    r3 = np.sum(r * r, axis=2) ** 1.5
    return 1e-7 * np.sum(np.cross(dls[None, :, :], r) / r3[:, :, None], axis=1)


def random_case(rng, n_sources=50, n_points=37):
    sources = rng.uniform(-1, 1, (n_sources, 3))
    dls = rng.uniform(-1, 1, (n_sources, 3))
    points = rng.uniform(2, 3, (n_points, 3))
    return sources, dls, points


def test_elements_match_a_numpy_sum_and_the_truncated_series():
    rng = np.random.default_rng(5)
    sources, dls, points = random_case(rng)
    (B,) = zc.biot_savart_plain_elements(sources, dls, points, 0)
    reference = numpy_elements(sources, dls, points)
    assert np.allclose(B, reference, rtol=0, atol=1e-13 * np.abs(reference).max())
    # Derivatives against central differences of the order-0 call.
    _, G, H = zc.biot_savart_plain_elements(sources, dls, points, 2)
    h = 1e-4
    for j in range(3):
        step = np.zeros(3)
        step[j] = h
        plus, minus = (zc.biot_savart_plain_elements(sources, dls, points + s, 1)
                       for s in (step, -step))
        assert np.allclose((plus[0] - minus[0]) / (2 * h), G[:, :, j],
                           atol=1e-7 * np.abs(G).max())
        assert np.allclose((plus[1] - minus[1]) / (2 * h), H[:, :, :, j],
                           atol=1e-7 * np.abs(H).max())


def test_segments_match_magpylib_polyline():
    magpylib = pytest.importorskip("magpylib")
    rng = np.random.default_rng(6)
    phi = np.linspace(0, 2 * np.pi, 101)
    vertices = np.c_[np.cos(phi), np.sin(phi), 0.1 * np.sin(3 * phi)]
    points = rng.uniform(-0.6, 0.6, (200, 3))
    (B,) = zc.biot_savart_plain_segments(vertices[:-1], vertices[1:], np.full(100, 2.5), points, 0)
    line = magpylib.current.Polyline(current=2.5, vertices=vertices)
    # magpylib's mu_0 is its own constant, ours 4 pi 1e-7.
    reference = magpylib.getB(line, points) * (4e-7 * np.pi / magpylib.mu_0)
    assert np.allclose(B, reference, rtol=0, atol=1e-12 * np.abs(reference).max())


@pytest.mark.parametrize("kernel", ["elements", "segments"])
def test_same_bits_for_every_thread_count(kernel):
    rng = np.random.default_rng(7)
    sources, dls, points = random_case(rng, 40, 1003)
    if kernel == "elements":
        args = (sources, dls, points)
        call = zc.biot_savart_plain_elements
    else:
        args = (sources, sources + 0.3 * dls, rng.uniform(-5, 5, 40), points)
        call = zc.biot_savart_plain_segments
    one = call(*args, 2, threads=1)
    for threads in (2, 3, 2 * (os.cpu_count() or 1) + 1, None):
        for a, b in zip(one, call(*args, 2, threads=threads)):
            assert a.tobytes() == b.tobytes(), threads
    assert [a.shape for a in one] == [(1003, 3), (1003, 3, 3), (1003, 3, 3, 3)]


def test_truncated_kernel_series_are_the_derivatives_over_factorials():
    # The truncated kernel at order 2 in three point translations against the
    # plain call: coefficient of dx dy is d2B/dx dy, of dx^2 half d2B/dx^2.
    zel_field = pytest.importorskip("zel_field")
    rng = np.random.default_rng(8)
    sources, dls, points = random_case(rng, 20, 3)
    field = zel_field.field(sources, dls, points, variables=("x", "y", "z"), order=2)
    _, G, H = zc.biot_savart_plain_elements(sources, dls, points, 2)
    for p in range(3):
        for i in range(3):
            terms = field[p, i].as_dict()
            assert np.isclose(terms[(1, 0, 0)], G[p, i, 0], rtol=1e-12)
            assert np.isclose(terms[(0, 1, 1)], H[p, i, 1, 2], rtol=1e-12)
            assert np.isclose(terms[(0, 0, 2)], 0.5 * H[p, i, 2, 2], rtol=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda: zc.biot_savart_plain_elements(np.zeros((2, 3)), np.zeros((3, 3)), np.ones((1, 3)), 0),
     "dls has 3 rows, sources 2"),
    (lambda: zc.biot_savart_plain_elements(np.zeros((2, 2)), np.zeros((2, 3)), np.ones((1, 3)), 0),
     "sources must have shape (n, 3), got (2, 2)"),
    (lambda: zc.biot_savart_plain_elements(np.zeros((1, 3)), np.zeros((1, 3)), [[np.nan, 0, 0]], 0),
     "points must be finite"),
    (lambda: zc.biot_savart_plain_elements(np.zeros((1, 3)), np.zeros((1, 3)), np.ones((1, 3)), 3),
     "order is 3, must be 0, 1 or 2"),
    (lambda: zc.biot_savart_plain_elements(np.zeros((1, 3)), np.zeros((1, 3)), np.ones((1, 3)), 0,
                                           threads=0),
     "threads must be None or an integer from 1"),
    (lambda: zc.biot_savart_plain_segments(np.zeros((1, 3)), np.ones((1, 3)), [1.0, 2.0],
                                           np.ones((1, 3)), 0),
     "starts, ends and currents have 1, 1 and 2 rows"),
    (lambda: zc.biot_savart_plain_elements(np.zeros((1, 3)), np.ones((1, 3)), np.zeros((1, 3)), 1),
     "field point 0 lies on source point 0"),
    (lambda: zc.biot_savart_plain_segments(np.zeros((1, 3)), np.ones((1, 3)), [1.0],
                                           np.full((1, 3), 0.5), 1),
     "field point 0 lies on segment 0"),
])
def test_bad_arguments_are_refused_by_name(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert message in str(info.value)


CHILD_INTERRUPT = textwrap.dedent("""
    import signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.path[:0] = sys.argv[1:]
    import numpy as np
    import zel_c_backend as zc
    rng = np.random.default_rng(1)
    sources = rng.uniform(-1, 1, (200000, 3))
    points = rng.uniform(2, 3, (100000, 3))
    # Seconds of work: a thread says it runs (the call holds no lock).
    threading.Timer(0.3, lambda: print("running", flush=True)).start()
    start = time.perf_counter()
    try:
        zc.biot_savart_plain_elements(sources, sources, points, 1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    (B,) = zc.biot_savart_plain_elements(sources[:5], sources[:5], points[:2], 0)
    print("next call", B.shape[0], flush=True)
""")


@pytest.mark.timeout(120)
def test_ctrl_c_stops_a_long_call():
    child = subprocess.Popen([sys.executable, "-c", CHILD_INTERRUPT] + sys.path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        assert child.stdout.read().split() == ["next", "call", "2"]
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()
