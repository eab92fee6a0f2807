// Straightforward reference algorithms for the series operations, kept to
// check and to measure the core's fast paths against: every pairwise product
// materialised, the product records sorted by row, equal rows folded.
#pragma once

#include "c_backend.h"

// Return a * b (operands of one dimension, both non-null) by materialising all
// na * nb products, sorting them with the memcmp row comparator and adding each
// run of equal rows from left to right, starting with the first product.
ZelDataC reference_multiply(const ZelDataC* a, const ZelDataC* b);
