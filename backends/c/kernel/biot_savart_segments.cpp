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
// product fewer). The form is picked per pair by the signs of the real parts
// of the constant terms of u_a and u_b; both are the same analytic function,
// so the series' coefficients agree up to round-off.
//
// Work items are (field point, block of segments_per_item segments), each
// summed in its own accumulator; the items' sums are added to the field
// point's total in item order (OrderedReduction), so that the result is the
// same chain of operations whatever the number of threads. Each pair is built
// from the exported truncated operations (zel_multiply_truncated,
// zel_power_truncated for the powers -1/2 and -1).
#include <omp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_records.h"
#include "c_backend.h"
#include "ordered_reduction.h"
#include "owned_series.h"
#include "segment_batch.h"
#include "truncated.h"

namespace {

const char* const function = "biot_savart_segments_truncated_c";

// mu_0 / 4 pi in SI units (tesla metre per ampere).
constexpr double mu_0_4pi = 1e-7;

// Segments summed by one work item.
constexpr size_t segments_per_item = 8;

// Least time between two calls of the poll function.
constexpr std::chrono::milliseconds poll_interval(10);

// Calls of the poll function on thread 0 of the parallel region (and the
// calling thread before it), at most one per poll_interval, with the pairs
// done so far; the same contract as the point-element kernel's.
class Poller {
public:
    Poller(zel_poll_fn poll, void* context, uint64_t total)
        : poll_(poll), context_(context), total_(total), last_(std::chrono::steady_clock::now()) {}

    // Count `pairs` more pairs done and call the poll function when due on
    // thread 0. Throws zel_stopped when it returns false.
    void done(uint64_t pairs) {
        done_ += pairs;
        if (poll_ == nullptr || omp_get_thread_num() != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < poll_interval) return;
        last_ = now;
        if (!poll_(context_, done_.load(), total_)) throw zel_stopped();
    }

    // The last call, with every pair done.
    void finish() {
        if (poll_ != nullptr && !poll_(context_, total_, total_)) throw zel_stopped();
    }

private:
    zel_poll_fn poll_;
    void* context_;
    uint64_t total_;
    std::atomic<uint64_t> done_{0};
    std::chrono::steady_clock::time_point last_;
};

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
    if (constant_of(ua.get()).real() >= 0.0 && constant_of(ub.get()).real() <= 0.0) {
        // P projects onto the segment: g = (u_a / Ri - u_b / Rf) / |a x b|^2.
        const std::array<ZelDataC, 3> cr = records(cross);
        OwnedSeries cc(dot(cr.data(), cr.data(), order));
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

}  // namespace

void biot_savart_segments_truncated_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                                      const int32_t* shapes, int32_t** result_exps,
                                      complex_t** result_coeffs, int32_t** result_shapes,
                                      size_t* total_result_terms_out, int order, zel_poll_fn poll,
                                      void* poll_context) {
    require_order(order, function);
    SegmentBatch batch = copy_segment_batch(all_exponents, all_coeffs, shapes, function);
    const int32_t n_field_points = shapes[1];
    const int dimension = batch.dimension;
    const size_t n_segments = batch.I.size(), n_points = batch.P.size() / 3;
    Poller poller(poll, poll_context, uint64_t{n_segments} * n_points);
    require_non_negative_batch(batch);

    std::vector<OwnedSeries> B_fields(record_count(n_field_points));
    for (OwnedSeries& total : B_fields) total.reset(create_zel_data(dimension, 0));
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
    poller.finish();
    batch = SegmentBatch();
    pack_fields(B_fields, n_field_points, dimension, result_exps, result_coeffs, result_shapes,
                total_result_terms_out, function);
}
