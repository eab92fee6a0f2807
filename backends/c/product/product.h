// The product layer's interface to the arithmetic above it: the product of two
// series formed without materialising the pairwise products. Called by
// zel_multiply after its argument and length checks. The paths behind it are
// declared in product_paths.h; the choice among them is made in mul.cpp.
#pragma once

#include "record/series_record.h"

// Return a * b for two operands that both hold terms and have the same
// dimension: an ordered series with distinct rows, each coefficient the sum of
// the products a.coeffs[i] * b.coeffs[j] whose rows add up to its row (rows
// added in wrapping 32-bit arithmetic). A row reached by one product keeps that
// product's bits, one reached by two gets their sum; longer runs are summed in
// an unspecified order. Products with a NaN part are recomputed by the
// library's complex multiplication (infinity recovery).
ZelDataC multiply_series(const ZelDataC* a, const ZelDataC* b);
