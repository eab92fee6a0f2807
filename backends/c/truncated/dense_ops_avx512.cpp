// The dense loops of dense_ops.h on AVX-512F: eight doubles per operation,
// the short tail of a run under a mask.
//
// Every function defined in this file after the target pragma is compiled for
// AVX-512F, including the templates of dense_ops.h, which is included after
// it so that the loops inline the vector operations. The library headers and
// degree_box.h come before the pragma: their inline functions, which other
// files share, stay compiled for every processor. Only instantiations for
// Avx512Unit, which no other file makes, come from this file.
#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "c_backend.h"
#include "degree_box.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

#include "dense_units.h"

namespace {

// The mask of the first n of eight lanes, n < 8.
inline __mmask8 first_lanes(size_t n) { return static_cast<__mmask8>((1u << n) - 1); }

struct Avx512Unit {
    // Add c * x[q] to y[q] for q < n.
    template <bool Complex>
    static void axpy(double cr, double ci, const double* xr, const double* xi, size_t n, double* yr,
                     double* yi) {
        const __m512d c_re = _mm512_set1_pd(cr), c_im = _mm512_set1_pd(ci);
        size_t q = 0;
        for (; q < n; q += 8) {
            const __mmask8 m = n - q >= 8 ? static_cast<__mmask8>(0xff) : first_lanes(n - q);
            const __m512d x_re = _mm512_maskz_loadu_pd(m, xr + q);
            const __m512d y_re = _mm512_maskz_loadu_pd(m, yr + q);
            if (!Complex) {
                _mm512_mask_storeu_pd(yr + q, m, _mm512_add_pd(y_re, _mm512_mul_pd(c_re, x_re)));
            } else {
                const __m512d x_im = _mm512_maskz_loadu_pd(m, xi + q);
                const __m512d y_im = _mm512_maskz_loadu_pd(m, yi + q);
                const __m512d t_re =
                    _mm512_sub_pd(_mm512_mul_pd(c_re, x_re), _mm512_mul_pd(c_im, x_im));
                const __m512d t_im =
                    _mm512_add_pd(_mm512_mul_pd(c_re, x_im), _mm512_mul_pd(c_im, x_re));
                _mm512_mask_storeu_pd(yr + q, m, _mm512_add_pd(y_re, t_re));
                _mm512_mask_storeu_pd(yi + q, m, _mm512_add_pd(y_im, t_im));
            }
        }
    }

    // Add w[q] * x[q] to y[q] for q < n.
    template <bool Complex>
    static void weighted_axpy(const double* wr, const double* wi, const double* xr,
                              const double* xi, size_t n, double* yr, double* yi) {
        size_t q = 0;
        for (; q < n; q += 8) {
            const __mmask8 m = n - q >= 8 ? static_cast<__mmask8>(0xff) : first_lanes(n - q);
            const __m512d w_re = _mm512_maskz_loadu_pd(m, wr + q);
            const __m512d x_re = _mm512_maskz_loadu_pd(m, xr + q);
            const __m512d y_re = _mm512_maskz_loadu_pd(m, yr + q);
            if (!Complex) {
                _mm512_mask_storeu_pd(yr + q, m, _mm512_add_pd(y_re, _mm512_mul_pd(w_re, x_re)));
            } else {
                const __m512d w_im = _mm512_maskz_loadu_pd(m, wi + q);
                const __m512d x_im = _mm512_maskz_loadu_pd(m, xi + q);
                const __m512d y_im = _mm512_maskz_loadu_pd(m, yi + q);
                const __m512d t_re =
                    _mm512_sub_pd(_mm512_mul_pd(w_re, x_re), _mm512_mul_pd(w_im, x_im));
                const __m512d t_im =
                    _mm512_add_pd(_mm512_mul_pd(w_re, x_im), _mm512_mul_pd(w_im, x_re));
                _mm512_mask_storeu_pd(yr + q, m, _mm512_add_pd(y_re, t_re));
                _mm512_mask_storeu_pd(yi + q, m, _mm512_add_pd(y_im, t_im));
            }
        }
    }
};

}  // namespace

void push_runs_avx512(bool complex, const DegreeBox& box, const std::vector<BoxRun>& runs,
                      size_t extent, const BoxTerm* terms, size_t n_terms, const double* xr,
                      const double* xi, double* out_re, double* out_im) {
    if (complex) {
        push_runs<true, Avx512Unit>(box, runs, extent, terms, n_terms, xr, xi, out_re, out_im);
    } else {
        push_runs<false, Avx512Unit>(box, runs, extent, terms, n_terms, xr, xi, out_re, out_im);
    }
}

void power_runs_avx512(bool complex, const DegreeBox& box, complex_t g0, const BoxTerm* v,
                       size_t n_v, double p, double* g_re, double* g_im) {
    if (complex) {
        power_runs<true, Avx512Unit>(box, g0, v, n_v, p, g_re, g_im);
    } else {
        power_runs<false, Avx512Unit>(box, g0, v, n_v, p, g_re, g_im);
    }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

DenseUnit best_dense_unit() {
    static const DenseUnit unit =
        __builtin_cpu_supports("avx512f") ? DenseUnit::avx512 : DenseUnit::scalar;
    return unit;
}
