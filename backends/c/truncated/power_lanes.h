// The power recurrence of dense_ops.h for many series at once: the powers of
// up to power_lanes series with the same terms (slots and degrees; their
// coefficients differ) side by side, in the positions of a LeadGroups layout
// with the lanes innermost (lane l of position p at p * power_lanes + l).
// Every multiply-add is then power_lanes contiguous ones, whatever the
// lengths of the rows, and the loops run on the widest vector unit the
// processor has (product/vector_unit.h). Each lane gets the same operations in
// the same order as power_groups on its own series. Beside it, quotients of
// such lanes by short and by dense series, lane by lane.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "product/vector_unit.h"
#include "truncated/degree_box.h"
#include "truncated/lead_groups.h"

constexpr size_t power_lanes = 16;

// Set g_re, g_im (positions * power_lanes doubles each; g_im unused when
// !complex) to g0[l] * (1 + x_l)^p truncated at the order, lane by lane, where
// x_l has the terms v[t] (slots and degrees as in v; v's coefficients are not
// read) with coefficients coeffs[t * power_lanes + l]. Lanes whose g0 and
// coefficients are zero come out zero.
void power_lanes_on(VectorUnit unit, bool complex, const LeadGroups& groups, LeadMoves& moves,
                    const complex_t* g0, const BoxTerm* v, const complex_t* coeffs, size_t n_v,
                    double p, double* g_re, double* g_im);

// Sums over the lanes: set out_re, out_im (8 doubles per position; out_im
// unused when !complex) to out[p * 8 + k] = sum over lanes j < m, in
// ascending j from zero, of c[j * 8 + k] * x[p * power_lanes + j], for the
// eight weights k of each lane; with `add`, to out[p * 8 + k] plus that sum
// (one pass, the sum added as it is stored).
void lane_sums_on(VectorUnit unit, bool complex, size_t positions, const double* x_re,
                  const double* x_im, size_t m, const complex_t* c, double* out_re, double* out_im,
                  bool add = false);

// The positions of a LeadGroups layout as the lane products and quotients
// below walk them: the degree of every position, the positions by ascending
// degree and the position of every slot of a row of degree at most the order
// (-1 for the other slots).
struct LanePositions {
    const LeadGroups& groups;
    std::vector<int32_t> position_of_slot;
    std::vector<uint32_t> by_degree;   // positions, ascending degree
    std::vector<size_t> degree_begin;  // degree n: by_degree[begin[n] .. begin[n + 1])
    std::vector<uint32_t> slot;        // slot of each position
    std::vector<int32_t> exponents;    // the row of each position (dimension each)
    // The program of the dense quotient (empty when it would list more than
    // max_divisor_pairs factor pairs): blocks of up to quotient_block rows
    // q_0 .. q_(B-1) of one run (each the last one plus one in the last
    // exponent), in ascending slot order, each as
    //   B, q_0 .. q_(B-1), n, n strips (y_0, y_step, h_0, h_step, count, tail),
    //   then for each i < B: m_i, m_i pairs (r, q_i - r),
    // positions all. A strip is one lead u of the factor rows r = (u, t),
    // t = t_0 .. t_0 + count - 1, whose factors q_i - r = (lead of q - u,
    // e + i - t) (e the last exponent of q_0) are final before the block:
    // y_r at y_0 + (t - t_0) y_step, q_i - r at h_0 + (i - t + t_0) h_step
    // (both steps the widths of the rows' lead groups). A strip with a tail
    // goes on with t = t_0 + count - 1 + j, 1 <= j < B, for the rows i >= j.
    // The pairs of q_i are the other rows (0, t) <= q_i, t >= 1, whose
    // factors are final once q_0 .. q_(i-1) are.
    std::vector<uint32_t> quotient_program;

    explicit LanePositions(const LeadGroups& g);
};

// Most factor pairs that LanePositions lists: 3 variables at order 15 have
// some 54 000, 6 variables at order 10 some 350 000.
constexpr size_t max_divisor_pairs = size_t{1} << 22;

// Rows of one block of the dense quotient.
constexpr size_t quotient_block = 8;

// Set h (positions * power_lanes doubles, lanes innermost) to h / y truncated
// at the order, lane by lane, for y in the same layout, whose constant is
// nonzero in every lane whose h is read: in ascending slot order,
// h_q = (h_q - sum over the rows r <= q, r != 0, of y_r h_(q - r)) (1 / y_0),
// by the blocks of layout.quotient_program, one pass over the program per
// vector of lanes: a block's rows sum in registers, the strips first, then
// each row's own pairs in order. Along a strip the factors of row i at step
// t are those of row i - 1 at step t - 1, so that a window of B vectors in
// registers takes one new h and one y per step for B multiply-adds, and the
// tail only its y: a strip of n steps loads n + B - 1 vectors of y and n of
// h for B n + B (B - 1) / 2 pairs (most strips in 3 variables have n = 1:
// the runs are short). Cost model: one multiply and one add per lane and
// factor pair, a dense truncated product per lane (C(order + 2d, 2d) pairs
// in d variables, 54 264 in 3 at order 15), about 2 loads per B pairs (a
// pass reads one cache line of each position's two), plus some 20
// instructions per strip (some 4 000 strips in 3 variables at order 15).
// Requires layout.quotient_program (empty only past max_divisor_pairs).
void dense_quotient_lanes_on(VectorUnit unit, const LanePositions& layout, const double* y,
                             double* h);

// Set out (positions * power_lanes doubles, lanes innermost) to the lanes of
// x one lane over: lane l of out is lane l + 1 of x, and the last lane is
// lane 0 of next, at every position (x, next and out in the same layout; x
// is read up to one double past its last position's lanes, out must not
// overlap them). One vector copy per position: what a batch of lanes takes
// when its values straddle two batches of another's.
void shift_lanes_on(VectorUnit unit, size_t positions, const double* x, const double* next,
                    double* out);

// A short series in lanes: the terms (slots and degrees; coefficients not
// read) and the coefficient of term t in lane l at coeffs[t * power_lanes + l].
struct ShortLanes {
    const BoxTerm* terms;
    const double* coeffs;
    size_t n;
};

// Set h (positions * power_lanes doubles, lanes innermost) to
// (sum over j < n_x of a_j x_j) / y truncated at the order, lane by lane, for
// short series a_j (all their terms) times dense lanes x_j, and the short y
// whose constant has the reciprocal inverse_y0[l] (its other terms in y, a
// term of slot 0 there is not read): in ascending degree, each row summed in
// registers, h_q = (sum_j sum_t a_jt x_j[q - t] - sum_t y_t h[q - t]) (1 / y0),
// over the terms t <= q in every exponent, then stored once. Cost model: a
// lane multiply-add per row and term, from a program of the rows' factor
// pairs made once per layout and slots of the short series (the thread keeps
// the last eight), so that the rows only multiply and add: two loads per pair
// of lanes. A short series has fewer than 65,536 terms (std::length_error
// otherwise). x_j must not overlap h. With `next`, the last x is read one
// lane over: lane l of x_(n_x - 1) at position p is x_(n_x - 1)[p *
// power_lanes + l + 1] for l + 1 < power_lanes and next[p * power_lanes]
// for the last lane (lanes that straddle two arrays of another's lanes,
// without a copy: one more vector operation per pair of that series).
void ratio_lanes_on(VectorUnit unit, const LanePositions& layout, const ShortLanes* a,
                    const double* const* x, size_t n_x, const double* inverse_y0, ShortLanes y,
                    double* h, const double* next = nullptr);
