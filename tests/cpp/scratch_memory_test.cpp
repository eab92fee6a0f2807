// Scratch memory: two threads that grow, shrink and hand each other their
// arrays (each frees some of what the other made, as a caller frees a
// worker's results) never hold arrays that meet in one pair of cache lines.
// With the standard allocator they do within a few rounds, which is the false
// sharing that slowed the kernel's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "record/scratch_allocator.h"
#include "truncated/term_lists.h"

namespace {

// The units of scratch_line_bytes that the arrays of `v` hold, tagged with
// `owner`.
template <class Vectors>
void add_units(const Vectors& v, int owner, std::vector<std::pair<uintptr_t, int>>& units) {
    for (const auto& x : v) {
        if (x.capacity() == 0) continue;
        const auto first = reinterpret_cast<uintptr_t>(x.data());
        const uintptr_t last = first + x.capacity() * sizeof(x[0]) - 1;
        for (uintptr_t u = first / scratch_line_bytes; u <= last / scratch_line_bytes; ++u)
            units.push_back({u, owner});
    }
}

// Return the number of units that arrays of both owners touch.
size_t shared_units(std::vector<std::pair<uintptr_t, int>>& units) {
    std::sort(units.begin(), units.end());
    size_t shared = 0;
    for (size_t k = 1; k < units.size(); ++k)
        shared += units[k].first == units[k - 1].first && units[k].second != units[k - 1].second;
    return shared;
}

TEST(ScratchMemory, BlocksAreWholeAlignedUnits) {
    ScratchAllocator<double> a;
    for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}}) {
        double* p = a.allocate(n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % scratch_line_bytes, 0u) << n;
        EXPECT_EQ(ScratchAllocator<double>::padded_bytes(n) % scratch_line_bytes, 0u) << n;
        EXPECT_GE(ScratchAllocator<double>::padded_bytes(n), n * sizeof(double)) << n;
        a.deallocate(p, n);
    }
    EXPECT_THROW(a.allocate(static_cast<size_t>(-1) / 4), std::bad_alloc);
}

TEST(ScratchMemory, TwoThreadsNeverShareAUnit) {
    constexpr int rounds = 200, arrays = 24;
    std::vector<BoxTerms> mine[2];
    std::vector<ScratchVector<double>> doubles[2];
    for (int t = 0; t < 2; ++t) {
        mine[t].resize(arrays);
        doubles[t].resize(arrays);
    }
    // Each round: both threads resize their arrays to random sizes (small
    // ones mostly, as the short series of a pair), then each frees half of
    // the other's arrays, which it then makes again itself.
    std::mt19937 rng(5);
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint32_t> seeds = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
        auto grow = [&](int t) {
            std::mt19937 r(seeds[static_cast<size_t>(t)]);
            for (int k = 0; k < arrays; ++k) {
                mine[t][static_cast<size_t>(k)].resize(r() % 9);
                mine[t][static_cast<size_t>(k)].shrink_to_fit();
                doubles[t][static_cast<size_t>(k)].resize(r() % 40);
                doubles[t][static_cast<size_t>(k)].shrink_to_fit();
            }
        };
        std::thread a(grow, 0), b(grow, 1);
        a.join();
        b.join();
        std::vector<std::pair<uintptr_t, int>> units;
        for (int t = 0; t < 2; ++t) {
            add_units(mine[t], t, units);
            add_units(doubles[t], t, units);
        }
        ASSERT_EQ(shared_units(units), 0u) << "round " << round;
        auto free_half_of_other = [&](int t) {
            for (int k = 0; k < arrays; k += 2) {
                BoxTerms().swap(mine[1 - t][static_cast<size_t>(k)]);
                ScratchVector<double>().swap(doubles[1 - t][static_cast<size_t>(k)]);
            }
        };
        std::thread c(free_half_of_other, 0);
        c.join();
        std::thread d(free_half_of_other, 1);
        d.join();
    }
}

}  // namespace
