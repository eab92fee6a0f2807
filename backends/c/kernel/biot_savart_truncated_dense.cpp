// The dense path of the truncated kernel: while the rows of degree at most the
// order fit a DegreeBox of max_kernel_box_slots slots, each thread keeps its
// power and accumulators as dense box arrays; the short series of a pair (r,
// r . r, dl x r) are term lists in box slots (truncated/term_lists.h),
// (r . r)^(-3/2) comes from the degree recurrence in one pass (on the
// LeadGroups layout), and each field component is one push of the cross
// product's few terms against it. An item whose sources are constants takes
// the recurrences of its pairs side by side in lanes (power_lanes.h) and sums
// G x fp - H instead. With every coefficient of the batch real, the loops skip
// the imaginary parts.
//
// The steps, in file order: each thread's scratch grouped by the step that
// uses it (PairScratch ... DenseScratch); the pair step (PairStep: r and the
// power of one pair); the general sources' accumulation (PairAccumulation);
// the constant sources' sums (ConstantSourceSums); the choice between the two
// per item (DenseKernel); and the items over the ordered reduction with the
// readout into the fields, straight into the result's slots where it can
// (DenseItems, run_dense).
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/batch_records.h"
#include "kernel/biot_savart_truncated.h"
#include "kernel/item_schedule.h"
#include "kernel/ordered_reduction.h"
#include "product/vector_unit.h"
#include "record/owned_series.h"
#include "record/scratch_allocator.h"
#include "truncated/degree_box.h"
#include "truncated/dense_ops.h"
#include "truncated/lead_groups.h"
#include "truncated/power_lanes.h"
#include "truncated/term_lists.h"
#include "truncated/truncated.h"
#include "truncated/work_limits.h"

namespace {

// Estimated seconds of one pair on the dense path: a fixed cost and a cost
// per rank of the box (measured on the development machine, 2.1 GHz: the
// loop of 360 elements in 3 variables at order 15, 816 ranks, 3 us a pair;
// maps in 2 variables, 0.6 us at order 15, 0.1 us at order 0).
double dense_pair_seconds(size_t ranks, bool complex) {
    return 1e-7 + 4e-9 * static_cast<double>(ranks) * (complex ? 2.0 : 1.0);
}

// Doubles of the powers of one item that a thread keeps at once (the sources
// of an item are taken in chunks of at most this many positions).
constexpr size_t item_power_doubles = size_t{1} << 17;

// The pair step's scratch: the short series of one pair (r, r . r and the
// terms v of the power's recurrence, the cross product dl x r), the collector
// that makes them and the recurrence's moves.
struct PairScratch {
    TermCollector collector;
    LeadMoves moves;
    BoxTerms r[3], u, v, cross[3];

    explicit PairScratch(size_t slots) : collector(slots) {}
};

// The accumulation's scratch, in box slots: the power g of the pair in hand
// and the three field accumulators (and the negated terms of a field point's
// component pushed against G).
struct BoxScratch {
    ScratchVector<double> g_re, g_im;
    std::array<ScratchVector<double>, 3> acc_re, acc_im;
    BoxTerms minus;

    BoxScratch(size_t slots, bool complex) : g_re(slots), g_im(complex ? slots : 0) {
        for (int k = 0; k < 3; ++k) {
            acc_re[k].resize(slots);
            acc_im[k].resize(complex ? slots : 0);
        }
    }
};

// The source powers' scratch, in positions: the powers of a chunk of at most
// `chunk` sources, one row of positions each.
struct PowerScratch {
    ScratchVector<double> powers_re, powers_im;
    size_t chunk;

    PowerScratch(size_t positions, bool complex)
        : chunk(std::max<size_t>(1, std::min(sources_per_item, item_power_doubles / positions))) {
        powers_re.resize(chunk * positions);
        powers_im.resize((complex ? 1 : 0) * chunk * positions);
    }
};

// The constant sources' scratch, in positions: the powers of a chunk side by
// side (power_lanes.h) while they fit, their weighted sums, and G and H.
struct ConstantScratch {
    bool lanes;
    BoxTerms v_of[sources_per_item];
    complex_t g0_of[power_lanes];
    ScratchVector<complex_t> lane_coeffs;
    ScratchVector<double> lanes_re, lanes_im;
    ScratchVector<double> sums_re, sums_im;  // 8 per position: G_0 H_0 G_1 H_1 G_2 H_2
    std::array<ScratchVector<double>, 3> G_re, G_im, H_re, H_im;

    ConstantScratch(size_t positions, size_t chunk, bool complex)
        : lanes(chunk == sources_per_item && sources_per_item <= power_lanes) {
        const size_t c = complex ? 1 : 0;
        if (lanes) {
            lanes_re.resize(power_lanes * positions);
            lanes_im.resize(c * power_lanes * positions);
            sums_re.resize(8 * positions);
            sums_im.resize(c * 8 * positions);
        }
        for (int k = 0; k < 3; ++k) {
            G_re[k].resize(positions);
            G_im[k].resize(c * positions);
            H_re[k].resize(positions);
            H_im[k].resize(c * positions);
        }
    }
};

// One thread's arrays for the dense path, grouped by the step that uses them.
struct alignas(scratch_line_bytes) DenseScratch {
    PairScratch pair;
    BoxScratch box;
    PowerScratch power;
    ConstantScratch constant;

    DenseScratch(size_t slots, size_t positions, bool complex)
        : pair(slots),
          box(slots, complex),
          power(positions, complex),
          constant(positions, power.chunk, complex) {}
};

// Add to out[k][q0 + l] the sums over j < m of c[j][k] * x_j[q0 + l],
// x_j = x + j * stride, for the six outputs k and l < Len, in ascending j.
template <bool Complex, size_t Len>
void add_weighted_sums_at(const double* xr, const double* xi, size_t stride, size_t m,
                          const std::array<complex_t, 6>* c, size_t q0, double* const* out_re,
                          double* const* out_im) {
    double yr[6][Len], yi[6][Len];
    for (size_t k = 0; k < 6; ++k) {
        for (size_t l = 0; l < Len; ++l) {
            yr[k][l] = out_re[k][q0 + l];
            yi[k][l] = Complex ? out_im[k][q0 + l] : 0.0;
        }
    }
    for (size_t j = 0; j < m; ++j) {
        const double* gr = xr + j * stride + q0;
        const double* gi = Complex ? xi + j * stride + q0 : nullptr;
        for (size_t k = 0; k < 6; ++k) {
            const double cr = c[j][k].real(), ci = c[j][k].imag();
            for (size_t l = 0; l < Len; ++l) {
                if (!Complex) {
                    yr[k][l] += cr * gr[l];
                } else {
                    yr[k][l] += cr * gr[l] - ci * gi[l];
                    yi[k][l] += cr * gi[l] + ci * gr[l];
                }
            }
        }
    }
    for (size_t k = 0; k < 6; ++k) {
        for (size_t l = 0; l < Len; ++l) {
            out_re[k][q0 + l] = yr[k][l];
            if (Complex) out_im[k][q0 + l] = yi[k][l];
        }
    }
}

// Add to out[k][q] the sums over j < m of c[j][k] * x_j[q] for q < n: the
// multiply-adds of 6 m axpys in the same order for each element, with each
// output element loaded and stored once.
template <bool Complex>
void add_weighted_sums(const double* xr, const double* xi, size_t stride, size_t m,
                       const std::array<complex_t, 6>* c, size_t n, double* const* out_re,
                       double* const* out_im) {
    constexpr size_t block = Complex ? 2 : 4;
    size_t q0 = 0;
    for (; q0 + block <= n; q0 += block) {
        add_weighted_sums_at<Complex, block>(xr, xi, stride, m, c, q0, out_re, out_im);
    }
    for (; q0 < n; ++q0) add_weighted_sums_at<Complex, 1>(xr, xi, stride, m, c, q0, out_re, out_im);
}

// The three field components of one item by rank of the box: component k at
// rank r is re[k * ranks + r] + i im[k * ranks + r], with im null for a real
// batch. An item writes every value, so the arrays are never zeroed.
struct RankField {
    ScratchArray<double> re, im;
    size_t values = 0;

    // Make the arrays for a box of `ranks` ranks, keeping those it has when
    // they have that size.
    void make(size_t ranks, bool complex) {
        if (values == 3 * ranks && (im != nullptr) == complex) return;
        values = 3 * ranks;
        re = make_scratch_array<double>(values);
        im = complex ? make_scratch_array<double>(values) : ScratchArray<double>();
    }
};

// Return the constant term of a term list without other terms.
complex_t constant_of(TermSpan t) { return t.empty() ? complex_t(0.0, 0.0) : t[0].coeff; }

// Set the three accumulators of `acc` to zero at every row of `box`.
void clear_accumulators(const DegreeBox& box, bool complex, BoxScratch& acc) {
    const size_t extent = box.run_extent();
    for (const BoxRun& run : box.runs()) {
        const size_t n = std::min(extent, static_cast<size_t>(box.order() - run.lead_degree) + 1);
        for (int k = 0; k < 3; ++k) {
            std::fill_n(acc.acc_re[k].data() + run.base, n, 0.0);
            if (complex) std::fill_n(acc.acc_im[k].data() + run.base, n, 0.0);
        }
    }
}

// Copy x (in the positions of `groups`) into the box arrays at the slots of
// its rows.
template <bool Complex>
void to_box(const LeadGroups& groups, const double* xr, const double* xi, double* box_re,
            double* box_im) {
    for (size_t p = 0; p < groups.positions(); ++p) {
        const uint32_t slot = groups.slot_of_position(p);
        box_re[slot] = xr[p];
        if (Complex) box_im[slot] = xi[p];
    }
}

// What every step of the dense path reads: the box, its LeadGroups layout and
// the batch's term lists (sp, dl, fp: one list per record, sorted by slot).
struct DenseBatch {
    const LeadGroups& groups;
    const DegreeBox& box;
    const TermLists& sp;
    const TermLists& dl;
    const TermLists& fp;
};

// The pair step: r = field point - source and the power (r . r)^(-3/2) of
// one pair.
class PairStep {
public:
    explicit PairStep(const DenseBatch& batch) : b_(batch) {}

    // Set r (s.r) to field point i - source j, v to the terms of
    // (r . r) / u0 - 1 for the constant term u0 of r . r, and return
    // u0^(-3/2).
    template <bool Complex>
    complex_t terms(size_t i, size_t j, PairScratch& s, BoxTerms& v) const {
        const int order = b_.box.order();
        for (int k = 0; k < 3; ++k) subtract_terms(b_.fp[3 * i + k], b_.sp[3 * j + k], s.r[k]);
        for (int k = 0; k < 3; ++k) collect_products(s.r[k], s.r[k], 1.0, order, s.collector);
        s.collector.take(s.u);
        const complex_t u0 = !s.u.empty() && s.u[0].slot == 0 ? s.u[0].coeff : complex_t(0.0, 0.0);
        if (u0 == complex_t(0.0, 0.0)) reject_coincident(i, j);
        v.clear();
        for (const BoxTerm& t : s.u) {
            if (t.slot != 0)
                v.push_back({t.slot, t.degree, Complex ? t.coeff / u0 : t.coeff / u0.real()});
        }
        return principal_power(u0, inverse_cube_power);
    }

    // Set r (s.r) to field point i - source j and g_re, g_im (in positions)
    // to (r . r)^(-3/2) truncated at the order.
    template <bool Complex>
    void power(size_t i, size_t j, PairScratch& s, double* g_re, double* g_im) const {
        const complex_t g0 = terms<Complex>(i, j, s, s.v);
        power_groups<Complex>(b_.groups, s.moves, g0, s.v.data(), s.v.size(), inverse_cube_power,
                              g_re, g_im);
    }

private:
    DenseBatch b_;
};

// The item of a field point and general sources: each pair's power pushed
// against mu_0_4pi dl x r into the box accumulators, read out by rank.
class PairAccumulation {
public:
    explicit PairAccumulation(const DenseBatch& batch) : b_(batch), pair_(batch) {}

    // Set `field` to the sum over sources [first, end) of the fields at field
    // point i, using the calling thread's scratch.
    template <bool Complex>
    void run(size_t i, size_t first, size_t end, DenseScratch& s, RankField& field) const {
        clear_accumulators(b_.box, Complex, s.box);
        for (size_t j = first; j < end; ++j) {
            poll_stop();
            add_pair<Complex>(i, j, s);
        }
        read_out<Complex>(s.box, field);
    }

private:
    // Add the field of source j at field point i to the accumulators.
    template <bool Complex>
    void add_pair(size_t i, size_t j, DenseScratch& s) const {
        const DegreeBox& box = b_.box;
        const int order = box.order();
        pair_.power<Complex>(i, j, s.pair, s.power.powers_re.data(), s.power.powers_im.data());
        to_box<Complex>(b_.groups, s.power.powers_re.data(), s.power.powers_im.data(),
                        s.box.g_re.data(), s.box.g_im.data());

        // mu_0_4pi dl x r, right-handed, then each component against g.
        const TermSpan dl[3] = {b_.dl[3 * j], b_.dl[3 * j + 1], b_.dl[3 * j + 2]};
        PairScratch& p = s.pair;
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            collect_products(dl[a], p.r[b], mu_0_4pi, order, p.collector);
            collect_products(dl[b], p.r[a], -mu_0_4pi, order, p.collector);
            p.collector.take(p.cross[k]);
            push_runs<Complex>(box, box.runs(), box.run_extent(), p.cross[k].data(),
                               p.cross[k].size(), s.box.g_re.data(), s.box.g_im.data(),
                               s.box.acc_re[k].data(), Complex ? s.box.acc_im[k].data() : nullptr);
        }
    }

    // Set `field` to the accumulators, by rank of the box.
    template <bool Complex>
    void read_out(const BoxScratch& acc, RankField& field) const {
        const DegreeBox& box = b_.box;
        const size_t ranks = box.ranks();
        field.make(ranks, Complex);
        for (int k = 0; k < 3; ++k) {
            double* re = field.re.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) re[r] = acc.acc_re[k][box.slot_of_rank(r)];
            if (!Complex) continue;
            double* im = field.im.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) im[r] = acc.acc_im[k][box.slot_of_rank(r)];
        }
    }

    DenseBatch b_;
    PairStep pair_;
};

// The rows of G and H in positions, interleaved (G_0 H_0 G_1 H_1 G_2 H_2).
struct GHRows {
    double* re[6];
    double* im[6];
};

// The item of a field point and sources that are all constants, each with
// position s_j and dl vector dl_j. With g_j = |r_j|^-3,
//   sum_j dl_j x (fp - s_j) g_j = G x fp - H,
//   G = sum_j g_j dl_j,  H = sum_j g_j (dl_j x s_j),
// so each pair adds g_j times six numbers into G and H (the powers of a chunk
// of sources at once), and the products with the field point's series are
// made once per item.
class ConstantSourceSums {
public:
    explicit ConstantSourceSums(const DenseBatch& batch) : b_(batch), pair_(batch) {}

    // Set `field` to the sum over the constant sources [first, end) of the
    // fields at field point i, using the calling thread's scratch.
    template <bool Complex>
    void run(size_t i, size_t first, size_t end, DenseScratch& s, RankField& field) const {
        const size_t n = b_.groups.positions();
        const GHRows gh = rows_of(s.constant);
        // G and H are set from the lanes when the first chunk takes them,
        // otherwise zeroed before the first sums are added.
        bool sums_set = false;
        std::array<complex_t, 6> factors[sources_per_item];
        for (size_t chunk_first = first; chunk_first < end; chunk_first += s.power.chunk) {
            poll_stop();
            const size_t m = std::min(s.power.chunk, end - chunk_first);
            source_factors(chunk_first, m, factors);
            if (chunk_first == first && chunk_lanes<Complex>(i, chunk_first, m, s)) {
                // The whole item in one chunk: G and H straight from the lanes.
                sums_from_lanes<Complex>(m, factors, s.constant, gh);
                sums_set = true;
                continue;
            }
            if (!sums_set) zero_sums<Complex>(n, gh);
            sums_set = true;
            add_chunk_sums<Complex>(i, chunk_first, m, factors, s, gh);
        }
        if (!sums_set) zero_sums<Complex>(n, gh);
        cross_with_field_point<Complex>(i, s);
        read_out_minus_H<Complex>(s, field);
    }

private:
    // Return the rows of G and H of the scratch.
    static GHRows rows_of(ConstantScratch& c) {
        GHRows gh;
        for (int k = 0; k < 3; ++k) {
            gh.re[2 * k] = c.G_re[k].data();
            gh.re[2 * k + 1] = c.H_re[k].data();
            gh.im[2 * k] = c.G_im[k].data();
            gh.im[2 * k + 1] = c.H_im[k].data();
        }
        return gh;
    }

    // Set the n positions of every row of G and H to zero.
    template <bool Complex>
    static void zero_sums(size_t n, const GHRows& gh) {
        for (size_t k = 0; k < 6; ++k) {
            std::fill_n(gh.re[k], n, 0.0);
            if (Complex) std::fill_n(gh.im[k], n, 0.0);
        }
    }

    // Set factors[c] to the six numbers of source first + c (c < m) that its
    // g_j multiplies: mu_0_4pi dl_k and the components of mu_0_4pi dl x s,
    // interleaved (G_0 H_0 G_1 H_1 G_2 H_2).
    void source_factors(size_t first, size_t m, std::array<complex_t, 6>* factors) const {
        for (size_t c = 0; c < m; ++c) {
            const size_t j = first + c;
            complex_t dl[3], sp[3];
            for (int k = 0; k < 3; ++k) {
                dl[k] = mu_0_4pi * constant_of(b_.dl[3 * j + k]);
                sp[k] = constant_of(b_.sp[3 * j + k]);
            }
            for (size_t k = 0; k < 3; ++k) {
                const int a = (k + 1) % 3, b = (k + 2) % 3;
                factors[c][2 * k] = dl[k];
                factors[c][2 * k + 1] = times(dl[a], sp[b]) - times(dl[b], sp[a]);
            }
        }
    }

    // Add to G and H the powers of the pairs of field point i and sources
    // first + c, c < m, weighted by `factors`, one pair after the other.
    template <bool Complex>
    void add_chunk_sums(size_t i, size_t first, size_t m, const std::array<complex_t, 6>* factors,
                        DenseScratch& s, const GHRows& gh) const {
        const size_t n = b_.groups.positions();
        for (size_t c = 0; c < m; ++c) {
            pair_.power<Complex>(i, first + c, s.pair, s.power.powers_re.data() + c * n,
                                 Complex ? s.power.powers_im.data() + c * n : nullptr);
        }
        add_weighted_sums<Complex>(s.power.powers_re.data(), s.power.powers_im.data(), n, m,
                                   factors, n, gh.re, gh.im);
    }

    // Set s.constant's lanes to the powers of the pairs of field point i and
    // sources first + c, c < m, side by side, and return true; or return false
    // when the scratch has no lanes or the pairs' terms differ in their slots.
    template <bool Complex>
    bool chunk_lanes(size_t i, size_t first, size_t m, DenseScratch& s) const {
        ConstantScratch& l = s.constant;
        if (!l.lanes || m > power_lanes) return false;
        for (size_t c = 0; c < m; ++c) {
            l.g0_of[c] = pair_.terms<Complex>(i, first + c, s.pair, l.v_of[c]);
            const BoxTerms& v = l.v_of[c];
            const bool same = v.size() == l.v_of[0].size() &&
                              std::equal(v.begin(), v.end(), l.v_of[0].begin(),
                                         [](const BoxTerm& x, const BoxTerm& y) {
                                             return x.slot == y.slot && x.degree == y.degree;
                                         });
            if (!same) return false;
        }
        const size_t n_v = l.v_of[0].size();
        l.lane_coeffs.assign(n_v * power_lanes, complex_t(0.0, 0.0));
        for (size_t c = 0; c < m; ++c) {
            for (size_t t = 0; t < n_v; ++t)
                l.lane_coeffs[t * power_lanes + c] = l.v_of[c][t].coeff;
        }
        for (size_t c = m; c < power_lanes; ++c) l.g0_of[c] = complex_t(0.0, 0.0);
        power_lanes_on(unit_, Complex, b_.groups, s.pair.moves, l.g0_of, l.v_of[0].data(),
                       l.lane_coeffs.data(), n_v, inverse_cube_power, l.lanes_re.data(),
                       l.lanes_im.data());
        return true;
    }

    // Set G and H to the sums over the m lanes of the scratch weighted by
    // `factors`.
    template <bool Complex>
    void sums_from_lanes(size_t m, const std::array<complex_t, 6>* factors, ConstantScratch& l,
                         const GHRows& gh) const {
        const size_t n = b_.groups.positions();
        complex_t weights[power_lanes * 8];
        for (size_t c = 0; c < m; ++c) {
            for (size_t k = 0; k < 8; ++k) {
                weights[c * 8 + k] = k < 6 ? factors[c][k] : complex_t(0.0, 0.0);
            }
        }
        lane_sums_on(unit_, Complex, n, l.lanes_re.data(), l.lanes_im.data(), m, weights,
                     l.sums_re.data(), l.sums_im.data());
        for (size_t k = 0; k < 6; ++k) {
            double* to_re = gh.re[k];
            for (size_t q = 0; q < n; ++q) to_re[q] = l.sums_re[q * 8 + k];
            if (Complex) {
                double* to_im = gh.im[k];
                for (size_t q = 0; q < n; ++q) to_im[q] = l.sums_im[q * 8 + k];
            }
        }
    }

    // Set the accumulators to G x fp for field point i: G into the box (the g
    // arrays, free now), then component k gets G_a fp_b - G_b fp_a.
    template <bool Complex>
    void cross_with_field_point(size_t i, DenseScratch& s) const {
        const DegreeBox& box = b_.box;
        const size_t extent = box.run_extent();
        BoxScratch& acc = s.box;
        clear_accumulators(box, Complex, acc);
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            for (int side = 0; side < 2; ++side) {
                const int g_component = side == 0 ? a : b;
                const TermSpan fp = b_.fp[3 * i + (side == 0 ? b : a)];
                to_box<Complex>(b_.groups, s.constant.G_re[g_component].data(),
                                s.constant.G_im[g_component].data(), acc.g_re.data(),
                                acc.g_im.data());
                acc.minus.assign(fp.begin(), fp.end());
                if (side == 1) {
                    for (BoxTerm& t : acc.minus) t.coeff = -t.coeff;
                }
                push_runs<Complex>(box, box.runs(), extent, acc.minus.data(), acc.minus.size(),
                                   acc.g_re.data(), acc.g_im.data(), acc.acc_re[k].data(),
                                   Complex ? acc.acc_im[k].data() : nullptr);
            }
        }
    }

    // Set `field` to the accumulators minus H, by rank of the box.
    template <bool Complex>
    void read_out_minus_H(const DenseScratch& s, RankField& field) const {
        const DegreeBox& box = b_.box;
        const LeadGroups& groups = b_.groups;
        const size_t ranks = box.ranks();
        field.make(ranks, Complex);
        for (int k = 0; k < 3; ++k) {
            double* re = field.re.get() + k * ranks;
            const ScratchVector<double>& acc_re = s.box.acc_re[k];
            const ScratchVector<double>& H_re = s.constant.H_re[k];
            for (size_t r = 0; r < ranks; ++r) {
                re[r] = acc_re[box.slot_of_rank(r)] - H_re[groups.position_of_rank(r)];
            }
            if (!Complex) continue;
            double* im = field.im.get() + k * ranks;
            const ScratchVector<double>& acc_im = s.box.acc_im[k];
            const ScratchVector<double>& H_im = s.constant.H_im[k];
            for (size_t r = 0; r < ranks; ++r) {
                im[r] = acc_im[box.slot_of_rank(r)] - H_im[groups.position_of_rank(r)];
            }
        }
    }

    DenseBatch b_;
    PairStep pair_;
    VectorUnit unit_ = best_vector_unit();
};

// Return for each source of the term lists sp, dl whether its position and
// dl vector are constants.
std::vector<bool> constant_sources_of(const TermLists& sp, const TermLists& dl) {
    auto constant = [](TermSpan t) { return t.empty() || (t.size() == 1 && t[0].slot == 0); };
    std::vector<bool> flags;
    for (size_t j = 0; j < sp.size() / 3; ++j) {
        bool c = true;
        for (int k = 0; k < 3; ++k) c = c && constant(sp[3 * j + k]) && constant(dl[3 * j + k]);
        flags.push_back(c);
    }
    return flags;
}

// The dense path over the batch's term lists (sp, dl, fp: one list per record,
// sorted by slot): an item goes to the constant sources' sums when all its
// sources are constants, to the pairs' accumulation otherwise.
class DenseKernel {
public:
    DenseKernel(const LeadGroups& groups, bool complex, const TermLists terms[3])
        : batch_{groups, groups.box(), terms[0], terms[1], terms[2]},
          complex_(complex),
          pairs_(batch_),
          constants_(batch_),
          constant_source_(constant_sources_of(terms[0], terms[1])) {}

    // Set `field` to the sum over sources [first, end) of the fields at field
    // point i, using the calling thread's scratch.
    void compute(size_t i, size_t first, size_t end, DenseScratch& s, RankField& field) const {
        bool constant = true;
        for (size_t j = first; j < end; ++j) constant = constant && constant_source_[j];
        if (constant) {
            if (complex_) {
                constants_.run<true>(i, first, end, s, field);
            } else {
                constants_.run<false>(i, first, end, s, field);
            }
        } else if (complex_) {
            pairs_.run<true>(i, first, end, s, field);
        } else {
            pairs_.run<false>(i, first, end, s, field);
        }
    }

private:
    DenseBatch batch_;
    bool complex_;
    PairAccumulation pairs_;
    ConstantSourceSums constants_;
    std::vector<bool> constant_source_;
};

// Set terms[0], terms[1], terms[2] to the term lists of the batch's source
// points, dl vectors and field points in the slots of `box`, letting the
// poller call every 4096 series.
void batch_term_lists(const CopiedBatch& batch, const DegreeBox& box, Poller& poller,
                      TermLists terms[3]) {
    const std::vector<ZelDataC>* groups[3] = {&batch.sp, &batch.dl, &batch.fp};
    for (int g = 0; g < 3; ++g) {
        size_t n_terms = 0;
        for (const ZelDataC& series : *groups[g]) n_terms += series.n_terms;
        terms[g].terms.reserve(n_terms);
        terms[g].begin.reserve(groups[g]->size() + 1);
        for (const ZelDataC& series : *groups[g]) {
            if (terms[g].size() % 4096 == 0) poller.done(0);
            terms[g].append(&series, box);
        }
    }
}

// Raise the memory error of the truncated kernel unless the call's results and
// `threads` threads' scratch fit the limit: per thread eight arrays of the
// box's slots at most, the collector's values, the chunk of powers and the
// item fields it parks.
void require_dense_memory(const CopiedBatch& batch, const DegreeBox& box, bool complex,
                          int threads) {
    const size_t n_points = batch.fp.size() / 3;
    const double slot_bytes = (complex ? 8.0 : 5.0) * 8.0 + 17.0;
    const double field_bytes = (complex ? 2.0 : 1.0) * 8.0 * 3.0 * static_cast<double>(box.ranks());
    require_memory(call_bytes(n_points, static_cast<double>(box.ranks()), batch.dimension, threads,
                              slot_bytes * static_cast<double>(box.slots()) +
                                  8.0 * static_cast<double>(item_power_doubles) * 2.0 +
                                  (4.0 + 2.0) * field_bytes),
                   truncated_kernel_name);
}

// The work items of the dense path over the ordered reduction: each item's
// field computed on its thread's scratch, and the items added in item order
// into the fields of their points.
class DenseItems {
public:
    DenseItems(const DenseKernel& kernel, const ItemPlan& plan, const DegreeBox& box,
               size_t positions, bool complex, int threads, Poller& poller,
               std::vector<OwnedSeries>& B_fields, FieldPack& pack)
        : kernel_(kernel),
          plan_(plan),
          box_(box),
          positions_(positions),
          complex_(complex),
          poller_(poller),
          B_fields_(B_fields),
          pack_(pack),
          n_values_(3 * box.ranks()),
          scratch_(static_cast<size_t>(threads)),
          total_re_(n_values_, 0.0),
          total_im_(complex ? n_values_ : 0, 0.0),
          point_scratch_(plan.by_point ? scratch_.size() : 0),
          makers_(B_fields.size() / 3, 0) {}

    // The doubles of one item's field.
    size_t field_doubles() const { return (complex_ ? 2 : 1) * n_values_; }

    // The thread that stored each field point's B_fields.
    const std::vector<uint16_t>& makers() const { return makers_; }

    // Free the scratch of thread k, on thread k (whose cache holds it).
    void release_scratch(int k) {
        scratch_[static_cast<size_t>(k)].reset();
        if (plan_.by_point) point_scratch_[static_cast<size_t>(k)] = PointScratch();
    }

    // Set `field` to the field of item m, on the calling thread's scratch.
    void compute(uint64_t m, RankField& field) {
        const size_t thread = static_cast<size_t>(omp_get_thread_num());
        std::unique_ptr<DenseScratch>& s = scratch_[thread];
        if (!s) s.reset(new DenseScratch(box_.slots(), positions_, complex_));
        const size_t i = plan_.field_point(m);
        if (!plan_.by_point) {
            const size_t b = plan_.first_block(m);
            compute_block(i, b, *s, field);
            block_done(b);
            return;
        }
        // A whole point: its blocks' sums added in block order, the first
        // block's sum starting the total (added to zeros it would differ in
        // the sign of a zero only, and zeros are not kept), and its B_fields
        // stored here, in parallel; `field` stays empty, nothing is added.
        PointScratch& point = point_scratch_[thread];
        point.total.make(box_.ranks(), complex_);
        for (size_t b = 0; b < plan_.blocks_per_point; ++b) {
            RankField& sum = b == 0 ? point.total : point.block;
            compute_block(i, b, *s, sum);
            if (b > 0) add_field(sum, point.total.re.get(), point.total.im.get());
            block_done(b);
        }
        store_point(i, point.total.re.get(), complex_ ? point.total.im.get() : nullptr);
    }

    // Add the field of item m (the items come in order) to its point's total,
    // and store the point's B_fields after its last item (a whole point's
    // item has stored them already).
    void add(uint64_t m, const RankField& field) {
        if (plan_.by_point) return;
        const size_t i = plan_.field_point(m);
        add_field(field, total_re_.data(), total_im_.data());
        if (!plan_.last_of_point(m)) return;
        store_point(i, total_re_.data(), complex_ ? total_im_.data() : nullptr);
        std::fill(total_re_.begin(), total_re_.end(), 0.0);
        std::fill(total_im_.begin(), total_im_.end(), 0.0);
    }

private:
    // Set `field` to the sum of the sources of block b at field point i.
    void compute_block(size_t i, size_t b, DenseScratch& s, RankField& field) const {
        kernel_.compute(i, plan_.first_source(b), plan_.end_source(b), s, field);
    }

    // Report the sources of block b done.
    void block_done(size_t b) { poller_.done(plan_.end_source(b) - plan_.first_source(b)); }

    // Add the values of `from` to to_re, to_im (to_im unused for a real batch).
    void add_field(const RankField& from, double* to_re, double* to_im) const {
        for (size_t q = 0; q < n_values_; ++q) to_re[q] += from.re[q];
        if (complex_) {
            for (size_t q = 0; q < n_values_; ++q) to_im[q] += from.im[q];
        }
    }

    // Set the field series of field point i from the totals re_all, im_all
    // laid out as a RankField (im_all null for a real batch): straight into
    // the result's slots once they exist and the ranks are in term order,
    // otherwise into B_fields.
    void store_point(size_t i, const double* re_all, const double* im_all) {
        makers_[i] = static_cast<uint16_t>(omp_get_thread_num());
        const size_t ranks = box_.ranks();
        for (size_t k = 0; k < 3; ++k) {
            const double* re = re_all + k * ranks;
            const double* im = im_all != nullptr ? im_all + k * ranks : nullptr;
            pack_.store(B_fields_, 3 * i + k, box_,
                        [&](size_t r) { return complex_t(re[r], im != nullptr ? im[r] : 0.0); });
        }
    }

    const DenseKernel& kernel_;
    const ItemPlan& plan_;
    const DegreeBox& box_;
    size_t positions_;
    bool complex_;
    Poller& poller_;
    std::vector<OwnedSeries>& B_fields_;
    FieldPack& pack_;
    size_t n_values_;
    std::vector<std::unique_ptr<DenseScratch>> scratch_;
    // The running total of the field point in hand, laid out as a RankField,
    // for the adding (items of blocks); and for whole points, per thread, the
    // point's total and the sum of the block in hand.
    struct PointScratch {
        RankField total, block;
    };
    ScratchVector<double> total_re_, total_im_;
    std::vector<PointScratch> point_scratch_;
    std::vector<uint16_t> makers_;
};

// The closing step of the items: the fields packed by the team that made
// them, each thread the field points whose series it made (where they are
// not in their slots already), so that the copies read from the thread's own
// cache, the series are freed by the thread that allocated them (a free on
// another thread would hand its memory to that thread's next requests), and
// the first writes of fresh pages (a page fault each) spread over the threads
// instead of following the parallel loop on one. Each thread frees its
// scratch there too: freed after the loop on the calling thread, from the
// other threads' caches, it took 50 to 110 us of a 256-point map on 8.
struct PackOnTeam {
    std::vector<OwnedSeries>& B_fields;
    FieldPack& pack;
    const CopiedBatch& batch;
    DenseItems& work;

    void prepare() {
        pack.prepare(B_fields, static_cast<int32_t>(batch.fp.size() / 3), batch.dimension,
                     truncated_kernel_name);
    }
    void part(int k, int n) {
        work.release_scratch(k);
        const std::vector<uint16_t>& makers = work.makers();
        for (size_t i = 0; i < makers.size(); ++i) {
            if (makers[i] % n == k) pack.copy(B_fields, 3 * i, 3 * i + 3);
        }
    }
};

}  // namespace

void run_dense(const CopiedBatch& batch, const DegreeBox& box, bool complex, Poller& poller,
               std::vector<OwnedSeries>& B_fields, FieldPack& pack) {
    TermLists terms[3];
    batch_term_lists(batch, box, poller, terms);
    const LeadGroups lead_groups(box);
    const DenseKernel kernel(lead_groups, complex, terms);
    const size_t n_sources = batch.sp.size() / 3, n_points = batch.fp.size() / 3;
    const int threads = threads_for(static_cast<double>(n_sources) * static_cast<double>(n_points) *
                                    dense_pair_seconds(box.ranks(), complex));
    const ItemPlan plan = plan_items(n_points, n_sources, threads);
    require_dense_memory(batch, box, complex, threads);

    DenseItems work(kernel, plan, box, lead_groups.positions(), complex, threads, poller, B_fields,
                    pack);
    bool reserved = false;
    OrderedReduction<RankField> items(plan.n_items,
                                      window_for(sizeof(double) * work.field_doubles(), threads));
    items.run(
        [&](uint64_t m, RankField& field) {
            // The result's arrays made by thread 0 beside the others' first
            // items (FieldPack::reserve): every series has at most `ranks`
            // terms, and the points stored after it go straight to their
            // slots.
            if (omp_get_thread_num() == 0 && !reserved) {
                reserved = true;
                pack.reserve(B_fields.size(), box.ranks(), batch.dimension);
            }
            KernelStopHook hook(poller, items.failed());
            const ScopedStopHook on_this_thread(&hook);
            work.compute(m, field);
        },
        [&](uint64_t m, RankField& field) { work.add(m, field); },
        [](const RankField&) { return size_t{0}; }, threads,
        PackOnTeam{B_fields, pack, batch, work});
}
