// Limits of the truncated layer's work: the memory limit that the truncated
// operations and the truncated kernel check their estimate against before
// they allocate, and the stop hook that long operations poll so that a
// caller (Ctrl-C, a progress callable) can end them within a moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

// The memory limit in bytes (0: none). Default: default_memory_limit, 4 GiB
// (on a 32-bit platform the largest size_t, 1 byte less). Process-wide;
// setting it while other threads compute is allowed (they read it once per
// call).
constexpr size_t default_memory_limit =
    sizeof(size_t) >= 8 ? static_cast<size_t>(uint64_t{4} << 30) : SIZE_MAX;
size_t truncated_memory_limit();
void set_truncated_memory_limit(size_t bytes);

// What a call refused for its size throws: a std::bad_alloc (MemoryError in
// Python) whose message gives the estimate and the limit.
class zel_memory_refused : public std::bad_alloc {
public:
    explicit zel_memory_refused(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Throw zel_memory_refused, naming `function` and the estimate and limit,
// when `bytes` (an estimate, which may be huge) exceeds the limit.
void require_memory(double bytes, const char* function);

// Return the number of exponent rows of total degree at most `order` in
// `variables` variables, as a double (which stays finite for any int order
// and dimension up to a few hundred; above it, +inf).
double rows_up_to(int variables, int order);

// The bytes of one term of a series record in `dimension` variables.
inline double term_bytes(int dimension) { return 4.0 * dimension + 16.0; }

// A stop hook: check() throws to end the work (for instance zel_stopped when
// the caller asked to stop). One per thread may be installed.
class StopHook {
public:
    virtual void check() = 0;

protected:
    ~StopHook() = default;
};

// The hook installed on this thread, or null.
inline thread_local StopHook* stop_hook_of_thread = nullptr;
inline StopHook*& current_stop_hook() { return stop_hook_of_thread; }

// Call the hook installed on this thread, if any. Long loops of the
// truncated operations call it every few milliseconds of work.
inline void poll_stop() {
    if (StopHook* hook = current_stop_hook()) hook->check();
}

// Install `hook` on this thread for the scope, restoring the previous one.
class ScopedStopHook {
public:
    explicit ScopedStopHook(StopHook* hook) : saved_(current_stop_hook()) {
        current_stop_hook() = hook;
    }
    ~ScopedStopHook() { current_stop_hook() = saved_; }
    ScopedStopHook(const ScopedStopHook&) = delete;
    ScopedStopHook& operator=(const ScopedStopHook&) = delete;

private:
    StopHook* saved_;
};
