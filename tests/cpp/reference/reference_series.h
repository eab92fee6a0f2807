// Straightforward reference algorithms for the series operations and the field
// kernel, kept to check and to measure the core's fast paths against: every
// pairwise product materialised, sorted by row and folded; sums merged through
// working arrays; powers and the field built from fresh copies at every step.
// Each gives the same rows and, up to the order of summation within runs of
// three or more products, the same coefficients as the core.
#pragma once

#include "c_backend.h"

// Return a * b (operands of one dimension, both non-null) by materialising all
// na * nb products, sorting them with the memcmp row comparator and adding each
// run of equal rows from left to right, starting with the first product.
ZelDataC reference_multiply(const ZelDataC* a, const ZelDataC* b);

// Return a + b (ordered operands of one dimension, both with terms) by merging
// into working arrays reserved for na + nb terms; a combined coefficient is kept
// only when its modulus exceeds 1e-16.
ZelDataC reference_add(const ZelDataC* a, const ZelDataC* b);

// The multiplication and addition a reference power or kernel is built from:
// the reference ones (to time the straightforward algorithms) or the core's
// (to check that the core's own bookkeeping changes no bit).
struct SeriesOps {
    ZelDataC (*multiply)(const ZelDataC*, const ZelDataC*);
    ZelDataC (*add)(const ZelDataC*, const ZelDataC*);
};
extern const SeriesOps reference_ops;  // reference_multiply, reference_add
extern const SeriesOps core_ops;       // zel_multiply, zel_add

// Return a^exponent for a whole exponent 0..2^31-1 or -0.5 step by step as
// zel_power defines it (every intermediate a fresh copy), with the given
// operations; other exponents give a series without terms.
ZelDataC reference_power(const ZelDataC* a, double exponent, const SeriesOps& ops = reference_ops);

// The field kernel step by step as its operation table has it, with the given
// operations and zel_negate, field points shared out in static blocks: same
// arguments and results as biot_savart_c, without its checks and error
// handling.
void reference_biot_savart_with(const SeriesOps& ops, const int32_t* all_exponents,
                                const complex_t* all_coeffs, const int32_t* shapes,
                                int32_t** result_exps, complex_t** result_coeffs,
                                int32_t** result_shapes, size_t* total_result_terms_out);

// reference_biot_savart_with the reference operations.
void reference_biot_savart(const int32_t* all_exponents, const complex_t* all_coeffs,
                           const int32_t* shapes, int32_t** result_exps, complex_t** result_coeffs,
                           int32_t** result_shapes, size_t* total_result_terms_out);
