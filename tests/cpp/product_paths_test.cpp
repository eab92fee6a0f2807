// Differential test of the product paths against the straightforward
// generate-sort-fold product. Every path is called directly, on every operand
// draw where its precondition holds, and the chooser (zel_multiply) on every
// draw; each row of the table of draws names the path it is drawn to reach,
// and the test checks that the chooser takes that path for most of its draws.
// Dimensions 0 to 6, small, signed, shifted, sparse and wrapping exponents,
// unordered and repeated rows, ordered operands and dense simplices; zero,
// tiny, infinite, NaN and overflowing coefficients.
//
// Rows and their order must be identical. A coefficient formed from one or two
// products must be identical bit for bit; a longer run may be summed in
// another order, so it is compared up to rounding (infinities exactly). A NaN
// matches any NaN: which of two NaN addends propagates depends on their order,
// and the order of a run is the reference sort's own. The vector units of the
// runs kernels give the same bits as the scalar loop.
#include "product/product_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "c_backend.h"
#include "record/owned_series.h"
#include "reference_series.h"
#include "series_testing.h"

namespace {

using zel_testing::bits_of;
using zel_testing::Coeffs;
using zel_testing::Exponents;
using zel_testing::SeriesGenerator;

// How the operands of a row are drawn.
enum class Operands {
    unordered,  // rows drawn at random, some repeated, in no order
    ordered,    // the same, sorted into term order with like terms combined
    simplex,    // every row of total degree at most small_max, in term order
    embedded,   // unordered rows in 1 to 3 of the variables, every other variable
                // fixed at one value per operand (some fixed sums wrap)
};

struct Case {
    const char* name;
    ProductPathId path;  // the path the draws are made to reach
    int min_dimension, max_dimension;
    Exponents exponents;
    int32_t small_max;  // largest small exponent; the degree of a simplex
    Coeffs coeffs;
    int max_terms;
    int rounds;
    Operands operands = Operands::unordered;
};

using Path = ProductPathId;

const Case cases[] = {
    {"dimension 0", Path::single_row, 0, 0, Exponents::small, 4, Coeffs::special, 30, 100},
    {"one row", Path::single_row, 1, 4, Exponents::small, 0, Coeffs::ordinary, 30, 100},
    {"small unordered", Path::dense_pairs, 1, 3, Exponents::small, 4, Coeffs::ordinary, 40, 200},
    {"small special", Path::dense_pairs, 1, 3, Exponents::small, 4, Coeffs::special, 30, 200},
    {"small huge", Path::dense_pairs, 1, 4, Exponents::small, 4, Coeffs::huge, 30, 100},
    {"signed special", Path::dense_pairs, 1, 3, Exponents::signed_small, 0, Coeffs::special, 30,
     200},
    {"small ordered", Path::dense_runs, 1, 3, Exponents::small, 4, Coeffs::ordinary, 80, 200,
     Operands::ordered},
    {"signed ordered", Path::dense_runs, 1, 2, Exponents::signed_small, 0, Coeffs::ordinary, 80,
     100, Operands::ordered},
    // 5 variables, degree 6: 462 terms, a box of 13^5 positions.
    {"simplex", Path::dense_slabs, 5, 5, Exponents::small, 6, Coeffs::ordinary, 0, 3,
     Operands::simplex},
    {"small, many variables", Path::windowed, 4, 6, Exponents::small, 4, Coeffs::ordinary, 12, 200},
    {"small special, many variables", Path::windowed, 4, 6, Exponents::small, 4, Coeffs::special,
     12, 100},
    // Exponents up to 150 in 3 variables: boxes of up to 301^3 positions, far
    // beyond the dense array, which the slab path holds one slab at a time.
    {"wide box, few terms", Path::packed_hash, 3, 3, Exponents::small, 150, Coeffs::ordinary, 40,
     30, Operands::ordered},
    {"shifted", Path::packed_hash, 3, 4, Exponents::shifted, 0, Coeffs::ordinary, 40, 200},
    {"sparse", Path::packed_hash, 1, 3, Exponents::sparse, 0, Coeffs::ordinary, 40, 200},
    {"sparse special", Path::packed_hash, 1, 3, Exponents::sparse, 0, Coeffs::special, 30, 200},
    // Up to 40 variables of which each operand varies in at most 3.
    {"few varying among many", Path::dense_pairs, 4, 40, Exponents::small, 4, Coeffs::ordinary, 30,
     200, Operands::embedded},
    {"sparse, many variables", Path::row_hash, 4, 6, Exponents::sparse, 0, Coeffs::ordinary, 40,
     100},
    {"wrapping", Path::row_hash, 1, 6, Exponents::wrapping, 0, Coeffs::ordinary, 40, 200},
    {"wrapping special", Path::row_hash, 1, 6, Exponents::wrapping, 0, Coeffs::special, 30, 200},
    {"mixed", Path::row_hash, 1, 6, Exponents::mixed, 4, Coeffs::special, 30, 300},
};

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

// Return s (rows in k variables) in d > k variables: s's variables at k random
// distinct places, every other variable at one random value: small, except
// that variable 0, when fixed, is near the int32 maximum one time in three,
// so that its sum in the product of two such operands wraps.
OwnedSeries embed(SeriesGenerator& gen, const ZelDataC* s, int d) {
    const int k = s->dimension;
    std::vector<int32_t> fixed(d);
    for (int32_t& e : fixed) e = static_cast<int32_t>(gen.uniform(0, 3));
    if (gen.uniform(0, 2) == 0) fixed[0] = 2147483647 - static_cast<int32_t>(gen.uniform(0, 2));
    std::vector<int> place;  // k distinct variables of the d
    while (static_cast<int>(place.size()) < k) {
        const int v = static_cast<int>(gen.uniform(0, d - 1));
        if (std::find(place.begin(), place.end(), v) == place.end()) place.push_back(v);
    }
    std::vector<zel_testing::TermSpec> terms;
    for (size_t t = 0; t < s->n_terms; ++t) {
        std::vector<int32_t> row = fixed;
        for (int v = 0; v < k; ++v) row[place[v]] = s->exponents[t * k + v];
        terms.push_back({row, s->coeffs[t]});
    }
    return zel_testing::series_of(d, terms);
}

// Return a random operand of the row's kind in d variables.
OwnedSeries draw_operand(SeriesGenerator& gen, int d, const Case& c) {
    if (c.operands == Operands::simplex) return simplex(gen, d, c.small_max);
    zel_testing::RandomSpec spec;
    spec.dimension = c.operands == Operands::embedded ? static_cast<int>(gen.uniform(1, 3)) : d;
    spec.n_terms = static_cast<size_t>(gen.uniform(1, c.max_terms));
    spec.exponents = c.exponents;
    spec.small_max = c.small_max;
    spec.coeffs = c.coeffs;
    spec.ordered = c.operands == Operands::ordered;
    spec.repeats = true;
    if (c.operands == Operands::embedded) return embed(gen, gen.series(spec).get(), d);
    return gen.series(spec);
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

// The reference product of two operands and the runs of products behind each
// of its rows.
struct Expected {
    OwnedSeries product;
    std::map<std::string, ProductRun> runs;
    Expected(const ZelDataC* a, const ZelDataC* b)
        : product(reference_multiply(a, b)), runs(runs_of(a, b)) {}
};

// Succeed when `fast`, a product of the operands of `expected`, has the
// reference product's rows in its order and its coefficients as same_part
// accepts them.
::testing::AssertionResult matches_reference(const ZelDataC* fast, const Expected& expected) {
    const ZelDataC* ref = expected.product.get();
    const int d = ref->dimension;
    ::testing::AssertionResult rows = zel_testing::same_rows(fast, ref);
    if (!rows) return rows;
    if (expected.runs.size() != fast->n_terms) {
        return ::testing::AssertionFailure()
               << expected.runs.size() << " rows reached, " << fast->n_terms << " terms";
    }
    for (size_t t = 0; t < fast->n_terms; ++t) {
        const ProductRun& run = expected.runs.at(std::string(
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

// True for the paths that scan a dense box for its reached positions.
bool scans_box(ProductPathId id) {
    return id == ProductPathId::dense_pairs || id == ProductPathId::dense_runs ||
           id == ProductPathId::dense_slabs;
}

// GoogleTest shows a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One test per case, so that CTest runs the cases side by side.
class EveryPath : public ::testing::TestWithParam<Case> {};

TEST_P(EveryPath, MatchesTheStraightforwardProduct) {
    const Case& c = GetParam();
    SeriesGenerator gen(std::hash<std::string>()(c.name) & 0xFFFF);
    int chosen = 0;
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE(round);
        const int d = static_cast<int>(gen.uniform(c.min_dimension, c.max_dimension));
        OwnedSeries a = draw_operand(gen, d, c);
        OwnedSeries b =
            gen.uniform(0, 5) == 0 ? OwnedSeries(clone_zel_data(a.get())) : draw_operand(gen, d, c);
        const ProductPlan plan = plan_product(a.get(), b.get());
        chosen += choose_product_path(a.get(), b.get(), plan) == c.path;
        const Expected expected(a.get(), b.get());
        OwnedSeries chooser(zel_multiply(a.get(), b.get()));
        ASSERT_TRUE(matches_reference(chooser.get(), expected));
        for (int p = 0; p < n_product_paths; ++p) {
            const ProductPathId id = static_cast<ProductPathId>(p);
            if (!path_applies(id, a.get(), b.get(), plan)) continue;
            SCOPED_TRACE(product_path_name(id));
            OwnedSeries direct(product_path(id)(a.get(), b.get(), plan));
            ASSERT_TRUE(matches_reference(direct.get(), expected));
            if (!scans_box(id)) continue;
            // The scan for reached positions on every narrower vector unit.
            ProductPlan narrower = plan;
            for (int unit = 0; unit < static_cast<int>(plan.scan_unit); ++unit) {
                SCOPED_TRACE(unit);
                narrower.scan_unit = static_cast<VectorUnit>(unit);
                OwnedSeries scanned(product_path(id)(a.get(), b.get(), narrower));
                ASSERT_TRUE(matches_reference(scanned.get(), expected));
            }
        }
    }
    EXPECT_GE(2 * chosen, c.rounds)
        << "the chooser takes " << product_path_name(c.path) << " for only " << chosen << " draws";
}

// The case's name with every character but letters and digits as '_'.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(MultiplyDifferential, EveryPath, ::testing::ValuesIn(cases), case_name);

// Expect the runs path of case c on every vector unit from `lowest` to `best` to give the
// same series as on the scalar unit, over random operands of case c (one
// operand pair when they are simplices, which do not vary).
void expect_units_match_scalar(const Case& c, int rounds, VectorUnit lowest, VectorUnit best,
                               SeriesGenerator& gen) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int d = static_cast<int>(gen.uniform(c.min_dimension, c.max_dimension));
        OwnedSeries a = draw_operand(gen, d, c), b = draw_operand(gen, d, c);
        ProductPlan plan = plan_product(a.get(), b.get());
        ASSERT_TRUE(path_applies(c.path, a.get(), b.get(), plan));
        plan.vectors = plan.scan_unit = VectorUnit::generic;
        OwnedSeries scalar(product_path(c.path)(a.get(), b.get(), plan));
        for (int unit = static_cast<int>(lowest); unit <= static_cast<int>(best); ++unit) {
            SCOPED_TRACE(unit);
            plan.vectors = plan.scan_unit = static_cast<VectorUnit>(unit);
            OwnedSeries vector(product_path(c.path)(a.get(), b.get(), plan));
            EXPECT_TRUE(zel_testing::same_series(vector.get(), scalar.get()));
        }
        if (c.operands == Operands::simplex) break;
    }
}

const Case units_small{
    "small ordered",  Path::dense_runs, 1, 3, Exponents::small, 6, Coeffs::ordinary, 120, 0,
    Operands::ordered};
const Case units_slab{"simplex", Path::dense_slabs, 4, 4, Exponents::small,
                      8,         Coeffs::ordinary,  0, 0, Operands::simplex};
// Two variables, degree 40: runs of up to 41 terms, the wide operations of
// every unit and every length of a run's rest.
const Case units_long{"long runs", Path::dense_runs, 2, 2, Exponents::small,
                      40,          Coeffs::ordinary, 0, 0, Operands::simplex};

// The runs kernels give the same bits on every vector unit the processor has
// as on the scalar one.
TEST(MultiplyDifferential, VectorUnitsMatchTheScalarLoop) {
    SeriesGenerator gen(5);
    const VectorUnit best = best_vector_unit();
    for (const Case* c : {&units_small, &units_slab, &units_long}) {
        expect_units_match_scalar(*c, 20, VectorUnit::avx2, best, gen);
    }
    if (best == VectorUnit::generic) {
        GTEST_SKIP() << "this processor offers no vector unit beyond the scalar one";
    }
}

// The AVX-512 kernel in particular, and the chooser's choice between it and
// AVX2 (by the length of b's runs), where the processor has it.
TEST(MultiplyDifferential, Avx512MatchesTheScalarLoop) {
    if (best_vector_unit() != VectorUnit::avx512) {
        GTEST_SKIP() << "this processor has no AVX-512 (AVX512F): its kernel is not run";
    }
    SeriesGenerator gen(6);
    for (const Case* c : {&units_small, &units_slab, &units_long}) {
        expect_units_match_scalar(*c, 20, VectorUnit::avx512, VectorUnit::avx512, gen);
    }
    // Long runs take AVX-512, short ones AVX2.
    OwnedSeries long_a = simplex(gen, 2, 40), long_b = simplex(gen, 2, 40);
    EXPECT_EQ(plan_product(long_a.get(), long_b.get()).vectors, VectorUnit::avx512);
    OwnedSeries short_a = simplex(gen, 4, 3), short_b = simplex(gen, 4, 3);
    EXPECT_EQ(plan_product(short_a.get(), short_b.get()).vectors, VectorUnit::avx2);
}

}  // namespace
