// Stress tests of OrderedReduction, the parallel loop of both field kernels:
// computes, adds and a poll on thread 0 that fail at random items, on 2 to 16
// threads (more than the machine's cores), with windows much shorter than the
// run, hundreds of runs. Every run is watched: one that does not end within
// its time limit aborts the program, so that a team split (threads waiting
// for each other forever) fails the test instead of hanging it.
#include "kernel/ordered_reduction.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "watch.h"

namespace {

using zel_testing::Watch;

struct Failure : std::runtime_error {
    explicit Failure(uint64_t m) : std::runtime_error("item " + std::to_string(m)) {}
};

// Where one run fails: in the compute of an item, in the add of an item, or
// in a poll that thread 0 makes after an item (as the truncated kernel's
// Ctrl-C and progress hook does); or nowhere.
enum class Where { nowhere, compute, add, poll };

TEST(OrderedReduction, FailuresAtRandomItemsNeverHangAndEveryAddIsInOrder) {
    std::mt19937_64 rng(20261217);
    const int runs = 400;
    for (int run = 0; run < runs; ++run) {
        const int threads = 2 + static_cast<int>(rng() % 15);
        const uint64_t n_items = 20 + rng() % 600;
        const size_t window = 1 + rng() % 12;
        const Where where = static_cast<Where>(rng() % 4);
        const uint64_t fail_at = rng() % (n_items + n_items / 4);  // past the end: no failure
        const unsigned seed = static_cast<unsigned>(rng());
        const std::string what =
            "run " + std::to_string(run) + ", " + std::to_string(threads) + " threads, " +
            std::to_string(n_items) + " items, window " + std::to_string(window) + ", failure " +
            std::to_string(static_cast<int>(where)) + " at " + std::to_string(fail_at);
        SCOPED_TRACE(what);
        Watch watch(std::chrono::seconds(30), what);
        omp_set_num_threads(threads);
        OrderedReduction<uint64_t> reduction(n_items, window);
        uint64_t next = 0;
        bool in_order = true;
        std::atomic<bool> poll_failed{false};
        bool caught = false;
        try {
            reduction.run(
                [&](uint64_t m, uint64_t& result) {
                    // Uneven items, some long enough for the others to run
                    // past several windows.
                    std::minstd_rand item_rng(seed + static_cast<unsigned>(m));
                    const unsigned work = item_rng() % 8;
                    if (work == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    if (where == Where::compute && m == fail_at) throw Failure(m);
                    if (where == Where::poll && omp_get_thread_num() == 0 && m >= fail_at &&
                        !poll_failed.exchange(true)) {
                        throw Failure(m);
                    }
                    result = m * 3 + 1;
                },
                [&](uint64_t m, uint64_t& result) {
                    in_order = in_order && m == next && result == m * 3 + 1;
                    ++next;
                    if (where == Where::add && m == fail_at) throw Failure(m);
                });
        } catch (const Failure&) {
            caught = true;
        }
        EXPECT_TRUE(in_order);
        const bool must_fail =
            (where == Where::compute || where == Where::add) && fail_at < n_items;
        if (must_fail) {
            EXPECT_TRUE(caught);
        }
        if (!caught) {
            EXPECT_EQ(next, n_items);
        }
        if (::testing::Test::HasFailure()) break;
    }
    omp_set_num_threads(omp_get_num_procs());
}

// Every thread of a large team leaves early from a failure in the very first
// item, also when the team is wider than the items.
TEST(OrderedReduction, AFailureInTheFirstItemEndsEveryTeamSize) {
    for (int threads : {2, 3, 8, 16, 33}) {
        for (uint64_t n_items : {uint64_t{1}, uint64_t{5}, uint64_t{100}}) {
            Watch watch(std::chrono::seconds(30), std::to_string(threads) + " threads");
            omp_set_num_threads(threads);
            OrderedReduction<int> reduction(n_items, 4);
            EXPECT_THROW(reduction.run(
                             [](uint64_t m, int&) {
                                 if (m == 0) throw Failure(m);
                             },
                             [](uint64_t, int&) {}),
                         Failure);
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

}  // namespace

// A closing step after the items, on the same team: prepare runs once, after
// the last add, and then each thread of the team takes one part; a failure in
// a compute, an add or prepare itself skips the parts and is rethrown. Random
// runs on 1 to 16 threads (more than the machine's cores), windows shorter
// than the run, each watched against a hang.
TEST(OrderedReduction, TheClosingStepFollowsTheLastAddOnEveryThreadOfTheTeam) {
    std::mt19937_64 rng(20261218);
    for (int run = 0; run < 300; ++run) {
        const int threads = 1 + static_cast<int>(rng() % 16);
        const uint64_t n_items = rng() % 300;
        const size_t window = 1 + rng() % 12;
        const int where = static_cast<int>(rng() % 4);  // 0 none, 1 compute, 2 add, 3 prepare
        const uint64_t fail_at = n_items == 0 ? 0 : rng() % n_items;
        const std::string what = "run " + std::to_string(run) + ", " + std::to_string(threads) +
                                 " threads, " + std::to_string(n_items) + " items, failure " +
                                 std::to_string(where) + " at " + std::to_string(fail_at);
        SCOPED_TRACE(what);
        Watch watch(std::chrono::seconds(30), what);
        omp_set_num_threads(threads);
        OrderedReduction<uint64_t> reduction(n_items, window);
        std::atomic<uint64_t> added{0};
        std::atomic<int> prepared{0}, team_seen{0};
        uint64_t added_at_prepare = 0;
        std::vector<std::atomic<int>> parts(64);
        struct Closing {
            std::atomic<uint64_t>& added;
            std::atomic<int>& prepared;
            std::atomic<int>& team_seen;
            uint64_t& added_at_prepare;
            std::vector<std::atomic<int>>& parts;
            bool fail;
            void prepare() {
                ++prepared;
                added_at_prepare = added;
                if (fail) throw Failure(0);
            }
            void part(int k, int n) {
                ++parts[static_cast<size_t>(k)];
                team_seen = n;
            }
        };
        bool caught = false;
        try {
            reduction.run(
                [&](uint64_t m, uint64_t& result) {
                    if (where == 1 && m == fail_at) throw Failure(m);
                    if (m % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
                    result = m;
                },
                [&](uint64_t m, uint64_t&) {
                    if (where == 2 && m == fail_at) throw Failure(m);
                    ++added;
                },
                [](const uint64_t&) { return size_t{0}; }, 0,
                Closing{added, prepared, team_seen, added_at_prepare, parts, where == 3});
        } catch (const Failure&) {
            caught = true;
        }
        const bool item_failure = (where == 1 || where == 2) && n_items > 0;
        EXPECT_EQ(caught, item_failure || where == 3);
        EXPECT_EQ(prepared.load(), item_failure ? 0 : 1);
        if (!item_failure) {
            EXPECT_EQ(added_at_prepare, n_items);
        }
        const int team = std::min<int>(threads, static_cast<int>(std::max<uint64_t>(n_items, 1)));
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(parts[static_cast<size_t>(k)].load(), !caught && k < team ? 1 : 0) << k;
        }
        if (!caught) {
            EXPECT_EQ(team_seen.load(), team);
        }
        if (::testing::Test::HasFailure()) break;
    }
    omp_set_num_threads(omp_get_num_procs());
}
