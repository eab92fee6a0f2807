// The truncated product: its checked entry and the choice between the dense
// accumulator of a DegreeBox and the sorted list of pairwise products.
//
// Cost model: with na and nb terms and P contributing pairs (degrees adding
// up to at most the order), the box path costs P multiply-adds into an
// accumulator of S slots, plus S to clear and read it; the sorted path costs
// P log P and P rows of memory. The box is chosen while S <= 4 P + 4096 and S
// fits max_record_box_slots. Operands with a coefficient that is not finite
// take the sorted path (see is_finite).
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "degree_box.h"
#include "dense_ops.h"
#include "owned_series.h"
#include "record_checks.h"
#include "run_products.h"
#include "truncated.h"

namespace {

// What the choice of path needs of one operand, from one pass over its terms:
// the largest exponent of each variable and the number of terms of each
// degree in the rows of degree at most the order, and whether every
// coefficient is real and finite.
struct OperandFacts {
    std::vector<int> top;
    std::vector<double> count;
    bool real = true, finite = true;

    OperandFacts(const ZelDataC* s, int order)
        : top(static_cast<size_t>(s->dimension), 0), count(static_cast<size_t>(order) + 1, 0.0) {
        // Without early exits, so that the loop vectorises: a NaN fails
        // every comparison.
        const double largest = std::numeric_limits<double>::max();
        for (size_t t = 0; t < s->n_terms; ++t) {
            const double re = s->coeffs[t].real(), im = s->coeffs[t].imag();
            real &= im == 0.0;
            finite &= std::fabs(re) <= largest && std::fabs(im) <= largest;
        }
        for_each_row(s, [&](auto dimension, size_t, const int32_t* row, int64_t g) {
            if (g > order) return;
            count[static_cast<size_t>(g)] += 1.0;
            for (size_t k = 0; k < dimension.get(); ++k) {
                top[k] = std::max(top[k], static_cast<int>(row[k]));
            }
        });
    }
};

// The number of contributing pairs of a and b, from their degree counts.
double contributing_pairs(const OperandFacts& a, const OperandFacts& b) {
    double pairs = 0.0, b_up_to = 0.0;
    const size_t n = a.count.size();
    // b_up_to: the terms of b of degree at most order - g, for g descending.
    for (size_t g = n; g-- > 0;) {
        b_up_to += b.count[n - 1 - g];
        pairs += a.count[g] * b_up_to;
    }
    return pairs;
}

// Return the box whose accumulator holds a * b truncated at `order`, the one
// of the previous call on this thread when its bounds are the same.
const DegreeBox& product_box(const std::vector<int>& max_exponent, int order) {
    thread_local std::unique_ptr<DegreeBox> cached;
    thread_local std::vector<int> cached_bounds;
    thread_local int cached_order = -1;
    if (!cached || cached_order != order || cached_bounds != max_exponent) {
        cached.reset();
        cached.reset(new DegreeBox(max_exponent, order));
        cached_bounds = max_exponent;
        cached_order = order;
    }
    return *cached;
}

// Return the terms of `series` inside `box` as parallel arrays sorted by
// degree (stably, so in the series' order within a degree).
TermArrays term_arrays(const ZelDataC* series, const DegreeBox& box, bool with_imaginary) {
    std::vector<BoxTerm> terms = box_terms(series, box);
    std::stable_sort(terms.begin(), terms.end(),
                     [](const BoxTerm& x, const BoxTerm& y) { return x.degree < y.degree; });
    TermArrays x;
    x.count_up_to.assign(static_cast<size_t>(box.order()) + 1, 0);
    for (const BoxTerm& t : terms) {
        x.slot.push_back(t.slot);
        x.re.push_back(t.coeff.real());
        if (with_imaginary) x.im.push_back(t.coeff.imag());
        ++x.count_up_to[static_cast<size_t>(t.degree)];
    }
    for (size_t g = 1; g < x.count_up_to.size(); ++g) x.count_up_to[g] += x.count_up_to[g - 1];
    return x;
}

// Return the number of rows of degree at most the box's order in `runs`, runs
// of at most `extent` rows.
size_t rows_in(const DegreeBox& box, const std::vector<BoxRun>& runs, size_t extent) {
    size_t rows = 0;
    for (const BoxRun& run : runs) {
        rows += std::min(extent, static_cast<size_t>(box.order() - run.lead_degree) + 1);
    }
    return rows;
}

// Return the terms of `series` added into new box arrays.
void scatter(const ZelDataC* series, const DegreeBox& box, bool complex, std::vector<double>& re,
             std::vector<double>& im) {
    re.assign(box.slots(), 0.0);
    im.assign(complex ? box.slots() : 0, 0.0);
    for (const BoxTerm& t : box_terms(series, box)) {
        re[t.slot] += t.coeff.real();
        if (complex) im[t.slot] += t.coeff.imag();
    }
}

// Return a * b truncated at the box's order for dense a and b: the pairs of
// their runs convolved on padded runs (run_products.h), in the order of
// convolve_runs.
template <bool Complex>
ZelDataC multiply_padded(const ZelDataC* a, const ZelDataC* b, const DegreeBox& box,
                         const std::vector<int>& top_a, const std::vector<int>& top_b,
                         const std::vector<BoxRun>& runs_a, size_t extent_a,
                         std::vector<BoxRun> runs_b) {
    const PaddedRuns padded(box);
    const size_t n = padded.leads * padded.stride;
    AlignedDoubles ar(n), ai(Complex ? n : 0), br(2 * n), bi(Complex ? 2 * n : 0), cr(n),
        ci(Complex ? n : 0);
    const int order = box.order();
    for_each_row(a, [&](auto dimension, size_t t, const int32_t* row, int64_t degree) {
        if (degree > order) return;
        const size_t at = padded.a_index(row, dimension);
        ar[at] += a->coeffs[t].real();
        if (Complex) ai[at] += a->coeffs[t].imag();
    });
    for_each_row(b, [&](auto dimension, size_t t, const int32_t* row, int64_t degree) {
        if (degree > order) return;
        const size_t at = padded.b_index(row, dimension);
        br[at] += b->coeffs[t].real();
        if (Complex) bi[at] += b->coeffs[t].imag();
    });
    // The pairs of runs depend on the order and the operands' bounds only
    // (the box is made from them): the same as in the previous call on this
    // thread while those are.
    thread_local std::vector<RunPair> pairs;
    thread_local std::vector<uint32_t> index_of_rank;
    thread_local std::vector<int> pairs_top_a, pairs_top_b;
    thread_local int pairs_order = -1;
    if (pairs_order != box.order() || pairs_top_a != top_a || pairs_top_b != top_b) {
        std::stable_sort(runs_b.begin(), runs_b.end(), [](const BoxRun& x, const BoxRun& y) {
            return x.lead_degree < y.lead_degree;
        });
        pairs = run_pairs(box, padded, runs_a, extent_a, runs_b);
        index_of_rank.resize(box.ranks());
        for (size_t r = 0; r < box.ranks(); ++r) {
            index_of_rank[r] = static_cast<uint32_t>(
                padded.a_index(box.row_of_rank(r), RuntimeDimension{padded.a_stride.size()}));
        }
        pairs_order = box.order();
        pairs_top_a = top_a;
        pairs_top_b = top_b;
    }
    convolve_padded_on(best_lane_unit(), Complex, pairs.data(), pairs.size(), ar.data(), ai.data(),
                       br.data(), bi.data(), cr.data(), ci.data());
    std::vector<complex_t> values(box.ranks());
    for (size_t r = 0; r < values.size(); ++r) {
        const uint32_t at = index_of_rank[r];
        values[r] = complex_t(cr[at], Complex ? ci[at] : 0.0);
    }
    return series_from_ranks(box, values.data());
}

// Return a * b truncated at the box's order, accumulated in the box. With
// both operands dense in their rows (top_a, top_b: their largest exponents),
// both go into box arrays and every pair of runs is one truncated convolution
// (on padded runs in vector registers for runs of min_padded_run to
// max_padded_run rows); with b dense, each term of a is pushed along b's runs; otherwise each term
// of a meets b's term list.
template <bool Complex>
ZelDataC multiply_in_box(const ZelDataC* a, const ZelDataC* b, const DegreeBox& box,
                         const std::vector<int>& top_a, const std::vector<int>& top_b) {
    auto extent_of = [](const std::vector<int>& top) {
        return top.empty() ? size_t{1} : static_cast<size_t>(top.back()) + 1;
    };
    const std::vector<BoxRun> runs_a = box.runs(top_a);
    std::vector<BoxRun> runs_b = box.runs(top_b);
    const size_t extent_a = extent_of(top_a), extent_b = extent_of(top_b);
    const bool dense_a = 2 * a->n_terms >= rows_in(box, runs_a, extent_a);
    const bool dense_b = 2 * b->n_terms >= rows_in(box, runs_b, extent_b);
    if (dense_a && dense_b && box.run_extent() >= min_padded_run &&
        box.run_extent() <= max_padded_run) {
        return multiply_padded<Complex>(a, b, box, top_a, top_b, runs_a, extent_a, runs_b);
    }
    std::vector<double> re(box.slots(), 0.0), im(Complex ? box.slots() : 0, 0.0);
    if (dense_a && dense_b) {
        std::vector<double> ar, ai, br, bi;
        scatter(a, box, Complex, ar, ai);
        scatter(b, box, Complex, br, bi);
        std::stable_sort(runs_b.begin(), runs_b.end(), [](const BoxRun& x, const BoxRun& y) {
            return x.lead_degree < y.lead_degree;
        });
        convolve_runs<Complex>(box, runs_a, extent_a, ar.data(), ai.data(), runs_b, extent_b,
                               br.data(), bi.data(), re.data(), im.data());
    } else if (dense_b) {
        std::vector<double> xr, xi;
        scatter(b, box, Complex, xr, xi);
        const std::vector<BoxTerm> terms = box_terms(a, box);
        push_runs<Complex>(box, runs_b, extent_b, terms.data(), terms.size(), xr.data(), xi.data(),
                           re.data(), im.data());
    } else {
        const TermArrays x = term_arrays(b, box, Complex);
        const std::vector<BoxTerm> terms = box_terms(a, box);
        push_products<Complex>(box.order(), terms.data(), terms.size(), x, re.data(), im.data());
    }
    return series_from_box(box, re.data(), Complex ? im.data() : nullptr);
}

}  // namespace

ZelDataC zel_multiply_truncated(const ZelDataC* a, const ZelDataC* b, int order) {
    const char* const function = "zel_multiply_truncated";
    require_series(a, function);
    require_series(b, function);
    require_order(order, function);
    require_non_negative_exponents(a, function, "first operand");
    require_non_negative_exponents(b, function, "second operand");
    if (a->n_terms == 0 || b->n_terms == 0) {
        return create_zel_data(a->n_terms > 0 ? a->dimension : b->dimension, 0);
    }
    if (a->dimension != b->dimension) {
        throw std::invalid_argument(std::string(function) + ": operands have dimensions " +
                                    std::to_string(a->dimension) + " and " +
                                    std::to_string(b->dimension));
    }

    // Variable k of the product has exponents up to the sum of the operands'
    // largest ones (each already at most the order).
    const OperandFacts fa(a, order), fb(b, order);
    const std::vector<int>&top_a = fa.top, &top_b = fb.top;
    std::vector<int> top(top_a.size());
    for (size_t k = 0; k < top.size(); ++k) {
        top[k] = static_cast<int>(std::min<int64_t>(int64_t{top_a[k]} + top_b[k], order));
    }
    if (fa.finite && fb.finite && DegreeBox::fits(top, order, max_record_box_slots)) {
        size_t slots = 1;
        for (int e : top) slots *= static_cast<size_t>(e) + 1;
        if (static_cast<double>(slots) <= 4.0 * contributing_pairs(fa, fb) + 4096.0) {
            const DegreeBox& box = product_box(top, order);
            if (fa.real && fb.real) return multiply_in_box<false>(a, b, box, top_a, top_b);
            return multiply_in_box<true>(a, b, box, top_a, top_b);
        }
    }
    return multiply_truncated_sorted(a, b, order);
}
