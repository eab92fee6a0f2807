// Biot-Savart fields at plain field points (numbers, not series): B, its
// gradient dB_i/dx_j and its Hessian d2B_i/dx_j dx_k at every point, for
// point current elements and for straight filament segments.
//
// Contracts shared by both kernels:
// - Units: m, A, T; mu_0 / 4 pi = 1e-7 T m / A is built in.
// - `order` is 0 (B), 1 (B and the gradient) or 2 (B, gradient, Hessian);
//   outputs beyond the order are not written and may be null.
// - Arrays are row-major doubles: points (n, 3), B (n, 3), gradient (n, 3, 3)
//   with gradient[i][j] = dB_i/dx_j, Hessian (n, 3, 3, 3) with
//   hessian[i][j][k] = d2B_i/dx_j dx_k (symmetric in j, k).
// - Every point's field is the sum over the sources in their order, formed by
//   one chain of IEEE operations (no fused multiply-adds, no reassociation):
//   the bits do not depend on the number of threads nor on the vector unit.
//   Vector lanes run over points, threads over blocks of points. The
//   reciprocals of four consecutive sources' denominators (from source 0;
//   the last n % 4 sources alone) come from one division and products,
//   within 3.2 ulp of a division each.
// - `poll` (may be null) is called on the calling thread about every 10 ms
//   with the pairs of point and source done and their total, and once with
//   done == total at the end; returning false stops the work, and the call
//   throws zel_stopped. Outputs are then partly written.
// - A pair that the formula cannot take (a point on a source point, or on a
//   segment) throws plain_coincident naming the first such pair (least point,
//   then least source); outputs are then partly written.
#pragma once

#include <cstddef>
#include <stdexcept>

#include "kernel/field_kernels.h"
#include "product/vector_unit.h"

// The outputs of one call; entries beyond the order may be null.
struct PlainOutputs {
    double* B = nullptr;         // (n, 3)
    double* gradient = nullptr;  // (n, 3, 3)
    double* hessian = nullptr;   // (n, 3, 3, 3)
};

// How a call runs: threads (0: OpenMP's current default), the poll function
// and its context, the vector unit (best_vector_unit() unless a test asks for
// another one that this processor runs).
struct PlainRun {
    int threads = 0;
    zel_poll_fn poll = nullptr;
    void* poll_context = nullptr;
    VectorUnit unit = best_vector_unit();
};

// What a kernel throws for a pair it cannot take: field point `point` on
// source (or segment) `source`.
struct plain_coincident : std::invalid_argument {
    size_t point, source;
    plain_coincident(const std::string& message, size_t p, size_t s)
        : std::invalid_argument(message), point(p), source(s) {}
};

// The field of point current elements: source point s_j, dl vector dl_j
// (current times length, A m), B(x) = 1e-7 sum_j dl_j x r / |r|^3, r = x - s_j.
// sources and dls are (n_sources, 3). A point with r . r == 0 (as computed) for
// some source is refused. Throws std::invalid_argument when order is not 0..2.
void plain_elements_field(const double* sources, const double* dls, size_t n_sources,
                          const double* points, size_t n_points, int order, const PlainOutputs& out,
                          const PlainRun& run = PlainRun());

// The field of straight filament segments from starts_j to ends_j carrying
// currents_j (A, from start to end), the exact Biot-Savart field of a finite
// straight wire: with a = x - start, b = x - end, L = end - start,
//   B = 1e-7 I (L x a) (|a| + |b|) / (|a| |b| (|a| |b| + a . b)),
// which stays accurate near the segment's line outside the segment; its
// derivatives come from the same formula by forward-mode differentiation.
// starts and ends are (n_segments, 3), currents (n_segments). A point on a
// segment is refused: one where |a| |b| + a . b, as computed, is at most
// 16 epsilon |a| |b| (its rounding error): the segment's ends, and points
// within about 1e-7 segment lengths of it. Throws std::invalid_argument when
// order is not 0..2.
void plain_segments_field(const double* starts, const double* ends, const double* currents,
                          size_t n_segments, const double* points, size_t n_points, int order,
                          const PlainOutputs& out, const PlainRun& run = PlainRun());
