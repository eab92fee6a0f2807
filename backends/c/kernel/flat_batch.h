// Validation of a flat series batch before the field kernel reads it.
//
// The kernel receives bare pointers and trusts the counts in `shapes`; this
// check compares those counts with the lengths of the three arrays, so that a
// malformed batch is rejected instead of read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/series_record.h"

// Throw std::invalid_argument, with a message naming the offending count, the
// length needed and the length given, unless `shapes` (n_shapes entries)
// describes a batch that the kernel can read from arrays of n_exponent_values
// int32 exponents and n_coeffs coefficients. Requires a complete header, header
// counts and dimension not negative, three times each header count at most
// 2^31 - 1, at least as many dl vectors as source points, every term count
// present and not negative, and arrays at least as long as the counts imply.
// Longer arrays are accepted; the order of the terms is not examined. Reads no
// entry of `shapes` beyond n_shapes. Internal to the module: not exported.
void check_flat_batch(const int32_t* shapes, size_t n_shapes, size_t n_exponent_values,
                      size_t n_coeffs);
