// OrderedReduction: numbered work items computed on the threads of one OpenMP
// parallel region, their results added strictly in item order. The field
// kernels use it so that every total is the same chain of additions whatever
// the number of threads, while the threads stay busy however few totals there
// are.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

// Items 0 .. n_items - 1 are handed to the threads one at a time in ascending
// order from one shared counter; there is no barrier between items, only the
// region's closing one. A finished item's result is parked in a ring of
// `window` slots, and whichever thread finds the adding free adds every parked
// result that is next in order; no thread waits for another to add. A thread
// that takes item m waits (yielding, then sleeping) until item m - window has
// been added and its slot is free, which bounds the number of parked results;
// `parked_budget` bounds their bytes: a thread whose parked result finds more
// than that many bytes parked waits until its own result has been added. The
// thread holding the next item in order never waits, so the adding goes on
// even when the machine holds other threads up. Result is
// default-constructible and movable; a slot is reset to Result() once its
// result has been added.
//
// Leaving: a thread leaves the loop when the counter is past the last item or
// when an error has been kept; no thread ever waits for another thread's
// decision, so the team cannot split. Before the closing barrier each thread
// waits, yielding and sleeping, until every thread is done, so that the
// runtime's spinning barrier is passed at once instead of burning cores that
// a late thread (or another process) needs. The last thread to leave the loop
// starts the closing step itself, so that the others wait once for both.
template <class Result>
class OrderedReduction {
public:
    // The step of a run after its last add, on the same team: `closing`
    // has prepare(), run once every item is added, on the last thread to
    // leave the items (an exception is kept as compute's are), and then,
    // unless an error has been kept, part(k, n) on each thread k of the n of
    // the team, which must not throw. Work that follows the items and splits
    // over threads (copying the results out) runs there without waking a new
    // team.
    struct NoClosing {
        void prepare() {}
        void part(int, int) {}
    };

    OrderedReduction(uint64_t n_items, size_t window,
                     size_t parked_budget = std::numeric_limits<size_t>::max())
        : n_items_(n_items),
          window_(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(n_items, window)))),
          parked_budget_(parked_budget),
          parked_(window_),
          ready_(new std::atomic<bool>[window_]) {
        for (size_t w = 0; w < window_; ++w) ready_[w] = false;
    }

    // Run compute(m, result) for every item m, on at most `max_threads`
    // threads of a new parallel region (0: the runtime's count; never more
    // threads than items), and add(m, result) for every m in ascending
    // order, one add at a time; bytes(result) is the size that a parked
    // result counts against the budget. An exception must not leave a
    // worker: the first one thrown by compute or add is kept, the remaining
    // items are skipped, and it is rethrown here once every thread has
    // stopped. `closing` (see NoClosing) follows the last add on the same
    // team. Call once per object.
    template <class Compute, class Add, class Bytes, class Closing = NoClosing>
    void run(Compute compute, Add add, Bytes bytes, int max_threads = 0,
             Closing closing = Closing()) {
        int threads = max_threads > 0 ? max_threads : omp_get_max_threads();
        threads = static_cast<int>(
            std::min<uint64_t>(static_cast<uint64_t>(threads), std::max<uint64_t>(n_items_, 1)));
#pragma omp parallel num_threads(threads)
        {
            work(compute, add, bytes);
            // Every thread past its items before the closing step, and past
            // that before the runtime's closing barrier.
            const int team = omp_get_num_threads();
            if (++finished_threads_ == team) prepare_closing(add, closing);
            wait_until([&] { return prepared_.load(); }, false);
            close(closing, team);
        }
        // One thread now: add what is still parked (a result parked while
        // the adder let go is added here at the latest).
        add_ready(add);
        if (first_error_) std::rethrow_exception(first_error_);
    }

    // run(compute, add) with no limit on the bytes parked.
    template <class Compute, class Add>
    void run(Compute compute, Add add, int max_threads = 0) {
        run(compute, add, [](const Result&) { return size_t{0}; }, max_threads);
    }

    // Whether an error has been kept (the remaining items are then skipped);
    // long computes may poll it to end early.
    const std::atomic<bool>& failed() const { return failed_; }

private:
    // Take items from the counter and compute, park and add them until none
    // is left or an error is kept.
    template <class Compute, class Add, class Bytes>
    void work(Compute& compute, Add& add, Bytes& bytes) {
        for (;;) {
            if (failed_) return;
            const uint64_t m = next_item_++;
            if (m >= n_items_) return;
            // The slot of m is free once item m - window has been added.
            if (!wait_until([&] { return next_to_add_.load() + window_ > m; }, true)) return;
            Result& slot = parked_[m % window_];
            try {
                compute(m, slot);
            } catch (...) {
                keep_error();
                return;
            }
            const size_t size = bytes(slot);
            sizes_[m % window_] = size;
            parked_bytes_ += size;
            ready_[m % window_] = true;
            add_ready(add);
            // Over the budget: hold this thread until its result is added.
            wait_until([&] { return parked_bytes_ <= parked_budget_ || next_to_add_ > m; }, true);
        }
    }

    // The start of the closing step, on the last thread to leave work():
    // add what is still parked (a result parked while the adder let go),
    // prepare, and let the team go on.
    template <class Add, class Closing>
    void prepare_closing(Add& add, Closing& closing) {
        if constexpr (!is_no_closing<Closing>()) {
            add_ready(add);
            if (!failed_) {
                try {
                    closing.prepare();
                } catch (...) {
                    keep_error();
                }
            }
        }
        prepared_ = true;
    }

    // The rest of the closing step on every thread of a team of `team`, once
    // prepared: each thread takes its part, and the team arrives together at
    // the runtime's barrier.
    template <class Closing>
    void close(Closing& closing, int team) {
        if constexpr (!is_no_closing<Closing>()) {
            if (!failed_) closing.part(omp_get_thread_num(), team);
            ++closed_threads_;
            wait_until([&] { return closed_threads_.load() >= team; }, false);
        }
    }

    template <class Closing>
    static constexpr bool is_no_closing() {
        return std::is_same_v<Closing, NoClosing>;
    }

    // Wait until done() holds, yielding for the first yield_time and then
    // sleeping; give up and return false when `or_failure` and an error has
    // been kept. The waits at the end of a run (for the last item, for the
    // closing step) are mostly shorter than yield_time: a sleeping thread
    // wakes 50 to 100 us late on a shared machine, once per wait, which was
    // a third of a 4-thread map's time after its last item; on 8 threads the
    // last items end up to 0.6 ms apart, and a yield of 0.2 ms left the
    // closing step of a 256-point map a median 150 to 220 us, one of 3 ms
    // 50 to 80 us. A yield gives the core to any other thread that wants it.
    template <class Done>
    bool wait_until(Done done, bool or_failure) {
        const auto start = std::chrono::steady_clock::now();
        unsigned sleeps = 0;
        for (unsigned spins = 0; !done(); ++spins) {
            if (or_failure && failed_) return false;
            if (spins < 32 || std::chrono::steady_clock::now() - start < yield_time) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(++sleeps <= 224 ? 20 : 200));
            }
        }
        return true;
    }

    static constexpr std::chrono::microseconds yield_time{2000};

    // Keep the exception being handled unless an earlier one is kept.
    void keep_error() {
#pragma omp critical(zel_ordered_reduction_error)
        if (!first_error_) first_error_ = std::current_exception();
        failed_ = true;
    }

    // Add the parked results that are next in order unless another thread
    // is adding; look again after letting go, for a result parked meanwhile.
    // (Sequentially consistent: a result parked while another thread lets go
    // is seen by one of the two.)
    template <class Add>
    void add_ready(Add& add) {
        for (;;) {
            if (failed_ || adding_.test_and_set()) return;
            uint64_t m = next_to_add_;
            try {
                for (; m < n_items_ && ready_[m % window_]; ++m) {
                    Result& parked = parked_[m % window_];
                    add(m, parked);
                    parked = Result();
                    parked_bytes_ -= sizes_[m % window_];
                    ready_[m % window_] = false;
                    next_to_add_ = m + 1;
                }
            } catch (...) {
                keep_error();
            }
            adding_.clear();
            if (failed_ || m == n_items_ || !ready_[m % window_]) return;
        }
    }

    const uint64_t n_items_;
    const size_t window_;
    const size_t parked_budget_;
    std::vector<Result> parked_;
    std::vector<size_t> sizes_ = std::vector<size_t>(window_);  // bytes of each parked result
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::exception_ptr first_error_;
    // Each on a cache line of its own: failed_, which every thread's polls
    // read thousands of times per item, and the counters that the threads
    // write once or twice per item, so that a write to one does not make the
    // others' reads miss (nor the reads of whatever the object sits next to).
    alignas(64) std::atomic<bool> failed_{false};
    alignas(64) std::atomic<uint64_t> next_item_{0};
    alignas(64) std::atomic<uint64_t> next_to_add_{0};
    alignas(64) std::atomic<size_t> parked_bytes_{0};
    alignas(64) std::atomic_flag adding_ = ATOMIC_FLAG_INIT;
    alignas(64) std::atomic<int> finished_threads_{0};
    std::atomic<bool> prepared_{false};
    std::atomic<int> closed_threads_{0};
};
