// The scheduling of the field kernels' work: for the truncated kernel
// (biot_savart_truncated*.cpp) its work items and their plan, the threads for
// an estimated amount of work, the window of the ordered reduction and the
// calls of the poll function; for both kernels the number of field points per
// thread from which a work item is a whole field point.
//
// Work items are (field point, block of sources_per_item sources), or whole
// field points; an item sums its pairs into its own accumulator, and the
// items' sums are added to the field point's total in item order
// (OrderedReduction), so that the result is the same chain of operations
// whatever the number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/field_kernels.h"
#include "truncated/work_limits.h"

// Sources summed by one work item.
constexpr size_t sources_per_item = 16;

// Bytes of the item sums parked at once, which sets how many items go in one
// window of the ordered reduction (at least four per thread): fewer windows,
// fewer points where the threads wait for each other.
constexpr size_t parked_bytes = size_t{8} << 20;

// Return the window of the ordered reduction for items of `item_bytes` on
// `threads` threads.
inline size_t window_for(size_t item_bytes, int threads) {
    return std::max(4 * static_cast<size_t>(threads),
                    std::min<size_t>(1024, parked_bytes / std::max<size_t>(item_bytes, 1)));
}

// Least estimated work of one thread, in seconds. A call with less work per
// thread runs on fewer threads: a thread that the machine holds up for a
// moment (a shared machine preempts for milliseconds) delays the whole call,
// and the call cannot end before every thread of the team has run.
constexpr double min_seconds_per_thread = 2e-3;

// Return the threads for `seconds` of estimated work: at most the runtime's
// count, at least 1.
inline int threads_for(double seconds) {
    const double most = omp_get_max_threads();
    return static_cast<int>(std::clamp(seconds / min_seconds_per_thread, 1.0, most));
}

// Least time between two calls of the poll function.
constexpr std::chrono::milliseconds poll_interval(10);

// The work items of a batch and the pairs they hold: (field point, block of
// sources_per_item sources), or whole field points where there are enough of
// them for the threads (points_per_thread each at least) or a point has one
// block only. A whole point's item sums its blocks in the order the items of
// the blocks would be added, so both plans give the same bits.
struct ItemPlan {
    size_t n_sources;
    size_t blocks_per_point;
    bool by_point;
    uint64_t n_items;

    size_t field_point(uint64_t m) const {
        return static_cast<size_t>(by_point ? m : m / blocks_per_point);
    }
    // The blocks of item m: [first_block(m), end_block(m)).
    size_t first_block(uint64_t m) const {
        return by_point ? 0 : static_cast<size_t>(m % blocks_per_point);
    }
    size_t end_block(uint64_t m) const { return by_point ? blocks_per_point : first_block(m) + 1; }
    size_t first_source(size_t block) const { return block * sources_per_item; }
    size_t end_source(size_t block) const {
        return std::min(n_sources, first_source(block) + sources_per_item);
    }
    bool last_of_point(uint64_t m) const { return end_block(m) == blocks_per_point; }
};

// Field points per thread from which a work item is a whole field point
// instead of part of one (a block of sources, or one pair in biot_savart.cpp).
constexpr size_t points_per_thread = 8;

// Return the plan of the items for n_field_points field points and
// n_sources sources on `threads` threads.
inline ItemPlan plan_items(size_t n_field_points, size_t n_sources, int threads) {
    const size_t blocks = (n_sources + sources_per_item - 1) / sources_per_item;
    const bool by_point =
        blocks <= 1 || n_field_points >= points_per_thread * static_cast<size_t>(threads);
    const uint64_t items = n_sources == 0 ? 0
                           : by_point     ? uint64_t{n_field_points}
                                          : uint64_t{n_field_points} * blocks;
    return {n_sources, blocks, by_point, items};
}

// Calls of the poll function on the calling thread (thread 0 of the parallel
// region), at most one per poll_interval, with the pairs done so far.
class Poller {
public:
    Poller(zel_poll_fn poll, void* context, uint64_t total)
        : poll_(poll),
          context_(context),
          total_(total),
          last_(std::chrono::steady_clock::now()),
          counts_(static_cast<size_t>(std::max(1, omp_get_max_threads()))) {}

    // Count `pairs` more pairs done; on thread 0 (also the calling thread
    // outside the parallel loop, while it prepares the batch), call the poll
    // function when it is due. Throws zel_stopped when it returns false.
    // Each thread counts on a line of its own, which thread 0 sums when it
    // polls: one counter that every thread adds to after every block makes
    // them queue for its line (2% of a 4-thread map's time, more on 8). The
    // long loops of every thread call done(0) thousands of times per item,
    // so that call reads shared state only.
    void done(uint64_t pairs) {
        const int thread = omp_get_thread_num();
        if (pairs != 0) {
            counts_[static_cast<size_t>(thread) % counts_.size()].pairs.fetch_add(
                pairs, std::memory_order_relaxed);
        }
        if (poll_ == nullptr || thread != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < poll_interval) return;
        last_ = now;
        if (!poll_(context_, pairs_done(), total_)) throw zel_stopped();
    }

    // The last call, with every pair done.
    void finish() {
        if (poll_ != nullptr && !poll_(context_, total_, total_)) throw zel_stopped();
    }

private:
    // The pairs counted so far on every thread.
    uint64_t pairs_done() const {
        uint64_t sum = 0;
        for (const ThreadCount& c : counts_) sum += c.pairs.load(std::memory_order_relaxed);
        return std::min(sum, total_);
    }

    // One thread's count, on a pair of cache lines of its own.
    struct alignas(128) ThreadCount {
        std::atomic<uint64_t> pairs{0};
    };

    zel_poll_fn poll_;
    void* context_;
    uint64_t total_;
    std::chrono::steady_clock::time_point last_;
    std::vector<ThreadCount> counts_;
};

// The stop hook of the kernel's threads (truncated/work_limits.h), which the
// long loops of a pair poll: on thread 0 the poll function when it is due,
// on every thread the end of the work once another thread has failed.
class KernelStopHook final : public StopHook {
public:
    KernelStopHook(Poller& poller, const std::atomic<bool>& failed)
        : poller_(poller), failed_(failed) {}
    void check() override {
        if (failed_) throw zel_stopped();
        poller_.done(0);
    }

private:
    Poller& poller_;
    const std::atomic<bool>& failed_;
};

// Return the estimated peak bytes of a call whose field series have up to
// `ranks` terms each in `dimension` variables: the field totals and the
// packed result (both alive while the result is packed), and `per_thread`
// bytes on each of `threads` threads.
inline double call_bytes(size_t n_points, double ranks, int dimension, int threads,
                         double per_thread) {
    const double results =
        2.0 * 3.0 * static_cast<double>(n_points) * ranks * term_bytes(dimension);
    return results + threads * per_thread;
}
