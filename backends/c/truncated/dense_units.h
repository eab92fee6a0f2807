// The vector units of the dense loops of dense_ops.h, chosen at run time: the
// plain loops, or AVX-512 (dense_ops_avx512.cpp) where the processor has it.
// Both compute the same operations on each element in the same order, so the
// choice changes the time, never a bit of a result.
#pragma once

#include "dense_ops.h"

enum class DenseUnit { scalar, avx512 };

// Return the widest unit this processor runs.
DenseUnit best_dense_unit();

// The AVX-512 instantiations of push_runs and power_runs, for real and complex
// coefficients. Callable only where the processor has AVX-512F.
void push_runs_avx512(bool complex, const DegreeBox& box, const std::vector<BoxRun>& runs,
                      size_t extent, const BoxTerm* terms, size_t n_terms, const double* xr,
                      const double* xi, double* out_re, double* out_im);
void power_runs_avx512(bool complex, const DegreeBox& box, complex_t g0, const BoxTerm* v,
                       size_t n_v, double p, double* g_re, double* g_im);

void convolve_runs_avx512(bool complex, const DegreeBox& box, const std::vector<BoxRun>& runs_a,
                          size_t extent_a, const double* ar, const double* ai,
                          const std::vector<BoxRun>& runs_b, size_t extent_b, const double* br,
                          const double* bi, double* out_re, double* out_im);

// convolve_runs on the given unit.
template <bool Complex>
void convolve_runs_on(DenseUnit unit, const DegreeBox& box, const std::vector<BoxRun>& runs_a,
                      size_t extent_a, const double* ar, const double* ai,
                      const std::vector<BoxRun>& runs_b, size_t extent_b, const double* br,
                      const double* bi, double* out_re, double* out_im) {
    if (unit == DenseUnit::avx512) {
        convolve_runs_avx512(Complex, box, runs_a, extent_a, ar, ai, runs_b, extent_b, br, bi,
                             out_re, out_im);
    } else {
        convolve_runs<Complex>(box, runs_a, extent_a, ar, ai, runs_b, extent_b, br, bi, out_re,
                               out_im);
    }
}

// push_runs on the given unit.
template <bool Complex>
void push_runs_on(DenseUnit unit, const DegreeBox& box, const std::vector<BoxRun>& runs,
                  size_t extent, const BoxTerm* terms, size_t n_terms, const double* xr,
                  const double* xi, double* out_re, double* out_im) {
    if (unit == DenseUnit::avx512) {
        push_runs_avx512(Complex, box, runs, extent, terms, n_terms, xr, xi, out_re, out_im);
    } else {
        push_runs<Complex>(box, runs, extent, terms, n_terms, xr, xi, out_re, out_im);
    }
}

// power_runs on the given unit.
template <bool Complex>
void power_runs_on(DenseUnit unit, const DegreeBox& box, complex_t g0, const BoxTerm* v, size_t n_v,
                   double p, double* g_re, double* g_im) {
    if (unit == DenseUnit::avx512) {
        power_runs_avx512(Complex, box, g0, v, n_v, p, g_re, g_im);
    } else {
        power_runs<Complex>(box, g0, v, n_v, p, g_re, g_im);
    }
}
