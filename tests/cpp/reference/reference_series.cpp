// The straightforward series operations and field kernel.
#include "reference_series.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "record/owned_series.h"

namespace {

// One pairwise product: a row inside the shared row buffer and the product of
// the two coefficients.
struct Term {
    // Points into new_exponents_data, which is sized once before any Term is made and never grows,
    // so every pointer stays valid through the sort and the fold below.
    const int32_t* exponents;
    complex_t coeff;
};

}  // namespace

// Forms all na*nb pairwise products, sorts them by exponent_compare and folds equal rows into one
// term. Both operands are read with a's dimension, and an empty operand gives an empty series of
// that dimension. Example in one variable: a rows (0),(1) and b rows (0),(1) give pairs
// (0),(1),(1),(2), which fold to three terms, the middle one summing two products.
ZelDataC reference_multiply(const ZelDataC* a, const ZelDataC* b) {
    const int d = a->dimension;
    if (a->n_terms == 0 || b->n_terms == 0) return create_zel_data(d, 0);
    const size_t na = a->n_terms, nb = b->n_terms;
    const size_t n_pairs = na * nb;
    std::vector<int32_t> new_exponents_data(n_pairs * static_cast<size_t>(d));
    std::vector<Term> new_terms;
    new_terms.reserve(n_pairs);

    // Row i*nb + j holds the sum of row i of a and row j of b, wrapping around
    // in two's complement (done in unsigned arithmetic).
    for (size_t i = 0; i < na; ++i) {
        const int32_t* row_a = a->exponents + i * d;
        for (size_t j = 0; j < nb; ++j) {
            const int32_t* row_b = b->exponents + j * d;
            int32_t* current_exp = new_exponents_data.data() + (i * nb + j) * d;
            for (int k = 0; k < d; ++k) {
                // Adding as uint32_t avoids signed overflow: 2147483647 + 1 wraps to -2147483648,
                // matching the sums the test's runs_of forms.
                current_exp[k] = static_cast<int32_t>(static_cast<uint32_t>(row_a[k]) +
                                                      static_cast<uint32_t>(row_b[k]));
            }
            new_terms.push_back(Term{current_exp, a->coeffs[i] * b->coeffs[j]});
        }
    }

    // std::sort is not stable, so equal rows reach the fold in an order of the sort's own
    // choosing, and that order fixes how each run's coefficients are summed.
    std::sort(new_terms.begin(), new_terms.end(), [d](const Term& t1, const Term& t2) {
        return exponent_compare(t1.exponents, t2.exponents, d) < 0;
    });

    // A run of equal rows becomes one term: the first coefficient copied, the
    // others added to it from left to right.
    std::vector<int32_t> final_exponents;
    std::vector<complex_t> final_coeffs;
    for (const Term& term : new_terms) {
        // The emptiness check comes first because the comparison reads the last row already
        // written, which does not exist before the first term.
        if (!final_coeffs.empty() &&
            exponent_compare(term.exponents, final_exponents.data() + final_exponents.size() - d,
                             d) == 0) {
            // Sums that cancel are kept as terms with a zero coefficient; unlike reference_add,
            // nothing is dropped here.
            final_coeffs.back() += term.coeff;
        } else {
            final_exponents.insert(final_exponents.end(), term.exponents, term.exponents + d);
            final_coeffs.push_back(term.coeff);
        }
    }

    ZelDataC result = create_zel_data(d, final_coeffs.size());
    if (!final_coeffs.empty()) {
        std::copy(final_exponents.begin(), final_exponents.end(), result.exponents);
        std::copy(final_coeffs.begin(), final_coeffs.end(), result.coeffs);
    }
    return result;
}

// Merges two series whose rows are taken to be in exponent_compare order without repeats, as in a
// two-way merge sort. An empty operand returns a clone of the other. Example: a = {(0):1, (2):1}
// and b = {(2):-1, (3):2} give {(0):1, (3):2}, the (2) term cancelling.
ZelDataC reference_add(const ZelDataC* a, const ZelDataC* b) {
    if (a->n_terms == 0) return clone_zel_data(b);
    if (b->n_terms == 0) return clone_zel_data(a);
    const size_t na = a->n_terms, nb = b->n_terms;
    const int d = a->dimension;
    std::vector<int32_t> new_exponents;
    std::vector<complex_t> new_coeffs;
    new_exponents.reserve((na + nb) * d);
    new_coeffs.reserve(na + nb);
    auto append = [&](const int32_t* row, complex_t coeff) {
        new_exponents.insert(new_exponents.end(), row, row + d);
        new_coeffs.push_back(coeff);
    };
    size_t i = 0, j = 0;
    while (i < na && j < nb) {
        const int32_t* exp_a = a->exponents + i * d;
        const int32_t* exp_b = b->exponents + j * d;
        int cmp = exponent_compare(exp_a, exp_b, d);
        if (cmp < 0) {
            append(exp_a, a->coeffs[i++]);
        } else if (cmp > 0) {
            append(exp_b, b->coeffs[j++]);
        } else {
            complex_t sum = a->coeffs[i++] + b->coeffs[j++];
            // A sum whose modulus is at most 1e-16 is dropped, so near-cancellations vanish from
            // the result; the row used is a's, which equals b's here.
            if (std::abs(sum) > 1e-16) append(exp_a, sum);
        }
    }
    // Once either side is exhausted, the rest of the other is copied in order; at most one of
    // these two loops runs.
    for (; i < na; ++i) append(a->exponents + i * d, a->coeffs[i]);
    for (; j < nb; ++j) append(b->exponents + j * d, b->coeffs[j]);
    ZelDataC result = create_zel_data(d, new_coeffs.size());
    if (!new_coeffs.empty()) {
        std::copy(new_exponents.begin(), new_exponents.end(), result.exponents);
        std::copy(new_coeffs.begin(), new_coeffs.end(), result.coeffs);
    }
    return result;
}

namespace {

// Return (-1/2 choose n), built up as c_n = -c_(n-1) (2n - 1) / (2n); every
// step is exact in binary, the values being dyadic with small numerators.
double binomial_minus_half(int n) {
    // Example: n = 1 gives -1*1/2 = -0.5, and n = 2 gives 0.5*3/4 = 0.375.
    double c = 1.0;
    for (int k = 1; k <= n; ++k) c = -c * (2 * k - 1) / (2 * k);
    return c;
}

// A single all-zero row with coefficient 1, the identity for multiplication, used for exponent 0
// and as the series' leading 1.
ZelDataC unit(int d) {
    ZelDataC one = create_zel_data(d, 1);
    std::fill_n(one.exponents, d, 0);
    one.coeffs[0] = complex_t(1.0, 0.0);
    return one;
}

}  // namespace

// The same power and field code runs on either pair: reference_ops for the straightforward
// product, core_ops for the library's own.
const SeriesOps reference_ops = {reference_multiply, reference_add};
const SeriesOps core_ops = {zel_multiply, zel_add};

// Whole exponents from 0 to 2^31 - 1 multiply a into a clone exponent - 1 times (3 gives a*a*a),
// and 0 gives unit(d). Exponent -0.5 writes a as c(1 + x), with c the constant term, and sums
// binomial_minus_half(n) x^n for n = 0 to 15, then scales by 1/sqrt(c). Every other exponent gives
// an empty series.
ZelDataC reference_power(const ZelDataC* a, double exponent, const SeriesOps& ops) {
    const int d = a->dimension;
    if (exponent != -0.5) {
        // The range test precedes the cast so that the cast is in range; 2.5 fails because it
        // casts to 2, and so does any negative value.
        const bool whole = exponent >= 0.0 && exponent < 2147483648.0 &&
                           exponent == static_cast<double>(static_cast<int32_t>(exponent));
        if (!whole) return create_zel_data(d, 0);
        const int32_t exp_int = static_cast<int32_t>(exponent);
        if (exp_int == 0) return unit(d);
        OwnedSeries result(clone_zel_data(a));
        for (int32_t n = 1; n < exp_int; ++n) result.reset(ops.multiply(result.get(), a));
        return result.release();
    }
    const std::vector<int32_t> zero_exp(d);
    size_t c = 0;
    while (c < a->n_terms && exponent_compare(a->exponents + c * d, zero_exp.data(), d) != 0) ++c;
    // Without a usable constant term the expansion about c cannot be formed, so an empty series is
    // returned.
    if (c == a->n_terms || std::abs(a->coeffs[c]) < 1e-16) return create_zel_data(d, 0);
    const complex_t const_term = a->coeffs[c];
    OwnedSeries temp(clone_zel_data(a));
    for (size_t t = 0; t < temp->n_terms; ++t) temp->coeffs[t] /= const_term;
    const complex_t const_factor_isqrt = complex_t(1.0, 0.0) / std::sqrt(const_term);
    // x holds every term but the constant one, already divided by c, in a's order, so it stays
    // sorted for ops.add.
    OwnedSeries x(create_zel_data(d, a->n_terms - 1));
    for (size_t t = 0, k = 0; t < a->n_terms; ++t) {
        if (t == c) continue;
        std::copy_n(temp->exponents + t * d, d, x->exponents + k * d);
        x->coeffs[k++] = temp->coeffs[t];
    }
    OwnedSeries result(unit(d));
    OwnedSeries x_power_n(clone_zel_data(x.get()));
    // The series is cut after x^15; the power is advanced only while another term still needs it,
    // saving one product.
    for (int n = 1; n < 16; ++n) {
        OwnedSeries term(clone_zel_data(x_power_n.get()));
        const double coeff = binomial_minus_half(n);
        for (size_t t = 0; t < term->n_terms; ++t) {
            term->coeffs[t] =
                complex_t(term->coeffs[t].real() * coeff, term->coeffs[t].imag() * coeff);
        }
        result.reset(ops.add(result.get(), term.get()));
        if (n < 15) x_power_n.reset(ops.multiply(x_power_n.get(), x.get()));
    }
    for (size_t t = 0; t < result->n_terms; ++t) result->coeffs[t] *= const_factor_isqrt;
    return result.release();
}

namespace {

// Return a - b as a + (-b).
OwnedSeries minus(const SeriesOps& ops, const ZelDataC* a, const ZelDataC* b) {
    OwnedSeries neg(zel_negate(b));
    return OwnedSeries(ops.add(a, neg.get()));
}

// Add the field of element dl at source s to the totals B at field point f
// (three series each), step by step as the kernel's operation table has it.
void add_pair(const SeriesOps& ops, const OwnedSeries* s, const OwnedSeries* dl,
              const OwnedSeries* f, OwnedSeries* B) {
    // r = f - s per component, |r|^2 as the sum of three squares, r_inv = (|r|^2)^(-1/2) through
    // reference_power with the same ops, and inv_r3 = r_inv^3 from two products.
    OwnedSeries r[3];
    for (int k = 0; k < 3; ++k) r[k] = minus(ops, f[k].get(), s[k].get());
    OwnedSeries r2(ops.multiply(r[0].get(), r[0].get()));
    OwnedSeries r2y(ops.multiply(r[1].get(), r[1].get()));
    OwnedSeries r2z(ops.multiply(r[2].get(), r[2].get()));
    OwnedSeries r2_sum1(ops.add(r2.get(), r2y.get()));
    OwnedSeries r2_sum2(ops.add(r2_sum1.get(), r2z.get()));
    OwnedSeries r_inv(reference_power(r2_sum2.get(), -0.5, ops));
    OwnedSeries r_inv2(ops.multiply(r_inv.get(), r_inv.get()));
    OwnedSeries inv_r3(ops.multiply(r_inv2.get(), r_inv.get()));
    // (d, r) component pairs of the cross product: x = dy rz - dz ry, y = dz rx - dx rz,
    // z = dx ry - dy rx.
    const int left[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    for (int k = 0; k < 3; ++k) {
        // Example: k = 0 takes p = 1, q = 2, so first = dl_y r_z and second = dl_z r_y.
        const int p = left[k][0], q = left[k][1];
        OwnedSeries first(ops.multiply(dl[p].get(), r[q].get()));
        OwnedSeries second(ops.multiply(dl[q].get(), r[p].get()));
        OwnedSeries cross = minus(ops, first.get(), second.get());
        OwnedSeries term(ops.multiply(cross.get(), inv_r3.get()));
        for (size_t t = 0; t < term->n_terms; ++t) {
            term->coeffs[t] =
                complex_t(term->coeffs[t].real() * 1e-7, term->coeffs[t].imag() * 1e-7);
        }
        // Each k adds the cross component times inv_r3, scaled by 1e-7, into B[k].
        B[k].reset(ops.add(B[k].get(), term.get()));
    }
}

}  // namespace

// shapes holds the source, dl and point counts and the dimension, then one term count per series:
// three per source, three per dl, three per point, in that order. The series' rows and
// coefficients lie end to end in all_exponents and all_coeffs, and source j is paired with dl
// element j.
void reference_biot_savart_with(const SeriesOps& ops, const int32_t* all_exponents,
                                const complex_t* all_coeffs, const int32_t* shapes,
                                int32_t** result_exps, complex_t** result_coeffs,
                                int32_t** result_shapes, size_t* total_result_terms_out) {
    const int n_sources = shapes[0], n_dl = shapes[1], n_points = shapes[2], d = shapes[3];
    std::vector<OwnedSeries> sp(3 * n_sources), dl(3 * n_dl), fp(3 * n_points), B(3 * n_points);
    const int32_t* counts = shapes + 4;
    size_t offset = 0;
    // The group order must match the order of the counts in shapes, since both walk forward
    // together.
    for (std::vector<OwnedSeries>* group : {&sp, &dl, &fp}) {
        for (OwnedSeries& s : *group) {
            const size_t n = static_cast<size_t>(*counts++);
            s.reset(create_zel_data(d, n));
            std::copy_n(all_exponents + offset * d, n * d, s->exponents);
            std::copy_n(all_coeffs + offset, n, s->coeffs);
            offset += n;
        }
    }
#pragma omp parallel for schedule(static)
    // Each point reads only the shared inputs and writes only its own three slots of B, so the
    // points are split among threads with no shared writes.
    for (int i = 0; i < n_points; ++i) {
        OwnedSeries total[3];
        for (int k = 0; k < 3; ++k) total[k].reset(create_zel_data(d, 0));
        for (int j = 0; j < n_sources; ++j) {
            add_pair(ops, sp.data() + 3 * j, dl.data() + 3 * j, fp.data() + 3 * i, total);
        }
        for (int k = 0; k < 3; ++k) B[3 * i + k] = std::move(total[k]);
    }
    // The outputs are allocated with new[] and handed to the caller: result_shapes holds n_points
    // and then the term count of each of the 3*n_points series, point by point, x, y, z.
    size_t total_terms = 0;
    for (const OwnedSeries& s : B) total_terms += s->n_terms;
    *total_result_terms_out = total_terms;
    *result_exps = new int32_t[total_terms * d];
    *result_coeffs = new complex_t[total_terms];
    *result_shapes = new int32_t[B.size() + 1];
    (*result_shapes)[0] = n_points;
    // at counts the terms already copied and gives each series' offset in the flat output.
    size_t at = 0;
    for (size_t m = 0; m < B.size(); ++m) {
        (*result_shapes)[m + 1] = static_cast<int32_t>(B[m]->n_terms);
        std::copy_n(B[m]->exponents, B[m]->n_terms * d, *result_exps + at * d);
        std::copy_n(B[m]->coeffs, B[m]->n_terms, *result_coeffs + at);
        at += B[m]->n_terms;
    }
}

// Runs the field kernel on the straightforward product and sum.
void reference_biot_savart(const int32_t* all_exponents, const complex_t* all_coeffs,
                           const int32_t* shapes, int32_t** result_exps, complex_t** result_coeffs,
                           int32_t** result_shapes, size_t* total_result_terms_out) {
    reference_biot_savart_with(reference_ops, all_exponents, all_coeffs, shapes, result_exps,
                               result_coeffs, result_shapes, total_result_terms_out);
}
