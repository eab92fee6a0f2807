// Behaviour of each series operation on hand-picked cases: the record's life
// cycle, the term order, negation, addition, multiplication and powers, with
// their edge cases and the rejection of null or mismatched operands.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "reference_series.h"
#include "series_testing.h"

namespace {

using zel_testing::bits_of;
using zel_testing::row_of;
using zel_testing::same_series;
using zel_testing::series_of;
using zel_testing::snapshot;
using zel_testing::TermSpec;

// Shared by the add, multiply and power cases below, where infinities and NaNs in coefficients
// test how each operation treats them.
const double infinity = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A quiet NaN with a payload and the sign bit set, to see that bits survive.
double payload_nan() {
    uint64_t b = 0xFFF800000000BEEFull;
    double v;
    // memcpy copies the bit pattern into the double unchanged, whereas a static_cast would convert
    // the integer's numeric value.
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// ---------------------------------------------------------------- record

TEST(CreateZelData, ShapesAndZeroCoefficients) {
    struct Case {
        int dimension;
        size_t n_terms;
    };
    // Negative dimensions, even INT_MIN, are accepted as long as there are no terms; the record
    // simply stores them.
    for (Case c : {Case{3, 0}, Case{-1, 0}, Case{INT_MIN, 0}, Case{0, 4}, Case{2, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.dimension << "," << c.n_terms);
        OwnedSeries s(create_zel_data(c.dimension, c.n_terms));
        EXPECT_EQ(s->dimension, c.dimension);
        EXPECT_EQ(s->n_terms, c.n_terms);
        // Storage is null exactly when there are no terms, independently of the dimension, so
        // dimension 0 with four terms still gets non-null arrays.
        EXPECT_EQ(s->exponents == nullptr, c.n_terms == 0);
        EXPECT_EQ(s->coeffs == nullptr, c.n_terms == 0);
        for (size_t t = 0; t < c.n_terms; ++t) {
            // Comparing bits against 0 demands +0.0 in both parts; a -0.0 would compare equal as a
            // double but fail here.
            EXPECT_EQ(bits_of(s->coeffs[t].real()), 0u);
            EXPECT_EQ(bits_of(s->coeffs[t].imag()), 0u);
        }
        // Every row value is writable.
        for (size_t k = 0; k < c.n_terms * (c.dimension > 0 ? c.dimension : 0); ++k) {
            // Writes every one of n_terms * dimension row cells, so a short exponent allocation
            // would overrun here; the bound clamps negative dimensions to zero writes.
            s->exponents[k] = static_cast<int32_t>(k);
        }
    }
}

TEST(CreateZelData, NegativeDimensionWithTermsIsBadLength) {
    // With terms, a negative dimension makes the requested array size invalid; the test pins
    // std::bad_array_new_length as the exception type.
    EXPECT_THROW(create_zel_data(-1, 1), std::bad_array_new_length);
    EXPECT_THROW(create_zel_data(INT_MIN, 3), std::bad_array_new_length);
}

TEST(FreeZelData, NullIsIgnoredAndFieldsAreKept) {
    // Freeing null must be a no-op, and freeing an empty record must cope with its null arrays.
    free_zel_data(nullptr);
    ZelDataC empty = create_zel_data(5, 0);
    free_zel_data(&empty);
    ZelDataC s = create_zel_data(2, 3);
    // A plain struct copy, taken so the fields can be compared after freeing; the freed pointers
    // are only compared, never dereferenced, and s is not freed again.
    const ZelDataC before = s;
    free_zel_data(&s);
    EXPECT_EQ(s.exponents, before.exponents);
    EXPECT_EQ(s.coeffs, before.coeffs);
    EXPECT_EQ(s.n_terms, before.n_terms);
    EXPECT_EQ(s.dimension, before.dimension);
}

TEST(CloneZelData, CopiesEveryBitIntoNewStorage) {
    // The operand holds -0.0, a payload NaN, infinities, extreme exponents and a repeated row out
    // of term order, so a clone that sorted, merged or normalised anything would fail the bitwise
    // comparison.
    OwnedSeries a = series_of(2, {{{-1, 256}, {-0.0, payload_nan()}},
                                  {{INT32_MAX, INT32_MIN}, {infinity, -0.0}},
                                  {{-1, 256}, {1e-300, -infinity}}});  // repeated row, unordered
    // The snapshot is compared again at the end to show the source is not modified.
    const auto before = snapshot(a.get());
    OwnedSeries c(clone_zel_data(a.get()));
    EXPECT_TRUE(same_series(c.get(), a.get()));
    EXPECT_NE(c->exponents, a->exponents);
    EXPECT_NE(c->coeffs, a->coeffs);
    EXPECT_EQ(snapshot(a.get()), before);

    // Dimension 0 with two terms has no row cells at all, yet the clone's exponent pointer must
    // still be non-null because n_terms is nonzero.
    OwnedSeries d0 = series_of(0, {{{}, 1.0}, {{}, 2.0}});
    OwnedSeries c0(clone_zel_data(d0.get()));
    EXPECT_TRUE(same_series(c0.get(), d0.get()));
    EXPECT_NE(c0->exponents, nullptr);
}

TEST(CloneZelData, EmptyKeepsDimensionAndNullRejected) {
    for (int dimension : {0, 3, -7}) {
        // Aggregate order is exponents, coeffs, n_terms, dimension; the clone of an empty record
        // keeps its dimension, even a negative one.
        ZelDataC empty{nullptr, nullptr, 0, dimension};
        OwnedSeries c(clone_zel_data(&empty));
        EXPECT_EQ(c->dimension, dimension);
        EXPECT_EQ(c->n_terms, 0u);
        EXPECT_EQ(c->exponents, nullptr);
        EXPECT_EQ(c->coeffs, nullptr);
    }
    EXPECT_THROW(clone_zel_data(nullptr), std::invalid_argument);
}

// ---------------------------------------------------------------- term order

int sign(int v) { return (v > 0) - (v < 0); }

// Expected signs follow from comparing each value's bytes lowest first, as the comment in the add
// cases spells out: -2 (FE FF FF FF) beats 254 (FE 00 00 00) on the second byte but loses to 255
// (FF 00 00 00) on the first.
TEST(ExponentCompare, ByteOrderNotNumericOrder) {
    struct Case {
        std::vector<int32_t> x, y;
        int expected;  // sign of exponent_compare(x, y)
    };
    const Case cases[] = {
        {{1}, {256}, 1},        {{2}, {512}, 1},
        {{255}, {256}, 1},      {{0}, {1}, -1},
        {{-1}, {0}, 1},         {{-1}, {255}, 1},
        {{-1}, {INT32_MAX}, 1}, {{-1}, {INT32_MIN}, 1},
        {{-1}, {-2}, 1},        {{-2}, {254}, 1},
        {{-2}, {255}, -1},      {{INT32_MIN}, {0}, 1},
        {{INT32_MIN}, {1}, -1}, {{0, 5}, {1, 0}, -1},
        {{3, 1}, {3, 1}, 0},    {{0, 1}, {0, 2}, -1},
        {{1, 1}, {2, 0}, -1},   {{0, 256}, {0, 1}, -1},
        {{256, 0}, {1, 0}, -1}, {{7, -1, 0}, {7, -1, 1}, -1},
    };
    // Each case is checked in both argument orders, so the comparison must be antisymmetric as
    // well as correct.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "x[0]=" << c.x[0] << " y[0]=" << c.y[0]);
        // Both rows of a case have the same length, so x's length serves as the dimension.
        const int d = static_cast<int>(c.x.size());
        EXPECT_EQ(sign(exponent_compare(c.x.data(), c.y.data(), d)), c.expected);
        EXPECT_EQ(sign(exponent_compare(c.y.data(), c.x.data(), d)), -c.expected);
    }
    const int32_t p[] = {1}, q[] = {2};
    // With dimension 0 no cells are read, so any two rows compare equal.
    EXPECT_EQ(exponent_compare(p, q, 0), 0);
}

TEST(ExponentCompare, AgreesWithByteStringsOnRandomRows) {
    // A fixed seed keeps the 2000 random rows the same on every run.
    zel_testing::SeriesGenerator gen(7);
    for (int n = 0; n < 2000; ++n) {
        int32_t x[3], y[3];
        for (int k = 0; k < 3; ++k) {
            x[k] = gen.exponent(zel_testing::Exponents::wide, 2);
            // Some cells copy x's value, so equal prefixes and fully equal rows occur often enough
            // to exercise ties.
            y[k] = gen.uniform(0, 2) == 0 ? x[k] : gen.exponent(zel_testing::Exponents::wide, 2);
        }
        // sign() reduces exponent_compare's result to -1, 0 or 1 before matching the helper's term
        // order.
        EXPECT_EQ(sign(exponent_compare(x, y, 3)), zel_testing::term_order(x, y, 3));
    }
}

// ---------------------------------------------------------------- negation

TEST(ZelNegate, FlipsSignBitsKeepsRows) {
    const double nan = payload_nan();
    // Rows are repeated and out of order and one coefficient is zero; negation must keep every row
    // exactly where it is, with no sorting, merging or dropping.
    OwnedSeries a = series_of(2, {{{3, 1}, {2.0, -0.0}},
                                  {{0, 0}, {0.0, nan}},
                                  {{-1, 300}, {-infinity, 1e-300}},
                                  {{3, 1}, {0.0, 0.0}}});  // unordered, repeated, zero
    const auto before = snapshot(a.get());
    OwnedSeries n(zel_negate(a.get()));
    EXPECT_EQ(snapshot(a.get()), before);
    // ASSERT stops the test here if the rows differ, so the loop below never indexes a result of
    // the wrong length.
    ASSERT_TRUE(zel_testing::same_rows(n.get(), a.get()));
    for (size_t t = 0; t < a->n_terms; ++t) {
        // Negation must flip only the sign bit of each part: 0.0 becomes -0.0, and the NaN keeps
        // its payload.
        const uint64_t sign_bit = 1ull << 63;
        EXPECT_EQ(bits_of(n->coeffs[t].real()), bits_of(a->coeffs[t].real()) ^ sign_bit) << t;
        EXPECT_EQ(bits_of(n->coeffs[t].imag()), bits_of(a->coeffs[t].imag()) ^ sign_bit) << t;
    }
    // An empty operand of dimension 4 yields an empty result of dimension 4.
    ZelDataC empty{nullptr, nullptr, 0, 4};
    OwnedSeries ne(zel_negate(&empty));
    EXPECT_TRUE(same_series(ne.get(), &empty));
    EXPECT_THROW(zel_negate(nullptr), std::invalid_argument);
}

// ---------------------------------------------------------------- add, multiply

// A binary operation on literal operands and its exact expected result.
struct BinaryCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Dimension of operand a; db and dr are the dimensions of b and of the expected result.
    int da;
    std::vector<TermSpec> a;
    int db;
    std::vector<TermSpec> b;
    int dr;
    std::vector<TermSpec> expected;
};

// Run `op` on every case: result bit-identical to the expected series,
// operands unchanged.
void run_cases(ZelDataC (*op)(const ZelDataC*, const ZelDataC*),
               const std::vector<BinaryCase>& cases) {
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Operands are built from the case's literal terms in the order given, so unordered
        // operands can be tested.
        OwnedSeries a = series_of(c.da, c.a), b = series_of(c.db, c.b);
        OwnedSeries expected = series_of(c.dr, c.expected);
        const auto before_a = snapshot(a.get()), before_b = snapshot(b.get());
        OwnedSeries r(op(a.get(), b.get()));
        // Bit-identical comparison, so a -0.0 or a different rounding in the result counts as a
        // failure.
        EXPECT_TRUE(same_series(r.get(), expected.get()));
        EXPECT_EQ(snapshot(a.get()), before_a);
        EXPECT_EQ(snapshot(b.get()), before_b);
    }
}

// The next double above 1e-16, used to show where the cut-off for dropping a summed term lies.
const double just_above = std::nextafter(1e-16, 1.0);

TEST(ZelAdd, Cases) {
    // The cases fit keeping a summed coefficient only when its modulus compares above 1e-16:
    // exactly 1e-16 fails, a NaN sum fails every comparison, and infinity with a NaN part has
    // infinite modulus. Unmatched terms are copied untouched however small or NaN. An empty
    // operand yields an exact copy of the other, dimension included. In dimension 0 only a's first
    // term meets b's term: 1 + 10 = 11, while 2 and 3 stay.
    run_cases(zel_add,
              {
                  {"cancel exactly",
                   1,
                   {{{0}, 1.0}, {{1}, 2.0}},
                   1,
                   {{{1}, -2.0}, {{2}, 5.0}},
                   1,
                   {{{0}, 1.0}, {{2}, 5.0}}},
                  {"sum of exactly 1e-16 dropped", 1, {{{0}, 1e-16}}, 1, {{{0}, 0.0}}, 1, {}},
                  {"imaginary 1e-16 dropped", 1, {{{0}, {0.0, 1e-16}}}, 1, {{{0}, 0.0}}, 1, {}},
                  {"just above 1e-16 kept",
                   1,
                   {{{0}, just_above}},
                   1,
                   {{{0}, 0.0}},
                   1,
                   {{{0}, just_above}}},
                  {"2e-16 kept", 1, {{{0}, 1e-16}}, 1, {{{0}, 1e-16}}, 1, {{{0}, 2e-16}}},
                  {"complex cancel", 1, {{{4}, {1.0, 2.0}}}, 1, {{{4}, {-1.0, -2.0}}}, 1, {}},
                  {"NaN sum dropped", 1, {{{0}, not_a_number}}, 1, {{{0}, 1.0}}, 1, {}},
                  {"infinite sum kept",
                   1,
                   {{{0}, {infinity, not_a_number}}},
                   1,
                   {{{0}, 1.0}},
                   1,
                   {{{0}, {infinity, not_a_number}}}},
                  {"unpartnered terms untouched",
                   1,
                   {{{0}, {1e-20, -0.0}}, {{3}, {not_a_number, 0.0}}},
                   1,
                   {{{1}, {-0.0, -0.0}}},
                   1,
                   {{{0}, {1e-20, -0.0}}, {{1}, {-0.0, -0.0}}, {{3}, {not_a_number, 0.0}}}},
                  {"empty a copies b exactly",
                   2,
                   {},
                   2,
                   {{{0, 1}, 0.0}, {{1, 0}, 1e-20}},
                   2,
                   {{{0, 1}, 0.0}, {{1, 0}, 1e-20}}},
                  {"empty b copies a exactly",
                   2,
                   {{{0, 1}, -0.0}, {{2, 0}, 1e-20}},
                   2,
                   {},
                   2,
                   {{{0, 1}, -0.0}, {{2, 0}, 1e-20}}},
                  {"both empty copy b", 2, {}, 5, {}, 5, {}},
                  {"empty a of another dimension", 3, {}, 1, {{{7}, 1.0}}, 1, {{{7}, 1.0}}},
                  {"empty b of another dimension", 1, {{{7}, 1.0}}, 3, {}, 1, {{{7}, 1.0}}},
                  {"dimension 0",
                   0,
                   {{{}, 1.0}, {{}, 2.0}, {{}, 3.0}},
                   0,
                   {{{}, 10.0}},
                   0,
                   {{{}, 11.0}, {{}, 2.0}, {{}, 3.0}}},
                  // Ordered in term order: 256 < 1 < -1 (bytes 00 01.., 01 00.., FF FF..).
                  {"wide exponents merge in byte order",
                   1,
                   {{{256}, 1.0}, {{-1}, 1.0}},
                   1,
                   {{{1}, 2.0}, {{-1}, -1.0}},
                   1,
                   {{{256}, 1.0}, {{1}, 2.0}}},
                  {"wide rows of two variables",
                   2,
                   {{{0, 512}, 1.0}, {{0, 2}, 2.0}, {{1, INT32_MIN}, 3.0}},
                   2,
                   {{{0, 2}, 4.0}, {{1, 0}, 5.0}, {{INT32_MAX, 0}, 6.0}},
                   2,
                   {{{0, 512}, 1.0},
                    {{0, 2}, 6.0},
                    {{1, 0}, 5.0},
                    {{1, INT32_MIN}, 3.0},
                    {{INT32_MAX, 0}, 6.0}}},
              });
}

// Unlike multiplication, a null in either position gives an empty result of dimension 0, even when
// the other operand has terms.
TEST(ZelAdd, NullOperandsGiveEmptyOfDimensionZero) {
    OwnedSeries b = series_of(2, {{{0, 0}, 1.0}});
    const std::pair<const ZelDataC*, const ZelDataC*> cases[] = {
        {nullptr, b.get()}, {b.get(), nullptr}, {nullptr, nullptr}};
    for (auto [x, y] : cases) {
        OwnedSeries r(zel_add(x, y));
        EXPECT_EQ(r->dimension, 0);
        EXPECT_EQ(r->n_terms, 0u);
        EXPECT_EQ(r->exponents, nullptr);
        EXPECT_EQ(r->coeffs, nullptr);
    }
}

// Every matched sum is an exact zero and is dropped, but the result keeps dimension 3 with null
// arrays.
TEST(ZelAdd, PlusOwnNegationIsEmptyOfSameDimension) {
    OwnedSeries a = series_of(3, {{{0, 0, 0}, {1.0, -2.0}}, {{0, 0, 1}, 1e-300}, {{5, 0, 0}, 3.0}});
    OwnedSeries n(zel_negate(a.get()));
    OwnedSeries r(zel_add(a.get(), n.get()));
    EXPECT_EQ(r->dimension, 3);
    EXPECT_EQ(r->n_terms, 0u);
    EXPECT_EQ(r->exponents, nullptr);
    EXPECT_EQ(r->coeffs, nullptr);
}

TEST(ZelMultiply, Cases) {
    // Multiplication applies no cut-off: the zero middle term of (1+x)(1-x) and tiny products
    // stay. A lone product keeps its signs, (0+0i)(-1+0i) giving real 0*-1 - 0*0 = -0.0 and
    // imaginary 0*0 + 0*-1 = +0.0, which a 0.0 + -0.0 sum would turn into +0.0. Exponent sums
    // wrap: INT32_MAX + 1 gives INT32_MIN. In dimension 0 everything collapses into one term,
    // (1+2)(3+10) = 39. Repeated rows combine, x^3 getting 1 + 4 = 5. When either operand is empty
    // the result takes a's dimension.
    run_cases(zel_multiply,
              {
                  {"one by one",
                   3,
                   {{{1, 2, 3}, {2.0, 1.0}}},
                   3,
                   {{{4, -5, 0}, {0.5, -1.0}}},
                   3,
                   {{{5, -3, 3}, complex_t(2.0, 1.0) * complex_t(0.5, -1.0)}}},
                  {"(1+x)(1-x) keeps the zero middle term",
                   1,
                   {{{0}, 1.0}, {{1}, 1.0}},
                   1,
                   {{{0}, 1.0}, {{1}, -1.0}},
                   1,
                   {{{0}, 1.0}, {{1}, 0.0}, {{2}, -1.0}}},
                  {"zero coefficient terms remain",
                   1,
                   {{{0}, 0.0}, {{1}, 2.0}},
                   1,
                   {{{3}, 1.0}},
                   1,
                   {{{3}, 0.0}, {{4}, 2.0}}},
                  {"no threshold on tiny products",
                   1,
                   {{{0}, 1e-9}, {{1}, 1e-20}},
                   1,
                   {{{0}, 1e-9}},
                   1,
                   {{{0}, 1e-9 * 1e-9}, {{1}, 1e-20 * 1e-9}}},
                  {"no threshold on combined products",
                   1,
                   {{{0}, 1.0}, {{1}, 1.0}},
                   1,
                   {{{0}, 1e-17}, {{1}, 1e-17}},
                   1,
                   {{{0}, 1e-17}, {{1}, 2e-17}, {{2}, 1e-17}}},
                  {"an unpartnered product keeps its zero signs",
                   1,
                   {{{0}, 0.0}},
                   1,
                   {{{0}, -1.0}},
                   1,
                   {{{0}, {-0.0, 0.0}}}},
                  {"Annex G recovery",
                   1,
                   {{{0}, {infinity, infinity}}},
                   1,
                   {{{0}, {1.0, 0.0}}},
                   1,
                   {{{0}, {infinity, infinity}}}},
                  {"exponent sums wrap",
                   2,
                   {{{INT32_MAX, INT32_MIN}, 1.0}},
                   2,
                   {{{1, -1}, 1.0}},
                   2,
                   {{{INT32_MIN, INT32_MAX}, 1.0}}},
                  {"dimension 0 gives one term",
                   0,
                   {{{}, 1.0}, {{}, 2.0}},
                   0,
                   {{{}, 3.0}, {{}, 10.0}},
                   0,
                   {{{}, 39.0}}},
                  {"unordered operand with a repeated row",
                   1,
                   {{{2}, 1.0}, {{0}, 2.0}, {{2}, 4.0}},
                   1,
                   {{{1}, 1.0}},
                   1,
                   {{{1}, 2.0}, {{3}, 5.0}}},
                  // Term order of the product: 256 < 1 < 257 < -1.
                  {"product ordered in byte order",
                   1,
                   {{{0}, 1.0}, {{255}, 2.0}},
                   1,
                   {{{1}, 1.0}, {{-1}, 3.0}},
                   1,
                   {{{256}, 2.0}, {{1}, 1.0}, {{254}, 6.0}, {{-1}, 3.0}}},
                  {"empty a of another dimension", 2, {}, 3, {{{1, 1, 1}, 1.0}}, 2, {}},
                  {"empty b of another dimension", 4, {{{1, 1, 1, 1}, 1.0}}, 2, {}, 4, {}},
                  {"empty a",
                   2,
                   {},
                   2,
                   {{{0, 0}, 1.0}, {{0, 1}, 1.0}, {{0, 2}, 1.0}, {{0, 3}, 1.0}, {{0, 4}, 1.0}},
                   2,
                   {}},
              });
}

// Unlike addition, a single null takes the dimension of the non-null operand, and two nulls give
// dimension 0.
TEST(ZelMultiply, NullOperandsTakeTheOtherDimension) {
    OwnedSeries b3 = series_of(3, {{{0, 0, 0}, 1.0}});
    OwnedSeries a4 = series_of(4, {{{0, 0, 0, 1}, 1.0}});
    struct Case {
        const ZelDataC *a, *b;
        int dimension;
    };
    for (Case c :
         {Case{nullptr, b3.get(), 3}, Case{a4.get(), nullptr, 4}, Case{nullptr, nullptr, 0}}) {
        OwnedSeries r(zel_multiply(c.a, c.b));
        EXPECT_EQ(r->dimension, c.dimension);
        EXPECT_EQ(r->n_terms, 0u);
        EXPECT_EQ(r->exponents, nullptr);
        EXPECT_EQ(r->coeffs, nullptr);
    }
}

// Both arguments are the same pointer, so reading a must not be disturbed by writing the result;
// the product is compared bitwise with reference_multiply.
TEST(ZelMultiply, SquareOfItself) {
    OwnedSeries a = series_of(2, {{{0, 0}, 1.0}, {{0, 1}, {0.0, 1.0}}, {{300, 0}, 2.0}});
    const auto before = snapshot(a.get());
    OwnedSeries r(zel_multiply(a.get(), a.get()));
    EXPECT_EQ(snapshot(a.get()), before);
    OwnedSeries expected(reference_multiply(a.get(), a.get()));
    EXPECT_TRUE(same_series(r.get(), expected.get()));
}

// The check applies in both argument orders, and to both add and multiply.
TEST(BinaryOperations, UnequalDimensionsRejectedWhenBothHoldTerms) {
    OwnedSeries a = series_of(2, {{{0, 1}, 1.0}});
    OwnedSeries b = series_of(3, {{{0, 1, 2}, 1.0}, {{0, 1, 3}, 1.0}});
    for (auto op : {zel_add, zel_multiply}) {
        EXPECT_THROW(op(a.get(), b.get()), std::invalid_argument);
        EXPECT_THROW(op(b.get(), a.get()), std::invalid_argument);
    }
}

// ---------------------------------------------------------------- power

TEST(ZelPower, ExponentsOutsideTheServedKindsGiveNoTerms) {
    // Only whole non-negative powers and exactly -0.5 produce terms; every other exponent here,
    // including -0.5 off by one ulp, NaN, infinities, negative whole numbers and whole values from
    // 2147483648 up, yields an empty series of the operand's dimension rather than an error.
    OwnedSeries a = series_of(2, {{{0, 0}, 4.0}, {{1, 0}, 1.0}});
    for (double e : {2.5, -1.0, -2.0, -0.25, -0.5000000000000001, not_a_number, infinity, -infinity,
                     3e9, 2147483648.0, -2147483648.0, 1e-300}) {
        SCOPED_TRACE(e);
        OwnedSeries r(zel_power(a.get(), e));
        EXPECT_EQ(r->dimension, 2);
        EXPECT_EQ(r->n_terms, 0u);
        EXPECT_EQ(r->exponents, nullptr);
        EXPECT_EQ(r->coeffs, nullptr);
    }
}

TEST(ZelPower, WholePowers) {
    OwnedSeries a = series_of(2, {{{0, 0}, 1.0}, {{0, 1}, {0.5, -1.0}}, {{256, 3}, -2.0}});
    ZelDataC empty{nullptr, nullptr, 0, 3};
    // Both zeros, and an empty operand too, give the constant 1: one term whose row is all zeros
    // in the operand's dimension.
    for (double zero : {0.0, -0.0}) {
        for (const ZelDataC* x :
             {static_cast<const ZelDataC*>(a.get()), static_cast<const ZelDataC*>(&empty)}) {
            OwnedSeries r(zel_power(x, zero));
            OwnedSeries one = series_of(
                x->dimension, {{std::vector<int32_t>(x->dimension, 0), complex_t(1.0, 0.0)}});
            EXPECT_TRUE(same_series(r.get(), one.get()));
        }
    }
    const auto before = snapshot(a.get());
    OwnedSeries p1(zel_power(a.get(), 1.0));
    // Power 1 equals a bit for bit but in new storage.
    EXPECT_TRUE(same_series(p1.get(), a.get()));
    EXPECT_NE(p1->exponents, a->exponents);
    EXPECT_NE(p1->coeffs, a->coeffs);

    OwnedSeries p3(zel_power(a.get(), 3.0));
    OwnedSeries a2(zel_multiply(a.get(), a.get()));
    OwnedSeries a3(zel_multiply(a2.get(), a.get()));
    // Bitwise equality with (a*a)*a means the cube must be formed with the same products in the
    // same order, since a different grouping can round differently.
    EXPECT_TRUE(same_series(p3.get(), a3.get()));
    EXPECT_EQ(snapshot(a.get()), before);

    OwnedSeries e3(zel_power(&empty, 3.0));
    // Cubing an empty series of dimension 3 gives that same empty series.
    EXPECT_TRUE(same_series(e3.get(), &empty));
}

// One case of the inverse square root: operand and exact expected result.
struct IsqrtCase {
    const char* name;
    // Shared by the operand and the expected series; the inverse square root keeps the operand's
    // dimension.
    int dimension;
    std::vector<TermSpec> a;
    std::vector<TermSpec> expected;
};

TEST(ZelPower, InverseSquareRootCases) {
    // (-1/2 choose n) by its recurrence; every step is exact in binary, and
    // (1 + y)^(-1/2) has these coefficients at rows 0..15.
    std::vector<TermSpec> binomial = {{{0}, 1.0}};
    for (int n = 1; n < 16; ++n) {
        // Each coefficient is the previous one times -(2n-1)/(2n): 1, then -1/2, then -1/2 * -3/4
        // = 3/8, and so on.
        binomial.push_back({{n}, binomial.back().coeff.real() * -(2 * n - 1) / (2 * n)});
    }
    EXPECT_EQ(binomial[15].coeff.real(), -0.14446444809436798);
    // The value is a fraction with a power-of-two denominator, so the double holds it exactly and
    // both comparisons hold.
    EXPECT_EQ(binomial[15].coeff.real(), -9694845.0 / 67108864);

    // A constant term is required: without one, or with modulus below 1e-16, there are no terms,
    // while exactly 1e-16 is served, unlike the dropping rule in addition. For 1 + y the result
    // stops at row 15. A NaN constant fails the size comparison, so it is not rejected.
    const std::vector<IsqrtCase> cases = {
        {"constant 4", 2, {{{0, 0}, 4.0}}, {{{0, 0}, 0.5}}},
        {"constant 0.25i", 1, {{{0}, {0.0, 0.25}}}, {{{0}, 1.0 / std::sqrt(complex_t(0.0, 0.25))}}},
        {"dimension 0", 0, {{{}, 4.0}}, {{{}, 0.5}}},
        {"1 + y", 1, {{{0}, 1.0}, {{1}, 1.0}}, binomial},
        {"y + 1, constant term not first", 1, {{{1}, 1.0}, {{0}, 1.0}}, binomial},
        {"no constant term", 2, {{{0, 1}, 4.0}, {{1, 0}, 1.0}}, {}},
        {"no terms", 2, {}, {}},
        {"constant term modulus 1e-17", 1, {{{0}, 1e-17}, {{1}, 1.0}}, {}},
        {"imaginary constant term 1e-17", 1, {{{0}, {0.0, -1e-17}}}, {}},
        {"constant term exactly 1e-16",
         1,
         {{{0}, 1e-16}},
         {{{0}, 1.0 / std::sqrt(complex_t(1e-16, 0.0))}}},
        {"NaN constant term goes on",
         1,
         {{{0}, not_a_number}},
         {{{0}, {not_a_number, not_a_number}}}},
    };
    for (const IsqrtCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedSeries a = series_of(c.dimension, c.a);
        OwnedSeries expected = series_of(c.dimension, c.expected);
        const auto before = snapshot(a.get());
        OwnedSeries r(zel_power(a.get(), -0.5));
        // A NaN coefficient fails near_series for any tolerance, since NaN <= bound is false, so
        // that case only checks the count and the NaN.
        if (c.name == std::string("NaN constant term goes on")) {
            ASSERT_EQ(r->n_terms, 1u);
            EXPECT_TRUE(std::isnan(r->coeffs[0].real()));
        } else {
            // A tolerance of 0.0 makes the bound zero, so each coefficient must equal the expected
            // one as a value; -0.0 and +0.0 still match.
            EXPECT_TRUE(zel_testing::near_series(r.get(), expected.get(), 0.0));
        }
        EXPECT_EQ(snapshot(a.get()), before);
    }
}

TEST(ZelPower, InverseSquareRootOfNegativeRealFollowsTheSignOfZero) {
    struct Case {
        double imag;
        double expected_imag;
    };
    // The sign of the zero imaginary part picks the square root's branch: sqrt(-4+0i) = 2i gives
    // 1/(2i) = -0.5i, while sqrt(-4-0i) = -2i gives +0.5i.
    for (Case c : {Case{0.0, -0.5}, Case{-0.0, 0.5}}) {
        OwnedSeries a = series_of(1, {{{0}, {-4.0, c.imag}}});
        OwnedSeries r(zel_power(a.get(), -0.5));
        ASSERT_EQ(r->n_terms, 1u);
        EXPECT_EQ(row_of(r.get(), 0), std::vector<int32_t>{0});
        // Written as 0.0, but -0.0 would also compare equal here.
        EXPECT_EQ(r->coeffs[0].real(), 0.0);
        EXPECT_EQ(r->coeffs[0].imag(), c.expected_imag);
    }
}

TEST(ZelPower, Rejections) {
    // Null is rejected for every exponent, including those that would otherwise give an empty
    // result.
    EXPECT_THROW(zel_power(nullptr, 2.0), std::invalid_argument);
    EXPECT_THROW(zel_power(nullptr, -0.5), std::invalid_argument);
    // The constant row of a negative dimension cannot be made, even without terms.
    ZelDataC negative{nullptr, nullptr, 0, -1};
    try {
        // Building the constant row for dimension -1 fails before any terms are looked at; the
        // exact message checked is the standard library's vector size error text.
        zel_power(&negative, -0.5);
        // Reached only if nothing was thrown; any exception other than std::length_error escapes
        // the catch and fails the test.
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
    }
}

}  // namespace
