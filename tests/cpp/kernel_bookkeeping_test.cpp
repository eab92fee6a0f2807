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

}  // namespace
