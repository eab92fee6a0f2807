// The inner loops of truncated products and powers on dense arrays addressed
// by a DegreeBox: separate arrays of real and imaginary parts, indexed by
// slot. Each loop is written twice through the template flag `Complex`: with
// complex coefficients, and with real ones (every imaginary part zero), where
// the imaginary arrays are neither read nor written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "record/scratch_allocator.h"
#include "truncated/degree_box.h"
#include "truncated/lead_groups.h"
#include "truncated/work_limits.h"

// Terms of one operand as parallel arrays, sorted by ascending degree, with
// the number of terms of degree at most m for every m up to the order.
struct TermArrays {
    std::vector<uint32_t> slot;
    std::vector<double> re, im;
    std::vector<size_t> count_up_to;  // order + 1 entries

    // Return the number of terms of degree at most m.
    size_t up_to(int m) const { return m < 0 ? 0 : count_up_to[static_cast<size_t>(m)]; }
};

// Add c * x[j] to out[offset + slot[j]] for the first n entries of x: the
// products of one term (coefficient c, slot offset) with the terms of x. Two
// entries of x may share a slot (a series may repeat a row), so the loop is
// left scalar.
template <bool Complex>
inline void push_term(double cr, double ci, uint32_t offset, const uint32_t* slot, const double* xr,
                      const double* xi, size_t n, double* out_re, double* out_im) {
    if (!Complex) {
        for (size_t j = 0; j < n; ++j) out_re[offset + slot[j]] += cr * xr[j];
    } else {
        for (size_t j = 0; j < n; ++j) {
            const size_t s = offset + slot[j];
            out_re[s] += cr * xr[j] - ci * xi[j];
            out_im[s] += cr * xi[j] + ci * xr[j];
        }
    }
}

// Add the truncated product of `terms` (in any order) and x to out: for each
// term of degree g, its products with the terms of x of degree at most
// order - g.
template <bool Complex>
void push_products(int order, const BoxTerm* terms, size_t n_terms, const TermArrays& x,
                   double* out_re, double* out_im) {
    for (size_t t = 0; t < n_terms; ++t) {
        if (t % 64 == 0) poll_stop();
        const size_t n = x.up_to(order - terms[t].degree);
        push_term<Complex>(terms[t].coeff.real(), terms[t].coeff.imag(), terms[t].slot,
                           x.slot.data(), x.re.data(), x.im.data(), n, out_re, out_im);
    }
}

// The contiguous multiply-adds of the loops below, plain loops that the
// compiler vectorises. (Hand-written AVX-512 versions with masked tails were
// slower on every order measured: runs are short.)
struct RunLoops {
    // Add c * x[q] to y[q] for q < n.
    template <bool Complex>
    static void axpy(double cr, double ci, const double* xr, const double* xi, size_t n, double* yr,
                     double* yi) {
        if (!Complex) {
            for (size_t q = 0; q < n; ++q) yr[q] += cr * xr[q];
        } else {
            for (size_t q = 0; q < n; ++q) {
                yr[q] += cr * xr[q] - ci * xi[q];
                yi[q] += cr * xi[q] + ci * xr[q];
            }
        }
    }

    // Add w[q] * x[q] to y[q] for q < n.
    template <bool Complex>
    static void weighted_axpy(const double* wr, const double* wi, const double* xr,
                              const double* xi, size_t n, double* yr, double* yi) {
        if (!Complex) {
            for (size_t q = 0; q < n; ++q) yr[q] += wr[q] * xr[q];
        } else {
            for (size_t q = 0; q < n; ++q) {
                yr[q] += wr[q] * xr[q] - wi[q] * xi[q];
                yi[q] += wr[q] * xi[q] + wi[q] * xr[q];
            }
        }
    }

    // Add the truncated product of the runs a (la elements) and b (lb) to the
    // run c: c[q] += a[i] * b[q - i] for q < lc, for each q in ascending i.
    template <bool Complex>
    static void convolve(const double* ar, const double* ai, size_t la, const double* br,
                         const double* bi, size_t lb, size_t lc, double* cr, double* ci) {
        for (size_t i = 0; i < la && i < lc; ++i) {
            axpy<Complex>(ar[i], Complex ? ai[i] : 0.0, br, bi, std::min(lb, lc - i), cr + i,
                          Complex ? ci + i : nullptr);
        }
    }
};

// Add the product of `terms` (any order) and the dense x (box arrays, zero
// outside the rows of `runs`) truncated at the box's order to out: per term
// and run, one contiguous multiply-add over the run's rows whose degree
// leaves room for the term's. `extent` bounds the length of x's runs.
template <bool Complex>
void push_runs(const DegreeBox& box, const std::vector<BoxRun>& runs, size_t extent,
               const BoxTerm* terms, size_t n_terms, const double* xr, const double* xi,
               double* out_re, double* out_im) {
    const int order = box.order();
    for (size_t t = 0; t < n_terms; ++t) {
        poll_stop();
        const int room = order - terms[t].degree;
        const uint32_t offset = terms[t].slot;
        const double cr = terms[t].coeff.real(), ci = terms[t].coeff.imag();
        for (const BoxRun& run : runs) {
            if (run.lead_degree > room) continue;
            const size_t n = std::min(extent, static_cast<size_t>(room - run.lead_degree) + 1);
            const size_t from = run.base, to = run.base + offset;
            RunLoops::axpy<Complex>(cr, ci, xr + from, Complex ? xi + from : nullptr, n,
                                    out_re + to, Complex ? out_im + to : nullptr);
        }
    }
}

// Add the product of the dense a and b (box arrays, zero outside the rows of
// runs_a and runs_b, whose runs have at most extent_a and extent_b rows)
// truncated at the box's order to out: one truncated convolution along the
// last variable per pair of runs whose lead degrees leave room. runs_b must
// be sorted by lead degree.
template <bool Complex>
void convolve_runs(const DegreeBox& box, const std::vector<BoxRun>& runs_a, size_t extent_a,
                   const double* ar, const double* ai, const std::vector<BoxRun>& runs_b,
                   size_t extent_b, const double* br, const double* bi, double* out_re,
                   double* out_im) {
    const int order = box.order();
    const size_t extent_c = box.run_extent();
    for (const BoxRun& ra : runs_a) {
        poll_stop();
        const size_t la = std::min(extent_a, static_cast<size_t>(order - ra.lead_degree) + 1);
        for (const BoxRun& rb : runs_b) {
            const int room = order - ra.lead_degree - rb.lead_degree;
            if (room < 0) break;
            const size_t lb = std::min(extent_b, static_cast<size_t>(order - rb.lead_degree) + 1);
            const size_t lc = std::min(extent_c, static_cast<size_t>(room) + 1);
            const size_t to = ra.base + rb.base;
            RunLoops::convolve<Complex>(ar + ra.base, Complex ? ai + ra.base : nullptr, la,
                                        br + rb.base, Complex ? bi + rb.base : nullptr, lb, lc,
                                        out_re + to, Complex ? out_im + to : nullptr);
        }
    }
}

// Return the factors ((p + 1) m - n) / n of the power recurrence below, at
// index m * (order + 1) + n for term degrees m = 1 .. max_degree and
// n = m .. order (the same table again while p, order and max_degree are).
inline const double* recurrence_factors(double p, int order, int max_degree) {
    thread_local ScratchVector<double> factors;
    thread_local double cached_p = 0.0;
    thread_local int cached_order = -1, cached_degree = -1;
    if (cached_order != order || cached_degree < max_degree || !(cached_p == p)) {
        const size_t nw = static_cast<size_t>(order) + 1;
        factors.assign((static_cast<size_t>(max_degree) + 1) * nw, 0.0);
        for (int m = 1; m <= max_degree; ++m) {
            for (int n = m; n <= order; ++n) {
                factors[static_cast<size_t>(m) * nw + static_cast<size_t>(n)] =
                    ((p + 1.0) * m - n) / n;
            }
        }
        cached_p = p;
        cached_order = order;
        cached_degree = max_degree;
    }
    return factors.data();
}

// A term of x in the power recurrence below that moves runs to a higher
// group: its lead degree, its exponent of the last variable (the shift of
// rows) and the segments of runs it moves.
struct AcrossTerm {
    size_t term;
    int lead_degree, shift;
    LeadMoves::Moves moves;
};

// Set `along` to the terms of v in the last variable only and `across` to the
// others, both in the order of v.
inline void split_terms(const LeadGroups& groups, LeadMoves& moves, const BoxTerm* v, size_t n_v,
                        ScratchVector<size_t>& along, ScratchVector<AcrossTerm>& across) {
    along.clear();
    across.clear();
    for (size_t t = 0; t < n_v; ++t) {
        const int m = v[t].degree;
        const int shift = groups.box().last_exponent(v[t].slot);
        if (shift == m) {
            along.push_back(t);
        } else {
            const uint32_t lead_slot = v[t].slot - static_cast<uint32_t>(shift);
            across.push_back({t, m - shift, shift, moves.get(groups, lead_slot, m - shift)});
        }
    }
}

// Where an across term sends group `lead`: the target group and its lead
// degree, the segments of runs moved, and the rows moved (row q to row
// q + shift).
struct AcrossMove {
    const LeadGroup* to;
    int target;
    size_t rows;
    const RunSegment *first, *last;
};

// Set `m` to the move of group `lead` (rows of `length`) by the across term
// a; return false when it moves nothing.
inline bool across_move(const LeadGroups& groups, const AcrossTerm& a, int lead, size_t length,
                        AcrossMove& m) {
    m.target = lead + a.lead_degree;
    if (m.target > groups.order()) return false;
    m.to = &groups.group(m.target);
    const size_t shift = static_cast<size_t>(a.shift);
    if (m.to->length <= shift) return false;
    m.first = a.moves.segments + a.moves.begin[lead];
    m.last = a.moves.segments + a.moves.begin[lead + 1];
    m.rows = std::min<size_t>(length, m.to->length - shift);
    return m.first != m.last;
}

// Set the arrays g_re, g_im (in the positions of `groups`, every one set) to
// g0 * (1 + x)^p truncated at the order, where x has the terms v (box slots,
// degrees 1 .. order, any order).
//
// With g = g0 (1 + x)^p and E the Euler operator (a term of degree k times k),
// (1 + x) E(g) = p E(x) g. Its part of degree n gives
//   g_n = sum over terms t of x: ((p + 1) deg t - n) / n * x_t g_{n - deg t},
// each coefficient from ones of lower degree. A term of x in the last
// variable only links rows within one run ("along"); any other term links a
// run to one of higher lead degree ("across"). So the groups are visited by
// ascending lead degree: when a group is reached, every across term from
// lower groups has been added to it; the along terms are added row by row in
// ascending order (a row holds the group's runs side by side, whose chains
// are independent), which makes the group final; it is then pushed to higher
// groups by the across terms, one contiguous multiply-add per row and
// segment of runs. Every coefficient gets the same operations in the same
// order as in a run by run walk.
template <bool Complex>
void power_groups(const LeadGroups& groups, LeadMoves& moves, complex_t g0, const BoxTerm* v,
                  size_t n_v, double p, double* g_re, double* g_im) {
    const DegreeBox& box = groups.box();
    const int order = box.order();
    const size_t n_weights = static_cast<size_t>(order) + 1;
    std::fill_n(g_re, groups.positions(), 0.0);
    if (Complex) std::fill_n(g_im, groups.positions(), 0.0);
    g_re[0] = g0.real();
    if (Complex) g_im[0] = g0.imag();

    // weights[t * (order + 1) + n]: the factor of x_t g_{n - deg t} in g_n.
    int max_degree = 1;
    for (size_t t = 0; t < n_v; ++t) max_degree = std::max(max_degree, v[t].degree);
    const double* factors = recurrence_factors(p, order, max_degree);
    thread_local ScratchVector<double> w_re, w_im;
    w_re.assign(n_v * n_weights, 0.0);
    w_im.assign(Complex ? n_v * n_weights : 0, 0.0);
    for (size_t t = 0; t < n_v; ++t) {
        const int m = v[t].degree;
        const double* f = factors + static_cast<size_t>(m) * n_weights;
        for (int n = m; n <= order; ++n) {
            w_re[t * n_weights + static_cast<size_t>(n)] = f[n] * v[t].coeff.real();
            if (Complex) w_im[t * n_weights + static_cast<size_t>(n)] = f[n] * v[t].coeff.imag();
        }
    }
    thread_local ScratchVector<size_t> along;
    thread_local ScratchVector<AcrossTerm> across;
    split_terms(groups, moves, v, n_v, along, across);

    for (int lead = 0; lead <= order; ++lead) {
        poll_stop();
        const LeadGroup& group = groups.group(lead);
        const size_t width = group.width;
        if (width == 0) continue;
        double* base_re = g_re + group.offset;
        double* base_im = Complex ? g_im + group.offset : nullptr;
        for (size_t q = lead == 0 ? 1 : 0; q < group.length; ++q) {
            const size_t n = static_cast<size_t>(lead) + q;
            for (size_t t : along) {
                const size_t shift = v[t].slot;
                if (shift > q) continue;
                RunLoops::axpy<Complex>(
                    w_re[t * n_weights + n], Complex ? w_im[t * n_weights + n] : 0.0,
                    base_re + (q - shift) * width,
                    Complex ? base_im + (q - shift) * width : nullptr, width, base_re + q * width,
                    Complex ? base_im + q * width : nullptr);
            }
        }
        for (const AcrossTerm& a : across) {
            AcrossMove move;
            if (!across_move(groups, a, lead, group.length, move)) continue;
            const LeadGroup& to = *move.to;
            const size_t shift = static_cast<size_t>(a.shift), rows = move.rows;
            const RunSegment *first = move.first, *last = move.last;
            const size_t w = a.term * n_weights + static_cast<size_t>(move.target) + shift;
            double* to_re = g_re + to.offset;
            double* to_im = Complex ? g_im + to.offset : nullptr;
            if (width == 1 && to.width == 1) {
                // Single runs: the rows are consecutive, one multiply-add
                // along the run with a weight per row.
                RunLoops::weighted_axpy<Complex>(
                    w_re.data() + w, Complex ? w_im.data() + w : nullptr, base_re, base_im, rows,
                    to_re + shift, Complex ? to_im + shift : nullptr);
                continue;
            }
            for (size_t q = 0; q < rows; ++q) {
                const double wr = w_re[w + q], wi = Complex ? w_im[w + q] : 0.0;
                const size_t from_row = q * width, to_row = (q + shift) * to.width;
                for (const RunSegment* s = first; s != last; ++s) {
                    RunLoops::axpy<Complex>(wr, wi, base_re + from_row + s->from,
                                            Complex ? base_im + from_row + s->from : nullptr,
                                            s->count, to_re + to_row + s->to,
                                            Complex ? to_im + to_row + s->to : nullptr);
                }
            }
        }
    }
}
