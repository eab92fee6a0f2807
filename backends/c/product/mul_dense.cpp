// The dense product paths: every product is added into an accumulator array
// over the result's bounding box, at the position pos_a[i] + pos_b[j], and the
// box is read out once at the end.
//  - multiply_single_row: a box of one position, every product on one row.
//  - multiply_dense_pairs: product by product, with NaN recovery and tracking
//    of the reached positions where the coefficients need them.
//  - multiply_dense_runs: b's terms in runs of consecutive positions, whose
//    products go to consecutive accumulators (vector code).
//  - multiply_dense_slabs: the runs path one slab of the leading varying
//    variable at a time, with the accumulators of that slab only, for boxes
//    too large for the cache or for a dense array.
#include <algorithm>
#include <cstring>
#include <vector>

#include "product/dense_units.h"
#include "product/product_paths.h"
#include "record/scratch_allocator.h"

namespace {

// Add every product a.coeffs[i] * b.coeffs[j] to acc at position
// pos_a[i] + pos_b[j] (acc holds real and imaginary part per position), and
// when track_reached mark the position in `reached`. Without check_nan the
// products are known to have no NaN part.
template <bool check_nan, bool track_reached>
void accumulate_dense(const ZelDataC* a, const ZelDataC* b, const uint32_t* pos_a,
                      const uint32_t* pos_b, double* acc, uint8_t* reached) {
    const size_t na = a->n_terms, nb = b->n_terms;
    const double* ca = parts(a->coeffs);
    const double* cb = parts(b->coeffs);
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        double* acc_i = acc + 2 * size_t{pos_a[i]};
        // Without tracking, `reached` is null and must not be offset.
        uint8_t* reached_i = track_reached ? reached + pos_a[i] : nullptr;
        // Lanes (real, imaginary): (ar, ar) * (br, bi) + (-ai, ai) * (bi, br) is
        // (ar br - ai bi, ar bi + ai br), the plain formula bit for bit.
        const v2d a_real = {ar, ar};
        const v2d a_imag = {-ai, ai};
        for (size_t j = 0; j < nb; ++j) {
            v2d bv;
            std::memcpy(&bv, cb + 2 * j, sizeof bv);
            v2d p = a_real * bv + a_imag * __builtin_shufflevector(bv, bv, 1, 0);
            if (check_nan && __builtin_expect(std::isunordered(p[0], p[1]), 0)) {
                const complex_t q = a->coeffs[i] * b->coeffs[j];
                p = v2d{q.real(), q.imag()};
            }
            double* target = acc_i + 2 * size_t{pos_b[j]};
            v2d sum;
            std::memcpy(&sum, target, sizeof sum);
            sum += p;
            std::memcpy(target, &sum, sizeof sum);
            if (track_reached) reached_i[pos_b[j]] = 1;
        }
    }
}

// Return the order of the na terms of a (positions pos_a) for runs of at most
// max_run positions.
std::vector<TermGroup> group_terms(const uint32_t* pos_a, size_t na, size_t max_run) {
    std::vector<TermGroup> order;
    order.reserve(na);
    const size_t h = (na + 3) / 4;
    for (size_t k = 0; k < h; ++k) {
        TermGroup g{{0, 0, 0, 0}, 0};
        for (size_t m = k; m < na && g.count < 4; m += h) g.term[g.count++] = m;
        bool apart = true;
        for (size_t x = 0; x < g.count; ++x) {
            for (size_t y = x + 1; y < g.count; ++y) {
                const uint32_t px = pos_a[g.term[x]], py = pos_a[g.term[y]];
                apart = apart && (px > py ? px - py : py - px) >= max_run;
            }
        }
        if (apart) {
            order.push_back(g);
            continue;
        }
        for (size_t x = 0; x < g.count; ++x) order.push_back(TermGroup{{g.term[x], 0, 0, 0}, 1});
    }
    return order;
}

// accumulate_dense<false, false> for the terms of one operand (coefficients ca,
// positions pos_a, na terms) and the n_runs runs of consecutive positions of
// the other (coefficients cb), on the given vector unit: accumulate_runs_avx512,
// accumulate_runs_avx2 (dense_units.h) or the scalar loop below, which
// computes the same sums (the terms of a in the order of group_terms).
void accumulate_runs(const double* ca, const uint32_t* pos_a, size_t na, const double* cb,
                     const PositionRun* runs, size_t n_runs, double* acc, VectorUnit vectors) {
    size_t max_run = 0;
    for (const PositionRun* run = runs; run != runs + n_runs; ++run) {
        max_run = std::max(max_run, run->length);
    }
    const std::vector<TermGroup> order = group_terms(pos_a, na, max_run);
#if ZEL_HAS_VECTOR_TARGETS
    if (vectors == VectorUnit::avx512 || vectors == VectorUnit::avx2) {
        std::vector<KernelRun> kernel_runs(n_runs);
        for (size_t r = 0; r < n_runs; ++r) {
            kernel_runs[r] =
                KernelRun{cb + 2 * runs[r].first, 2 * size_t{runs[r].position}, runs[r].length};
        }
        if (vectors == VectorUnit::avx512) {
            accumulate_runs_avx512(ca, pos_a, order, kernel_runs.data(), n_runs, acc);
        } else {
            accumulate_runs_avx2(ca, pos_a, order, kernel_runs.data(), n_runs, acc);
        }
        return;
    }
#else
    (void)vectors;
#endif
    // A group's terms run by run, as the vector loops take them.
    for (const TermGroup& group : order) {
        for (const PositionRun* run = runs; run != runs + n_runs; ++run) {
            const double* c = cb + 2 * run->first;
            for (size_t g = 0; g < group.count; ++g) {
                const size_t i = group.term[g];
                const double ar = ca[2 * i], ai = ca[2 * i + 1];
                double* target = acc + 2 * (size_t{pos_a[i]} + size_t{run->position});
                for (size_t t = 0; t < run->length; ++t) {
                    const double br = c[2 * t], bi = c[2 * t + 1];
                    target[2 * t] += ar * br - ai * bi;
                    target[2 * t + 1] += ar * bi + ai * br;
                }
            }
        }
    }
}

// Dense boxes up to this many positions accumulate in per-thread scratch.
constexpr size_t scratch_positions = size_t{1} << 18;

// Return this thread's dense accumulator: every entry -0.0 between products.
ScratchVector<double>& dense_scratch() {
    thread_local ScratchVector<double> acc;
    return acc;
}

// Append to hits, in ascending order, every position p, begin <= p < n, whose
// accumulator (acc[2p], acc[2p + 1]) is not -0.0 in both parts; eight
// positions that are all -0.0 are passed over at once (most of a box is
// unreached where the result is sparse in it).
void scan_reached_scalar(const double* acc, size_t begin, size_t n, std::vector<uint32_t>& hits) {
    auto reached = [acc](size_t p) {
        uint64_t bits[2];
        std::memcpy(bits, acc + 2 * p, sizeof bits);
        return (bits[0] != negative_zero_bits) | (bits[1] != negative_zero_bits);
    };
    constexpr size_t group = 8;
    size_t p = begin;
    for (; p + group <= n; p += group) {
        uint64_t words[2 * group];
        std::memcpy(words, acc + 2 * p, sizeof words);
        uint64_t any = 0;
        for (uint64_t w : words) any |= w ^ negative_zero_bits;
        if (any == 0) continue;
        for (size_t q = p; q < p + group; ++q) {
            if (reached(q)) hits.push_back(static_cast<uint32_t>(q));
        }
    }
    for (; p < n; ++p) {
        if (reached(p)) hits.push_back(static_cast<uint32_t>(p));
    }
}

// Append to hits, in ascending order, every position p < n whose accumulator
// is not -0.0 in both parts, with the given vector unit (all give the same
// list): the unit's scan (dense_units.h) up to where it stops, then
// scan_reached_scalar.
void scan_reached(const double* acc, size_t n, std::vector<uint32_t>& hits, VectorUnit unit) {
    size_t done = 0;
#if ZEL_HAS_VECTOR_TARGETS
    if (unit == VectorUnit::avx512) done = scan_reached_avx512(acc, n, hits);
    if (unit == VectorUnit::avx2) done = scan_reached_avx2(acc, n, hits);
#else
    (void)unit;
#endif
    scan_reached_scalar(acc, done, n, hits);
}

// Return the product accumulated by accumulate(acc, reached) into a dense
// accumulator over plan.box (at most dense_max_positions positions), read out
// in term order. `reached` is null unless track_reached, when accumulate marks
// every position it adds to; otherwise no product may be -0.0 - 0.0i, so that a
// position is reached exactly when its accumulator changed (in
// round-to-nearest a sum is -0.0 only when both addends are).
template <class Accumulate>
ZelDataC dense_product(const ZelDataC* a, const ProductPlan& plan, bool track_reached,
                       Accumulate accumulate) {
    const Box& box = plan.box;
    const int d = a->dimension;
    const size_t n_positions = static_cast<size_t>(box.positions);
    // Boxes up to scratch_positions use the thread's own accumulator, which
    // holds -0.0 everywhere between products: only the reached positions are
    // reset afterwards, nothing is allocated or filled per product.
    ScratchVector<double> own_acc;
    ScratchVector<double>& acc_store = n_positions <= scratch_positions ? dense_scratch() : own_acc;
    if (acc_store.size() < 2 * n_positions) acc_store.resize(2 * n_positions, -0.0);
    double* const acc_data = acc_store.data();
    // Puts -0.0 back at the reached positions, also on an exception; all of
    // the box when the list of reached positions is incomplete.
    struct Reset {
        double* acc;
        size_t n_positions;
        const std::vector<uint32_t>& hits;
        bool listed = false;
        bool cleared = false;  // the read-out has put -0.0 back itself
        ~Reset() {
            if (cleared) return;
            if (!listed) {
                std::fill_n(acc, 2 * n_positions, -0.0);
                return;
            }
            for (uint32_t p : hits) acc[2 * size_t{p}] = acc[2 * size_t{p} + 1] = -0.0;
        }
    };
    std::vector<uint32_t> hits;
    Reset reset{acc_data, n_positions, hits};

    std::vector<uint8_t> reached(track_reached ? n_positions : 0, 0);
    accumulate(acc_data, track_reached ? reached.data() : nullptr);

    // One scan of the box lists the reached positions in position order.
    if (track_reached) {
        for (size_t p = 0; p < n_positions; ++p) {
            if (reached[p] != 0) hits.push_back(static_cast<uint32_t>(p));
        }
    } else {
        scan_reached(acc_data, n_positions, hits, plan.scan_unit);
    }
    reset.listed = true;
    // The read-out takes each coefficient once and puts -0.0 in its place.
    ZelDataC result = series_from_positions(
        hits.size(), box, d, [&](size_t t) { return uint64_t{hits[t]}; },
        [&](size_t t) {
            double* at = acc_data + 2 * size_t{hits[t]};
            const complex_t c(at[0], at[1]);
            at[0] = at[1] = -0.0;
            return c;
        });
    reset.cleared = true;
    return result;
}

}  // namespace

// Product of operands whose rows are all one row (every product lands on the
// same result row, as always in dimension 0): one term, the sum of all
// products, accumulated in four independent partial sums that start at -0.0
// and are added at the end, so one or two products still give the product or
// the sum of the two.
ZelDataC multiply_single_row(const ZelDataC* a, const ZelDataC* b, const ProductPlan&) {
    const int d = a->dimension;
    const size_t na = a->n_terms, nb = b->n_terms;
    const double* ca = parts(a->coeffs);
    const double* cb = parts(b->coeffs);
    double sum[4][2] = {{-0.0, -0.0}, {-0.0, -0.0}, {-0.0, -0.0}, {-0.0, -0.0}};
    size_t lane = 0;
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        for (size_t j = 0; j < nb; ++j) {
            double re, im;
            multiply_coeffs(ar, ai, cb[2 * j], cb[2 * j + 1], &re, &im);
            sum[lane][0] += re;
            sum[lane][1] += im;
            lane = (lane + 1) & 3;
        }
    }
    ZelDataC result = create_zel_data(d, 1);
    const size_t dim = static_cast<size_t>(d);
    for (size_t k = 0; k < dim; ++k) {
        result.exponents[k] = static_cast<int32_t>(static_cast<uint32_t>(a->exponents[k]) +
                                                   static_cast<uint32_t>(b->exponents[k]));
    }
    result.coeffs[0] = complex_t(((sum[0][0] + sum[1][0]) + sum[2][0]) + sum[3][0],
                                 ((sum[0][1] + sum[1][1]) + sum[2][1]) + sum[3][1]);
    return result;
}

// Product through the dense box, product by product: products with a NaN part
// are recomputed unless the profile rules them out, and reached positions are
// marked where a product may be -0.0 - 0.0i.
ZelDataC multiply_dense_pairs(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    const uint32_t* pos_a = plan.pos_a.data();
    const uint32_t* pos_b = plan.pos_b.data();
    if (!plan.profile.no_negative_zero) {
        return dense_product(a, plan, true, [&](double* acc, uint8_t* reached) {
            accumulate_dense<true, true>(a, b, pos_a, pos_b, acc, reached);
        });
    }
    if (plan.profile.no_nan) {
        return dense_product(a, plan, false, [&](double* acc, uint8_t*) {
            accumulate_dense<false, false>(a, b, pos_a, pos_b, acc, nullptr);
        });
    }
    return dense_product(a, plan, false, [&](double* acc, uint8_t*) {
        accumulate_dense<true, false>(a, b, pos_a, pos_b, acc, nullptr);
    });
}

// Product through the dense box over b's runs of consecutive positions.
ZelDataC multiply_dense_runs(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    return dense_product(a, plan, false, [&](double* acc, uint8_t*) {
        accumulate_runs(parts(a->coeffs), plan.pos_a.data(), a->n_terms, parts(b->coeffs),
                        plan.runs_b.data(), plan.runs_b.size(), acc, plan.vectors);
    });
}

// Product over runs, slab by slab of the leading varying variable: a slab
// holds the positions of one value of that variable, and only one slab's
// accumulators exist at a time. Both operands are grouped by their leading
// exponent (positions kept relative to their group's slab); every pair of
// groups whose leading exponents add up to the slab's is accumulated, then the
// slab is read out in position order and cleared before the next. The
// accumulators in use stay in cache, and the box may be far larger than any
// dense array.
ZelDataC multiply_dense_slabs(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    const Box& box = plan.box;
    const uint64_t stride = box.stride[0];
    const size_t slab_positions = static_cast<size_t>(stride);
    struct Grouped {
        std::vector<size_t> start;  // group g holds terms start[g] .. start[g + 1] - 1
        std::vector<double> coeffs;
        std::vector<uint32_t> pos;  // position within the group's slab
    };
    // Group the terms of s by leading digit (a stable counting sort).
    auto group = [stride](const ZelDataC* s, const std::vector<uint32_t>& pos) {
        Grouped g;
        uint64_t groups = 0;
        for (uint32_t p : pos) groups = std::max<uint64_t>(groups, p / stride + 1);
        g.start.assign(static_cast<size_t>(groups) + 1, 0);
        for (uint32_t p : pos) ++g.start[static_cast<size_t>(p / stride) + 1];
        for (size_t k = 1; k < g.start.size(); ++k) g.start[k] += g.start[k - 1];
        std::vector<size_t> fill(g.start.begin(), g.start.end() - 1);
        g.coeffs.resize(2 * pos.size());
        g.pos.resize(pos.size());
        const double* c = parts(s->coeffs);
        for (size_t t = 0; t < pos.size(); ++t) {
            const size_t to = fill[static_cast<size_t>(pos[t] / stride)]++;
            g.coeffs[2 * to] = c[2 * t];
            g.coeffs[2 * to + 1] = c[2 * t + 1];
            g.pos[to] = static_cast<uint32_t>(pos[t] % stride);
        }
        return g;
    };
    const Grouped ga = group(a, plan.pos_a), gb = group(b, plan.pos_b);
    // The runs of each group of b (runs never cross a group boundary).
    std::vector<PositionRun> runs;
    std::vector<size_t> run_start(1, 0);
    for (size_t g = 0; g + 1 < gb.start.size(); ++g) {
        append_position_runs(gb.pos.data(), gb.start[g], gb.start[g + 1], runs);
        run_start.push_back(runs.size());
    }

    // One slab of accumulators, all -0.0 between slabs (no product is
    // -0.0 - 0.0i, so a position is reached exactly when its bits changed).
    ScratchVector<double> own_acc;
    ScratchVector<double>& acc_store =
        slab_positions <= scratch_positions ? dense_scratch() : own_acc;
    if (acc_store.size() < 2 * slab_positions) acc_store.resize(2 * slab_positions, -0.0);
    double* const acc = acc_store.data();
    // Puts -0.0 back over the slab if an exception leaves mid-slab.
    struct Reset {
        double* acc;
        size_t n;
        bool clean = false;
        ~Reset() {
            if (!clean) std::fill_n(acc, 2 * n, -0.0);
        }
    } reset{acc, slab_positions};

    std::vector<uint64_t> hit_pos;
    std::vector<complex_t> hit_coeff;
    std::vector<uint32_t> hits;
    const size_t n_ga = ga.start.size() - 1, n_gb = gb.start.size() - 1;
    for (size_t slab = 0; slab + 1 < n_ga + n_gb; ++slab) {
        reset.clean = false;
        for (size_t x = slab >= n_gb ? slab - n_gb + 1 : 0; x < n_ga && x <= slab; ++x) {
            const size_t y = slab - x;
            const size_t na = ga.start[x + 1] - ga.start[x];
            const size_t n_runs = run_start[y + 1] - run_start[y];
            if (na == 0 || n_runs == 0) continue;
            accumulate_runs(ga.coeffs.data() + 2 * ga.start[x], ga.pos.data() + ga.start[x], na,
                            gb.coeffs.data(), runs.data() + run_start[y], n_runs, acc,
                            plan.vectors);
        }
        hits.clear();
        scan_reached(acc, slab_positions, hits, plan.scan_unit);
        const uint64_t origin = slab * stride;
        for (uint32_t q : hits) {
            hit_pos.push_back(origin + q);
            hit_coeff.emplace_back(acc[2 * size_t{q}], acc[2 * size_t{q} + 1]);
            acc[2 * size_t{q}] = acc[2 * size_t{q} + 1] = -0.0;
        }
        reset.clean = true;
    }
    return series_from_positions(
        hit_pos.size(), box, a->dimension, [&](size_t t) { return hit_pos[t]; },
        [&](size_t t) { return hit_coeff[t]; });
}
