// Google Benchmark of the graded series layer without Python: products and
// functions on an array of 10,000 series in 3 variables at order 10, real and
// complex, on 1, 2 and 4 OpenMP threads; per-element time in the counters.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <complex>
#include <random>
#include <vector>

#include "graded/graded.h"

using namespace zel::graded;

namespace {

constexpr std::size_t kElements = 10000;

// Dense inputs: every coefficient nonzero, constant terms in every domain.
template <class T>
std::vector<T> inputs(const Basis& b, double c0, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    std::vector<T> v(kElements * b.ncoef);
    for (std::size_t e = 0; e < kElements; ++e)
        for (std::size_t k = 0; k < b.ncoef; ++k)
            v[e * b.ncoef + k] = k ? T(u(rng)) : T(c0 + 0.1 * u(rng));
    return v;
}

// op 0: mul, 1: exp, 2: sin, 3: log, 4: div; range(0) the thread count.
template <class T>
void BM_Graded(benchmark::State& state, int op) {
    auto b = basis(3, 10);
    auto x = inputs<T>(*b, 0.7, 1), y = inputs<T>(*b, 1.4, 2);
    std::vector<T> out(x.size());
    const int before = omp_get_max_threads();
    omp_set_num_threads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        long bad = op == 0   ? binary<T>(*b, Binary::mul, kElements, x.data(), y.data(), out.data())
                   : op == 4 ? binary<T>(*b, Binary::div, kElements, x.data(), y.data(), out.data())
                             : unary<T>(*b,
                                        op == 1   ? Unary::exp
                                        : op == 2 ? Unary::sin
                                                  : Unary::log,
                                        kElements, x.data(), out.data());
        benchmark::DoNotOptimize(bad);
        benchmark::ClobberMemory();
    }
    omp_set_num_threads(before);
    // Seconds per element (shown with an SI prefix: 1.5u is 1.5 us).
    state.counters["per_element"] = benchmark::Counter(
        static_cast<double>(kElements),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Real(benchmark::State& state, int op) { BM_Graded<double>(state, op); }
void BM_Complex(benchmark::State& state, int op) { BM_Graded<std::complex<double>>(state, op); }

}  // namespace

BENCHMARK_CAPTURE(BM_Real, mul, 0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Real, div, 4)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Real, exp, 1)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Real, sin, 2)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Real, log, 3)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Complex, complex_mul, 0)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_Complex, complex_exp, 1)->Arg(1)->Arg(4)->UseRealTime();

BENCHMARK_MAIN();
