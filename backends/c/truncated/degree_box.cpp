// The rows, slots and ranks of a DegreeBox, and the conversions between a
// series record and the box.
#include "truncated/degree_box.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "record/owned_series.h"
#include "record/record_checks.h"

// Lays out a dense box of coefficient slots, one per exponent row with each exponent capped at the
// order, and numbers the rows of total degree at most the order as ranks in ascending slot order.
// Strides are row-major with the last variable fastest, so slots along the last variable are
// contiguous; runs records where each such run starts and its lead degree, grouped by lead degree
// for lookup. box_terms maps a series record into slots, and series_from_box and series_from_ranks
// turn slot or rank values back into a record. fits is the overflow-checked form of the
// constructor's unchecked extent product.
bool DegreeBox::fits(const std::vector<int>& max_exponent, int order, size_t max_slots) {
    size_t n = 1;
    for (int e : max_exponent) {
        const size_t extent = static_cast<size_t>(std::min(e, order)) + 1;
        if (!checked_mul(n, extent, &n) || n > max_slots) return false;
    }
    return true;
}

DegreeBox::DegreeBox(const std::vector<int>& max_exponent, int order)
    : order_(order), extent_(max_exponent.size()), stride_(max_exponent.size()) {
    const size_t d = extent_.size();
    n_slots_ = 1;
    // Example: extents 3 and 3 give strides 3 and 1 and n_slots_ 9.
    for (size_t k = d; k-- > 0;) {
        extent_[k] = static_cast<size_t>(std::min(max_exponent[k], order)) + 1;
        stride_[k] = n_slots_;
        n_slots_ *= extent_[k];
    }
    slots_in_term_order_ =
        std::all_of(extent_.begin(), extent_.end(), [](size_t e) { return e <= 256; });

    // Walk the rows of degree at most the order in ascending slot order: an
    // odometer, the last variable fastest, that never steps past the order.
    std::vector<int32_t> row(d, 0);
    size_t slot = 0;
    int degree = 0;
    // Trace with order 2 and extents 3 and 3: rows (0,0),(0,1),(0,2),(1,0),(1,1),(2,0) get ranks 0
    // to 5 at slots 0,1,2,3,4,6; slots 5, 7 and 8 exceed the order and get no rank.
    for (;;) {
        by_slot_.push_back(static_cast<uint32_t>(slot));
        rows_.insert(rows_.end(), row.begin(), row.end());
        int k = static_cast<int>(d) - 1;
        for (; k >= 0; --k) {
            const size_t v = static_cast<size_t>(k);
            // A variable steps up only while below its extent and the degree is below the order;
            // otherwise it resets to zero, taking back its degree and slot, and the carry moves
            // left. The loop ends when even the first variable carries, so with no variables only
            // the empty row is emitted.
            if (static_cast<size_t>(row[v]) + 1 < extent_[v] && degree < order) {
                ++row[v];
                ++degree;
                slot += stride_[v];
                break;
            }
            degree -= row[v];
            slot -= static_cast<size_t>(row[v]) * stride_[v];
            row[v] = 0;
        }
        if (k < 0) break;
    }

    // Bounds are the full extents, so runs_ covers every lead prefix of degree at most the order.
    std::vector<int> bound(d);
    for (size_t k = 0; k < d; ++k) bound[k] = static_cast<int>(extent_[k]) - 1;
    runs_ = runs(bound);
    runs_by_lead_degree_ = runs_;
    std::stable_sort(
        runs_by_lead_degree_.begin(), runs_by_lead_degree_.end(),
        [](const BoxRun& x, const BoxRun& y) { return x.lead_degree < y.lead_degree; });
    // Counting-sort offsets: each run counts at index lead degree plus one, so after the prefix
    // sum the runs of lead degree g lie in runs_by_lead_degree_ from lead_degree_begin_[g] up to
    // lead_degree_begin_[g+1]. The example gives 0,1,2,3; the stable sort kept slot order within a
    // degree.
    lead_degree_begin_.assign(static_cast<size_t>(order) + 2, 0);
    for (const BoxRun& run : runs_) ++lead_degree_begin_[static_cast<size_t>(run.lead_degree) + 1];
    std::partial_sum(lead_degree_begin_.begin(), lead_degree_begin_.end(),
                     lead_degree_begin_.begin());
}

// Each run is the slot of a lead prefix with the last variable at zero, plus that prefix's degree;
// the example gives {0,0}, {3,1}, {6,2}. With no variables the only run is {0,0}.
std::vector<BoxRun> DegreeBox::runs(const std::vector<int>& bound) const {
    // An odometer over the leads (every variable but the last), in ascending
    // slot order, that never steps past the order or a bound.
    std::vector<BoxRun> out;
    const int n_lead = static_cast<int>(extent_.size()) - 1;
    if (n_lead < 0) {
        out.push_back({0, 0});
        return out;
    }
    std::vector<int> lead(static_cast<size_t>(n_lead), 0);
    size_t slot = 0;
    int degree = 0;
    for (;;) {
        out.push_back({static_cast<uint32_t>(slot), degree});
        int k = n_lead - 1;
        for (; k >= 0; --k) {
            const size_t v = static_cast<size_t>(k);
            if (lead[v] < bound[v] && degree < order_) {
                ++lead[v];
                ++degree;
                slot += stride_[v];
                break;
            }
            degree -= lead[v];
            slot -= static_cast<size_t>(lead[v]) * stride_[v];
            lead[v] = 0;
        }
        if (k < 0) break;
    }
    return out;
}

// Terms above the order are dropped; the rest keep their coefficient and degree, paired with their
// slot.
std::vector<BoxTerm> box_terms(const ZelDataC* series, const DegreeBox& box) {
    std::vector<BoxTerm> terms;
    terms.reserve(series->n_terms);
    for_each_row(series, [&](auto dimension, size_t t, const int32_t* row, int64_t degree) {
        if (degree > box.order()) return;
        terms.push_back({box.slot(row, dimension), static_cast<int>(degree), series->coeffs[t]});
    });
    return terms;
}

namespace {

// Order of rows in the record's term order, for sorting term indices.
struct RowLess {
    // Term indices x and y address rows d ints apart from this base.
    const int32_t* rows;
    int dimension;
    bool operator()(uint32_t x, uint32_t y) const {
        const size_t d = static_cast<size_t>(dimension);
        return exponent_compare(rows + x * d, rows + y * d, dimension) < 0;
    }
};

}  // namespace

// re and im are indexed by slot, read for rank r at slot_of_rank(r); a null im gives zero
// imaginary parts.
ZelDataC series_from_box(const DegreeBox& box, const double* re, const double* im) {
    return series_from_rank_values(box, [&](size_t r) {
        const uint32_t s = box.slot_of_rank(r);
        return complex_t(re[s], im != nullptr ? im[s] : 0.0);
    });
}

ZelDataC series_from_ranks(const DegreeBox& box, const complex_t* values) {
    if (box.slots_in_term_order()) {
        return series_from_rank_values(box, [&](size_t r) { return values[r]; });
    }
    // Exponents above 255: the term order is not lexicographic.
    const int dimension = box.dimension();
    // Only nonzero values become terms, sorted into the record's term order; all zeros give an
    // empty record.
    std::vector<uint32_t> kept;
    for (size_t r = 0; r < box.ranks(); ++r) {
        if (values[r] != complex_t(0.0, 0.0)) kept.push_back(static_cast<uint32_t>(r));
    }
    // RowLess indexes from the rank-0 row, relying on rank rows being stored consecutively, as the
    // constructor fills rows_.
    const int32_t* rows = box.row_of_rank(0);
    std::sort(kept.begin(), kept.end(), RowLess{rows, dimension});
    OwnedSeries out(create_zel_data(dimension, kept.size()));
    const size_t d = static_cast<size_t>(dimension);
    for (size_t t = 0; t < kept.size(); ++t) {
        std::copy_n(box.row_of_rank(kept[t]), d, out->exponents + t * d);
        out->coeffs[t] = values[kept[t]];
    }
    // Ownership of the new record passes to the caller.
    return out.release();
}
