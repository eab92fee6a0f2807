// DegreeBox: dense addressing of the rows of a series truncated at a total
// degree, and the terms of a series in that addressing.
//
// A row e of `dimension` non-negative exponents with e_k < extent_k has the
// slot sum_k e_k * stride_k, variable 0 most significant. Slots in ascending
// order are rows in lexicographic order, and the slot of the sum of two rows is
// the sum of their slots whenever the sum stays inside the box; a product of
// terms is then an addition of slots. The box lists its rows of degree at most
// `order` by slot (for the results, which go out in term order) and as runs
// along the last variable (for the products and powers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/owned_series.h"
#include "record/series_record.h"

// One run of a DegreeBox: the rows that share their exponents of every
// variable but the last (the lead), with the last exponent 0, 1, 2, ...; their
// slots are consecutive from `base`.
struct BoxRun {
    uint32_t base;
    int lead_degree;
};

// One term of a series addressed in a DegreeBox.
struct BoxTerm {
    uint32_t slot;
    int degree;
    complex_t coeff;
};

// The number of variables of a series, fixed at compile time for the common
// small dimensions (so that loops over a row unroll) or known at run time.
template <size_t D>
struct FixedDimension {
    constexpr size_t get() const { return D; }
};
struct RuntimeDimension {
    size_t d;
    size_t get() const { return d; }
};

class DegreeBox {
public:
    // The box of `max_exponent.size()` variables, variable k with exponents
    // 0 .. min(max_exponent[k], order). Call fits() first: the constructor
    // assumes the box has at most max_slots slots.
    DegreeBox(const std::vector<int>& max_exponent, int order);

    // Return whether the box of the given exponent bounds has at most
    // `max_slots` slots.
    static bool fits(const std::vector<int>& max_exponent, int order, size_t max_slots);

    int dimension() const { return static_cast<int>(extent_.size()); }
    int order() const { return order_; }
    size_t slots() const { return n_slots_; }

    // The slots of degree at most `order` in ascending order (their rank is
    // their index here), and the row of each rank.
    size_t ranks() const { return by_slot_.size(); }
    uint32_t slot_of_rank(size_t rank) const { return by_slot_[rank]; }
    const int32_t* row_of_rank(size_t rank) const {
        return rows_.data() + rank * static_cast<size_t>(dimension());
    }

    // The runs of the rows with exponents up to bound[k] (each at most the
    // box's) and degree at most the order, in ascending slot order; every run
    // has at most bound.back() + 1 rows (1 in dimension 0).
    std::vector<BoxRun> runs(const std::vector<int>& bound) const;

    // The runs of the whole box, and the length of its longest run.
    const std::vector<BoxRun>& runs() const { return runs_; }

    // The runs of the whole box by ascending lead degree (ascending slot
    // within a degree); those of lead degree g are
    // runs_by_lead_degree()[lead_degree_begin(g) .. lead_degree_begin(g + 1)).
    const std::vector<BoxRun>& runs_by_lead_degree() const { return runs_by_lead_degree_; }
    size_t lead_degree_begin(int g) const { return lead_degree_begin_[static_cast<size_t>(g)]; }
    size_t run_extent() const { return extent_.empty() ? 1 : extent_.back(); }

    // The slot step of variable k.
    size_t stride(size_t k) const { return stride_[k]; }

    // The exponent of the last variable in a row of slot s (0 in dimension 0).
    int last_exponent(uint32_t s) const {
        return extent_.empty() ? 0 : static_cast<int>(s % extent_.back());
    }

    // Return whether ascending slots are also the record's term order, which
    // holds while no exponent exceeds 255.
    bool slots_in_term_order() const { return slots_in_term_order_; }

    // Return the slot of a row whose exponents lie inside the box.
    uint32_t slot(const int32_t* row) const { return slot(row, RuntimeDimension{extent_.size()}); }

    // The same for a row of `dimension` (a FixedDimension or RuntimeDimension
    // equal to the box's).
    template <class Dimension>
    uint32_t slot(const int32_t* row, Dimension dimension) const {
        size_t s = 0;
        for (size_t k = 0; k < dimension.get(); ++k) s += static_cast<size_t>(row[k]) * stride_[k];
        return static_cast<uint32_t>(s);
    }

private:
    int order_;
    std::vector<size_t> extent_, stride_;
    size_t n_slots_;
    std::vector<uint32_t> by_slot_;
    std::vector<int32_t> rows_;
    std::vector<BoxRun> runs_, runs_by_lead_degree_;
    std::vector<size_t> lead_degree_begin_;  // order + 2 entries
    bool slots_in_term_order_;
};

// Call f(dimension) with `dimension` as a FixedDimension for 1 to 4
// variables, a RuntimeDimension otherwise.
template <class F>
void with_dimension(int dimension, F&& f) {
    switch (dimension) {
        case 1:
            return f(FixedDimension<1>{});
        case 2:
            return f(FixedDimension<2>{});
        case 3:
            return f(FixedDimension<3>{});
        case 4:
            return f(FixedDimension<4>{});
        default:
            return f(RuntimeDimension{static_cast<size_t>(dimension)});
    }
}

// Call f(dimension, t, row, degree) for every term t of `series`, with its
// row of exponents and their sum, `dimension` one of the types above.
template <class F>
void for_each_row(const ZelDataC* series, F&& f) {
    auto walk = [&](auto dimension) {
        const size_t d = dimension.get();
        for (size_t t = 0; t < series->n_terms; ++t) {
            const int32_t* row = series->exponents + t * d;
            int64_t degree = 0;
            for (size_t k = 0; k < d; ++k) degree += row[k];
            f(dimension, t, row, degree);
        }
    };
    with_dimension(series->dimension, walk);
}

// Return the terms of `series` of degree at most the box's order, in the
// series' order. Every exponent must be non-negative and inside the box.
std::vector<BoxTerm> box_terms(const ZelDataC* series, const DegreeBox& box);

// Return series_from_ranks of the box arrays re and im (null: imaginary parts
// zero) read at the slot of every rank.
ZelDataC series_from_box(const DegreeBox& box, const double* re, const double* im);

// Return the series of `box.dimension()` variables whose coefficient at rank
// r is values[r] (box.ranks() values), without the exactly zero ones, in term
// order.
ZelDataC series_from_ranks(const DegreeBox& box, const complex_t* values);

// Write the ranks' nonzero values value(r), with their rows, to `exponents`
// (box.dimension() values per term) and `coeffs`, in term order, and return
// their count; the arrays have room for box.ranks() terms. Only for a box
// whose slots are in term order (slots_in_term_order()).
template <class Value>
size_t rank_values_to_rows(const DegreeBox& box, Value&& value, int32_t* exponents,
                           complex_t* coeffs) {
    const size_t n_ranks = box.ranks();
    size_t t = 0;
    with_dimension(box.dimension(), [&](auto dimension) {
        const size_t d = dimension.get();
        for (size_t r = 0; r < n_ranks; ++r) {
            const complex_t c = value(r);
            if (c == complex_t(0.0, 0.0)) continue;
            const int32_t* row = box.row_of_rank(r);
            for (size_t k = 0; k < d; ++k) exponents[t * d + k] = row[k];
            coeffs[t++] = c;
        }
    });
    return t;
}

// Return series_from_ranks with the coefficient at rank r given by value(r),
// which may be called more than once per rank.
template <class Value>
ZelDataC series_from_rank_values(const DegreeBox& box, Value&& value) {
    const size_t n_ranks = box.ranks();
    if (!box.slots_in_term_order()) {
        std::vector<complex_t> values(n_ranks);
        for (size_t r = 0; r < n_ranks; ++r) values[r] = value(r);
        return series_from_ranks(box, values.data());
    }
    // Ranks ascend in term order: count the nonzero values, then copy.
    size_t kept = 0;
    for (size_t r = 0; r < n_ranks; ++r) kept += value(r) != complex_t(0.0, 0.0);
    OwnedSeries out(create_zel_data(box.dimension(), kept));
    rank_values_to_rows(box, value, out->exponents, out->coeffs);
    return out.release();
}
