// The truncated layer's limits: calls whose estimated memory is over the
// limit are refused before any work with a message giving the estimate and
// the limit (the kernel, products and powers alike); calls under it run as
// before; and a stop hook ends a single long product or power, and the
// kernel's long pairs on any thread count, soon after it asks.

#include "truncated/work_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "record/owned_series.h"

namespace {

using zel_testing::FlatBatch;
using zel_testing::ThreadCount;

// Set the memory limit for the scope, restoring the default after.
class MemoryLimit {
public:
    explicit MemoryLimit(size_t bytes) { set_truncated_memory_limit(bytes); }
    ~MemoryLimit() { set_truncated_memory_limit(default_memory_limit); }
};

// The series 1 + t_0 + ... + t_{d-1} (d variables, each of degree 1).
OwnedSeries one_plus_all(int d) {
    OwnedSeries s(create_zel_data(d, static_cast<size_t>(d) + 1));
    for (int t = 0; t <= d; ++t) {
        for (int k = 0; k < d; ++k) s->exponents[t * d + k] = (t > 0 && k == d - t) ? 1 : 0;
        s->coeffs[t] = 1.0;
    }
    return s;
}

// One field point (0.01, 0.02, 0.03) + (t_0, t_1, t_2) and `n` constant
// sources.
FlatBatch point_batch(int n) {
    FlatBatch b;
    b.shapes = {n, n, 1, 3};
    for (int j = 0; j < 2 * n; ++j) {
        for (int c = 0; c < 3; ++c) {
            b.exponents.insert(b.exponents.end(), {0, 0, 0});
            b.coeffs.push_back(j < n ? 1.0 + 0.1 * j + c : 1.0);
            b.shapes.push_back(1);
        }
    }
    for (int c = 0; c < 3; ++c) {
        b.exponents.insert(b.exponents.end(), {0, 0, 0, c == 0, c == 1, c == 2});
        b.coeffs.insert(b.coeffs.end(), {0.01 * (c + 1), 1.0});
        b.shapes.push_back(2);
    }
    return b;
}

zel_testing::KernelOutput run_truncated(const FlatBatch& batch, int order) {
    return zel_testing::run_kernel(
        [order](const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re,
                complex_t** rc, int32_t** rs, size_t* total) {
            biot_savart_truncated_c(e, c, s, re, rc, rs, total, order, nullptr, nullptr);
        },
        batch);
}

// The message of the refusal of `call`, which must throw zel_memory_refused.
template <class Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const zel_memory_refused& e) {
        return e.what();
    }
    ADD_FAILURE() << "not refused";  // the caller's trace names the call
    return "";
}

TEST(MemoryLimit, HugeOrdersAreRefusedBeforeAnyWork) {
    const OwnedSeries s = one_plus_all(3);
    const FlatBatch batch = point_batch(2);
    // Order 1000 in 3 variables: 1.7e8 rows a series. The default limit
    // refuses each call at once (no allocation of that size is tried).
    const auto start = std::chrono::steady_clock::now();
    const std::string kernel = refusal([&] { run_truncated(batch, 1000); });
    SCOPED_TRACE("power");
    EXPECT_NE(kernel.find("biot_savart_truncated_c: the call needs about"), std::string::npos)
        << kernel;
    const std::string limit =
        "over the memory limit of 4 GiB (" + std::to_string(default_memory_limit) + " bytes)";
    EXPECT_NE(kernel.find(limit), std::string::npos) << kernel;
    const std::string power =
        refusal([&] { OwnedSeries p(zel_power_truncated(s.get(), -1.5, 1000)); });
    EXPECT_NE(power.find("zel_power_truncated: the call needs about"), std::string::npos) << power;
    // Every row up to degree 60 (39,711), squared: refused under 64 MiB.
    OwnedSeries big(zel_power_truncated(s.get(), 60.0, 60));
    MemoryLimit small(64 << 20);
    const std::string product =
        refusal([&] { OwnedSeries p(zel_multiply_truncated(big.get(), big.get(), 5000)); });
    EXPECT_NE(product.find("zel_multiply_truncated: the call needs about"), std::string::npos)
        << product;
    // Not a timing test: a refusal that tried the work would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(MemoryLimit, TheLimitIsSettableAndZeroMeansNone) {
    const FlatBatch batch = point_batch(3);
    const zel_testing::KernelOutput expected = run_truncated(batch, 60);
    {
        MemoryLimit small(4 << 20);
        const std::string message = refusal([&] { run_truncated(batch, 60); });
        EXPECT_NE(message.find("over the memory limit of 4 MiB (4194304 bytes)"), std::string::npos)
            << message;
        // A small call still runs under a small limit.
        EXPECT_NO_THROW(run_truncated(batch, 2));
    }
    {
        MemoryLimit none(0);
        EXPECT_TRUE(run_truncated(batch, 60).same_bytes(expected));
    }
    EXPECT_TRUE(run_truncated(batch, 60).same_bytes(expected));
}

// A stop hook that throws at its `stop_at`-th check and counts the checks.
struct CountingHook final : StopHook {
    long checks = 0, stop_at;
    explicit CountingHook(long at) : stop_at(at) {}
    void check() override {
        if (++checks == stop_at) throw std::runtime_error("stopped");
    }
};

TEST(StopHook, LongProductsAndPowersPollAndStop) {
    const OwnedSeries s = one_plus_all(3);
    OwnedSeries big(zel_power_truncated(s.get(), 20.0, 20));
    // On the box paths and the sorted-list paths (a NaN coefficient).
    OwnedSeries with_nan(clone_zel_data(big.get()));
    with_nan->coeffs[with_nan->n_terms - 1] = complex_t(std::nan(""), 0.0);
    for (const ZelDataC* x : {big.get(), with_nan.get()}) {
        CountingHook counting(-1);
        {
            const ScopedStopHook on(&counting);
            OwnedSeries p(zel_multiply_truncated(x, x, 40));
            OwnedSeries q(zel_power_truncated(x, -0.5, 40));
        }
        ASSERT_GT(counting.checks, 20);
        CountingHook stopping(counting.checks / 2);
        const ScopedStopHook on(&stopping);
        EXPECT_THROW(
            {
                OwnedSeries p(zel_multiply_truncated(x, x, 40));
                OwnedSeries q(zel_power_truncated(x, -0.5, 40));
            },
            std::runtime_error);
        EXPECT_EQ(stopping.checks, stopping.stop_at);
    }
}

// The kernel's poll function, asked for a stop on its first call, ends a
// call of one long pair (order 150, one source: no item boundary to stop
// at) on 1 and 8 threads: the poll comes while the pair is computed (done
// is 0 of 1; a poll after the pair would report it done).
TEST(StopHook, TheKernelStopsInsideALongPair) {
    const FlatBatch batch = point_batch(1);
    struct Stop {
        uint64_t done = 99, total = 0;
        static bool poll(void* self, uint64_t done, uint64_t total) {
            static_cast<Stop*>(self)->done = done;
            static_cast<Stop*>(self)->total = total;
            return false;
        }
    };
    for (int n : {1, 8}) {
        ThreadCount threads(n);
        Stop stop;
        EXPECT_THROW(zel_testing::run_kernel(
                         [&stop](const int32_t* e, const complex_t* c, const int32_t* s,
                                 int32_t** re, complex_t** rc, int32_t** rs, size_t* total) {
                             biot_savart_truncated_c(e, c, s, re, rc, rs, total, 150, &Stop::poll,
                                                     &stop);
                         },
                         batch),
                     zel_stopped);
        EXPECT_EQ(stop.done, 0u);
        EXPECT_EQ(stop.total, 1u);
    }
}

}  // namespace
