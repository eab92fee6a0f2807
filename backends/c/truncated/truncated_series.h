// The exported operations of the truncated-series layer: products and powers
// truncated at a total degree (mul_truncated.cpp, power_truncated.cpp).
//
// The degree of a row is the sum of its exponents; an operation truncated at
// `order` keeps only the rows of degree at most `order`. Operands must have
// non-negative exponents (rows of higher degree than `order` are ignored). No
// threshold depends on the size of the coefficients: a coefficient is dropped
// only when it is exactly zero. Results are in term order, with distinct rows.
#pragma once

#include "record/series_record.h"

// Return a * b truncated at `order`: every row of degree at most `order` with
// the sum of the products a.coeffs[i] * b.coeffs[j] whose rows add up to it.
// An operand without terms gives a series without terms. Throws
// std::invalid_argument when an operand is null, when both hold terms and
// their dimensions differ, when `order` is negative or when an exponent is
// negative.
ZEL_API ZelDataC zel_multiply_truncated(const ZelDataC* a, const ZelDataC* b, int order);

// Return a raised to the finite real power `exponent`, truncated at `order`,
// every kept coefficient the Taylor coefficient of the power. A whole exponent
// p >= 0 is the repeated product (p = 0 gives the constant 1, also for a series
// without terms). Any other exponent needs a nonzero constant term c and gives
// c^p (1 + x)^p with x = (a - c) / c, c^p on the principal branch. Throws
// std::invalid_argument when a is null, when `exponent` is not finite, when
// `order` is negative, when an exponent of a is negative, and when the power
// needs a constant term that a lacks or has as exactly zero.
ZEL_API ZelDataC zel_power_truncated(const ZelDataC* a, double exponent, int order);
