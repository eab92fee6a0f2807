// Random differential tests of the arithmetic's lean bookkeeping against the
// same algorithms written step by step with fresh copies: addition (one
// counting pass, no working arrays) and powers (no copies of the operand or of
// the terms of the expansion). Both sides use the core's multiplication, so
// every result must agree bit for bit. (The field kernel's bookkeeping:
// kernel_bookkeeping_test.cpp.)
#include <gtest/gtest.h>

#include <vector>

#include "c_backend.h"
#include "record/owned_series.h"
#include "reference_series.h"
#include "series_testing.h"

namespace {

using zel_testing::Coeffs;
using zel_testing::Exponents;
using zel_testing::RandomSpec;
using zel_testing::same_series;
using zel_testing::SeriesGenerator;

// zel_add against the working-array merge: ordered operands sharing rows,
// coefficients that cancel exactly, fall on or near the threshold, or are
// special values.
TEST(BookkeepingDifferential, AddMatchesTheMergeThroughWorkingArrays) {
    SeriesGenerator gen(11);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        RandomSpec spec;
        spec.dimension = static_cast<int>(gen.uniform(0, 5));
        spec.exponents = round % 2 ? Exponents::wide : Exponents::small;
        spec.coeffs = round % 3 == 0 ? Coeffs::special : Coeffs::ordinary;
        spec.n_terms = static_cast<size_t>(gen.uniform(0, 20));
        OwnedSeries a = gen.series(spec);
        spec.n_terms = static_cast<size_t>(gen.uniform(0, 20));
        OwnedSeries b = gen.series(spec);
        // Make some shared rows cancel: exactly, to 1e-16 (dropped), to 2e-16
        // (kept) or to a part just above and below 2e-16.
        const double offsets[] = {0.0, 1e-16, 2e-16, 2.0000000000000004e-16, 1.9999999e-16};
        for (size_t i = 0, j = 0; i < a->n_terms && j < b->n_terms;) {
            int cmp = exponent_compare(a->exponents + i * a->dimension,
                                       b->exponents + j * b->dimension, a->dimension);
            if (cmp == 0 && gen.uniform(0, 1) == 0) {
                b->coeffs[j] = -a->coeffs[i] + complex_t(offsets[gen.uniform(0, 4)], 0.0);
            }
            if (cmp <= 0) ++i;
            if (cmp >= 0) ++j;
        }
        OwnedSeries fast(zel_add(a.get(), b.get()));
        OwnedSeries ref(reference_add(a.get(), b.get()));
        EXPECT_TRUE(same_series(fast.get(), ref.get()));
    }
}

// zel_power against the step-by-step power on the core's operations: whole
// exponents and -0.5, also with the constant row repeated or out of place.
TEST(BookkeepingDifferential, PowerMatchesTheStepByStepPower) {
    SeriesGenerator gen(12);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        RandomSpec spec;
        spec.dimension = static_cast<int>(gen.uniform(0, 3));
        spec.n_terms = static_cast<size_t>(gen.uniform(1, 5));
        spec.small_max = 2;
        spec.ordered = round % 4 != 0;
        spec.repeats = true;
        spec.coeffs = round % 5 == 0 ? Coeffs::special : Coeffs::ordinary;
        OwnedSeries a = gen.series(spec);
        // A constant term of modulus about 2 sets the scale of the expansion.
        for (size_t t = 0; t < a->n_terms; ++t) {
            bool constant = true;
            for (int k = 0; k < a->dimension; ++k)
                constant &= a->exponents[t * a->dimension + k] == 0;
            if (constant && spec.coeffs == Coeffs::ordinary) a->coeffs[t] += 2.0;
        }
        for (double exponent : {0.0, 1.0, 2.0, 3.0, 5.0, -0.5}) {
            SCOPED_TRACE(exponent);
            OwnedSeries fast(zel_power(a.get(), exponent));
            OwnedSeries ref(reference_power(a.get(), exponent, core_ops));
            EXPECT_TRUE(same_series(fast.get(), ref.get()));
        }
    }
}

}  // namespace
