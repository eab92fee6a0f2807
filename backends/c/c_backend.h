// Series arithmetic and the Biot-Savart kernel of zel_c_backend.
//
// A series is a finite list of terms in `dimension` variables: each term is a
// row of `dimension` signed 32-bit exponents and one complex coefficient.
// Records are plain structures of two flat arrays; every operation takes its
// operands by pointer to const, never changes or releases them, and returns a
// new record whose arrays it shares with nothing. The holder of a record
// releases it exactly once with free_zel_data.
//
// Term order is the byte-string order of the rows' little-endian encodings
// (memcmp over the rows as they lie in memory). It equals numeric
// lexicographic order only while every exponent lies in 0..255.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

// Symbols of the public C++ surface keep default visibility, so that they are
// exported from the extension module although it is built with hidden
// visibility.
#define ZEL_API __attribute__((visibility("default")))

// Double-precision complex number, real part first.
typedef std::complex<double> complex_t;

// A series: n_terms exponent rows of `dimension` values each, row after row,
// and one coefficient per row. Both pointers are null exactly when n_terms is 0.
struct ZelDataC {
    int32_t* exponents;
    complex_t* coeffs;
    size_t n_terms;
    int dimension;
};

// Return a record of the given dimension with room for n_terms terms: rows
// unwritten, coefficients 0 + 0i. With n_terms 0 nothing is allocated and any
// dimension is stored as given. Throws std::bad_array_new_length when
// dimension * n_terms cannot be allocated (negative dimension, overflow).
ZEL_API ZelDataC create_zel_data(int dimension, size_t n_terms);

// Release the arrays of `data` (null pointers skipped); the fields keep their
// values. A null record pointer is ignored.
ZEL_API void free_zel_data(ZelDataC* data);

// Return a copy of `src` in new storage, byte for byte.
// Throws std::invalid_argument when src is null.
ZEL_API ZelDataC clone_zel_data(const ZelDataC* src);

// Compare two exponent rows in term order: negative, zero or positive, as
// memcmp over 4 * dimension bytes. Only the sign is meaningful.
ZEL_API int exponent_compare(const int32_t* exp1, const int32_t* exp2, int dimension);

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

// Evaluate the Biot-Savart law on a flat series batch (see README): the header
// and term counts in `shapes`, rows in `all_exponents`, coefficients in
// `all_coeffs`. Writes three new[]-allocated arrays holding the field series of
// every field point, and their total term count; the arrays are never null.
// The out-parameters are written only on success. Throws std::length_error for
// a negative header count, std::bad_array_new_length for a negative term count,
// std::invalid_argument when there are fewer dl vectors than source points; an
// exception raised while computing a field point is rethrown once every thread
// has stopped. On every failure all intermediate storage is released.
ZEL_API void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                           const int32_t* shapes, int32_t** result_exps, complex_t** result_coeffs,
                           int32_t** result_shapes, size_t* total_result_terms_out);

// Truncated series. The degree of a row is the sum of its exponents; an
// operation truncated at `order` keeps only the rows of degree at most
// `order`. Operands must have non-negative exponents (rows of higher degree
// than `order` are ignored). No threshold depends on the size of the
// coefficients: a coefficient is dropped only when it is exactly zero. Results
// are in term order, with distinct rows.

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

// Progress and cancellation hook of the truncated kernel: called on the
// calling thread about every 10 ms with the pairs of field point and source
// done so far and their total, and once more with done == total at the end.
// Returning false stops the kernel, which then throws zel_stopped.
typedef bool (*zel_poll_fn)(void* context, uint64_t done, uint64_t total);

// What the truncated kernel throws when its poll function asked it to stop.
struct ZEL_API zel_stopped : std::runtime_error {
    zel_stopped() : std::runtime_error("biot_savart_truncated_c: stopped by its poll function") {}
};

// The Biot-Savart kernel on truncated series: the same flat batch in and out
// as biot_savart_c, every series truncated at `order`, |r|^-3 formed as
// (r . r)^(-3/2) in one truncated power. `poll` may be null. The result does
// not depend on the number of threads. Throws what biot_savart_c throws for the
// batch's counts, and std::invalid_argument when `order` is negative, when an
// exponent of the batch is negative and when r . r has a zero constant term for
// some pair (the message names the field point and the source point);
// zel_stopped when `poll` returned false. The out-parameters are written only on
// success; on every failure all intermediate storage is released.
ZEL_API void biot_savart_truncated_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                                     const int32_t* shapes, int32_t** result_exps,
                                     complex_t** result_coeffs, int32_t** result_shapes,
                                     size_t* total_result_terms_out, int order, zel_poll_fn poll,
                                     void* poll_context);

// The Biot-Savart field of straight filament segments on truncated series:
// for every field point P the sum over segments (from A to B, current I) of
// the exact field of the segment, 1e-7 I (a x b) 2 (Ri + Rf) /
// (Ri Rf ((Ri + Rf)^2 - L^2)) with a = P - A, b = P - B, Ri = |a|, Rf = |b|,
// L = |B - A|, every series truncated at `order` (Taylor coefficients). The
// batch layout is that of kernel/segment_batch.h (header n_segments,
// n_field_points, dimension; then the term counts of A, B, I and P); the
// result arrays are those of biot_savart_truncated_c. `poll` may be null. The
// result does not depend on the number of threads. Throws
// std::invalid_argument when `order` is negative, for a negative count or
// exponent, and when a field point lies on a segment (at A, at B or between
// them; the message names the field point and the segment); zel_stopped when
// `poll` returned false. The out-parameters are written only on success.
ZEL_API void biot_savart_segments_truncated_c(const int32_t* all_exponents,
                                              const complex_t* all_coeffs, const int32_t* shapes,
                                              int32_t** result_exps, complex_t** result_coeffs,
                                              int32_t** result_shapes,
                                              size_t* total_result_terms_out, int order,
                                              zel_poll_fn poll, void* poll_context);
