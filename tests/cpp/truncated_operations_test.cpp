// Tests of the truncated product and power: against the untruncated
// operations with the rows above the order dropped, their paths against each
// other, identities of powers, the 16-lane power recurrence against the
// one-series recurrence on every vector unit, the absence of any threshold,
// the refused inputs.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "series_support.h"
#include "series_testing.h"
#include "truncated/degree_box.h"
#include "truncated/dense_ops.h"
#include "truncated/lead_groups.h"
#include "truncated/power_lanes.h"
#include "truncated/run_products.h"
#include "truncated/truncated.h"
#include "truncated_testing.h"

namespace {

using zel_testing::agrees_below;
using zel_testing::degree_of;
using zel_testing::lane_units;
using zel_testing::random_series;
using zel_testing::RandomSpec;
using zel_testing::SeriesGenerator;
using zel_testing::with_constant;

// ---------------------------------------------------------------------------
// Products

TEST(TruncatedProduct, AgreesWithTheUntruncatedProductBelowTheOrder) {
    // Each trial draws 1 to 4 variables, an order of 0 to 20, a top exponent and whether both
    // operands are real. The truncated product must agree with the whole product on every row up
    // to the order.
    SeriesGenerator gen(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        const int top = static_cast<int>(gen.uniform(1, 8));
        const bool real = gen.uniform(0, 1) == 0;
        const OwnedSeries a = random_series(gen, d, gen.uniform(1, 40), top, real);
        const OwnedSeries b = random_series(gen, d, gen.uniform(1, 40), top, real);
        const OwnedSeries full(zel_multiply(a.get(), b.get()));
        const OwnedSeries cut(zel_multiply_truncated(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(cut.get(), full.get(), order, 1e-13))
            << "trial " << trial << " d=" << d << " order=" << order;
        // Real operands must give imaginary parts that are exactly zero, not merely small, so no
        // step may bring in rounding from an imaginary part.
        if (real) {
            for (size_t t = 0; t < cut->n_terms; ++t) ASSERT_EQ(cut->coeffs[t].imag(), 0.0);
        }
    }
}

TEST(TruncatedProduct, SortedListsAgreeWithTheBox) {
    // The same operands through both paths; and operands whose rows span a
    // box far too large, which only the sorted lists can take.
    SeriesGenerator gen(12);
    // In the first loop both entry points see the same small operands, so the box path and the
    // sorted-list path are compared directly.
    for (int trial = 0; trial < 100; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        const OwnedSeries a = random_series(gen, d, gen.uniform(1, 30), 6, false);
        const OwnedSeries b = random_series(gen, d, gen.uniform(1, 30), 6, false);
        const OwnedSeries boxed(zel_multiply_truncated(a.get(), b.get(), order));
        const OwnedSeries sorted(multiply_truncated_sorted(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(boxed.get(), sorted.get(), order, 1e-14)) << "trial " << trial;
    }
    // With exponents up to 300 in four variables, zel_multiply_truncated has to choose the sorted
    // lists itself; its result is checked against the whole product rather than against the other
    // path.
    for (int trial = 0; trial < 20; ++trial) {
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
    // Rows are enumerated like an odometer, the last variable turning fastest, and only those of
    // total degree at most `degree` are kept. For example, bound {1, 2} and degree 2 visit (0,0),
    // (0,1), (0,2), (1,0), (1,1), (1,2), drop (1,2) of degree 3, and keep 5 rows in lexicographic
    // order.
    const int d = static_cast<int>(bound.size());
    std::vector<int32_t> rows;
    std::vector<int32_t> row(bound.size(), 0);
    for (;;) {
        int g = 0;
        for (int e : row) g += e;
        // Rows above the degree are skipped but still counted through, so the odometer visits
        // every point of the box.
        if (g <= degree) rows.insert(rows.end(), row.begin(), row.end());
        // Increase the rightmost exponent that is below its bound and reset the ones after it to
        // zero; once every exponent has wrapped back to zero, k ends at -1 and the enumeration is
        // complete.
        int k = d - 1;
        for (; k >= 0; --k) {
            if (row[static_cast<size_t>(k)] < bound[static_cast<size_t>(k)]) {
                ++row[static_cast<size_t>(k)];
                break;
            }
            row[static_cast<size_t>(k)] = 0;
        }
        if (k < 0) break;
    }
    // rows holds d exponents per kept row, back to back, so dividing by the dimension gives the
    // term count.
    const size_t n = rows.size() / bound.size();
    OwnedSeries s(create_zel_data(d, n));
    // The flat exponent array is copied in enumeration order, so the series is stored with its
    // first variable most significant.
    std::copy(rows.begin(), rows.end(), s->exponents);
    for (size_t t = 0; t < n; ++t) {
        s->coeffs[t] = complex_t(gen.uniform_real(-1, 1), real ? 0.0 : gen.uniform_real(-1, 1));
    }
    return s;
}

TEST(TruncatedProduct, DenseOperandsAgreeWithTheSortedLists) {
    // Dense operands take the convolution of runs (padded runs for runs of
    // 2 to 32 rows), with bounds per variable below the order at times.
    SeriesGenerator gen(13);
    for (int trial = 0; trial < 60; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        // The order is capped by dimension because a dense operand holds C(order + d, d) rows.
        // That is 496 rows for d = 2 at order 30, 1771 for d = 3 at order 20 and 2380 for d = 4 at
        // order 13.
        const int order = static_cast<int>(gen.uniform(0, d <= 2 ? 30 : d == 3 ? 20 : 13));
        std::vector<int> bound_a(static_cast<size_t>(d)), bound_b(static_cast<size_t>(d));
        for (int k = 0; k < d; ++k) {
            // Now and then a variable's bound is drawn below the order, so the operands fill only
            // part of the box in that variable.
            bound_a[static_cast<size_t>(k)] =
                gen.uniform(0, 3) == 0 ? static_cast<int>(gen.uniform(0, order)) : order;
            bound_b[static_cast<size_t>(k)] =
                gen.uniform(0, 3) == 0 ? static_cast<int>(gen.uniform(0, order)) : order;
        }
        const bool real = trial % 2 == 0;
        const OwnedSeries a = dense_series(gen, bound_a, order, real);
        // b's total degree is drawn separately and may stay below the order, so the two operands
        // differ in shape as well as in bounds.
        const OwnedSeries b =
            dense_series(gen, bound_b, static_cast<int>(gen.uniform(0, order)), real);
        const OwnedSeries boxed(zel_multiply_truncated(a.get(), b.get(), order));
        const OwnedSeries sorted(multiply_truncated_sorted(a.get(), b.get(), order));
        ASSERT_TRUE(agrees_below(boxed.get(), sorted.get(), order, 1e-13))
            << "trial " << trial << " d=" << d << " order=" << order;
    }
}

TEST(TruncatedProduct, OperandsWithEveryRowOfTheOrderAgreeWithTheSortedLists) {
    // Operands whose rows are every row of degree at most the order, in term
    // order, are read rank by rank; one row changed, or the same count of
    // other rows, must not be.
    enum Variant { whole, square, complex, zeros, row_above, other_rows };
    SeriesGenerator gen(15);
    for (int trial = 0; trial < 48; ++trial) {
        const Variant variant = static_cast<Variant>(trial % 6);
        const int d = static_cast<int>(gen.uniform(1, 4));
        // The order starts at 1, so the last row (order, 0, ..) is never the constant row and can
        // be pushed above the order in the row_above variant.
        const int order = static_cast<int>(gen.uniform(1, d <= 2 ? 30 : d == 3 ? 16 : 9));
        const std::vector<int> bound(static_cast<size_t>(d), order);
        OwnedSeries a = dense_series(gen, bound, order, variant != complex);
        OwnedSeries b = dense_series(gen, bound, order, variant != complex);
        // Index of the first exponent of the last row, which is (order, 0, .., 0) because
        // dense_series lists rows with the first variable most significant.
        const size_t last = (a->n_terms - 1) * static_cast<size_t>(d);
        if (variant == zeros) {
            // Every row with a positive first exponent is zero in a, so
            // most of the product is zero.
            for (size_t t = 0; t < a->n_terms; ++t) {
                // Zeroed rows stay in a as stored terms with exact zero coefficients, so the paths
                // must treat stored zeros alike.
                if (a->exponents[t * static_cast<size_t>(d)] > 0) a->coeffs[t] = 0.0;
            }
        } else if (variant == row_above) {
            ++b->exponents[last];  // (order, 0, ..) becomes (order + 1, 0, ..)
        } else if (variant == other_rows) {
            // As many rows as the box has, the first of degree order + 1.
            for (size_t t = 0; t < a->n_terms; ++t) ++a->exponents[t * static_cast<size_t>(d)];
        }
        // In the square variant the same pointer is passed as both operands.
        const ZelDataC* right = variant == square ? a.get() : b.get();
        const OwnedSeries boxed(zel_multiply_truncated(a.get(), right, order));
        const OwnedSeries sorted(multiply_truncated_sorted(a.get(), right, order));
        ASSERT_TRUE(agrees_below(boxed.get(), sorted.get(), order, 1e-13))
            << "trial " << trial << " d=" << d << " order=" << order;
        // Equal term counts mean both paths keep the same set of rows, which agrees_below alone
        // would not prove.
        ASSERT_EQ(boxed->n_terms, sorted->n_terms) << "trial " << trial;
    }
}

TEST(TruncatedProduct, PaddedRunsAgreeOnEveryVectorUnit) {
    // Every unit gives the same bits, but for the real sums on AVX-512,
    // which fuse their multiply-adds and add them in another order: those
    // agree to rounding. Orders up to 31 reach runs of one to four vectors.
    SeriesGenerator gen(14);
    for (int trial = 0; trial < 20; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 3));
        // The first five trials may use orders from 1; the rest start at 11 so that runs span
        // several vectors.
        const int order = static_cast<int>(gen.uniform(trial < 5 ? 1 : 11, 31));
        // The box has extent `order` in each variable and a total-degree cap of `order`, and both
        // operands use its own runs for the plan.
        const DegreeBox box(std::vector<int>(static_cast<size_t>(d), order), order);
        const PaddedPlan plan(box, box.runs(), box.runs());
        const RuntimeDimension whole{static_cast<size_t>(d)};
        AlignedDoubles a[2], b[2];
        // Each operand has two parts. Part 0 and part 1 are passed in the same places as c_re and
        // c_im, and assign_zeros leaves every padding slot at zero.
        for (int part = 0; part < 2; ++part) {
            a[part].assign_zeros(plan.a_size());
            b[part].assign_zeros(plan.b_size());
            for (size_t r = 0; r < box.ranks(); ++r) {
                // Only slots that belong to a row of the box get a value, reached through the
                // plan's index for that row.
                a[part][plan.a_index(box.row_of_rank(r), whole)] = gen.uniform_real(-1, 1);
                b[part][plan.b_index(box.row_of_rank(r), whole)] = gen.uniform_real(-1, 1);
            }
        }
        for (bool complex : {false, true}) {
            std::vector<double> first_re, first_im;
            // The first unit listed gives the reference; every later unit is compared with it.
            for (const auto& [unit, name] : lane_units()) {
                std::vector<double> c_re(plan.c_size(), 0.0), c_im(plan.c_size(), 0.0);
                sum_padded_runs_on(unit, complex, plan, a[0].data(), a[1].data(), b[0].data(),
                                   b[1].data(), c_re.data(), c_im.data());
                if (first_re.empty()) {
                    first_re = c_re;
                    first_im = c_im;
                    continue;
                }
                // Only real sums on AVX-512 are compared to a tolerance; every other combination
                // must match the reference exactly.
                const bool fused = !complex && unit == VectorUnit::avx512;
                for (size_t r = 0; r < box.ranks(); ++r) {
                    if (fused) {
                        // Each row sums at most C(order + 2d, 2d) products of
                        // numbers of magnitude below 1.
                        ASSERT_NEAR(c_re[r], first_re[r], 1e-12) << name << " rank " << r;
                        continue;
                    }
                    // memcmp compares bit patterns, so a -0.0 against a 0.0 or differing NaN bits
                    // count as a mismatch where == would not.
                    ASSERT_EQ(0, std::memcmp(&c_re[r], &first_re[r], sizeof(double))) << name;
                    // In real mode the imaginary output is not compared.
                    if (!complex) continue;
                    ASSERT_EQ(0, std::memcmp(&c_im[r], &first_im[r], sizeof(double))) << name;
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
    // The unscaled product at order 6 is the reference for both scales.
    const OwnedSeries base(zel_multiply_truncated(a.get(), b.get(), 6));
    // f * f is 1e-300 or 1e300, both inside the range of double, so dividing each result
    // coefficient by it brings the scaled product back to the reference's scale.
    for (double f : {1e-150, 1e150}) {
        OwnedSeries as(clone_zel_data(a.get())), bs(clone_zel_data(b.get()));
        for (size_t t = 0; t < as->n_terms; ++t) as->coeffs[t] *= f;
        for (size_t t = 0; t < bs->n_terms; ++t) bs->coeffs[t] *= f;
        OwnedSeries scaled(zel_multiply_truncated(as.get(), bs.get(), 6));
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
    // At order 1 the x^2 row lies above the order and the x row cancels, leaving only the constant
    // 1.
    const OwnedSeries cut(zel_multiply_truncated(a.get(), b.get(), 1));
    const OwnedSeries one = zel_testing::series_of(1, {{{0}, 1.0}});
    EXPECT_TRUE(zel_testing::same_series(cut.get(), one.get()));
}

TEST(TruncatedProduct, RepeatedRowsOfAnOperandAddUp) {
    // A sparse operand (the term-list path) whose rows repeat, in runs long
    // enough for vector loops: each copy adds its products.
    std::vector<zel_testing::TermSpec> repeated, merged;
    // The exponents e are 0, 9, 18, 27, 36 and 45. Each is stored three times with coefficients 1,
    // 2 and 3, which add up to the 6.0 of the merged operand.
    for (int32_t e = 0; e < 50; e += 9) {
        for (int copy = 0; copy < 3; ++copy) repeated.push_back({{e, 0, 0}, 1.0 + copy});
        merged.push_back({{e, 0, 0}, 6.0});
    }
    const OwnedSeries a = zel_testing::series_of(3, {{{0, 0, 0}, 2.0}, {{0, 3, 1}, -1.5}});
    const OwnedSeries b = zel_testing::series_of(3, repeated);
    const OwnedSeries b_merged = zel_testing::series_of(3, merged);
    // a's rows have degrees 0 and 4, and b's go up to 45, so every product row has degree at most
    // 49 and order 50 drops nothing; the two products must match exactly.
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
    // Only the rows x^2 and x^5 of the NaN term's products may appear. A third row would mean the
    // NaN had reached a slot with no pair behind it.
    const OwnedSeries p(zel_multiply_truncated(a.get(), b.get(), 8));
    ASSERT_EQ(p->n_terms, 2u);
    EXPECT_EQ(zel_testing::row_of(p.get(), 0), std::vector<int32_t>{2});
    EXPECT_EQ(zel_testing::row_of(p.get(), 1), std::vector<int32_t>{5});
    const OwnedSeries c = zel_testing::series_of(1, {{{0}, inf}, {{2}, inf}});
    // Squaring inf (1 + x^2) pairs rows of degree 0 and 2 into rows 0, 2 and 4, all within order
    // 6, so exactly three terms must come out, at exponent 2t.
    const OwnedSeries square(zel_power_truncated(c.get(), 2.0, 6));
    ASSERT_EQ(square->n_terms, 3u);
    for (size_t t = 0; t < 3; ++t)
        EXPECT_EQ(zel_testing::row_of(square.get(), t)[0], 2 * static_cast<int>(t));
}

// Return whether whole products and powers at order INT_MAX of short
// polynomials give their untruncated results; under an address-space limit
// of 1 GiB where the build allows one (64-bit, no AddressSanitizer, whose
// shadow memory needs more).
bool largest_order_gives_whole_results() {
#if SIZE_MAX > UINT32_MAX && !defined(__SANITIZE_ADDRESS__)
    // 1 << 30 bytes is 1 GiB, set as both the soft and the hard limit on address space.
    const rlim_t gib = rlim_t{1} << 30;
    const struct rlimit limit = {gib, gib};
    // If the limit cannot be set, the function reports failure instead of running without it.
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
#endif
    SeriesGenerator gen(21);
    for (int trial = 0; trial < 10; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 3));
        const OwnedSeries a = random_series(gen, d, 12, 3, trial % 2 == 0);
        const OwnedSeries b = random_series(gen, d, 12, 3, false);
        // INT_MAX is the largest order an int can hold, and it lies above every degree these short
        // operands reach, so truncation must drop nothing.
        const OwnedSeries truncated(zel_multiply_truncated(a.get(), b.get(), INT_MAX));
        const OwnedSeries whole(zel_multiply(a.get(), b.get()));
        // The whole cube is built as (a a) a, to be compared with the truncated power at exponent
        // 3.0.
        const OwnedSeries cube(zel_power_truncated(a.get(), 3.0, INT_MAX));
        const OwnedSeries square(zel_multiply(a.get(), a.get()));
        const OwnedSeries whole_cube(zel_multiply(square.get(), a.get()));
        // The cube is allowed a looser tolerance, 1e-12, since it passes through two products.
        if (!agrees_below(truncated.get(), whole.get(), INT_MAX, 1e-13) ||
            !agrees_below(cube.get(), whole_cube.get(), INT_MAX, 1e-12)) {
            return false;
        }
    }
    return true;
}

// EXPECT_EXIT runs the statement in a child process, so the lowered address-space limit never
// reaches the rest of the test run. std::_Exit ends the child with code 0 exactly when every trial
// agreed.
TEST(TruncatedProduct, LargestOrderCostsWhatTheOperandsNeed) {
    // What the product allocates follows the operands' degrees, not the
    // order: at INT_MAX it once asked for 16 GiB per operand.
    EXPECT_EXIT(std::_Exit(largest_order_gives_whole_results() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST(TruncatedProduct, EmptyOperandsConstantsAndTermOrderAbove255) {
    const OwnedSeries empty(create_zel_data(2, 0));
    const OwnedSeries a = zel_testing::series_of(2, {{{0, 0}, 1.0}, {{300, 1}, 2.0}});
    // A product with an empty operand has no terms.
    const OwnedSeries p(zel_multiply_truncated(a.get(), empty.get(), 10));
    EXPECT_EQ(p->n_terms, 0u);
    // Series without variables: one term each and no exponent array.
    OwnedSeries two(create_zel_data(0, 1)), three(create_zel_data(0, 1));
    two->coeffs[0] = 2.0;
    three->coeffs[0] = complex_t(3.0, 1.0);
    const OwnedSeries six(zel_multiply_truncated(two.get(), three.get(), 4));
    ASSERT_EQ(six->n_terms, 1u);
    // A series with no variables is a single number, so the product is (2)(3 + i) = 6 + 2i.
    EXPECT_EQ(six->coeffs[0], complex_t(6.0, 2.0));
    // Exponents above 255 leave the lexicographic order of the box behind:
    // the result must still be in term order.
    const OwnedSeries b =
        zel_testing::series_of(2, {{{0, 0}, 1.0}, {{1, 256}, 1.0}, {{256, 0}, 1.0}});
    // Rows such as (300, 1) times (256, 0) give (556, 1) of degree 557, and every product row
    // stays below order 700. With a tolerance of 0.0 the truncated product must equal the whole
    // product exactly.
    const OwnedSeries ab(zel_multiply_truncated(a.get(), b.get(), 700));
    const OwnedSeries full(zel_multiply(a.get(), b.get()));
    EXPECT_TRUE(agrees_below(ab.get(), full.get(), 700, 0.0));
}

// ---------------------------------------------------------------------------
// Powers

TEST(TruncatedPower, WholePowersAgreeWithRepeatedProducts) {
    SeriesGenerator gen(21);
    for (int trial = 0; trial < 120; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        // Whole exponents from 0 to 5; with no constant term, zel_power_truncated accepts only
        // such nonnegative whole powers.
        const int p = static_cast<int>(gen.uniform(0, 5));
        OwnedSeries a = random_series(gen, d, gen.uniform(1, 8), 3, gen.uniform(0, 1) == 0);
        // with_constant replaces the constant term, here by zero, so the power has to start from a
        // series with no constant.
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
        // The order stays at or below 15, within the range the existing comment says the binomial
        // expansion is exact.
        const int order = static_cast<int>(gen.uniform(0, 15));
        const OwnedSeries x = random_series(gen, d, gen.uniform(1, 6), 2, gen.uniform(0, 1) == 0);
        // The constant is real and between 2 and 4, so the inverse square root stays away from
        // zero and the branch cut.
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
        // Real trials take a positive real constant. Complex trials take any complex constant,
        // which exercises the principal branch.
        const complex_t c = real ? complex_t(gen.uniform_real(0.5, 2), 0.0)
                                 : complex_t(gen.uniform_real(-2, 2), gen.uniform_real(-2, 2));
        const OwnedSeries a = with_constant(x.get(), c);
        const OwnedSeries ap(zel_power_truncated(a.get(), p, order));
        const OwnedSeries aq(zel_power_truncated(a.get(), q, order));
        const OwnedSeries apq(zel_power_truncated(a.get(), p + q, order));
        // (a^p)(a^q) must match a^(p+q) truncated at the same order; the tolerance is 1e-9 because
        // each side has gone through a power.
        const OwnedSeries product(zel_multiply_truncated(ap.get(), aq.get(), order));
        ASSERT_TRUE(agrees_below(product.get(), apq.get(), order, 1e-9)) << "trial " << trial;
        const OwnedSeries back(zel_power_truncated(ap.get(), 1.0 / p, order));
        // The round trip (a^p)^(1/p) is checked only for a positive real constant. With a complex
        // constant the principal branch need not lead back to a; for instance (-1)^2 = 1 and
        // 1^(1/2) = 1.
        if (real) {
            ASSERT_TRUE(agrees_below(back.get(), a.get(), order, 1e-9)) << "trial " << trial;
        }

        // The sorted-list recurrence gives the same power.
        OwnedSeries v(clone_zel_data(a.get()));
        std::vector<zel_testing::TermSpec> terms;
        // v collects a's terms of positive degree divided by c, so that a = c (1 + v) is the form
        // power_truncated_sorted takes, with principal_power(c, p) as c^p.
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
    // Order 2 keeps the constant, x and x^2 terms. The square root of -4 must come out as +2i, the
    // principal value.
    const OwnedSeries r(zel_power_truncated(a.get(), 0.5, 2));
    ASSERT_EQ(r->n_terms, 3u);
    EXPECT_NEAR(std::abs(r->coeffs[0] - complex_t(0, 2)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(r->coeffs[1] - complex_t(0, -0.25)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(r->coeffs[2] - complex_t(0, -1.0 / 64)), 0.0, 1e-15);
    // (1 + x)^(-3/2) to order 20 in one variable: binomial coefficients.
    const OwnedSeries b = zel_testing::series_of(1, {{{0}, 1.0}, {{1}, 1.0}});
    const OwnedSeries s(zel_power_truncated(b.get(), -1.5, 20));
    ASSERT_EQ(s->n_terms, 21u);
    // binomial walks C(-3/2, n) through C(a, n+1) = C(a, n) (a - n) / (n + 1): 1, then -1.5, then
    // (-1.5)(-2.5)/2 = 1.875, and so on. Each coefficient is checked to a relative tolerance.
    double binomial = 1.0;
    for (int n = 0; n <= 20; ++n) {
        EXPECT_NEAR(s->coeffs[n].real(), binomial, 1e-13 * std::abs(binomial)) << n;
        binomial *= (-1.5 - n) / (n + 1);
    }
}

TEST(TruncatedPower, WholePowersWithoutAConstantTerm) {
    const OwnedSeries x = zel_testing::series_of(2, {{{0, 1}, 1.0}, {{1, 0}, 2.0}});
    // x has degree 1 in every term, so its cube has degree exactly 3 and is whole at order 3 but
    // entirely dropped at order 2.
    const OwnedSeries cube(zel_power_truncated(x.get(), 3.0, 3));
    const OwnedSeries full(zel_power(x.get(), 3.0));
    EXPECT_TRUE(zel_testing::near_series(cube.get(), full.get(), 1e-15));
    const OwnedSeries cut(zel_power_truncated(x.get(), 3.0, 2));
    EXPECT_EQ(cut->n_terms, 0u);
    const OwnedSeries empty(create_zel_data(2, 0));
    // Any series to the power 0 is the constant 1, even the empty series.
    const OwnedSeries one(zel_power_truncated(empty.get(), 0.0, 4));
    ASSERT_EQ(one->n_terms, 1u);
    EXPECT_EQ(one->coeffs[0], complex_t(1.0, 0.0));
}

TEST(TruncatedPower, LanesGiveTheBitsOfOneSeriesOnEveryVectorUnit) {
    // Random series x with the same rows in every lane (degrees 1 to 3,
    // random slots of the box), coefficients per lane, some lanes unused.
    if (best_vector_unit() != VectorUnit::avx512) {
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
        // Rank 0 is skipped, and so the constant row is not among v's rows, which means g0 alone
        // supplies the constant. At most 12 rows of degree 1 to 3 are taken at random.
        for (size_t r = 1; r < box.ranks() && v.size() < 12; ++r) {
            const int32_t* row = box.row_of_rank(r);
            int degree = 0;
            for (int k = 0; k < d; ++k) degree += row[k];
            if (degree <= 3 && gen.uniform(0, 2) == 0)
                v.push_back({box.slot_of_rank(r), degree, {}});
        }
        // Lanes from `used` on keep a zero constant and zero coefficients. They are still
        // compared, since memcmp covers every lane.
        const size_t used = static_cast<size_t>(gen.uniform(1, power_lanes));
        // Coefficients are laid out term by term with one entry per lane, so lane l of term t sits
        // at t * power_lanes + l.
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
        const double p = trial % 3 == 0 ? -1.5 : gen.uniform_real(-3.0, 3.0);
        // Each lane alone through the recurrence on one series.
        std::vector<double> one_re(n * power_lanes), one_im(n * power_lanes);
        LeadMoves moves;
        for (size_t l = 0; l < power_lanes; ++l) {
            // Each lane is copied into its own BoxTerm list and run through power_groups alone.
            // Its output is interleaved into one_re and one_im at q * power_lanes + l, the layout
            // power_lanes_on writes.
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
                // In real mode the reference imaginary part is set to zero, to be compared with
                // the lane output after that output's imaginary part is cleared.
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
                // Lanes are summed in ascending order with a separate multiply and add. Bitwise
                // equality then asks lane_sums_on for the same sequence of roundings.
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
            // Outputs start at -1.0, so any entry power_lanes_on leaves unwritten shows up as a
            // mismatch.
            std::vector<double> re(n * power_lanes, -1.0), im(n * power_lanes, -1.0);
            power_lanes_on(unit, complex, groups, moves, g0, v.data(), coeffs.data(), v.size(), p,
                           re.data(), im.data());
            if (!complex) std::fill(im.begin(), im.end(), 0.0);
            ASSERT_EQ(0, std::memcmp(re.data(), one_re.data(), re.size() * sizeof(double)))
                << name << " trial " << trial << " d=" << d << " order=" << order;
            ASSERT_EQ(0, std::memcmp(im.data(), one_im.data(), im.size() * sizeof(double)))
                << name << " trial " << trial;
            // s_im starts at 0.0 because in real mode the reference imaginary sums are all zero.
            std::vector<double> s_re(n * 8, -1.0), s_im(n * 8, 0.0);
            lane_sums_on(unit, complex, n, re.data(), im.data(), used, weights.data(), s_re.data(),
                         s_im.data());
            ASSERT_EQ(0, std::memcmp(s_re.data(), sum_re.data(), s_re.size() * sizeof(double)))
                << name << " sums, trial " << trial;
            ASSERT_EQ(0, std::memcmp(s_im.data(), sum_im.data(), s_im.size() * sizeof(double)))
                << name << " sums, trial " << trial;
            // Added to what out holds: out + the sum, each part once rounded.
            std::vector<double> a_re(n * 8), a_im(n * 8), want_re(n * 8), want_im(n * 8);
            for (size_t q = 0; q < n * 8; ++q) {
                // The outputs start from nonzero values (sines and cosines of 1 + q) so that
                // accumulate mode must really add to them.
                a_re[q] = std::sin(1.0 + static_cast<double>(q));
                a_im[q] = complex ? std::cos(1.0 + static_cast<double>(q)) : 0.0;
                want_re[q] = a_re[q] + sum_re[q];
                want_im[q] = a_im[q] + sum_im[q];
            }
            lane_sums_on(unit, complex, n, re.data(), im.data(), used, weights.data(), a_re.data(),
                         a_im.data(), true);
            ASSERT_EQ(0, std::memcmp(a_re.data(), want_re.data(), a_re.size() * sizeof(double)))
                << name << " added sums, trial " << trial;
            ASSERT_EQ(0, std::memcmp(a_im.data(), want_im.data(), a_im.size() * sizeof(double)))
                << name << " added sums, trial " << trial;
        }
    }
}

// Lanes one lane over: lane l + 1 of x, the last lane from lane 0 of next,
// at every position, on every vector unit.
TEST(TruncatedPower, ShiftedLanesTakeTheNextLaneOnEveryVectorUnit) {
    // Lengths of 1, 3 and 40 positions cover a single position and longer runs.
    for (size_t n : {size_t{1}, size_t{3}, size_t{40}}) {
        std::vector<double> x((n + 1) * power_lanes), next(n * power_lanes);
        // x holds positive values and next negative ones, all distinct, so a value read from the
        // wrong array or lane cannot match by chance.
        for (size_t q = 0; q < x.size(); ++q) x[q] = 1.0 + static_cast<double>(q);
        for (size_t q = 0; q < next.size(); ++q) next[q] = -1.0 - static_cast<double>(q);
        for (const auto& [unit, name] : lane_units()) {
            std::vector<double> out(n * power_lanes, 0.0);
            shift_lanes_on(unit, n, x.data(), next.data(), out.data());
            for (size_t q = 0; q < n; ++q) {
                for (size_t l = 0; l < power_lanes; ++l) {
                    const double want =
                        l + 1 < power_lanes ? x[q * power_lanes + l + 1] : next[q * power_lanes];
                    ASSERT_EQ(out[q * power_lanes + l], want) << name << " position " << q;
                }
            }
        }
    }
}

// The dense lane quotient h / y against the recurrence of each lane alone in
// long double, in boxes of 1 to 4 variables with random extents: the same
// bits on every vector unit, and each lane's bits whatever the other lanes
// hold.
TEST(TruncatedQuotient, DenseLanesAgreeWithEachLaneAloneOnEveryVectorUnit) {
    SeriesGenerator gen(43);
    for (int trial = 0; trial < 30; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        // Orders stay up to 10 except in the last five trials with at most three variables, which
        // go up to 15.
        const int order = static_cast<int>(gen.uniform(0, trial < 25 || d > 3 ? 10 : 15));
        std::vector<int> top(static_cast<size_t>(d));
        for (int& e : top)
            e = trial % 3 == 0 ? order : static_cast<int>(gen.uniform(order / 2, order));
        // With four variables the first extent is capped at 4 to bound the size of the box.
        if (d > 3) top[0] = std::min(top[0], 4);
        const DegreeBox box(top, order);
        const LeadGroups groups(box);
        const LanePositions layout(groups);
        ASSERT_FALSE(layout.quotient_program.empty());
        // constant is the position of slot 0, the constant row, which every lane divides by.
        const size_t n = groups.positions(),
                     constant = static_cast<size_t>(layout.position_of_slot[0]);
        auto fill = [&](std::vector<double>& y, std::vector<double>& h) {
            // Non-constant entries of y lie in [-0.5, 0.5] and each lane's constant in [1, 2], so
            // every division is by a number of size at least 1.
            for (double& c : y) c = gen.uniform_real(-0.5, 0.5);
            for (double& c : h) c = gen.uniform_real(-1.0, 1.0);
            for (size_t l = 0; l < power_lanes; ++l)
                y[constant * power_lanes + l] = gen.uniform_real(1.0, 2.0);
        };
        std::vector<double> y(n * power_lanes), h(n * power_lanes);
        fill(y, h);
        // Each lane alone, rows in ascending slot order.
        const size_t dim = static_cast<size_t>(d);
        std::vector<uint32_t> rows(n);
        for (uint32_t q = 0; q < n; ++q) rows[q] = q;
        // Positions are sorted by ascending slot. For every row r other than the constant, the row
        // q - r has a smaller slot than q, so its value is already computed when q needs it.
        std::sort(rows.begin(), rows.end(),
                  [&](uint32_t a, uint32_t b) { return layout.slot[a] < layout.slot[b]; });
        std::vector<long double> exact(n * power_lanes);
        for (size_t l = 0; l < power_lanes; ++l) {
            for (uint32_t q : rows) {
                const int32_t* eq = &layout.exponents[q * dim];
                // exact[q] = (h[q] - sum of y[r] exact[q - r] over rows r below q other than the
                // constant) / y[constant], computed in long double.
                long double sum = h[q * power_lanes + l];
                for (uint32_t r : rows) {
                    const int32_t* er = &layout.exponents[r * dim];
                    bool below = r != constant;
                    // r counts only when each of its exponents is at most q's, that is, when q - r
                    // is a row of the box.
                    for (size_t k = 0; k < dim; ++k) below = below && er[k] <= eq[k];
                    if (!below) continue;
                    const size_t f = static_cast<size_t>(
                        layout.position_of_slot[layout.slot[q] - layout.slot[r]]);
                    sum -= static_cast<long double>(y[r * power_lanes + l]) *
                           exact[f * power_lanes + l];
                }
                exact[q * power_lanes + l] = sum / y[constant * power_lanes + l];
            }
        }
        long double scale = 0.0L;
        // The tolerance is relative to the largest value in the whole reference, not to each
        // entry.
        for (long double x : exact) scale = std::max(scale, std::fabs(x));
        std::vector<double> first;
        for (const auto& [unit, name] : lane_units()) {
            // dense_quotient_lanes_on works in place: out starts as h and ends as the quotient.
            std::vector<double> out = h;
            dense_quotient_lanes_on(unit, layout, y.data(), out.data());
            const std::string what = name + (" trial " + std::to_string(trial)) +
                                     " d=" + std::to_string(d) + " order=" + std::to_string(order);
            for (size_t q = 0; q < out.size(); ++q) {
                ASSERT_LE(std::fabs(out[q] - exact[q]), 1e-13L * scale) << what << " at " << q;
            }
            if (first.empty()) {
                first = out;
            } else {
                ASSERT_EQ(0, std::memcmp(out.data(), first.data(), out.size() * sizeof(double)))
                    << what;
            }
        }
        // One lane kept, the others new: the kept lane's bits do not change.
        const size_t kept = static_cast<size_t>(gen.uniform(0, power_lanes - 1));
        std::vector<double> y2(y.size()), h2(h.size());
        fill(y2, h2);
        for (size_t q = 0; q < n; ++q) {
            y2[q * power_lanes + kept] = y[q * power_lanes + kept];
            h2[q * power_lanes + kept] = h[q * power_lanes + kept];
        }
        // best_vector_unit is compared with first, which came from the first unit listed; that
        // comparison holds because all units were just shown to agree bit for bit.
        dense_quotient_lanes_on(best_vector_unit(), layout, y2.data(), h2.data());
        for (size_t q = 0; q < n; ++q) {
            // The kept lane must give the same bits whatever the other lanes hold.
            ASSERT_EQ(0, std::memcmp(&h2[q * power_lanes + kept], &first[q * power_lanes + kept],
                                     sizeof(double)))
                << "lane " << kept << " trial " << trial << " at " << q;
        }
    }
}

// ---------------------------------------------------------------------------
// Refused inputs

TEST(TruncatedErrors, EveryRefusedInputThrowsNamingTheFault) {
    const OwnedSeries ok = zel_testing::series_of(1, {{{0}, 1.0}, {{1}, 1.0}});
    const OwnedSeries negative = zel_testing::series_of(1, {{{-1}, 1.0}});
    const OwnedSeries two_d = zel_testing::series_of(2, {{{0, 0}, 1.0}});
    const OwnedSeries x_only = zel_testing::series_of(1, {{{1}, 1.0}});
    // A constant row stored with coefficient 0 must be refused just like a series with no constant
    // row.
    const OwnedSeries zero_constant = zel_testing::series_of(1, {{{0}, 0.0}, {{1}, 1.0}});
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // Each case gives a label, a call and a piece of text that the exception message must contain.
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
    // A call that throws nothing is recorded as a failure; an exception other than
    // std::invalid_argument leaves the loop and fails the test.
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

}  // namespace
