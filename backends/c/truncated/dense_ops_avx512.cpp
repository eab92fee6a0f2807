// The dense loops of dense_ops.h on AVX-512F: eight doubles per operation,
// the short tail of a run under a mask.
//
// Every function defined in this file after the target pragma is compiled for
// AVX-512F, including the templates of dense_ops.h, which is included after
// it so that the loops inline the vector operations. The library headers and
// degree_box.h come before the pragma: their inline functions, which other
// files share, stay compiled for every processor. Only instantiations for
// Avx512Unit, which no other file makes, come from this file (so nothing here
// may instantiate a template of ScalarUnit).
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

// The mask of the lanes of elements q .. q + 7 below n, for q < n.
inline __mmask8 lanes(size_t n, size_t q) {
    return n - q >= 8 ? static_cast<__mmask8>(0xff) : first_lanes(n - q);
}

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

    // Add the truncated product of the runs a (la elements) and b (lb) to the
    // run c, for each element of c in ascending i as ScalarUnit::convolve.
    // Runs of up to 16 rows stay in two registers each: b shifted by i is a
    // permutation of them, and lanes without a term are left as they are.
    template <bool Complex>
    static void convolve(const double* ar, const double* ai, size_t la, const double* br,
                         const double* bi, size_t lb, size_t lc, double* cr, double* ci) {
        if (lb > 16 || lc > 16) {
            for (size_t i = 0; i < la && i < lc; ++i) {
                axpy<Complex>(ar[i], Complex ? ai[i] : 0.0, br, bi, std::min(lb, lc - i), cr + i,
                              Complex ? ci + i : nullptr);
            }
            return;
        }
        const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i eight = _mm512_set1_epi64(8);
        const __mmask8 b_low = lanes(lb, 0), b_high = lb > 8 ? lanes(lb, 8) : 0;
        const __m512d b0r = _mm512_maskz_loadu_pd(b_low, br),
                      b1r = _mm512_maskz_loadu_pd(b_high, br + 8);
        __m512d b0i = _mm512_setzero_pd(), b1i = _mm512_setzero_pd();
        if (Complex) {
            b0i = _mm512_maskz_loadu_pd(b_low, bi);
            b1i = _mm512_maskz_loadu_pd(b_high, bi + 8);
        }
        const size_t blocks = lc > 8 ? 2 : 1;
        for (size_t k = 0; k < blocks; ++k) {
            const size_t q0 = 8 * k;
            const __mmask8 mc = lanes(lc, q0);
            __m512d c_re = _mm512_maskz_loadu_pd(mc, cr + q0);
            __m512d c_im = Complex ? _mm512_maskz_loadu_pd(mc, ci + q0) : _mm512_setzero_pd();
            const __m512i q = k == 0 ? lane : _mm512_add_epi64(lane, eight);
            for (size_t i = 0; i < la && i < q0 + 8 && i < lc; ++i) {
                // Lane q takes b[q - i] where 0 <= q - i < lb and q < lc.
                const __m512i from =
                    _mm512_sub_epi64(q, _mm512_set1_epi64(static_cast<long long>(i)));
                const __mmask8 m =
                    mc & _mm512_cmpge_epi64_mask(from, _mm512_setzero_si512()) &
                    _mm512_cmplt_epi64_mask(from, _mm512_set1_epi64(static_cast<long long>(lb)));
                if (m == 0) continue;
                const __m512d a_re = _mm512_set1_pd(ar[i]);
                const __m512d s_re = _mm512_maskz_permutex2var_pd(m, b0r, from, b1r);
                if (!Complex) {
                    c_re = _mm512_mask_add_pd(c_re, m, c_re, _mm512_mul_pd(a_re, s_re));
                } else {
                    const __m512d a_im = _mm512_set1_pd(ai[i]);
                    const __m512d s_im = _mm512_maskz_permutex2var_pd(m, b0i, from, b1i);
                    const __m512d t_re =
                        _mm512_sub_pd(_mm512_mul_pd(a_re, s_re), _mm512_mul_pd(a_im, s_im));
                    const __m512d t_im =
                        _mm512_add_pd(_mm512_mul_pd(a_re, s_im), _mm512_mul_pd(a_im, s_re));
                    c_re = _mm512_mask_add_pd(c_re, m, c_re, t_re);
                    c_im = _mm512_mask_add_pd(c_im, m, c_im, t_im);
                }
            }
            _mm512_mask_storeu_pd(cr + q0, mc, c_re);
            if (Complex) _mm512_mask_storeu_pd(ci + q0, mc, c_im);
        }
    }

    // The multiply-adds of one source x into each of the targets in turn, in
    // the blocks of ScalarUnit::fan (one register): each block of x is read
    // once for all targets.
    template <bool Complex, bool Weighted>
    static void fan(const double* xr, const double* xi, const FanTarget* targets,
                    size_t n_targets) {
        size_t n = 0;
        for (size_t k = 0; k < n_targets; ++k) n = std::max(n, targets[k].n);
        for (size_t q = 0; q < n; q += fan_block) {
            const __m512d x_re = _mm512_maskz_loadu_pd(lanes(n, q), xr + q);
            const __m512d x_im =
                Complex ? _mm512_maskz_loadu_pd(lanes(n, q), xi + q) : _mm512_setzero_pd();
            for (size_t k = 0; k < n_targets; ++k) {
                const FanTarget& t = targets[k];
                if (t.n <= q) continue;
                const __mmask8 m = lanes(t.n, q);
                const __m512d c_re =
                    Weighted ? _mm512_maskz_loadu_pd(m, t.wr + q) : _mm512_set1_pd(t.cr);
                const __m512d y_re = _mm512_maskz_loadu_pd(m, t.yr + q);
                if (!Complex) {
                    _mm512_mask_storeu_pd(t.yr + q, m,
                                          _mm512_add_pd(y_re, _mm512_mul_pd(c_re, x_re)));
                } else {
                    const __m512d c_im =
                        Weighted ? _mm512_maskz_loadu_pd(m, t.wi + q) : _mm512_set1_pd(t.ci);
                    const __m512d y_im = _mm512_maskz_loadu_pd(m, t.yi + q);
                    const __m512d t_re =
                        _mm512_sub_pd(_mm512_mul_pd(c_re, x_re), _mm512_mul_pd(c_im, x_im));
                    const __m512d t_im =
                        _mm512_add_pd(_mm512_mul_pd(c_re, x_im), _mm512_mul_pd(c_im, x_re));
                    _mm512_mask_storeu_pd(t.yr + q, m, _mm512_add_pd(y_re, t_re));
                    _mm512_mask_storeu_pd(t.yi + q, m, _mm512_add_pd(y_im, t_im));
                }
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

void convolve_runs_avx512(bool complex, const DegreeBox& box, const std::vector<BoxRun>& runs_a,
                          size_t extent_a, const double* ar, const double* ai,
                          const std::vector<BoxRun>& runs_b, size_t extent_b, const double* br,
                          const double* bi, double* out_re, double* out_im) {
    if (complex) {
        convolve_runs<true, Avx512Unit>(box, runs_a, extent_a, ar, ai, runs_b, extent_b, br, bi,
                                        out_re, out_im);
    } else {
        convolve_runs<false, Avx512Unit>(box, runs_a, extent_a, ar, ai, runs_b, extent_b, br, bi,
                                         out_re, out_im);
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
