// Checked counts and copies shared by every layer of the core.
//
// Every count formed from term counts and dimensions is checked for overflow
// before it is used, so that a count too large fails with the exception a
// too-large request gets from the standard library instead of allocating a
// wrapped-around size.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "record/series_record.h"

// Set *out to x * y and return true, or return false when the product does not
// fit in size_t.
inline bool checked_mul(size_t x, size_t y, size_t* out) {
    return !__builtin_mul_overflow(x, y, out);
}

// Return the element count `dimension` * `n_terms` of a series' rows, or throw
// `error` when the dimension is negative or the product overflows.
template <class Error>
size_t row_values(int dimension, size_t n_terms, const Error& error) {
    size_t count = 0;
    if (dimension < 0 || !checked_mul(static_cast<size_t>(dimension), n_terms, &count)) throw error;
    return count;
}

// Allocate an array of `count` T with new[], or throw std::bad_array_new_length
// when its size in bytes cannot be represented.
template <class T>
T* new_array(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return new T[count];
}

// Copy `count` values from `from` to `to`; nothing is touched when count is 0,
// so either pointer may then be null.
template <class T>
void copy_values(T* to, const T* from, size_t count) {
    if (count > 0) std::memcpy(to, from, sizeof(T) * count);
}

// Throw std::invalid_argument naming `function` when `series` is null.
inline void require_series(const ZelDataC* series, const char* function) {
    if (series == nullptr) throw std::invalid_argument(std::string(function) + ": series is null");
}
