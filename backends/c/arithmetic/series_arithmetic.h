// The exported series operations of the arithmetic layer
// (series_arithmetic.cpp): negation, addition, multiplication (its paths in
// product/) and powers, on the records of record/.
#pragma once

#include "record/series_record.h"

// Return -a: every coefficient's real and imaginary sign bits flipped.
// Throws std::invalid_argument when a is null.
ZEL_API ZelDataC zel_negate(const ZelDataC* a);

// Return a + b by merging two ordered series; a row present in both keeps the
// combined coefficient only if its modulus exceeds 1e-16. A null operand gives
// an empty series of dimension 0; an operand without terms gives a copy of the
// other. Throws std::invalid_argument when both operands hold terms and their
// dimensions differ.
ZEL_API ZelDataC zel_add(const ZelDataC* a, const ZelDataC* b);

// Return a * b as an ordered series with like terms combined and no threshold
// applied. A null operand or one without terms gives an empty series. Throws
// std::invalid_argument when both operands hold terms and their dimensions
// differ.
ZEL_API ZelDataC zel_multiply(const ZelDataC* a, const ZelDataC* b);

// Return a raised to `exponent`: a whole power 0..2^31-1 by repeated
// multiplication, or exactly -0.5 by the binomial expansion about the constant
// term up to the fifteenth power. Any other exponent, or -0.5 without a usable
// constant term, gives a series of a's dimension without terms.
ZEL_API ZelDataC zel_power(const ZelDataC* a, double exponent);
