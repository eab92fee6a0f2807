// The machine's ceiling for thread scaling, beside the field maps
// (maps_bench.py): a pure compute loop (square roots, divisions, products
// and sums of numbers held in registers, no memory traffic) with the same
// total work on 1 and on T threads, split as the plain field kernels split
// their points (OpenMP, dynamic chunks), the two runs alternately. What T
// threads gain here is what the hardware and its other tenants allow.
//
//   build/benchmarks/machine_ceiling [--seconds=0.2] [--threads=8] [--rounds=3]
//
// --seconds is the one-thread duration aimed at. Prints one line per round,
// "1 <seconds> <T> <seconds>", then the median ratio.
#include <omp.h>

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
double chunk(double seed) {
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

// Seconds for `chunks` chunks on `threads` threads (dynamic split).
double run(long chunks, int threads, double& sink) {
    const auto start = std::chrono::steady_clock::now();
    double total = 0;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 4) reduction(+ : total)
    for (long c = 0; c < chunks; ++c) total += chunk(1.0 + 1e-9 * static_cast<double>(c));
    sink += total;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The value of option --name=value in argv, or fallback.
double option(int argc, char** argv, const char* name, double fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            return std::atof(argv[i] + prefix.size());
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = option(argc, argv, "seconds", 0.2);
    const int threads = static_cast<int>(option(argc, argv, "threads", omp_get_num_procs()));
    const int rounds = static_cast<int>(option(argc, argv, "rounds", 3));
    double sink = 0;
    // Calibrate the chunk count on one thread (the least of three short runs).
    double per_chunk = 1e30;
    for (int i = 0; i < 3; ++i) per_chunk = std::min(per_chunk, run(200, 1, sink) / 200);
    const long chunks = std::max(1L, static_cast<long>(seconds / per_chunk));
    run(chunks / 10 + 1, threads, sink);  // start the thread team
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const double one = run(chunks, 1, sink), many = run(chunks, threads, sink);
        std::printf("1 %.6f %d %.6f\n", one, threads, many);
        ratios.push_back(one / many);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median speed-up %.2f on %d threads (%.2f of the thread count)%s\n",
                ratios[ratios.size() / 2], threads, ratios[ratios.size() / 2] / threads,
                sink == 0.123 ? " " : "");
    return 0;
}
