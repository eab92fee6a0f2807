// Benchmark of the plain-point field kernels on one thread: 1,000 elements or
// segments of a rippled loop at 20,000 points, orders 0, 1, 2, on every
// vector unit this processor runs, the elements and the segments of one
// order and unit back to back. Reports per_pair, the time per source-point
// pair; under `perf stat -e instructions` one case gives the instructions
// per pair (or under valgrind --tool=callgrind, exactly, AVX2 at most).
//
//   build/benchmarks/plain_fields_bench [--benchmark_filter=elements/order:0]
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernel/plain_fields.h"

namespace {

constexpr size_t n_sources = 1000, n_points = 20000;

struct Workload {
    std::vector<double> starts, ends, currents, sources, dls, points;
    Workload() {
        for (size_t j = 0; j <= n_sources; ++j) {
            const double phi = 2 * M_PI * static_cast<double>(j % n_sources) / n_sources;
            const double r = 1.0 + 0.05 * std::cos(5 * phi);
            const double x[3] = {r * std::cos(phi), r * std::sin(phi), 0.1 * std::sin(3 * phi)};
            if (j < n_sources) starts.insert(starts.end(), x, x + 3);
            if (j > 0) ends.insert(ends.end(), x, x + 3);
        }
        currents.assign(n_sources, 1000.0);
        for (size_t k = 0; k < 3 * n_sources; ++k) {
            sources.push_back(0.5 * (starts[k] + ends[k]));
            dls.push_back(1000.0 * (ends[k] - starts[k]));
        }
        std::mt19937_64 gen(1);
        std::uniform_real_distribution<double> u(-0.6, 0.6);
        for (size_t k = 0; k < 3 * n_points; ++k)
            points.push_back(k % 3 == 2 ? 0.5 * u(gen) : u(gen));
    }
};

const Workload& workload() {
    static const Workload w;
    return w;
}

void BM_plain(benchmark::State& state, bool segments, int order, VectorUnit unit) {
    const Workload& w = workload();
    std::vector<double> B(3 * n_points), G(9 * n_points), H(27 * n_points);
    PlainRun run;
    run.threads = 1;
    run.unit = unit;
    for (auto _ : state) {
        if (segments) {
            plain_segments_field(w.starts.data(), w.ends.data(), w.currents.data(), n_sources,
                                 w.points.data(), n_points, order, {B.data(), G.data(), H.data()},
                                 run);
        } else {
            plain_elements_field(w.sources.data(), w.dls.data(), n_sources, w.points.data(),
                                 n_points, order, {B.data(), G.data(), H.data()}, run);
        }
        benchmark::DoNotOptimize(B.data());
    }
    state.counters["per_pair"] = benchmark::Counter(
        static_cast<double>(n_sources * n_points),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<VectorUnit, const char*>> units = {{VectorUnit::generic, "generic"}};
    if (best_vector_unit() != VectorUnit::generic) units.push_back({VectorUnit::avx2, "avx2"});
    if (best_vector_unit() == VectorUnit::avx512) units.push_back({VectorUnit::avx512, "avx512"});
    // Elements and segments of one order and unit back to back, so that
    // the machine's drift between cases moves both sides of their ratio.
    for (int order = 0; order <= 2; ++order) {
        for (const auto& [unit, name] : units) {
            for (const char* kind : {"elements", "segments"}) {
                benchmark::RegisterBenchmark(
                    (std::string(kind) + "/order:" + std::to_string(order) + "/" + name).c_str(),
                    BM_plain, std::string(kind) == "segments", order, unit)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
