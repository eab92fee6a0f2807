// Random differential test of the field kernel's lean bookkeeping against the
// same kernel written step by step with fresh copies (differences without
// negated copies, pairs shared out among threads, ordered accumulation). Both
// sides use the core's operations, so every result must agree bit for bit.
#include <gtest/gtest.h>

#include "batch_support.h"
#include "c_backend.h"
#include "record/owned_series.h"
#include "reference_series.h"
#include "series_testing.h"

namespace {

using zel_testing::FlatBatch;
using zel_testing::KernelOutput;
using zel_testing::RandomSpec;
using zel_testing::run_kernel;
using zel_testing::SeriesGenerator;
using zel_testing::ThreadCount;

// A random flat batch: n_sources source points and dl vectors and n_points
// field points in d variables, each series ordered with up to three terms of
// small exponents (a component may have none).
FlatBatch random_batch(SeriesGenerator& gen, int n_sources, int n_points, int d) {
    FlatBatch batch;
    batch.shapes = {n_sources, n_sources, n_points, d};
    for (int s = 0; s < 3 * (2 * n_sources + n_points); ++s) {
        RandomSpec spec;
        spec.dimension = d;
        spec.small_max = 1;
        spec.n_terms = static_cast<size_t>(gen.uniform(0, 3));
        OwnedSeries series = gen.series(spec);
        // Coordinates with a large constant part keep |r|^2 away from zero.
        if (series->n_terms > 0 && s % 3 == 0) series->coeffs[0] += 3.0 * (s % 7);
        batch.append(series.get());
    }
    return batch;
}

// biot_savart_c against the step-by-step kernel on the core's operations,
// with 1, 2 and 3 threads.
TEST(BookkeepingDifferential, KernelMatchesTheStepByStepKernel) {
    SeriesGenerator gen(13);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const int n_sources = static_cast<int>(gen.uniform(0, 4));
        const int n_points = static_cast<int>(gen.uniform(0, 4));
        const int d = static_cast<int>(gen.uniform(0, 2));
        const FlatBatch batch = random_batch(gen, n_sources, n_points, d);
        KernelOutput ref;
        {
            ThreadCount one(1);
            ref = run_kernel([](auto... args) { reference_biot_savart_with(core_ops, args...); },
                             batch);
        }
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(threads);
            ThreadCount count(threads);
            const KernelOutput fast = run_kernel(biot_savart_c, batch);
            EXPECT_TRUE(fast.same_bytes(ref));
        }
    }
}

// Return `batch` with zero columns inserted: its d variables spread over
// `wide` variables at the ascending positions `at`, every other exponent 0.
FlatBatch widened(const FlatBatch& batch, const std::vector<size_t>& at, int wide) {
    FlatBatch out = batch;
    const size_t d = static_cast<size_t>(batch.shapes[3]), w = static_cast<size_t>(wide);
    out.shapes[3] = wide;
    const size_t n_terms = batch.coeffs.size();
    out.exponents.assign(n_terms * w, 0);
    for (size_t t = 0; t < n_terms; ++t) {
        for (size_t k = 0; k < d; ++k) out.exponents[t * w + at[k]] = batch.exponents[t * d + k];
    }
    return out;
}

// A batch whose rows leave most variables 0 is computed on the variables in
// use and widened when packed: the bits are those of the step-by-step kernel
// on the wide rows, also where the wide rows take the products' many-variable
// measuring (more than 16 variables) and where the used variables are not
// the first ones.
TEST(BookkeepingDifferential, ZeroVariablesLeaveEveryBitAsItWas) {
    SeriesGenerator gen(14);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const int d = static_cast<int>(gen.uniform(1, 2));
        const int wide = d + static_cast<int>(gen.uniform(1, 20));
        std::vector<size_t> at;
        for (size_t k = 0; k < static_cast<size_t>(wide) && at.size() < static_cast<size_t>(d);
             ++k) {
            const size_t left = static_cast<size_t>(wide) - k, need = d - at.size();
            if (static_cast<size_t>(gen.uniform(1, static_cast<int64_t>(left))) <= need) {
                at.push_back(k);
            }
        }
        const FlatBatch batch = widened(random_batch(gen, static_cast<int>(gen.uniform(1, 3)),
                                                     static_cast<int>(gen.uniform(1, 3)), d),
                                        at, wide);
        KernelOutput ref;
        {
            ThreadCount one(1);
            ref = run_kernel([](auto... args) { reference_biot_savart_with(core_ops, args...); },
                             batch);
        }
        for (int threads : {1, 3}) {
            ThreadCount count(threads);
            EXPECT_TRUE(run_kernel(biot_savart_c, batch).same_bytes(ref)) << threads;
        }
    }
}

}  // namespace
