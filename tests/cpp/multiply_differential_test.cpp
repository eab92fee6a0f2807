// Random differential test of zel_multiply against the straightforward
// generate-sort-fold product: every accumulation path of the fast product
// (dense box read in order, dense box then sorted, hash table on packed
// positions, hash table on rows) on operands drawn to reach it, in dimensions
// 0 to 6, with unordered and repeated rows and special coefficients.
//
// Rows and their order must be identical. A coefficient formed from one or two
// products must be identical bit for bit; a longer run may be summed in
// another order, so it is compared up to rounding (infinities exactly). A NaN
// matches any NaN: which of two NaN addends propagates depends on their order,
// and the order of a run is the reference sort's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"
#include "reference_series.h"
#include "series_testing.h"

namespace {

using zel_testing::bits_of;
using zel_testing::SeriesGenerator;

// How the exponents of one operand are drawn.
enum class Rows {
    kSmall,     // 0..4: dense box, term order is position order
    kSigned,    // -3..3: dense box crossing the 0/-1 byte boundary, sorted
    kShifted,   // 120..136: dense box crossing the 255/256 boundary, sorted
    kSparse,    // 0..200000 on few terms: hash table on packed positions
    kWrapping,  // near both int32 limits: sums wrap, hash table on rows
    kMixed,     // any of the above per value
};

// How the coefficients of one operand are drawn.
enum class Values {
    kOrdinary,  // parts uniform in [-1, 1]
    kSpecial,   // also ±0, 1e-17, infinities, NaN
    kHuge,      // parts near ±1e200: products overflow to infinities and NaN
};

struct Case {
    const char* name;
    int min_dimension, max_dimension;
    Rows rows;
    Values values;
    int max_terms;
    int rounds;
    bool ordered = false;  // operands in term order, like terms combined
};

const Case kCases[] = {
    {"small", 0, 6, Rows::kSmall, Values::kOrdinary, 40, 300},
    {"small_special", 0, 6, Rows::kSmall, Values::kSpecial, 30, 300},
    {"small_huge", 1, 4, Rows::kSmall, Values::kHuge, 30, 100},
    {"signed", 1, 6, Rows::kSigned, Values::kOrdinary, 40, 200},
    {"signed_special", 1, 6, Rows::kSigned, Values::kSpecial, 30, 200},
    {"shifted", 1, 4, Rows::kShifted, Values::kOrdinary, 40, 200},
    {"sparse", 1, 6, Rows::kSparse, Values::kOrdinary, 40, 200},
    {"sparse_special", 1, 6, Rows::kSparse, Values::kSpecial, 30, 200},
    {"wrapping", 1, 6, Rows::kWrapping, Values::kOrdinary, 40, 200},
    {"wrapping_special", 1, 6, Rows::kWrapping, Values::kSpecial, 30, 200},
    {"mixed", 0, 6, Rows::kMixed, Values::kSpecial, 30, 300},
    // Ordered operands over a small box: long runs of consecutive positions.
    {"small_ordered", 1, 3, Rows::kSmall, Values::kOrdinary, 80, 200, true},
    {"signed_ordered", 1, 3, Rows::kSigned, Values::kOrdinary, 80, 100, true},
};

int32_t draw_exponent(SeriesGenerator& gen, Rows rows) {
    switch (rows) {
        case Rows::kSmall:
            return static_cast<int32_t>(gen.uniform(0, 4));
        case Rows::kSigned:
            return static_cast<int32_t>(gen.uniform(-3, 3));
        case Rows::kShifted:
            return static_cast<int32_t>(gen.uniform(120, 136));
        case Rows::kSparse:
            return static_cast<int32_t>(gen.uniform(0, 200000));
        case Rows::kWrapping:
            return static_cast<int32_t>(gen.uniform(0, 1) ? gen.uniform(INT32_MAX - 5, INT32_MAX)
                                                          : gen.uniform(INT32_MIN, INT32_MIN + 5));
        case Rows::kMixed:
            break;
    }
    return draw_exponent(gen, static_cast<Rows>(gen.uniform(0, 4)));
}

double draw_part(SeriesGenerator& gen, Values values) {
    if (values == Values::kHuge) return gen.uniform_real(-1.0, 1.0) * 1e200;
    return gen.part(values == Values::kSpecial ? zel_testing::Coeffs::kSpecial
                                               : zel_testing::Coeffs::kOrdinary);
}

// Return a random operand: unordered, rows repeated now and then (small
// alphabets repeat rows by themselves).
OwnedSeries draw_operand(SeriesGenerator& gen, int d, const Case& c) {
    const size_t n = static_cast<size_t>(gen.uniform(1, c.max_terms));
    OwnedSeries s(create_zel_data(d, n));
    for (size_t t = 0; t < n; ++t) {
        int32_t* row = s->exponents + t * d;
        if (t > 0 && gen.uniform(0, 4) == 0) {
            std::memcpy(row, s->exponents + gen.uniform(0, t - 1) * d, sizeof(int32_t) * d);
        } else {
            for (int k = 0; k < d; ++k) row[k] = draw_exponent(gen, c.rows);
        }
        const double re = draw_part(gen, c.values);
        s->coeffs[t] = complex_t(re, draw_part(gen, c.values));
    }
    return c.ordered ? zel_testing::make_ordered(s.get()) : std::move(s);
}

// The number of products that land on each result row, and the sum of their
// moduli (the scale of rounding in their sum), keyed by the row's bytes.
struct ProductRun {
    int count = 0;
    double scale = 0.0;
};

std::map<std::string, ProductRun> runs_of(const ZelDataC* a, const ZelDataC* b) {
    const int d = a->dimension;
    std::map<std::string, ProductRun> runs;
    std::vector<int32_t> row(d);
    for (size_t i = 0; i < a->n_terms; ++i) {
        for (size_t j = 0; j < b->n_terms; ++j) {
            for (int k = 0; k < d; ++k) {
                row[k] = static_cast<int32_t>(static_cast<uint32_t>(a->exponents[i * d + k]) +
                                              static_cast<uint32_t>(b->exponents[j * d + k]));
            }
            ProductRun& run =
                runs[std::string(reinterpret_cast<const char*>(row.data()), sizeof(int32_t) * d)];
            ++run.count;
            run.scale += std::abs(a->coeffs[i]) * std::abs(b->coeffs[j]);
        }
    }
    return runs;
}

// Succeed when part x of the fast product matches part y of the reference:
// identical bits for a run of one or two, otherwise both NaN, both the same
// infinity, or finite and within rounding of each other.
::testing::AssertionResult same_part(double x, double y, const ProductRun& run) {
    if ((std::isnan(x) && std::isnan(y)) ||
        (run.count <= 2 ? bits_of(x) == bits_of(y)
                        : x == y || (std::isfinite(x) && std::isfinite(y) &&
                                     std::fabs(x - y) <= 1e-13 * run.scale))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << x << " vs " << y << " (run of " << run.count << ")";
}

// Succeed when zel_multiply(a, b) has the reference product's rows in its
// order and its coefficients as same_part accepts them.
::testing::AssertionResult matches_reference(const ZelDataC* a, const ZelDataC* b) {
    const int d = a->dimension;
    OwnedSeries fast(zel_multiply(a, b));
    OwnedSeries ref(reference_multiply(a, b));
    ::testing::AssertionResult rows = zel_testing::same_rows(fast.get(), ref.get());
    if (!rows) return rows;
    const std::map<std::string, ProductRun> runs = runs_of(a, b);
    if (runs.size() != fast->n_terms) {
        return ::testing::AssertionFailure()
               << runs.size() << " rows reached, " << fast->n_terms << " terms";
    }
    for (size_t t = 0; t < fast->n_terms; ++t) {
        const ProductRun& run = runs.at(std::string(
            reinterpret_cast<const char*>(fast->exponents + t * d), sizeof(int32_t) * d));
        const double parts[2][2] = {{fast->coeffs[t].real(), ref->coeffs[t].real()},
                                    {fast->coeffs[t].imag(), ref->coeffs[t].imag()}};
        for (const auto& part : parts) {
            ::testing::AssertionResult same = same_part(part[0], part[1], run);
            if (!same) return same << " at term " << t;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(MultiplyDifferential, EveryPathMatchesTheStraightforwardProduct) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SeriesGenerator gen(std::hash<std::string>()(c.name) & 0xFFFF);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(round);
            const int d = static_cast<int>(gen.uniform(c.min_dimension, c.max_dimension));
            OwnedSeries a = draw_operand(gen, d, c);
            OwnedSeries b = gen.uniform(0, 5) == 0 ? OwnedSeries(clone_zel_data(a.get()))
                                                   : draw_operand(gen, d, c);
            ASSERT_TRUE(matches_reference(a.get(), b.get()));
        }
    }
}

// Return every row of total degree at most n in d variables, in term order,
// with random coefficients: a dense operand with long runs of consecutive rows.
OwnedSeries simplex(SeriesGenerator& gen, int d, int n) {
    std::vector<zel_testing::TermSpec> terms;
    std::vector<int32_t> row(d, 0);
    for (;;) {
        int degree = 0;
        for (int32_t e : row) degree += e;
        if (degree <= n)
            terms.push_back({row, complex_t(gen.uniform_real(-1, 1), gen.uniform_real(-1, 1))});
        int k = d - 1;  // next row in lexicographic order
        while (k >= 0 && row[k] == n) row[k--] = 0;
        if (k < 0) break;
        ++row[k];
    }
    return zel_testing::series_of(d, terms);
}

// Products whose exponents reach a dense box of many positions, against the
// reference: random operands, and dense ordered ones whose box is accumulated
// slab by slab (4 variables, degree 8: 495 terms, a box of 17^4 positions).
TEST(MultiplyDifferential, LargeDenseAndSparseProducts) {
    SeriesGenerator gen(7);
    for (Rows rows : {Rows::kSmall, Rows::kSigned, Rows::kSparse}) {
        SCOPED_TRACE(static_cast<int>(rows));
        const int d = 3;
        Case c{"large", d, d, rows, Values::kOrdinary, 400, 1};
        OwnedSeries a = draw_operand(gen, d, c);
        OwnedSeries b = draw_operand(gen, d, c);
        EXPECT_TRUE(matches_reference(a.get(), b.get()));
    }
    OwnedSeries a = simplex(gen, 4, 8), b = simplex(gen, 4, 8);
    EXPECT_TRUE(matches_reference(a.get(), b.get()));
    EXPECT_TRUE(matches_reference(a.get(), a.get()));
}

}  // namespace
