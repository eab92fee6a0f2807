// The truncated power: whole powers by repeated squaring of truncated
// products; every other power by the degree recurrence of dense_ops.h about
// the constant term, in a DegreeBox when the rows fit one and on sorted term
// lists otherwise.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "record/owned_series.h"
#include "record/record_checks.h"
#include "truncated/degree_box.h"
#include "truncated/dense_ops.h"
#include "truncated/lead_groups.h"
#include "truncated/truncated.h"
#include "truncated/truncated_series.h"
#include "truncated/work_limits.h"

namespace {

const char* const function = "zel_power_truncated";

// Return the series 1 in `dimension` variables.
ZelDataC unit(int dimension) {
    ZelDataC one = create_zel_data(dimension, 1);
    for (int k = 0; k < dimension; ++k) one.exponents[k] = 0;
    one.coeffs[0] = complex_t(1.0, 0.0);
    return one;
}

// Return a^q truncated at `order` by squaring, for a whole q >= 1.
ZelDataC whole_power(const ZelDataC* a, uint64_t q, int order) {
    OwnedSeries base(zel_multiply_truncated(a, a, order));
    OwnedSeries result;
    bool have_result = false;
    if (q & 1) {
        result.reset(clone_zel_data(a));
        have_result = true;
    }
    q >>= 1;
    // base holds a^(2^i) for the bit q tests next.
    while (q > 0) {
        if (q & 1) {
            if (have_result) {
                result.reset(zel_multiply_truncated(result.get(), base.get(), order));
            } else {
                result.reset(clone_zel_data(base.get()));
                have_result = true;
            }
        }
        q >>= 1;
        if (q > 0) base.reset(zel_multiply_truncated(base.get(), base.get(), order));
    }
    // Truncate a^1 as every product is truncated, dropping exact zeros.
    OwnedSeries one(unit(a->dimension));
    return zel_multiply_truncated(result.get(), one.get(), order);
}

// Return g0 (1 + v)^p truncated at the box's order, with v the terms of `a`
// other than its constant term c, divided by c.
template <bool Complex>
ZelDataC recurrence_in_box(const ZelDataC* a, complex_t c, complex_t g0, double p,
                           const DegreeBox& box) {
    std::vector<BoxTerm> v;
    for (const BoxTerm& t : box_terms(a, box)) {
        if (t.degree == 0) continue;
        v.push_back(
            {t.slot, t.degree, Complex ? t.coeff / c : complex_t(t.coeff.real() / c.real())});
    }
    const LeadGroups groups(box);
    LeadMoves moves;
    std::vector<double> re(groups.positions()), im(Complex ? groups.positions() : 0);
    power_groups<Complex>(groups, moves, g0, v.data(), v.size(), p, re.data(), im.data());
    return series_from_rank_values(box, [&](size_t r) {
        const uint32_t at = groups.position_of_rank(r);
        return complex_t(re[at], Complex ? im[at] : 0.0);
    });
}

}  // namespace

complex_t principal_power(complex_t c, double p) {
    if (c.imag() == 0.0 && (c.real() > 0.0 || p == std::floor(p))) {
        return complex_t(std::pow(c.real(), p), 0.0);
    }
    // A negative real c with imaginary part -0 lies on the branch cut's upper
    // side like +0.
    return std::pow(complex_t(c.real(), c.imag() == 0.0 ? 0.0 : c.imag()), p);
}

ZelDataC zel_power_truncated(const ZelDataC* a, double exponent, int order) {
    require_series(a, function);
    if (!std::isfinite(exponent)) {
        throw std::invalid_argument(std::string(function) + ": exponent is " +
                                    std::to_string(exponent) + ", must be finite");
    }
    require_order(order, function);
    require_non_negative_exponents(a, function, "the series'");
    const int d = a->dimension;
    const size_t dims = static_cast<size_t>(d);

    complex_t c(0.0, 0.0);
    for (size_t t = 0; t < a->n_terms; ++t) {
        if (row_degree(a->exponents + t * dims, d) == 0) c += a->coeffs[t];
    }
    const bool whole = exponent >= 0.0 && exponent == std::floor(exponent);
    if (whole && exponent == 0.0) return unit(d);
    if (whole && c == complex_t(0.0, 0.0)) {
        // Every factor raises the lowest degree by at least one.
        if (exponent > order || a->n_terms == 0) return create_zel_data(d, 0);
        return whole_power(a, static_cast<uint64_t>(exponent), order);
    }
    if (whole && exponent <= 9007199254740992.0) {
        return whole_power(a, static_cast<uint64_t>(exponent), order);
    }
    if (c == complex_t(0.0, 0.0)) {
        char power[32];
        std::snprintf(power, sizeof power, "%.17g", exponent);
        throw std::invalid_argument(std::string(function) + ": the power " + power +
                                    " needs a nonzero constant term, and the series has " +
                                    (a->n_terms == 0 ? "no terms" : "a zero one or none"));
    }

    const complex_t g0 = principal_power(c, exponent);
    std::vector<int> top = max_exponents(a, order);
    for (int& e : top) e = e > 0 ? order : 0;
    // Size before work: the power has the rows of degree up to the order in
    // the series' variables; the recurrence keeps them once in its arrays or
    // lists, then sorts and copies them.
    {
        int variables = 0;
        for (int e : top) variables += e > 0 ? 1 : 0;
        require_memory(4.0 * rows_up_to(variables, order) * term_bytes(d), function);
    }
    if (is_finite(a) && DegreeBox::fits(top, order, max_record_box_slots)) {
        const DegreeBox box(top, order);
        if (is_real(a) && g0.imag() == 0.0)
            return recurrence_in_box<false>(a, c, g0, exponent, box);
        return recurrence_in_box<true>(a, c, g0, exponent, box);
    }
    // The terms other than the constant one, divided by it.
    OwnedSeries v(clone_zel_data(a));
    size_t kept = 0;
    for (size_t t = 0; t < v->n_terms; ++t) {
        if (row_degree(a->exponents + t * dims, d) == 0) continue;
        copy_values(v->exponents + kept * dims, a->exponents + t * dims, dims);
        v->coeffs[kept++] = a->coeffs[t] / c;
    }
    v->n_terms = kept;
    return power_truncated_sorted(v.get(), g0, exponent, order);
}
