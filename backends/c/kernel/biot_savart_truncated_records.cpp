// The record path of the truncated kernel, for boxes too large for the dense
// path and for batches with a coefficient that is not finite: every pair
// composed from the exported truncated operations on records.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "arithmetic/series_arithmetic.h"
#include "kernel/batch_records.h"
#include "kernel/biot_savart_truncated.h"
#include "kernel/item_schedule.h"
#include "kernel/ordered_reduction.h"
#include "record/owned_series.h"
#include "truncated/truncated.h"
#include "truncated/truncated_series.h"
#include "truncated/work_limits.h"

namespace {

// Return a - b for records, without threshold.
ZelDataC difference(const ZelDataC* a, const ZelDataC* b) {
    OwnedSeries minus_b(zel_negate(b));
    return add_exact(a, minus_b.get());
}

// Return x scaled by f.
ZelDataC scaled(const ZelDataC* x, double f) {
    ZelDataC out = clone_zel_data(x);
    for (size_t t = 0; t < out.n_terms; ++t) out.coeffs[t] *= f;
    return out;
}

// Add the field of source j at field point i to `sum`, by the exported
// truncated operations.
void add_pair_records(const CopiedBatch& batch, size_t i, size_t j, int order, PairField& sum) {
    const ZelDataC* sp = &batch.sp[3 * j];
    const ZelDataC* dl = &batch.dl[3 * j];
    const ZelDataC* fp = &batch.fp[3 * i];
    OwnedSeries r[3];
    for (int k = 0; k < 3; ++k) r[k].reset(difference(&fp[k], &sp[k]));
    OwnedSeries u(create_zel_data(batch.dimension, 0));
    for (int k = 0; k < 3; ++k) {
        OwnedSeries square(zel_multiply_truncated(r[k].get(), r[k].get(), order));
        u.reset(add_exact(u.get(), square.get()));
    }
    const bool has_constant = u->n_terms > 0 && row_degree(u->exponents, u->dimension) == 0 &&
                              u->coeffs[0] != complex_t(0.0, 0.0);
    if (!has_constant) reject_coincident(i, j);
    OwnedSeries g(zel_power_truncated(u.get(), inverse_cube_power, order));
    for (int k = 0; k < 3; ++k) {
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        OwnedSeries ab(zel_multiply_truncated(&dl[a], r[b].get(), order));
        OwnedSeries ba(zel_multiply_truncated(&dl[b], r[a].get(), order));
        OwnedSeries cross(difference(ab.get(), ba.get()));
        OwnedSeries cross_scaled(scaled(cross.get(), mu_0_4pi));
        OwnedSeries field(zel_multiply_truncated(cross_scaled.get(), g.get(), order));
        sum[k].reset(add_exact(sum[k].get(), field.get()));
    }
}

}  // namespace

void run_records(const CopiedBatch& batch, int order, const std::vector<int>& top, Poller& poller,
                 std::vector<OwnedSeries>& B_fields) {
    const int dimension = batch.dimension;
    // The record path serves boxes too large for the dense one (or batches
    // with a coefficient that is not finite): every thread the runtime has.
    const int threads = omp_get_max_threads();
    const ItemPlan plan = plan_items(batch.fp.size() / 3, batch.sp.size() / 3, threads);
    // A pair keeps about eight series as long as a field series alive (the
    // power, a product and its operands, the item's sums, a block's sums)
    // and a product's box accumulator; the window parks up to four item
    // sums per thread.
    int variables = 0;
    for (int e : top) variables += e > 0 ? 1 : 0;
    const double ranks = rows_up_to(variables, order);
    const double series_bytes = ranks * term_bytes(dimension);
    const int team = static_cast<int>(
        std::min<uint64_t>(static_cast<uint64_t>(threads), std::max<uint64_t>(plan.n_items, 1)));
    require_memory(call_bytes(batch.fp.size() / 3, ranks, dimension, team,
                              8.0 * series_bytes + 32.0 * ranks + 4.0 * 3.0 * series_bytes),
                   truncated_kernel_name);
    OrderedReduction<PairField> items(plan.n_items, 4 * static_cast<size_t>(threads));
    items.run(
        [&](uint64_t m, PairField& sum) {
            KernelStopHook hook(poller, items.failed());
            const ScopedStopHook on_this_thread(&hook);
            // A whole point adds its blocks' sums to an empty series in
            // block order, as the adding of the blocks' items to the
            // point's empty total would.
            PairField block;
            for (OwnedSeries& s : sum) s.reset(create_zel_data(dimension, 0));
            for (size_t b = plan.first_block(m); b < plan.end_block(m); ++b) {
                PairField& into = plan.by_point ? block : sum;
                if (plan.by_point) {
                    for (OwnedSeries& s : block) s.reset(create_zel_data(dimension, 0));
                }
                for (size_t j = plan.first_source(b); j < plan.end_source(b); ++j) {
                    add_pair_records(batch, plan.field_point(m), j, order, into);
                }
                if (plan.by_point) {
                    for (int k = 0; k < 3; ++k)
                        sum[k].reset(add_exact(sum[k].get(), block[k].get()));
                }
                poller.done(plan.end_source(b) - plan.first_source(b));
            }
        },
        [&](uint64_t m, PairField& sum) {
            const size_t i = plan.field_point(m);
            for (int k = 0; k < 3; ++k) {
                OwnedSeries& total = B_fields[3 * i + k];
                if (plan.by_point) {
                    total = std::move(sum[k]);  // the whole chain, from an empty series
                } else {
                    total.reset(add_exact(total.get(), sum[k].get()));
                }
            }
        });
}
