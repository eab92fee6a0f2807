// The power recurrence of dense_ops.h for many series at once: the powers of
// up to power_lanes series with the same terms (slots and degrees; their
// coefficients differ) side by side, in the positions of a LeadGroups layout
// with the lanes innermost (lane l of position p at p * power_lanes + l).
// Every multiply-add is then power_lanes contiguous ones, whatever the
// lengths of the rows, and the loops run on the widest vector unit the
// processor has (product/vector_unit.h). Each lane gets the same operations in
// the same order as power_groups on its own series.
#pragma once

#include <cstddef>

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
// eight weights k of each lane.
void lane_sums_on(VectorUnit unit, bool complex, size_t positions, const double* x_re,
                  const double* x_im, size_t m, const complex_t* c, double* out_re, double* out_im);
