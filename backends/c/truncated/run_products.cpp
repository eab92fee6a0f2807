// The plan of the padded product and its sums, one copy of the sums per
// vector unit (product/vector_unit.h).
#include "truncated/run_products.h"

#include <cstring>
#include <limits>

PaddedPlan::PaddedPlan(const DegreeBox& box, const std::vector<BoxRun>& runs_a,
                       const std::vector<BoxRun>& runs_b) {
    const size_t extent = box.run_extent(), d = static_cast<size_t>(box.dimension());
    const int order = box.order();
    const std::vector<BoxRun>& all = box.runs();
    const size_t runs = all.size();
    lead_stride.assign(d > 0 ? d - 1 : 0, 0);
    for (size_t k = 0; k < lead_stride.size(); ++k) lead_stride[k] = box.stride(k) / extent;

    // Runs by lead index (slot / extent; lead indices add as slots do).
    const size_t leads = box.slots() / extent;
    constexpr uint32_t none = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> number_of_lead(leads, none);
    offset_of_lead.assign(leads, 0);
    b_offset_of_lead.assign(leads, 0);
    sums.resize(runs);
    size_t at = 0, at_b = 0;
    for (size_t n = 0; n < runs; ++n) {
        const size_t lead = all[n].base / extent;
        const size_t rows = std::min(extent, static_cast<size_t>(order - all[n].lead_degree) + 1);
        number_of_lead[lead] = static_cast<uint32_t>(n);
        offset_of_lead[lead] = static_cast<uint32_t>(at);
        const size_t vectors = (rows + 7) / 8;
        b_offset_of_lead[lead] = static_cast<uint32_t>(at_b + 8 * vectors);
        sums[n] = {static_cast<uint32_t>(at), 0, 0, static_cast<uint16_t>(rows),
                   static_cast<uint16_t>(vectors)};
        at += rows;
        at_b += 16 * vectors;
    }
    ranks = at;
    b_doubles = at_b + max_padded_run;

    // The pairs of runs whose lead degrees leave room below the order, a's
    // runs outermost, b's by lead degree; bucketed by the run of c.
    std::vector<BoxRun> b_by_degree = runs_b;
    std::stable_sort(b_by_degree.begin(), b_by_degree.end(), [](const BoxRun& x, const BoxRun& y) {
        return x.lead_degree < y.lead_degree;
    });
    auto for_each_pair = [&](auto&& f) {
        for (const BoxRun& ra : runs_a) {
            for (const BoxRun& rb : b_by_degree) {
                if (ra.lead_degree + rb.lead_degree > order) break;
                f(ra.base / extent, rb.base / extent);
            }
        }
    };
    std::vector<uint32_t> next(runs + 1, 0);
    for_each_pair([&](size_t la, size_t lb) { ++next[number_of_lead[la + lb] + 1]; });
    for (size_t n = 0; n < runs; ++n) next[n + 1] += next[n];
    for (size_t n = 0; n < runs; ++n) {
        sums[n].first = next[n];
        sums[n].last = next[n + 1];
    }
    pairs.resize(next[runs]);
    for_each_pair([&](size_t la, size_t lb) {
        pairs[next[number_of_lead[la + lb]]++] = {offset_of_lead[la], b_offset_of_lead[lb]};
    });

    b_offset_of_rank.resize(box.ranks());
    for (size_t r = 0; r < box.ranks(); ++r) {
        b_offset_of_rank[r] =
            static_cast<uint32_t>(b_index(box.row_of_rank(r), RuntimeDimension{d}));
    }
}

namespace {

// Add the convolutions of Block pairs p[0 .. Block) to their accumulators,
// Vectors runs of eight doubles each, held as vectors of type Lane (the
// unit's own width): y[j * parts + h], h < parts = Vectors * 8 / lanes. Step i
// multiplies a[i] of each pair into its b shifted by i.
template <class Lane, bool Complex, size_t Vectors, size_t Block>
ZEL_INLINE void add_block(Lane* yr, Lane* yi, const RunOperands* p, size_t steps,
                          const double* __restrict a_re, const double* __restrict a_im,
                          const double* __restrict b_re, const double* __restrict b_im) {
    constexpr size_t lanes = sizeof(Lane) / sizeof(double), parts = Vectors * 8 / lanes;
    for (size_t i = 0; i < steps; ++i) {
        for (size_t j = 0; j < Block; ++j) {
            const double ar = a_re[p[j].a + i];
            const double ai = Complex ? a_im[p[j].a + i] : 0.0;
            for (size_t h = 0; h < parts; ++h) {
                const size_t at = p[j].b - i + lanes * h;
                Lane br, bi;
                std::memcpy(&br, b_re + at, sizeof(Lane));
                if (!Complex) {
                    yr[j * parts + h] += ar * br;
                } else {
                    std::memcpy(&bi, b_im + at, sizeof(Lane));
                    yr[j * parts + h] += ar * br - ai * bi;
                    yi[j * parts + h] += ar * bi + ai * br;
                }
            }
        }
    }
}

// Set the run of c of s to the sum of its pairs: blocks of Block pairs into
// Block sets of accumulators (independent chains of additions), the pairs
// left over into the first set, then the sets added pairwise.
template <class Lane, bool Complex, size_t Vectors, size_t Block>
ZEL_INLINE void sum_run(const RunSum& s, const RunOperands* pairs, const double* a_re,
                        const double* a_im, const double* b_re, const double* b_im,
                        double* __restrict c_re, double* __restrict c_im) {
    constexpr size_t lanes = sizeof(Lane) / sizeof(double), parts = Vectors * 8 / lanes;
    Lane yr[Block * parts], yi[Block * parts];
    for (size_t k = 0; k < Block * parts; ++k) yr[k] = yi[k] = Lane{};
    size_t k = s.first;
    for (; k + Block <= s.last; k += Block) {
        add_block<Lane, Complex, Vectors, Block>(yr, yi, pairs + k, s.steps, a_re, a_im, b_re,
                                                 b_im);
    }
    for (; k < s.last; ++k) {
        add_block<Lane, Complex, Vectors, 1>(yr, yi, pairs + k, s.steps, a_re, a_im, b_re, b_im);
    }
    for (size_t width = Block; width > 1; width /= 2) {
        for (size_t j = 0; j < width / 2; ++j) {
            for (size_t h = 0; h < parts; ++h) {
                yr[j * parts + h] += yr[(j + width / 2) * parts + h];
                if (Complex) yi[j * parts + h] += yi[(j + width / 2) * parts + h];
            }
        }
    }
    for (size_t h = 0; h < parts; ++h) {
        std::memcpy(c_re + s.c + lanes * h, &yr[h], sizeof(Lane));
        if (Complex) std::memcpy(c_im + s.c + lanes * h, &yi[h], sizeof(Lane));
    }
}

// Every run of c: blocks of 4, 2 or 1 pairs for runs of 1, 2 or more
// vectors of eight doubles, about four chains of additions each.
template <class Lane, bool Complex>
ZEL_INLINE void sum_runs(const PaddedPlan& plan, const double* a_re, const double* a_im,
                         const double* b_re, const double* b_im, double* c_re, double* c_im) {
    const RunOperands* pairs = plan.pairs.data();
    for (const RunSum& s : plan.sums) {
        switch (s.vectors) {
            case 1:
                sum_run<Lane, Complex, 1, 4>(s, pairs, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
            case 2:
                sum_run<Lane, Complex, 2, 2>(s, pairs, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
            case 3:
                sum_run<Lane, Complex, 3, 1>(s, pairs, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
            default:
                sum_run<Lane, Complex, 4, 1>(s, pairs, a_re, a_im, b_re, b_im, c_re, c_im);
                break;
        }
    }
}

// Real coefficients: the portable sums, but on AVX-512 the sums that load b
// aligned only (run_products_avx512.cpp).
template <class Lane, VectorUnit Unit>
ZEL_INLINE void sum_real_runs(const PaddedPlan& plan, const double* a_re, const double* a_im,
                              const double* b_re, const double* b_im, double* c_re, double* c_im) {
#if ZEL_HAS_VECTOR_TARGETS
    if constexpr (Unit == VectorUnit::avx512) {
        sum_real_shifted_runs_avx512(plan, a_re, b_re, c_re);
        return;
    }
#endif
    sum_runs<Lane, false>(plan, a_re, a_im, b_re, b_im, c_re, c_im);
}

// The sums for real and for complex coefficients, per unit.
#define ZEL_SUM_RUNS(unit, attributes, lane)                                                       \
    attributes void sum_real_##unit(const PaddedPlan& plan, const double* a_re,                    \
                                    const double* a_im, const double* b_re, const double* b_im,    \
                                    double* c_re, double* c_im) {                                  \
        sum_real_runs<lane, VectorUnit::unit>(plan, a_re, a_im, b_re, b_im, c_re, c_im);           \
    }                                                                                              \
    attributes void sum_complex_##unit(const PaddedPlan& plan, const double* a_re,                 \
                                       const double* a_im, const double* b_re, const double* b_im, \
                                       double* c_re, double* c_im) {                               \
        sum_runs<lane, true>(plan, a_re, a_im, b_re, b_im, c_re, c_im);                            \
    }

ZEL_FOR_EACH_UNIT(ZEL_SUM_RUNS)

}  // namespace

void sum_padded_runs_on(VectorUnit unit, bool complex, const PaddedPlan& plan, const double* a_re,
                        const double* a_im, const double* b_re, const double* b_im, double* c_re,
                        double* c_im) {
    const auto sum = complex ? ZEL_UNIT_COPY(unit, sum_complex) : ZEL_UNIT_COPY(unit, sum_real);
    sum(plan, a_re, a_im, b_re, b_im, c_re, c_im);
}
