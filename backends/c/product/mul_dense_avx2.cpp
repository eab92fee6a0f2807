// The dense product's loops written with AVX2 intrinsics (dense_units.h):
// the runs kernel and the scan for reached positions. Compiled only where the
// build has vector targets; called only where the processor runs AVX2.
#include "product/dense_units.h"

#if ZEL_HAS_VECTOR_TARGETS
#include <immintrin.h>

namespace {

// The runs of b for the N terms `term` of one group, with AVX2: the group's
// coefficients and targets stay in registers (N is a constant).
template <int N>
ZEL_TARGET_AVX2 void group_runs_avx2(const double* ca, const uint32_t* pos_a, const size_t* term,
                                     const KernelRun* runs, size_t n_runs, double* acc) {
    // One register pair per term of the group, filled once and reused for every run of b, so each
    // product costs no reload of a's coefficient.
    __m256d ar[N], ai[N];
    double* base[N];
    for (int g = 0; g < N; ++g) {
        const size_t i = term[g];
        ar[g] = _mm256_set1_pd(ca[2 * i]);
        // With b swapped to (bi, br), this pattern gives (-ai*bi, ai*br); added to ar*(br, bi) it
        // is the complex product. For a = 1+2i, b = 3+4i: (3, 4) + (-8, 6) = (-5, 10).
        ai[g] = _mm256_setr_pd(-ca[2 * i + 1], ca[2 * i + 1], -ca[2 * i + 1], ca[2 * i + 1]);
        // Pointer to the accumulator of the term's position; a run's offset is then counted in
        // doubles, added to it directly.
        base[g] = acc + 2 * size_t{pos_a[i]};
    }
    for (const KernelRun* run = runs; run != runs + n_runs; ++run) {
        const double* c = run->coeffs;
        const size_t offset = run->offset;
        const size_t length = run->length;
        size_t t = 0;
        // Two complex products (four doubles) per step; an odd length leaves one product for the
        // 128-bit tail below.
        for (; t + 2 <= length; t += 2) {
            const __m256d bv = _mm256_loadu_pd(c + 2 * t);
            // Mask 5 swaps the two doubles within each 128-bit lane, turning (br, bi) into (bi,
            // br).
            const __m256d bs = _mm256_permute_pd(bv, 5);
            for (int g = 0; g < N; ++g) {
                double* target = base[g] + offset + 2 * t;
                const __m256d p = _mm256_add_pd(_mm256_mul_pd(ar[g], bv), _mm256_mul_pd(ai[g], bs));
                _mm256_storeu_pd(target, _mm256_add_pd(_mm256_loadu_pd(target), p));
            }
        }
        if (t < length) {
            const __m128d bv = _mm_loadu_pd(c + 2 * t);
            const __m128d bs = _mm_shuffle_pd(bv, bv, 1);
            for (int g = 0; g < N; ++g) {
                double* target = base[g] + offset + 2 * t;
                // The low halves of ar and ai keep the same (re, re) and (-im, im) pattern for a
                // single product.
                const __m128d p = _mm_add_pd(_mm_mul_pd(_mm256_castpd256_pd128(ar[g]), bv),
                                             _mm_mul_pd(_mm256_castpd256_pd128(ai[g]), bs));
                _mm_storeu_pd(target, _mm_add_pd(_mm_loadu_pd(target), p));
            }
        }
    }
}

}  // namespace

ZEL_TARGET_AVX2 void accumulate_runs_avx2(const double* ca, const uint32_t* pos_a,
                                          const std::vector<TermGroup>& order,
                                          const KernelRun* runs, size_t n_runs, double* acc) {
    for (const TermGroup& group : order) {
        // Any count other than 2, 3 or 4 takes the one-term kernel.
        switch (group.count) {
            case 4:
                group_runs_avx2<4>(ca, pos_a, group.term, runs, n_runs, acc);
                break;
            case 3:
                group_runs_avx2<3>(ca, pos_a, group.term, runs, n_runs, acc);
                break;
            case 2:
                group_runs_avx2<2>(ca, pos_a, group.term, runs, n_runs, acc);
                break;
            default:
                group_runs_avx2<1>(ca, pos_a, group.term, runs, n_runs, acc);
        }
    }
}

// The scan for reached positions with AVX2 (dense_units.h): eight positions (four vectors) compared
// at once.
ZEL_TARGET_AVX2 size_t scan_reached_avx2(const double* acc, size_t n, std::vector<uint32_t>& hits) {
    // Compared as 64-bit integers, so the match is bit for bit: +0.0 and NaNs count as differing
    // from -0.0.
    const __m256i nz = _mm256_set1_epi64x(static_cast<long long>(negative_zero_bits));
    size_t p = 0;
    // Eight positions are sixteen doubles, four 256-bit loads.
    for (; p + 8 <= n; p += 8) {
        const double* x = acc + 2 * p;
        const __m256i e0 = _mm256_cmpeq_epi64(_mm256_loadu_si256((const __m256i*)x), nz);
        const __m256i e1 = _mm256_cmpeq_epi64(_mm256_loadu_si256((const __m256i*)(x + 4)), nz);
        const __m256i e2 = _mm256_cmpeq_epi64(_mm256_loadu_si256((const __m256i*)(x + 8)), nz);
        const __m256i e3 = _mm256_cmpeq_epi64(_mm256_loadu_si256((const __m256i*)(x + 12)), nz);
        const __m256i all = _mm256_and_si256(_mm256_and_si256(e0, e1), _mm256_and_si256(e2, e3));
        // All sixteen parts still equal the starting -0.0: no position of the block was reached.
        if (_mm256_movemask_pd(_mm256_castsi256_pd(all)) == 0xF) continue;
        // One bit per part, two per position; a position is reached when either of its bits is set
        // after inversion.
        const uint32_t same =
            static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(e0))) |
            static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(e1))) << 4 |
            static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(e2))) << 8 |
            static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(e3))) << 12;
        append_hits(~same & 0xFFFFu, p, hits);
    }
    // The number of positions scanned, a multiple of 8 (n = 20 gives 16); the remaining positions
    // are left to the caller.
    return p;
}
#endif
