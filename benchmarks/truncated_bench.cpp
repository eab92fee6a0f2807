// Benchmarks of truncated series: the truncated field kernel on a circular
// loop of 360 elements (radius 0.05 m, 10 A) at three field points displaced
// in 1, 2 and 3 variables, order 15, with 1 and 2 threads, beside the
// untruncated kernel on the same input (on its first elements where the whole
// loop would take minutes: each pair costs the same, so per_pair compares
// directly); and the truncated product of two dense series in 3 variables
// across orders, and at order 15 the sums of that product alone on each
// vector unit. Reports per_pair (wall time per field point and source) for
// the kernels, per_contributing_pair for the product; and, from calls on one
// and two threads in turn, the gain of the second thread in 2 and 3
// variables. The thread table: calls on 1, 2, 4 and 8 threads in turn on the
// loop at its 3 field points, on maps of 256 points (order 15) and 2,500
// points (order 0), each count's median time and its median gain over one
// thread; beside the 256-point map, the machine ceiling: a compute loop in
// registers of about the map's one-thread time, in as many items, run after
// each call on the same count, so that the table shows what the hardware
// itself gains at that moment. --load=N first starts a child process that
// keeps N cores busy (spinning threads) until the program ends, for the
// figures on a shared machine.
//
//   build/benchmarks/truncated_bench [--benchmark_filter=truncated_kernel/]
//   build/benchmarks/truncated_bench --benchmark_filter=threads --load=4
#include <benchmark/benchmark.h>
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "record/owned_series.h"
#include "truncated/run_products.h"
#include "workloads.h"

namespace {

// The truncated kernel at order 15 without a poll function.
void truncated_15(const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re,
                  complex_t** rc, int32_t** rs, size_t* total) {
    biot_savart_truncated_c(e, c, s, re, rc, rs, total, 15, nullptr, nullptr);
}

// Run `kernel` on the first n_used of 360 loop elements in `variables`
// variables with `threads` threads.
template <zel_testing::Kernel kernel>
void BM_loop(benchmark::State& state, int variables, int n_used, int threads) {
    zel_bench::time_kernel<kernel>(state, zel_bench::physics_loop(360, n_used, variables),
                                   3.0 * n_used, threads);
}

using zel_bench::median;

// The truncated kernel on the loop in `variables` variables on one thread and
// on two, call by call in turn (which goes first alternates), so that both
// see the same moments of a shared machine whose speed drifts. Reports the
// median time of a call on each (one_thread, two_threads, in seconds) and the
// median of the rounds' ratios (gain); an iteration is one round.
void BM_loop_gain(benchmark::State& state, int variables) {
    const zel_testing::FlatBatch batch = zel_bench::physics_loop(360, 360, variables);
    std::vector<double> times[2], ratios;
    for (auto _ : state) {
        double round = 0.0;
        for (int t = 0; t < 2; ++t) {
            const int threads = ratios.size() % 2 == 0 ? 1 + t : 2 - t;
            zel_testing::ThreadCount thread_count(threads);
            const auto start = std::chrono::steady_clock::now();
            zel_testing::run_kernel(truncated_15, batch);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            times[threads - 1].push_back(took.count());
            round += took.count();
        }
        ratios.push_back(times[0].back() / times[1].back());
        state.SetIterationTime(round);
    }
    state.counters["one_thread"] = median(times[0]);
    state.counters["two_threads"] = median(times[1]);
    state.counters["gain"] = median(ratios);
    state.counters["rounds"] = static_cast<double>(ratios.size());
}

// The truncated kernel at `order`.
template <int order>
void truncated_at(const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re,
                  complex_t** rc, int32_t** rs, size_t* total) {
    biot_savart_truncated_c(e, c, s, re, rc, rs, total, order, nullptr, nullptr);
}

// Thread counts of the thread table.
constexpr int table_threads[] = {1, 2, 4, 8};

// Return a value of `steps` steps of four independent multiply-add chains
// from `seed`: arithmetic in registers only, no memory.
double compute_steps(double seed, uint64_t steps) {
    double a = seed, b = seed + 1.0, c = seed + 2.0, d = seed + 3.0;
    for (uint64_t k = 0; k < steps; ++k) {
        a = a * 0.9999999 + 1e-7;
        b = b * 0.9999999 + 1e-7;
        c = c * 0.9999999 + 1e-7;
        d = d * 0.9999999 + 1e-7;
    }
    return a + b + c + d;
}

// The machine's own gain: `items` items of `steps` compute steps each,
// handed to the runtime's threads one at a time as the kernel's items are.
double ceiling_call(int items, uint64_t steps) {
    double sum = 0.0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : sum)
    for (int m = 0; m < items; ++m) sum += compute_steps(static_cast<double>(m), steps);
    return sum;
}

// The batch of one of n copies of the thread table's map, or null.
using PartOf = zel_testing::FlatBatch (*)(int n);
constexpr PartOf no_parts = nullptr;

// The 256-point map's part of one of n copies: its sources at 256 / n points
// of the same grid's kind (every point costs the same).
zel_testing::FlatBatch map_256_part(int n) { return zel_bench::physics_map(360, 256 / n, 2); }

// The times of n copies at once: the seconds until the last copy ended, and
// the sum over the copies of 1 / the seconds each took.
struct CopiesTimes {
    double all = 0.0;
    double speeds = 0.0;
};

// Run `n` copies of `kernel` on `part` at once, one on each thread of an
// OpenMP team (so that every copy finds its thread's buffers from the rounds
// before, as the kernel's own threads do), each copy's parallel region nested
// and so run on its thread alone.
template <zel_testing::Kernel kernel>
CopiesTimes copies_call(const zel_testing::FlatBatch& part, int n) {
    omp_set_max_active_levels(1);
    std::vector<double> each(static_cast<size_t>(n));
    const auto start = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(n)
    {
        zel_testing::ThreadCount one(1);
        const auto from = std::chrono::steady_clock::now();
        zel_testing::run_kernel(kernel, part);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
        each[static_cast<size_t>(omp_get_thread_num())] = took.count();
    }
    const std::chrono::duration<double> all = std::chrono::steady_clock::now() - start;
    CopiesTimes times{all.count(), 0.0};
    for (double seconds : each) times.speeds += 1.0 / seconds;
    return times;
}

// Return the seconds of one call of `f` on the calling thread and the
// current thread count, the least of `calls` calls.
template <class F>
double least_seconds(int calls, F f) {
    double least = 1e300;
    for (int k = 0; k < calls; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        least = std::min(least, took.count());
    }
    return least;
}

// `kernel` on `batch` on 1, 2, 4 and 8 threads call by call in turn, the
// first count of a round rotating, so that every count sees the same moments
// of a shared machine. Reports, per count n, the median time of a call (tn,
// seconds) and the median of the rounds' ratios of one thread's time to n's
// (gain_n); an iteration is one round. With `ceiling_items` > 0, each call is
// followed on the same count by the machine ceiling: a pure compute loop of
// about the kernel's one-thread time in that many items, handed out one at a
// time (ceiling_n: the median gain of the loop over one thread). With
// `part_of` (a batch of the same sources at points / n field points for n
// threads), each call is also followed by n copies of the kernel at once on
// one thread each, every copy on its own part, sharing no work: what the
// machine gives to n independent runs of this very work, its caches, memory
// and clock included, at that moment. copies_n is the median gain of the
// copies over one thread's whole map (until the last copy ended), capacity_n
// the median of their summed speeds over one thread's (the gain of a perfect
// split of the work over cores as fast as the copies' were; with more copies
// than cores, the copies that ran first count as fast). With `part_of`, each
// call is also repeated at once on the same count, its team still awake from
// the first (the threads of a team that ended spin a few milliseconds before
// they sleep): awake_n is the median gain of the repeat, and gain_n beside it
// shows what waking a team that slept costs a call.
template <zel_testing::Kernel kernel>
void BM_thread_table(benchmark::State& state, const zel_testing::FlatBatch& batch,
                     int ceiling_items, PartOf part_of) {
    constexpr size_t n_counts = std::size(table_threads);
    std::vector<double> times[n_counts], gains[n_counts], ceiling_gains[n_counts];
    uint64_t steps = 0;
    if (ceiling_items > 0) {
        zel_testing::ThreadCount one(1);
        const double kernel_seconds =
            least_seconds(3, [&] { zel_testing::run_kernel(kernel, batch); });
        constexpr uint64_t probe = uint64_t{1} << 20;
        const double probe_seconds = least_seconds(3, [&] {
            benchmark::DoNotOptimize(
                compute_steps(1.0, probe * static_cast<uint64_t>(ceiling_items)));
        });
        steps = static_cast<uint64_t>(static_cast<double>(probe) * kernel_seconds / probe_seconds);
    }
    std::vector<zel_testing::FlatBatch> parts;
    if (part_of != nullptr) {
        for (int n : table_threads) parts.push_back(part_of(n));
    }
    std::vector<double> copies_gains[n_counts], capacities[n_counts], awake_gains[n_counts];
    size_t rounds = 0;
    for (auto _ : state) {
        double round = 0.0, took_by[n_counts] = {}, ceiling_by[n_counts] = {},
               copies_by[n_counts] = {}, speeds_by[n_counts] = {}, awake_by[n_counts] = {};
        for (size_t t = 0; t < n_counts; ++t) {
            const size_t which = (t + rounds) % n_counts;
            zel_testing::ThreadCount thread_count(table_threads[which]);
            const auto start = std::chrono::steady_clock::now();
            zel_testing::run_kernel(kernel, batch);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            took_by[which] = took.count();
            times[which].push_back(took.count());
            round += took.count();
            if (!parts.empty()) {
                const auto again = std::chrono::steady_clock::now();
                zel_testing::run_kernel(kernel, batch);
                const std::chrono::duration<double> repeat =
                    std::chrono::steady_clock::now() - again;
                awake_by[which] = repeat.count();
            }
            if (ceiling_items > 0) {
                const auto from = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(ceiling_call(ceiling_items, steps));
                const std::chrono::duration<double> loop = std::chrono::steady_clock::now() - from;
                ceiling_by[which] = loop.count();
            }
            if (!parts.empty()) {
                const CopiesTimes copies = copies_call<kernel>(parts[which], table_threads[which]);
                copies_by[which] = copies.all;
                speeds_by[which] = copies.speeds / table_threads[which];
            }
        }
        for (size_t t = 0; t < n_counts; ++t) {
            gains[t].push_back(took_by[0] / took_by[t]);
            if (ceiling_items > 0) ceiling_gains[t].push_back(ceiling_by[0] / ceiling_by[t]);
            if (!parts.empty()) {
                copies_gains[t].push_back(took_by[0] / copies_by[t]);
                capacities[t].push_back(took_by[0] * speeds_by[t]);
                awake_gains[t].push_back(took_by[0] / awake_by[t]);
            }
        }
        ++rounds;
        state.SetIterationTime(round);
    }
    for (size_t t = 0; t < n_counts; ++t) {
        const std::string n = std::to_string(table_threads[t]);
        state.counters["t" + n] = median(times[t]);
        state.counters["gain_" + n] = median(gains[t]);
        if (ceiling_items > 0) state.counters["ceiling_" + n] = median(ceiling_gains[t]);
        if (!parts.empty()) {
            state.counters["copies_" + n] = median(copies_gains[t]);
            state.counters["capacity_" + n] = median(capacities[t]);
            state.counters["awake_" + n] = median(awake_gains[t]);
        }
    }
    state.counters["rounds"] = static_cast<double>(rounds);
}

// Start a child process that keeps `cores` cores busy until this program
// ends (it dies with its parent); return its process id, or -1.
pid_t start_busy_load(int cores) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    std::atomic<bool> forever{true};
    std::vector<std::thread> spinners;
    for (int k = 1; k < cores; ++k) {
        spinners.emplace_back([&] {
            volatile double x = 1.0;
            while (forever) x = x * 1.0000001 + 1e-9;
        });
    }
    volatile double x = 1.0;
    while (forever) x = x * 1.0000001 + 1e-9;
    _exit(0);
}

// Return the dense series sum of c_e x^e over the rows of degree <= order in
// 3 variables, with coefficients 1 + (a small function of the row): real
// values held as complex numbers, as the module takes them.
OwnedSeries dense_3(int order) {
    std::vector<std::vector<int32_t>> rows;
    std::vector<complex_t> coeffs;
    for (int i = 0; i <= order; ++i) {
        for (int j = 0; i + j <= order; ++j) {
            for (int k = 0; i + j + k <= order; ++k) {
                rows.push_back({i, j, k});
                coeffs.push_back(1.0 + 1e-3 * (i + 2 * j + 3 * k));
            }
        }
    }
    OwnedSeries s(create_zel_data(3, rows.size()));
    for (size_t t = 0; t < rows.size(); ++t) {
        for (int v = 0; v < 3; ++v) s->exponents[3 * t + v] = rows[t][static_cast<size_t>(v)];
        s->coeffs[t] = coeffs[t];
    }
    return s;
}

// The pairs of rows of two dense series in 3 variables whose degrees add up
// to at most the order: C(order + 6, 6).
double dense_3_pairs(int order) {
    double pairs = 1.0;
    for (int k = 1; k <= 6; ++k) pairs = pairs * (order + k) / k;
    return pairs;
}

// The truncated product of two dense series in 3 variables at `order`.
void BM_product(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const OwnedSeries a = dense_3(order), b = dense_3(order);
    size_t terms = 0;
    for (auto _ : state) {
        OwnedSeries p(zel_multiply_truncated(a.get(), b.get(), order));
        terms = p->n_terms;
        benchmark::DoNotOptimize(p->coeffs);
    }
    const double pairs = dense_3_pairs(order);
    state.counters["terms"] = static_cast<double>(a->n_terms);
    state.counters["result_terms"] = static_cast<double>(terms);
    state.counters["contributing_pairs"] = pairs;
    state.counters["per_contributing_pair"] = benchmark::Counter(
        pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The sums of the padded product alone (run_products.h) on `unit`, for two
// dense real series in 3 variables at `order`: the portable loops, which load
// b shifted by every step, beside the AVX-512 sums, which only load it
// aligned.
void BM_product_sums(benchmark::State& state, VectorUnit unit) {
    const int order = static_cast<int>(state.range(0));
    const DegreeBox box(std::vector<int>(3, order), order);
    const PaddedPlan plan(box, box.runs(), box.runs());
    AlignedDoubles a, b, c, unused;
    a.assign_zeros(plan.a_size());
    b.assign_zeros(plan.b_size());
    c.assign_zeros(plan.c_size());
    unused.assign_zeros(1);
    const RuntimeDimension whole{3};
    for (size_t r = 0; r < box.ranks(); ++r) {
        a[plan.a_index(box.row_of_rank(r), whole)] = 1.0 + 1e-3 * static_cast<double>(r);
        b[plan.b_index(box.row_of_rank(r), whole)] = 1.0 - 1e-3 * static_cast<double>(r);
    }
    for (auto _ : state) {
        sum_padded_runs_on(unit, false, plan, a.data(), unused.data(), b.data(), unused.data(),
                           c.data(), unused.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_contributing_pair"] =
        benchmark::Counter(dense_3_pairs(order), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    // --load=N: N busy cores from another process while the benchmarks run.
    int load = 0;
    for (int k = 1; k < argc; ++k) {
        if (std::strncmp(argv[k], "--load=", 7) == 0) {
            load = std::atoi(argv[k] + 7);
            for (int j = k; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --k;
        }
    }
    const pid_t busy = load > 0 ? start_busy_load(load) : -1;
    for (int variables : {1, 2, 3}) {
        for (int threads : {1, 2}) {
            const std::string suffix =
                "/vars:" + std::to_string(variables) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(("truncated_kernel/loop360" + suffix).c_str(),
                                         BM_loop<truncated_15>, variables, 360, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        // The untruncated kernel: the whole loop in 1 variable, the first 4
        // elements in 2 and the first 2 in 3 (about 0.15 s per pair).
        const int n_used = variables == 1 ? 360 : variables == 2 ? 4 : 2;
        benchmark::RegisterBenchmark(("untruncated_kernel/loop360_first" + std::to_string(n_used) +
                                      "/vars:" + std::to_string(variables) + "/threads:1")
                                         .c_str(),
                                     BM_loop<biot_savart_c>, variables, n_used, 1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    for (int variables : {2, 3}) {
        benchmark::RegisterBenchmark(
            ("truncated_kernel_gain/loop360/vars:" + std::to_string(variables)).c_str(),
            BM_loop_gain, variables)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(1.0);
    }
    // The thread table (names carry the load, so that the summary can tell
    // the two runs apart).
    const std::string loaded = "/load:" + std::to_string(load);
    static const zel_testing::FlatBatch loop_3 = zel_bench::physics_loop(360, 360, 3);
    static const zel_testing::FlatBatch map_256 = zel_bench::physics_map(360, 256, 2);
    static const zel_testing::FlatBatch map_2500 = zel_bench::physics_map(360, 2500, 2);
    benchmark::RegisterBenchmark(
        ("truncated_kernel_threads/loop360_points3/vars:3/order:15" + loaded).c_str(),
        BM_thread_table<truncated_15>, loop_3, 0, no_parts)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(
        ("truncated_kernel_threads/loop360_points256/vars:2/order:15" + loaded).c_str(),
        BM_thread_table<truncated_15>, map_256, 256, map_256_part)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(3.0);
    benchmark::RegisterBenchmark(
        ("truncated_kernel_threads/loop360_points2500/vars:2/order:0" + loaded).c_str(),
        BM_thread_table<truncated_at<0>>, map_2500, 0, no_parts)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("truncated_product/dense3", BM_product)
        ->Unit(benchmark::kMicrosecond)
        ->Arg(5)
        ->Arg(10)
        ->Arg(15)
        ->Arg(20);
    const std::pair<VectorUnit, const char*> units[] = {{VectorUnit::generic, "generic"},
                                                        {VectorUnit::avx2, "avx2"},
                                                        {VectorUnit::avx512, "avx512"}};
    for (const auto& [unit, name] : units) {
        if (unit > best_vector_unit()) break;
        benchmark::RegisterBenchmark((std::string("truncated_product_sums/dense3/") + name).c_str(),
                                     BM_product_sums, unit)
            ->Unit(benchmark::kMicrosecond)
            ->Arg(15);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (busy > 0) {
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
    }
    return 0;
}
