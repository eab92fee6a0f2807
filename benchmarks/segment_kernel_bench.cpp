// Benchmark of the segment kernel beside the point-element kernel on the same
// coil: a circle of 64 chords as 64 exact segments and as 64 midpoint
// elements, at 4 field points that move in 3 variables, orders 0, 2, 8, 15,
// one thread. Reports per_pair, the wall time per (segment or element, field
// point) pair.
//
//   build/benchmarks/segment_kernel_bench [--benchmark_filter=order:15]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"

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

template <bool Segments>
void BM_kernel(benchmark::State& state, int order) {
    const FlatBatch batch = Segments ? segment_batch() : element_batch();
    zel_testing::ThreadCount threads(1);
    for (auto _ : state) {
        int32_t* exps = nullptr;
        complex_t* coeffs = nullptr;
        int32_t* shapes = nullptr;
        size_t total = 0;
        if (Segments) {
            biot_savart_segments_truncated_c(batch.exponents.data(), batch.coeffs.data(),
                                             batch.shapes.data(), &exps, &coeffs, &shapes, &total,
                                             order, nullptr, nullptr);
        } else {
            biot_savart_truncated_c(batch.exponents.data(), batch.coeffs.data(),
                                    batch.shapes.data(), &exps, &coeffs, &shapes, &total, order,
                                    nullptr, nullptr);
        }
        delete[] exps;
        delete[] coeffs;
        delete[] shapes;
    }
    state.counters["per_pair"] = benchmark::Counter(
        static_cast<double>(chords * points),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
