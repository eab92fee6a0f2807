// Series arithmetic: the record's life cycle, the term order, negation,
// addition, multiplication (its product paths in series_multiply.cpp) and
// powers. The Biot-Savart kernel built on these operations follows at the end
// of the file.
//
// Every count formed from term counts and dimensions is checked for overflow
// before it is used, so that a count too large fails with the exception a
// too-large request gets from the standard library instead of allocating a
// wrapped-around size.
#include "c_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "owned_series.h"
#include "series_multiply.h"

namespace {

// Combined coefficients whose modulus is not above this are dropped by zel_add;
// zel_power needs a constant term of at least this modulus.
constexpr double kCancellationThreshold = 1e-16;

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
// fit in size_t.
bool checked_mul(size_t x, size_t y, size_t* out) { return !__builtin_mul_overflow(x, y, out); }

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
void require_series(const ZelDataC* series, const char* function) {
    if (series == nullptr) throw std::invalid_argument(std::string(function) + ": series is null");
}

// Throw std::invalid_argument when two operands whose rows are both read have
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
        (re > 2 * kCancellationThreshold || im > 2 * kCancellationThreshold)) {
        return true;
    }
    return std::abs(sum) > kCancellationThreshold;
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

ZelDataC create_zel_data(int dimension, size_t n_terms) {
    ZelDataC data{nullptr, nullptr, n_terms, dimension};
    if (n_terms == 0) return data;
    size_t n_values = row_values(dimension, n_terms, std::bad_array_new_length());
    std::unique_ptr<int32_t[]> exponents(new_array<int32_t>(n_values));
    // complex_t value-initialises to 0 + 0i; the rows stay unwritten.
    data.coeffs = new_array<complex_t>(n_terms);
    data.exponents = exponents.release();
    return data;
}

void free_zel_data(ZelDataC* data) {
    if (data == nullptr) return;
    delete[] data->exponents;
    delete[] data->coeffs;
}

ZelDataC clone_zel_data(const ZelDataC* src) {
    require_series(src, "clone_zel_data");
    ZelDataC copy = create_zel_data(src->dimension, src->n_terms);
    // create_zel_data has checked that the row count fits.
    copy_values(copy.exponents, src->exponents, static_cast<size_t>(src->dimension) * src->n_terms);
    copy_values(copy.coeffs, src->coeffs, src->n_terms);
    return copy;
}

int exponent_compare(const int32_t* exp1, const int32_t* exp2, int dimension) {
    if (dimension <= 0) return 0;
    return std::memcmp(exp1, exp2, sizeof(int32_t) * static_cast<size_t>(dimension));
}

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

    // The limits of the pairwise-product formulation are kept: a product
    // whose na * nb rows, or na * nb product records, could not be held fails
    // as it always has, before anything is allocated.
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
    if (std::abs(const_term) < kCancellationThreshold) return create_zel_data(d, 0);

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

namespace {

// mu_0 / 4 pi in SI units (tesla metre per ampere).
constexpr double mu_0_4pi = 1e-7;

// Pairs of field point and source computed in one window of the field loop.
constexpr size_t kPairWindow = 1024;

// Return the number of records for a group of `n` points, three components
// each. A negative count, or one whose triple does not fit, maps to a size no
// std::vector can have, so that creating the group's records fails with
// std::length_error.
size_t record_count(int32_t n) {
    if (n < 0 || static_cast<uint64_t>(n) * 3 > std::numeric_limits<size_t>::max()) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<size_t>(n) * 3;
}

// Return a - b: the series zel_add(a, zel_negate(b)) gives, formed without
// the negated copy of b.
ZelDataC difference(const ZelDataC* a, const ZelDataC* b) {
    return merge_series(a, b, NegatedCoeff{}, "zel_add");
}

// Return a * b - c * d.
ZelDataC product_difference(const ZelDataC* a, const ZelDataC* b, const ZelDataC* c,
                            const ZelDataC* d) {
    OwnedSeries ab(zel_multiply(a, b));
    OwnedSeries cd(zel_multiply(c, d));
    return difference(ab.get(), cd.get());
}

// Set `term` (three series, x, y, z) to the field that the current element
// `dl` at source point `sp` produces at field point `fp`:
// mu_0_4pi * dl x r * |r|^-3 with r = fp - sp, each component scaled after the
// product with |r|^-3. Each argument points at the three component series of
// its vector.
void pair_field(const OwnedSeries* sp, const OwnedSeries* dl, const OwnedSeries* fp,
                OwnedSeries* term) {
    OwnedSeries r_vec[3];
    for (int k = 0; k < 3; ++k) r_vec[k].reset(difference(fp[k].get(), sp[k].get()));

    // |r|^-3 = (r_x^2 + r_y^2 + r_z^2)^(-1/2) squared, times itself once more.
    OwnedSeries r2(zel_multiply(r_vec[0].get(), r_vec[0].get()));
    OwnedSeries r2y(zel_multiply(r_vec[1].get(), r_vec[1].get()));
    OwnedSeries r2z(zel_multiply(r_vec[2].get(), r_vec[2].get()));
    OwnedSeries r2_sum1(zel_add(r2.get(), r2y.get()));
    OwnedSeries r2_sum2(zel_add(r2_sum1.get(), r2z.get()));
    OwnedSeries r_inv(zel_power(r2_sum2.get(), -0.5));
    OwnedSeries r_inv2(zel_multiply(r_inv.get(), r_inv.get()));
    OwnedSeries inv_r3(zel_multiply(r_inv2.get(), r_inv.get()));

    // dl x r, right-handed; the dl component is the left operand of each product.
    OwnedSeries cross_prod[3];
    cross_prod[0].reset(
        product_difference(dl[1].get(), r_vec[2].get(), dl[2].get(), r_vec[1].get()));
    cross_prod[1].reset(
        product_difference(dl[2].get(), r_vec[0].get(), dl[0].get(), r_vec[2].get()));
    cross_prod[2].reset(
        product_difference(dl[0].get(), r_vec[1].get(), dl[1].get(), r_vec[0].get()));

    for (int k = 0; k < 3; ++k) {
        term[k].reset(zel_multiply(cross_prod[k].get(), inv_r3.get()));
        for (size_t t = 0; t < term[k]->n_terms; ++t) {
            term[k]->coeffs[t] = complex_t(term[k]->coeffs[t].real() * mu_0_4pi,
                                           term[k]->coeffs[t].imag() * mu_0_4pi);
        }
    }
}

}  // namespace

void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                   int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                   size_t* total_result_terms_out) {
    const int32_t n_source_points = shapes[0];
    const int32_t n_dl_vectors = shapes[1];
    const int32_t n_field_points = shapes[2];
    const int dimension = shapes[3];

    // Every record array exists before any series is made; the owners release
    // every series assigned to them, on every path out of this function.
    std::vector<OwnedSeries> sp(record_count(n_source_points));
    std::vector<OwnedSeries> dl(record_count(n_dl_vectors));
    std::vector<OwnedSeries> fp(record_count(n_field_points));
    if (n_dl_vectors < n_source_points) {
        throw std::invalid_argument("biot_savart_c: n_dl_vectors (" + std::to_string(n_dl_vectors) +
                                    ") is smaller than n_source_points (" +
                                    std::to_string(n_source_points) + ")");
    }

    // Unpack: one running term offset through all three groups.
    const int32_t* counts = shapes + 4;
    size_t current_term_offset = 0;
    for (std::vector<OwnedSeries>* group : {&sp, &dl, &fp}) {
        for (OwnedSeries& series : *group) {
            const int32_t count = *counts++;
            series.reset(create_zel_data(dimension, static_cast<size_t>(count)));
            if (count > 0) {
                const size_t n = static_cast<size_t>(count);
                const size_t d = static_cast<size_t>(dimension);
                copy_values(series->exponents, all_exponents + current_term_offset * d, n * d);
                copy_values(series->coeffs, all_coeffs + current_term_offset, n);
                current_term_offset += n;
            }
        }
    }

    // The field loop. The contribution of each (field point, source) pair is
    // computed on its own, pairs handed to the threads one at a time in
    // ascending order; the contributions are added to the field point's totals
    // (x, y, z) strictly in pair order: field point by field point, sources
    // ascending. So each total is the same chain of additions whatever the
    // thread count, and the threads stay busy however few field points there
    // are. No thread waits for another to add: a finished pair is parked, and
    // whichever thread finds the adding free adds every parked pair that is
    // next in order. Pairs go in windows of kPairWindow, which bounds the
    // parked terms. An exception must not leave a worker: the first one is
    // kept and rethrown after the region, and the remaining pairs are skipped.
    std::vector<OwnedSeries> B_fields(record_count(n_field_points));
    for (OwnedSeries& total : B_fields) total.reset(create_zel_data(dimension, 0));
    const size_t n_sources = static_cast<size_t>(n_source_points);
    // Pair m is field point m / n_sources, source m % n_sources; 64-bit, as the
    // count of pairs may exceed a 32-bit size_t.
    const uint64_t n_pairs = uint64_t{static_cast<uint32_t>(n_field_points)} * n_sources;
    const size_t window = static_cast<size_t>(std::min<uint64_t>(n_pairs, kPairWindow));
    std::vector<OwnedSeries> parked(3 * window);  // the three terms of each pair
    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[window]);
    for (size_t w = 0; w < window; ++w) ready[w] = false;
    std::atomic<uint64_t> next_to_add(0);
    std::atomic_flag adding = ATOMIC_FLAG_INIT;
    std::exception_ptr first_error;
    std::atomic<bool> failed(false);
    auto keep_error = [&]() {
#pragma omp critical(zel_biot_savart_error)
        if (!first_error) first_error = std::current_exception();
        failed = true;
    };
    // Add the parked pairs that are next in order, up to `end`, unless another
    // thread is adding; look again after letting go, for a pair parked
    // meanwhile. (Sequentially consistent: a pair parked while another thread
    // lets go is seen by one of the two.)
    auto add_ready_pairs = [&](uint64_t end) {
        for (;;) {
            if (failed || adding.test_and_set()) return;
            uint64_t m = next_to_add;
            try {
                for (; m < end && ready[m % window]; ++m) {
                    const size_t i = static_cast<size_t>(m / n_sources);
                    const size_t w = static_cast<size_t>(m % window);
                    for (int k = 0; k < 3; ++k) {
                        OwnedSeries& total = B_fields[3 * i + k];
                        total.reset(zel_add(total.get(), parked[3 * w + k].get()));
                        parked[3 * w + k].reset(ZelDataC{nullptr, nullptr, 0, 0});
                    }
                    ready[w] = false;
                }
            } catch (...) {
                keep_error();
            }
            next_to_add = m;
            adding.clear();
            if (failed || m == end || !ready[m % window]) return;
        }
    };
#pragma omp parallel
    for (uint64_t begin = 0; begin < n_pairs; begin += window) {
        const uint64_t end = std::min<uint64_t>(n_pairs, begin + window);
#pragma omp for schedule(dynamic, 1)
        for (uint64_t m = begin; m < end; ++m) {
            if (failed) continue;
            try {
                const size_t i = static_cast<size_t>(m / n_sources);
                const size_t j = static_cast<size_t>(m % n_sources);
                pair_field(sp.data() + 3 * j, dl.data() + 3 * j, fp.data() + 3 * i,
                           parked.data() + 3 * (m % window));
            } catch (...) {
                keep_error();
                continue;
            }
            ready[m % window] = true;
            add_ready_pairs(end);
        }
        // Every pair of the window is parked or added: add the rest before
        // the window's slots are reused.
#pragma omp single
        add_ready_pairs(end);
    }
    if (first_error) std::rethrow_exception(first_error);

    // Pack into three new arrays, never null even when empty. Nothing reaches
    // the out-parameters until all three exist and are filled.
    size_t total_terms = 0;
    for (const OwnedSeries& series : B_fields) {
        if (series->n_terms > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error(
                "biot_savart_c: a field series has more terms than an "
                "int32 count can hold");
        }
        total_terms += series->n_terms;
    }
    const size_t n_exponent_values =
        total_terms == 0 ? 0 : row_values(dimension, total_terms, std::bad_array_new_length());
    std::unique_ptr<int32_t[]> exps(new_array<int32_t>(n_exponent_values));
    std::unique_ptr<complex_t[]> coeffs(new_array<complex_t>(total_terms));
    std::unique_ptr<int32_t[]> out_shapes(new_array<int32_t>(B_fields.size() + 1));
    out_shapes[0] = n_field_points;
    size_t current_res_offset = 0;
    for (size_t m = 0; m < B_fields.size(); ++m) {
        const ZelDataC* series = B_fields[m].get();
        out_shapes[m + 1] = static_cast<int32_t>(series->n_terms);
        const size_t d = static_cast<size_t>(dimension);
        copy_values(exps.get() + current_res_offset * d, series->exponents, series->n_terms * d);
        copy_values(coeffs.get() + current_res_offset, series->coeffs, series->n_terms);
        current_res_offset += series->n_terms;
    }
    *total_result_terms_out = total_terms;
    *result_exps = exps.release();
    *result_coeffs = coeffs.release();
    *result_shapes = out_shapes.release();

    // Release every series: source points, dl vectors, field points, fields.
    for (std::vector<OwnedSeries>* group : {&sp, &dl, &fp, &B_fields}) group->clear();
}
