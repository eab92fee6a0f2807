// The straightforward multiplication: generate, sort, fold.
#include "reference_series.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One pairwise product: a row inside the shared row buffer and the product of
// the two coefficients.
struct Term {
    const int32_t* exponents;
    complex_t coeff;
};

}  // namespace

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
                current_exp[k] = static_cast<int32_t>(static_cast<uint32_t>(row_a[k]) +
                                                      static_cast<uint32_t>(row_b[k]));
            }
            new_terms.push_back(Term{current_exp, a->coeffs[i] * b->coeffs[j]});
        }
    }

    std::sort(new_terms.begin(), new_terms.end(), [d](const Term& t1, const Term& t2) {
        return exponent_compare(t1.exponents, t2.exponents, d) < 0;
    });

    // A run of equal rows becomes one term: the first coefficient copied, the
    // others added to it from left to right.
    std::vector<int32_t> final_exponents;
    std::vector<complex_t> final_coeffs;
    for (const Term& term : new_terms) {
        if (!final_coeffs.empty() &&
            exponent_compare(term.exponents, final_exponents.data() + final_exponents.size() - d,
                             d) == 0) {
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
