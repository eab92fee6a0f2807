// Benchmark of the segment kernel beside the point-element kernel on the same
// coil: a circle of 64 chords as 64 exact segments and as 64 midpoint
// elements, at 4 field points that move in 3 variables, orders 0, 2, 8, 15,
// one thread. Reports per_pair, the wall time per (segment or element, field
// point) pair; and the two kernels paired call by call (paired/order:N), with
// the median of the calls' ratios of segments to elements.
//
//   build/benchmarks/segment_kernel_bench [--benchmark_filter=order:15]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "workloads.h"

namespace {

using zel_testing::FlatBatch;

constexpr int chords = 64, points = 4, dimension = 3;

// Append the series c + sum_k slope[k] t_k (zero terms left out) in term
// order: the constant, then the unit rows of variables 2, 1, 0.
void append_affine(FlatBatch& batch, double c, const double* slope) {
    int32_t count = 0;
    auto term = [&](int variable, double value) {
        if (value == 0.0) return;
        for (int k = 0; k < dimension; ++k) batch.exponents.push_back(k == variable ? 1 : 0);
        batch.coeffs.push_back(value);
        ++count;
    };
    term(-1, c);
    for (int k = dimension - 1; k >= 0; --k) term(k, slope != nullptr ? slope[k] : 0.0);
    batch.shapes.push_back(count);
}

// The vertices of the circle and the field points (fixed pseudo-random).
std::vector<double> vertex(int j) {
    const double t = 2 * M_PI * j / chords, R = 0.05;
    return {R * std::cos(t), R * std::sin(t), 0.0};
}
std::vector<double> field_point(int i) {
    return {0.004 * i - 0.006, 0.003 * (i % 3) - 0.003, 0.002 * i - 0.004};
}

void append_points(FlatBatch& batch) {
    for (int i = 0; i < points; ++i) {
        const std::vector<double> p = field_point(i);
        for (int k = 0; k < 3; ++k) {
            double slope[dimension] = {0, 0, 0};
            slope[k] = 1.0;
            append_affine(batch, p[k], slope);
        }
    }
}

FlatBatch segment_batch() {
    FlatBatch b;
    b.shapes = {chords, points, dimension};
    for (int end = 0; end < 2; ++end) {
        for (int j = 0; j < chords; ++j) {
            const std::vector<double> v = vertex(j + end);
            for (int k = 0; k < 3; ++k) append_affine(b, v[k], nullptr);
        }
    }
    for (int j = 0; j < chords; ++j) append_affine(b, 10.0, nullptr);
    append_points(b);
    return b;
}

FlatBatch element_batch() {
    FlatBatch b;
    b.shapes = {chords, chords, points, dimension};
    for (int j = 0; j < chords; ++j) {
        const std::vector<double> u = vertex(j), v = vertex(j + 1);
        for (int k = 0; k < 3; ++k) append_affine(b, 0.5 * (u[k] + v[k]), nullptr);
    }
    for (int j = 0; j < chords; ++j) {
        const std::vector<double> u = vertex(j), v = vertex(j + 1);
        for (int k = 0; k < 3; ++k) append_affine(b, 10.0 * (v[k] - u[k]), nullptr);
    }
    append_points(b);
    return b;
}

// One call of the segment kernel (Segments) or of the point-element kernel
// on `batch` at `order`, its result freed.
template <bool Segments>
void run_kernel(const FlatBatch& batch, int order) {
    int32_t* exps = nullptr;
    complex_t* coeffs = nullptr;
    int32_t* shapes = nullptr;
    size_t total = 0;
    if (Segments) {
        biot_savart_segments_truncated_c(batch.exponents.data(), batch.coeffs.data(),
                                         batch.shapes.data(), &exps, &coeffs, &shapes, &total,
                                         order, nullptr, nullptr);
    } else {
        biot_savart_truncated_c(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(),
                                &exps, &coeffs, &shapes, &total, order, nullptr, nullptr);
    }
    delete[] exps;
    delete[] coeffs;
    delete[] shapes;
}

// The seconds of one run_kernel<Segments>.
template <bool Segments>
double seconds_of(const FlatBatch& batch, int order) {
    const auto start = std::chrono::steady_clock::now();
    run_kernel<Segments>(batch, order);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

template <bool Segments>
void BM_kernel(benchmark::State& state, int order) {
    const FlatBatch batch = Segments ? segment_batch() : element_batch();
    zel_testing::ThreadCount threads(1);
    for (auto _ : state) run_kernel<Segments>(batch, order);
    state.counters["per_pair"] = benchmark::Counter(
        static_cast<double>(chords * points),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The two kernels call by call in turn (which goes first alternates), so that
// both see the same moments of a shared machine: an iteration is one call of
// each. Reports the median time per pair of each (segments_per_pair,
// elements_per_pair) and the median of the iterations' ratios of the
// segments' time to the elements' (segments_over_elements).
void BM_paired(benchmark::State& state, int order) {
    const FlatBatch segments = segment_batch(), elements = element_batch();
    zel_testing::ThreadCount threads(1);
    std::vector<double> by_segments, by_elements, ratios;
    for (auto _ : state) {
        double s = 0.0, e = 0.0;
        if (by_segments.size() % 2 == 0) {
            s = seconds_of<true>(segments, order);
            e = seconds_of<false>(elements, order);
        } else {
            e = seconds_of<false>(elements, order);
            s = seconds_of<true>(segments, order);
        }
        by_segments.push_back(s);
        by_elements.push_back(e);
        ratios.push_back(s / e);
        state.SetIterationTime(s + e);
    }
    constexpr double pairs = chords * points;
    state.counters["segments_per_pair"] = zel_bench::median(by_segments) / pairs;
    state.counters["elements_per_pair"] = zel_bench::median(by_elements) / pairs;
    state.counters["segments_over_elements"] = zel_bench::median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
    for (int order : {0, 2, 8, 15}) {
        const std::string o = "/order:" + std::to_string(order);
        benchmark::RegisterBenchmark(("segments" + o).c_str(), BM_kernel<true>, order)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("point_elements" + o).c_str(), BM_kernel<false>, order)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    for (int order : {0, 2, 8, 15}) {
        benchmark::RegisterBenchmark(("paired/order:" + std::to_string(order)).c_str(), BM_paired,
                                     order)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime()
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
