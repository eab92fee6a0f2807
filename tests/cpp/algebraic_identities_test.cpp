// Algebraic identities on seeded random series, with small exponents and with
// wide ones (above 255, negative, near the int32 limits, where term order is
// not numeric and exponent sums wrap): commutativity, cancellation,
// distributivity, whole and inverse-square-root powers, the product against a
// plain reference, ordered results and unchanged operands.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reference_series.h"
#include "series_testing.h"

namespace {

using zel_testing::Coeffs;
using zel_testing::Exponents;
using zel_testing::is_ordered;
using zel_testing::near_series;
using zel_testing::RandomSpec;
using zel_testing::same_rows;
using zel_testing::same_series;
using zel_testing::SeriesGenerator;
using zel_testing::snapshot;

// Rounding allowed between two evaluations of one coefficient from operands
// with parts in [-1, 1] and a few dozen terms.
constexpr double roundoff = 1e-13;

class Identities : public ::testing::TestWithParam<Exponents> {
protected:
    // Return a random ordered series of 1..12 terms.
    OwnedSeries draw(SeriesGenerator& gen, int dimension) {
        RandomSpec spec;
        spec.dimension = dimension;
        spec.n_terms = static_cast<size_t>(gen.uniform(1, 12));
        spec.exponents = GetParam();
        return gen.series(spec);
    }
    // Return a dimension from 0 to 3.
    int draw_dimension(SeriesGenerator& gen) { return static_cast<int>(gen.uniform(0, 7) % 4); }
};

TEST_P(Identities, AdditionCommutesAndCancels) {
    SeriesGenerator gen(11 + static_cast<int>(GetParam()));
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int d = draw_dimension(gen);
        OwnedSeries a = draw(gen, d), b = draw(gen, d);
        const auto before_a = snapshot(a.get()), before_b = snapshot(b.get());
        OwnedSeries ab(zel_add(a.get(), b.get())), ba(zel_add(b.get(), a.get()));
        EXPECT_TRUE(is_ordered(ab.get()));
        EXPECT_TRUE(same_series(ab.get(), ba.get()));
        OwnedSeries minus_b(zel_negate(b.get()));
        OwnedSeries back(zel_add(ab.get(), minus_b.get()));
        EXPECT_TRUE(is_ordered(back.get()));
        EXPECT_TRUE(near_series(back.get(), a.get(), roundoff, 1.0));
        EXPECT_EQ(snapshot(a.get()), before_a);
        EXPECT_EQ(snapshot(b.get()), before_b);
    }
}

TEST_P(Identities, MultiplicationCommutesAndDistributes) {
    SeriesGenerator gen(23 + static_cast<int>(GetParam()));
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int d = draw_dimension(gen);
        OwnedSeries a = draw(gen, d), b = draw(gen, d), c = draw(gen, d);
        const auto before_a = snapshot(a.get()), before_b = snapshot(b.get());
        OwnedSeries ab(zel_multiply(a.get(), b.get())), ba(zel_multiply(b.get(), a.get()));
        EXPECT_TRUE(is_ordered(ab.get()));
        EXPECT_TRUE(near_series(ab.get(), ba.get(), roundoff, 1.0));
        EXPECT_EQ(snapshot(a.get()), before_a);
        EXPECT_EQ(snapshot(b.get()), before_b);

        OwnedSeries b_plus_c(zel_add(b.get(), c.get()));
        OwnedSeries left(zel_multiply(a.get(), b_plus_c.get()));
        OwnedSeries ac(zel_multiply(a.get(), c.get()));
        OwnedSeries right(zel_add(ab.get(), ac.get()));
        EXPECT_TRUE(is_ordered(left.get()));
        EXPECT_TRUE(is_ordered(right.get()));
        EXPECT_TRUE(near_series(left.get(), right.get(), roundoff, 1.0));
    }
}

TEST_P(Identities, CubeIsThreeProducts) {
    SeriesGenerator gen(37 + static_cast<int>(GetParam()));
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        OwnedSeries a = draw(gen, draw_dimension(gen));
        const auto before = snapshot(a.get());
        OwnedSeries cube(zel_power(a.get(), 3.0));
        OwnedSeries sq(zel_multiply(a.get(), a.get()));
        OwnedSeries a3(zel_multiply(sq.get(), a.get()));
        EXPECT_TRUE(same_series(cube.get(), a3.get()));
        OwnedSeries ref_sq(reference_multiply(a.get(), a.get()));
        OwnedSeries ref(reference_multiply(ref_sq.get(), a.get()));
        EXPECT_TRUE(near_series(cube.get(), ref.get(), roundoff, 1.0));
        EXPECT_EQ(snapshot(a.get()), before);
    }
}

// The product of any operands, unordered and with repeated rows, against the
// plain pairwise reference; special coefficients (signed zeros, tiny values,
// infinities, NaN) leave the rows unaffected.
TEST_P(Identities, ProductMatchesReferenceOnAnyOperands) {
    SeriesGenerator gen(41 + static_cast<int>(GetParam()));
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        RandomSpec spec;
        spec.dimension = draw_dimension(gen);
        spec.exponents = GetParam();
        spec.ordered = false;
        spec.repeats = true;
        spec.coeffs = round % 4 == 0 ? Coeffs::special : Coeffs::ordinary;
        spec.n_terms = static_cast<size_t>(gen.uniform(1, 15));
        OwnedSeries a = gen.series(spec);
        spec.n_terms = static_cast<size_t>(gen.uniform(1, 15));
        OwnedSeries b = gen.series(spec);
        const auto before_a = snapshot(a.get()), before_b = snapshot(b.get());
        OwnedSeries p(zel_multiply(a.get(), b.get()));
        OwnedSeries ref(reference_multiply(a.get(), b.get()));
        EXPECT_TRUE(is_ordered(p.get()));
        if (spec.coeffs == Coeffs::ordinary) {
            EXPECT_TRUE(near_series(p.get(), ref.get(), roundoff, 1.0));
        } else {
            EXPECT_TRUE(same_rows(p.get(), ref.get()));
        }
        EXPECT_EQ(snapshot(a.get()), before_a);
        EXPECT_EQ(snapshot(b.get()), before_b);
    }
}

// a^(-1/2) squared times a is 1 up to the truncation after x^15, where
// a = c (1 + x): with at most three non-constant terms, each at most 0.05 |c|
// in modulus, the residual holds powers x^16 .. x^31 only, each term of it
// below 32 (3 * 0.05)^16 (the coefficients of that polynomial are below 1).
TEST_P(Identities, InverseSquareRootSquaredTimesOperandIsOne) {
    SeriesGenerator gen(53 + static_cast<int>(GetParam()));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const int d = 1 + static_cast<int>(gen.uniform(0, 2));
        RandomSpec spec;
        spec.dimension = d;
        spec.n_terms = 3;
        spec.exponents = GetParam();
        OwnedSeries rest = gen.series(spec);
        const complex_t c = std::polar(gen.uniform_real(0.5, 2.0), gen.uniform_real(-3.0, 3.0));
        OwnedSeries constant = zel_testing::series_of(d, {{std::vector<int32_t>(d, 0), c}});
        // Scale the other terms and drop any that landed on the constant row.
        std::vector<zel_testing::TermSpec> small;
        for (size_t t = 0; t < rest->n_terms; ++t) {
            std::vector<int32_t> row = zel_testing::row_of(rest.get(), t);
            if (row == std::vector<int32_t>(d, 0)) continue;
            small.push_back({row, rest->coeffs[t] * c * 0.05 / std::sqrt(2.0)});
        }
        OwnedSeries others = zel_testing::series_of(d, small);
        OwnedSeries a(zel_add(constant.get(), others.get()));
        const auto before = snapshot(a.get());

        OwnedSeries r(zel_power(a.get(), -0.5));
        EXPECT_TRUE(is_ordered(r.get()));
        EXPECT_EQ(snapshot(a.get()), before);
        OwnedSeries r2(zel_multiply(r.get(), r.get()));
        OwnedSeries one(zel_multiply(r2.get(), a.get()));
        ASSERT_GT(one->n_terms, 0u);
        const double bound = 32 * std::pow(3 * 0.05, 16);
        for (size_t t = 0; t < one->n_terms; ++t) {
            std::vector<int32_t> row = zel_testing::row_of(one.get(), t);
            complex_t expected = row == std::vector<int32_t>(d, 0) ? 1.0 : 0.0;
            EXPECT_LE(std::abs(one->coeffs[t] - expected), bound + roundoff) << "term " << t;
        }
        // The constant row is present exactly once.
        size_t constant_rows = 0;
        for (size_t t = 0; t < one->n_terms; ++t) {
            constant_rows += zel_testing::row_of(one.get(), t) == std::vector<int32_t>(d, 0);
        }
        EXPECT_EQ(constant_rows, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Exponents, Identities,
                         ::testing::Values(Exponents::small, Exponents::wide),
                         [](const ::testing::TestParamInfo<Exponents>& info) {
                             return std::string(info.param == Exponents::small ? "Small" : "Wide");
                         });

}  // namespace
