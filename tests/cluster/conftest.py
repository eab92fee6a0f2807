"""Shared pieces of the cluster tests: a LocalCluster of two worker
processes with one thread each on loopback, started once for the module and
closed after it, helpers that look at what the scheduler and the workers
hold, and seeded inputs."""

import signal
import time

import numpy as np
import pytest

# The tests of Ctrl-C need Python's own SIGINT handler, which an interpreter
# started with SIGINT ignored (the child of a background job, as in some CI
# runners) does not install; a user's interpreter has it.
signal.signal(signal.SIGINT, signal.default_int_handler)

WORKERS = 2


@pytest.fixture(scope="module")
def cluster_client():
    """A client of a fresh LocalCluster: 2 worker processes, 1 thread each."""
    from distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=WORKERS,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    )
    client = Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture
def client(cluster_client):
    """The module's client with both workers up (a test may have killed one)."""
    cluster_client.wait_for_workers(WORKERS, timeout=120)
    yield cluster_client


def scheduler_keys(client):
    """The keys of all tasks the scheduler knows."""
    return client.run_on_scheduler(lambda dask_scheduler: sorted(map(str, dask_scheduler.tasks)))


def executing_on_workers(client):
    """The number of tasks each worker is executing (threads still busy)."""
    return client.run(lambda dask_worker: len(dask_worker.state.executing))


def wait_until(condition, seconds=60.0):
    """Poll `condition` until it holds or `seconds` pass; return its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def cluster_is_idle(client):
    """True when the scheduler holds no task and no worker thread is busy."""
    return (
        not scheduler_keys(client)
        and not any(client.processing().values())
        and not any(executing_on_workers(client).values())
    )


def random_points(seed, n, centre=(0.0, 0.0, 0.03), spread=0.02):
    """n seeded field points within `spread` m of `centre`."""
    rng = np.random.default_rng(seed)
    return np.array(centre) + rng.uniform(-spread, spread, (n, 3))
