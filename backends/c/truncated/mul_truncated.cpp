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
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "record/owned_series.h"
#include "record/record_checks.h"
#include "truncated/degree_box.h"
#include "truncated/dense_ops.h"
#include "truncated/run_products.h"
#include "truncated/truncated.h"
#include "truncated/truncated_series.h"
#include "truncated/work_limits.h"

namespace {

// Set imaginary and carries to ORs over `n` parts of coefficients (real,
// imaginary, real, ...), on their bits: of every imaginary part shifted past
// its sign (zero when every imaginary part is), and of every part's 11
// exponent bits plus one (which carries into bit 11 only when a part is not
// finite). Integer operations that vectorise, one copy per unit.
ZEL_INLINE void scan_parts(const double* parts, size_t n, uint64_t* imaginary, uint64_t* carries) {
    uint64_t im = 0, c = 0;
    for (size_t k = 0; k < n; ++k) {
        uint64_t bits;
        std::memcpy(&bits, parts + k, sizeof bits);
        im |= (bits << 1) & (uint64_t{0} - (k & 1));
        c |= ((bits >> 52) & 0x7ff) + 1;
    }
    *imaginary = im;
    *carries = c;
}

#define ZEL_SCAN_PARTS(unit, attributes, lane)                                            \
    attributes void scan_parts_##unit(const double* parts, size_t n, uint64_t* imaginary, \
                                      uint64_t* carries) {                                \
        scan_parts(parts, n, imaginary, carries);                                         \
    }
ZEL_FOR_EACH_UNIT(ZEL_SCAN_PARTS)

// What the checks and the choice of path need of one operand, from one pass
// over its rows and one over its coefficients: the largest exponent of each
// variable and the largest degree in the rows of degree at most the order,
// whether an exponent is negative, and whether every coefficient is real and
// finite.
//
// The rows of an operand that are exactly those of the box of degree at
// most the order, rank by rank (`ranked`: a dense product or power at the
// same order), need no pass: every exponent reaches the order.
struct OperandFacts {
    std::vector<int> top;
    int64_t max_degree = -1;  // -1: no row of degree at most the order
    bool negative = false, real = true, finite = true;

    OperandFacts(const ZelDataC* s, int order, bool ranked)
        : top(static_cast<size_t>(s->dimension), 0) {
        scan_coefficients(s);
        if (ranked) {
            std::fill(top.begin(), top.end(), order);
            max_degree = order;
            return;
        }
        with_dimension(s->dimension, [&](auto dimension) {
            if constexpr (std::is_same_v<decltype(dimension), RuntimeDimension>) {
                scan_rows(s, order, dimension, top.data());
            } else {
                // In registers for the few variables of a fixed dimension.
                constexpr size_t fixed = decltype(dimension){}.get();
                int hi[fixed] = {};
                scan_rows(s, order, dimension, hi);
                std::copy_n(hi, fixed, top.begin());
            }
        });
    }

private:
    void scan_coefficients(const ZelDataC* s) {
        uint64_t imaginary = 0, carries = 0;
        ZEL_UNIT_COPY(best_vector_unit(), scan_parts)
        (reinterpret_cast<const double*>(s->coeffs), 2 * s->n_terms, &imaginary, &carries);
        real = imaginary == 0;
        finite = (carries & 0x800) == 0;
    }

    // Without branches: a row above the order counts as degree -1 and
    // exponents 0.
    template <class Dimension>
    void scan_rows(const ZelDataC* s, int order, Dimension dimension, int* hi) {
        const size_t d = dimension.get();
        int32_t least = 0;
        int64_t deepest = -1;
        for (size_t t = 0; t < s->n_terms; ++t) {
            const int32_t* row = s->exponents + t * d;
            int64_t g = 0;
            for (size_t k = 0; k < d; ++k) {
                g += row[k];
                least = std::min(least, row[k]);
            }
            const bool kept = g <= order;
            deepest = std::max(deepest, kept ? g : int64_t{-1});
            for (size_t k = 0; k < d; ++k) hi[k] = std::max(hi[k], kept ? row[k] : 0);
        }
        negative = least < 0;
        max_degree = deepest;
    }
};

// Return the number of rows of `s` of each degree up to max_degree.
std::vector<double> degree_counts(const ZelDataC* s, int64_t max_degree) {
    std::vector<double> count(static_cast<size_t>(max_degree) + 1, 0.0);
    for_each_row(s, [&](auto, size_t, const int32_t*, int64_t g) {
        if (g <= max_degree) count[static_cast<size_t>(g)] += 1.0;
    });
    return count;
}

// The number of pairs of rows of a and b whose degrees add up to at most
// `order`, from their counts of rows by degree.
double contributing_pairs(const std::vector<double>& a, const std::vector<double>& b, int order) {
    // b_up_to[h]: the rows of b of degree at most h.
    std::vector<double> b_up_to(b.size());
    double sum = 0.0;
    for (size_t h = 0; h < b.size(); ++h) b_up_to[h] = sum += b[h];
    double pairs = 0.0;
    for (size_t g = 0; g < a.size() && static_cast<int64_t>(g) <= order; ++g) {
        const size_t room = std::min(static_cast<size_t>(order) - g, b.size() - 1);
        pairs += a[g] * b_up_to[room];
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

// Return whether a and b both have the rows of the box of their dimension
// and degree at most `order` rank by rank (and so no other rows).
bool rows_are_common_ranks(const ZelDataC* a, const ZelDataC* b, int order) {
    const int dimension = a->dimension;
    // Series without variables have no exponent arrays to compare (and no
    // runs to pad).
    if (dimension < 1 || b->dimension != dimension || a->n_terms != b->n_terms || a->n_terms == 0) {
        return false;
    }
    // The box has C(order + dimension, dimension) rows; stop once they
    // outnumber the terms.
    double rows = 1.0;
    for (int k = 1; k <= dimension && rows <= static_cast<double>(a->n_terms); ++k) {
        rows = rows * (static_cast<double>(order) + k) / k;
    }
    if (rows != static_cast<double>(a->n_terms)) return false;
    const std::vector<int> top(static_cast<size_t>(dimension), order);
    if (!DegreeBox::fits(top, order, max_record_box_slots)) return false;
    const DegreeBox& box = product_box(top, order);
    const size_t bytes = a->n_terms * static_cast<size_t>(dimension) * sizeof(int32_t);
    return box.ranks() == a->n_terms && std::memcmp(a->exponents, box.row_of_rank(0), bytes) == 0 &&
           (b->exponents == a->exponents ||
            std::memcmp(b->exponents, box.row_of_rank(0), bytes) == 0);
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

// The runs of a product box for operands of given bounds, and what the
// choice among the box's ways of multiplying needs of them: the same as in
// the previous call on this thread while the order and the bounds are (they
// make the box).
struct BoxOperands {
    int order = -1;
    std::vector<int> top_a, top_b;
    std::vector<BoxRun> runs_a, runs_b;  // runs_b by lead degree
    size_t extent_a = 1, extent_b = 1, rows_a = 0, rows_b = 0;
    std::unique_ptr<PaddedPlan> padded;  // made when first needed
};

BoxOperands& box_operands(const DegreeBox& box, const std::vector<int>& top_a,
                          const std::vector<int>& top_b) {
    thread_local BoxOperands cached;
    if (cached.order == box.order() && cached.top_a == top_a && cached.top_b == top_b) {
        return cached;
    }
    auto extent_of = [](const std::vector<int>& top) {
        return top.empty() ? size_t{1} : static_cast<size_t>(top.back()) + 1;
    };
    cached.padded.reset();
    cached.order = box.order();
    cached.top_a = top_a;
    cached.top_b = top_b;
    cached.runs_a = box.runs(top_a);
    cached.runs_b = box.runs(top_b);
    std::stable_sort(
        cached.runs_b.begin(), cached.runs_b.end(),
        [](const BoxRun& x, const BoxRun& y) { return x.lead_degree < y.lead_degree; });
    cached.extent_a = extent_of(top_a);
    cached.extent_b = extent_of(top_b);
    cached.rows_a = rows_in(box, cached.runs_a, cached.extent_a);
    cached.rows_b = rows_in(box, cached.runs_b, cached.extent_b);
    return cached;
}

// Set re and im (when Complex) to `size` doubles holding the coefficient of
// each row of `series` of degree at most the order at index(row), zero
// elsewhere. When `ranked`, row r of the series is rank r of the box, whose
// index is at_rank[r], or r when at_rank is null: then every double is a
// rank's, and none needs clearing first.
template <bool Complex, class Index>
void scatter_padded(const ZelDataC* series, size_t size, bool ranked, const uint32_t* at_rank,
                    AlignedDoubles& re, AlignedDoubles& im, int order, Index index) {
    const complex_t* c = series->coeffs;
    if (ranked && at_rank == nullptr) {
        re.resize(size);
        if (Complex) im.resize(size);
        for (size_t r = 0; r < size; ++r) re[r] = c[r].real();
        if (Complex) {
            for (size_t r = 0; r < size; ++r) im[r] = c[r].imag();
        }
        return;
    }
    re.assign_zeros(size);
    if (Complex) im.assign_zeros(size);
    if (ranked) {
        for (size_t r = 0; r < series->n_terms; ++r) {
            re[at_rank[r]] = c[r].real();
            if (Complex) im[at_rank[r]] = c[r].imag();
        }
        return;
    }
    for_each_row(series, [&](auto dimension, size_t t, const int32_t* row, int64_t degree) {
        if (degree > order) return;
        const size_t k = index(row, dimension);
        re[k] += c[t].real();
        if (Complex) im[k] += c[t].imag();
    });
}

// Return the series of the box's ranks with coefficient re[r] + i im[r]
// (im null: zero), without the exactly zero ones. Without a zero, as most
// dense products are, the values are copied whole and so are the rows.
ZelDataC dense_series_from_ranks(const DegreeBox& box, const double* re, const double* im) {
    const size_t n = box.ranks(), d = static_cast<size_t>(box.dimension());
    auto value = [&](size_t r) { return complex_t(re[r], im != nullptr ? im[r] : 0.0); };
    if (!box.slots_in_term_order()) return series_from_rank_values(box, value);
    // Copy every value, counting the zeros on the way.
    OwnedSeries out(create_zel_data(box.dimension(), n));
    double* parts = reinterpret_cast<double*>(out->coeffs);
    size_t zeros = 0;
    for (size_t r = 0; r < n; ++r) {
        const double y = im != nullptr ? im[r] : 0.0;
        parts[2 * r] = re[r];
        parts[2 * r + 1] = y;
        zeros += (re[r] == 0.0) & (y == 0.0);
    }
    if (zeros > 0) return series_from_rank_values(box, value);
    std::memcpy(out->exponents, box.row_of_rank(0), n * d * sizeof(int32_t));
    return out.release();
}

// Return a * b truncated at the box's order for dense a and b: a and b
// scattered into padded runs, every run of c summed from its pairs of runs
// (run_products.h), the result read off c by rank. `ranked`: the rows of a
// and of b are the box's ranks.
template <bool Complex>
ZelDataC multiply_padded(const ZelDataC* a, const ZelDataC* b, const DegreeBox& box,
                         const PaddedPlan& plan, bool ranked) {
    thread_local AlignedDoubles ar, ai, br, bi, cr, ci;
    const int order = box.order();
    scatter_padded<Complex>(
        a, plan.a_size(), ranked, nullptr, ar, ai, order,
        [&](const int32_t* row, auto dimension) { return plan.a_index(row, dimension); });
    scatter_padded<Complex>(
        b, plan.b_size(), ranked, plan.b_offset_of_rank.data(), br, bi, order,
        [&](const int32_t* row, auto dimension) { return plan.b_index(row, dimension); });
    cr.resize(plan.c_size());
    if (Complex) ci.resize(plan.c_size());
    sum_padded_runs_on(best_vector_unit(), Complex, plan, ar.data(), ai.data(), br.data(),
                       bi.data(), cr.data(), ci.data());
    return dense_series_from_ranks(box, cr.data(), Complex ? ci.data() : nullptr);
}

// Return a * b truncated at the box's order, accumulated in the box. With
// both operands dense in their rows (top_a, top_b: their largest exponents)
// and runs of min_padded_run to max_padded_run rows, on padded runs in
// vector registers; otherwise, with both dense, both go into box arrays and
// every pair of runs is one truncated convolution; with b dense, each term
// of a is pushed along b's runs; otherwise each term of a meets b's term
// list.
template <bool Complex>
ZelDataC multiply_in_box(const ZelDataC* a, const ZelDataC* b, const DegreeBox& box,
                         const std::vector<int>& top_a, const std::vector<int>& top_b,
                         bool ranked) {
    BoxOperands& x = box_operands(box, top_a, top_b);
    const bool dense_a = 2 * a->n_terms >= x.rows_a;
    const bool dense_b = 2 * b->n_terms >= x.rows_b;
    if (dense_a && dense_b && box.run_extent() >= min_padded_run &&
        box.run_extent() <= max_padded_run) {
        if (!x.padded) x.padded.reset(new PaddedPlan(box, x.runs_a, x.runs_b));
        return multiply_padded<Complex>(a, b, box, *x.padded, ranked);
    }
    std::vector<double> re(box.slots(), 0.0), im(Complex ? box.slots() : 0, 0.0);
    if (dense_a && dense_b) {
        std::vector<double> ar, ai, br, bi;
        scatter(a, box, Complex, ar, ai);
        scatter(b, box, Complex, br, bi);
        convolve_runs<Complex>(box, x.runs_a, x.extent_a, ar.data(), ai.data(), x.runs_b,
                               x.extent_b, br.data(), bi.data(), re.data(), im.data());
    } else if (dense_b) {
        std::vector<double> xr, xi;
        scatter(b, box, Complex, xr, xi);
        const std::vector<BoxTerm> terms = box_terms(a, box);
        push_runs<Complex>(box, x.runs_b, x.extent_b, terms.data(), terms.size(), xr.data(),
                           xi.data(), re.data(), im.data());
    } else {
        const TermArrays y = term_arrays(b, box, Complex);
        const std::vector<BoxTerm> terms = box_terms(a, box);
        push_products<Complex>(box.order(), terms.data(), terms.size(), y, re.data(), im.data());
    }
    return series_from_box(box, re.data(), Complex ? im.data() : nullptr);
}

}  // namespace

ZelDataC zel_multiply_truncated(const ZelDataC* a, const ZelDataC* b, int order) {
    const char* const function = "zel_multiply_truncated";
    require_series(a, function);
    require_series(b, function);
    require_order(order, function);
    const bool ranked = rows_are_common_ranks(a, b, order);
    const OperandFacts fa(a, order, ranked), fb(b, order, ranked);
    if (fa.negative) require_non_negative_exponents(a, function, "first operand");
    if (fb.negative) require_non_negative_exponents(b, function, "second operand");
    if (a->n_terms == 0 || b->n_terms == 0) {
        return create_zel_data(a->n_terms > 0 ? a->dimension : b->dimension, 0);
    }
    if (a->dimension != b->dimension) {
        throw std::invalid_argument(std::string(function) + ": operands have dimensions " +
                                    std::to_string(a->dimension) + " and " +
                                    std::to_string(b->dimension));
    }
    if (fa.max_degree < 0 || fb.max_degree < 0) return create_zel_data(a->dimension, 0);

    // No row of the product has a degree above the sum of the operands'
    // largest: truncating there instead keeps every row and every sum, and
    // bounds what the paths allocate by the operands' degrees, not by the
    // order (which may be as large as an int).
    order = static_cast<int>(std::min<int64_t>(order, fa.max_degree + fb.max_degree));

    // Variable k of the product has exponents up to the sum of the operands'
    // largest ones (each already at most the order).
    const std::vector<int>&top_a = fa.top, &top_b = fb.top;
    std::vector<int> top(top_a.size());
    for (size_t k = 0; k < top.size(); ++k) {
        top[k] = static_cast<int>(std::min<int64_t>(int64_t{top_a[k]} + top_b[k], order));
    }
    // Size before work: the product has at most the rows of degree up to
    // the order in its variables, and at most one per pair of terms; a box
    // accumulator takes two or four doubles a slot, a sorted list one term
    // per pair, and the result is copied once.
    {
        int variables = 0;
        for (int e : top) variables += e > 0 ? 1 : 0;
        const double pairs = static_cast<double>(a->n_terms) * static_cast<double>(b->n_terms);
        const double rows = std::min(rows_up_to(variables, order), pairs);
        const bool boxed =
            fa.finite && fb.finite && DegreeBox::fits(top, order, max_record_box_slots);
        double slots = 1.0;
        for (int e : top) slots *= e + 1.0;
        slots = std::min(slots, static_cast<double>(max_record_box_slots));
        const double work = boxed ? 32.0 * slots : pairs * (term_bytes(a->dimension) + 4.0);
        require_memory(2.0 * rows * term_bytes(a->dimension) + work, function);
    }
    if (fa.finite && fb.finite && DegreeBox::fits(top, order, max_record_box_slots)) {
        size_t slots = 1;
        for (int e : top) slots *= static_cast<size_t>(e) + 1;
        // Boxes of up to 4096 slots need no count of pairs. The degrees of
        // the rows are at most the sums of their exponents' bounds, which
        // the box keeps small.
        if (slots <= 4096 || static_cast<double>(slots) <=
                                 4.0 * contributing_pairs(degree_counts(a, fa.max_degree),
                                                          degree_counts(b, fb.max_degree), order) +
                                     4096.0) {
            const DegreeBox& box = product_box(top, order);
            if (fa.real && fb.real) {
                return multiply_in_box<false>(a, b, box, top_a, top_b, ranked);
            }
            return multiply_in_box<true>(a, b, box, top_a, top_b, ranked);
        }
    }
    return multiply_truncated_sorted(a, b, order);
}
