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

// One thread's arrays for the dense path: box arrays (g, the accumulators) and
// arrays in the positions of the box's LeadGroups (the powers of an item's
// sources, and the sums G and H of constant sources).
struct DenseScratch {
    std::vector<double> g_re, g_im;
    std::array<std::vector<double>, 3> acc_re, acc_im;
    TermCollector collector;
    LeadMoves moves;
    std::vector<BoxTerm> r[3], u, v, cross[3], minus;
    std::vector<double> powers_re, powers_im;  // chunk rows of positions
    size_t chunk;
    // The powers of a chunk side by side (power_lanes.h), while they fit.
    bool lanes;
    std::vector<BoxTerm> v_of[sources_per_item];
    complex_t g0_of[power_lanes];
    std::vector<complex_t> lane_coeffs;
    std::vector<double> lanes_re, lanes_im;
    std::vector<double> sums_re, sums_im;  // 8 per position: G_0 H_0 G_1 H_1 G_2 H_2
    std::array<std::vector<double>, 3> G_re, G_im, H_re, H_im;

    DenseScratch(size_t slots, size_t positions, bool complex)
        : g_re(slots), g_im(complex ? slots : 0), collector(slots) {
        const size_t c = complex ? 1 : 0;
        chunk = std::max<size_t>(1, std::min(sources_per_item, item_power_doubles / positions));
        powers_re.resize(chunk * positions);
        powers_im.resize(c * chunk * positions);
        lanes = chunk == sources_per_item && sources_per_item <= power_lanes;
        if (lanes) {
            lanes_re.resize(power_lanes * positions);
            lanes_im.resize(c * power_lanes * positions);
            sums_re.resize(8 * positions);
            sums_im.resize(c * 8 * positions);
        }
        for (int k = 0; k < 3; ++k) {
            acc_re[k].resize(slots);
            acc_im[k].resize(c * slots);
            G_re[k].resize(positions);
            G_im[k].resize(c * positions);
            H_re[k].resize(positions);
            H_im[k].resize(c * positions);
        }
    }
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
    std::unique_ptr<double[]> re, im;

    // Make the arrays for a box of `ranks` ranks.
    void make(size_t ranks, bool complex) {
        re.reset(new double[3 * ranks]);
        im.reset(complex ? new double[3 * ranks] : nullptr);
    }
};

// The dense path over the batch's term lists (sp, dl, fp: one list per record,
// sorted by slot).
class DenseKernel {
public:
    DenseKernel(const LeadGroups& groups, bool complex, const TermLists terms[3])
        : groups_(groups),
          box_(groups.box()),
          complex_(complex),
          sp_(terms[0]),
          dl_(terms[1]),
          fp_(terms[2]) {
        auto constant = [](TermSpan t) { return t.empty() || (t.size() == 1 && t[0].slot == 0); };
        for (size_t j = 0; j < sp_.size() / 3; ++j) {
            bool c = true;
            for (int k = 0; k < 3; ++k)
                c = c && constant(sp_[3 * j + k]) && constant(dl_[3 * j + k]);
            constant_source_.push_back(c);
        }
    }

    // Set `field` to the sum over sources [first, end) of the fields at field
    // point i, using the calling thread's scratch.
    void compute(size_t i, size_t first, size_t end, DenseScratch& s, RankField& field) const {
        bool constant = true;
        for (size_t j = first; j < end; ++j) constant = constant && constant_source_[j];
        if (constant) {
            if (complex_) {
                constant_sources<true>(i, first, end, s, field);
            } else {
                constant_sources<false>(i, first, end, s, field);
            }
            return;
        }
        clear_accumulators(s);
        for (size_t j = first; j < end; ++j) {
            poll_stop();
            if (complex_) {
                add_pair<true>(i, j, s);
            } else {
                add_pair<false>(i, j, s);
            }
        }
        const size_t ranks = box_.ranks();
        field.make(ranks, complex_);
        for (int k = 0; k < 3; ++k) {
            double* re = field.re.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) re[r] = s.acc_re[k][box_.slot_of_rank(r)];
            if (!complex_) continue;
            double* im = field.im.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) im[r] = s.acc_im[k][box_.slot_of_rank(r)];
        }
    }

private:
    // Set the three box accumulators to zero at every row.
    void clear_accumulators(DenseScratch& s) const {
        const size_t extent = box_.run_extent();
        for (const BoxRun& run : box_.runs()) {
            const size_t n =
                std::min(extent, static_cast<size_t>(box_.order() - run.lead_degree) + 1);
            for (int k = 0; k < 3; ++k) {
                std::fill_n(s.acc_re[k].data() + run.base, n, 0.0);
                if (complex_) std::fill_n(s.acc_im[k].data() + run.base, n, 0.0);
            }
        }
    }

    // Copy x (in positions) into the box arrays at the slots of its rows.
    template <bool Complex>
    void to_box(const double* xr, const double* xi, double* box_re, double* box_im) const {
        for (size_t p = 0; p < groups_.positions(); ++p) {
            const uint32_t slot = groups_.slot_of_position(p);
            box_re[slot] = xr[p];
            if (Complex) box_im[slot] = xi[p];
        }
    }

    // Return the constant term of a term list without other terms.
    static complex_t constant_of(TermSpan t) {
        return t.empty() ? complex_t(0.0, 0.0) : t[0].coeff;
    }

    // The item of field point i and the sources [first, end), every one with
    // constant position s_j and dl vector dl_j. With g_j = |r_j|^-3,
    //   sum_j dl_j x (fp - s_j) g_j = G x fp - H,
    //   G = sum_j g_j dl_j,  H = sum_j g_j (dl_j x s_j),
    // so each pair adds g_j times six numbers into G and H (the powers of a
    // chunk of sources at once), and the products with the field point's
    // series are made once per item.
    template <bool Complex>
    void constant_sources(size_t i, size_t first, size_t end, DenseScratch& s,
                          RankField& field) const {
        const size_t n = groups_.positions();
        double* G_H_re[6];
        double* G_H_im[6];
        for (int k = 0; k < 3; ++k) {
            G_H_re[2 * k] = s.G_re[k].data();
            G_H_re[2 * k + 1] = s.H_re[k].data();
            G_H_im[2 * k] = s.G_im[k].data();
            G_H_im[2 * k + 1] = s.H_im[k].data();
        }
        // G and H are set from the lanes when the first chunk takes them,
        // otherwise zeroed before the first sums are added.
        bool sums_set = false;
        auto zero_sums = [&] {
            for (size_t k = 0; k < 6; ++k) {
                std::fill_n(G_H_re[k], n, 0.0);
                if (Complex) std::fill_n(G_H_im[k], n, 0.0);
            }
            sums_set = true;
        };
        std::array<complex_t, 6> factors[sources_per_item];
        for (size_t chunk_first = first; chunk_first < end; chunk_first += s.chunk) {
            poll_stop();
            const size_t m = std::min(s.chunk, end - chunk_first);
            source_factors(chunk_first, m, factors);
            if (chunk_first == first && chunk_lanes<Complex>(i, chunk_first, m, s)) {
                // The whole item in one chunk: G and H straight from the lanes.
                sums_from_lanes<Complex>(m, factors, s, G_H_re, G_H_im);
                sums_set = true;
                continue;
            }
            if (!sums_set) zero_sums();
            for (size_t c = 0; c < m; ++c) {
                pair_power<Complex>(i, chunk_first + c, s, s.powers_re.data() + c * n,
                                    Complex ? s.powers_im.data() + c * n : nullptr);
            }
            add_weighted_sums<Complex>(s.powers_re.data(), s.powers_im.data(), n, m, factors, n,
                                       G_H_re, G_H_im);
        }
        if (!sums_set) zero_sums();
        cross_with_field_point<Complex>(i, s);
        read_out_minus_H<Complex>(s, field);
    }

    // Set factors[c] to the six numbers of source first + c (c < m) that its
    // g_j multiplies: mu_0_4pi dl_k and the components of mu_0_4pi dl x s,
    // interleaved (G_0 H_0 G_1 H_1 G_2 H_2).
    void source_factors(size_t first, size_t m, std::array<complex_t, 6>* factors) const {
        for (size_t c = 0; c < m; ++c) {
            const size_t j = first + c;
            complex_t dl[3], sp[3];
            for (int k = 0; k < 3; ++k) {
                dl[k] = mu_0_4pi * constant_of(dl_[3 * j + k]);
                sp[k] = constant_of(sp_[3 * j + k]);
            }
            for (size_t k = 0; k < 3; ++k) {
                const int a = (k + 1) % 3, b = (k + 2) % 3;
                factors[c][2 * k] = dl[k];
                factors[c][2 * k + 1] = times(dl[a], sp[b]) - times(dl[b], sp[a]);
            }
        }
    }

    // Set G and H (G_H_re, G_H_im, in positions) to the sums over the m lanes
    // of s.lanes weighted by `factors`.
    template <bool Complex>
    void sums_from_lanes(size_t m, const std::array<complex_t, 6>* factors, DenseScratch& s,
                         double* const* G_H_re, double* const* G_H_im) const {
        const size_t n = groups_.positions();
        complex_t weights[power_lanes * 8];
        for (size_t c = 0; c < m; ++c) {
            for (size_t k = 0; k < 8; ++k) {
                weights[c * 8 + k] = k < 6 ? factors[c][k] : complex_t(0.0, 0.0);
            }
        }
        lane_sums_on(unit_, Complex, n, s.lanes_re.data(), s.lanes_im.data(), m, weights,
                     s.sums_re.data(), s.sums_im.data());
        for (size_t k = 0; k < 6; ++k) {
            double* to_re = G_H_re[k];
            for (size_t q = 0; q < n; ++q) to_re[q] = s.sums_re[q * 8 + k];
            if (Complex) {
                double* to_im = G_H_im[k];
                for (size_t q = 0; q < n; ++q) to_im[q] = s.sums_im[q * 8 + k];
            }
        }
    }

    // Set the accumulators to G x fp for field point i: G into the box (the g
    // arrays, free now), then component k gets G_a fp_b - G_b fp_a.
    template <bool Complex>
    void cross_with_field_point(size_t i, DenseScratch& s) const {
        const size_t extent = box_.run_extent();
        clear_accumulators(s);
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            for (int side = 0; side < 2; ++side) {
                const int g_component = side == 0 ? a : b;
                const TermSpan fp = fp_[3 * i + (side == 0 ? b : a)];
                to_box<Complex>(s.G_re[g_component].data(), s.G_im[g_component].data(),
                                s.g_re.data(), s.g_im.data());
                s.minus.assign(fp.begin(), fp.end());
                if (side == 1) {
                    for (BoxTerm& t : s.minus) t.coeff = -t.coeff;
                }
                push_runs<Complex>(box_, box_.runs(), extent, s.minus.data(), s.minus.size(),
                                   s.g_re.data(), s.g_im.data(), s.acc_re[k].data(),
                                   Complex ? s.acc_im[k].data() : nullptr);
            }
        }
    }

    // Set `field` to the accumulators minus H, by rank of the box.
    template <bool Complex>
    void read_out_minus_H(const DenseScratch& s, RankField& field) const {
        const size_t ranks = box_.ranks();
        field.make(ranks, Complex);
        for (int k = 0; k < 3; ++k) {
            double* re = field.re.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) {
                re[r] = s.acc_re[k][box_.slot_of_rank(r)] - s.H_re[k][groups_.position_of_rank(r)];
            }
            if (!Complex) continue;
            double* im = field.im.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) {
                im[r] = s.acc_im[k][box_.slot_of_rank(r)] - s.H_im[k][groups_.position_of_rank(r)];
            }
        }
    }

    // Set r (s.r) to field point i - source j, v to the terms of
    // (r . r) / u0 - 1 for the constant term u0 of r . r, and return
    // u0^(-3/2).
    template <bool Complex>
    complex_t pair_terms(size_t i, size_t j, DenseScratch& s, std::vector<BoxTerm>& v) const {
        const int order = box_.order();
        for (int k = 0; k < 3; ++k) subtract_terms(fp_[3 * i + k], sp_[3 * j + k], s.r[k]);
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
    void pair_power(size_t i, size_t j, DenseScratch& s, double* g_re, double* g_im) const {
        const complex_t g0 = pair_terms<Complex>(i, j, s, s.v);
        power_groups<Complex>(groups_, s.moves, g0, s.v.data(), s.v.size(), inverse_cube_power,
                              g_re, g_im);
    }

    // Set s.lanes to the powers of the pairs of field point i and sources
    // first + c, c < m, side by side, and return true; or return false when
    // the scratch has no lanes or the pairs' terms differ in their slots.
    template <bool Complex>
    bool chunk_lanes(size_t i, size_t first, size_t m, DenseScratch& s) const {
        if (!s.lanes || m > power_lanes) return false;
        for (size_t c = 0; c < m; ++c) {
            s.g0_of[c] = pair_terms<Complex>(i, first + c, s, s.v_of[c]);
            const std::vector<BoxTerm>& v = s.v_of[c];
            const bool same = v.size() == s.v_of[0].size() &&
                              std::equal(v.begin(), v.end(), s.v_of[0].begin(),
                                         [](const BoxTerm& x, const BoxTerm& y) {
                                             return x.slot == y.slot && x.degree == y.degree;
                                         });
            if (!same) return false;
        }
        const size_t n_v = s.v_of[0].size();
        s.lane_coeffs.assign(n_v * power_lanes, complex_t(0.0, 0.0));
        for (size_t c = 0; c < m; ++c) {
            for (size_t t = 0; t < n_v; ++t)
                s.lane_coeffs[t * power_lanes + c] = s.v_of[c][t].coeff;
        }
        for (size_t c = m; c < power_lanes; ++c) s.g0_of[c] = complex_t(0.0, 0.0);
        power_lanes_on(unit_, Complex, groups_, s.moves, s.g0_of, s.v_of[0].data(),
                       s.lane_coeffs.data(), n_v, inverse_cube_power, s.lanes_re.data(),
                       s.lanes_im.data());
        return true;
    }

    // Add the field of source j at field point i to the accumulators.
    template <bool Complex>
    void add_pair(size_t i, size_t j, DenseScratch& s) const {
        const int order = box_.order();
        pair_power<Complex>(i, j, s, s.powers_re.data(), s.powers_im.data());
        to_box<Complex>(s.powers_re.data(), s.powers_im.data(), s.g_re.data(), s.g_im.data());

        // mu_0_4pi dl x r, right-handed, then each component against g.
        const TermSpan dl[3] = {dl_[3 * j], dl_[3 * j + 1], dl_[3 * j + 2]};
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            collect_products(dl[a], s.r[b], mu_0_4pi, order, s.collector);
            collect_products(dl[b], s.r[a], -mu_0_4pi, order, s.collector);
            s.collector.take(s.cross[k]);
            push_runs<Complex>(box_, box_.runs(), box_.run_extent(), s.cross[k].data(),
                               s.cross[k].size(), s.g_re.data(), s.g_im.data(), s.acc_re[k].data(),
                               Complex ? s.acc_im[k].data() : nullptr);
        }
    }

    const LeadGroups& groups_;
    const DegreeBox& box_;
    bool complex_;
    VectorUnit unit_ = best_vector_unit();
    const TermLists& sp_;
    const TermLists& dl_;
    const TermLists& fp_;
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

}  // namespace

void run_dense(const CopiedBatch& batch, const DegreeBox& box, bool complex, Poller& poller,
               std::vector<OwnedSeries>& B_fields) {
    TermLists terms[3];
    batch_term_lists(batch, box, poller, terms);
    const LeadGroups lead_groups(box);
    const DenseKernel kernel(lead_groups, complex, terms);
    const size_t n_sources = batch.sp.size() / 3, n_points = batch.fp.size() / 3;
    const int threads = threads_for(static_cast<double>(n_sources) * static_cast<double>(n_points) *
                                    dense_pair_seconds(box.ranks(), complex));
    const ItemPlan plan = plan_items(n_points, n_sources, threads);
    // A thread's scratch: eight arrays of the box's slots at most, the
    // collector's values, the chunk of powers and the item fields it parks.
    const double slot_bytes = (complex ? 8.0 : 5.0) * 8.0 + 17.0;
    const double field_bytes = (complex ? 2.0 : 1.0) * 8.0 * 3.0 * static_cast<double>(box.ranks());
    require_memory(call_bytes(n_points, static_cast<double>(box.ranks()), batch.dimension, threads,
                              slot_bytes * static_cast<double>(box.slots()) +
                                  8.0 * static_cast<double>(item_power_doubles) * 2.0 +
                                  (4.0 + 2.0) * field_bytes),
                   truncated_kernel_name);

    std::vector<std::unique_ptr<DenseScratch>> scratch(static_cast<size_t>(threads));
    // The running total of the field point in hand, laid out as a RankField:
    // one for the adding (items of blocks), one per thread (whole points).
    const size_t ranks = box.ranks(), n_values = 3 * ranks;
    std::vector<double> total_re(n_values, 0.0), total_im(complex ? n_values : 0, 0.0);
    std::vector<RankField> point_totals(plan.by_point ? scratch.size() : 0);
    // Set B_fields of field point i from the totals re, im (im null for a real batch).
    auto store = [&](size_t i, const double* re_all, const double* im_all) {
        for (size_t k = 0; k < 3; ++k) {
            const double* re = re_all + k * ranks;
            const double* im = im_all != nullptr ? im_all + k * ranks : nullptr;
            B_fields[3 * i + k].reset(series_from_rank_values(
                box, [&](size_t r) { return complex_t(re[r], im != nullptr ? im[r] : 0.0); }));
        }
    };
    OrderedReduction<RankField> items(
        plan.n_items, window_for((complex ? 2 : 1) * sizeof(double) * n_values, threads));
    items.run(
        [&](uint64_t m, RankField& field) {
            KernelStopHook hook(poller, items.failed());
            const ScopedStopHook on_this_thread(&hook);
            const size_t thread = static_cast<size_t>(omp_get_thread_num());
            std::unique_ptr<DenseScratch>& s = scratch[thread];
            if (!s) s.reset(new DenseScratch(box.slots(), lead_groups.positions(), complex));
            const size_t i = plan.field_point(m);
            if (!plan.by_point) {
                const size_t b = plan.first_block(m);
                kernel.compute(i, plan.first_source(b), plan.end_source(b), *s, field);
                poller.done(plan.end_source(b) - plan.first_source(b));
                return;
            }
            // A whole point: its blocks' sums added from zero in block order.
            RankField& block = point_totals[thread];
            field.make(ranks, complex);
            std::fill(field.re.get(), field.re.get() + n_values, 0.0);
            if (complex) std::fill(field.im.get(), field.im.get() + n_values, 0.0);
            for (size_t b = 0; b < plan.blocks_per_point; ++b) {
                kernel.compute(i, plan.first_source(b), plan.end_source(b), *s, block);
                for (size_t q = 0; q < n_values; ++q) field.re[q] += block.re[q];
                if (complex) {
                    for (size_t q = 0; q < n_values; ++q) field.im[q] += block.im[q];
                }
                poller.done(plan.end_source(b) - plan.first_source(b));
            }
        },
        [&](uint64_t m, RankField& field) {
            const size_t i = plan.field_point(m);
            if (plan.by_point) {
                store(i, field.re.get(), complex ? field.im.get() : nullptr);
                return;
            }
            for (size_t q = 0; q < n_values; ++q) total_re[q] += field.re[q];
            if (complex) {
                for (size_t q = 0; q < n_values; ++q) total_im[q] += field.im[q];
            }
            if (!plan.last_of_point(m)) return;
            store(i, total_re.data(), complex ? total_im.data() : nullptr);
            std::fill(total_re.begin(), total_re.end(), 0.0);
            std::fill(total_im.begin(), total_im.end(), 0.0);
        },
        threads);
}
