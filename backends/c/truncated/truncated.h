// Internal interface of the truncated-series layer (truncated/): the checks
// shared by its operations and by the truncated kernel above it, and the
// merges and conversions that the exported operations are built from.
#pragma once

#include <string>
#include <vector>

#include "record/series_record.h"

// Largest number of slots of a DegreeBox that an operation on records uses as
// its accumulator; above it the operations work on sorted term lists.
constexpr size_t max_record_box_slots = size_t{1} << 22;

// Throw std::invalid_argument naming `function` unless order >= 0.
void require_order(int order, const char* function);

// Return whether an exponent of `series` is negative; if so, set *term and
// *variable to the first one.
bool find_negative_exponent(const ZelDataC* series, size_t* term, size_t* variable);

// Throw std::invalid_argument naming `function` and `what` (the operand) when
// an exponent of `series` is negative.
void require_non_negative_exponents(const ZelDataC* series, const char* function,
                                    const std::string& what);

// Return the total degree of a row of non-negative exponents, in 64 bits.
int64_t row_degree(const int32_t* row, int dimension);

// Return, per variable, the largest exponent in the rows of `series` of
// degree at most `order` (0 for a variable absent from them).
std::vector<int> max_exponents(const ZelDataC* series, int order);

// Return whether every coefficient of `series` has a zero imaginary part.
bool is_real(const ZelDataC* series);

// Return whether every coefficient of `series` is finite. The dense paths
// multiply structural zeros too, which is exact only for finite coefficients
// (an infinity or NaN times a zero slot would make a row that no pair
// reaches); series with other coefficients take the sorted-list paths.
bool is_finite(const ZelDataC* series);

// Return x * y by the schoolbook formula, as the dense loops form it (no
// recovery of infinities).
inline complex_t times(complex_t x, complex_t y) {
    return complex_t(x.real() * y.real() - x.imag() * y.imag(),
                     x.real() * y.imag() + x.imag() * y.real());
}

// Return c^p on the principal branch; a real c stays real where c^p is real
// (c > 0, or p whole).
complex_t principal_power(complex_t c, double p);

// Return a + b with no threshold: the rows of both, a row present in both
// with the sum of its coefficients, exactly zero coefficients dropped.
ZelDataC add_exact(const ZelDataC* a, const ZelDataC* b);

// Return a * b truncated at `order` from the list of the pairwise products,
// sorted into term order (for operands whose rows do not fit a DegreeBox).
// Operands are checked and of the same dimension.
ZelDataC multiply_truncated_sorted(const ZelDataC* a, const ZelDataC* b, int order);

// Return g0 (1 + v)^p truncated at `order`, for a series v whose rows have
// degrees 1 .. order, by the degree recurrence on sorted term lists (for
// series whose rows do not fit a DegreeBox).
ZelDataC power_truncated_sorted(const ZelDataC* v, complex_t g0, double p, int order);
