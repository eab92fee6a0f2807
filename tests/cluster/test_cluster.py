"""The field function on a dask.distributed cluster (two worker processes on
loopback): the same bytes as in-process for both kernels and any chunk size,
progress by chunks, a killed worker, a failing chunk, cancellation, and the
arguments; dask stays unimported without a client."""

import _thread
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import threading

import numpy as np
import pytest

import zel_field
from conftest import cluster_is_idle, random_points, scheduler_keys, wait_until
from zel_field import cluster
from zel_field.compute import pack_field_batch

N_POINTS = 300
# Untruncated: one variable (about 0.2 ms per pair); truncated: two.
KERNELS = [
    pytest.param(None, ("z",), id="untruncated"),
    pytest.param(8, ("x", "z"), id="truncated"),
]


def result_bytes(field):
    return [
        (a.dtype.str, a.shape, a.tobytes()) for a in (field.exponents, field.coeffs, field.shapes)
    ]


def elements():
    """A 12-element loop and 4 seeded elements off it: 16 sources."""
    sources, dls = zel_field.loop(0.05, 10.0, 12)
    rng = np.random.default_rng(7)
    return (
        np.concatenate([sources, rng.uniform(-0.08, 0.08, (4, 3))]),
        np.concatenate([dls, rng.uniform(-1.0, 1.0, (4, 3))]),
    )


_reference = {}


def in_process(order, variables):
    """The in-process field of the test batch, computed once per kernel."""
    if order not in _reference:
        _reference[order] = zel_field.field(
            *elements(), random_points(3, N_POINTS), variables, order=order, progress=False
        )
    return _reference[order]


@pytest.mark.parametrize("chunk_size", [1, 7, None, N_POINTS], ids=["1", "7", "default", "all"])
@pytest.mark.parametrize("order, variables", KERNELS)
def test_cluster_result_has_the_bytes_of_the_in_process_call(client, order, variables, chunk_size):
    expected = in_process(order, variables)
    got = zel_field.field(
        *elements(),
        random_points(3, N_POINTS),
        variables,
        order=order,
        client=client,
        chunk_size=chunk_size,
        progress=False,
    )
    assert result_bytes(got) == result_bytes(expected)
    assert got.variables == expected.variables and got.order == order
    assert wait_until(lambda: cluster_is_idle(client)), scheduler_keys(client)


def test_progress_counts_the_pairs_of_finished_chunks(client):
    sources, dls = elements()
    calls = []
    zel_field.field(
        sources,
        dls,
        random_points(4, 50),
        ("z",),
        order=None,
        client=client,
        chunk_size=7,
        progress=lambda done, total: calls.append((done, total)),
    )
    total = 16 * 50
    assert calls[0] == (0, total) and calls[-1] == (total, total)
    assert len(calls) == 1 + 8  # 50 points in chunks of 7: 8 chunks
    steps = sorted(done for done, _ in calls)
    assert [d for d, _ in calls] == steps and all(t == total for _, t in calls)
    assert set(np.diff(steps)) <= {7 * 16, 1 * 16}


def test_a_worker_killed_mid_run_costs_only_its_chunks(client):
    # About 6 ms per field point: chunks of 20 points last about 0.1 s, so
    # the killed worker is inside one.
    sources, dls = zel_field.loop(0.05, 10.0, 36)
    points = random_points(5, 240)
    expected = zel_field.field(sources, dls, points, ("z",), order=None, progress=False)
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    seen = {}

    def kill_after_first_chunk(done, total):
        if done and not seen:
            seen["processing"] = client.processing()[victim]
            os.kill(pids[victim], signal.SIGKILL)

    got = zel_field.field(
        sources,
        dls,
        points,
        ("z",),
        order=None,
        client=client,
        chunk_size=20,
        progress=kill_after_first_chunk,
    )
    assert seen["processing"], "the killed worker had no chunk"
    assert result_bytes(got) == result_bytes(expected)
    client.wait_for_workers(2, timeout=120)
    assert pids[victim] not in client.run(os.getpid).values()
    assert wait_until(lambda: cluster_is_idle(client)), scheduler_keys(client)


def _memory_fault_batch(marker_index):
    """Field points whose point `marker_index` carries a marker x value, and
    the marker."""
    points = random_points(6, N_POINTS)
    marker = 0.0123456789
    points[marker_index, 0] = marker
    return points, marker


def _run_memory_fault(client, chunk_size, marker_index):
    """Run with the module on every worker raising MemoryError for a batch
    that holds the marker (a chunk whose kernel runs out of memory)."""
    points, marker = _memory_fault_batch(marker_index)

    def install():
        import zel_c_backend

        original = zel_c_backend.biot_savart_c_from_flat_numpy

        def faulty(exponents, coeffs, shapes):
            if (np.asarray(coeffs) == marker).any():
                raise MemoryError("std::bad_alloc")
            return original(exponents, coeffs, shapes)

        faulty.original = original
        zel_c_backend.biot_savart_c_from_flat_numpy = faulty

    def remove():
        import zel_c_backend

        function = zel_c_backend.biot_savart_c_from_flat_numpy
        zel_c_backend.biot_savart_c_from_flat_numpy = getattr(function, "original", function)

    client.run(install)
    try:
        zel_field.field(
            *elements(),
            points,
            ("z",),
            order=None,
            client=client,
            chunk_size=chunk_size,
            progress=False,
        )
    finally:
        client.run(remove)


def _run_negative_exponent(client, chunk_size, marker_index):
    """Run the truncated kernel on a flat batch in which one series of field
    point `marker_index` has a negative exponent."""
    batch, _ = pack_field_batch(*elements(), random_points(6, N_POINTS), ("x", "z"))
    exponents, coeffs, shapes = (np.array(a) for a in batch)
    n_sources = int(shapes[0])
    series = 6 * n_sources + 3 * marker_index  # x of the field point: rows (0, 0), (1, 0)
    row = int(shapes[4 : 4 + series].sum()) + 1
    assert tuple(exponents[row]) == (1, 0)
    exponents[row] = (-1, 0)
    cluster.run_batch_on(client, exponents, coeffs, shapes, order=4, chunk_size=chunk_size)


@pytest.mark.parametrize(
    "run, error",
    [
        pytest.param(_run_memory_fault, MemoryError, id="kernel-out-of-memory"),
        pytest.param(_run_negative_exponent, ValueError, id="bad-series"),
    ],
)
def test_a_failing_chunk_stops_the_run_naming_its_field_points(client, run, error):
    with pytest.raises(error, match=r"field points 147 to 153 .*\b%s: " % error.__name__) as info:
        run(client, 7, 150)
    assert info.value.__cause__ is not None
    if run is _run_negative_exponent:
        # The kernel's own numbering (point 3 of the chunk) is the caller's.
        assert "field point 150, component x" in str(info.value), str(info.value)
        assert "field point 3," not in str(info.value), str(info.value)
    assert wait_until(lambda: cluster_is_idle(client)), scheduler_keys(client)


def _slow_run(client, progress):
    """About 4 s of kernel work in 60 chunks."""
    sources, dls = zel_field.loop(0.05, 10.0, 36)
    zel_field.field(
        sources,
        dls,
        random_points(8, 600),
        ("z",),
        order=None,
        client=client,
        chunk_size=10,
        progress=progress,
    )


def test_keyboard_interrupt_from_the_progress_hook_cancels_every_chunk(client):
    def interrupt(done, total):
        if done:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as info:
        _slow_run(client, interrupt)
    # The traceback (kept in `info`) still references the futures: only the
    # cancellation takes their tasks off the cluster.
    assert info.traceback
    assert wait_until(lambda: cluster_is_idle(client)), scheduler_keys(client)


def test_ctrl_c_in_the_caller_cancels_every_chunk(client):
    timer = []

    def start_timer(done, total):
        # Once the first chunk is in, with the others still to come.
        if done and not timer:
            timer.append(threading.Timer(0.05, _thread.interrupt_main))
            timer[0].start()

    try:
        with pytest.raises(KeyboardInterrupt) as info:
            _slow_run(client, start_timer)
    finally:
        timer[0].join()
    assert info.traceback
    assert wait_until(lambda: cluster_is_idle(client)), scheduler_keys(client)


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        (dict(chunk_size=0), ValueError, "chunk_size"),
        (dict(chunk_size=2.5), ValueError, "chunk_size"),
        (dict(chunk_size=True), ValueError, "chunk_size"),
        (dict(chunk_size=-1), ValueError, "chunk_size"),
        (dict(client=None, chunk_size=4), ValueError, "no client"),
        (dict(client=object()), TypeError, "dask.distributed.Client"),
        (dict(progress="yes"), TypeError, "progress"),
    ],
)
def test_refusals(client, keywords, error, message):
    arguments = dict(client=client)
    arguments.update(keywords)
    with pytest.raises(error, match=message):
        zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], ("x",), order=2, **arguments)


@pytest.mark.parametrize("order", [None, 0])
def test_a_map_without_variables_has_the_bytes_of_the_in_process_call(client, order):
    points = random_points(9, 40)
    expected = zel_field.field(*elements(), points, (), order=order, progress=False)
    got = zel_field.field(
        *elements(), points, (), order=order, client=client, chunk_size=7, progress=False
    )
    assert result_bytes(got) == result_bytes(expected)


def test_no_points_give_the_in_process_result(client):
    sources, dls = elements()
    empty = np.zeros((0, 3))
    expected = zel_field.field(sources, dls, empty, ("z",), order=None, progress=False)
    got = zel_field.field(sources, dls, empty, ("z",), order=None, client=client, progress=False)
    assert result_bytes(got) == result_bytes(expected)


def _child(code, stderr=subprocess.PIPE):
    """Run `code` in a child interpreter with this process's module path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
        timeout=120,
    )


def test_without_a_client_neither_dask_nor_tqdm_is_imported():
    child = _child(
        "import sys, zel_field\n"
        "zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], ('x',), order=2)\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in "
        "('dask', 'distributed', 'tqdm')))\n"
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "[]"


@pytest.mark.parametrize("progress, shown", [("None", True), ("False", False)])
def test_progress_bar_only_on_a_terminal(progress, shown, tmp_path):
    """With stderr on a pseudo-terminal a bar appears (False: none); with
    stderr on a pipe nothing is written either way."""
    code = (
        "import zel_field, zel_field._progress as p\n"
        "p.BAR_DELAY = 0\n"
        "s, d = zel_field.loop(0.05, 10.0, 12)\n"
        "zel_field.field(s, d, [[0.0, 0.0, 0.03], [0.01, 0, 0.02]], ('z',), order=None,\n"
        "                progress=%s)\n" % progress
    )
    leader, follower = os.openpty()
    # A terminal of 80 columns: tqdm 4.70 draws nothing on one of width 0.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        child = _child(code, stderr=follower)
        os.close(follower)
        follower = None
        output = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    assert child.returncode == 0
    text = output.decode(errors="replace")
    assert ("100%" in text and "pair" in text) == shown, text
    piped = _child(code)
    assert piped.returncode == 0 and piped.stderr == "", piped.stderr


CHILD_LOST_SCHEDULER = r"""
import re, subprocess, sys, threading
import numpy as np
from distributed import Client
import zel_field

# A scheduler and a worker of their own, so that the scheduler can be killed.
scheduler = subprocess.Popen(
    [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
     "--port", "0", "--no-dashboard"], stderr=subprocess.PIPE, text=True)
for line in scheduler.stderr:
    found = re.search(r"Scheduler at:\s+(tcp://\S+)", line)
    if found:
        break
threading.Thread(target=scheduler.stderr.read, daemon=True).start()
worker = subprocess.Popen(
    [sys.executable, "-m", "distributed.cli.dask_worker", found.group(1), "--nthreads", "1",
     "--no-dashboard"], stderr=subprocess.DEVNULL)
client = Client(found.group(1), timeout=60)
client.wait_for_workers(1, timeout=60)
sources, dls = zel_field.loop(0.05, 10.0, 36)
points = np.random.default_rng(1).uniform(-0.02, 0.02, (600, 3))
points[:, 2] = 0.03

def kill_scheduler(done, total):
    if done:
        scheduler.kill()

try:
    zel_field.field(sources, dls, points, ("z",), order=None, client=client, chunk_size=10,
                    progress=kill_scheduler)
    print("no error")
except Exception as error:
    print("%s: %s" % (type(error).__name__, error))
finally:
    worker.kill()
    scheduler.kill()
"""


def test_a_lost_scheduler_is_reported_as_such():
    # In a child process with a time limit: the scheduler dies after the
    # first chunk, and the run ends with the lost scheduler named (not one
    # chunk's closed connection a minute later).
    child = subprocess.run(
        [sys.executable, "-c", CHILD_LOST_SCHEDULER],
        capture_output=True,
        text=True,
        timeout=50,
        env=os.environ,
    )
    last = child.stdout.strip().splitlines()[-1] if child.stdout.strip() else child.stderr
    assert last.startswith("ConnectionError: the scheduler of the cluster (tcp://127.0.0.1:"), last
    assert "was lost during the run" in last, last


def test_without_variables_on_the_cluster_the_bytes_are_the_in_process_ones(client):
    sources, dls = elements()
    points = random_points(9, 40)
    expected = zel_field.field(sources, dls, points, progress=False)
    got = zel_field.field(sources, dls, points, client=client, chunk_size=7, progress=False)
    assert got.order == 0 and result_bytes(got) == result_bytes(expected)


# A script in a session of its own sends SIGINT to its whole process group,
# as Ctrl-C in a terminal does, and reports the workers left.
CTRL_C_SCRIPT = """
import os, signal, sys, time
import numpy as np
import zel_field

if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from distributed import Client, LocalCluster
    options = dict(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None)
    shielded = sys.argv[1] == "shielded"
    cluster = zel_field.local_cluster(**options) if shielded else LocalCluster(**options)
    client = Client(cluster)
    sources, dls = zel_field.loop(0.05, 10.0, 12)
    points = np.array([[0.0, 0.0, 0.001 * i] for i in range(1, 30)])
    expected = zel_field.field(sources, dls, points, progress=False)
    try:
        os.killpg(0, signal.SIGINT)
        time.sleep(5)
    except KeyboardInterrupt:
        print("caller interrupted")
    time.sleep(2)
    print("workers", len(client.nthreads()))
    if shielded:
        got = zel_field.field(sources, dls, points, client=client, progress=False)
        print("same bytes", got.coeffs.tobytes() == expected.coeffs.tobytes())
    sys.stdout.flush()
    os._exit(0)
"""


@pytest.mark.parametrize("kind", ["shielded", "plain"])
def test_ctrl_c_in_the_terminal_reaches_a_plain_local_cluster_but_not_local_cluster(kind, tmp_path):
    script = tmp_path / "ctrl_c.py"
    script.write_text(CTRL_C_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run(
        [sys.executable, str(script), kind],
        env=env,
        cwd=tmp_path,
        start_new_session=True,
        capture_output=True,
        text=True,
        timeout=120,
    )
    lines = child.stdout.splitlines()
    assert "caller interrupted" in lines, (child.stdout, child.stderr[-2000:])
    if kind == "shielded":
        assert lines[-2:] == ["workers 2", "same bytes True"], child.stderr[-2000:]
    else:
        assert lines[-1] == "workers 0", child.stderr[-2000:]
