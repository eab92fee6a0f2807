// Test support for series: literal construction, seeded random series, the
// ordering of rows into an ordered series, a plain reference product, and
// GoogleTest comparisons of rows and coefficients.
//
// Term order here is computed independently of the core: rows are compared as
// strings of little-endian 32-bit values (unsigned bytes, first difference
// decides), which on this little-endian target is memcmp over the rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

#include "c_backend.h"
#include "owned_series.h"

namespace zel_testing {

// One term of a literal series: the exponent row and the coefficient.
struct TermSpec {
    std::vector<int32_t> row;
    complex_t coeff;
};

// Return a new series of `dimension` variables holding `terms` in the given
// order, e.g. series_of(1, {{{0}, 1.0}, {{1}, {2.0, -1.0}}}).
inline OwnedSeries series_of(int dimension, const std::vector<TermSpec>& terms) {
    OwnedSeries s(create_zel_data(dimension, terms.size()));
    for (size_t t = 0; t < terms.size(); ++t) {
        EXPECT_EQ(terms[t].row.size(), static_cast<size_t>(dimension)) << "row " << t;
        std::copy_n(terms[t].row.begin(), std::min<size_t>(dimension, terms[t].row.size()),
                    s->exponents + t * dimension);
        s->coeffs[t] = terms[t].coeff;
    }
    return s;
}

// Return row t of `s` as a vector.
inline std::vector<int32_t> row_of(const ZelDataC* s, size_t t) {
    return std::vector<int32_t>(s->exponents + t * s->dimension,
                                s->exponents + (t + 1) * s->dimension);
}

// Return the sign of the comparison of two rows of `dimension` values in term
// order, from the bytes of each exponent taken least significant first.
inline int term_order(const int32_t* x, const int32_t* y, int dimension) {
    for (int k = 0; k < dimension; ++k) {
        uint32_t ux = static_cast<uint32_t>(x[k]), uy = static_cast<uint32_t>(y[k]);
        for (int byte = 0; byte < 4; ++byte) {
            unsigned bx = (ux >> (8 * byte)) & 0xFF, by = (uy >> (8 * byte)) & 0xFF;
            if (bx != by) return bx < by ? -1 : 1;
        }
    }
    return 0;
}

// Return a new ordered series with the terms of `s`: rows sorted into term
// order, the coefficients of equal rows added in their stored order.
inline OwnedSeries make_ordered(const ZelDataC* s) {
    const int d = s->dimension;
    std::vector<size_t> idx(s->n_terms);
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
        return term_order(s->exponents + x * d, s->exponents + y * d, d) < 0;
    });
    std::vector<TermSpec> terms;
    for (size_t t : idx) {
        const int32_t* row = s->exponents + t * d;
        if (!terms.empty() && term_order(terms.back().row.data(), row, d) == 0) {
            terms.back().coeff += s->coeffs[t];
        } else {
            terms.push_back({std::vector<int32_t>(row, row + d), s->coeffs[t]});
        }
    }
    return series_of(d, terms);
}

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

// Return the bits of a double, so that -0.0 and NaN payloads compare exactly.
inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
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

// A copy of every byte a series holds (fields, rows, coefficients), to show
// that an operation left an operand unchanged: compare with ==.
inline std::vector<unsigned char> snapshot(const ZelDataC* s) {
    std::vector<unsigned char> bytes;
    // Field by field: the record's padding bytes hold nothing.
    auto append = [&bytes](const void* from, size_t n) {
        auto p = static_cast<const unsigned char*>(from);
        bytes.insert(bytes.end(), p, p + n);
    };
    append(&s->exponents, sizeof s->exponents);
    append(&s->coeffs, sizeof s->coeffs);
    append(&s->n_terms, sizeof s->n_terms);
    append(&s->dimension, sizeof s->dimension);
    if (s->n_terms > 0) {
        append(s->exponents, sizeof(int32_t) * s->n_terms * s->dimension);
        append(s->coeffs, sizeof(complex_t) * s->n_terms);
    }
    return bytes;
}

// Exponent ranges of random series: kSmall draws from 0..small_max; kWide also
// draws values above 255, negative values and values near the int32 limits.
enum class Exponents { kSmall, kWide };

// Coefficient kinds of random series: kOrdinary draws real and imaginary parts
// uniformly from [-1, 1]; kSpecial also draws signed zeros, tiny values,
// infinities and NaNs.
enum class Coeffs { kOrdinary, kSpecial };

// The shape of one random series.
struct RandomSpec {
    int dimension = 2;
    size_t n_terms = 8;
    Exponents exponents = Exponents::kSmall;
    int32_t small_max = 3;
    Coeffs coeffs = Coeffs::kOrdinary;
    bool ordered = true;   // sort into term order and combine equal rows
    bool repeats = false;  // when unordered: copy some rows onto later terms
};

// Seeded source of random exponents, coefficients and series; the same seed
// gives the same sequence on every platform the tests run on.
class SeriesGenerator {
public:
    explicit SeriesGenerator(uint64_t seed) : rng_(seed) {}

    // Return an integer uniform in lo..hi.
    int64_t uniform(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(rng_() % static_cast<uint64_t>(hi - lo + 1));
    }

    // Return a double uniform in [lo, hi).
    double uniform_real(double lo, double hi) {
        return lo + (hi - lo) * static_cast<double>(rng_() >> 11) * 0x1p-53;
    }

    int32_t exponent(Exponents range, int32_t small_max) {
        if (range == Exponents::kSmall) return static_cast<int32_t>(uniform(0, small_max));
        switch (uniform(0, 5)) {
            case 0:
                return static_cast<int32_t>(uniform(0, small_max));
            case 1:
                return static_cast<int32_t>(uniform(0, 255));
            case 2:
                return static_cast<int32_t>(uniform(256, 70000));
            case 3:
                return static_cast<int32_t>(uniform(-300, -1));
            case 4:
                return static_cast<int32_t>(uniform(INT32_MAX - 3, INT32_MAX));
            default:
                return static_cast<int32_t>(uniform(INT32_MIN, INT32_MIN + 3));
        }
    }

    double part(Coeffs kind) {
        if (kind == Coeffs::kSpecial) {
            switch (uniform(0, 9)) {
                case 0:
                    return 0.0;
                case 1:
                    return -0.0;
                case 2:
                    return 1e-17;
                case 3:
                    return INFINITY;
                case 4:
                    return -INFINITY;
                case 5:
                    return NAN;
                default:
                    break;
            }
        }
        return uniform_real(-1.0, 1.0);
    }

    complex_t coeff(Coeffs kind) {
        double re = part(kind);
        return complex_t(re, part(kind));
    }

    // Return a new random series of the given shape. An ordered series may
    // have fewer terms than asked for, where drawn rows coincide.
    OwnedSeries series(const RandomSpec& spec) {
        const int d = spec.dimension;
        std::vector<TermSpec> terms(spec.n_terms);
        for (size_t t = 0; t < terms.size(); ++t) {
            terms[t].row.resize(d);
            for (int k = 0; k < d; ++k) terms[t].row[k] = exponent(spec.exponents, spec.small_max);
            if (spec.repeats && !spec.ordered && t > 0 && uniform(0, 3) == 0) {
                terms[t].row = terms[uniform(0, static_cast<int64_t>(t) - 1)].row;
            }
            terms[t].coeff = coeff(spec.coeffs);
        }
        OwnedSeries s = series_of(d, terms);
        return spec.ordered ? make_ordered(s.get()) : std::move(s);
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace zel_testing
