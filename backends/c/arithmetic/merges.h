// Internal operations of the arithmetic layer (series_arithmetic.cpp) for the kernel
// above it: merges that give the same series as a chain of exported
// operations, without the intermediate copies.
#pragma once

#include "record/series_record.h"

// Return a - b: the series zel_add(a, zel_negate(b)) gives, bit for bit,
// formed without the negated copy of b. Throws as zel_add does.
ZelDataC subtract_series(const ZelDataC* a, const ZelDataC* b);
