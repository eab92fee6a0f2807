// The pairs of padded runs of a product box and their convolution, one copy
// per vector unit (vector_targets.h).
#include "run_products.h"

#include <cstring>

std::vector<RunPair> run_pairs(const DegreeBox& box, const PaddedRuns& padded,
                               const std::vector<BoxRun>& runs_a, size_t extent_a,
                               const std::vector<BoxRun>& runs_b) {
    const int order = box.order();
    std::vector<RunPair> pairs;
    for (const BoxRun& ra : runs_a) {
        const size_t la = std::min(extent_a, static_cast<size_t>(order - ra.lead_degree) + 1);
        const size_t lead_a = ra.base / padded.extent;
        for (const BoxRun& rb : runs_b) {
            const int room = order - ra.lead_degree - rb.lead_degree;
            if (room < 0) break;
            const size_t lc = std::min(padded.extent, static_cast<size_t>(room) + 1);
            const size_t lead_b = rb.base / padded.extent;
            pairs.push_back({static_cast<uint32_t>(lead_a * padded.stride),
                             static_cast<uint32_t>(lead_b * 2 * padded.stride + padded.stride),
                             static_cast<uint32_t>((lead_a + lead_b) * padded.stride),
                             static_cast<uint16_t>(std::min(la, lc)),
                             static_cast<uint16_t>((lc + 7) / 8)});
        }
    }
    return pairs;
}

namespace {

// The convolutions of Block pairs of one run of a (consecutive in the list,
// so by non-increasing steps and vectors) on Vectors vectors of c each, held
// in registers: step i broadcasts a[i] once for all of them, and their sums
// are independent chains. A pair with fewer steps or vectors than the first
// gets, in the steps and lanes past its own, products that are zero (a[i] is
// zero past a's run) or land in lanes past its rows of degree at most the
// order, which are never read.
template <bool Complex, size_t Block, size_t Vectors>
ZEL_INLINE void convolve_block(const RunPair* p, const double* __restrict a_re,
                               const double* __restrict a_im, const double* __restrict b_re,
                               const double* __restrict b_im, double* __restrict c_re,
                               double* __restrict c_im) {
    v8d yr[Block][Vectors], yi[Block][Vectors];
    for (size_t k = 0; k < Block; ++k) {
        for (size_t v = 0; v < Vectors; ++v) {
            std::memcpy(&yr[k][v], c_re + p[k].c + 8 * v, sizeof(v8d));
            if (Complex) std::memcpy(&yi[k][v], c_im + p[k].c + 8 * v, sizeof(v8d));
        }
    }
    const uint32_t a = p[0].a;
    for (size_t i = 0; i < p[0].steps; ++i) {
        const double ar = a_re[a + i];
        const double ai = Complex ? a_im[a + i] : 0.0;
        for (size_t k = 0; k < Block; ++k) {
            for (size_t v = 0; v < Vectors; ++v) {
                v8d br, bi;
                std::memcpy(&br, b_re + p[k].b - i + 8 * v, sizeof(v8d));
                if (!Complex) {
                    yr[k][v] += ar * br;
                } else {
                    std::memcpy(&bi, b_im + p[k].b - i + 8 * v, sizeof(v8d));
                    yr[k][v] += ar * br - ai * bi;
                    yi[k][v] += ar * bi + ai * br;
                }
            }
        }
    }
    for (size_t k = 0; k < Block; ++k) {
        for (size_t v = 0; v < Vectors; ++v) {
            std::memcpy(c_re + p[k].c + 8 * v, &yr[k][v], sizeof(v8d));
            if (Complex) std::memcpy(c_im + p[k].c + 8 * v, &yi[k][v], sizeof(v8d));
        }
    }
}

// convolve_block on the vectors of its first pair.
template <bool Complex, size_t Block>
ZEL_INLINE void convolve_block_any(const RunPair* p, const double* a_re, const double* a_im,
                                   const double* b_re, const double* b_im, double* c_re,
                                   double* c_im) {
    switch (p[0].vectors) {
        case 1:
            return convolve_block<Complex, Block, 1>(p, a_re, a_im, b_re, b_im, c_re, c_im);
        case 2:
            return convolve_block<Complex, Block, 2>(p, a_re, a_im, b_re, b_im, c_re, c_im);
        case 3:
            return convolve_block<Complex, Block, 3>(p, a_re, a_im, b_re, b_im, c_re, c_im);
        default:
            return convolve_block<Complex, Block, 4>(p, a_re, a_im, b_re, b_im, c_re, c_im);
    }
}

template <bool Complex>
ZEL_INLINE void convolve_body(const RunPair* pairs, size_t n_pairs, const double* a_re,
                              const double* a_im, const double* b_re, const double* b_im,
                              double* c_re, double* c_im) {
    for (size_t first = 0, last = 0; first < n_pairs; first = last) {
        while (last < n_pairs && pairs[last].a == pairs[first].a) ++last;
        size_t k = first;
        for (; k + 4 <= last; k += 4) {
            convolve_block_any<Complex, 4>(pairs + k, a_re, a_im, b_re, b_im, c_re, c_im);
        }
        for (; k < last; ++k) {
            convolve_block_any<Complex, 1>(pairs + k, a_re, a_im, b_re, b_im, c_re, c_im);
        }
    }
}

#define ZEL_CONVOLVE(name, attributes, complex)                                                    \
    attributes void name(const RunPair* pairs, size_t n_pairs, const double* a_re,                 \
                         const double* a_im, const double* b_re, const double* b_im, double* c_re, \
                         double* c_im) {                                                           \
        convolve_body<complex>(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im);                \
    }

ZEL_CONVOLVE(convolve_generic_real, , false)
ZEL_CONVOLVE(convolve_generic_complex, , true)
#if ZEL_HAS_VECTOR_TARGETS
ZEL_CONVOLVE(convolve_avx2_real, ZEL_TARGET_AVX2, false)
ZEL_CONVOLVE(convolve_avx2_complex, ZEL_TARGET_AVX2, true)
ZEL_CONVOLVE(convolve_avx512_real, ZEL_TARGET_AVX512, false)
ZEL_CONVOLVE(convolve_avx512_complex, ZEL_TARGET_AVX512, true)
#endif

}  // namespace

void convolve_padded_on(LaneUnit unit, bool complex, const RunPair* pairs, size_t n_pairs,
                        const double* a_re, const double* a_im, const double* b_re,
                        const double* b_im, double* c_re, double* c_im) {
#if ZEL_HAS_VECTOR_TARGETS
    if (unit == LaneUnit::avx512) {
        return complex ? convolve_avx512_complex(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im)
                       : convolve_avx512_real(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im);
    }
    if (unit == LaneUnit::avx2) {
        return complex ? convolve_avx2_complex(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im)
                       : convolve_avx2_real(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im);
    }
#endif
    (void)unit;
    return complex ? convolve_generic_complex(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im)
                   : convolve_generic_real(pairs, n_pairs, a_re, a_im, b_re, b_im, c_re, c_im);
}
