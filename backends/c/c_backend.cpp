// The exported series operations of the arithmetic layer (declared in
// arithmetic/series_arithmetic.h, exported through c_backend.h): negation,
// addition, the checked entry of multiplication (its paths in product/) and
// powers, on the records of record/. The kernels (kernel/) use these
// operations and the merges of arithmetic/merges.h.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "arithmetic/merges.h"
#include "arithmetic/series_arithmetic.h"
#include "product/product.h"
#include "record/owned_series.h"
#include "record/record_checks.h"

namespace {
// Combined coefficients whose modulus is not above this are dropped by zel_add;
// zel_power needs a constant term of at least this modulus.
constexpr double cancellation_threshold = 1e-16;

// Binomial coefficients (-1/2 choose n), n = 0..15: the power series of
// (1 + x)^(-1/2). Every entry is exact in binary.
constexpr int num_isqrt_coeffs = 16;
constexpr double isqrt_coeffs[num_isqrt_coeffs] = {
    1.0,
    -1.0 / 2,
    3.0 / 8,
    -5.0 / 16,
    35.0 / 128,
    -63.0 / 256,
    231.0 / 1024,
    -429.0 / 2048,
    6435.0 / 32768,
    -12155.0 / 65536,
    46189.0 / 262144,
    -88179.0 / 524288,
    676039.0 / 4194304,
    -1300075.0 / 8388608,
    5014575.0 / 33554432,
    -9694845.0 / 67108864,
};

// Set *out to x * y and return true, or return false when the product does not
// different dimensions.
void require_same_dimension(const ZelDataC* a, const ZelDataC* b, const char* function) {
    if (a->dimension != b->dimension) {
        throw std::invalid_argument(std::string(function) + ": operands have dimensions " +
                                    std::to_string(a->dimension) + " and " +
                                    std::to_string(b->dimension));
    }
}

// Return the series of `dimension` variables with the single term 1 at the
// all-zero row.
ZelDataC unit_series(int dimension) {
    ZelDataC one = create_zel_data(dimension, 1);
    std::fill_n(one.exponents, dimension, 0);
    one.coeffs[0] = complex_t(1.0, 0.0);
    return one;
}

// Return the sign of the comparison of two rows in term order, as memcmp over
// their bytes would give it: the first differing exponent decides, compared
// as its byte-swapped (big-endian) value.
inline int compare_rows(const int32_t* x, const int32_t* y, size_t d) {
    for (size_t k = 0; k < d; ++k) {
        if (x[k] != y[k]) {
            return __builtin_bswap32(static_cast<uint32_t>(x[k])) <
                           __builtin_bswap32(static_cast<uint32_t>(y[k]))
                       ? -1
                       : 1;
        }
    }
    return 0;
}

// True when a combined coefficient survives the cancellation threshold, its
// modulus above 1e-16. Without a NaN part, a part above 2e-16 settles it
// without the modulus: the modulus is at least the larger part, and so is any
// faithful rounding of it. (A NaN part makes the modulus NaN, unless the other
// part is infinite.)
inline bool survives(complex_t sum) {
    const double re = std::fabs(sum.real()), im = std::fabs(sum.imag());
    if (!std::isnan(re) && !std::isnan(im) &&
        (re > 2 * cancellation_threshold || im > 2 * cancellation_threshold)) {
        return true;
    }
    return std::abs(sum) > cancellation_threshold;
}

// Coefficient transforms for merge_series: b's coefficients as they are,
// negated (IEEE negation of both parts), or both parts multiplied by a real
// factor.
struct SameCoeff {
    complex_t operator()(complex_t c) const { return c; }
};
struct NegatedCoeff {
    complex_t operator()(complex_t c) const { return complex_t(-c.real(), -c.imag()); }
};
struct ScaledCoeff {
    double factor;
    complex_t operator()(complex_t c) const {
        return complex_t(c.real() * factor, c.imag() * factor);
    }
};

// Return a + f(b), where f(b) is b with f applied to every coefficient: the
// same series, bit for bit, as zel_add(a, b') for a record b' holding f(b),
// without making b'. One pass counts the surviving terms, a second writes them
// straight into the result, so nothing is stored twice. Throws
// std::invalid_argument (naming `function`) for unequal dimensions and the
// length error "vector::reserve" when na + nb terms could not be held.
template <class Transform>
ZelDataC merge_series(const ZelDataC* a, const ZelDataC* b, Transform f, const char* function) {
    if (a->n_terms == 0) {
        ZelDataC copy = clone_zel_data(b);
        for (size_t t = 0; t < copy.n_terms; ++t) copy.coeffs[t] = f(copy.coeffs[t]);
        return copy;
    }
    if (b->n_terms == 0) return clone_zel_data(a);
    require_same_dimension(a, b, function);

    const size_t na = a->n_terms, nb = b->n_terms;
    const int d = a->dimension;
    const size_t dim = static_cast<size_t>(d);
    // The limits of a merge through working arrays reserved for na + nb terms.
    const std::length_error reserve_error("vector::reserve");
    size_t max_terms = 0;
    if (__builtin_add_overflow(na, nb, &max_terms)) throw reserve_error;
    if (row_values(d, max_terms, reserve_error) > std::vector<int32_t>().max_size() ||
        max_terms > std::vector<complex_t>().max_size()) {
        throw reserve_error;
    }

    ZelDataC result{nullptr, nullptr, 0, d};
    size_t count = 0;
    for (const bool fill : {false, true}) {
        if (fill) result = create_zel_data(d, count);
        size_t i = 0, j = 0, t = 0;
        auto emit = [&](const int32_t* row, complex_t coeff) {
            if (fill) {
                copy_values(result.exponents + t * dim, row, dim);
                result.coeffs[t] = coeff;
            }
            ++t;
        };
        while (i < na && j < nb) {
            const int32_t* exp_a = a->exponents + i * dim;
            const int32_t* exp_b = b->exponents + j * dim;
            const int cmp = compare_rows(exp_a, exp_b, dim);
            if (cmp < 0) {
                emit(exp_a, a->coeffs[i++]);
            } else if (cmp > 0) {
                emit(exp_b, f(b->coeffs[j++]));
            } else {
                const complex_t sum = a->coeffs[i++] + f(b->coeffs[j++]);
                if (survives(sum)) emit(exp_a, sum);
            }
        }
        if (!fill) {
            count = t + (na - i) + (nb - j);
            continue;
        }
        for (; i < na; ++i) emit(a->exponents + i * dim, a->coeffs[i]);
        for (; j < nb; ++j) emit(b->exponents + j * dim, f(b->coeffs[j]));
    }
    return result;
}
// The record of one pairwise product (a row pointer and the product of two
// coefficients); zel_multiply's length limits are those of an array of these.
struct ProductRecord {
    const int32_t* exponents;
    complex_t coeff;
};

}  // namespace

ZelDataC zel_negate(const ZelDataC* a) {
    require_series(a, "zel_negate");
    ZelDataC result = clone_zel_data(a);
    for (size_t t = 0; t < result.n_terms; ++t) {
        // Unary minus is IEEE negation: it flips the sign bit, also of zeros and NaNs.
        result.coeffs[t] = complex_t(-result.coeffs[t].real(), -result.coeffs[t].imag());
    }
    return result;
}

ZelDataC zel_add(const ZelDataC* a, const ZelDataC* b) {
    if (a == nullptr || b == nullptr) return create_zel_data(0, 0);
    return merge_series(a, b, SameCoeff{}, "zel_add");
}

ZelDataC zel_multiply(const ZelDataC* a, const ZelDataC* b) {
    if (a == nullptr || b == nullptr || a->n_terms == 0 || b->n_terms == 0) {
        int dim = a != nullptr ? a->dimension : (b != nullptr ? b->dimension : 0);
        return create_zel_data(dim, 0);
    }
    require_same_dimension(a, b, "zel_multiply");

    // The length limits of a product formed through na * nb materialised
    // pairwise products: a product whose na * nb rows, or na * nb product
    // records, could not be held fails with the standard library's length
    // errors before anything is allocated.
    const size_t na = a->n_terms, nb = b->n_terms;
    size_t n_pairs = 0;
    const bool pairs_fit = checked_mul(na, nb, &n_pairs);
    const std::length_error rows_error("cannot create std::vector larger than max_size()");
    // In dimension 0 the rows take no room whatever na * nb is, so an
    // overflowing na * nb is the records' error, not the rows'.
    if (!pairs_fit && a->dimension != 0) throw rows_error;
    size_t n_row_values = 0;
    if (pairs_fit && (!checked_mul(static_cast<size_t>(a->dimension), n_pairs, &n_row_values) ||
                      n_row_values > std::vector<int32_t>().max_size())) {
        throw rows_error;
    }
    if (!pairs_fit || n_pairs > std::vector<ProductRecord>().max_size()) {
        throw std::length_error("vector::reserve");
    }
    return multiply_series(a, b);
}

ZelDataC zel_power(const ZelDataC* a, double exponent) {
    require_series(a, "zel_power");
    const int d = a->dimension;

    if (exponent != -0.5) {
        // Whole powers 0 .. 2^31 - 1; NaN, infinities and values outside the
        // int32 range never count as whole.
        bool whole = exponent >= 0.0 && exponent < 2147483648.0 &&
                     exponent == static_cast<double>(static_cast<int32_t>(exponent));
        if (!whole) return create_zel_data(d, 0);
        int32_t exp_int = static_cast<int32_t>(exponent);
        if (exp_int == 0) return unit_series(d);
        if (exp_int == 1) return clone_zel_data(a);
        // a * a, then the running product times a: no copy of a is needed to
        // start from, the product of equal operands being the same.
        OwnedSeries result(zel_multiply(a, a));
        for (int32_t n = 2; n < exp_int; ++n) result.reset(zel_multiply(result.get(), a));
        return result.release();
    }

    // a = c (1 + x) with c the constant term and x = (a - c) / c, so
    // a^(-1/2) = c^(-1/2) * sum over n = 0..15 of isqrt_coeffs[n] * x^n.
    // The all-zero row is as long as one row of a. A series without terms has
    // no constant term and needs none: it is answered without allocating
    // `dimension` zeros (8 GB for the largest dimension, from a batch of a
    // few words). A negative dimension still fails here with the length
    // error of the standard array.
    const std::vector<int32_t> zero_exp(a->n_terms > 0 || d < 0 ? d : 0);
    size_t const_term_idx = 0;
    while (const_term_idx < a->n_terms &&
           exponent_compare(a->exponents + const_term_idx * d, zero_exp.data(), d) != 0) {
        ++const_term_idx;
    }
    if (const_term_idx == a->n_terms) return create_zel_data(d, 0);
    const complex_t const_term = a->coeffs[const_term_idx];
    if (std::abs(const_term) < cancellation_threshold) return create_zel_data(d, 0);

    const complex_t const_factor_isqrt = complex_t(1.0, 0.0) / std::sqrt(const_term);
    OwnedSeries x(create_zel_data(d, a->n_terms - 1));
    size_t current_x_term = 0;
    for (size_t t = 0; t < a->n_terms; ++t) {
        if (t == const_term_idx) continue;
        copy_values(x->exponents + current_x_term * d, a->exponents + t * d, zero_exp.size());
        x->coeffs[current_x_term] = a->coeffs[t] / const_term;
        ++current_x_term;
    }

    // result += isqrt_coeffs[n] * x^n for n = 1..15: each term is scaled as it
    // is merged (both parts times the binomial coefficient, as a scaled copy
    // would hold them), and x^1 is x itself.
    OwnedSeries result(unit_series(d));
    OwnedSeries power;
    const ZelDataC* x_power_n = x.get();
    for (int n = 1; n < num_isqrt_coeffs; ++n) {
        result.reset(
            merge_series(result.get(), x_power_n, ScaledCoeff{isqrt_coeffs[n]}, "zel_add"));
        if (n < num_isqrt_coeffs - 1) {
            power.reset(zel_multiply(x_power_n, x.get()));
            x_power_n = power.get();
        }
    }
    for (size_t t = 0; t < result->n_terms; ++t) result->coeffs[t] *= const_factor_isqrt;
    return result.release();
}

ZelDataC subtract_series(const ZelDataC* a, const ZelDataC* b) {
    return merge_series(a, b, NegatedCoeff{}, "zel_add");
}
