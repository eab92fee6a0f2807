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

// The convolution of one pair on Vectors vectors of c, held in registers.
template <bool Complex, size_t Vectors>
ZEL_INLINE void convolve_pair(const RunPair& p, const double* __restrict a_re,
                              const double* __restrict a_im, const double* __restrict b_re,
                              const double* __restrict b_im, double* __restrict c_re,
                              double* __restrict c_im) {
    v8d yr[Vectors], yi[Vectors];
    for (size_t v = 0; v < Vectors; ++v) {
        std::memcpy(&yr[v], c_re + p.c + 8 * v, sizeof(v8d));
        if (Complex) std::memcpy(&yi[v], c_im + p.c + 8 * v, sizeof(v8d));
    }
    for (size_t i = 0; i < p.steps; ++i) {
        const double ar = a_re[p.a + i];
        const double ai = Complex ? a_im[p.a + i] : 0.0;
        for (size_t v = 0; v < Vectors; ++v) {
            v8d br, bi;
            std::memcpy(&br, b_re + p.b - i + 8 * v, sizeof(v8d));
            if (!Complex) {
                yr[v] += ar * br;
            } else {
                std::memcpy(&bi, b_im + p.b - i + 8 * v, sizeof(v8d));
                yr[v] += ar * br - ai * bi;
                yi[v] += ar * bi + ai * br;
            }
        }
    }
    for (size_t v = 0; v < Vectors; ++v) {
        std::memcpy(c_re + p.c + 8 * v, &yr[v], sizeof(v8d));
        if (Complex) std::memcpy(c_im + p.c + 8 * v, &yi[v], sizeof(v8d));
    }
}

template <bool Complex>
ZEL_INLINE void convolve_body(const RunPair* pairs, size_t n_pairs, const double* a_re,
                              const double* a_im, const double* b_re, const double* b_im,
                              double* c_re, double* c_im) {
    for (size_t k = 0; k < n_pairs; ++k) {
        const RunPair& p = pairs[k];
        switch (p.vectors) {
            case 1:
                convolve_pair<Complex, 1>(p, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
            case 2:
                convolve_pair<Complex, 2>(p, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
            case 3:
                convolve_pair<Complex, 3>(p, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
            default:
                convolve_pair<Complex, 4>(p, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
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
