// libFuzzer target: series built from arbitrary bytes go through negation,
// addition, multiplication and powers, and every result is checked against
// properties that hold exactly:
//   - sums of ordered operands and every product are ordered (rows strictly
//     ascending in term order); a power of an ordered series is ordered;
//   - a sum is the plain merge of its operands: shared rows combined, and
//     dropped when the modulus is not above 1e-16;
//   - no operand changes, bit for bit;
//   - a + b and b + a have the same rows and coefficients;
//   - a + (-a) has no terms, and -(-a) is a, bit for bit;
//   - every row of a product is the sum of a pair of operand rows, every
//     such sum occurs, and a row reached by one or two pairs carries exactly
//     the product (or the sum of the two products);
//   - the square by zel_power is the product by zel_multiply;
//   - a truncated product or power is ordered, has no row above the order and
//     no exact zero, and a truncated product's rows are rows of the full one;
//     a negative exponent or a power without a usable constant term is refused
//     with std::invalid_argument and nothing else.
// A broken property aborts, and so does any sanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "c_backend.h"
#include "record/owned_series.h"

namespace {

// Abort with a message when a property fails.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// A series held in vectors, so that the fuzzer owns the operands' storage and
// can compare it before and after the operations.
struct Operand {
    int dimension = 0;
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    int32_t empty_row = 0;  // valid storage for rows of dimension 0

    size_t n_terms() const { return coeffs.size(); }
    ZelDataC view() {
        if (coeffs.empty()) return ZelDataC{nullptr, nullptr, 0, dimension};
        return ZelDataC{dimension > 0 ? exponents.data() : &empty_row, coeffs.data(), coeffs.size(),
                        dimension};
    }
};

// Exponents come from small ranges (so that rows meet and terms combine) or
// from the whole int32 range and its byte-order traps (256 sorts before 1,
// -1 after everything, sums that wrap).
int32_t consume_exponent(FuzzedDataProvider& in, uint8_t mode) {
    static const int32_t specials[] = {0,  1,   2,         255,       256,       -1,
                                       -2, 512, INT32_MAX, INT32_MIN, 0x01000000};
    switch (mode % 3) {
        case 0:
            return in.ConsumeIntegralInRange<int32_t>(0, 3);
        case 1:
            return specials[in.ConsumeIntegralInRange<size_t>(0, std::size(specials) - 1)];
        default:
            return in.ConsumeIntegral<int32_t>();
    }
}

// Coefficients are small integers (so that sums cancel exactly), tiny values
// near the cancellation threshold, or arbitrary bit patterns (NaN, infinities,
// signed zeros, subnormals).
double consume_part(FuzzedDataProvider& in, uint8_t mode) {
    switch (mode % 3) {
        case 0:
            return in.ConsumeIntegralInRange<int>(-2, 2);
        case 1:
            return in.ConsumeIntegralInRange<int>(-2, 2) * 1e-16;
        default: {
            uint64_t bits = in.ConsumeIntegral<uint64_t>();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }
}

// Read a series of `dimension` variables with up to `max_terms` terms. An
// ordered operand is sorted into term order with duplicate rows removed.
Operand consume_series(FuzzedDataProvider& in, int dimension, size_t max_terms, bool ordered) {
    Operand s;
    s.dimension = dimension;
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_terms);
    std::vector<std::vector<int32_t>> rows(n, std::vector<int32_t>(dimension));
    std::vector<complex_t> coeffs(n);
    for (size_t t = 0; t < n; ++t) {
        for (int k = 0; k < dimension; ++k) rows[t][k] = consume_exponent(in, mode);
        double re = consume_part(in, mode >> 2), im = consume_part(in, mode >> 4);
        coeffs[t] = complex_t(re, im);
    }
    std::vector<size_t> order(n);
    for (size_t t = 0; t < n; ++t) order[t] = t;
    if (ordered) {
        auto less = [&](size_t x, size_t y) {
            return exponent_compare(rows[x].data(), rows[y].data(), dimension) < 0;
        };
        std::stable_sort(order.begin(), order.end(), less);
        order.erase(std::unique(order.begin(), order.end(),
                                [&](size_t x, size_t y) { return !less(x, y) && !less(y, x); }),
                    order.end());
    }
    for (size_t t : order) {
        s.exponents.insert(s.exponents.end(), rows[t].begin(), rows[t].end());
        s.coeffs.push_back(coeffs[t]);
    }
    return s;
}

const int32_t* row(const ZelDataC& s, size_t t) { return s.exponents + t * s.dimension; }

// True when the rows of s stand strictly ascending in term order.
bool is_ordered(const ZelDataC& s) {
    for (size_t t = 1; t < s.n_terms; ++t) {
        if (exponent_compare(row(s, t - 1), row(s, t), s.dimension) >= 0) return false;
    }
    return true;
}

// True when the record keeps the invariants of a result: null arrays exactly
// when there are no terms.
bool is_well_formed(const ZelDataC& s, int dimension) {
    if (s.dimension != dimension) return false;
    if (s.n_terms == 0) return s.exponents == nullptr && s.coeffs == nullptr;
    return s.exponents != nullptr && s.coeffs != nullptr;
}

// Equality of doubles that treats every NaN as equal to every NaN: the payload
// of a NaN sum depends on the order of its operands.
bool same_value(double x, double y) {
    return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
}
bool same_coeff(complex_t x, complex_t y) {
    return same_value(x.real(), y.real()) && same_value(x.imag(), y.imag());
}

// True when x and y hold the same rows in the same order with the same
// coefficients.
bool same_series(const ZelDataC& x, const ZelDataC& y) {
    if (x.n_terms != y.n_terms || x.dimension != y.dimension) return false;
    for (size_t t = 0; t < x.n_terms; ++t) {
        if (exponent_compare(row(x, t), row(y, t), x.dimension) != 0) return false;
        if (!same_coeff(x.coeffs[t], y.coeffs[t])) return false;
    }
    return true;
}

// True when x and y are the same bytes: rows and coefficients.
bool same_bits(const ZelDataC& x, const ZelDataC& y) {
    if (x.n_terms != y.n_terms || x.dimension != y.dimension) return false;
    if (x.n_terms == 0) return true;
    return std::memcmp(x.exponents, y.exponents, sizeof(int32_t) * x.n_terms * x.dimension) == 0 &&
           std::memcmp(x.coeffs, y.coeffs, sizeof(complex_t) * x.n_terms) == 0;
}

// Check a + b of ordered operands against a plain merge: every row of either
// operand once, in term order; a row of both carries the sum of the two
// coefficients and stays only if its modulus exceeds 1e-16.
void check_sum(const Operand& a, const Operand& b, const ZelDataC& sum) {
    const int d = a.dimension;
    auto less = [d](const std::vector<int32_t>& x, const std::vector<int32_t>& y) {
        return exponent_compare(x.data(), y.data(), d) < 0;
    };
    std::map<std::vector<int32_t>, std::vector<complex_t>, decltype(less)> terms(less);
    for (const Operand* s : {&a, &b}) {
        for (size_t t = 0; t < s->n_terms(); ++t) {
            std::vector<int32_t> r(s->exponents.begin() + t * d,
                                   s->exponents.begin() + (t + 1) * d);
            terms[r].push_back(s->coeffs[t]);
        }
    }
    size_t t = 0;
    for (const auto& [r, coeffs] : terms) {
        complex_t expected = coeffs[0];
        if (coeffs.size() == 2) {
            expected = coeffs[0] + coeffs[1];
            if (!(std::abs(expected) > 1e-16)) continue;
        }
        check(t < sum.n_terms, "sum has every surviving row");
        check(exponent_compare(row(sum, t), r.data(), d) == 0, "sum rows are the merged rows");
        check(same_coeff(sum.coeffs[t], expected), "sum coefficients are exact");
        ++t;
    }
    check(t == sum.n_terms, "sum has no other rows");
}

// Check a * b against the pairwise products, computed the plain way: the
// same set of rows, and the exact coefficient wherever one or two pairs meet.
void check_product(Operand& a, Operand& b, const ZelDataC& product) {
    const int d = a.dimension;
    check(is_well_formed(product, d), "product is a well-formed record");
    check(is_ordered(product), "product is ordered");
    if (a.n_terms() == 0 || b.n_terms() == 0) {
        check(product.n_terms == 0, "product with an empty operand has no terms");
        return;
    }
    auto less = [d](const std::vector<int32_t>& x, const std::vector<int32_t>& y) {
        return exponent_compare(x.data(), y.data(), d) < 0;
    };
    std::map<std::vector<int32_t>, std::vector<complex_t>, decltype(less)> pairs(less);
    for (size_t i = 0; i < a.n_terms(); ++i) {
        for (size_t j = 0; j < b.n_terms(); ++j) {
            std::vector<int32_t> sum(d);
            for (int k = 0; k < d; ++k) {
                sum[k] = static_cast<int32_t>(static_cast<uint32_t>(a.exponents[i * d + k]) +
                                              static_cast<uint32_t>(b.exponents[j * d + k]));
            }
            pairs[sum].push_back(a.coeffs[i] * b.coeffs[j]);
        }
    }
    check(product.n_terms == pairs.size(), "product has one term per distinct row sum");
    size_t t = 0;
    for (const auto& [sum, products] : pairs) {
        check(exponent_compare(row(product, t), sum.data(), d) == 0, "product rows are the sums");
        if (products.size() == 1) {
            check(same_coeff(product.coeffs[t], products[0]), "single product is exact");
        } else if (products.size() == 2) {
            check(same_coeff(product.coeffs[t], products[0] + products[1]),
                  "sum of two products is exact");
        }
        ++t;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int d = in.ConsumeIntegralInRange<int>(0, 4);
    Operand a = consume_series(in, d, 12, true);
    Operand b = consume_series(in, d, 12, true);
    Operand u = consume_series(in, d, 12, false);
    Operand v = consume_series(in, d, 12, false);
    const Operand a0 = a, b0 = b, u0 = u, v0 = v;
    ZelDataC av = a.view(), bv = b.view(), uv = u.view(), vv = v.view();

    OwnedSeries clone(clone_zel_data(&av));
    check(is_well_formed(*clone.get(), d) && same_bits(*clone.get(), av), "clone is exact");

    OwnedSeries sum_ab(zel_add(&av, &bv));
    OwnedSeries sum_ba(zel_add(&bv, &av));
    check(is_well_formed(*sum_ab.get(), d), "sum is a well-formed record");
    check(is_ordered(*sum_ab.get()), "sum of ordered operands is ordered");
    check_sum(a, b, *sum_ab.get());
    check(same_series(*sum_ab.get(), *sum_ba.get()), "a + b equals b + a");

    OwnedSeries neg_a(zel_negate(&av));
    OwnedSeries neg_neg_a(zel_negate(neg_a.get()));
    check(same_bits(*neg_neg_a.get(), av), "-(-a) is a");
    OwnedSeries difference(zel_add(&av, neg_a.get()));
    check(difference->n_terms == 0 && is_well_formed(*difference.get(), d), "a - a has no terms");

    OwnedSeries product_uv(zel_multiply(&uv, &vv));
    check_product(u, v, *product_uv.get());
    OwnedSeries square(zel_multiply(&av, &av));
    check_product(a, a, *square.get());

    OwnedSeries power_2(zel_power(&av, 2.0));
    check(same_bits(*power_2.get(), *square.get()), "zel_power(a, 2) is a * a");
    OwnedSeries power_3(zel_power(&uv, 3.0));
    check(is_well_formed(*power_3.get(), d) && is_ordered(*power_3.get()), "cube is ordered");
    // The expansion's cost grows fast with the number of terms: at most five
    // terms besides the constant one keep every input well under a second.
    if (a.n_terms() <= 6) {
        OwnedSeries isqrt(zel_power(&av, -0.5));
        check(is_well_formed(*isqrt.get(), d) && is_ordered(*isqrt.get()),
              "a^(-1/2) of an ordered series is ordered");
    }
    OwnedSeries other_power(zel_power(&av, in.ConsumeBool() ? 2.5 : -1.0));
    check(other_power->n_terms == 0 && is_well_formed(*other_power.get(), d),
          "an unserved exponent gives no terms");

    const int order = in.ConsumeIntegralInRange<int>(0, 12);
    bool negative_u = false, negative = false;
    for (int32_t e : u.exponents) negative_u = negative_u || e < 0;
    for (int32_t e : v.exponents) negative = negative || e < 0;
    negative = negative || negative_u;
    auto check_truncated = [&](const ZelDataC& t, const char* what) {
        check(is_well_formed(t, d) && is_ordered(t), what);
        for (size_t k = 0; k < t.n_terms; ++k) {
            int64_t degree = 0;
            for (int j = 0; j < d; ++j) degree += row(t, k)[j];
            check(degree <= order, "no truncated row above the order");
            check(t.coeffs[k] != complex_t(0.0, 0.0), "no exact zero in a truncated result");
        }
    };
    try {
        OwnedSeries cut(zel_multiply_truncated(&uv, &vv, order));
        check(!negative, "a negative exponent is refused");
        check_truncated(*cut.get(), "truncated product is ordered");
        const ZelDataC& full = *product_uv.get();
        size_t f = 0;
        for (size_t k = 0; k < cut->n_terms; ++k) {
            while (f < full.n_terms && exponent_compare(row(full, f), row(*cut.get(), k), d) < 0)
                ++f;
            check(f < full.n_terms && exponent_compare(row(full, f), row(*cut.get(), k), d) == 0,
                  "truncated product rows are product rows");
        }
    } catch (const std::invalid_argument&) {
        check(negative, "only a negative exponent refuses a truncated product");
    }
    const double powers[] = {2.0, 0.5, -1.5, 0.0};
    const double p = powers[in.ConsumeIntegralInRange<int>(0, 3)];
    try {
        OwnedSeries power(zel_power_truncated(&uv, p, order));
        check(!negative_u, "a negative exponent is refused by the power");
        check_truncated(*power.get(), "truncated power is ordered");
    } catch (const std::invalid_argument&) {
        check(negative_u || p == 0.5 || p == -1.5,
              "a whole power is refused only for a negative exponent");
    }

    check(a.exponents == a0.exponents && b.exponents == b0.exponents &&
              u.exponents == u0.exponents && v.exponents == v0.exponents,
          "operand rows unchanged");
    auto same_coeff_bits = [](const std::vector<complex_t>& x, const std::vector<complex_t>& y) {
        return x.size() == y.size() &&
               (x.empty() || std::memcmp(x.data(), y.data(), sizeof(complex_t) * x.size()) == 0);
    };
    check(same_coeff_bits(a.coeffs, a0.coeffs) && same_coeff_bits(b.coeffs, b0.coeffs) &&
              same_coeff_bits(u.coeffs, u0.coeffs) && same_coeff_bits(v.coeffs, v0.coeffs),
          "operand coefficients unchanged");
    return 0;
}
