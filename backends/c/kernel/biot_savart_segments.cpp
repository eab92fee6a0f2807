// The Biot-Savart field of straight filament segments on truncated series:
// for every field point P, the sum over segments (A -> B, current I) of the
// exact field of the segment, every series truncated at the order, so that
// the kept coefficients are the Taylor coefficients of the field.
//
// With a = P - A, b = P - B, Ri = |a|, Rf = |b|, L = |B - A| the field of a
// segment is
//   1e-7 I (a x b) 2 (Ri + Rf) / (Ri Rf ((Ri + Rf)^2 - L^2)),
// the form of Hanson and Hirshman with e x a = (a x b) / L for the unit vector
// e along the segment. Since a - b = B - A, L^2 = a.a + b.b - 2 a.b and
//   (Ri + Rf)^2 - L^2 = 2 (Ri Rf + a.b),
// which is >= 0 and zero only on the segment (a and b antiparallel). So
//   B = 1e-7 I (a x b) g,   g = (1/Ri + 1/Rf) / (Ri Rf + a.b).
// The usual form, 1e-7 I (e x a) (cos t1 - cos t2) / rho with rho the distance
// to the segment's line, is 0/0 as P nears the line's extension, and loses
// every digit there (and a digit per decade of distance/L further out beyond
// an end); g has no difference at all where a.b >= 0, and on the line's
// extension a x b = 0 gives exactly 0. With u_a = a.(B - A) and
// u_b = b.(B - A), a.b = u_a u_b / L^2 + rho^2 > 0 wherever P projects outside
// the segment (u_a and u_b of one sign). Where P projects onto the segment
// (u_a >= 0 >= u_b) Ri Rf + a.b may cancel instead (it is zero on the
// segment), and there Lagrange's identity (a.a)(b.b) - (a.b)^2 = |a x b|^2
// gives Ri Rf + a.b = |a x b|^2 / (Ri Rf - a.b) and
//   g = (u_a / Ri - u_b / Rf) / |a x b|^2,
// a sum of two terms of one sign, so no cancellation either (and one truncated
// product fewer). Both are the same analytic function, so the series'
// coefficients agree up to round-off.
//
// The short form is also taken beyond the segment's ends where it costs
// little accuracy, for it divides by the short |a x b|^2 where the other
// form needs a dense quotient (about two point elements' work at order 15).
// There u_a / Ri and u_b / Rf have one sign and their difference cancels by
// c = (|u_a / Ri| + |u_b / Rf|) / |u_a / Ri - u_b / Rf| (about twice the
// distance along the line from the segment's middle over L), and the
// quotient by |a x b|^2, whose zeros lie on the line at the distance rho,
// raises the coefficients of order n against those of g (whose radius is
// the distance d to the nearer end) by (d / rho)^n: a coefficient of the
// short form carries about c (d / rho)^n times the round-off of the other.
// The short form is taken where that factor at the order is at most
// short_form_loss (short_form, from the constant terms); so every pair's
// coefficients stay within a few round-offs of the dense form's, the pairs
// near the line's extension and far out along it keep the dense form, and a
// coil seen from inside (the chords of a loop at points near its centre:
// c below 5, d / rho within 1 %) takes the short form throughout. The
// form is picked per pair by the real parts of the constant terms.
//
// Work items are (field point, block of segments), each
// summed in its own accumulator; the items' sums are added to the field
// point's total in item order (OrderedReduction), so that the result is the
// same chain of operations whatever the number of threads.
//
// Dense path (every coefficient real and finite, the rows of degree at most
// the order in a DegreeBox of at most max_segment_box_slots slots): the short
// series of a pair (a, b, a.a, a x b, ...) are term lists in box slots, the
// powers come from the degree recurrence (power_groups), the products of a
// short series with a dense one are pushes along the box's runs, and g is one
// division by the degree recurrence (by the short |a x b|^2, or by the dense
// Ri Rf + a.b), all in one thread's arrays. An item of the dense path holds
// up to dense_segments_per_item segments; when their ends and currents are
// constants its pairs run side by side in lanes, power_lanes at a time
// (truncated/power_lanes.h), a polyline's vertices taking their powers
// |a|^-1 once (DenseSegments::batch_powers), with the field summed as
// K + G x p' (DenseSegments::add_lanes).
// A batch of constant real segments and currents whose field points move by
// the three translations (p + t) at order <= 2, or at order 0 any constant
// field points, takes the plain segment kernel (plain_series.h) instead, its
// B, gradient and Hessian written as Taylor coefficients; where it refuses a
// pair near a segment, the series paths take the batch.
// Otherwise the record path builds each pair from the exported truncated
// operations (zel_multiply_truncated, zel_power_truncated for the powers
// -1/2, 1/2 and -1). Both take the same form of g for a pair.
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arithmetic/series_arithmetic.h"
#include "kernel/batch_records.h"
#include "kernel/field_kernels.h"
#include "kernel/item_schedule.h"
#include "kernel/ordered_reduction.h"
#include "kernel/plain_fields.h"
#include "kernel/plain_series.h"
#include "kernel/segment_batch.h"
#include "product/vector_unit.h"
#include "record/owned_series.h"
#include "record/scratch_allocator.h"
#include "record/series_record.h"
#include "truncated/degree_box.h"
#include "truncated/dense_ops.h"
#include "truncated/lead_groups.h"
#include "truncated/power_lanes.h"
#include "truncated/term_lists.h"
#include "truncated/truncated.h"
#include "truncated/truncated_series.h"

namespace {

const char* const function = "biot_savart_segments_truncated_c";

// mu_0 / 4 pi in SI units (tesla metre per ampere).
constexpr double mu_0_4pi = 1e-7;

// Segments summed by one work item of the record path, and at most those of
// the dense path (about six batches of power_lanes lanes): its items split the segments evenly
// (dense_item_size), so that the batches of each form of g, which do not
// cross items, are as full as they can be.
constexpr size_t segments_per_item = 8;
constexpr size_t dense_segments_per_item = 90;

// Return the segments of an item of the dense path for n segments: the fewest
// items of at most dense_segments_per_item, of one size (but the last).
size_t dense_item_size(size_t n) {
    const size_t items = (n + dense_segments_per_item - 1) / dense_segments_per_item;
    return items == 0 ? 1 : (n + items - 1) / items;
}

// Most round-off growth that the short form of g may bring beyond the
// segment's ends against the dense form (see the top).
constexpr double short_form_loss = 4.0;

// Return whether a pair takes g = (u_a / Ri - u_b / Rf) / |a x b|^2, from the
// real constant terms of u_a, u_b, a.a, b.b, |a x b|^2 and |B - A|^2: where
// the field point projects onto the segment, and beyond its ends where the
// cancellation and the growth (d / rho)^order together stay within
// short_form_loss.
bool short_form(double ua, double ub, double aa, double bb, double cc, double ll, int order) {
    if (ua >= 0.0 && ub <= 0.0) return true;
    if (!(cc > 0.0) || !(ll > 0.0)) return false;
    const double x = ua / std::sqrt(aa), y = ub / std::sqrt(bb);
    const double difference = std::abs(x - y);
    if (!(difference > 0.0)) return false;
    const double cancellation = (std::abs(x) + std::abs(y)) / difference;
    // (d / rho)^order with d^2 = min(a.a, b.b) and rho^2 = |a x b|^2 / L^2.
    const double growth = std::pow(std::min(aa, bb) * ll / cc, 0.5 * order);
    return cancellation * growth <= short_form_loss;
}

// Throw the error of a field point at zero distance from a segment.
[[noreturn]] void reject_on_segment(size_t field_point, size_t segment, const char* where) {
    throw std::invalid_argument(std::string(function) + ": field point " +
                                std::to_string(field_point) + " lies on segment " +
                                std::to_string(segment) + " (" + where + ")");
}

// Return the constant term of a series in term order (0 when it has none).
complex_t constant_of(const ZelDataC* s) {
    if (s->n_terms == 0 || row_degree(s->exponents, s->dimension) != 0) return complex_t(0.0, 0.0);
    return s->coeffs[0];
}

// Return a - b without threshold.
ZelDataC difference(const ZelDataC* a, const ZelDataC* b) {
    OwnedSeries minus_b(zel_negate(b));
    return add_exact(a, minus_b.get());
}

// Return the truncated scalar product x . y of two triples.
ZelDataC dot(const ZelDataC* x, const ZelDataC* y, int order) {
    OwnedSeries sum(create_zel_data(x[0].dimension, 0));
    for (int k = 0; k < 3; ++k) {
        OwnedSeries p(zel_multiply_truncated(&x[k], &y[k], order));
        sum.reset(add_exact(sum.get(), p.get()));
    }
    return sum.release();
}

using Triple = std::array<OwnedSeries, 3>;

// Return the array of records of a triple.
std::array<ZelDataC, 3> records(const Triple& t) { return {*t[0].get(), *t[1].get(), *t[2].get()}; }

// Add the field of segment j at field point i to `sum`, by the form of g
// that does not cancel at the pair's constant terms (see the top).
void add_segment(const SegmentBatch& batch, size_t i, size_t j, int order, Triple& sum) {
    const ZelDataC* A = &batch.A[3 * j];
    const ZelDataC* B = &batch.B[3 * j];
    const ZelDataC* P = &batch.P[3 * i];
    Triple a, b, cross;
    for (int k = 0; k < 3; ++k) {
        a[k].reset(difference(&P[k], &A[k]));
        b[k].reset(difference(&P[k], &B[k]));
    }
    const std::array<ZelDataC, 3> ar = records(a), br = records(b);
    Triple l;
    for (int k = 0; k < 3; ++k) l[k].reset(difference(&B[k], &A[k]));
    const std::array<ZelDataC, 3> lr = records(l);
    OwnedSeries aa(dot(ar.data(), ar.data(), order));
    OwnedSeries bb(dot(br.data(), br.data(), order));
    // a x b = (B - A) x a = (B - A) x b, formed with the shorter of a and b:
    // a x b itself cancels where a and b are nearly equal (far from the
    // segment), (B - A) x a does not.
    const bool nearer_start = constant_of(aa.get()).real() <= constant_of(bb.get()).real();
    const ZelDataC* short_side = nearer_start ? ar.data() : br.data();
    for (int k = 0; k < 3; ++k) {
        const int u = (k + 1) % 3, v = (k + 2) % 3;
        OwnedSeries uv(zel_multiply_truncated(&lr[u], &short_side[v], order));
        OwnedSeries vu(zel_multiply_truncated(&lr[v], &short_side[u], order));
        cross[k].reset(difference(uv.get(), vu.get()));
    }
    if (constant_of(aa.get()) == complex_t(0.0, 0.0)) reject_on_segment(i, j, "at its start A");
    if (constant_of(bb.get()) == complex_t(0.0, 0.0)) reject_on_segment(i, j, "at its end B");
    OwnedSeries ia(zel_power_truncated(aa.get(), -0.5, order));
    OwnedSeries ib(zel_power_truncated(bb.get(), -0.5, order));
    OwnedSeries ua(dot(ar.data(), lr.data(), order));
    OwnedSeries ub(dot(br.data(), lr.data(), order));
    OwnedSeries g;
    const std::array<ZelDataC, 3> cr = records(cross);
    OwnedSeries cc(dot(cr.data(), cr.data(), order));
    OwnedSeries ll(dot(lr.data(), lr.data(), order));
    if (short_form(constant_of(ua.get()).real(), constant_of(ub.get()).real(),
                   constant_of(aa.get()).real(), constant_of(bb.get()).real(),
                   constant_of(cc.get()).real(), constant_of(ll.get()).real(), order)) {
        // g = (u_a / Ri - u_b / Rf) / |a x b|^2.
        if (constant_of(cc.get()) == complex_t(0.0, 0.0))
            reject_on_segment(i, j, "between A and B");
        OwnedSeries ta(zel_multiply_truncated(ua.get(), ia.get(), order));
        OwnedSeries tb(zel_multiply_truncated(ub.get(), ib.get(), order));
        OwnedSeries t(difference(ta.get(), tb.get()));
        OwnedSeries w(zel_power_truncated(cc.get(), -1.0, order));
        g.reset(zel_multiply_truncated(t.get(), w.get(), order));
    } else {
        // g = (1/Ri + 1/Rf) / (Ri Rf + a.b), Ri Rf = ((a.a) (b.b))^(1/2).
        OwnedSeries ab(dot(ar.data(), br.data(), order));
        OwnedSeries aabb(zel_multiply_truncated(aa.get(), bb.get(), order));
        OwnedSeries rr(zel_power_truncated(aabb.get(), 0.5, order));
        OwnedSeries d(add_exact(rr.get(), ab.get()));
        OwnedSeries inverse(zel_power_truncated(d.get(), -1.0, order));
        OwnedSeries both(add_exact(ia.get(), ib.get()));
        g.reset(zel_multiply_truncated(both.get(), inverse.get(), order));
    }
    // 1e-7 I g, then its product with each component of a x b.
    OwnedSeries Ig(zel_multiply_truncated(&batch.I[j], g.get(), order));
    for (size_t t = 0; t < Ig->n_terms; ++t) Ig->coeffs[t] *= mu_0_4pi;
    for (int k = 0; k < 3; ++k) {
        OwnedSeries f(zel_multiply_truncated(cross[k].get(), Ig.get(), order));
        sum[k].reset(add_exact(sum[k].get(), f.get()));
    }
}

// ---------------------------------------------------------------------------
// Dense path

// Largest box of the dense path: a thread holds about a dozen arrays of this
// many doubles.
constexpr size_t max_segment_box_slots = size_t{1} << 18;

// Most rows for the lanes: a thread holds three arrays of power_lanes doubles
// per row, five where a batch takes the dense form (20 MB at this limit).
constexpr size_t max_lane_positions = size_t{1} << 15;

// Term lists in box slots (sorted by slot, distinct slots, degree at most the
// order), one per record.
struct SlotLists {
    std::vector<BoxTerm> terms;
    std::vector<size_t> begin{0};

    const BoxTerm* first(size_t s) const { return terms.data() + begin[s]; }
    size_t count(size_t s) const { return begin[s + 1] - begin[s]; }
    TermSpan span(size_t s) const { return {first(s), count(s)}; }

    void append(const ZelDataC* series, const DegreeBox& box) {
        const size_t d = static_cast<size_t>(series->dimension), from = terms.size();
        for (size_t t = 0; t < series->n_terms; ++t) {
            const int32_t* row = series->exponents + t * d;
            const int64_t degree = row_degree(row, series->dimension);
            if (degree <= box.order())
                terms.push_back({box.slot(row), static_cast<int>(degree), series->coeffs[t]});
        }
        std::sort(terms.begin() + static_cast<std::ptrdiff_t>(from), terms.end(),
                  [](const BoxTerm& x, const BoxTerm& y) { return x.slot < y.slot; });
        begin.push_back(terms.size());
    }
};

using Terms = std::vector<BoxTerm>;

// The short series of one pair of the pair step (pair_g), kept by the thread
// so that a pair allocates nothing once they have grown.
struct PairTerms {
    Terms a[3], b[3], l[3], cross[3];
    Terms aa, bb, ua, ub, cc, ab, aabb, minus, dense;
};

// The pairs of one item of the lanes, in item order: their short series, the
// form of g (short_form: the short or the dense denominator) and the weights
// of the lane sums
// (1e-7 I L, 1e-7 I L x c, two zeros).
struct LaneItem {
    Terms aa[dense_segments_per_item], bb[dense_segments_per_item];
    Terms ua[dense_segments_per_item], ub[dense_segments_per_item];
    Terms cc[dense_segments_per_item], ab[dense_segments_per_item];
    Terms aabb[dense_segments_per_item];
    bool short_form[dense_segments_per_item];
    // Whether the end B of the pair is bit for bit the start A of the next
    // one (a polyline's vertex), so that the pair's (b.b)^(-1/2) is the
    // next pair's (a.a)^(-1/2).
    bool linked[dense_segments_per_item];
    complex_t weights[dense_segments_per_item * 8];
    size_t pairs = 0;
};

// The box of the dense path, its LeadGroups and, made on first use, the
// lanes' LanePositions, which cost more than a small batch: kept across calls
// for the last few boxes (dense_layout).
class DenseLayout {
public:
    DenseLayout(const std::vector<int>& top, int order)
        : top_(top), box_(top, order), groups_(box_) {}

    bool is(const std::vector<int>& top, int order) const {
        return top_ == top && box_.order() == order;
    }
    const DegreeBox& box() const { return box_; }
    const LeadGroups& groups() const { return groups_; }
    // The LanePositions of the groups, made by the first call of any thread.
    const LanePositions& lanes() const {
        std::call_once(made_, [this] { lanes_.emplace(groups_); });
        return *lanes_;
    }

private:
    std::vector<int> top_;
    DegreeBox box_;
    LeadGroups groups_;
    mutable std::once_flag made_;
    mutable std::optional<LanePositions> lanes_;
};

// Boxes whose layouts dense_layout keeps.
constexpr size_t kept_layouts = 4;

// Return the layout of the box of `top` and `order` (DegreeBox::fits), the
// one kept from an earlier call when there is one; the most recent
// kept_layouts are kept.
std::shared_ptr<const DenseLayout> dense_layout(const std::vector<int>& top, int order) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const DenseLayout>> recent;  // most recent first
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t k = 0; k < recent.size(); ++k) {
        if (recent[k]->is(top, order)) {
            std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(k),
                        recent.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            return recent.front();
        }
    }
    recent.insert(recent.begin(), std::make_shared<const DenseLayout>(top, order));
    if (recent.size() > kept_layouts) recent.pop_back();
    return recent.front();
}

// One thread's arrays: box arrays (indexed by slot) and one array in the
// positions of the LeadGroups, and the scratch of the short products.
struct SegmentScratch {
    // The pair step's box arrays (make_pairs) and power positions.
    std::vector<double> ia, ib, t, w, g, Ig, positions;
    std::vector<double> collect;
    std::array<std::vector<double>, 3> acc, G;
    std::vector<bool> touched;
    std::vector<int> degree;
    std::vector<uint32_t> touched_slots;
    LeadMoves moves;
    // The lanes (positions * power_lanes doubles, lanes innermost, and one
    // lane more of padding where a batch reads them one lane over): the ends
    // one lane over and the divisor of the dense form (made by the first
    // dense batch).
    std::vector<double> shifted, w_lanes;
    // The powers (a.a)^(-1/2) of a polyline's vertices power_lanes at a time
    // (vertex_powers): the vertex batches vertex_batch[h] of the item (none
    // when SIZE_MAX), or, for a batch that takes its own (batch_powers),
    // those at its starts and at its ends; g; and the lane sums (8 doubles
    // per position). Made once for the lanes and not zeroed (every use
    // writes them whole first; the padding lane is zero).
    ScratchArray<double> vertex_lanes[2], g_lanes, total;
    size_t vertex_batch[2] = {SIZE_MAX, SIZE_MAX};
    // The short series of the pairs of one item of the lanes.
    Terms a[1][3], b[3], l[3], p_moving[3], cross[3];
    LaneItem item;
    PairTerms pair;
    Terms lane_terms, ratio_terms[3];
    std::vector<double> lane_coeffs, ratio_coeffs[3];
    std::vector<complex_t> power_coeffs;
    size_t slots = 0, n_positions = 0;

    SegmentScratch(size_t box_slots, size_t positions_)
        : collect(box_slots),
          touched(box_slots, false),
          degree(box_slots, 0),
          slots(box_slots),
          n_positions(positions_) {
        for (auto& a : acc) a.assign(slots, 0.0);
        for (auto& a : G) a.assign(slots, 0.0);
    }

    // Make the pair step's arrays, once.
    void make_pairs() {
        if (!ia.empty()) return;
        for (std::vector<double>* v : {&ia, &ib, &t, &w, &g, &Ig}) v->assign(slots, 0.0);
        positions.assign(n_positions, 0.0);
    }

    // Make the lane arrays that every batch takes, once.
    void make_lanes() {
        if (total != nullptr) return;
        const size_t n = n_positions * power_lanes;
        for (auto& v : vertex_lanes) {
            v = make_scratch_array<double>(n + power_lanes);
            std::fill_n(v.get() + n, power_lanes, 0.0);
        }
        g_lanes = make_scratch_array<double>(n);
        total = make_scratch_array<double>(8 * n_positions);
    }

    // Return `v` as an array of n zeros, made on first use.
    static double* zeros(std::vector<double>& v, size_t n) {
        if (v.size() != n) v.assign(n, 0.0);
        return v.data();
    }
};

// The constant term of a term list sorted by slot (slot 0 is the constant).
double constant_term(TermSpan x) { return !x.empty() && x[0].slot == 0 ? x[0].coeff.real() : 0.0; }

// The lanes of (a.a)^(-1/2) and (b.b)^(-1/2) of a batch of pairs
// (DenseSegments::batch_powers): ia, and ib as it is where `next` is null,
// else ib read one lane over (lane l at position p is ib[p * power_lanes +
// l + 1], the last lane next[p * power_lanes]).
struct BatchPowers {
    const double* ia;
    const double* ib;
    const double* next;
};

class DenseSegments {
public:
    DenseSegments(const DenseLayout& layout, const SlotLists lists[4])
        : box_(layout.box()),
          groups_(layout.groups()),
          A_(lists[0]),
          B_(lists[1]),
          I_(lists[2]),
          P_(lists[3]) {
        auto constant = [](const SlotLists& x, size_t s) {
            return x.count(s) == 0 || (x.count(s) == 1 && x.first(s)->slot == 0);
        };
        for (size_t j = 0; j < I_.begin.size() - 1; ++j) {
            bool c = constant(I_, j);
            for (size_t k = 0; k < 3; ++k)
                c = c && constant(A_, 3 * j + k) && constant(B_, 3 * j + k);
            constant_segment_.push_back(c);
        }
        // The lanes' layout where they may run.
        const bool any_constant = std::find(constant_segment_.begin(), constant_segment_.end(),
                                            true) != constant_segment_.end();
        if (any_constant && groups_.positions() <= max_lane_positions) layout_ = &layout.lanes();
        // The slots of the rows by ascending degree (ascending slot within one).
        const DegreeBox& box = box_;
        std::vector<std::vector<uint32_t>> by_degree(static_cast<size_t>(box.order()) + 1);
        for (size_t r = 0; r < box.ranks(); ++r) {
            const int32_t* row = box.row_of_rank(r);
            int degree = 0;
            for (int k = 0; k < box.dimension(); ++k) degree += row[k];
            by_degree[static_cast<size_t>(degree)].push_back(box.slot_of_rank(r));
        }
        degree_begin_.push_back(0);
        for (const auto& slots : by_degree) {
            slots_by_degree_.insert(slots_by_degree_.end(), slots.begin(), slots.end());
            degree_begin_.push_back(slots_by_degree_.size());
        }
    }

    // Set the three accumulators of `s` to the field of segments [first, end)
    // at field point i.
    // Segments of constant ends and currents take the lanes (add_lanes).
    void compute(size_t i, size_t first, size_t end, SegmentScratch& s) const {
        bool constant = layout_ != nullptr;
        for (size_t j = first; j < end; ++j) constant = constant && constant_segment_[j];
        if (constant) {
            // add_lanes sets every row of the accumulators.
            s.make_lanes();
            add_lanes(i, first, end, s);
            return;
        }
        s.make_pairs();
        for (auto& a : s.acc) std::fill(a.begin(), a.end(), 0.0);
        for (size_t j = first; j < end; ++j) add_segment(i, j, s);
    }

private:
    // The truncated sum of f_k x_k y_k for pairs of short term lists, sorted
    // by slot, with exactly zero sums kept out.
    void products(std::initializer_list<std::tuple<double, const Terms*, const Terms*>> pairs,
                  SegmentScratch& s, Terms& out) const {
        const int order = box_.order();
        for (const auto& [f, x, y] : pairs) {
            for (const BoxTerm& a : *x) {
                const double fa = f * a.coeff.real();
                for (const BoxTerm& b : *y) {
                    if (a.degree + b.degree > order) continue;
                    const uint32_t slot = a.slot + b.slot;
                    if (!s.touched[slot]) {
                        s.touched[slot] = true;
                        s.degree[slot] = a.degree + b.degree;
                        s.touched_slots.push_back(slot);
                    }
                    s.collect[slot] += fa * b.coeff.real();
                }
            }
        }
        std::sort(s.touched_slots.begin(), s.touched_slots.end());
        // The terms written in place (a pushed temporary would be stored in
        // parts and loaded whole, a store-forwarding stall per term).
        out.resize(s.touched_slots.size());
        size_t kept = 0;
        for (uint32_t slot : s.touched_slots) {
            BoxTerm& t = out[kept];
            t.slot = slot;
            t.degree = s.degree[slot];
            t.coeff = s.collect[slot];
            kept += s.collect[slot] != 0.0;
            s.collect[slot] = 0.0;
            s.touched[slot] = false;
        }
        out.resize(kept);
        s.touched_slots.clear();
    }

    // Set the box array `out` to x^p truncated at the order, for a term list
    // x with a nonzero constant term c: c^p (1 + (x - c) / c)^p.
    void power(const Terms& x, double p, SegmentScratch& s, std::vector<double>& out) const {
        const double c = constant_term(x);
        thread_local Terms v;
        v.clear();
        for (const BoxTerm& t : x) {
            if (t.slot != 0) v.push_back({t.slot, t.degree, t.coeff.real() / c});
        }
        const complex_t g0 = principal_power(complex_t(c, 0.0), p);
        power_groups<false>(groups_, s.moves, g0, v.data(), v.size(), p, s.positions.data(),
                            nullptr);
        for (size_t q = 0; q < groups_.positions(); ++q)
            out[groups_.slot_of_position(q)] = s.positions[q];
    }

    // Set the box array `out` to x / y truncated at the order, for a term
    // list y with a nonzero constant term y0: the degree recurrence
    // out_n = (x_n - sum over terms t of y of degree m >= 1 of y_t out_(n-m)) / y0,
    // the rows of each degree made final (divided by y0) and then pushed to
    // the rows of higher degree. A sparse y costs its terms times the rows,
    // in place of a power and a product of dense series.
    void divide(const std::vector<double>& x, const Terms& y, std::vector<double>& out) const {
        const double y0 = constant_term(y);
        const int order = box_.order();
        for (size_t r = 0; r < box_.ranks(); ++r) {
            const uint32_t slot = box_.slot_of_rank(r);
            out[slot] = x[slot];
        }
        for (int n = 0; n <= order; ++n) {
            const uint32_t* first = slots_by_degree_.data() + degree_begin_[static_cast<size_t>(n)];
            const uint32_t* last =
                slots_by_degree_.data() + degree_begin_[static_cast<size_t>(n) + 1];
            for (const uint32_t* q = first; q != last; ++q) out[*q] /= y0;
            for (const BoxTerm& t : y) {
                if (t.slot == 0 || n + t.degree > order) continue;
                const double c = t.coeff.real();
                for (const uint32_t* q = first; q != last; ++q) out[*q + t.slot] -= c * out[*q];
            }
        }
    }

    // The terms of a dense box array, its rows of degree at most the order.
    void dense_terms(const std::vector<double>& x, Terms& out) const {
        out.clear();
        for (size_t r = 0; r < box_.ranks(); ++r) {
            const uint32_t slot = box_.slot_of_rank(r);
            if (x[slot] == 0.0) continue;
            const int32_t* row = box_.row_of_rank(r);
            int degree = 0;
            for (int k = 0; k < box_.dimension(); ++k) degree += row[k];
            out.push_back({slot, degree, x[slot]});
        }
    }

    // out += terms * x, truncated.
    void push(const Terms& terms, const std::vector<double>& x, std::vector<double>& out) const {
        push_runs<false>(box_, box_.runs(), box_.run_extent(), terms.data(), terms.size(), x.data(),
                         nullptr, out.data(), nullptr);
    }

    // Set s.g (box) to g of segment j at field point i and cross to a x b,
    // by the form of g that does not cancel at the pair's constant terms.
    void pair_g(size_t i, size_t j, SegmentScratch& s, Terms cross[3]) const {
        PairTerms& w = s.pair;
        Terms *a = w.a, *b = w.b, *l = w.l;
        for (int k = 0; k < 3; ++k) {
            const TermSpan p = P_.span(3 * i + k), A = A_.span(3 * j + k), B = B_.span(3 * j + k);
            subtract_terms(p, A, a[k]);
            subtract_terms(p, B, b[k]);
            subtract_terms(B, A, l[k]);
        }
        products({{1.0, &a[0], &a[0]}, {1.0, &a[1], &a[1]}, {1.0, &a[2], &a[2]}}, s, w.aa);
        products({{1.0, &b[0], &b[0]}, {1.0, &b[1], &b[1]}, {1.0, &b[2], &b[2]}}, s, w.bb);
        if (constant_term(w.aa) == 0.0) reject_on_segment(i, j, "at its start A");
        if (constant_term(w.bb) == 0.0) reject_on_segment(i, j, "at its end B");
        const Terms* short_side = constant_term(w.aa) <= constant_term(w.bb) ? a : b;
        for (int k = 0; k < 3; ++k) {
            const int u = (k + 1) % 3, v = (k + 2) % 3;
            products({{1.0, &l[u], &short_side[v]}, {-1.0, &l[v], &short_side[u]}}, s, cross[k]);
        }
        power(w.aa, -0.5, s, s.ia);
        power(w.bb, -0.5, s, s.ib);
        products({{1.0, &a[0], &l[0]}, {1.0, &a[1], &l[1]}, {1.0, &a[2], &l[2]}}, s, w.ua);
        products({{1.0, &b[0], &l[0]}, {1.0, &b[1], &l[1]}, {1.0, &b[2], &l[2]}}, s, w.ub);
        std::fill(s.t.begin(), s.t.end(), 0.0);
        products(
            {{1.0, &cross[0], &cross[0]}, {1.0, &cross[1], &cross[1]}, {1.0, &cross[2], &cross[2]}},
            s, w.cc);
        double ll = 0.0;
        for (int k = 0; k < 3; ++k) ll += constant_term(l[k]) * constant_term(l[k]);
        if (short_form(constant_term(w.ua), constant_term(w.ub), constant_term(w.aa),
                       constant_term(w.bb), constant_term(w.cc), ll, box_.order())) {
            // g = (u_a / Ri - u_b / Rf) / |a x b|^2.
            if (constant_term(w.cc) == 0.0) reject_on_segment(i, j, "between A and B");
            w.minus = w.ub;
            for (BoxTerm& t : w.minus) t.coeff = -t.coeff;
            push(w.ua, s.ia, s.t);
            push(w.minus, s.ib, s.t);
            divide(s.t, w.cc, s.g);
        } else {
            // g = (1/Ri + 1/Rf) / (Ri Rf + a.b), Ri Rf = ((a.a) (b.b))^(1/2).
            products({{1.0, &a[0], &b[0]}, {1.0, &a[1], &b[1]}, {1.0, &a[2], &b[2]}}, s, w.ab);
            products({{1.0, &w.aa, &w.bb}}, s, w.aabb);
            power(w.aabb, 0.5, s, s.w);
            for (const BoxTerm& t : w.ab) s.w[t.slot] += t.coeff.real();
            for (size_t r = 0; r < box_.ranks(); ++r) {
                const uint32_t slot = box_.slot_of_rank(r);
                s.t[slot] = s.ia[slot] + s.ib[slot];
            }
            dense_terms(s.w, w.dense);
            divide(s.t, w.dense, s.g);
        }
    }

    // Add the field of segment j at field point i to the accumulators.
    void add_segment(size_t i, size_t j, SegmentScratch& s) const {
        Terms* cross = s.pair.cross;
        pair_g(i, j, s, cross);
        // 1e-7 I g, then its product with each component of a x b.
        Terms& current = s.pair.minus;
        const TermSpan I = I_.span(j);
        current.assign(I.begin(), I.end());
        for (BoxTerm& t : current) t.coeff *= mu_0_4pi;
        std::fill(s.Ig.begin(), s.Ig.end(), 0.0);
        push(current, s.g, s.Ig);
        for (int k = 0; k < 3; ++k) push(cross[k], s.Ig, s.acc[k]);
    }

    // Set `terms` to the union of the slots of the terms of *x[0 .. n)
    // (sorted by slot; the constant terms only when `with_constant`) and
    // coeffs[t * power_lanes + c] to the coefficient of term t in *x[c] times
    // scale[c] (1 when scale is null; 0 where *x[c] lacks the term, and in
    // the lanes from n on).
    static void to_lanes(const Terms* const* x, size_t n, const double* scale, bool with_constant,
                         Terms& terms, std::vector<double>& coeffs) {
        // The terms written in place (see products).
        size_t all = 0;
        for (size_t c = 0; c < n; ++c) all += x[c]->size();
        terms.resize(all);
        size_t k = 0;
        for (size_t c = 0; c < n; ++c) {
            for (const BoxTerm& t : *x[c]) {
                terms[k].slot = t.slot;
                terms[k].degree = t.degree;
                terms[k].coeff = 0.0;
                k += with_constant || t.slot != 0;
            }
        }
        terms.resize(k);
        std::sort(terms.begin(), terms.end(),
                  [](const BoxTerm& p, const BoxTerm& q) { return p.slot < q.slot; });
        terms.erase(
            std::unique(terms.begin(), terms.end(),
                        [](const BoxTerm& p, const BoxTerm& q) { return p.slot == q.slot; }),
            terms.end());
        coeffs.assign(terms.size() * power_lanes, 0.0);
        for (size_t c = 0; c < n; ++c) {
            size_t t = 0;
            for (const BoxTerm& term : *x[c]) {
                if (!with_constant && term.slot == 0) continue;
                while (terms[t].slot != term.slot) ++t;
                coeffs[t * power_lanes + c] = term.coeff.real() * (scale ? scale[c] : 1.0);
            }
        }
    }

    // Set `out` (lanes) to x[c]^p for the lanes c < n, *x[c] with a nonzero
    // constant term; the lanes from n on come out zero.
    void lane_powers(const Terms* const* x, size_t n, double p, SegmentScratch& s,
                     double* out) const {
        complex_t g0[power_lanes];
        double scale[power_lanes];
        for (size_t c = 0; c < power_lanes; ++c) {
            const double c0 = c < n ? constant_term(*x[c]) : 0.0;
            g0[c] = c < n ? principal_power(complex_t(c0, 0.0), p) : complex_t(0.0, 0.0);
            // The terms of x / c0 - 1, divided as power() divides them.
            scale[c] = c0;
        }
        to_lanes(x, n, nullptr, false, s.lane_terms, s.lane_coeffs);
        for (size_t c = 0; c < n; ++c) {
            for (size_t t = 0; t < s.lane_terms.size(); ++t)
                s.lane_coeffs[t * power_lanes + c] /= scale[c];
        }
        s.power_coeffs.resize(s.lane_coeffs.size());
        for (size_t q = 0; q < s.lane_coeffs.size(); ++q)
            s.power_coeffs[q] = complex_t(s.lane_coeffs[q], 0.0);
        power_lanes_on(unit_, false, groups_, s.moves, g0, s.lane_terms.data(),
                       s.power_coeffs.data(), s.lane_terms.size(), p, out, nullptr);
    }

    // Add the fields of the constant segments [first, end), at most
    // dense_segments_per_item, at field point i to the accumulators, the pairs
    // side by side in lanes. With L = B - A constant and P = P0 + p',
    // a x b = L x a = L x c + L x p' for the constant c of a (or of b), so
    //   sum_j 1e-7 I_j (a_j x b_j) g_j = K + G x p',
    //   G = sum_j 1e-7 I_j g_j L_j,  K = sum_j 1e-7 I_j g_j (L_j x c_j),
    // six lane sums (lane_sums_on) per batch of lanes and six pushes of p' per
    // item. The pairs are grouped by their form of g, the pairs of each form in
    // item order and in batches of at most power_lanes (short_batch,
    // dense_batch); the batches' sums are added in that order. Cost model per
    // item of m pairs of one form along a polyline: ceil((m + 1) /
    // power_lanes) power recurrences of the vertices (batch_powers; 5 for a
    // loop of 64 chords, against 2 per batch, 8, where each batch took its
    // own), and per batch one lane quotient (ratio_lanes_on: a lane
    // multiply-add per row and term of u_a, u_b and |a x b|^2, some 16 a row
    // in 3 variables) and the lane sums added into the totals in the same
    // pass (8 multiply-adds per lane and row); the per-pair short series
    // (products) are term lists of a few terms.
    void add_lanes(size_t i, size_t first, size_t end, SegmentScratch& s) const {
        const size_t m = end - first, n = groups_.positions();
        LaneItem& it = s.item;
        // Per pair, in item order: a, b, a.a, b.b, u_a, u_b, the form and its
        // short series, and the weights of the lane sums; the checks in the
        // order of the pair step, pair by pair.
        it.pairs = m;
        s.vertex_batch[0] = s.vertex_batch[1] = SIZE_MAX;
        for (size_t c = 0; c < m; ++c) {
            const size_t j = first + c;
            it.linked[c] = c + 1 < m;
            for (size_t k = 0; k < 3 && it.linked[c]; ++k)
                it.linked[c] =
                    constant_term(B_.span(3 * j + k)) == constant_term(A_.span(3 * (j + 1) + k));
            Terms *a = s.a[0], *b = s.b;
            for (size_t k = 0; k < 3; ++k) {
                subtract_terms(P_.span(3 * i + k), A_.span(3 * j + k), a[k]);
                subtract_terms(P_.span(3 * i + k), B_.span(3 * j + k), b[k]);
                subtract_terms(B_.span(3 * j + k), A_.span(3 * j + k), s.l[k]);
            }
            products({{1.0, &a[0], &a[0]}, {1.0, &a[1], &a[1]}, {1.0, &a[2], &a[2]}}, s, it.aa[c]);
            products({{1.0, &b[0], &b[0]}, {1.0, &b[1], &b[1]}, {1.0, &b[2], &b[2]}}, s, it.bb[c]);
            const double aa0 = constant_term(it.aa[c]), bb0 = constant_term(it.bb[c]);
            if (aa0 == 0.0) reject_on_segment(i, j, "at its start A");
            if (bb0 == 0.0) reject_on_segment(i, j, "at its end B");
            const Terms* short_side = aa0 <= bb0 ? a : b;
            products({{1.0, &a[0], &s.l[0]}, {1.0, &a[1], &s.l[1]}, {1.0, &a[2], &s.l[2]}}, s,
                     it.ua[c]);
            products({{1.0, &b[0], &s.l[0]}, {1.0, &b[1], &s.l[1]}, {1.0, &b[2], &s.l[2]}}, s,
                     it.ub[c]);
            double L[3], cross0[3];
            for (size_t k = 0; k < 3; ++k) L[k] = constant_term(s.l[k]);
            for (int k = 0; k < 3; ++k) {
                const int u = (k + 1) % 3, v = (k + 2) % 3;
                products({{1.0, &s.l[u], &short_side[v]}, {-1.0, &s.l[v], &short_side[u]}}, s,
                         s.cross[k]);
                cross0[k] = constant_term(s.cross[k]);
            }
            double cc0 = 0.0, ll0 = 0.0;
            for (size_t k = 0; k < 3; ++k) {
                cc0 += cross0[k] * cross0[k];
                ll0 += L[k] * L[k];
            }
            it.short_form[c] = short_form(constant_term(it.ua[c]), constant_term(it.ub[c]), aa0,
                                          bb0, cc0, ll0, box_.order());
            if (it.short_form[c]) {
                products({{1.0, &s.cross[0], &s.cross[0]},
                          {1.0, &s.cross[1], &s.cross[1]},
                          {1.0, &s.cross[2], &s.cross[2]}},
                         s, it.cc[c]);
                if (constant_term(it.cc[c]) == 0.0) reject_on_segment(i, j, "between A and B");
            } else {
                products({{1.0, &a[0], &b[0]}, {1.0, &a[1], &b[1]}, {1.0, &a[2], &b[2]}}, s,
                         it.ab[c]);
                products({{1.0, &it.aa[c], &it.bb[c]}}, s, it.aabb[c]);
            }
            const double w = mu_0_4pi * constant_term(I_.span(j));
            for (size_t k = 0; k < 3; ++k) {
                it.weights[c * 8 + k] = w * L[k];
                it.weights[c * 8 + 3 + k] = w * cross0[k];
            }
            it.weights[c * 8 + 6] = it.weights[c * 8 + 7] = 0.0;
        }

        // The batches: the pairs of the short form, then the others.
        bool sums_set = false;
        for (int form = 0; form < 2; ++form) {
            size_t batch[power_lanes];
            size_t in_batch = 0;
            for (size_t c = 0; c <= m; ++c) {
                const bool take = c < m && it.short_form[c] == (form == 0);
                if (take) batch[in_batch++] = c;
                if (in_batch == 0 || (in_batch < power_lanes && c < m)) continue;
                const double* g = form == 0 ? short_batch(batch, in_batch, s)
                                            : dense_batch(i, first, batch, in_batch, s);
                add_batch_sums(batch, in_batch, g, sums_set, s);
                sums_set = true;
                in_batch = 0;
            }
        }

        // G and K, then the accumulators K + G x p'.
        for (size_t q = 0; q < n; ++q) {
            const uint32_t slot = groups_.slot_of_position(q);
            for (size_t k = 0; k < 3; ++k) {
                s.G[k][slot] = s.total[q * 8 + k];
                s.acc[k][slot] = s.total[q * 8 + 3 + k];
            }
        }
        for (size_t k = 0; k < 3; ++k) {
            s.p_moving[k].clear();
            for (const BoxTerm& t : P_.span(3 * i + k)) {
                if (t.slot != 0) s.p_moving[k].push_back(t);
            }
        }
        for (int k = 0; k < 3; ++k) {
            const int u = (k + 1) % 3, v = (k + 2) % 3;
            push(s.p_moving[v], s.G[static_cast<size_t>(u)], s.acc[static_cast<size_t>(k)]);
            Terms& minus = s.cross[0];
            minus = s.p_moving[u];
            for (BoxTerm& t : minus) t.coeff = -t.coeff;
            push(minus, s.G[static_cast<size_t>(v)], s.acc[static_cast<size_t>(k)]);
        }
    }

    // Return the lanes of the vertex batch k of the item (vertex_powers),
    // made unless one of the two kept is k, in place of the one that is not
    // `keep`.
    const double* vertex_powers(size_t k, size_t keep, SegmentScratch& s) const {
        for (size_t h = 0; h < 2; ++h) {
            if (s.vertex_batch[h] == k) return s.vertex_lanes[h].get();
        }
        const size_t h = s.vertex_batch[0] == keep ? 1 : 0;
        const LaneItem& it = s.item;
        const Terms* x[power_lanes];
        size_t n = 0;
        for (size_t v = k * power_lanes; n < power_lanes && v <= it.pairs; ++v, ++n)
            x[n] = v < it.pairs ? &it.aa[v] : &it.bb[it.pairs - 1];
        lane_powers(x, n, -0.5, s, s.vertex_lanes[h].get());
        s.vertex_batch[h] = k;
        return s.vertex_lanes[h].get();
    }

    // Return the lanes of (a.a)^(-1/2) and (b.b)^(-1/2) of the pairs
    // batch[0 .. m) of the item. The vertices
    // v = 0 .. pairs of a polyline (the start of pair v, the end of the
    // last pair for v = pairs) take their powers once, in vertex batches of
    // power_lanes (vertex_powers: batch k holds the vertices k power_lanes
    // + l in lane l), when the batch is the pairs k power_lanes + l, l < m,
    // each linked to the next (or the item's last): then the starts are
    // vertex batch k, and the ends are its lanes from 1 on (one lane over,
    // where m < power_lanes), or those and lane 0 of vertex batch k + 1
    // (`next`, read so by the lanes' quotient), against a power's
    // multiply-add per term of a.a and lane array. Otherwise, as the lanes
    // of the batch: the m + 1 vertices of consecutive linked pairs in the
    // first vertex lanes where they fit the lanes, else the
    // starts there and the ends in the second (no vertex batch kept then).
    BatchPowers batch_powers(const size_t* batch, size_t m, SegmentScratch& s) const {
        const LaneItem& it = s.item;
        const size_t k = batch[0] / power_lanes;
        bool aligned = batch[0] % power_lanes == 0;
        for (size_t c = 0; c < m && aligned; ++c)
            aligned = batch[c] == batch[0] + c && (it.linked[batch[c]] || batch[c] + 1 == it.pairs);
        if (aligned) {
            const double* starts = vertex_powers(k, k + 1, s);
            if (m < power_lanes) return {starts, starts + 1, nullptr};
            return {starts, starts, vertex_powers(k + 1, k, s)};
        }
        s.vertex_batch[0] = s.vertex_batch[1] = SIZE_MAX;
        bool shared = m < power_lanes;
        for (size_t c = 0; c + 1 < m && shared; ++c)
            shared = batch[c + 1] == batch[c] + 1 && it.linked[batch[c]];
        double* at_vertices = s.vertex_lanes[0].get();
        const Terms* x[power_lanes] = {};
        for (size_t c = 0; c < m; ++c) x[c] = &it.aa[batch[c]];
        if (shared) {
            x[m] = &it.bb[batch[m - 1]];
            lane_powers(x, m + 1, -0.5, s, at_vertices);
            return {at_vertices, at_vertices + 1, nullptr};
        }
        lane_powers(x, m, -0.5, s, at_vertices);
        double* at_ends = s.vertex_lanes[1].get();
        for (size_t c = 0; c < m; ++c) x[c] = &it.bb[batch[c]];
        lane_powers(x, m, -0.5, s, at_ends);
        return {at_vertices, at_ends, nullptr};
    }

    // Return the lanes of g = (u_a ia - u_b ib) / |a x b|^2 for the pairs
    // batch[0 .. m) of the item, which take the short form (short_form): one
    // pass over the rows (ratio_lanes_on).
    const double* short_batch(const size_t* batch, size_t m, SegmentScratch& s) const {
        const BatchPowers powers = batch_powers(batch, m, s);
        const LaneItem& it = s.item;
        const Terms *ua[power_lanes], *ub[power_lanes], *cc[power_lanes];
        double minus_one[power_lanes], inverse[power_lanes];
        for (size_t c = 0; c < power_lanes; ++c) {
            if (c < m) {
                ua[c] = &it.ua[batch[c]];
                ub[c] = &it.ub[batch[c]];
                cc[c] = &it.cc[batch[c]];
            }
            minus_one[c] = -1.0;
            inverse[c] = c < m ? 1.0 / constant_term(*cc[c]) : 1.0;
        }
        to_lanes(ua, m, nullptr, true, s.ratio_terms[0], s.ratio_coeffs[0]);
        to_lanes(ub, m, minus_one, true, s.ratio_terms[1], s.ratio_coeffs[1]);
        to_lanes(cc, m, nullptr, false, s.ratio_terms[2], s.ratio_coeffs[2]);
        ShortLanes lanes[3];
        for (size_t k = 0; k < 3; ++k) {
            lanes[k] = {s.ratio_terms[k].data(), s.ratio_coeffs[k].data(), s.ratio_terms[k].size()};
        }
        const double* x[2] = {powers.ia, powers.ib};
        ratio_lanes_on(unit_, *layout_, lanes, x, 2, inverse, lanes[2], s.g_lanes.get(),
                       powers.next);
        return s.g_lanes.get();
    }

    // Return the lanes of g = (ia + ib) / (Ri Rf + a.b) for the pairs
    // batch[0 .. m) of the item (at field point i), which take the dense
    // form: the power (a.a b.b)^(1/2) plus a.b, and the dense lane
    // quotient; or g of the pair step (pair_g) lane by lane where the box is
    // too large for the quotient's program.
    const double* dense_batch(size_t i, size_t first, const size_t* batch, size_t m,
                              SegmentScratch& s) const {
        const size_t n = groups_.positions();
        const LaneItem& it = s.item;
        if (layout_->quotient_program.empty()) {
            s.make_pairs();
            std::fill_n(s.g_lanes.get(), n * power_lanes, 0.0);
            for (size_t c = 0; c < m; ++c) {
                pair_g(i, first + batch[c], s, s.pair.cross);
                for (size_t q = 0; q < n; ++q)
                    s.g_lanes[q * power_lanes + c] = s.g[groups_.slot_of_position(q)];
            }
            return s.g_lanes.get();
        }
        const BatchPowers powers = batch_powers(batch, m, s);
        const double *ia = powers.ia, *ib = powers.ib;
        if (powers.next != nullptr) {
            double* shifted = SegmentScratch::zeros(s.shifted, n * power_lanes);
            shift_lanes_on(unit_, n, ib, powers.next, shifted);
            ib = shifted;
        }
        const Terms* x[power_lanes];
        for (size_t c = 0; c < m; ++c) x[c] = &it.aabb[batch[c]];
        double* w_lanes = SegmentScratch::zeros(s.w_lanes, n * power_lanes);
        lane_powers(x, m, 0.5, s, w_lanes);
        const size_t constant = static_cast<size_t>(layout_->position_of_slot[0]);
        for (size_t c = 0; c < m; ++c) {
            for (const BoxTerm& t : it.ab[batch[c]]) {
                const size_t q = static_cast<size_t>(layout_->position_of_slot[t.slot]);
                w_lanes[q * power_lanes + c] += t.coeff.real();
            }
        }
        for (size_t c = m; c < power_lanes; ++c) w_lanes[constant * power_lanes + c] = 1.0;
        // h = ia + ib, in g_lanes, lane by lane.
        double* h = s.g_lanes.get();
        for (size_t q = 0; q < n * power_lanes; ++q) h[q] = ia[q] + ib[q];
        dense_quotient_lanes_on(unit_, *layout_, w_lanes, h);
        return h;
    }

    // Set (the first batch, `add` false) or add to s.total the lane sums of g
    // for the pairs batch[0 .. m) of the item, weighted by their weights.
    void add_batch_sums(const size_t* batch, size_t m, const double* g, bool add,
                        SegmentScratch& s) const {
        const size_t n = groups_.positions();
        complex_t weights[power_lanes * 8];
        for (size_t c = 0; c < m; ++c) {
            for (size_t k = 0; k < 8; ++k) weights[c * 8 + k] = s.item.weights[batch[c] * 8 + k];
        }
        lane_sums_on(unit_, false, n, g, nullptr, m, weights, s.total.get(), nullptr, add);
    }

    const DegreeBox& box_;
    const LeadGroups& groups_;
    const LanePositions* layout_ = nullptr;
    VectorUnit unit_ = best_vector_unit();
    std::vector<bool> constant_segment_;
    const SlotLists& A_;
    const SlotLists& B_;
    const SlotLists& I_;
    const SlotLists& P_;
    std::vector<uint32_t> slots_by_degree_;
    std::vector<size_t> degree_begin_;  // order + 2 entries
};

// The closing step of the dense path's items, on their team: the field
// series packed into the result (FieldPack), each thread a contiguous range
// of the series that are not in their slots already, after freeing its own
// scratch (from its own cache).
struct SegmentPackOnTeam {
    std::vector<OwnedSeries>& B_fields;
    FieldPack& pack;
    std::vector<std::unique_ptr<SegmentScratch>>& scratch;
    int dimension;

    void prepare() {
        pack.prepare(B_fields, static_cast<int32_t>(B_fields.size() / 3), dimension, function);
    }
    void part(int k, int n) {
        if (static_cast<size_t>(k) < scratch.size()) scratch[static_cast<size_t>(k)].reset();
        const size_t count = B_fields.size(), first = count * static_cast<size_t>(k) / n,
                     end = count * static_cast<size_t>(k + 1) / n;
        pack.copy(B_fields, first, end);
    }
};

// Run the dense path into `pack`: series 3i + k of the result is component k
// at field point i. Thread 0 reserves the result's slots beside the other
// threads' first items, and a field point completed after that writes its
// series straight into its slots; B_fields holds the others until the
// packing.
void run_dense(const SegmentBatch& batch, const DenseLayout& layout, Poller& poller,
               std::vector<OwnedSeries>& B_fields, FieldPack& pack) {
    const DegreeBox& box = layout.box();
    SlotLists lists[4];
    const std::vector<ZelDataC>* groups[4] = {&batch.A, &batch.B, &batch.I, &batch.P};
    for (int g = 0; g < 4; ++g) {
        for (const ZelDataC& series : *groups[g]) lists[g].append(&series, box);
    }
    const LeadGroups& lead_groups = layout.groups();
    const DenseSegments kernel(layout, lists);
    const size_t n_segments = batch.I.size(), n_points = batch.P.size() / 3;
    const size_t per_item = dense_item_size(n_segments);
    const size_t blocks = (n_segments + per_item - 1) / per_item;
    const uint64_t n_items = n_segments == 0 ? 0 : uint64_t{n_points} * blocks;
    const size_t ranks = box.ranks();
    std::vector<std::unique_ptr<SegmentScratch>> scratch(
        static_cast<size_t>(omp_get_max_threads()));
    std::vector<double> total(3 * ranks, 0.0);
    using Values = std::unique_ptr<double[]>;
    bool reserved = false;
    OrderedReduction<Values> items(n_items, 4 * static_cast<size_t>(omp_get_max_threads()));
    items.run(
        [&](uint64_t m, Values& values) {
            if (omp_get_thread_num() == 0 && !reserved) {
                reserved = true;
                pack.reserve(B_fields.size(), ranks, batch.dimension);
            }
            std::unique_ptr<SegmentScratch>& s = scratch[static_cast<size_t>(omp_get_thread_num())];
            if (!s) s.reset(new SegmentScratch(box.slots(), lead_groups.positions()));
            const size_t i = static_cast<size_t>(m / blocks);
            const size_t first = static_cast<size_t>(m % blocks) * per_item;
            const size_t end = std::min(n_segments, first + per_item);
            kernel.compute(i, first, end, *s);
            values.reset(new double[3 * ranks]);
            for (size_t k = 0; k < 3; ++k) {
                for (size_t r = 0; r < ranks; ++r)
                    values[k * ranks + r] = s->acc[k][box.slot_of_rank(r)];
            }
            poller.done(end - first);
        },
        [&](uint64_t m, Values& values) {
            for (size_t q = 0; q < 3 * ranks; ++q) total[q] += values[q];
            if (m % blocks != blocks - 1) return;
            const size_t i = static_cast<size_t>(m / blocks);
            for (size_t k = 0; k < 3; ++k) {
                const double* re = total.data() + k * ranks;
                pack.store(B_fields, 3 * i + k, box,
                           [&](size_t r) { return complex_t(re[r], 0.0); });
            }
            std::fill(total.begin(), total.end(), 0.0);
        },
        [](const Values&) { return size_t{0}; }, 0,
        SegmentPackOnTeam{B_fields, pack, scratch, batch.dimension});
}

// Run the record path: B_fields[3i + k] gets component k at field point i.
void run_records(const SegmentBatch& batch, int order, Poller& poller,
                 std::vector<OwnedSeries>& B_fields) {
    const int dimension = batch.dimension;
    const size_t n_segments = batch.I.size(), n_points = batch.P.size() / 3;
    const size_t blocks = (n_segments + segments_per_item - 1) / segments_per_item;
    const uint64_t n_items = n_segments == 0 ? 0 : uint64_t{n_points} * blocks;
    OrderedReduction<Triple> items(n_items, 4 * static_cast<size_t>(omp_get_max_threads()));
    items.run(
        [&](uint64_t m, Triple& sum) {
            const size_t i = static_cast<size_t>(m / blocks);
            const size_t first = static_cast<size_t>(m % blocks) * segments_per_item;
            const size_t end = std::min(n_segments, first + segments_per_item);
            for (OwnedSeries& s : sum) s.reset(create_zel_data(dimension, 0));
            for (size_t j = first; j < end; ++j) add_segment(batch, i, j, order, sum);
            poller.done(end - first);
        },
        [&](uint64_t m, Triple& sum) {
            const size_t i = static_cast<size_t>(m / blocks);
            for (int k = 0; k < 3; ++k) {
                OwnedSeries& total = B_fields[3 * i + k];
                total.reset(add_exact(total.get(), sum[k].get()));
            }
        });
}

// Throw the error of the first negative exponent of the batch.
void require_non_negative_batch(const SegmentBatch& batch) {
    int32_t least = 0;
    for (int32_t e : batch.exponents) least = std::min(least, e);
    if (least >= 0) return;
    const char* names[4] = {"segment start A", "segment end B", "current I", "field point"};
    const std::vector<ZelDataC>* groups[4] = {&batch.A, &batch.B, &batch.I, &batch.P};
    for (int g = 0; g < 4; ++g) {
        const size_t per = g == 2 ? 1 : 3;
        for (size_t s = 0; s < groups[g]->size(); ++s) {
            std::string what = std::string(names[g]) + " " + std::to_string(s / per);
            if (per == 3) what += std::string(", component ") + "xyz"[s % 3] + ",";
            require_non_negative_exponents(&(*groups[g])[s], function, what);
        }
    }
}

// The poll function as the kernel calls it: done never less than in an
// earlier call, so that a batch that the plain kernel gives back (a point
// near a segment) does not report less progress on the series paths.
struct MonotonePoll {
    zel_poll_fn poll;
    void* context;
    uint64_t reported = 0;

    static bool call(void* self, uint64_t done, uint64_t total) {
        MonotonePoll& m = *static_cast<MonotonePoll*>(self);
        m.reported = std::max(m.reported, done);
        return m.poll(m.context, m.reported, total);
    }
};

// The kernel: the plain segment kernel for constant real segments and field
// points p + t at order <= 2 (any constant field points at order 0), else the
// dense path where it applies when `use_dense`, else the record path.
void segments_kernel(const int32_t* all_exponents, const complex_t* all_coeffs,
                     const int32_t* shapes, int32_t** result_exps, complex_t** result_coeffs,
                     int32_t** result_shapes, size_t* total_result_terms_out, int order,
                     zel_poll_fn poll, void* poll_context, bool use_dense) {
    require_order(order, function);
    SegmentBatch batch = copy_segment_batch(all_exponents, all_coeffs, shapes, function);
    const int32_t n_field_points = shapes[1];
    const int dimension = batch.dimension;
    MonotonePoll monotone{poll, poll_context};
    const zel_poll_fn kernel_poll = poll != nullptr ? &MonotonePoll::call : nullptr;
    Poller poller(kernel_poll, &monotone, uint64_t{batch.I.size()} * (batch.P.size() / 3));
    require_non_negative_batch(batch);

    std::vector<OwnedSeries> B_fields(record_count(n_field_points));
    for (OwnedSeries& total : B_fields) total.reset(create_zel_data(dimension, 0));
    // The variables that occur in a row of degree at most the order span the
    // box; the dense path takes real, finite coefficients.
    const BatchRows rows = scan_rows(batch.exponents, batch.coeffs, dimension, order, poller);
    const std::vector<int>& top = rows.top;
    const bool real = !rows.complex && rows.finite;
    bool plain = false, packed = false;
    FieldPack pack;
    if (use_dense && real) {
        // A pair that the plain kernel refuses (near a segment, or on one)
        // goes to the series paths, which refuse only a pair on the segment.
        try {
            plain = plain_segments_series_field(batch, order, kernel_poll, &monotone, B_fields);
        } catch (const plain_coincident&) {
            plain = false;
        }
    }
    if (plain) {
        // The plain kernel made the last call of the poll function.
    } else if (use_dense && real && DegreeBox::fits(top, order, max_segment_box_slots)) {
        run_dense(batch, *dense_layout(top, order), poller, B_fields, pack);
        packed = true;
    } else {
        run_records(batch, order, poller, B_fields);
    }
    if (!plain) poller.finish();
    batch = SegmentBatch();
    if (packed) {
        pack.commit(result_exps, result_coeffs, result_shapes, total_result_terms_out);
    } else {
        pack_fields(B_fields, n_field_points, dimension, result_exps, result_coeffs, result_shapes,
                    total_result_terms_out, function);
    }
}

}  // namespace

void biot_savart_segments_truncated_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                                      const int32_t* shapes, int32_t** result_exps,
                                      complex_t** result_coeffs, int32_t** result_shapes,
                                      size_t* total_result_terms_out, int order, zel_poll_fn poll,
                                      void* poll_context) {
    segments_kernel(all_exponents, all_coeffs, shapes, result_exps, result_coeffs, result_shapes,
                    total_result_terms_out, order, poll, poll_context, true);
}

void biot_savart_segments_records_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                                    const int32_t* shapes, int32_t** result_exps,
                                    complex_t** result_coeffs, int32_t** result_shapes,
                                    size_t* total_result_terms_out, int order, zel_poll_fn poll,
                                    void* poll_context) {
    segments_kernel(all_exponents, all_coeffs, shapes, result_exps, result_coeffs, result_shapes,
                    total_result_terms_out, order, poll, poll_context, false);
}
