// The lane loops of the power recurrence and of the sums over lanes, one
// copy per vector unit (product/vector_unit.h).
#include "truncated/power_lanes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "truncated/dense_ops.h"

namespace {

// Add w[l] * x[l] to y[l] for every lane.
template <bool Complex>
ZEL_INLINE void lane_madd(const double* __restrict wr, const double* __restrict wi,
                          const double* __restrict xr, const double* __restrict xi,
                          double* __restrict yr, double* __restrict yi) {
    for (size_t l = 0; l < power_lanes; ++l) {
        if (!Complex) {
            yr[l] += wr[l] * xr[l];
        } else {
            yr[l] += wr[l] * xr[l] - wi[l] * xi[l];
            yi[l] += wr[l] * xi[l] + wi[l] * xr[l];
        }
    }
}

// The recurrence of power_groups, every multiply-add on all lanes.
template <bool Complex>
ZEL_INLINE void power_lanes_body(const LeadGroups& groups, LeadMoves& moves, const complex_t* g0,
                                 const BoxTerm* v, const complex_t* coeffs, size_t n_v, double p,
                                 double* g_re, double* g_im) {
    constexpr size_t L = power_lanes;
    const DegreeBox& box = groups.box();
    const int order = box.order();
    const size_t n_weights = static_cast<size_t>(order) + 1;
    std::fill_n(g_re, groups.positions() * L, 0.0);
    if (Complex) std::fill_n(g_im, groups.positions() * L, 0.0);
    for (size_t l = 0; l < L; ++l) {
        g_re[l] = g0[l].real();
        if (Complex) g_im[l] = g0[l].imag();
    }

    // weights[(t * (order + 1) + n) * L + l]: the factor of x_t g_{n - deg t}
    // in g_n for lane l.
    int max_degree = 1;
    for (size_t t = 0; t < n_v; ++t) max_degree = std::max(max_degree, v[t].degree);
    const double* factors = recurrence_factors(p, order, max_degree);
    thread_local std::vector<double> w_re, w_im;
    w_re.assign(n_v * n_weights * L, 0.0);
    w_im.assign(Complex ? n_v * n_weights * L : 0, 0.0);
    for (size_t t = 0; t < n_v; ++t) {
        const int m = v[t].degree;
        const double* f = factors + static_cast<size_t>(m) * n_weights;
        for (int n = m; n <= order; ++n) {
            const size_t at = (t * n_weights + static_cast<size_t>(n)) * L;
            for (size_t l = 0; l < L; ++l) {
                w_re[at + l] = f[n] * coeffs[t * L + l].real();
                if (Complex) w_im[at + l] = f[n] * coeffs[t * L + l].imag();
            }
        }
    }
    thread_local std::vector<size_t> along;
    thread_local std::vector<AcrossTerm> across;
    split_terms(groups, moves, v, n_v, along, across);
    const double* wr_all = w_re.data();
    const double* wi_all = Complex ? w_im.data() : nullptr;

    for (int lead = 0; lead <= order; ++lead) {
        const LeadGroup& group = groups.group(lead);
        const size_t width = group.width;
        if (width == 0) continue;
        double* base_re = g_re + group.offset * L;
        double* base_im = Complex ? g_im + group.offset * L : nullptr;
        for (size_t q = lead == 0 ? 1 : 0; q < group.length; ++q) {
            const size_t n = static_cast<size_t>(lead) + q;
            for (size_t t : along) {
                const size_t shift = v[t].slot;
                if (shift > q) continue;
                const size_t w = (t * n_weights + n) * L;
                const size_t from = (q - shift) * width * L, to = q * width * L;
                for (size_t i = 0; i < width * L; i += L) {
                    lane_madd<Complex>(wr_all + w, Complex ? wi_all + w : nullptr,
                                       base_re + from + i, Complex ? base_im + from + i : nullptr,
                                       base_re + to + i, Complex ? base_im + to + i : nullptr);
                }
            }
        }
        for (const AcrossTerm& a : across) {
            AcrossMove move;
            if (!across_move(groups, a, lead, group.length, move)) continue;
            const LeadGroup& to = *move.to;
            const size_t target = static_cast<size_t>(move.target);
            const size_t shift = static_cast<size_t>(a.shift), rows = move.rows;
            const RunSegment *first = move.first, *last = move.last;
            double* to_re = g_re + to.offset * L;
            double* to_im = Complex ? g_im + to.offset * L : nullptr;
            for (size_t q = 0; q < rows; ++q) {
                const size_t w = (a.term * n_weights + target + shift + q) * L;
                const size_t from_row = q * width, to_row = (q + shift) * to.width;
                for (const RunSegment* s = first; s != last; ++s) {
                    for (size_t i = 0; i < s->count; ++i) {
                        const size_t x = (from_row + s->from + i) * L;
                        const size_t y = (to_row + s->to + i) * L;
                        lane_madd<Complex>(wr_all + w, Complex ? wi_all + w : nullptr, base_re + x,
                                           Complex ? base_im + x : nullptr, to_re + y,
                                           Complex ? to_im + y : nullptr);
                    }
                }
            }
        }
    }
}

// The sums of lane_sums_on for positions p0 .. p0 + Block, side by side
// (independent chains of additions), the eight weights in vectors of type
// Lane (the unit's own width): weights h * lanes .. (h + 1) * lanes in
// y[b * parts + h], parts = 8 / lanes.
template <class Lane, bool Complex, size_t Block>
ZEL_INLINE void lane_sums_block(size_t p0, const double* __restrict x_re,
                                const double* __restrict x_im, size_t m, const Lane* cr,
                                const Lane* ci, double* __restrict out_re,
                                double* __restrict out_im) {
    constexpr size_t lanes = sizeof(Lane) / sizeof(double), parts = 8 / lanes;
    Lane yr[Block * parts], yi[Block * parts];
    for (size_t k = 0; k < Block * parts; ++k) yr[k] = yi[k] = Lane{};
    for (size_t j = 0; j < m; ++j) {
        for (size_t b = 0; b < Block; ++b) {
            const double gr = x_re[(p0 + b) * power_lanes + j];
            const double gi = Complex ? x_im[(p0 + b) * power_lanes + j] : 0.0;
            for (size_t h = 0; h < parts; ++h) {
                const Lane c_re = cr[j * parts + h], c_im = ci[j * parts + h];
                if (!Complex) {
                    yr[b * parts + h] += c_re * gr;
                } else {
                    yr[b * parts + h] += c_re * gr - c_im * gi;
                    yi[b * parts + h] += c_re * gi + c_im * gr;
                }
            }
        }
    }
    for (size_t b = 0; b < Block; ++b) {
        for (size_t h = 0; h < parts; ++h) {
            std::memcpy(out_re + (p0 + b) * 8 + h * lanes, &yr[b * parts + h], sizeof(Lane));
            if (Complex) {
                std::memcpy(out_im + (p0 + b) * 8 + h * lanes, &yi[b * parts + h], sizeof(Lane));
            }
        }
    }
}

// The sums of lane_sums_on.
template <class Lane, bool Complex>
ZEL_INLINE void lane_sums_body(size_t positions, const double* __restrict x_re,
                               const double* __restrict x_im, size_t m, const complex_t* c,
                               double* __restrict out_re, double* __restrict out_im) {
    constexpr size_t lanes = sizeof(Lane) / sizeof(double), parts = 8 / lanes;
    Lane cr[power_lanes * parts], ci[power_lanes * parts];
    for (size_t j = 0; j < m; ++j) {
        for (size_t k = 0; k < 8; ++k) {
            cr[j * parts + k / lanes][k % lanes] = c[j * 8 + k].real();
            ci[j * parts + k / lanes][k % lanes] = c[j * 8 + k].imag();
        }
    }
    constexpr size_t block = 4;
    size_t p0 = 0;
    for (; p0 + block <= positions; p0 += block) {
        lane_sums_block<Lane, Complex, block>(p0, x_re, x_im, m, cr, ci, out_re, out_im);
    }
    for (; p0 < positions; ++p0) {
        lane_sums_block<Lane, Complex, 1>(p0, x_re, x_im, m, cr, ci, out_re, out_im);
    }
}

// One function per unit and coefficient kind, the body inlined into each.
#define ZEL_POWER_LANES(unit, attributes, lane)                                            \
    attributes void power_lanes_real_##unit(                                               \
        const LeadGroups& groups, LeadMoves& moves, const complex_t* g0, const BoxTerm* v, \
        const complex_t* coeffs, size_t n_v, double p, double* g_re, double* g_im) {       \
        power_lanes_body<false>(groups, moves, g0, v, coeffs, n_v, p, g_re, g_im);         \
    }                                                                                      \
    attributes void power_lanes_complex_##unit(                                            \
        const LeadGroups& groups, LeadMoves& moves, const complex_t* g0, const BoxTerm* v, \
        const complex_t* coeffs, size_t n_v, double p, double* g_re, double* g_im) {       \
        power_lanes_body<true>(groups, moves, g0, v, coeffs, n_v, p, g_re, g_im);          \
    }

#define ZEL_LANE_SUMS(unit, attributes, lane)                                                  \
    attributes void lane_sums_real_##unit(size_t positions, const double* x_re,                \
                                          const double* x_im, size_t m, const complex_t* c,    \
                                          double* out_re, double* out_im) {                    \
        lane_sums_body<lane, false>(positions, x_re, x_im, m, c, out_re, out_im);              \
    }                                                                                          \
    attributes void lane_sums_complex_##unit(size_t positions, const double* x_re,             \
                                             const double* x_im, size_t m, const complex_t* c, \
                                             double* out_re, double* out_im) {                 \
        lane_sums_body<lane, true>(positions, x_re, x_im, m, c, out_re, out_im);               \
    }

ZEL_FOR_EACH_UNIT(ZEL_POWER_LANES)
ZEL_FOR_EACH_UNIT(ZEL_LANE_SUMS)

}  // namespace

void power_lanes_on(VectorUnit unit, bool complex, const LeadGroups& groups, LeadMoves& moves,
                    const complex_t* g0, const BoxTerm* v, const complex_t* coeffs, size_t n_v,
                    double p, double* g_re, double* g_im) {
    const auto power =
        complex ? ZEL_UNIT_COPY(unit, power_lanes_complex) : ZEL_UNIT_COPY(unit, power_lanes_real);
    power(groups, moves, g0, v, coeffs, n_v, p, g_re, g_im);
}

void lane_sums_on(VectorUnit unit, bool complex, size_t positions, const double* x_re,
                  const double* x_im, size_t m, const complex_t* c, double* out_re,
                  double* out_im) {
    const auto sums =
        complex ? ZEL_UNIT_COPY(unit, lane_sums_complex) : ZEL_UNIT_COPY(unit, lane_sums_real);
    sums(positions, x_re, x_im, m, c, out_re, out_im);
}
