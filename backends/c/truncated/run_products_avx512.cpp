// The padded sums of real coefficients on AVX-512 (run_products.h), without
// the unaligned loads of b.
//
// The portable sums load b[q - i] for step i at an offset that is not a
// multiple of eight, so that 7 in 8 of the loads cross a cache line; those
// loads, two for every product, bound their speed. Here b's runs are only
// loaded as aligned vectors:
// - runs of c of one or two vectors (up to 16 rows) sum by shift: with S the
//   shift by one lane, sum over pairs of sum_i a[i] S^i b is sum_i S^i z_i,
//   z_i the sum over pairs of a[i] b; the pairs take plain multiply-adds, and
//   Horner's rule on the z_i takes a few shifts for the whole run;
// - longer runs shift each pair's b by i lanes with one two-source
//   permutation per step.
// Products that only meet the zeros before b's run are left out (adding zero
// changes no sum that starts at +0). The multiply-adds are fused. Every row
// gets the same products as from the portable sums, rounded once each and
// added in another order, so the last bits may differ from theirs.
#include "truncated/run_products.h"

#if ZEL_HAS_VECTOR_TARGETS
#include <immintrin.h>

#include <algorithm>
#include <type_traits>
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

// Return y shifted up by one lane, lane 0 from `below`'s lane 7. (The
// masked form, all lanes kept, is the same instruction; the plain one's
// undefined pass-through draws a false warning from GCC 12.)
ZEL_TARGET_AVX512 ZEL_INLINE __m512d shift_up(__m512d y, __m512d below) {
    return _mm512_castsi512_pd(
        _mm512_maskz_alignr_epi64(0xff, _mm512_castpd_si512(y), _mm512_castpd_si512(below), 7));
}

// Add a[i] b of the pair p to z[i], for its Steps rows of a.
template <size_t Steps>
ZEL_TARGET_AVX512 ZEL_INLINE void add_pair(__m512d* z, const RunOperands& p,
                                           const double* __restrict a, const double* __restrict b) {
    const __m512d bv = _mm512_load_pd(b + p.b);
    for (size_t i = 0; i < Steps; ++i) z[i] = _mm512_fmadd_pd(_mm512_set1_pd(a[p.a + i]), bv, z[i]);
}

// Set a run of c of one vector and Steps rows to the sum of its pairs, by
// shift instead of by pair: with S the shift by one lane (zero into lane 0),
// sum over pairs of sum_i a[i] S^i b = sum_i S^i z_i, z_i = sum over pairs of
// a[i] b, so that the pairs take only multiply-adds into aligned b, and
// Horner's rule on the z_i takes Steps - 1 shifts for the whole run. Block
// pairs go into Block sets of z (about eight chains of multiply-adds).
template <size_t Steps>
ZEL_TARGET_AVX512 void sum_one_vector_run(const RunSum& s, const RunOperands* pairs,
                                          const double* __restrict a, const double* __restrict b,
                                          double* __restrict c) {
    constexpr size_t Block = Steps == 1 ? 8 : Steps == 2 ? 4 : Steps < 8 ? 2 : 1;
    __m512d z[Block][Steps];
    for (size_t j = 0; j < Block; ++j) {
        for (size_t i = 0; i < Steps; ++i) z[j][i] = _mm512_setzero_pd();
    }
    size_t k = s.first;
    for (; k + Block <= s.last; k += Block) {
        for (size_t j = 0; j < Block; ++j) add_pair<Steps>(z[j], pairs[k + j], a, b);
    }
    for (; k < s.last; ++k) add_pair<Steps>(z[0], pairs[k], a, b);
    for (size_t j = 1; j < Block; ++j) {
        for (size_t i = 0; i < Steps; ++i) z[0][i] = _mm512_add_pd(z[0][i], z[j][i]);
    }
    const __m512d zero = _mm512_setzero_pd();
    __m512d y = z[0][Steps - 1];
    for (size_t i = Steps - 1; i-- > 0;) {
        y = _mm512_add_pd(shift_up(y, zero), z[0][i]);
    }
    _mm512_storeu_pd(c + s.c, y);
}

// The same for a run of two vectors and Steps (9 to 16) rows: z_i for the
// shifts below 8 (two vectors each), and w_i = sum over pairs of a[8 + i]
// times b's first vector for the shifts from 8, whose first vector would be
// zero and whose second is S^i w_i.
template <size_t Steps>
ZEL_TARGET_AVX512 void sum_two_vector_run(const RunSum& s, const RunOperands* pairs,
                                          const double* __restrict a, const double* __restrict b,
                                          double* __restrict c) {
    constexpr size_t high = Steps - 8;
    __m512d z[8][2], w[high];
    for (size_t i = 0; i < 8; ++i) z[i][0] = z[i][1] = _mm512_setzero_pd();
    for (size_t i = 0; i < high; ++i) w[i] = _mm512_setzero_pd();
    for (size_t k = s.first; k < s.last; ++k) {
        const RunOperands& p = pairs[k];
        const __m512d b0 = _mm512_load_pd(b + p.b), b1 = _mm512_load_pd(b + p.b + 8);
        for (size_t i = 0; i < 8; ++i) {
            const __m512d x = _mm512_set1_pd(a[p.a + i]);
            z[i][0] = _mm512_fmadd_pd(x, b0, z[i][0]);
            z[i][1] = _mm512_fmadd_pd(x, b1, z[i][1]);
        }
        for (size_t i = 0; i < high; ++i) {
            w[i] = _mm512_fmadd_pd(_mm512_set1_pd(a[p.a + 8 + i]), b0, w[i]);
        }
    }
    const __m512d zero = _mm512_setzero_pd();
    __m512d y0 = z[7][0], y1 = z[7][1], v = w[high - 1];
    for (size_t i = 7; i-- > 0;) {
        y1 = _mm512_add_pd(shift_up(y1, y0), z[i][1]);
        y0 = _mm512_add_pd(shift_up(y0, zero), z[i][0]);
    }
    for (size_t i = high - 1; i-- > 0;) v = _mm512_add_pd(shift_up(v, zero), w[i]);
    _mm512_storeu_pd(c + s.c, y0);
    _mm512_storeu_pd(c + s.c + 8, _mm512_add_pd(y1, v));
}

// Call sum(std::integral_constant<size_t, First + I>) for the I with
// First + I == steps: a run's steps fixed at compile time.
template <size_t First, class Sum, size_t... I>
ZEL_INLINE void with_steps(size_t steps, Sum&& sum, std::index_sequence<I...>) {
    (void)((steps == First + I && (sum(std::integral_constant<size_t, First + I>{}), true)) || ...);
}

}  // namespace

ZEL_TARGET_AVX512 void sum_real_shifted_runs_avx512(const PaddedPlan& plan, const double* a,
                                                    const double* b, double* c) {
    const RunOperands* pairs = plan.pairs.data();
    for (const RunSum& s : plan.sums) {
        switch (s.vectors) {
            case 1:  // 1 to 8 rows
                with_steps<1>(
                    s.steps,
                    [&](auto steps) {
                        sum_one_vector_run<decltype(steps)::value>(s, pairs, a, b, c);
                    },
                    std::make_index_sequence<8>{});
                break;
            case 2:  // 9 to 16 rows
                with_steps<9>(
                    s.steps,
                    [&](auto steps) {
                        sum_two_vector_run<decltype(steps)::value>(s, pairs, a, b, c);
                    },
                    std::make_index_sequence<8>{});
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
