// OrderedReduction: numbered work items computed on the threads of one OpenMP
// parallel region, their results added strictly in item order. The field
// kernels use it so that every total is the same chain of additions whatever
// the number of threads, while the threads stay busy however few totals there
// are.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

// Items 0 .. n_items - 1 are handed to the threads one at a time in ascending
// order. A finished item's result is parked in a ring of `window` slots, and
// whichever thread finds the adding free adds every parked result that is next
// in order; no thread waits for another to add. Items go in windows of that
// many, which bounds the number of parked results; `parked_budget` bounds
// their bytes: a thread whose parked result finds more than that many bytes
// parked waits until its own result has been added (the thread computing the
// next result in order never waits, so the adding goes on). Result is
// default-constructible and movable; a slot is reset to Result() once its
// result has been added.
template <class Result>
class OrderedReduction {
public:
    OrderedReduction(uint64_t n_items, size_t window,
                     size_t parked_budget = std::numeric_limits<size_t>::max())
        : n_items_(n_items),
          window_(static_cast<size_t>(std::min<uint64_t>(n_items, window))),
          parked_budget_(parked_budget),
          parked_(window_),
          ready_(new std::atomic<bool>[window_]) {
        for (size_t w = 0; w < window_; ++w) ready_[w] = false;
    }

    // Run compute(m, result) for every item m, on all threads of a new
    // parallel region, and add(m, result) for every m in ascending order, one
    // add at a time; bytes(result) is the size that a parked result counts
    // against the budget. An exception must not leave a worker: the first one
    // thrown by compute or add is kept, the remaining items are skipped, and
    // it is rethrown here once every thread has stopped.
    template <class Compute, class Add, class Bytes>
    void run(Compute compute, Add add, Bytes bytes) {
#pragma omp parallel
        for (uint64_t begin = 0; begin < n_items_; begin += window_) {
            const uint64_t end = std::min<uint64_t>(n_items_, begin + window_);
            // Monotonic: items are handed out in ascending order, so the item
            // next to add is always taken by a thread that does not wait.
#pragma omp for schedule(monotonic : dynamic, 1)
            for (uint64_t m = begin; m < end; ++m) {
                if (failed_) continue;
                try {
                    compute(m, parked_[m % window_]);
                } catch (...) {
                    keep_error();
                    continue;
                }
                const size_t size = bytes(parked_[m % window_]);
                sizes_[m % window_] = size;
                parked_bytes_ += size;
                ready_[m % window_] = true;
                add_ready(end, add);
                // Over the budget: hold this thread until its result is added.
                while (parked_bytes_ > parked_budget_ && next_to_add_ <= m && !failed_) {
                    std::this_thread::yield();
                }
            }
            // Every item of the window is parked or added: add the rest before
            // the window's slots are reused.
#pragma omp single
            add_ready(end, add);
            // After the barrier that ends the single, no item is being
            // computed, so every thread reads the same failed_ here and the
            // team leaves together instead of passing two barriers per
            // remaining window.
            if (failed_) break;
        }
        if (first_error_) std::rethrow_exception(first_error_);
    }

    // run(compute, add) with no limit on the bytes parked.
    template <class Compute, class Add>
    void run(Compute compute, Add add) {
        run(compute, add, [](const Result&) { return size_t{0}; });
    }

private:
    // Keep the exception being handled unless an earlier one is kept.
    void keep_error() {
#pragma omp critical(zel_ordered_reduction_error)
        if (!first_error_) first_error_ = std::current_exception();
        failed_ = true;
    }

    // Add the parked results that are next in order, up to `end`, unless
    // another thread is adding; look again after letting go, for a result
    // parked meanwhile. (Sequentially consistent: a result parked while
    // another thread lets go is seen by one of the two.)
    template <class Add>
    void add_ready(uint64_t end, Add& add) {
        for (;;) {
            if (failed_ || adding_.test_and_set()) return;
            uint64_t m = next_to_add_;
            try {
                for (; m < end && ready_[m % window_]; ++m) {
                    Result& parked = parked_[m % window_];
                    add(m, parked);
                    parked = Result();
                    parked_bytes_ -= sizes_[m % window_];
                    ready_[m % window_] = false;
                }
            } catch (...) {
                keep_error();
            }
            next_to_add_ = m;
            adding_.clear();
            if (failed_ || m == end || !ready_[m % window_]) return;
        }
    }

    const uint64_t n_items_;
    const size_t window_;
    const size_t parked_budget_;
    std::vector<Result> parked_;
    std::vector<size_t> sizes_ = std::vector<size_t>(window_);  // bytes of each parked result
    std::atomic<size_t> parked_bytes_{0};
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<uint64_t> next_to_add_{0};
    std::atomic_flag adding_ = ATOMIC_FLAG_INIT;
    std::atomic<bool> failed_{false};
    std::exception_ptr first_error_;
};
