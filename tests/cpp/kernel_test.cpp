// Tests of the Biot-Savart kernel (worked batches, thread-count independence,
// failures on bad headers and inside the parallel loop) and of the flat batch
// validation.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "kernel/flat_batch.h"
#include "kernel/ordered_reduction.h"

namespace {

using zel_testing::KernelOutput;
using zel_testing::ThreadCount;
using Batch = zel_testing::FlatBatch;

// Run the kernel on `batch`; the three result buffers must be real
// allocations, also when they hold nothing.
KernelOutput run_kernel(const Batch& batch) {
    KernelOutput field = zel_testing::run_kernel(biot_savart_c, batch);
    EXPECT_NE(field.exps, nullptr);
    EXPECT_NE(field.coeffs, nullptr);
    EXPECT_NE(field.shapes, nullptr);
    return field;
}

const complex_t one(1.0, 0.0);

// The dimension-1 worked batch: source at the origin, dl = (0, 0, 1), field
// point (1, 0, 0); B = (0, 1e-7, 0).
const Batch unit_batch{{0, 0}, {one, one}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0}};

struct KernelCase {
    const char* name;
    Batch batch;
    std::vector<int32_t> shapes;
    std::vector<int32_t> exps;
    std::vector<complex_t> coeffs;
};

TEST(BiotSavart, WorkedBatches) {
    const KernelCase cases[] = {
        {"unit", unit_batch, {1, 0, 1, 0}, {0}, {{1e-7, 0.0}}},
        // The source and dl vector twice: both contributions land on one term.
        {"doubled source",
         {{0, 0, 0}, {one, one, one}, {2, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0}},
         {1, 0, 1, 0},
         {0},
         {{2e-7, 0.0}}},
        {"no field points", {{}, {}, {1, 1, 0, 1, 0, 0, 0, 0, 0, 0}}, {0}, {}, {}},
        {"no sources", {{0}, {one}, {0, 0, 2, 1, 1, 0, 0, 0, 0, 0}}, {2, 0, 0, 0, 0, 0, 0}, {}, {}},
        // A second source at the field point itself adds nothing.
        {"source at the field point",
         {{0, 0, 0, 0},
          {one, one, one, one},
          {2, 2, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0}},
         {1, 0, 1, 0},
         {0},
         {{1e-7, 0.0}}},
        // A surplus dl vector with terms shifts where the field point starts.
        {"surplus dl vector",
         {{0, 7, 7, 0},
          {one, {5.0, 0.0}, {6.0, 0.0}, one},
          {1, 2, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0}},
         {1, 0, 1, 0},
         {0},
         {{1e-7, 0.0}}},
        // Dimension 0, every series a plain number: dl = (0, 1, 0), r = (0, 0, 2).
        {"dimension 0",
         {{}, {one, {2.0, 0.0}}, {1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}},
         {1, 1, 0, 0},
         {},
         {{2e-7 / 8, 0.0}}},
    };
    for (const KernelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const KernelOutput field = run_kernel(c.batch);
        EXPECT_EQ(field.shapes_vector(), c.shapes);
        EXPECT_EQ(field.exps_vector(), c.exps);
        ASSERT_EQ(field.total_terms, c.coeffs.size());
        for (size_t t = 0; t < c.coeffs.size(); ++t) {
            EXPECT_DOUBLE_EQ(field.coeffs[t].real(), c.coeffs[t].real()) << "term " << t;
            EXPECT_DOUBLE_EQ(field.coeffs[t].imag(), c.coeffs[t].imag()) << "term " << t;
        }
    }
}

// Field point (1 + e, 0, 0) with dl = (0, 0, 1) at the origin: B_y is
// 1e-7 (1 + e)^-2, whose coefficients of e^0 .. e^15 are 1e-7 (-1)^n (n + 1);
// the expansion of r^-1 only cuts in from e^16 on.
TEST(BiotSavart, ExpansionInADisplacement) {
    const Batch batch{{0, 0, 1}, {one, one, one}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 2, 0, 0}};
    const KernelOutput field = run_kernel(batch);
    ASSERT_EQ(field.shapes[0], 1);
    EXPECT_EQ(field.shapes[1], 0);
    EXPECT_EQ(field.shapes[3], 0);
    ASSERT_GE(field.shapes[2], 16);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(field.exps[n], n);
        const double expected = 1e-7 * (n % 2 ? -1 : 1) * (n + 1);
        EXPECT_NEAR(field.coeffs[n].real(), expected, 1e-9 * std::abs(expected)) << n;
        EXPECT_EQ(field.coeffs[n].imag(), 0.0);
    }
}

// A random batch in one variable: every series has a constant term and, at
// random, a linear and a quadratic term.
Batch random_batch(std::mt19937& rng, int n_sources, int n_field_points) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::bernoulli_distribution keep(0.5);
    Batch batch;
    batch.shapes = {n_sources, n_sources, n_field_points, 1};
    const int n_series = 3 * (2 * n_sources + n_field_points);
    for (int s = 0; s < n_series; ++s) {
        int32_t count = 0;
        for (int32_t r = 0; r < 3; ++r) {
            if (r > 0 && !keep(rng)) continue;
            batch.exponents.push_back(r);
            // Field points sit far from the sources, so r has a sizeable constant term.
            const double offset = (r == 0 && s >= 6 * n_sources) ? 4.0 : 0.0;
            batch.coeffs.emplace_back(value(rng) + offset, value(rng));
            ++count;
        }
        batch.shapes.push_back(count);
    }
    return batch;
}

TEST(BiotSavart, OutputDoesNotDependOnThreadCount) {
    std::mt19937 rng(20261216);
    // 24 field points: a whole point per work item on 1 to 3 threads (8 per
    // thread at least), one pair per item on more.
    for (int round = 0; round < 4; ++round) {
        const int n_field_points = round < 3 ? 1 + round * 3 : 24;
        const Batch batch = random_batch(rng, 2, n_field_points);
        KernelOutput single;
        {
            ThreadCount threads(1);
            single = run_kernel(batch);
        }
        ASSERT_GT(single.total_terms, 0u);
        for (int n_threads : {2, 3, n_field_points + 3, 16}) {
            ThreadCount threads(n_threads);
            EXPECT_TRUE(single.same_bytes(run_kernel(batch)))
                << n_field_points << " field points, " << n_threads << " threads";
        }
    }
}

// Calls the kernel on a bad batch, expecting `Error` with `message` (if
// given), and checks that no out-parameter was written.
template <class Error>
void expect_kernel_failure(const Batch& batch, const char* message) {
    int32_t sentinel = 0;
    int32_t* exps = &sentinel;
    complex_t* coeffs = nullptr;
    int32_t* shapes = &sentinel;
    size_t total = 12345;
    try {
        biot_savart_c(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(), &exps,
                      &coeffs, &shapes, &total);
        ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
        if (message != nullptr) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    EXPECT_EQ(exps, &sentinel);
    EXPECT_EQ(coeffs, nullptr);
    EXPECT_EQ(shapes, &sentinel);
    EXPECT_EQ(total, 12345u);
}

TEST(BiotSavart, BadHeaders) {
    const char* too_large = "cannot create std::vector larger than max_size()";
    for (int h = 0; h < 3; ++h) {
        SCOPED_TRACE(h);
        Batch batch = unit_batch;
        batch.shapes[h] = -1;
        expect_kernel_failure<std::length_error>(batch, too_large);
    }
    Batch negative_count = unit_batch;
    negative_count.shapes[9] = -1;
    expect_kernel_failure<std::bad_array_new_length>(negative_count, nullptr);

    // With a 32-bit size_t, 3 * 715827882 records do not fit a std::vector
    // (on 64 bits the same header would be a real 68 GB request).
    if (sizeof(size_t) == 4) {
        for (int h = 0; h < 3; ++h) {
            SCOPED_TRACE(h);
            Batch batch = unit_batch;
            batch.shapes[h] = 2147483647 / 3;
            expect_kernel_failure<std::length_error>(batch, too_large);
        }
    }

    // One dl vector for two source points: rejected before any series is read.
    const Batch few_dl{{}, {}, {2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    expect_kernel_failure<std::invalid_argument>(
        few_dl, "biot_savart_c: n_dl_vectors (1) is smaller than n_source_points (2)");
}

// A batch of the largest dimension whose series have no terms at all is
// served with fields without terms. Every pair then takes the -1/2 power of a
// series without terms, which must not build an all-zero row of 2^31 - 1
// values: with a 32-bit size_t that row cannot exist (length_error), with a
// 64-bit one it is 8 GB per pair. Run only where it fails cleanly; the Python
// tests check the 64-bit case under a memory limit.
TEST(BiotSavart, LargestDimensionWithoutTerms) {
    if (sizeof(size_t) != 4) GTEST_SKIP() << "on 64 bits a wrong kernel would allocate 8 GB here";
    Batch batch{{}, {}, {1, 1, 2, 2147483647}};
    batch.shapes.resize(4 + 3 * (1 + 1 + 2), 0);
    const KernelOutput field = run_kernel(batch);
    EXPECT_EQ(field.total_terms, 0u);
    EXPECT_EQ(field.shapes_vector(), (std::vector<int32_t>{2, 0, 0, 0, 0, 0, 0}));
}

// Dimension -1 with no terms unpacks, but zel_power then throws inside the
// parallel loop, in every worker. The first exception reaches the caller and
// everything made so far is released (run under valgrind or ASan to see it).
TEST(BiotSavart, WorkerExceptionReachesCaller) {
    for (int n_threads : {1, 2, 5}) {
        SCOPED_TRACE(n_threads);
        ThreadCount threads(n_threads);
        Batch batch{{}, {}, {2, 2, 4, -1}};
        batch.shapes.resize(4 + 3 * (2 + 2 + 4), 0);
        expect_kernel_failure<std::length_error>(
            batch, "cannot create std::vector larger than max_size()");
    }
}

// Results wait to be added only up to the byte budget: with one thread held up
// now and then (so that the others run ahead of the adding), no more results
// are parked than the budget allows plus one per thread, and every result is
// still added exactly once, in order.
TEST(OrderedReduction, ParkedResultsStayWithinTheBudget) {
    constexpr int n_threads = 2;
    constexpr size_t budget = 8;  // bytes; every result counts one byte
    constexpr uint64_t n_items = 600;
    ThreadCount threads(n_threads);
    std::atomic<int> parked{0}, most_parked{0};
    uint64_t next = 0;
    bool in_order = true;
    OrderedReduction<uint64_t> reduction(n_items, 1024, budget);
    reduction.run(
        [&](uint64_t m, uint64_t& result) {
            if (m % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = m + 1;
            const int now = ++parked;
            for (int seen = most_parked;
                 now > seen && !most_parked.compare_exchange_weak(seen, now);) {
            }
        },
        [&](uint64_t m, uint64_t& result) {
            in_order = in_order && m == next && result == m + 1;
            ++next;
            --parked;
        },
        [](const uint64_t&) { return size_t{1}; });
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, n_items);
    EXPECT_LE(most_parked, static_cast<int>(budget) + n_threads);
}

struct BatchCase {
    const char* name;
    std::vector<int32_t> shapes;
    size_t n_exps;
    size_t n_coeffs;
    const char* error;  // a part of the message, or null for a valid batch
};

TEST(FlatBatch, Validation) {
    const int32_t big = 2147483647;
    const int32_t max_count = big / 3;
    const std::vector<int32_t> unit = unit_batch.shapes;
    auto with = [&unit](size_t entry, int32_t value) {
        std::vector<int32_t> shapes = unit;
        shapes[entry] = value;
        return shapes;
    };
    std::vector<int32_t> longer = unit;
    longer.push_back(99);
    const BatchCase cases[] = {
        {"unit", unit, 2, 2, nullptr},
        {"longer arrays", longer, 9, 5, nullptr},
        {"dimension 0", {0, 0, 1, 0, 3, 0, 1}, 0, 4, nullptr},
        {"surplus dl vectors", {0, 2, 0, 1, 1, 0, 0, 0, 2, 0}, 3, 3, nullptr},
        {"empty shapes", {}, 0, 0, "shapes has 0 entries, fewer than the 4 of its header"},
        {"short header", {1, 1, 1}, 2, 2, "shapes has 3 entries, fewer than the 4 of its header"},
        {"negative n_source_points", with(0, -1), 2, 2,
         "shapes header: n_source_points is -1, must not be negative"},
        {"negative n_dl_vectors", with(1, -5), 2, 2,
         "shapes header: n_dl_vectors is -5, must not be negative"},
        {"negative n_field_points", with(2, -1), 2, 2,
         "shapes header: n_field_points is -1, must not be negative"},
        {"triple too large", with(2, max_count + 1), 2, 2,
         "shapes header: n_field_points is 715827883, three times that exceeds 2147483647"},
        {"negative dimension", with(3, -1), 2, 2,
         "shapes header: dimension is -1, must not be negative"},
        {"fewer dl vectors",
         {2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         0,
         "shapes header: n_dl_vectors is 1, fewer than n_source_points (2)"},
        {"term counts missing",
         {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0},
         2,
         2,
         "shapes has 12 entries, but its header needs 4 + 3 * (1 + 1 + 1) = 13"},
        {"huge header",
         {max_count, max_count, max_count, 1},
         0,
         0,
         "shapes has 4 entries, but its header needs 4 + 3 * (715827882 + 715827882 + "
         "715827882)"},
        {"negative term count", with(9, -1), 2, 2,
         "shapes entry 9 (term count of dl vector 0, component z) is -1, must not be negative"},
        {"short exponents", unit, 1, 2,
         "all_exponents has 1 values, but the term counts in shapes need 2 terms * dimension 1 "
         "= 2"},
        {"short exponents in 3 variables", with(3, 3), 5, 2,
         "all_exponents has 5 values, but the term counts in shapes need 2 terms * dimension 3 "
         "= 6"},
        {"short coefficients", unit, 2, 1,
         "all_coeffs has 1 values, but the term counts in shapes need 2"},
        // Totals of exactly 2^32: beyond a 32-bit size_t, where a wrapped sum
        // would need nothing; on 64 bits simply longer than the arrays.
        {"term counts adding up to 2^32",
         {1, 1, 0, 0, big, big, 2, 0, 0, 0},
         0,
         0,
         sizeof(size_t) == 4 ? "the term counts in shapes add up to more than size_t can count"
                             : "all_coeffs has 0 values, but the term counts in shapes need "
                               "4294967296"},
        {"terms times dimension 2^32",
         {1, 1, 0, 1 << 28, 16, 0, 0, 0, 0, 0},
         0,
         16,
         sizeof(size_t) == 4 ? "all_exponents would need 16 terms * dimension 268435456 values, "
                               "more than size_t can count"
                             : "all_exponents has 0 values, but the term counts in shapes need 16 "
                               "terms * dimension 268435456 = 4294967296"},
        // Rows of 2^29 int32 values have a byte stride that fits only in a 64-bit ptrdiff_t.
        {"dimension 2^29, no terms",
         {0, 0, 1, 1 << 29, 0, 0, 0},
         0,
         0,
         sizeof(size_t) == 4 ? "larger than an array stride can hold" : nullptr},
        {"total overflows",
         {1, 1, 1, big, big, big, big, big, big, big, big, big, big},
         0,
         0,
         // With a 32-bit size_t the dimension's row stride already fails.
         sizeof(size_t) == 4 ? "larger than an array stride can hold"
                             : "more than size_t can count"},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy, so that a read past the end shows under ASan.
        std::unique_ptr<int32_t[]> shapes(new int32_t[c.shapes.size()]);
        std::copy(c.shapes.begin(), c.shapes.end(), shapes.get());
        if (c.error == nullptr) {
            EXPECT_NO_THROW(check_flat_batch(shapes.get(), c.shapes.size(), c.n_exps, c.n_coeffs));
            continue;
        }
        try {
            check_flat_batch(shapes.get(), c.shapes.size(), c.n_exps, c.n_coeffs);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// Every batch that the validation accepts is one the kernel reads within
// bounds: the random batches of the thread test pass it at their exact size.
TEST(FlatBatch, AcceptsWellFormedRandomBatches) {
    std::mt19937 rng(7);
    for (int n = 0; n < 5; ++n) {
        const Batch batch = random_batch(rng, n, 5 - n);
        EXPECT_NO_THROW(check_flat_batch(batch.shapes.data(), batch.shapes.size(),
                                         batch.exponents.size(), batch.coeffs.size()));
        EXPECT_THROW(check_flat_batch(batch.shapes.data(), batch.shapes.size(),
                                      batch.exponents.size() - 1, batch.coeffs.size()),
                     std::invalid_argument);
        EXPECT_THROW(check_flat_batch(batch.shapes.data(), batch.shapes.size() - 1,
                                      batch.exponents.size(), batch.coeffs.size()),
                     std::invalid_argument);
    }
}

}  // namespace
