// Counts too large for size_t or for a standard array: every operation fails
// with the standard library's error before it allocates anything, instead of
// allocating a wrapped-around size. The operands are hand-made records whose
// n_terms claims far more terms than their one-row arrays hold; every check
// comes before the first row is read, so a missing check shows as a wrong or
// missing exception or as a read past the arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_backend.h"
#include "record/owned_series.h"

namespace {

const size_t size_max = SIZE_MAX;
const bool size_32_bits = sizeof(size_t) == 4;

// Largest element counts of the standard arrays behind the rows and the
// coefficients.
const size_t max_rows = std::vector<int32_t>().max_size();
const size_t max_coeffs = std::vector<complex_t>().max_size();

TEST(Overflow, CreateZelDataIsBadArrayNewLength) {
    struct Case {
        int dimension;
        size_t n_terms;
    };
    const Case cases[] = {
        {2, size_max / 2 + 1},         // dimension * n_terms wraps
        {3, size_max / 3 + 1},         // wraps to a small count
        {1, size_max / 4 + 1},         // count fits, its size in bytes does not
        {0, size_max / 16 + 1},        // no rows, the coefficients' size wraps
        {INT32_MAX, size_max / 1024},  // wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dimension << " x " << c.n_terms);
        EXPECT_THROW(create_zel_data(c.dimension, c.n_terms), std::bad_array_new_length);
    }
}

// A binary operation on two lying records and the length error it must raise.
struct LengthCase {
    const char* name;
    size_t na, nb;
    int dimension;
    const char* message;
    bool size32_only;  // overflows only with 32-bit size_t; on 64 bits it would allocate
};

void expect_length_error(ZelDataC (*op)(const ZelDataC*, const ZelDataC*),
                         const std::vector<LengthCase>& cases) {
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.size32_only && !size_32_bits) continue;
        int32_t rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        complex_t coeffs[2] = {1.0, 2.0};
        const ZelDataC a{rows, coeffs, c.na, c.dimension};
        const ZelDataC b{rows, coeffs, c.nb, c.dimension};
        try {
            OwnedSeries r(op(&a, &b));
            ADD_FAILURE() << "no exception, " << r->n_terms << " terms";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Overflow, ZelAddIsReserveLengthError) {
    const char* reserve = "vector::reserve";
    expect_length_error(
        zel_add,
        {
            {"na + nb wraps", size_max, 1, 1, reserve, false},
            {"na + nb wraps at half", size_max / 2 + 1, size_max / 2 + 1, 2, reserve, false},
            {"rows (na + nb) d wrap", size_max / 2, 1, 3, reserve, false},
            {"rows wrap to a small count", size_max / 3, 1, 3, reserve, false},
            {"rows beyond max_size", max_rows, 1, 1, reserve, false},
            {"coefficients beyond max_size", max_coeffs, 1, 0, reserve, false},
            {"dimension 0, na + nb wraps", size_max, 1, 0, reserve, false},
        });
}

TEST(Overflow, ZelMultiplyIsLengthError) {
    const char* rows = "cannot create std::vector larger than max_size()";
    const char* reserve = "vector::reserve";
    expect_length_error(
        zel_multiply, {
                          {"na nb wraps", size_max / 2 + 1, 2, 1, rows, false},
                          {"na nb wraps to a small count", size_max / 3 + 1, 3, 1, rows, false},
                          {"na nb d wraps", size_max / 2, 1, 3, rows, false},
                          {"rows beyond max_size", max_rows + 1, 1, 1, rows, false},
                          {"terms beyond max_size", size_max / 16, 1, 0, reserve, false},
                          {"dimension 0, na nb wraps", size_max, 2, 0, reserve, false},
                          {"2^16 + 1 squared, 32-bit", 65537, 65537, 1, rows, true},
                          {"2^16 + 1 squared, dimension 0, 32-bit", 65537, 65537, 0, reserve, true},
                      });
}

}  // namespace
