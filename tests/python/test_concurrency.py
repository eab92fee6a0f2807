"""Several Python threads calling the function at once, each on its own batch
and some on the same one, get exactly the bytes of serial calls: the module
and the kernel keep no state between or across calls."""

import threading
from concurrent.futures import ThreadPoolExecutor

from zel_field import batch as flat_batch
from conftest import biot_savart, random_batch, result_bytes

N_THREADS = 6


def test_concurrent_calls_give_the_serial_results():
    # Different sizes and dimensions, so that the calls differ in length too.
    batches = [flat_batch.pack_batch(*random_batch(seed, 1 + seed % 3, 2 + seed % 4,
                                                   1 + seed % 3), 1 + seed % 3)
               for seed in range(12)]
    serial = [result_bytes(biot_savart(*batch)) for batch in batches]

    # Every batch twice, in an order that puts different batches side by side;
    # the barrier lets all threads start their first call together.
    jobs = [i % len(batches) for i in range(2 * len(batches))]
    start = threading.Barrier(N_THREADS)

    def run(index):
        if index < N_THREADS:
            start.wait(timeout=60)
        return result_bytes(biot_savart(*batches[jobs[index]]))

    with ThreadPoolExecutor(max_workers=N_THREADS) as pool:
        concurrent = list(pool.map(run, range(len(jobs))))
    for job, result in zip(jobs, concurrent):
        assert result == serial[job], "batch %d differs from its serial result" % job
