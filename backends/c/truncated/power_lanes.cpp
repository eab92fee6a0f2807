// The lane loops of the power recurrence, of the sums over lanes and of the
// lanes' products with and quotients by short series, one copy per vector
// unit (product/vector_unit.h).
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

// y += c x (Sign 1) or y -= c x (Sign -1) on all lanes, in vectors of type
// Lane.
template <class Lane, int Sign>
ZEL_INLINE void lanes_madd(const double* c, const double* x, double* y) {
    constexpr size_t width = sizeof(Lane) / sizeof(double), parts = power_lanes / width;
    for (size_t part = 0; part < parts; ++part) {
        Lane vc, vx, vy;
        std::memcpy(&vc, c + part * width, sizeof(Lane));
        std::memcpy(&vx, x + part * width, sizeof(Lane));
        std::memcpy(&vy, y + part * width, sizeof(Lane));
        if (Sign > 0) {
            vy += vc * vx;
        } else {
            vy -= vc * vx;
        }
        std::memcpy(y + part * width, &vy, sizeof(Lane));
    }
}

// y /= d on all lanes, in vectors of type Lane.
template <class Lane>
ZEL_INLINE void lanes_divide(const double* d, double* y) {
    constexpr size_t width = sizeof(Lane) / sizeof(double), parts = power_lanes / width;
    for (size_t part = 0; part < parts; ++part) {
        Lane vd, vy;
        std::memcpy(&vd, d + part * width, sizeof(Lane));
        std::memcpy(&vy, y + part * width, sizeof(Lane));
        vy /= vd;
        std::memcpy(y + part * width, &vy, sizeof(Lane));
    }
}

// The products of push_lanes_on.
template <class Lane>
ZEL_INLINE void push_lanes_body(const LanePositions& layout, const BoxTerm* v, const double* coeffs,
                                size_t n_v, const double* x, double* out) {
    constexpr size_t L = power_lanes;
    const int order = layout.groups.order();
    for (size_t t = 0; t < n_v; ++t) {
        const double* c = coeffs + t * L;
        const uint32_t shift = v[t].slot;
        const int top = order - v[t].degree;
        if (top < 0) continue;
        const size_t end = layout.degree_begin[static_cast<size_t>(top) + 1];
        for (size_t k = 0; k < end; ++k) {
            const uint32_t q = layout.by_degree[k];
            const size_t to = static_cast<size_t>(layout.position_of_slot[layout.slot[q] + shift]);
            lanes_madd<Lane, 1>(c, x + q * L, out + to * L);
        }
    }
}

// The recurrence of quotient_lanes_on.
template <class Lane>
ZEL_INLINE void quotient_lanes_body(const LanePositions& layout, const double* y0, const BoxTerm* v,
                                    const double* coeffs, size_t n_v, double* h) {
    constexpr size_t L = power_lanes;
    const int order = layout.groups.order();
    for (int n = 0; n <= order; ++n) {
        const size_t first = layout.degree_begin[static_cast<size_t>(n)];
        const size_t last = layout.degree_begin[static_cast<size_t>(n) + 1];
        for (size_t k = first; k < last; ++k)
            lanes_divide<Lane>(y0, h + size_t{layout.by_degree[k]} * L);
        for (size_t t = 0; t < n_v; ++t) {
            if (n + v[t].degree > order) continue;
            const double* c = coeffs + t * L;
            const uint32_t shift = v[t].slot;
            for (size_t k = first; k < last; ++k) {
                const uint32_t q = layout.by_degree[k];
                const size_t to =
                    static_cast<size_t>(layout.position_of_slot[layout.slot[q] + shift]);
                lanes_madd<Lane, -1>(c, h + size_t{q} * L, h + to * L);
            }
        }
    }
}

// The recurrence of dense_quotient_lanes_on, the lanes in vectors of type
// Lane (the unit's own width). The products of a position are summed in four
// chains (pair k into chain k mod 4), added as (s0 + s1) + (s2 + s3), so that
// the additions overlap; the order is the same on every unit.
template <class Lane>
ZEL_INLINE void dense_quotient_lanes_body(const LanePositions& layout, const double* y, double* h) {
    constexpr size_t L = power_lanes, width = sizeof(Lane) / sizeof(double), parts = L / width;
    const double* y0 = y + static_cast<size_t>(layout.position_of_slot[0]) * L;
    const size_t n = layout.by_degree.size();
    for (size_t k = 0; k < n; ++k) {
        double* out = h + size_t{layout.by_degree[k]} * L;
        Lane sum[4][parts];
        for (auto& chain : sum) {
            for (Lane& x : chain) x = Lane{};
        }
        const auto* pairs = layout.divisor_pairs.data() + layout.pair_begin[k];
        const size_t count = layout.pair_begin[k + 1] - layout.pair_begin[k];
        size_t t = 0;
        for (; t + 4 <= count; t += 4) {
            for (size_t chain = 0; chain < 4; ++chain) {
                const double* yr = y + size_t{pairs[t + chain][0]} * L;
                const double* hs = h + size_t{pairs[t + chain][1]} * L;
                for (size_t part = 0; part < parts; ++part) {
                    Lane a, b;
                    std::memcpy(&a, yr + part * width, sizeof(Lane));
                    std::memcpy(&b, hs + part * width, sizeof(Lane));
                    sum[chain][part] += a * b;
                }
            }
        }
        for (size_t chain = 0; t < count; ++t, ++chain) {
            const double* yr = y + size_t{pairs[t][0]} * L;
            const double* hs = h + size_t{pairs[t][1]} * L;
            for (size_t part = 0; part < parts; ++part) {
                Lane a, b;
                std::memcpy(&a, yr + part * width, sizeof(Lane));
                std::memcpy(&b, hs + part * width, sizeof(Lane));
                sum[chain][part] += a * b;
            }
        }
        for (size_t part = 0; part < parts; ++part) {
            Lane x, d;
            std::memcpy(&x, out + part * width, sizeof(Lane));
            std::memcpy(&d, y0 + part * width, sizeof(Lane));
            x -= (sum[0][part] + sum[1][part]) + (sum[2][part] + sum[3][part]);
            x /= d;
            std::memcpy(out + part * width, &x, sizeof(Lane));
        }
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

#define ZEL_SHORT_LANES(unit, attributes, lane)                                               \
    attributes void push_lanes_##unit(const LanePositions& layout, const BoxTerm* v,          \
                                      const double* coeffs, size_t n_v, const double* x,      \
                                      double* out) {                                          \
        push_lanes_body<lane>(layout, v, coeffs, n_v, x, out);                                \
    }                                                                                         \
    attributes void quotient_lanes_##unit(const LanePositions& layout, const double* y0,      \
                                          const BoxTerm* v, const double* coeffs, size_t n_v, \
                                          double* h) {                                        \
        quotient_lanes_body<lane>(layout, y0, v, coeffs, n_v, h);                             \
    }                                                                                         \
    attributes void dense_quotient_lanes_##unit(const LanePositions& layout, const double* y, \
                                                double* h) {                                  \
        dense_quotient_lanes_body<lane>(layout, y, h);                                        \
    }

ZEL_FOR_EACH_UNIT(ZEL_POWER_LANES)
ZEL_FOR_EACH_UNIT(ZEL_LANE_SUMS)
ZEL_FOR_EACH_UNIT(ZEL_SHORT_LANES)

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

LanePositions::LanePositions(const LeadGroups& g)
    : groups(g), position_of_slot(g.box().slots(), -1) {
    const DegreeBox& box = g.box();
    const size_t n = g.positions();
    slot.resize(n);
    std::vector<int> degree(n);
    for (size_t r = 0; r < box.ranks(); ++r) {
        const uint32_t p = g.position_of_rank(r);
        const int32_t* row = box.row_of_rank(r);
        int sum = 0;
        for (int k = 0; k < box.dimension(); ++k) sum += row[k];
        degree[p] = sum;
    }
    for (size_t p = 0; p < n; ++p) {
        slot[p] = g.slot_of_position(p);
        position_of_slot[slot[p]] = static_cast<int32_t>(p);
    }
    const size_t top = static_cast<size_t>(g.order()) + 1;
    degree_begin.assign(top + 1, 0);
    for (size_t p = 0; p < n; ++p) ++degree_begin[static_cast<size_t>(degree[p]) + 1];
    for (size_t k = 0; k < top; ++k) degree_begin[k + 1] += degree_begin[k];
    by_degree.resize(n);
    std::vector<size_t> next(degree_begin.begin(), degree_begin.end() - 1);
    for (size_t p = 0; p < n; ++p)
        by_degree[next[static_cast<size_t>(degree[p])]++] = static_cast<uint32_t>(p);

    // The factor pairs of every position: its rows r <= q by a mixed-radix
    // count over the exponents, counted first against the limit.
    const size_t d = static_cast<size_t>(box.dimension());
    std::vector<const int32_t*> row_of(n);
    for (size_t r = 0; r < box.ranks(); ++r) row_of[g.position_of_rank(r)] = box.row_of_rank(r);
    size_t total = 0;
    for (size_t p = 0; p < n && total <= max_divisor_pairs; ++p) {
        size_t count = 1;
        for (size_t k = 0; k < d; ++k) count *= static_cast<size_t>(row_of[p][k]) + 1;
        total += count - 1;
    }
    if (total > max_divisor_pairs) return;
    pair_begin.reserve(n + 1);
    divisor_pairs.reserve(total);
    pair_begin.push_back(0);
    std::vector<int32_t> f(d);
    for (size_t k = 0; k < n; ++k) {
        const int32_t* e = row_of[by_degree[k]];
        std::fill(f.begin(), f.end(), 0);
        while (true) {
            // Next f <= e (the last variable fastest), skipping f = 0.
            size_t v = d;
            while (v > 0 && f[v - 1] == e[v - 1]) f[--v] = 0;
            if (v == 0) break;
            ++f[v - 1];
            size_t r_slot = 0;
            for (size_t u = 0; u < d; ++u) r_slot += static_cast<size_t>(f[u]) * box.stride(u);
            const uint32_t q_slot = slot[by_degree[k]];
            divisor_pairs.push_back({static_cast<uint32_t>(position_of_slot[r_slot]),
                                     static_cast<uint32_t>(position_of_slot[q_slot - r_slot])});
        }
        pair_begin.push_back(static_cast<uint32_t>(divisor_pairs.size()));
    }
}

void push_lanes_on(VectorUnit unit, const LanePositions& layout, const BoxTerm* v,
                   const double* coeffs, size_t n_v, const double* x, double* out) {
    ZEL_UNIT_COPY(unit, push_lanes)(layout, v, coeffs, n_v, x, out);
}

void quotient_lanes_on(VectorUnit unit, const LanePositions& layout, const double* y0,
                       const BoxTerm* v, const double* coeffs, size_t n_v, double* h) {
    ZEL_UNIT_COPY(unit, quotient_lanes)(layout, y0, v, coeffs, n_v, h);
}

void dense_quotient_lanes_on(VectorUnit unit, const LanePositions& layout, const double* y,
                             double* h) {
    ZEL_UNIT_COPY(unit, dense_quotient_lanes)(layout, y, h);
}
