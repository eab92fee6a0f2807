// The windowed product path: a dense window sliding over a box too large to
// hold densely, for boxes whose position order is term order.
#include <algorithm>
#include <limits>
#include <vector>

#include "product/product_paths.h"

namespace {

// Positions of one window: its accumulators (16 bytes each), bitmap and
// origins stay within the second-level cache.
constexpr size_t window_positions = size_t{1} << 15;

}  // namespace

// Product through a dense window sliding over the box in position order, for
// a box too large to hold densely whose position order is term order. The
// rows of b are sorted by position, so for each row i of a the products that
// fall into the window [k0, k0 + window_positions) are the next ones after a
// cursor; each window is accumulated densely, marked in a bitmap, read out in
// order and cleared, and the next window starts at the smallest position not
// yet reached. A position's row is rebuilt from one of the pairs that reached
// it, so working memory is the window and one cursor per row of a.
ZelDataC multiply_windowed(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    const Box& box = plan.box;
    const int d = a->dimension;
    const size_t na = a->n_terms, nb = b->n_terms;
    const size_t dim = static_cast<size_t>(d);
    std::vector<uint64_t> pos_a, pos_b;
    pack_rows(a, box.lo_a, box, pos_a);
    pack_rows(b, box.lo_b, box, pos_b);
    std::vector<uint32_t> order_b(nb);
    for (size_t j = 0; j < nb; ++j) order_b[j] = static_cast<uint32_t>(j);
    std::sort(order_b.begin(), order_b.end(),
              [&](uint32_t x, uint32_t y) { return pos_b[x] < pos_b[y]; });
    std::vector<uint64_t> sorted_pos(nb);
    std::vector<double> sorted_coeffs(2 * nb);
    const double* cb = parts(b->coeffs);
    for (size_t j = 0; j < nb; ++j) {
        sorted_pos[j] = pos_b[order_b[j]];
        sorted_coeffs[2 * j] = cb[2 * order_b[j]];
        sorted_coeffs[2 * j + 1] = cb[2 * order_b[j] + 1];
    }

    std::vector<double> acc(2 * window_positions, -0.0);
    std::vector<uint64_t> reached(window_positions / 64, 0);
    std::vector<uint64_t> origin(window_positions);  // (i << 32) | original j
    std::vector<uint32_t> cursor(na);
    std::vector<uint64_t> next(na);  // position of row i's next product, done when none
    const double* ca = parts(a->coeffs);
    const uint32_t* ua = reinterpret_cast<const uint32_t*>(a->exponents);
    const uint32_t* ub = reinterpret_cast<const uint32_t*>(b->exponents);
    constexpr uint64_t done = std::numeric_limits<uint64_t>::max();

    // Two sweeps: the first only marks the reached positions to count the
    // result's terms, the second accumulates and writes the result in place.
    ZelDataC result{nullptr, nullptr, 0, d};
    size_t m = 0;
    for (const bool fill : {false, true}) {
        uint64_t k0 = done;
        for (size_t i = 0; i < na; ++i) {
            cursor[i] = 0;
            next[i] = pos_a[i] + sorted_pos[0];
            k0 = std::min(k0, next[i]);
        }
        if (fill) result = create_zel_data(d, m);
        size_t t = 0;
        while (k0 != done) {
            const uint64_t k1 = k0 + window_positions;
            uint64_t next_k0 = done;
            for (size_t i = 0; i < na; ++i) {
                if (next[i] < k1) {
                    const double ar = ca[2 * i], ai = ca[2 * i + 1];
                    const uint64_t base = pos_a[i] - k0;  // every product left is at k0 or later
                    size_t j = cursor[i];
                    for (; j < nb; ++j) {
                        const uint64_t q = base + sorted_pos[j];
                        if (q >= window_positions) break;
                        reached[q >> 6] |= uint64_t{1} << (q & 63);
                        if (!fill) continue;
                        double re, im;
                        multiply_coeffs(ar, ai, sorted_coeffs[2 * j], sorted_coeffs[2 * j + 1], &re,
                                        &im);
                        acc[2 * q] += re;
                        acc[2 * q + 1] += im;
                        origin[q] = (uint64_t{i} << 32) | order_b[j];
                    }
                    cursor[i] = static_cast<uint32_t>(j);
                    next[i] = j < nb ? pos_a[i] + sorted_pos[j] : done;
                }
                next_k0 = std::min(next_k0, next[i]);
            }
            for (size_t w = 0; w < reached.size(); ++w) {
                if (!fill) {
                    m += static_cast<size_t>(__builtin_popcountll(reached[w]));
                    reached[w] = 0;
                    continue;
                }
                for (uint64_t word = reached[w]; word != 0; word &= word - 1, ++t) {
                    const size_t q = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                    const uint32_t* row_a = ua + (origin[q] >> 32) * dim;
                    const uint32_t* row_b = ub + (origin[q] & 0xFFFFFFFFu) * dim;
                    int32_t* row = result.exponents + t * dim;
                    for (size_t k = 0; k < dim; ++k) {
                        row[k] = static_cast<int32_t>(row_a[k] + row_b[k]);
                    }
                    result.coeffs[t] = complex_t(acc[2 * q], acc[2 * q + 1]);
                    acc[2 * q] = -0.0;
                    acc[2 * q + 1] = -0.0;
                }
                reached[w] = 0;
            }
            k0 = next_k0;
        }
    }
    return result;
}
