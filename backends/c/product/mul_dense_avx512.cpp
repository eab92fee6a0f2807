// The dense product's loops written with AVX-512 intrinsics (dense_units.h):
// the runs kernel and the scan for reached positions. Compiled only where the
// build has vector targets; called only where the processor runs AVX-512.
#include "product/dense_units.h"

#if ZEL_HAS_VECTOR_TARGETS
#include <immintrin.h>

namespace {

// The runs of b for the N terms `term` of one group (group_runs_avx2 of
// mul_dense_avx2.cpp) with AVX-512: four products of a run at a time, and the rest
// of a run (one to three products) in one masked operation, whose inactive
// lanes are neither loaded nor stored.
template <int N>
ZEL_TARGET_AVX512 void group_runs_avx512(const double* ca, const uint32_t* pos_a,
                                         const size_t* term, const KernelRun* runs, size_t n_runs,
                                         double* acc) {
    __m512d ar[N], ai[N];
    double* base[N];
    for (int g = 0; g < N; ++g) {
        const size_t i = term[g];
        const double re = ca[2 * i], im = ca[2 * i + 1];
        ar[g] = _mm512_set1_pd(re);
        ai[g] = _mm512_setr_pd(-im, im, -im, im, -im, im, -im, im);
        base[g] = acc + 2 * size_t{pos_a[i]};
    }
    for (const KernelRun* run = runs; run != runs + n_runs; ++run) {
        const double* c = run->coeffs;
        const size_t offset = run->offset;
        const size_t length = run->length;
        size_t t = 0;
        for (; t + 4 <= length; t += 4) {
            const __m512d bv = _mm512_loadu_pd(c + 2 * t);
            const __m512d bs = _mm512_shuffle_pd(bv, bv, 0x55);
            for (int g = 0; g < N; ++g) {
                double* target = base[g] + offset + 2 * t;
                const __m512d p = _mm512_add_pd(_mm512_mul_pd(ar[g], bv), _mm512_mul_pd(ai[g], bs));
                _mm512_storeu_pd(target, _mm512_add_pd(_mm512_loadu_pd(target), p));
            }
        }
        if (t < length) {
            const __mmask8 lanes = static_cast<__mmask8>((1u << (2 * (length - t))) - 1);
            const __m512d bv = _mm512_maskz_loadu_pd(lanes, c + 2 * t);
            const __m512d bs = _mm512_shuffle_pd(bv, bv, 0x55);
            for (int g = 0; g < N; ++g) {
                double* target = base[g] + offset + 2 * t;
                const __m512d p = _mm512_add_pd(_mm512_mul_pd(ar[g], bv), _mm512_mul_pd(ai[g], bs));
                _mm512_mask_storeu_pd(target, lanes,
                                      _mm512_add_pd(_mm512_maskz_loadu_pd(lanes, target), p));
            }
        }
    }
}

}  // namespace

ZEL_TARGET_AVX512 void accumulate_runs_avx512(const double* ca, const uint32_t* pos_a,
                                              const std::vector<TermGroup>& order,
                                              const KernelRun* runs, size_t n_runs, double* acc) {
    for (const TermGroup& group : order) {
        switch (group.count) {
            case 4:
                group_runs_avx512<4>(ca, pos_a, group.term, runs, n_runs, acc);
                break;
            case 3:
                group_runs_avx512<3>(ca, pos_a, group.term, runs, n_runs, acc);
                break;
            case 2:
                group_runs_avx512<2>(ca, pos_a, group.term, runs, n_runs, acc);
                break;
            default:
                group_runs_avx512<1>(ca, pos_a, group.term, runs, n_runs, acc);
        }
    }
}

// The scan for reached positions with AVX-512 (dense_units.h): eight positions (two vectors)
// compared at once.
ZEL_TARGET_AVX512 size_t scan_reached_avx512(const double* acc, size_t n,
                                             std::vector<uint32_t>& hits) {
    const __m512i nz = _mm512_set1_epi64(static_cast<long long>(negative_zero_bits));
    size_t p = 0;
    for (; p + 8 <= n; p += 8) {
        const double* x = acc + 2 * p;
        const uint32_t differs =
            static_cast<uint32_t>(_mm512_cmpneq_epi64_mask(_mm512_loadu_si512(x), nz)) |
            static_cast<uint32_t>(_mm512_cmpneq_epi64_mask(_mm512_loadu_si512(x + 8), nz)) << 8;
        if (differs != 0) append_hits(differs, p, hits);
    }
    return p;
}
#endif
