// The series record and the term order, the types every layer of the core is
// built on: complex_t, ZelDataC and the functions that create, release and
// copy a record and compare two exponent rows (series_record.cpp).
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
