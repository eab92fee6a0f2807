// Benchmark anchor: FLINT's fmpz_mpoly_mul on Fateman's product f * (f + 1),
// f = (1 + x + y + z + t)^n, for the same n as the series benchmark, so that
// `make bench` prints this project's time per pair beside FLINT's. Built only
// when FLINT is installed; the module itself never links it. Reports per_pair,
// the CPU time per term pair na * nb, on one thread.
//
//   build/benchmarks/flint_bench [--benchmark_filter=fateman10]
#include <benchmark/benchmark.h>
#include <flint/flint.h>
#include <flint/fmpz_mpoly.h>

#include <string>

namespace {

// f = (1 + x + y + z + t)^n and g = f + 1 in four variables over the integers.
struct FatemanInputs {
    fmpz_mpoly_ctx_t ctx;
    fmpz_mpoly_t f, g;

    explicit FatemanInputs(int n) {
        fmpz_mpoly_ctx_init(ctx, 4, ORD_LEX);
        fmpz_mpoly_init(f, ctx);
        fmpz_mpoly_init(g, ctx);
        fmpz_mpoly_t base, x;
        fmpz_mpoly_init(base, ctx);
        fmpz_mpoly_init(x, ctx);
        fmpz_mpoly_set_ui(base, 1, ctx);
        for (slong k = 0; k < 4; ++k) {
            fmpz_mpoly_gen(x, k, ctx);
            fmpz_mpoly_add(base, base, x, ctx);
        }
        fmpz_mpoly_pow_ui(f, base, static_cast<ulong>(n), ctx);
        fmpz_mpoly_add_ui(g, f, 1, ctx);
        fmpz_mpoly_clear(x, ctx);
        fmpz_mpoly_clear(base, ctx);
    }
    ~FatemanInputs() {
        fmpz_mpoly_clear(g, ctx);
        fmpz_mpoly_clear(f, ctx);
        fmpz_mpoly_ctx_clear(ctx);
    }
};

// Time fmpz_mpoly_mul(h, f, g) for Fateman's inputs of degree n.
void BM_flint_fateman(benchmark::State& state, int n) {
    FatemanInputs in(n);
    fmpz_mpoly_t h;
    fmpz_mpoly_init(h, in.ctx);
    for (auto _ : state) {
        fmpz_mpoly_mul(h, in.f, in.g, in.ctx);
        benchmark::DoNotOptimize(h->coeffs);
    }
    const double pairs = static_cast<double>(fmpz_mpoly_length(in.f, in.ctx)) *
                         static_cast<double>(fmpz_mpoly_length(in.g, in.ctx));
    state.counters["pairs"] = pairs;
    state.counters["result_terms"] = static_cast<double>(fmpz_mpoly_length(h, in.ctx));
    state.counters["per_pair"] = benchmark::Counter(
        pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    fmpz_mpoly_clear(h, in.ctx);
}

}  // namespace

int main(int argc, char** argv) {
    flint_set_num_threads(1);
    for (int n : {5, 10, 15, 20}) {
        benchmark::RegisterBenchmark(("flint_multiply/fateman" + std::to_string(n)).c_str(),
                                     BM_flint_fateman, n)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    flint_cleanup();
    return 0;
}
