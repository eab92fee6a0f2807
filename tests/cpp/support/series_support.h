// Series for tests, fuzz targets and benchmarks, without GoogleTest: literal
// construction, the ordering of rows into an ordered series, bit views,
// snapshots, and one seeded generator of random series.
//
// Term order here is computed independently of the core: rows are compared as
// strings of little-endian 32-bit values (unsigned bytes, first difference
// decides), which on this little-endian target is memcmp over the rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "c_backend.h"
#include "record/owned_series.h"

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
        if (terms[t].row.size() != static_cast<size_t>(dimension)) {
            throw std::invalid_argument("series_of: row " + std::to_string(t) +
                                        " does not have the series' dimension");
        }
        std::copy_n(terms[t].row.begin(), dimension, s->exponents + t * dimension);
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

// Return the bits of a double, so that -0.0 and NaN payloads compare exactly.
inline uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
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

// Exponent ranges of random series.
enum class Exponents {
    small,         // 0..small_max
    wide,          // also above 255, negative, and near the int32 limits
    signed_small,  // -3..3: crossing the 0/-1 byte boundary of term order
    shifted,       // 120..136: crossing the 255/256 boundary
    sparse,        // 0..200000: few rows meet, boxes far too large to hold densely
    wrapping,      // within 5 of either int32 limit: sums wrap around
    mixed,         // one of small, signed_small, shifted, sparse, wrapping per value
};

// Coefficient kinds of random series: parts uniform in [-1, 1]; also signed
// zeros, tiny values, infinities and NaNs; or near +-1e200, so that products
// overflow to infinities and NaN.
enum class Coeffs { ordinary, special, huge };

// The shape of one random series.
struct RandomSpec {
    int dimension = 2;
    size_t n_terms = 8;
    Exponents exponents = Exponents::small;
    int32_t small_max = 3;
    Coeffs coeffs = Coeffs::ordinary;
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
        switch (range) {
            case Exponents::small:
                return static_cast<int32_t>(uniform(0, small_max));
            case Exponents::wide:
                return wide_exponent(small_max);
            case Exponents::signed_small:
                return static_cast<int32_t>(uniform(-3, 3));
            case Exponents::shifted:
                return static_cast<int32_t>(uniform(120, 136));
            case Exponents::sparse:
                return static_cast<int32_t>(uniform(0, 200000));
            case Exponents::wrapping:
                return static_cast<int32_t>(uniform(0, 1) ? uniform(INT32_MAX - 5, INT32_MAX)
                                                          : uniform(INT32_MIN, INT32_MIN + 5));
            case Exponents::mixed:
                break;
        }
        const Exponents kinds[] = {Exponents::small, Exponents::signed_small, Exponents::shifted,
                                   Exponents::sparse, Exponents::wrapping};
        return exponent(kinds[uniform(0, 4)], small_max);
    }

    double part(Coeffs kind) {
        if (kind == Coeffs::huge) return uniform_real(-1.0, 1.0) * 1e200;
        if (kind == Coeffs::special) {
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
    // 0..small_max, 0..255, 256..70000, -300..-1, or within 3 of either int32 limit.
    int32_t wide_exponent(int32_t small_max) {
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

    std::mt19937_64 rng_;
};

}  // namespace zel_testing
