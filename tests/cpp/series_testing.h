// GoogleTest comparisons of series: order, rows, coefficients bit for bit or
// up to rounding. The series themselves come from series_support.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "c_backend.h"
#include "record/owned_series.h"
#include "series_support.h"

namespace zel_testing {

// Succeed when the rows of `s` stand strictly ascending in term order.
inline ::testing::AssertionResult is_ordered(const ZelDataC* s) {
    for (size_t t = 1; t < s->n_terms; ++t) {
        if (term_order(s->exponents + (t - 1) * s->dimension, s->exponents + t * s->dimension,
                       s->dimension) >= 0) {
            return ::testing::AssertionFailure()
                   << "rows " << t - 1 << " and " << t << " are not strictly ascending";
        }
    }
    return ::testing::AssertionSuccess();
}

// Succeed when both series have the same dimension, term count and rows in
// the same order, and null pointers exactly when they have no terms.
inline ::testing::AssertionResult same_rows(const ZelDataC* x, const ZelDataC* y) {
    if (x->dimension != y->dimension || x->n_terms != y->n_terms) {
        return ::testing::AssertionFailure()
               << "dimension/n_terms " << x->dimension << "/" << x->n_terms << " vs "
               << y->dimension << "/" << y->n_terms;
    }
    if ((x->n_terms == 0) != (x->exponents == nullptr && x->coeffs == nullptr) ||
        (y->n_terms == 0) != (y->exponents == nullptr && y->coeffs == nullptr)) {
        return ::testing::AssertionFailure() << "null pointers do not match the term count";
    }
    for (size_t t = 0; t < x->n_terms; ++t) {
        if (term_order(x->exponents + t * x->dimension, y->exponents + t * y->dimension,
                       x->dimension) != 0) {
            return ::testing::AssertionFailure() << "row " << t << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// Succeed when the series have the same rows and bit-identical coefficients.
inline ::testing::AssertionResult same_series(const ZelDataC* x, const ZelDataC* y) {
    ::testing::AssertionResult rows = same_rows(x, y);
    if (!rows) return rows;
    for (size_t t = 0; t < x->n_terms; ++t) {
        if (bits_of(x->coeffs[t].real()) != bits_of(y->coeffs[t].real()) ||
            bits_of(x->coeffs[t].imag()) != bits_of(y->coeffs[t].imag())) {
            return ::testing::AssertionFailure()
                   << "coefficient " << t << ": " << x->coeffs[t] << " vs " << y->coeffs[t];
        }
    }
    return ::testing::AssertionSuccess();
}

// Succeed when the series have the same rows and every pair of coefficients
// differs by at most rel_tol * max(|x|, |y|, scale) in modulus; `scale` sets a
// floor for coefficients that nearly cancel.
inline ::testing::AssertionResult near_series(const ZelDataC* x, const ZelDataC* y, double rel_tol,
                                              double scale = 0.0) {
    ::testing::AssertionResult rows = same_rows(x, y);
    if (!rows) return rows;
    for (size_t t = 0; t < x->n_terms; ++t) {
        double bound = rel_tol * std::max({std::abs(x->coeffs[t]), std::abs(y->coeffs[t]), scale});
        if (!(std::abs(x->coeffs[t] - y->coeffs[t]) <= bound)) {
            return ::testing::AssertionFailure()
                   << "coefficient " << t << ": " << x->coeffs[t] << " vs " << y->coeffs[t]
                   << " (bound " << bound << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zel_testing
