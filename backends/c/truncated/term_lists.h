// Term lists in the slots of a DegreeBox, and the arithmetic on them that the
// truncated kernel's dense path forms the short series of a pair with: views
// of a list (TermSpan), the lists of a group of records (TermLists), sums of
// products collected in a dense scratch array (TermCollector,
// collect_products) and differences of two lists (subtract_terms). The lists
// that a thread rewrites pair after pair are BoxTerms, in scratch memory
// (record/scratch_allocator.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/scratch_allocator.h"
#include "record/series_record.h"
#include "truncated/degree_box.h"
#include "truncated/truncated.h"

// A term list that one thread rewrites (sorted by slot).
using BoxTerms = ScratchVector<BoxTerm>;

// A term list in box slots: a view of consecutive terms.
struct TermSpan {
    const BoxTerm* first = nullptr;
    size_t count = 0;

    TermSpan() = default;
    TermSpan(const BoxTerm* f, size_t n) : first(f), count(n) {}
    template <class Allocator>
    TermSpan(const std::vector<BoxTerm, Allocator>& v) : first(v.data()), count(v.size()) {}
    const BoxTerm* begin() const { return first; }
    const BoxTerm* end() const { return first + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const BoxTerm& operator[](size_t t) const { return first[t]; }
};

// The term lists of one group of records (sorted by slot), in one array.
struct TermLists {
    std::vector<BoxTerm> terms;
    std::vector<size_t> begin{0};

    size_t size() const { return begin.size() - 1; }
    TermSpan operator[](size_t s) const {
        return {terms.data() + begin[s], begin[s + 1] - begin[s]};
    }
    // Append the terms of `series` of degree at most the box's order.
    void append(const ZelDataC* series, const DegreeBox& box) {
        const size_t d = static_cast<size_t>(series->dimension), first = terms.size();
        for (size_t t = 0; t < series->n_terms; ++t) {
            const int32_t* row = series->exponents + t * d;
            int64_t degree = 0;
            for (size_t k = 0; k < d; ++k) degree += row[k];
            if (degree <= box.order()) {
                terms.push_back({box.slot(row), static_cast<int>(degree), series->coeffs[t]});
            }
        }
        std::sort(terms.begin() + static_cast<std::ptrdiff_t>(first), terms.end(),
                  [](const BoxTerm& x, const BoxTerm& y) { return x.slot < y.slot; });
        begin.push_back(terms.size());
    }
};

// Term lists in box slots with distinct slots: a sum of products collected in
// a dense scratch array, whose touched slots are remembered and cleared.
class TermCollector {
public:
    explicit TermCollector(size_t slots) : value_(slots), touched_(slots, false) {}

    void add(uint32_t slot, int degree, complex_t c) {
        if (!touched_[slot]) {
            touched_[slot] = true;
            list_.push_back({slot, degree, complex_t(0.0, 0.0)});
        }
        value_[slot] += c;
    }

    // Move the collected terms into `out` (by ascending slot) and clear.
    template <class Allocator>
    void take(std::vector<BoxTerm, Allocator>& out) {
        std::sort(list_.begin(), list_.end(),
                  [](const BoxTerm& x, const BoxTerm& y) { return x.slot < y.slot; });
        out.clear();
        for (BoxTerm& t : list_) {
            t.coeff = value_[t.slot];
            value_[t.slot] = complex_t(0.0, 0.0);
            touched_[t.slot] = false;
            out.push_back(t);
        }
        list_.clear();
    }

private:
    ScratchVector<complex_t> value_;
    ScratchVector<bool> touched_;
    BoxTerms list_;
};

// Add f * x * y truncated at `order` to `into`.
inline void collect_products(TermSpan x, TermSpan y, complex_t f, int order, TermCollector& into) {
    for (const BoxTerm& s : x) {
        const complex_t fs = times(f, s.coeff);
        for (const BoxTerm& t : y) {
            if (s.degree + t.degree <= order) {
                into.add(s.slot + t.slot, s.degree + t.degree, times(fs, t.coeff));
            }
        }
    }
}

// Set `out` to a - b for term lists sorted by slot.
template <class Allocator>
void subtract_terms(TermSpan a, TermSpan b, std::vector<BoxTerm, Allocator>& out) {
    out.clear();
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].slot < b[j].slot)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].slot < a[i].slot) {
            out.push_back({b[j].slot, b[j].degree, -b[j].coeff});
            ++j;
        } else {
            out.push_back({a[i].slot, a[i].degree, a[i].coeff - b[j].coeff});
            ++i;
            ++j;
        }
    }
}
