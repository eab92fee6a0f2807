// Benchmark of series multiplication: every product workload (Fateman's
// f * (f + 1) for n = 5, 10, 15, 20; a sparse product; wide exponents;
// dimensions 0 and 1) timed with zel_multiply and with the straightforward
// reference product, which is left out above 5e7 pairs (its row buffer alone
// would take gigabytes). Reports per_pair, the CPU time per term pair na * nb.
//
//   build/benchmarks/series_bench [--benchmark_filter=fateman]
#include <benchmark/benchmark.h>

#include "reference_series.h"
#include "workloads.h"

namespace {

// The reference product keeps every pair (a row and a coefficient, 40 bytes
// for 4 variables): above this many pairs it is not timed.
constexpr double reference_max_pairs = 5e7;

// Time product(a, b) on one workload.
template <ZelDataC (*product)(const ZelDataC*, const ZelDataC*)>
void BM_product(benchmark::State& state, const zel_bench::ProductWorkload* w) {
    size_t n_terms = 0;
    for (auto _ : state) {
        OwnedSeries p(product(w->a.get(), w->b.get()));
        n_terms = p->n_terms;
        benchmark::DoNotOptimize(p->coeffs);
    }
    state.counters["pairs"] = w->pairs();
    state.counters["result_terms"] = static_cast<double>(n_terms);
    // The rate of pairs, inverted: CPU time per pair (printed as e.g. 1.2ns).
    state.counters["per_pair"] = benchmark::Counter(
        w->pairs(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<zel_bench::ProductWorkload> workloads = zel_bench::product_workloads();
    for (const zel_bench::ProductWorkload& w : workloads) {
        benchmark::RegisterBenchmark(("multiply/" + w.name).c_str(), BM_product<zel_multiply>, &w)
            ->Unit(benchmark::kMillisecond);
        // The reference takes up to seconds per product: one timed run each.
        if (w.pairs() > reference_max_pairs) continue;
        benchmark::RegisterBenchmark(("reference_multiply/" + w.name).c_str(),
                                     BM_product<reference_multiply>, &w)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(w.pairs() > 2e6 ? 1 : 3);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
