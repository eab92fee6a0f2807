// Helpers of the truncated-series tests: rows of degree at most an order,
// agreement below the order, random series, and the vector units this
// processor runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "c_backend.h"
#include "product/vector_unit.h"
#include "record/owned_series.h"
#include "series_support.h"
#include "series_testing.h"

namespace zel_testing {

// Return the degree of row t of s.
inline int64_t degree_of(const ZelDataC* s, size_t t) {
    int64_t g = 0;
    for (int k = 0; k < s->dimension; ++k) g += s->exponents[t * s->dimension + k];
    return g;
}

// Return the terms of s as a map from row to coefficient, keeping the rows of
// degree at most `order`.
inline std::map<std::vector<int32_t>, complex_t> low_rows(const ZelDataC* s, int64_t order) {
    std::map<std::vector<int32_t>, complex_t> out;
    for (size_t t = 0; t < s->n_terms; ++t) {
        if (degree_of(s, t) <= order) out[zel_testing::row_of(s, t)] += s->coeffs[t];
    }
    return out;
}

// Succeed when `truncated` is ordered, has only rows of degree <= order and
// no exact zero, and agrees with the rows of `full` of degree <= order up to
// rel_tol times the largest coefficient of either plus abs_tol (a row absent
// from one counts as zero there).
inline ::testing::AssertionResult agrees_below(const ZelDataC* truncated, const ZelDataC* full,
                                               int64_t order, double rel_tol,
                                               double abs_tol = 0.0) {
    ::testing::AssertionResult ordered = zel_testing::is_ordered(truncated);
    if (!ordered) return ordered;
    for (size_t t = 0; t < truncated->n_terms; ++t) {
        if (degree_of(truncated, t) > order) {
            return ::testing::AssertionFailure() << "row " << t << " above the order " << order;
        }
        if (truncated->coeffs[t] == complex_t(0.0, 0.0)) {
            return ::testing::AssertionFailure() << "row " << t << " has an exact zero";
        }
    }
    const auto x = low_rows(truncated, order), y = low_rows(full, order);
    double scale = 0.0;
    for (const auto& [row, c] : x) scale = std::max(scale, std::abs(c));
    for (const auto& [row, c] : y) scale = std::max(scale, std::abs(c));
    std::map<std::vector<int32_t>, complex_t> all = x;
    for (const auto& [row, c] : y) all.emplace(row, 0.0);
    for (const auto& [row, unused] : all) {
        const complex_t a = x.count(row) ? x.at(row) : 0.0, b = y.count(row) ? y.at(row) : 0.0;
        if (!(std::abs(a - b) <= rel_tol * scale + abs_tol)) {
            std::string r;
            for (int32_t e : row) r += std::to_string(e) + " ";
            return ::testing::AssertionFailure()
                   << "row ( " << r << "): " << a << " vs " << b << " (scale " << scale << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A random series with non-negative exponents 0..max_exponent; real
// coefficients when `real` (every imaginary part +0).
inline OwnedSeries random_series(SeriesGenerator& gen, int dimension, size_t n_terms,
                                 int max_exponent, bool real) {
    RandomSpec spec;
    spec.dimension = dimension;
    spec.n_terms = n_terms;
    spec.small_max = max_exponent;
    OwnedSeries s = gen.series(spec);
    if (real) {
        for (size_t t = 0; t < s->n_terms; ++t) s->coeffs[t] = s->coeffs[t].real();
    }
    return s;
}

// Return s with the constant term set to c (added as the first row).
inline OwnedSeries with_constant(const ZelDataC* s, complex_t c) {
    std::vector<zel_testing::TermSpec> terms;
    terms.push_back({std::vector<int32_t>(static_cast<size_t>(s->dimension), 0), c});
    for (size_t t = 0; t < s->n_terms; ++t) {
        if (degree_of(s, t) > 0) terms.push_back({zel_testing::row_of(s, t), s->coeffs[t]});
    }
    return zel_testing::series_of(s->dimension, terms);
}

// The vector units this processor runs, with their names.
inline std::vector<std::pair<VectorUnit, const char*>> lane_units() {
    std::vector<std::pair<VectorUnit, const char*>> units = {{VectorUnit::generic, "generic"}};
    if (best_vector_unit() != VectorUnit::generic) units.push_back({VectorUnit::avx2, "avx2"});
    if (best_vector_unit() == VectorUnit::avx512) units.push_back({VectorUnit::avx512, "avx512"});
    return units;
}

}  // namespace zel_testing
