// Benchmark of the field kernel: a circular loop of 360 straight current
// elements at three field points, every coordinate a polynomial in two
// displacement variables, with 1 and 2 threads; and the kernel built from the
// straightforward reference operations on the first elements of the same
// loop (each source/field-point pair costs the same, so the time per pair
// compares directly). Reports per_pair, the wall time per source/field-point
// pair.
//
//   build/benchmarks/kernel_bench [--benchmark_filter=kernel/]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>

#include "reference_series.h"
#include "workloads.h"

namespace {

using zel_testing::Kernel;

// Run `kernel` on the first n_used of 360 loop elements with `threads` threads.
template <Kernel kernel>
void BM_loop(benchmark::State& state, int n_used, int threads) {
    zel_bench::time_kernel<kernel>(state, zel_bench::current_loop(360, n_used), 3.0 * n_used,
                                   threads);
}

}  // namespace

int main(int argc, char** argv) {
    for (int threads : {1, 2}) {
        benchmark::RegisterBenchmark(("kernel/loop360/threads:" + std::to_string(threads)).c_str(),
                                     BM_loop<biot_savart_c>, 360, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    // The reference needs up to a second per pair: four elements, twelve pairs.
    for (int threads : {1, 2}) {
        benchmark::RegisterBenchmark(
            ("reference_kernel/loop360_first4/threads:" + std::to_string(threads)).c_str(),
            BM_loop<reference_biot_savart>, 4, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
