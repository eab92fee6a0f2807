// Tests of truncated series: the truncated product and power against the
// untruncated operations with the rows above the order dropped, their paths
// against each other, identities of powers, the absence of any threshold, the
// refused inputs; and the truncated kernel against the untruncated one and
// against a composition of the exported operations, its thread counts against
// each other, its errors and its poll function.
#include "truncated.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "degree_box.h"
#include "dense_ops.h"
#include "lead_groups.h"
#include "power_lanes.h"
#include "run_products.h"
#include "series_support.h"
#include "series_testing.h"

namespace {

using zel_testing::Coeffs;
using zel_testing::Exponents;
using zel_testing::FlatBatch;
using zel_testing::KernelOutput;
using zel_testing::RandomSpec;
using zel_testing::SeriesGenerator;
using zel_testing::ThreadCount;

// Return the degree of row t of s.
int64_t degree_of(const ZelDataC* s, size_t t) {
    // Exponents are stored row-major, so row t occupies exponents[t * dimension] through
    // exponents[t * dimension + dimension - 1]; a series of dimension 0 gives degree 0 for every
    // row.
    int64_t g = 0;
    for (int k = 0; k < s->dimension; ++k) g += s->exponents[t * s->dimension + k];
    return g;
}

// Return the terms of s as a map from row to coefficient, keeping the rows of
// degree at most `order`.
std::map<std::vector<int32_t>, complex_t> low_rows(const ZelDataC* s, int64_t order) {
    // Repeated rows are summed through +=, so a series that lists one row twice is compared by its
    // total for that row.
    std::map<std::vector<int32_t>, complex_t> out;
    for (size_t t = 0; t < s->n_terms; ++t) {
        if (degree_of(s, t) <= order) out[zel_testing::row_of(s, t)] += s->coeffs[t];
    }
    return out;
}

// Succeed when `truncated` is ordered, has only rows of degree <= order and
// no exact zero, and agrees with the rows of `full` of degree <= order up to
// rel_tol times the largest coefficient of either plus abs_tol (a row absent
// from one counts as zero there).
::testing::AssertionResult agrees_below(const ZelDataC* truncated, const ZelDataC* full,
                                        int64_t order, double rel_tol, double abs_tol = 0.0) {
    ::testing::AssertionResult ordered = zel_testing::is_ordered(truncated);
    // Only the truncated series has to be ordered; `full` may list its rows in any order, because
    // low_rows builds a map for both sides.
    if (!ordered) return ordered;
    // Only `truncated` is checked for rows above the order and for exact zeros; such rows of
    // `full` are simply ignored by low_rows.
    for (size_t t = 0; t < truncated->n_terms; ++t) {
        if (degree_of(truncated, t) > order) {
            return ::testing::AssertionFailure() << "row " << t << " above the order " << order;
        }
        // Cancelled rows must be removed, not kept with a zero coefficient; DropsOnlyExactZeros
        // relies on this.
        if (truncated->coeffs[t] == complex_t(0.0, 0.0)) {
            return ::testing::AssertionFailure() << "row " << t << " has an exact zero";
        }
    }
    const auto x = low_rows(truncated, order), y = low_rows(full, order);
    // The tolerance is relative to the largest modulus on either side. For example, with a largest
    // coefficient of 10 and rel_tol 1e-13, every row may differ by at most 1e-12 plus abs_tol. If
    // both sides are empty, scale stays 0 and there is no row left to check.
    double scale = 0.0;
    for (const auto& [row, c] : x) scale = std::max(scale, std::abs(c));
    for (const auto& [row, c] : y) scale = std::max(scale, std::abs(c));
    // The union of rows: emplace leaves the coefficients already taken from x in place and only
    // adds the rows of y that x lacks. Only the keys of `all` are used afterwards.
    std::map<std::vector<int32_t>, complex_t> all = x;
    for (const auto& [row, c] : y) all.emplace(row, 0.0);
    for (const auto& [row, unused] : all) {
        const complex_t a = x.count(row) ? x.at(row) : 0.0, b = y.count(row) ? y.at(row) : 0.0;
        // The negated <= makes a NaN difference fail, since every comparison with NaN is false.
        if (!(std::abs(a - b) <= rel_tol * scale + abs_tol)) {
            std::string r;
            for (int32_t e : row) r += std::to_string(e) + " ";
            return ::testing::AssertionFailure()
                   << "row ( " << r << "): " << a << " vs " << b << " (scale " << scale << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A random series with non-negative exponents 0..max_exponent; real
// coefficients when `real` (every imaginary part +0).
OwnedSeries random_series(SeriesGenerator& gen, int dimension, size_t n_terms, int max_exponent,
                          bool real) {
    // small_max is the field that caps the exponents generated for each variable.
    RandomSpec spec;
    spec.dimension = dimension;
    spec.n_terms = n_terms;
    spec.small_max = max_exponent;
    OwnedSeries s = gen.series(spec);
    if (real) {
        // Assigning the real part to a complex value sets its imaginary part to +0.0.
        for (size_t t = 0; t < s->n_terms; ++t) s->coeffs[t] = s->coeffs[t].real();
    }
    return s;
}

// Return s with the constant term set to c (added as the first row).
OwnedSeries with_constant(const ZelDataC* s, complex_t c) {
    // The all-zero row comes first with coefficient c; any existing row of degree 0 is then
    // skipped, so c replaces the old constant rather than adding to it.
    std::vector<zel_testing::TermSpec> terms;
    terms.push_back({std::vector<int32_t>(static_cast<size_t>(s->dimension), 0), c});
    for (size_t t = 0; t < s->n_terms; ++t) {
        if (degree_of(s, t) > 0) terms.push_back({zel_testing::row_of(s, t), s->coeffs[t]});
    }
    return zel_testing::series_of(s->dimension, terms);
}

// ---------------------------------------------------------------------------
// Products

// The vector units this processor runs, with their names.
std::vector<std::pair<LaneUnit, const char*>> lane_units() {
    // The generic unit is always listed first, and the tests below use it as the reference. AVX2
    // is added whenever the best unit is anything else, so a processor whose best unit is AVX-512
    // gets all three units.
    std::vector<std::pair<LaneUnit, const char*>> units = {{LaneUnit::generic, "generic"}};
    if (best_lane_unit() != LaneUnit::generic) units.push_back({LaneUnit::avx2, "avx2"});
    if (best_lane_unit() == LaneUnit::avx512) units.push_back({LaneUnit::avx512, "avx512"});
    return units;
}

// The untruncated product computes every row; agrees_below then compares only the rows of degree
// at most `order`.
TEST(TruncatedProduct, AgreesWithTheUntruncatedProductBelowTheOrder) {
    SeriesGenerator gen(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        const int top = static_cast<int>(gen.uniform(1, 8));
        // gen.uniform(0, 1) == 0 picks real operands in roughly half the trials.
        const bool real = gen.uniform(0, 1) == 0;
        const OwnedSeries a = random_series(gen, d, gen.uniform(1, 40), top, real);
        const OwnedSeries b = random_series(gen, d, gen.uniform(1, 40), top, real);
        const OwnedSeries full(zel_multiply(a.get(), b.get()));
        const OwnedSeries cut(zel_multiply_truncated(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(cut.get(), full.get(), order, 1e-13))
            << "trial " << trial << " d=" << d << " order=" << order;
        // For real operands every imaginary part of the truncated product must compare equal to
        // 0.0; a -0.0 also passes, since it compares equal to 0.0.
        if (real) {
            for (size_t t = 0; t < cut->n_terms; ++t) ASSERT_EQ(cut->coeffs[t].imag(), 0.0);
        }
    }
}

TEST(TruncatedProduct, SortedListsAgreeWithTheBox) {
    // The same operands through both paths; and operands whose rows span a
    // box far too large, which only the sorted lists can take.
    SeriesGenerator gen(12);
    for (int trial = 0; trial < 100; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        const OwnedSeries a = random_series(gen, d, gen.uniform(1, 30), 6, false);
        const OwnedSeries b = random_series(gen, d, gen.uniform(1, 30), 6, false);
        // The exported function chooses its own path; multiply_truncated_sorted is called directly
        // to force the sorted-list path.
        const OwnedSeries boxed(zel_multiply_truncated(a.get(), b.get(), order));
        const OwnedSeries sorted(multiply_truncated_sorted(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(boxed.get(), sorted.get(), order, 1e-14)) << "trial " << trial;
    }
    for (int trial = 0; trial < 20; ++trial) {
        // With exponents up to 300 in 4 variables and order 1000, almost no product row is cut, so
        // this checks the path choice against the full product.
        const int d = 4, order = 1000;
        const OwnedSeries a = random_series(gen, d, 30, 300, false);
        const OwnedSeries b = random_series(gen, d, 30, 300, false);
        const OwnedSeries full(zel_multiply(a.get(), b.get()));
        const OwnedSeries cut(zel_multiply_truncated(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(cut.get(), full.get(), order, 1e-14)) << "trial " << trial;
    }
}

// Return the series with every row of degree at most `degree` whose
// exponent of variable k is at most bound[k], random coefficients.
OwnedSeries dense_series(SeriesGenerator& gen, const std::vector<int>& bound, int degree,
                         bool real) {
    // Rows are enumerated like an odometer: the last variable counts fastest and each variable
    // runs from 0 to bound[k]. Rows of degree above `degree` are skipped, so the rows come out in
    // lexicographic order with variable 0 most significant. For example, bound {1, 1} with degree
    // 1 gives (0,0), (0,1) and (1,0), and drops (1,1).
    const int d = static_cast<int>(bound.size());
    std::vector<int32_t> rows;
    std::vector<int32_t> row(bound.size(), 0);
    for (;;) {
        int g = 0;
        for (int e : row) g += e;
        if (g <= degree) rows.insert(rows.end(), row.begin(), row.end());
        int k = d - 1;
        // This finds the rightmost variable still below its bound, increments it, and resets every
        // variable to its right to 0.
        for (; k >= 0; --k) {
            if (row[static_cast<size_t>(k)] < bound[static_cast<size_t>(k)]) {
                ++row[static_cast<size_t>(k)];
                break;
            }
            row[static_cast<size_t>(k)] = 0;
        }
        // k below zero means every variable wrapped back to 0, so every row of the box has been
        // visited.
        if (k < 0) break;
    }
    const size_t n = rows.size() / bound.size();
    // Exponents are copied in enumeration order, and every coefficient is drawn fresh; in real
    // mode the imaginary part is exactly 0.
    OwnedSeries s(create_zel_data(d, n));
    std::copy(rows.begin(), rows.end(), s->exponents);
    for (size_t t = 0; t < n; ++t) {
        s->coeffs[t] = complex_t(gen.uniform_real(-1, 1), real ? 0.0 : gen.uniform_real(-1, 1));
    }
    return s;
}

TEST(TruncatedProduct, DenseOperandsAgreeWithTheSortedLists) {
    // Dense operands take the convolution of runs (padded runs for runs of
    // 12 to 32 rows), with bounds per variable below the order at times.
    SeriesGenerator gen(13);
    for (int trial = 0; trial < 60; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        // The order cap shrinks with the dimension to bound the number of dense rows: degree at
        // most 30 in 2 variables gives C(32,2) = 496 rows, 20 in 3 gives C(23,3) = 1771, and 13 in
        // 4 gives C(17,4) = 2380.
        const int order = static_cast<int>(gen.uniform(0, d <= 2 ? 30 : d == 3 ? 20 : 13));
        std::vector<int> bound_a(static_cast<size_t>(d)), bound_b(static_cast<size_t>(d));
        for (int k = 0; k < d; ++k) {
            // When gen.uniform(0, 3) returns 0, this variable gets a bound below the order.
            // Otherwise the bound equals the order and only the degree limit applies.
            bound_a[static_cast<size_t>(k)] =
                gen.uniform(0, 3) == 0 ? static_cast<int>(gen.uniform(0, order)) : order;
            bound_b[static_cast<size_t>(k)] =
                gen.uniform(0, 3) == 0 ? static_cast<int>(gen.uniform(0, order)) : order;
        }
        const bool real = trial % 2 == 0;
        const OwnedSeries a = dense_series(gen, bound_a, order, real);
        // The degree of b is drawn up to the order, so b is often much smaller than a.
        const OwnedSeries b =
            dense_series(gen, bound_b, static_cast<int>(gen.uniform(0, order)), real);
        const OwnedSeries boxed(zel_multiply_truncated(a.get(), b.get(), order));
        const OwnedSeries sorted(multiply_truncated_sorted(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(boxed.get(), sorted.get(), order, 1e-13))
            << "trial " << trial << " d=" << d << " order=" << order;
    }
}

TEST(TruncatedProduct, PaddedRunsGiveTheSameBitsOnEveryVectorUnit) {
    SeriesGenerator gen(14);
    for (int trial = 0; trial < 20; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 3));
        const int order = static_cast<int>(gen.uniform(11, 31));
        // Every variable is bounded by the order and the total degree is bounded by it too, so the
        // box holds every row of degree at most `order`.
        const DegreeBox box(std::vector<int>(static_cast<size_t>(d), order), order);
        const PaddedRuns padded(box);
        const RuntimeDimension whole{static_cast<size_t>(d)};
        std::vector<BoxRun> runs_b = box.runs();
        // The runs of b are sorted by lead degree; stable_sort keeps the box order among runs of
        // equal lead degree.
        std::stable_sort(runs_b.begin(), runs_b.end(), [](const BoxRun& x, const BoxRun& y) {
            return x.lead_degree < y.lead_degree;
        });
        const std::vector<RunPair> pairs =
            run_pairs(box, padded, box.runs(), box.run_extent(), runs_b);
        // a and c use leads * stride slots, and b is sized at twice that. Only the slots of actual
        // box rows receive random values; all other slots stay 0.
        const size_t n = padded.leads * padded.stride;
        std::vector<double> a[2], b[2];
        for (int part = 0; part < 2; ++part) {
            a[part].assign(n, 0.0);
            b[part].assign(2 * n, 0.0);
            for (size_t r = 0; r < box.ranks(); ++r) {
                a[part][padded.a_index(box.row_of_rank(r), whole)] = gen.uniform_real(-1, 1);
                b[part][padded.b_index(box.row_of_rank(r), whole)] = gen.uniform_real(-1, 1);
            }
        }
        // Both real and complex arithmetic are run on the same inputs for every unit.
        for (bool complex : {false, true}) {
            std::vector<double> first_re, first_im;
            for (const auto& [unit, name] : lane_units()) {
                std::vector<double> c_re(n, 0.0), c_im(n, 0.0);
                convolve_padded_on(unit, complex, pairs.data(), pairs.size(), a[0].data(),
                                   a[1].data(), b[0].data(), b[1].data(), c_re.data(), c_im.data());
                // The first unit, always the generic one, supplies the reference bits.
                if (first_re.empty()) {
                    first_re = c_re;
                    first_im = c_im;
                    continue;
                }
                // Only slots that hold box rows are compared, not padding slots. memcmp demands
                // identical bits, so any difference in rounding or in the sign of a zero fails.
                for (size_t r = 0; r < box.ranks(); ++r) {
                    const size_t at = padded.a_index(box.row_of_rank(r), whole);
                    ASSERT_EQ(0, std::memcmp(&c_re[at], &first_re[at], sizeof(double))) << name;
                    ASSERT_EQ(0, std::memcmp(&c_im[at], &first_im[at], sizeof(double))) << name;
                }
            }
        }
    }
}

TEST(TruncatedProduct, HasNoThresholdOnTheSizeOfCoefficients) {
    // Every coefficient scaled by 1e-150 and 1e150: the product scales by the
    // square and keeps every row.
    SeriesGenerator gen(13);
    const OwnedSeries a = random_series(gen, 2, 20, 4, false);
    const OwnedSeries b = random_series(gen, 2, 20, 4, false);
    // Order 6 on degree-4 operands cuts some product rows, so the scaled runs also test
    // truncation.
    const OwnedSeries base(zel_multiply_truncated(a.get(), b.get(), 6));
    for (double f : {1e-150, 1e150}) {
        OwnedSeries as(clone_zel_data(a.get())), bs(clone_zel_data(b.get()));
        for (size_t t = 0; t < as->n_terms; ++t) as->coeffs[t] *= f;
        for (size_t t = 0; t < bs->n_terms; ++t) bs->coeffs[t] *= f;
        OwnedSeries scaled(zel_multiply_truncated(as.get(), bs.get(), 6));
        // Each operand is scaled by f, so the product scales by f squared. 1e-150 squared is
        // 1e-300, still a normal double, and 1e150 squared is 1e300, still finite. Dividing by f *
        // f should restore the base, and any dropped tiny term would show up as a missing row.
        for (size_t t = 0; t < scaled->n_terms; ++t) scaled->coeffs[t] /= f * f;
        EXPECT_TRUE(zel_testing::near_series(scaled.get(), base.get(), 1e-14)) << f;
    }
}

TEST(TruncatedProduct, DropsOnlyExactZeros) {
    // (1 + x)(1 - x) = 1 - x^2: the x row cancels exactly and goes.
    const OwnedSeries a = zel_testing::series_of(1, {{{0}, 1.0}, {{1}, 1.0}});
    const OwnedSeries b = zel_testing::series_of(1, {{{0}, 1.0}, {{1}, -1.0}});
    const OwnedSeries p(zel_multiply_truncated(a.get(), b.get(), 5));
    const OwnedSeries expected = zel_testing::series_of(1, {{{0}, 1.0}, {{2}, -1.0}});
    EXPECT_TRUE(zel_testing::same_series(p.get(), expected.get()));
    // At order 1 the x^2 row is cut and the x row cancels, leaving only the constant 1.
    const OwnedSeries cut(zel_multiply_truncated(a.get(), b.get(), 1));
    const OwnedSeries one = zel_testing::series_of(1, {{{0}, 1.0}});
    EXPECT_TRUE(zel_testing::same_series(cut.get(), one.get()));
}

TEST(TruncatedProduct, RepeatedRowsOfAnOperandAddUp) {
    // A sparse operand (the term-list path) whose rows repeat, in runs long
    // enough for vector loops: each copy adds its products.
    std::vector<zel_testing::TermSpec> repeated, merged;
    // The rows e = 0, 9, 18, 27, 36 and 45 each appear three times, with coefficients 1, 2 and 3,
    // which sum to the 6.0 of the merged copy.
    for (int32_t e = 0; e < 50; e += 9) {
        for (int copy = 0; copy < 3; ++copy) repeated.push_back({{e, 0, 0}, 1.0 + copy});
        merged.push_back({{e, 0, 0}, 6.0});
    }
    const OwnedSeries a = zel_testing::series_of(3, {{{0, 0, 0}, 2.0}, {{0, 3, 1}, -1.5}});
    const OwnedSeries b = zel_testing::series_of(3, repeated);
    const OwnedSeries b_merged = zel_testing::series_of(3, merged);
    // a's second row has degree 4, so the highest product row has degree 45 + 4 = 49, within order
    // 50.
    const OwnedSeries p(zel_multiply_truncated(a.get(), b.get(), 50));
    const OwnedSeries expected(zel_multiply_truncated(a.get(), b_merged.get(), 50));
    EXPECT_TRUE(zel_testing::same_series(p.get(), expected.get()));
}

TEST(TruncatedProduct, NonFiniteCoefficientsReachOnlyTheRowsOfTheirPairs) {
    // NaN x^2 times (2 + x^3) and inf (1 + x^2) squared: the dense paths would
    // multiply the NaN or infinity by the empty slots in between.
    const double nan = std::nan(""), inf = INFINITY;
    const OwnedSeries a = zel_testing::series_of(1, {{{2}, nan}});
    const OwnedSeries b = zel_testing::series_of(1, {{{0}, 2.0}, {{3}, 1.0}});
    // NaN times 2 lands on x^2 and NaN times 1 lands on x^5; no other row may be produced, and
    // these NaN rows are kept because they are not exact zeros.
    const OwnedSeries p(zel_multiply_truncated(a.get(), b.get(), 8));
    ASSERT_EQ(p->n_terms, 2u);
    EXPECT_EQ(zel_testing::row_of(p.get(), 0), std::vector<int32_t>{2});
    EXPECT_EQ(zel_testing::row_of(p.get(), 1), std::vector<int32_t>{5});
    const OwnedSeries c = zel_testing::series_of(1, {{{0}, inf}, {{2}, inf}});
    // (inf + inf x^2)^2 has contributions only at degrees 0, 2 and 4, all within order 6, so
    // exactly three rows are expected, at exponents 0, 2 and 4.
    const OwnedSeries square(zel_power_truncated(c.get(), 2.0, 6));
    ASSERT_EQ(square->n_terms, 3u);
    for (size_t t = 0; t < 3; ++t)
        EXPECT_EQ(zel_testing::row_of(square.get(), t)[0], 2 * static_cast<int>(t));
}

TEST(TruncatedProduct, EmptyOperandsAndTermOrderAbove255) {
    const OwnedSeries empty(create_zel_data(2, 0));
    const OwnedSeries a = zel_testing::series_of(2, {{{0, 0}, 1.0}, {{300, 1}, 2.0}});
    // A product with an empty operand has no terms at all.
    const OwnedSeries p(zel_multiply_truncated(a.get(), empty.get(), 10));
    EXPECT_EQ(p->n_terms, 0u);
    // Exponents above 255 leave the lexicographic order of the box behind:
    // the result must still be in term order.
    const OwnedSeries b =
        zel_testing::series_of(2, {{{0, 0}, 1.0}, {{1, 256}, 1.0}, {{256, 0}, 1.0}});
    // The products have rows (0,0), (1,256), (256,0), (300,1), (301,257) and (556,1), with degrees
    // up to 558, all within order 700. Each row comes from one pair only, so the comparison uses
    // zero tolerance.
    const OwnedSeries ab(zel_multiply_truncated(a.get(), b.get(), 700));
    const OwnedSeries full(zel_multiply(a.get(), b.get()));
    EXPECT_TRUE(agrees_below(ab.get(), full.get(), 700, 0.0));
}

// ---------------------------------------------------------------------------
// Powers

TEST(TruncatedPower, WholePowersAgreeWithRepeatedProducts) {
    // Integer powers 0 to 5 are checked against zel_power, whose integer powers are computed
    // exactly without truncation.
    SeriesGenerator gen(21);
    for (int trial = 0; trial < 120; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        const int p = static_cast<int>(gen.uniform(0, 5));
        OwnedSeries a = random_series(gen, d, gen.uniform(1, 8), 3, gen.uniform(0, 1) == 0);
        // with_constant(a, 0.0) replaces the constant row by one with a zero coefficient.
        if (gen.uniform(0, 1) == 0) a = with_constant(a.get(), 0.0);  // no constant term
        const OwnedSeries full(zel_power(a.get(), p));
        const OwnedSeries cut(zel_power_truncated(a.get(), p, order));
        ASSERT_TRUE(agrees_below(cut.get(), full.get(), order, 1e-12))
            << "trial " << trial << " p=" << p << " order=" << order;
    }
}

TEST(TruncatedPower, InverseSquareRootAgreesWithTheBinomialExpansion) {
    // zel_power's 16 binomial terms are exact below degree 16.
    SeriesGenerator gen(22);
    for (int trial = 0; trial < 60; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 3));
        const int order = static_cast<int>(gen.uniform(0, 15));
        const OwnedSeries x = random_series(gen, d, gen.uniform(1, 6), 2, gen.uniform(0, 1) == 0);
        // The constant term lies in [2, 4], so it is never zero, and a negative power is defined.
        const OwnedSeries a = with_constant(x.get(), complex_t(gen.uniform_real(2, 4), 0.0));
        const OwnedSeries full(zel_power(a.get(), -0.5));
        const OwnedSeries cut(zel_power_truncated(a.get(), -0.5, order));
        ASSERT_TRUE(agrees_below(cut.get(), full.get(), order, 1e-12)) << "trial " << trial;
    }
}

TEST(TruncatedPower, PowersOfOneSeriesMultiply) {
    // a^p a^q = a^(p+q) and (a^p)^(1/p) = a, truncated, for real exponents
    // and complex constant terms (principal branch), by both paths.
    SeriesGenerator gen(23);
    for (int trial = 0; trial < 150; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        const double p = gen.uniform_real(-3, 3), q = gen.uniform_real(-3, 3);
        const bool real = gen.uniform(0, 1) == 0;
        const OwnedSeries x = random_series(gen, d, gen.uniform(1, 6), 2, real);
        // Real trials use a positive real constant, so every power stays real; complex trials take
        // any complex constant in [-2, 2] x [-2, 2].
        const complex_t c = real ? complex_t(gen.uniform_real(0.5, 2), 0.0)
                                 : complex_t(gen.uniform_real(-2, 2), gen.uniform_real(-2, 2));
        const OwnedSeries a = with_constant(x.get(), c);
        const OwnedSeries ap(zel_power_truncated(a.get(), p, order));
        const OwnedSeries aq(zel_power_truncated(a.get(), q, order));
        const OwnedSeries apq(zel_power_truncated(a.get(), p + q, order));
        const OwnedSeries product(zel_multiply_truncated(ap.get(), aq.get(), order));
        // The loose 1e-9 tolerance covers three truncated powers and a product.
        ASSERT_TRUE(agrees_below(product.get(), apq.get(), order, 1e-9)) << "trial " << trial;
        const OwnedSeries back(zel_power_truncated(ap.get(), 1.0 / p, order));
        // Only real trials check that the root undoes the power; with a complex constant the
        // principal branch of (a^p)^(1/p) need not return a.
        if (real) {
            ASSERT_TRUE(agrees_below(back.get(), a.get(), order, 1e-9)) << "trial " << trial;
        }

        // The sorted-list recurrence gives the same power.
        OwnedSeries v(clone_zel_data(a.get()));
        // v holds the rows of degree above zero divided by c, so that a = c (1 + v).
        // power_truncated_sorted is given v, principal_power(c, p) and p, and must match the
        // box-path power ap.
        std::vector<zel_testing::TermSpec> terms;
        for (size_t t = 0; t < a->n_terms; ++t) {
            if (degree_of(a.get(), t) > 0)
                terms.push_back({zel_testing::row_of(a.get(), t), a->coeffs[t] / c});
        }
        v = zel_testing::series_of(d, terms);
        const OwnedSeries sorted(power_truncated_sorted(v.get(), principal_power(c, p), p, order));
        ASSERT_TRUE(agrees_below(sorted.get(), ap.get(), order, 1e-12)) << "trial " << trial;
    }
}

TEST(TruncatedPower, PrincipalBranchAndExactCoefficients) {
    // (-4 + x)^(1/2) = 2i (1 - x/4)^(1/2) = 2i - (i/4) x - (i/64) x^2 ...
    const OwnedSeries a = zel_testing::series_of(1, {{{0}, -4.0}, {{1}, 1.0}});
    const OwnedSeries r(zel_power_truncated(a.get(), 0.5, 2));
    // Order 2 keeps the rows x^0, x^1 and x^2 of the expansion.
    ASSERT_EQ(r->n_terms, 3u);
    EXPECT_NEAR(std::abs(r->coeffs[0] - complex_t(0, 2)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(r->coeffs[1] - complex_t(0, -0.25)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(r->coeffs[2] - complex_t(0, -1.0 / 64)), 0.0, 1e-15);
    // (1 + x)^(-3/2) to order 20 in one variable: binomial coefficients.
    const OwnedSeries b = zel_testing::series_of(1, {{{0}, 1.0}, {{1}, 1.0}});
    const OwnedSeries s(zel_power_truncated(b.get(), -1.5, 20));
    ASSERT_EQ(s->n_terms, 21u);
    // The binomial coefficients follow C(p, n+1) = C(p, n) (p - n) / (n + 1): with p = -1.5, they
    // run 1, then -1.5, then -1.5 * -2.5 / 2 = 1.875, and so on.
    double binomial = 1.0;
    for (int n = 0; n <= 20; ++n) {
        EXPECT_NEAR(s->coeffs[n].real(), binomial, 1e-13 * std::abs(binomial)) << n;
        binomial *= (-1.5 - n) / (n + 1);
    }
}

TEST(TruncatedPower, WholePowersWithoutAConstantTerm) {
    const OwnedSeries x = zel_testing::series_of(2, {{{0, 1}, 1.0}, {{1, 0}, 2.0}});
    // (y + 2x)^3 is homogeneous of degree 3, so order 3 keeps every row and order 2 keeps none.
    const OwnedSeries cube(zel_power_truncated(x.get(), 3.0, 3));
    const OwnedSeries full(zel_power(x.get(), 3.0));
    EXPECT_TRUE(zel_testing::near_series(cube.get(), full.get(), 1e-15));
    const OwnedSeries cut(zel_power_truncated(x.get(), 3.0, 2));
    EXPECT_EQ(cut->n_terms, 0u);
    const OwnedSeries empty(create_zel_data(2, 0));
    // Any series to the power 0 is the single constant 1, even the empty series; the result keeps
    // dimension 2.
    const OwnedSeries one(zel_power_truncated(empty.get(), 0.0, 4));
    ASSERT_EQ(one->n_terms, 1u);
    EXPECT_EQ(one->coeffs[0], complex_t(1.0, 0.0));
}

// ---------------------------------------------------------------------------
// Refused inputs

TEST(TruncatedErrors, EveryRefusedInputThrowsNamingTheFault) {
    const OwnedSeries ok = zel_testing::series_of(1, {{{0}, 1.0}, {{1}, 1.0}});
    const OwnedSeries negative = zel_testing::series_of(1, {{{-1}, 1.0}});
    const OwnedSeries two_d = zel_testing::series_of(2, {{{0, 0}, 1.0}});
    const OwnedSeries x_only = zel_testing::series_of(1, {{{1}, 1.0}});
    const OwnedSeries zero_constant = zel_testing::series_of(1, {{{0}, 0.0}, {{1}, 1.0}});
    // Each case pairs a label for failure messages, a call that must throw, and a substring the
    // exception text must contain.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"null operand", [&] { zel_multiply_truncated(nullptr, ok.get(), 3); }, "is null"},
        {"negative order", [&] { zel_multiply_truncated(ok.get(), ok.get(), -1); },
         "order is -1, must not be negative"},
        {"negative exponent", [&] { zel_multiply_truncated(ok.get(), negative.get(), 3); },
         "second operand term 0 has the negative exponent -1"},
        {"dimensions", [&] { zel_multiply_truncated(ok.get(), two_d.get(), 3); },
         "operands have dimensions 1 and 2"},
        {"power of null", [&] { zel_power_truncated(nullptr, 2.0, 3); }, "is null"},
        {"infinite exponent", [&] { zel_power_truncated(ok.get(), INFINITY, 3); },
         "must be finite"},
        {"NaN exponent", [&] { zel_power_truncated(ok.get(), NAN, 3); }, "must be finite"},
        {"power negative order", [&] { zel_power_truncated(ok.get(), 0.5, -2); }, "order is -2"},
        {"power negative exponent", [&] { zel_power_truncated(negative.get(), 2.0, 3); },
         "negative exponent -1"},
        {"no constant", [&] { zel_power_truncated(x_only.get(), 0.5, 3); },
         "the power 0.5 needs a nonzero constant term"},
        {"zero constant", [&] { zel_power_truncated(zero_constant.get(), -1.5, 3); },
         "the power -1.5 needs a nonzero constant term"},
        {"negative whole power", [&] { zel_power_truncated(x_only.get(), -1.0, 3); },
         "the power -1 needs"},
    };
    // Only std::invalid_argument is caught; any other exception type escapes and fails the test. A
    // call that returns normally is recorded as a failure.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// The kernel

// Return a random batch in `d` variables with non-negative exponents: source
// points in [-1, 1]^3 and field points in [2, 3]^3 (so |r| >= 1), each
// coordinate plus a few random terms of degree 1..2 with small coefficients;
// with `one_variable_positions`, positions linear in variable 0 only and dl
// vectors linear in all (the untruncated kernel then costs about what one
// variable costs).
FlatBatch random_batch(SeriesGenerator& gen, int d, int n_sources, int n_fields, bool real,
                       bool one_variable_positions = false, bool constant_sources = false) {
    // The first four shapes are the source count (given twice), the field count and the dimension;
    // append adds one term count per series.
    FlatBatch batch;
    batch.shapes = {n_sources, n_sources, n_fields, d};
    int n_variables = d;
    // n_variables is captured by reference, so its value at each call decides which variables the
    // extra rows may use.
    auto coordinate = [&](double lo, double hi, double spread) {
        std::vector<zel_testing::TermSpec> terms;
        terms.push_back(
            {std::vector<int32_t>(static_cast<size_t>(d), 0),
             complex_t(gen.uniform_real(lo, hi), real ? 0.0 : gen.uniform_real(-0.1, 0.1))});
        // Each coordinate has a constant term in [lo, hi]. When spread is nonzero, gen.uniform(0,
        // 3) extra rows of degree 1 or 2 are added, with coefficients scaled by spread.
        const int extra = spread == 0.0 ? 0 : static_cast<int>(gen.uniform(0, 3));
        for (int t = 0; t < extra && d > 0; ++t) {
            std::vector<int32_t> row(static_cast<size_t>(d), 0);
            row[static_cast<size_t>(gen.uniform(0, n_variables - 1))] += 1;
            // With one_variable_positions the second increment is never made, so every coordinate
            // is linear. This includes the dl vectors, which still draw from all d variables.
            if (gen.uniform(0, 2) == 0 && !one_variable_positions) {
                row[static_cast<size_t>(gen.uniform(0, n_variables - 1))] += 1;
            }
            terms.push_back({row, complex_t(spread * gen.uniform_real(-1, 1),
                                            real ? 0.0 : 0.1 * spread * gen.uniform_real(-1, 1))});
        }
        // Series are ordered before append, so the flat batch holds each series in term order.
        OwnedSeries s = zel_testing::make_ordered(zel_testing::series_of(d, terms).get());
        batch.append(s.get());
    };
    // FlatBatch::append puts counts into shapes; rows and coefficients in order.
    const int position_variables = one_variable_positions ? std::min(d, 1) : d;
    // A spread of 0 gives constant source positions and constant dl vectors, with no extra rows.
    const double source_spread = constant_sources ? 0.0 : 0.2;
    n_variables = position_variables;
    // The append order is source positions (3 per source), then dl vectors (3 per source), then
    // field positions (3 per field point); the tests below index the series by this layout.
    for (int j = 0; j < n_sources; ++j)
        for (int c = 0; c < 3; ++c) coordinate(-1, 1, source_spread);
    n_variables = d;
    for (int j = 0; j < n_sources; ++j)
        for (int c = 0; c < 3; ++c) coordinate(-1, 1, source_spread);
    n_variables = position_variables;
    for (int i = 0; i < n_fields; ++i)
        for (int c = 0; c < 3; ++c) coordinate(2, 3, 0.3);
    return batch;
}

// Run the truncated kernel without a poll function.
KernelOutput run_truncated(const FlatBatch& batch, int order) {
    return zel_testing::run_kernel(
        [&](const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re, complex_t** rc,
            int32_t** rs, size_t* total) {
            // The two trailing nullptr arguments are the poll function and its context, so no
            // progress is reported.
            biot_savart_truncated_c(e, c, s, re, rc, rs, total, order, nullptr, nullptr);
        },
        batch);
}

// The field series of `out`, one record per field point and component.
std::vector<OwnedSeries> fields_of(const KernelOutput& out) {
    std::vector<OwnedSeries> fields;
    size_t offset = 0;
    for (size_t m = 0; m < 3 * out.n_field_points; ++m) {
        // The term count of record m is read from out.shapes[m + 1]; the exponents and
        // coefficients of the records are stored back to back, so offset advances by each record's
        // count.
        const size_t n = static_cast<size_t>(out.shapes[m + 1]);
        OwnedSeries s(create_zel_data(static_cast<int>(out.dimension), n));
        std::copy_n(out.exps.get() + offset * out.dimension, n * out.dimension, s->exponents);
        std::copy_n(out.coeffs.get() + offset, n, s->coeffs);
        offset += n;
        fields.push_back(std::move(s));
    }
    return fields;
}

TEST(TruncatedPower, LanesGiveTheBitsOfOneSeriesOnEveryVectorUnit) {
    // Random series x with the same rows in every lane (degrees 1 to 3,
    // random slots of the box), coefficients per lane, some lanes unused.
    if (best_lane_unit() != LaneUnit::avx512) {
        std::printf("[ NOTE     ] AVX-512 lanes not tested: this processor lacks AVX-512\n");
    }
    SeriesGenerator gen(41);
    for (int trial = 0; trial < 40; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 14));
        const bool complex = trial % 2 == 1;
        const DegreeBox box(std::vector<int>(static_cast<size_t>(d), order), order);
        const LeadGroups groups(box);
        std::vector<BoxTerm> v;
        // Rank 0 is skipped; up to 12 rows of degree at most 3 are taken, each kept when
        // gen.uniform(0, 2) returns 0. v holds only each row's slot and degree; the coefficients
        // differ per lane.
        for (size_t r = 1; r < box.ranks() && v.size() < 12; ++r) {
            const int32_t* row = box.row_of_rank(r);
            int degree = 0;
            for (int k = 0; k < d; ++k) degree += row[k];
            if (degree <= 3 && gen.uniform(0, 2) == 0)
                v.push_back({box.slot_of_rank(r), degree, {}});
        }
        // Lanes from `used` onward keep g0 = 0 and zero coefficients, yet all power_lanes lanes
        // are still compared bit for bit.
        const size_t used = static_cast<size_t>(gen.uniform(1, power_lanes));
        std::vector<complex_t> coeffs(v.size() * power_lanes, complex_t(0.0, 0.0));
        complex_t g0[power_lanes];
        for (size_t l = 0; l < power_lanes; ++l) {
            g0[l] = complex_t(0.0, 0.0);
            if (l >= used) continue;
            g0[l] = complex_t(gen.uniform_real(0.5, 2.0), complex ? gen.uniform_real(-1, 1) : 0.0);
            for (size_t t = 0; t < v.size(); ++t) {
                coeffs[t * power_lanes + l] =
                    complex_t(gen.uniform_real(-1, 1), complex ? gen.uniform_real(-1, 1) : 0.0);
            }
        }
        const size_t n = groups.positions();
        // Every third trial uses p = -1.5, the power the kernel uses; the others draw p from [-3,
        // 3].
        const double p = trial % 3 == 0 ? -1.5 : gen.uniform_real(-3.0, 3.0);
        // Each lane alone through the recurrence on one series.
        std::vector<double> one_re(n * power_lanes), one_im(n * power_lanes);
        LeadMoves moves;
        // Each lane runs alone through power_groups, and its results are interleaved at q *
        // power_lanes + l, which is the layout power_lanes_on writes.
        for (size_t l = 0; l < power_lanes; ++l) {
            std::vector<BoxTerm> lane = v;
            for (size_t t = 0; t < v.size(); ++t) lane[t].coeff = coeffs[t * power_lanes + l];
            std::vector<double> re(n), im(n);
            if (complex) {
                power_groups<true>(groups, moves, g0[l], lane.data(), lane.size(), p, re.data(),
                                   im.data());
            } else {
                power_groups<false>(groups, moves, g0[l], lane.data(), lane.size(), p, re.data(),
                                    im.data());
            }
            for (size_t q = 0; q < n; ++q) {
                one_re[q * power_lanes + l] = re[q];
                // In real mode the reference imaginary part is set to 0, and the lane results are
                // zero-filled the same way before they are compared.
                one_im[q * power_lanes + l] = complex ? im[q] : 0.0;
            }
        }
        // Weights for the sums over lanes, and their sums one by one.
        std::vector<complex_t> weights(power_lanes * 8);
        for (complex_t& w : weights) {
            w = complex_t(gen.uniform_real(-1, 1), complex ? gen.uniform_real(-1, 1) : 0.0);
        }
        std::vector<double> sum_re(n * 8, 0.0), sum_im(n * 8, 0.0);
        for (size_t q = 0; q < n; ++q) {
            for (size_t k = 0; k < 8; ++k) {
                double yr = 0.0, yi = 0.0;
                for (size_t j = 0; j < used; ++j) {
                    const double cr = weights[j * 8 + k].real(), ci = weights[j * 8 + k].imag();
                    const double gr = one_re[q * power_lanes + j], gi = one_im[q * power_lanes + j];
                    if (complex) {
                        yr += cr * gr - ci * gi;
                        yi += cr * gi + ci * gr;
                    } else {
                        yr += cr * gr;
                    }
                }
                sum_re[q * 8 + k] = yr;
                sum_im[q * 8 + k] = yi;
            }
        }
        for (const auto& [unit, name] : lane_units()) {
            // The outputs are prefilled with -1.0, so any slot the unit fails to write shows up as
            // a mismatch.
            std::vector<double> re(n * power_lanes, -1.0), im(n * power_lanes, -1.0);
            power_lanes_on(unit, complex, groups, moves, g0, v.data(), coeffs.data(), v.size(), p,
                           re.data(), im.data());
            if (!complex) std::fill(im.begin(), im.end(), 0.0);
            ASSERT_EQ(0, std::memcmp(re.data(), one_re.data(), re.size() * sizeof(double)))
                << name << " trial " << trial << " d=" << d << " order=" << order;
            ASSERT_EQ(0, std::memcmp(im.data(), one_im.data(), im.size() * sizeof(double)))
                << name << " trial " << trial;
            std::vector<double> s_re(n * 8, -1.0), s_im(n * 8, 0.0);
            lane_sums_on(unit, complex, n, re.data(), im.data(), used, weights.data(), s_re.data(),
                         s_im.data());
            // The bitwise comparison requires lane_sums_on to add in this lane order with the same
            // roundings as the plain loop above.
            ASSERT_EQ(0, std::memcmp(s_re.data(), sum_re.data(), s_re.size() * sizeof(double)))
                << name << " sums, trial " << trial;
            ASSERT_EQ(0, std::memcmp(s_im.data(), sum_im.data(), s_im.size() * sizeof(double)))
                << name << " sums, trial " << trial;
        }
    }
}

TEST(TruncatedKernel, AgreesWithTheUntruncatedKernelBelowTheOrder) {
    // In 3 and 4 variables the positions depend on one variable only, which
    // keeps the untruncated kernel's expansions small.
    SeriesGenerator gen(31);
    for (int trial = 0; trial < 16; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 15));
        // 2 sources and 2 field points; positions depend on one variable only when d > 2.
        const FlatBatch batch = random_batch(gen, d, 2, 2, gen.uniform(0, 1) == 0, d > 2);
        const KernelOutput full = zel_testing::run_kernel(biot_savart_c, batch);
        const KernelOutput cut = run_truncated(batch, order);
        const std::vector<OwnedSeries> f = fields_of(full), c = fields_of(cut);
        for (size_t m = 0; m < f.size(); ++m) {
            // The untruncated kernel drops sums of modulus 1e-16 or less.
            ASSERT_TRUE(agrees_below(c[m].get(), f[m].get(), order, 1e-9, 1e-15))
                << "trial " << trial << " d=" << d << " order=" << order << " series " << m;
        }
    }
}

TEST(TruncatedKernel, DensePathAgreesWithTheExportedOperations) {
    // The record path composes zel_multiply_truncated and zel_power_truncated;
    // here it is composed by the test, for every dimension 1..4 and order 0..20.
    SeriesGenerator gen(32);
    for (int trial = 0; trial < 24; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        // Every other batch with constant sources, which the kernel sums as
        // G x fp - H.
        const FlatBatch batch =
            random_batch(gen, d, 3, 2, gen.uniform(0, 1) == 0, false, trial % 2 == 1);
        const std::vector<OwnedSeries> c = fields_of(run_truncated(batch, order));
        // Unpack the batch, then the field of each pair by the exported operations.
        std::vector<OwnedSeries> series;
        size_t offset = 0;
        // The series begin after the four header shapes. With 3 sources, series 0 to 8 are source
        // positions, 9 to 17 are dl vectors, and 18 to 23 are the coordinates of the 2 field
        // points.
        for (size_t m = 4; m < batch.shapes.size(); ++m) {
            const size_t n = static_cast<size_t>(batch.shapes[m]);
            OwnedSeries s(create_zel_data(d, n));
            std::copy_n(batch.exponents.data() + offset * d, n * d, s->exponents);
            std::copy_n(batch.coeffs.data() + offset, n, s->coeffs);
            offset += n;
            series.push_back(std::move(s));
        }
        const OwnedSeries* sp = &series[0];
        const OwnedSeries* dl = &series[9];
        const OwnedSeries* fp = &series[18];
        for (int i = 0; i < 2; ++i) {
            OwnedSeries total[3] = {OwnedSeries(create_zel_data(d, 0)),
                                    OwnedSeries(create_zel_data(d, 0)),
                                    OwnedSeries(create_zel_data(d, 0))};
            for (int j = 0; j < 3; ++j) {
                OwnedSeries r[3];
                for (int k = 0; k < 3; ++k) {
                    OwnedSeries minus(zel_negate(sp[3 * j + k].get()));
                    // r = fp - sp exactly, for each component; truncation happens only in the
                    // products below.
                    r[k].reset(add_exact(fp[3 * i + k].get(), minus.get()));
                }
                OwnedSeries u(create_zel_data(d, 0));
                for (int k = 0; k < 3; ++k) {
                    // u is the sum of r_k squared, truncated, which is the series of r . r.
                    OwnedSeries sq(zel_multiply_truncated(r[k].get(), r[k].get(), order));
                    u.reset(add_exact(u.get(), sq.get()));
                }
                // g = (r . r)^(-3/2); it needs the nonzero constant term that |r| >= 1 guarantees.
                OwnedSeries g(zel_power_truncated(u.get(), -1.5, order));
                for (int k = 0; k < 3; ++k) {
                    // (a, b) runs through (1, 2), (2, 0) and (0, 1), so component k of dl x r is
                    // dl_a r_b - dl_b r_a. For k = 0 that is dl_y r_z - dl_z r_y.
                    const int a = (k + 1) % 3, b = (k + 2) % 3;
                    OwnedSeries ab(zel_multiply_truncated(dl[3 * j + a].get(), r[b].get(), order));
                    OwnedSeries ba(zel_multiply_truncated(dl[3 * j + b].get(), r[a].get(), order));
                    OwnedSeries minus(zel_negate(ba.get()));
                    OwnedSeries cross(add_exact(ab.get(), minus.get()));
                    OwnedSeries field(zel_multiply_truncated(cross.get(), g.get(), order));
                    // Each pair's field is scaled by 1e-7 before it is summed over the sources.
                    for (size_t t = 0; t < field->n_terms; ++t) field->coeffs[t] *= 1e-7;
                    total[k].reset(add_exact(total[k].get(), field.get()));
                }
            }
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(agrees_below(c[3 * i + k].get(), total[k].get(), order, 1e-12))
                    << "trial " << trial << " d=" << d << " order=" << order;
            }
        }
    }
}

TEST(TruncatedKernel, SameBitsForEveryThreadCount) {
    SeriesGenerator gen(33);
    for (int trial = 0; trial < 6; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 3));
        const bool real = trial % 2 == 0;
        // 40 sources give enough work to split across threads; the last two trials use constant
        // sources.
        const FlatBatch batch = random_batch(gen, d, 40, 3, real, false, trial >= 4);
        KernelOutput one;
        {
            // The kernel runs with one thread inside this scope; the result is the byte-for-byte
            // reference for 2 and 3 threads.
            ThreadCount threads(1);
            one = run_truncated(batch, 12);
        }
        for (int n : {2, 3}) {
            ThreadCount threads(n);
            EXPECT_TRUE(run_truncated(batch, 12).same_bytes(one)) << n;
        }
    }
}

TEST(TruncatedKernel, ScalesWithLengthsAndCurrentsWithoutLosingTerms) {
    // B(x) for lengths times L and currents times I: coefficient of a row of
    // degree k times I / L^(k + 1).
    SeriesGenerator gen(34);
    const FlatBatch batch = random_batch(gen, 2, 5, 2, true);
    const std::vector<OwnedSeries> base = fields_of(run_truncated(batch, 10));
    for (double L : {1e-3, 1e3}) {
        for (double I : {1e-12, 1e6}) {
            FlatBatch scaled = batch;
            // Every coefficient of a length is a length; a coefficient of a
            // row of degree k in a length coordinate is a length per
            // displacement^k, with the displacement scaled by L too: L^(1-k).
            size_t offset = 0, m = 0;
            // m indexes the series. With 5 sources, series 15 to 29 are the dl vectors, which also
            // carry the current factor I.
            for (size_t e = 4; e < scaled.shapes.size(); ++e, ++m) {
                const bool dl = m >= 15 && m < 30;
                for (int32_t t = 0; t < scaled.shapes[e]; ++t, ++offset) {
                    int k = 0;
                    for (int v = 0; v < 2; ++v) k += scaled.exponents[offset * 2 + v];
                    // A row of degree k scales by L^(1-k): a constant by L, a linear row not at
                    // all, and a quadratic row by 1/L.
                    scaled.coeffs[offset] *= std::pow(L, 1 - k) * (dl ? I : 1.0);
                }
            }
            const std::vector<OwnedSeries> got = fields_of(run_truncated(scaled, 10));
            for (size_t s = 0; s < base.size(); ++s) {
                OwnedSeries expect(clone_zel_data(base[s].get()));
                for (size_t t = 0; t < expect->n_terms; ++t) {
                    // For example, with L = 1e3 and I = 1e6, a constant coefficient of the field
                    // scales by 1e6 / 1e3 = 1e3, and a degree-2 one by 1e6 / 1e9 = 1e-3.
                    expect->coeffs[t] *=
                        I / std::pow(L, static_cast<double>(degree_of(expect.get(), t)) + 1);
                }
                EXPECT_TRUE(agrees_below(got[s].get(), expect.get(), 10, 1e-12)) << L << " " << I;
                // The term count must match as well, so no row may be dropped at any scale, down
                // to I = 1e-12 with L = 1e3.
                EXPECT_EQ(got[s]->n_terms, expect->n_terms) << L << " " << I;
            }
        }
    }
}

// A poll function that records its calls and stops after `stop_after` calls.
struct PollLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t stop_after = SIZE_MAX;
    // The return value is true while fewer than stop_after calls have been made. The default
    // SIZE_MAX never stops; stop_after 1 stops at the first call.
    static bool poll(void* self, uint64_t done, uint64_t total) {
        PollLog& log = *static_cast<PollLog*>(self);
        log.calls.push_back({done, total});
        return log.calls.size() < log.stop_after;
    }
};

TEST(TruncatedKernel, PollsWithProgressAndStopsWhenAsked) {
    SeriesGenerator gen(35);
    const FlatBatch batch = random_batch(gen, 3, 200, 4, true);
    auto run = [&](PollLog& log) {
        return zel_testing::run_kernel(
            [&](const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re,
                complex_t** rc, int32_t** rs, size_t* total) {
                // Order 15 with the recording poll and the log as its context.
                biot_savart_truncated_c(e, c, s, re, rc, rs, total, 15, &PollLog::poll, &log);
            },
            batch);
    };
    PollLog log;
    run(log);
    ASSERT_FALSE(log.calls.empty());
    // The final call reports 800 of 800, which equals 200 sources times 4 field points.
    EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{800}, uint64_t{800}));
    // The done counts never decrease from one call to the next.
    for (size_t k = 1; k < log.calls.size(); ++k)
        EXPECT_LE(log.calls[k - 1].first, log.calls[k].first);

    PollLog stop;
    stop.stop_after = 1;
    // A false return from the poll makes the kernel throw zel_stopped, and the poll must not be
    // called again after that.
    EXPECT_THROW(run(stop), zel_stopped);
    EXPECT_EQ(stop.calls.size(), 1u);
}

TEST(TruncatedKernel, RefusesBadOrdersExponentsAndCoincidentPoints) {
    SeriesGenerator gen(36);
    FlatBatch batch = random_batch(gen, 1, 2, 2, true);
    // Returns the text of the std::invalid_argument thrown, or "no exception"; any other exception
    // type escapes to the test.
    auto message = [](const FlatBatch& b, int order) -> std::string {
        try {
            run_truncated(b, order);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message(batch, -3), "biot_savart_truncated_c: order is -3, must not be negative");
    FlatBatch negative = batch;
    negative.exponents[negative.exponents.size() - 1] = -2;  // the last term: field point 1, z
    EXPECT_NE(message(negative, 4).find("field point 1, component z, term"), std::string::npos)
        << message(negative, 4);
    // One source at (0.5, 0.25, 0) with dl = (1, 0, 0), and the field point
    // on it; a zero coordinate has no term.
    FlatBatch coincident;
    // The header is 1 source, 1 source, 1 field point and dimension 1. The nine counts are source
    // x, y, z = 1, 1, 0; dl = 1, 0, 0; and field x, y, z = 1, 1, 0.
    coincident.shapes = {1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0};
    // Five terms in one variable, each with exponent 0: every term is a constant.
    coincident.exponents = {0, 0, 0, 0, 0};
    // Source (0.5, 0.25), dl x = 1, and field point (0.5, 0.25), so r is exactly zero.
    coincident.coeffs = {0.5, 0.25, 1.0, 0.5, 0.25};
    EXPECT_EQ(message(coincident, 3),
              "biot_savart_truncated_c: field point 0 lies on source point 0: r . r has a zero "
              "constant term");
}

}  // namespace
