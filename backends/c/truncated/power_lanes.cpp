// The lane loops of the power recurrence, of the sums over lanes and of the
// lanes' quotients by short and dense series, one copy per vector unit
// (product/vector_unit.h).
#include "truncated/power_lanes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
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
    thread_local ScratchVector<double> w_re, w_im;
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
    thread_local ScratchVector<size_t> along;
    thread_local ScratchVector<AcrossTerm> across;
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
template <class Lane, bool Complex, bool Add, size_t Block>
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
            double* to_re = out_re + (p0 + b) * 8 + h * lanes;
            double* to_im = Complex ? out_im + (p0 + b) * 8 + h * lanes : nullptr;
            if (Add) {
                Lane old_re, old_im;
                std::memcpy(&old_re, to_re, sizeof(Lane));
                yr[b * parts + h] = old_re + yr[b * parts + h];
                if (Complex) {
                    std::memcpy(&old_im, to_im, sizeof(Lane));
                    yi[b * parts + h] = old_im + yi[b * parts + h];
                }
            }
            std::memcpy(to_re, &yr[b * parts + h], sizeof(Lane));
            if (Complex) std::memcpy(to_im, &yi[b * parts + h], sizeof(Lane));
        }
    }
}

// The sums of lane_sums_on (added to out when Add).
template <class Lane, bool Complex, bool Add>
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
        lane_sums_block<Lane, Complex, Add, block>(p0, x_re, x_im, m, cr, ci, out_re, out_im);
    }
    for (; p0 < positions; ++p0) {
        lane_sums_block<Lane, Complex, Add, 1>(p0, x_re, x_im, m, cr, ci, out_re, out_im);
    }
}

// acc += y_r h_s on all lanes, in vectors of type Lane.
template <class Lane>
ZEL_INLINE void lanes_accumulate(const double* yr, const double* hs, Lane* acc) {
    constexpr size_t width = sizeof(Lane) / sizeof(double), parts = power_lanes / width;
    for (size_t part = 0; part < parts; ++part) {
        Lane a, b;
        std::memcpy(&a, yr + part * width, sizeof(Lane));
        std::memcpy(&b, hs + part * width, sizeof(Lane));
        acc[part] += a * b;
    }
}

// Set v to the vector of type Lane at p.
template <class Lane>
ZEL_INLINE void load_lane(Lane& v, const double* p) {
    std::memcpy(&v, p, sizeof(Lane));
}

// Step s (phase P = s mod B) of a strip of the dense quotient for one vector
// of lanes: the window w holds H(k) for the rows' factors, row i's at slot
// (i - s) mod B; load the entry of row 0 (H(k0 - s), at h_new) into slot
// (-s) mod B and add y_t w to every row.
template <class Lane, size_t B, size_t P>
ZEL_INLINE void strip_step(const double* y_t, const double* h_new, Lane (&w)[B], Lane (&acc)[B]) {
    load_lane(w[(B - P) % B], h_new);
    Lane x;
    load_lane(x, y_t);
#pragma GCC unroll 8
    for (size_t i = 0; i < B; ++i) acc[i] += x * w[(i + B - P) % B];
}

// Steps first + P, P < B, of a strip below `count`, phases 0 .. B - 1.
// Checked false: all B of them are.
template <class Lane, size_t B, bool Checked, size_t... P>
ZEL_INLINE void strip_steps(size_t first, size_t count, const double* y, ptrdiff_t y_step,
                            const double* h, ptrdiff_t h_step, Lane (&w)[B], Lane (&acc)[B],
                            std::index_sequence<P...>) {
    (void)(((!Checked || first + P < count) &&
            (strip_step<Lane, B, P>(y + static_cast<ptrdiff_t>(first + P) * y_step,
                                    h - static_cast<ptrdiff_t>(first + P) * h_step, w, acc),
             true)) &&
           ...);
}

// The tail of a strip, steps count - 1 + u, 1 <= u < B, for the rows
// i >= u, from y_last (the y of step count - 1) and the window after step
// count - 1, of phase P = (count - 1) mod B: H(k), k < B, in slot
// (k - P) mod B; row i takes H(i - u) at step count - 1 + u.
template <class Lane, size_t B, size_t P>
ZEL_INLINE void strip_tail(const double* y_last, ptrdiff_t y_step, const Lane (&w)[B],
                           Lane (&sum)[B]) {
#pragma GCC unroll 8
    for (size_t u = 1; u < B; ++u) {
        Lane x;
        load_lane(x, y_last + static_cast<ptrdiff_t>(u) * y_step);
#pragma GCC unroll 8
        for (size_t i = u; i < B; ++i) sum[i] += x * w[(i - u + B - P) % B];
    }
}

// strip_tail for the phase `phase` < B, its slots fixed at compile time.
template <class Lane, size_t B, size_t... P>
ZEL_INLINE void strip_tail_at(size_t phase, const double* y_last, ptrdiff_t y_step,
                              const Lane (&w)[B], Lane (&sum)[B], std::index_sequence<P...>) {
    (void)((phase == P && (strip_tail<Lane, B, P>(y_last, y_step, w, sum), true)) || ...);
}

// One block of the dense quotient of B rows (quotient_program's layout),
// starting at `code`, for the lanes of one vector at `lane` (y, h and
// inverse offset by it); returns the code after the block.
template <class Lane, size_t B>
ZEL_INLINE const uint32_t* dense_quotient_block(const uint32_t* code, const double* y,
                                                const Lane& inverse, double* h) {
    constexpr size_t L = power_lanes;
    constexpr auto phases = std::make_index_sequence<B>{};
    const uint32_t* q = code + 1;
    code += 1 + B;
    Lane acc[B];
#pragma GCC unroll 8
    for (Lane& a : acc) a = Lane{};
    const uint32_t n = *code++;
    for (uint32_t e = 0; e < n; ++e, code += 6) {
        const size_t count = code[4];
        const ptrdiff_t y_step = static_cast<ptrdiff_t>(code[1] * L);
        const ptrdiff_t h_step = static_cast<ptrdiff_t>(code[3] * L);
        const double* ys = y + size_t{code[0]} * L;
        const double* hs = h + size_t{code[2]} * L;
        // The strip's sums start from zero and are added to the rows' at its
        // end, so that the chains of additions of successive strips overlap.
        Lane w[B], sum[B];
#pragma GCC unroll 8
        for (size_t i = 0; i < B; ++i) w[i] = sum[i] = Lane{};
#pragma GCC unroll 8
        for (size_t i = 1; i < B; ++i) load_lane(w[i], hs + static_cast<ptrdiff_t>(i) * h_step);
        size_t s = 0;
        for (; s + B <= count; s += B)
            strip_steps<Lane, B, false>(s, count, ys, y_step, hs, h_step, w, sum, phases);
        strip_steps<Lane, B, true>(s, count, ys, y_step, hs, h_step, w, sum, phases);
        if (code[5] != 0) {
            strip_tail_at<Lane, B>((count - 1) % B, ys + static_cast<ptrdiff_t>(count - 1) * y_step,
                                   y_step, w, sum, phases);
        }
#pragma GCC unroll 8
        for (size_t i = 0; i < B; ++i) acc[i] += sum[i];
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < B; ++i) {
        const uint32_t m = *code++;
        for (uint32_t e = 0; e < m; ++e, code += 2) {
            Lane x, f;
            load_lane(x, y + size_t{code[0]} * L);
            load_lane(f, h + size_t{code[1]} * L);
            acc[i] += x * f;
        }
        double* out = h + size_t{q[i]} * L;
        Lane x;
        load_lane(x, out);
        x = (x - acc[i]) * inverse;
        std::memcpy(out, &x, sizeof(Lane));
    }
    return code;
}

// The recurrence of dense_quotient_lanes_on, the lanes in vectors of type
// Lane (the unit's own width): the blocks of the program in order, one pass
// over the program per vector of lanes.
template <class Lane>
ZEL_INLINE void dense_quotient_lanes_body(const LanePositions& layout, const double* y, double* h) {
    static_assert(quotient_block == 8, "the blocks below take 1 to 8 rows");
    constexpr size_t L = power_lanes, width = sizeof(Lane) / sizeof(double);
    const double* y0 = y + static_cast<size_t>(layout.position_of_slot[0]) * L;
    for (size_t lane = 0; lane < L; lane += width) {
        Lane inverse;
        for (size_t l = 0; l < width; ++l) inverse[l] = 1.0 / y0[lane + l];
        const uint32_t* code = layout.quotient_program.data();
        const uint32_t* end = code + layout.quotient_program.size();
        const double* yl = y + lane;
        double* hl = h + lane;
        while (code != end) {
            switch (*code) {
                case 1:
                    code = dense_quotient_block<Lane, 1>(code, yl, inverse, hl);
                    break;
                case 2:
                    code = dense_quotient_block<Lane, 2>(code, yl, inverse, hl);
                    break;
                case 3:
                    code = dense_quotient_block<Lane, 3>(code, yl, inverse, hl);
                    break;
                case 4:
                    code = dense_quotient_block<Lane, 4>(code, yl, inverse, hl);
                    break;
                case 5:
                    code = dense_quotient_block<Lane, 5>(code, yl, inverse, hl);
                    break;
                case 6:
                    code = dense_quotient_block<Lane, 6>(code, yl, inverse, hl);
                    break;
                case 7:
                    code = dense_quotient_block<Lane, 7>(code, yl, inverse, hl);
                    break;
                default:
                    code = dense_quotient_block<Lane, 8>(code, yl, inverse, hl);
                    break;
            }
        }
    }
}

// The factor pairs of ratio_lanes_on for one layout and the slots of its
// short series, in the order the rows sum them: for each position in
// ascending degree, the numerator pairs of each series j in turn (term t,
// position of x_j) and then the denominator pairs (term t of y, position of
// h), each pair as the offsets of its two lane vectors (t * power_lanes and
// position * power_lanes doubles), so that a row's loop over one series
// only loads the two offsets and multiplies and adds. Made once for a
// layout and short series of the same slots (the batches of a call have
// them alike).
struct RatioProgram {
    struct Pair {
        uint32_t from, term;  // both times power_lanes
    };
    uint64_t groups_id = 0;
    size_t n_x = 0;
    std::vector<uint32_t> key;  // n_x, then each a[j]'s count and slots, then y's
    std::vector<Pair> pairs;
    // Per position (by degree), n_x + 1 ends in `pairs`: of the pairs of
    // a[0], ..., a[n_x - 1], then of y's.
    std::vector<uint32_t> ends;

    // Set `key` to the key of a[0 .. n_x) and y.
    static void key_of(const ShortLanes* a, size_t n_x, ShortLanes y, std::vector<uint32_t>& key) {
        if (n_x > 0xffff) throw std::length_error("ratio_lanes_on: too many short series");
        key.assign(1, static_cast<uint32_t>(n_x));
        for (size_t j = 0; j <= n_x; ++j) {
            const ShortLanes& series = j < n_x ? a[j] : y;
            if (series.n > 0xffff)
                throw std::length_error("ratio_lanes_on: a short series is too long");
            key.push_back(static_cast<uint32_t>(series.n));
            for (size_t t = 0; t < series.n; ++t) key.push_back(series.terms[t].slot);
        }
    }

    // Make the pairs for `layout`, a[0 .. n_x) and y, whose key is `wanted`.
    void make(const LanePositions& layout, const ShortLanes* a, size_t n_a, ShortLanes y,
              const std::vector<uint32_t>& wanted) {
        constexpr uint32_t L = power_lanes;
        groups_id = layout.groups.id();
        n_x = n_a;
        key = wanted;
        pairs.clear();
        ends.clear();
        const size_t d = static_cast<size_t>(layout.groups.box().dimension());
        const int32_t* exps = layout.exponents.data();
        auto row_of_slot = [&](uint32_t s) {
            return exps + static_cast<size_t>(layout.position_of_slot[s]) * d;
        };
        auto below = [&](const int32_t* t, const int32_t* q) {
            for (size_t u = 0; u < d; ++u) {
                if (t[u] > q[u]) return false;
            }
            return true;
        };
        for (uint32_t q : layout.by_degree) {
            const int32_t* eq = exps + size_t{q} * d;
            const uint32_t q_slot = layout.slot[q];
            for (size_t j = 0; j <= n_x; ++j) {
                const ShortLanes& series = j < n_x ? a[j] : y;
                for (size_t t = 0; t < series.n; ++t) {
                    const uint32_t s = series.terms[t].slot;
                    if ((j == n_x && s == 0) || !below(row_of_slot(s), eq)) continue;
                    const uint32_t from =
                        static_cast<uint32_t>(layout.position_of_slot[q_slot - s]);
                    pairs.push_back({from * L, static_cast<uint32_t>(t) * L});
                }
                ends.push_back(static_cast<uint32_t>(pairs.size()));
            }
        }
    }
};

// Set v to vector `part` of the lanes at xs read one lane over: lane l is
// xs[l + 1], and the last lane of the last vector is `last`.
template <class Lane>
ZEL_INLINE void load_lanes_over(Lane& v, const double* xs, size_t part, double last) {
    constexpr size_t width = sizeof(Lane) / sizeof(double), parts = power_lanes / width;
    std::memcpy(&v, xs + 1 + part * width, sizeof(Lane));
    if (part + 1 == parts) v[width - 1] = last;
}

// acc += y_r x_s on all lanes, in vectors of type Lane, with x read one lane
// over (load_lanes_over).
template <class Lane>
ZEL_INLINE void lanes_accumulate_over(const double* yr, const double* xs, double last, Lane* acc) {
    constexpr size_t width = sizeof(Lane) / sizeof(double), parts = power_lanes / width;
    for (size_t part = 0; part < parts; ++part) {
        Lane a, b;
        std::memcpy(&a, yr + part * width, sizeof(Lane));
        load_lanes_over(b, xs, part, last);
        acc[part] += a * b;
    }
}

// The rows of ratio_lanes_on, by the pairs of `program`: per row, the pairs
// of each series with the series' two lane arrays at hand, in one chain of
// sums (the numerator's, then the denominator's in a second); the last x
// read one lane over when `next` is not null.
template <class Lane>
ZEL_INLINE void ratio_lanes_body(const LanePositions& layout, const RatioProgram& program,
                                 const ShortLanes* a, const double* const* x, const double* next,
                                 const double* inverse_y0, ShortLanes y, double* h) {
    constexpr size_t L = power_lanes, width = sizeof(Lane) / sizeof(double), parts = L / width;
    Lane inverse[parts];
    std::memcpy(inverse, inverse_y0, sizeof(inverse));
    const size_t n_x = program.n_x;
    const RatioProgram::Pair* pairs = program.pairs.data();
    const uint32_t* ends = program.ends.data();
    size_t at = 0;
    for (size_t n = 0; n < layout.by_degree.size(); ++n) {
        Lane acc[parts];
        for (Lane& v : acc) v = Lane{};
        for (size_t j = 0; j < n_x; ++j, ++ends) {
            const double* __restrict c = a[j].coeffs;
            const double* __restrict xj = x[j];
            if (next != nullptr && j + 1 == n_x) {
                for (const size_t end = *ends; at < end; ++at) {
                    lanes_accumulate_over<Lane>(c + pairs[at].term, xj + pairs[at].from,
                                                next[pairs[at].from], acc);
                }
            } else {
                for (const size_t end = *ends; at < end; ++at)
                    lanes_accumulate<Lane>(c + pairs[at].term, xj + pairs[at].from, acc);
            }
        }
        Lane minus[parts];
        for (Lane& v : minus) v = Lane{};
        for (const size_t end = *ends++; at < end; ++at)
            lanes_accumulate<Lane>(y.coeffs + pairs[at].term, h + pairs[at].from, minus);
        for (size_t part = 0; part < parts; ++part)
            acc[part] = (acc[part] - minus[part]) * inverse[part];
        std::memcpy(h + size_t{layout.by_degree[n]} * L, acc, sizeof(acc));
    }
}

// The copy of shift_lanes_on, in vectors of type Lane.
template <class Lane>
ZEL_INLINE void shift_lanes_body(size_t positions, const double* __restrict x,
                                 const double* __restrict next, double* __restrict out) {
    constexpr size_t L = power_lanes, width = sizeof(Lane) / sizeof(double), parts = L / width;
    for (size_t p = 0; p < positions; ++p) {
        for (size_t part = 0; part < parts; ++part) {
            Lane v;
            load_lanes_over(v, x + p * L, part, next[p * L]);
            std::memcpy(out + p * L + part * width, &v, sizeof(Lane));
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
                                          double* out_re, double* out_im, bool add) {          \
        if (add) {                                                                             \
            lane_sums_body<lane, false, true>(positions, x_re, x_im, m, c, out_re, out_im);    \
        } else {                                                                               \
            lane_sums_body<lane, false, false>(positions, x_re, x_im, m, c, out_re, out_im);   \
        }                                                                                      \
    }                                                                                          \
    attributes void lane_sums_complex_##unit(size_t positions, const double* x_re,             \
                                             const double* x_im, size_t m, const complex_t* c, \
                                             double* out_re, double* out_im, bool add) {       \
        if (add) {                                                                             \
            lane_sums_body<lane, true, true>(positions, x_re, x_im, m, c, out_re, out_im);     \
        } else {                                                                               \
            lane_sums_body<lane, true, false>(positions, x_re, x_im, m, c, out_re, out_im);    \
        }                                                                                      \
    }

#define ZEL_DENSE_QUOTIENT_LANES(unit, attributes, lane)                                      \
    attributes void dense_quotient_lanes_##unit(const LanePositions& layout, const double* y, \
                                                double* h) {                                  \
        dense_quotient_lanes_body<lane>(layout, y, h);                                        \
    }

#define ZEL_RATIO_LANES(unit, attributes, lane)                                                    \
    attributes void ratio_lanes_##unit(const LanePositions& layout, const RatioProgram& program,   \
                                       const ShortLanes* a, const double* const* x,                \
                                       const double* next, const double* inverse_y0, ShortLanes y, \
                                       double* h) {                                                \
        ratio_lanes_body<lane>(layout, program, a, x, next, inverse_y0, y, h);                     \
    }

#define ZEL_SHIFT_LANES(unit, attributes, lane)                                               \
    attributes void shift_lanes_##unit(size_t positions, const double* x, const double* next, \
                                       double* out) {                                         \
        shift_lanes_body<lane>(positions, x, next, out);                                      \
    }

ZEL_FOR_EACH_UNIT(ZEL_POWER_LANES)
ZEL_FOR_EACH_UNIT(ZEL_LANE_SUMS)
ZEL_FOR_EACH_UNIT(ZEL_DENSE_QUOTIENT_LANES)
ZEL_FOR_EACH_UNIT(ZEL_RATIO_LANES)
ZEL_FOR_EACH_UNIT(ZEL_SHIFT_LANES)

}  // namespace

void power_lanes_on(VectorUnit unit, bool complex, const LeadGroups& groups, LeadMoves& moves,
                    const complex_t* g0, const BoxTerm* v, const complex_t* coeffs, size_t n_v,
                    double p, double* g_re, double* g_im) {
    const auto power =
        complex ? ZEL_UNIT_COPY(unit, power_lanes_complex) : ZEL_UNIT_COPY(unit, power_lanes_real);
    power(groups, moves, g0, v, coeffs, n_v, p, g_re, g_im);
}

void lane_sums_on(VectorUnit unit, bool complex, size_t positions, const double* x_re,
                  const double* x_im, size_t m, const complex_t* c, double* out_re, double* out_im,
                  bool add) {
    const auto sums =
        complex ? ZEL_UNIT_COPY(unit, lane_sums_complex) : ZEL_UNIT_COPY(unit, lane_sums_real);
    sums(positions, x_re, x_im, m, c, out_re, out_im, add);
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
    const size_t dimension = static_cast<size_t>(box.dimension());
    exponents.resize(n * dimension);
    for (size_t r = 0; r < box.ranks(); ++r) {
        const int32_t* row = box.row_of_rank(r);
        std::copy(row, row + dimension, exponents.begin() + g.position_of_rank(r) * dimension);
    }
    const size_t top = static_cast<size_t>(g.order()) + 1;
    degree_begin.assign(top + 1, 0);
    for (size_t p = 0; p < n; ++p) ++degree_begin[static_cast<size_t>(degree[p]) + 1];
    for (size_t k = 0; k < top; ++k) degree_begin[k + 1] += degree_begin[k];
    by_degree.resize(n);
    std::vector<size_t> next(degree_begin.begin(), degree_begin.end() - 1);
    for (size_t p = 0; p < n; ++p)
        by_degree[next[static_cast<size_t>(degree[p])]++] = static_cast<uint32_t>(p);

    // The program of the dense quotient, counted first against the limit.
    const size_t d = static_cast<size_t>(box.dimension());
    if (d == 0) {
        // The constant alone: one block of one row without pairs.
        quotient_program = {1, static_cast<uint32_t>(position_of_slot[0]), 0, 0};
        return;
    }
    std::vector<const int32_t*> row_of(n);
    for (size_t r = 0; r < box.ranks(); ++r) row_of[g.position_of_rank(r)] = box.row_of_rank(r);
    size_t total = 0;
    for (size_t p = 0; p < n && total <= max_divisor_pairs; ++p) {
        size_t count = 1;
        for (size_t k = 0; k < d; ++k) count *= static_cast<size_t>(row_of[p][k]) + 1;
        total += count - 1;
    }
    if (total > max_divisor_pairs) return;
    std::vector<uint32_t> by_slot(n);
    for (size_t p = 0; p < n; ++p) by_slot[p] = static_cast<uint32_t>(p);
    std::sort(by_slot.begin(), by_slot.end(),
              [&](uint32_t x, uint32_t y) { return slot[x] < slot[y]; });
    const size_t last = d - 1;
    auto position = [&](size_t s) { return static_cast<uint32_t>(position_of_slot[s]); };
    // The leads (every exponent but the last) <= the lead of a row, as slots,
    // the zero lead first, by a mixed-radix count.
    std::vector<size_t> leads;
    std::vector<int32_t> f(d);
    auto leads_below = [&](const int32_t* e) {
        leads.assign(1, 0);
        std::fill(f.begin(), f.end(), 0);
        while (true) {
            size_t v = last;
            while (v > 0 && f[v - 1] == e[v - 1]) f[--v] = 0;
            if (v == 0) return;
            ++f[v - 1];
            size_t lead_slot = 0;
            for (size_t u = 0; u < last; ++u)
                lead_slot += static_cast<size_t>(f[u]) * box.stride(u);
            leads.push_back(lead_slot);
        }
    };
    const size_t step = box.stride(last);
    for (size_t k = 0; k < n;) {
        // The block: the rows after by_slot[k] one up in the last exponent.
        // The rest of the run from by_slot[k] (rows one up in the last
        // exponent), in blocks of as even a size as quotient_block allows.
        const int32_t* first = row_of[by_slot[k]];
        size_t rest = 1;
        while (k + rest < n) {
            const int32_t* next = row_of[by_slot[k + rest]];
            bool same = next[last] == first[last] + static_cast<int32_t>(rest);
            for (size_t u = 0; u < last; ++u) same = same && next[u] == first[u];
            if (!same) break;
            ++rest;
        }
        const size_t blocks = (rest + quotient_block - 1) / quotient_block;
        const size_t B = (rest + blocks - 1) / blocks;
        const size_t q0 = slot[by_slot[k]], e_last = static_cast<size_t>(first[last]);
        const size_t lead_q = q0 - e_last * step;
        leads_below(first);
        quotient_program.push_back(static_cast<uint32_t>(B));
        for (size_t i = 0; i < B; ++i) quotient_program.push_back(by_slot[k + i]);
        // The strips: r = (lead, t) <= q_0, r != 0, but for the rows
        // (0, t < B), whose factor q_i - r may be a row of the block; the
        // rows (lead != 0, e_last < t < e_last + B) as the strips' tails.
        const size_t count_at = quotient_program.size();
        quotient_program.push_back(0);
        auto width_at = [&](size_t lead_slot) {
            return g.group(degree[position(lead_slot)]).width;
        };
        for (size_t lead : leads) {
            const size_t t_first = lead == 0 ? B : 0;
            if (t_first > e_last) continue;
            const size_t factor_lead = lead_q - lead;
            const uint32_t strip[6] = {position(lead + t_first * step),
                                       width_at(lead),
                                       position(factor_lead + (e_last - t_first) * step),
                                       width_at(factor_lead),
                                       static_cast<uint32_t>(e_last - t_first + 1),
                                       lead != 0 && B > 1 ? 1u : 0u};
            quotient_program.insert(quotient_program.end(), strip, strip + 6);
            ++quotient_program[count_at];
        }
        // The pairs of q_i: the rows (0, t) <= q_i, t >= 1, that no strip
        // takes: t < B, or t > e_last.
        for (size_t i = 0; i < B; ++i) {
            const size_t own_at = quotient_program.size();
            quotient_program.push_back(0);
            auto own = [&](size_t r_slot) {
                quotient_program.push_back(position(r_slot));
                quotient_program.push_back(position(q0 + i * step - r_slot));
                ++quotient_program[own_at];
            };
            for (size_t t = 1; t <= e_last + i; ++t) {
                if (t < B || t > e_last) own(t * step);
            }
        }
        k += B;
    }
}

void dense_quotient_lanes_on(VectorUnit unit, const LanePositions& layout, const double* y,
                             double* h) {
    ZEL_UNIT_COPY(unit, dense_quotient_lanes)(layout, y, h);
}

void ratio_lanes_on(VectorUnit unit, const LanePositions& layout, const ShortLanes* a,
                    const double* const* x, size_t n_x, const double* inverse_y0, ShortLanes y,
                    double* h, const double* next) {
    // The programs of the last few kinds of batch (a coil's segments differ
    // in which of their short series' terms are zero: a planar coil's have
    // no term in the normal's variable).
    constexpr size_t kept = 8;
    thread_local RatioProgram programs[kept];
    thread_local size_t next_kept = 0;
    thread_local std::vector<uint32_t> wanted;
    RatioProgram::key_of(a, n_x, y, wanted);
    RatioProgram* program = nullptr;
    for (RatioProgram& p : programs) {
        if (p.groups_id == layout.groups.id() && p.key == wanted) program = &p;
    }
    if (program == nullptr) {
        program = &programs[next_kept];
        next_kept = (next_kept + 1) % kept;
        program->make(layout, a, n_x, y, wanted);
        // Large boxes keep one program only (8 bytes a pair, some 40 pairs a
        // row at most: 16 MB at max_lane_positions).
        size_t pairs = 0;
        for (const RatioProgram& p : programs) pairs += p.pairs.size();
        if (pairs > (size_t{1} << 21)) {
            for (RatioProgram& p : programs) {
                if (&p != program) p = RatioProgram();
            }
        }
    }
    ZEL_UNIT_COPY(unit, ratio_lanes)(layout, *program, a, x, n_x > 0 ? next : nullptr, inverse_y0,
                                     y, h);
}

void shift_lanes_on(VectorUnit unit, size_t positions, const double* x, const double* next,
                    double* out) {
    ZEL_UNIT_COPY(unit, shift_lanes)(positions, x, next, out);
}
