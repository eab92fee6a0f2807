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
