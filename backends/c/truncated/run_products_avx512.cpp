// The padded sums of real coefficients on AVX-512 (run_products.h), with b
// shifted in registers instead of loaded at every shift.
//
// The portable sums load b[q - i] for step i at an offset that is not a
// multiple of eight, so that 7 in 8 of the loads cross a cache line; those
// loads, two for every product, bound their speed. Here each pair's run of b
// is loaded once as aligned vectors, and step i shifts it by i lanes with one
// two-source permutation (lanes below i from the vector before, or zero).
// Products whose lanes would only meet the zeros before b's run are left out:
// adding zero changes no sum that starts at +0. The multiply-adds are fused,
// so that a permutation and a multiply-add per product share the two vector
// ports; the sums are those of the portable loops, rounded once per product
// instead of twice.
#include "run_products.h"

#if ZEL_HAS_VECTOR_TARGETS
#include <immintrin.h>

#include <algorithm>
#include <utility>

namespace {

// shift_index.lanes[i]: lane q takes lane 8 + q - i of the pair (low, high)
// of vectors, that is high[q - i] for q >= i and low[8 + q - i] below.
struct ShiftIndex {
    alignas(64) int64_t lanes[8][8];
    constexpr ShiftIndex() : lanes() {
        for (int i = 0; i < 8; ++i) {
            for (int q = 0; q < 8; ++q) lanes[i][q] = 8 + q - i;
        }
    }
};
constexpr ShiftIndex shift_index;

// Add steps 8U to 8U + 7 (those below n) of Block pairs p[0 .. Block) to
// their accumulators y[j * Vectors + h], d[j] the pair's run of b: step i
// multiplies a[i] of each pair into b shifted by i, whose vector h is made of
// b's vectors h - U - 1 and h - U; vectors below U would get only zeros.
template <size_t Vectors, size_t Block, size_t U>
ZEL_TARGET_AVX512 ZEL_INLINE void add_segment(__m512d* y, const RunOperands* p, size_t n,
                                              const double* __restrict a,
                                              const __m512d (&d)[Block][Vectors]) {
    const __m512d zero = _mm512_setzero_pd();
    const size_t last = std::min(n, 8 * U + 8);
    for (size_t i = 8 * U; i < last; ++i) {
        const __m512i index = _mm512_load_si512(shift_index.lanes[i - 8 * U]);
        for (size_t j = 0; j < Block; ++j) {
            const __m512d x = _mm512_set1_pd(a[p[j].a + i]);
            for (size_t h = U; h < Vectors; ++h) {
                const __m512d low = h > U ? d[j][h - U - 1] : zero;
                const __m512d shifted = _mm512_permutex2var_pd(low, index, d[j][h - U]);
                y[j * Vectors + h] = _mm512_fmadd_pd(x, shifted, y[j * Vectors + h]);
            }
        }
    }
}

// Add the convolutions of Block pairs p[0 .. Block) to their accumulators,
// segment by segment of eight steps. Steps fixes their number at compile
// time (0: `steps`), so that the short runs have no loop over their steps.
template <size_t Vectors, size_t Block, size_t Steps, size_t... U>
ZEL_TARGET_AVX512 ZEL_INLINE void add_block(__m512d* y, const RunOperands* p, size_t steps,
                                            const double* __restrict a, const double* __restrict b,
                                            std::index_sequence<U...>) {
    __m512d d[Block][Vectors];
    for (size_t j = 0; j < Block; ++j) {
        for (size_t h = 0; h < Vectors; ++h) d[j][h] = _mm512_load_pd(b + p[j].b + 8 * h);
    }
    const size_t n = Steps != 0 ? Steps : steps;
    (add_segment<Vectors, Block, U>(y, p, n, a, d), ...);
}

// Set the run of c of s to the sum of its pairs: blocks of Block pairs into
// Block sets of accumulators, the pairs left over into the first set, then
// the sets added pairwise, as the portable sum_run does.
template <size_t Vectors, size_t Block, size_t Steps = 0>
ZEL_TARGET_AVX512 ZEL_INLINE void sum_run(const RunSum& s, const RunOperands* pairs,
                                          const double* a, const double* b, double* __restrict c) {
    constexpr auto segments = std::make_index_sequence<Vectors>{};
    __m512d y[Block * Vectors];
    for (size_t k = 0; k < Block * Vectors; ++k) y[k] = _mm512_setzero_pd();
    size_t k = s.first;
    for (; k + Block <= s.last; k += Block) {
        add_block<Vectors, Block, Steps>(y, pairs + k, s.steps, a, b, segments);
    }
    for (; k < s.last; ++k) add_block<Vectors, 1, Steps>(y, pairs + k, s.steps, a, b, segments);
    for (size_t width = Block; width > 1; width /= 2) {
        for (size_t j = 0; j < width / 2; ++j) {
            for (size_t h = 0; h < Vectors; ++h) {
                y[j * Vectors + h] =
                    _mm512_add_pd(y[j * Vectors + h], y[(j + width / 2) * Vectors + h]);
            }
        }
    }
    for (size_t h = 0; h < Vectors; ++h) _mm512_storeu_pd(c + s.c + 8 * h, y[h]);
}

// A run of one vector, its 1 to 8 steps fixed at compile time.
ZEL_TARGET_AVX512 void sum_one_vector_run(const RunSum& s, const RunOperands* pairs,
                                          const double* a, const double* b, double* c) {
    switch (s.steps) {
        case 1:
            return sum_run<1, 4, 1>(s, pairs, a, b, c);
        case 2:
            return sum_run<1, 4, 2>(s, pairs, a, b, c);
        case 3:
            return sum_run<1, 4, 3>(s, pairs, a, b, c);
        case 4:
            return sum_run<1, 4, 4>(s, pairs, a, b, c);
        case 5:
            return sum_run<1, 4, 5>(s, pairs, a, b, c);
        case 6:
            return sum_run<1, 4, 6>(s, pairs, a, b, c);
        case 7:
            return sum_run<1, 4, 7>(s, pairs, a, b, c);
        default:
            return sum_run<1, 4, 8>(s, pairs, a, b, c);
    }
}

}  // namespace

ZEL_TARGET_AVX512 void sum_real_shifted_runs_avx512(const PaddedPlan& plan, const double* a,
                                                    const double* b, double* c) {
    const RunOperands* pairs = plan.pairs.data();
    for (const RunSum& s : plan.sums) {
        switch (s.vectors) {
            case 1:
                sum_one_vector_run(s, pairs, a, b, c);
                break;
            case 2:
                sum_run<2, 2>(s, pairs, a, b, c);
                break;
            case 3:
                sum_run<3, 1>(s, pairs, a, b, c);
                break;
            default:
                sum_run<4, 1>(s, pairs, a, b, c);
                break;
        }
    }
}
#endif
