// The machine's ceiling for thread scaling, beside the field maps
// (maps_bench.py): a pure compute loop with no memory traffic, the same total
// work on 1 and on T threads, split as the plain field kernels split their
// points (OpenMP, dynamic chunks), the two runs alternately. What T threads
// gain here is what the hardware and its other tenants allow. Two loops:
// - divide (the default): square roots, divisions, products and sums of
//   numbers in registers, the scalar units' limit;
// - vector: chains of fused multiply-adds on the widest vector unit this
//   processor runs (AVX-512, else AVX2, else scalar), the vector units' limit,
//   the one that the vectorised field kernels meet.
//
//   build/benchmarks/machine_ceiling [--seconds=0.2] [--threads=8] [--rounds=3] [--loop=vector]
//
// --seconds is the one-thread duration aimed at. Prints one line per round,
// "1 <seconds> <T> <seconds>", then the median ratio.
#include <omp.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEL_CEILING_X86 1
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Iterations of one chunk of work (about 50 microseconds, as a chunk of
// points of the field kernels).
constexpr int chunk_iterations = 2000;

// One chunk of work: eight independent chains of r = x x + c, x = 1 / (r
// sqrt(r)) + c; returns their sum (so that the work is not dropped).
double divide_chunk(double seed) {
    double x[8];
    for (int k = 0; k < 8; ++k) x[k] = seed + 0.125 * k;
    for (int i = 0; i < chunk_iterations; ++i) {
        for (int k = 0; k < 8; ++k) {
            const double r = x[k] * x[k] + 0.75;
            x[k] = 1.0 / (r * std::sqrt(r)) + 0.5;
        }
    }
    double sum = 0;
    for (double v : x) sum += v;
    return sum;
}

// Fused multiply-adds of one vector chunk: eight independent chains (as many
// as two units of four cycles' latency keep busy) of a = 0.999999 a + 1e-7,
// which stays near 0.1 (no subnormals); about 50 microseconds on AVX-512.
constexpr int fma_iterations = 40000;

#if ZEL_CEILING_X86
__attribute__((target("avx512f"))) double fma_chunk_avx512(double seed) {
    const __m512d m = _mm512_set1_pd(0.999999), c = _mm512_set1_pd(1e-7);
    __m512d a[8];
    for (int k = 0; k < 8; ++k) a[k] = _mm512_set1_pd(seed + 0.125 * k);
    for (int i = 0; i < fma_iterations; ++i) {
        for (int k = 0; k < 8; ++k) a[k] = _mm512_fmadd_pd(a[k], m, c);
    }
    __m512d sum = a[0];
    for (int k = 1; k < 8; ++k) sum = _mm512_add_pd(sum, a[k]);
    double lanes[8], total = 0;
    _mm512_storeu_pd(lanes, sum);
    for (double v : lanes) total += v;
    return total;
}

__attribute__((target("avx2,fma"))) double fma_chunk_avx2(double seed) {
    const __m256d m = _mm256_set1_pd(0.999999), c = _mm256_set1_pd(1e-7);
    __m256d a[8];
    for (int k = 0; k < 8; ++k) a[k] = _mm256_set1_pd(seed + 0.125 * k);
    for (int i = 0; i < fma_iterations; ++i) {
        for (int k = 0; k < 8; ++k) a[k] = _mm256_fmadd_pd(a[k], m, c);
    }
    __m256d sum = a[0];
    for (int k = 1; k < 8; ++k) sum = _mm256_add_pd(sum, a[k]);
    double lanes[4];
    _mm256_storeu_pd(lanes, sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

#endif

double fma_chunk_scalar(double seed) {
    double a[8];
    for (int k = 0; k < 8; ++k) a[k] = seed + 0.125 * k;
    for (int i = 0; i < fma_iterations; ++i) {
        for (int k = 0; k < 8; ++k) a[k] = std::fma(a[k], 0.999999, 1e-7);
    }
    double sum = 0;
    for (double v : a) sum += v;
    return sum;
}

using Chunk = double (*)(double);

// The chunk of the loop named `loop` ("divide" or "vector"), and the name of
// the unit it runs on; null for another name.
Chunk chunk_of(const std::string& loop, const char*& unit) {
    if (loop == "divide") return unit = "scalar", divide_chunk;
    if (loop != "vector") return nullptr;
#if ZEL_CEILING_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return unit = "AVX-512", fma_chunk_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return unit = "AVX2", fma_chunk_avx2;
    }
#endif
    return unit = "scalar", fma_chunk_scalar;
}

// Seconds for `chunks` chunks of `work` on `threads` threads (dynamic split).
double run(Chunk work, long chunks, int threads, double& sink) {
    const auto start = std::chrono::steady_clock::now();
    double total = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4) reduction(+ : total)
    for (long c = 0; c < chunks; ++c) total += work(1.0 + 1e-9 * static_cast<double>(c));
    sink += total;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The text of option --name=text in argv, or null where it is not given.
const char* option_text(int argc, char** argv, const char* name) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            return argv[i] + prefix.size();
        }
    }
    return nullptr;
}

// The value of option --name=value in argv, or fallback.
double option(int argc, char** argv, const char* name, double fallback) {
    const char* text = option_text(argc, argv, name);
    return text != nullptr ? std::atof(text) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = option(argc, argv, "seconds", 0.2);
    const int threads = static_cast<int>(option(argc, argv, "threads", omp_get_num_procs()));
    const int rounds = static_cast<int>(option(argc, argv, "rounds", 3));
    const char* loop_text = option_text(argc, argv, "loop");
    const std::string loop = loop_text != nullptr ? loop_text : "divide";
    const char* unit = nullptr;
    const Chunk work = chunk_of(loop, unit);
    if (work == nullptr) {
        std::fprintf(stderr, "machine_ceiling: --loop is divide or vector, not %s\n", loop.c_str());
        return 2;
    }
    double sink = 0;
    // Calibrate the chunk count on one thread (the least of three short runs).
    double per_chunk = 1e30;
    for (int i = 0; i < 3; ++i) per_chunk = std::min(per_chunk, run(work, 200, 1, sink) / 200);
    const long chunks = std::max(1L, static_cast<long>(seconds / per_chunk));
    run(work, chunks / 10 + 1, threads, sink);  // start the thread team
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double one = run(work, chunks, 1, sink), many = run(work, chunks, threads, sink);
        std::printf("1 %.6f %d %.6f\n", one, threads, many);
        ratios.push_back(one / many);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s loop (%s): median speed-up %.2f on %d threads (%.2f of the thread count)%s\n",
                loop.c_str(), unit, ratios[ratios.size() / 2], threads,
                ratios[ratios.size() / 2] / threads, sink == 0.123 ? " " : "");
    return 0;
}
