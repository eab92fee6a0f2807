// The product chooser: measures two operands once (ProductPlan) and picks the
// path that forms their product. Every threshold of the choice is here, with
// the cost model behind it. The paths:
//
//   path                  file              accumulator
//   multiply_single_row   mul_dense.cpp     four partial sums (one result row)
//   multiply_dense_pairs  mul_dense.cpp     dense array over the box, product by product
//   multiply_dense_runs   mul_dense.cpp     dense array, b's runs of consecutive positions (SIMD)
//   multiply_dense_slabs  mul_dense.cpp     runs, one slab of the leading variable at a time
//   multiply_windowed     mul_windowed.cpp  dense window sliding over a large box in term order
//   multiply_packed_hash  mul_hash.cpp      hash table keyed by box position
//   multiply_row_hash     mul_hash.cpp      hash table keyed by the row (sums that wrap)
//
// What they share (box, positions, read-out in term order, runs, coefficient
// profile) is in box.cpp, declared with the paths in product_paths.h.
#include <algorithm>
#include <cstdint>

#include "product/product.h"
#include "product/product_paths.h"

// Dense boxes: placing a product costs one addition and one accumulator
// update, but the box is scanned once to read the result out, so the dense
// paths pay per position as well as per pair. Above 2^20 positions (16 MiB of
// accumulators) the box no longer fits in the caches and the scan dominates.
const uint64_t dense_max_positions = uint64_t{1} << 20;

namespace {

// Scanning one position of the box costs about a quarter of hashing one
// product (a probe, a compare and a possibly missed cache line), so the dense
// box wins while it has at most four positions per pair; below 4096 positions
// (64 KiB) the scan is cheaper than setting up any table.
constexpr uint64_t dense_positions_per_pair = 4;
constexpr uint64_t dense_min_positions = 4096;

// The runs kernel handles a run of length L with L / 2 vector operations and
// one loop setup; with fewer than two terms per run on average the setup
// outweighs the gain, and the pairwise loop is taken.
constexpr size_t min_terms_per_run = 2;

// Up to 2^18 positions (4 MiB of accumulators, the thread's dense scratch)
// the whole box is accumulated at once; above, the products of one row of a
// spread too far for the caches, and slab by slab the accumulators in use are
// those of one value of the leading variable. Fateman's product at n = 10
// (21^4 positions) takes 1.6 ns per pair at once against 2.3 ns slab by slab,
// and at n = 15 (31^4 positions) 1.6 ns against 1.5 ns.
constexpr uint64_t slab_from_positions = uint64_t{1} << 18;

// AVX-512 handles four products of a run per operation and the rest of a run
// (one to three products) in one masked operation. Against AVX2 (runs kernel,
// four terms of a per pass, runs of L terms in two variables) it gained about
// 10 percent at L = 4 to 6 and 20 percent from L = 8, nothing at L = 3, where
// its wider operations, which also slow the processor's clock, find too
// little to do; with the masked rest, Fateman's product at n = 10 (runs of
// 3.5 terms on average) still takes 3.0 ns per pair against AVX2's 2.5 ns,
// and at n = 15 (4.75 terms) both about the same. It is taken where b's runs
// average at least this many terms.
constexpr size_t avx512_min_terms_per_run = 4;

// The windowed path keeps term indexes in 32 bits (cursors and origins).
constexpr size_t windowed_max_terms = UINT32_MAX;

constexpr ProductPath paths[n_product_paths] = {
    multiply_single_row, multiply_dense_pairs, multiply_dense_runs, multiply_dense_slabs,
    multiply_windowed,   multiply_packed_hash, multiply_row_hash,
};

constexpr const char* path_names[n_product_paths] = {
    "single_row", "dense_pairs", "dense_runs", "dense_slabs", "windowed", "packed_hash", "row_hash",
};

// True when the whole box fits the dense paths' accumulator array.
bool dense_box(const ProductPlan& plan) {
    return plan.box.packable && plan.box.positions <= dense_max_positions;
}

// True when the slab path can hold the box: positions in 32 bits, at least two
// varying variables, and one slab (the positions of one value of the leading
// one) no larger than the dense array.
bool slab_box(const ProductPlan& plan) {
    return plan.box.packable && plan.box.positions <= UINT32_MAX && plan.box.var.size() >= 2 &&
           plan.box.stride[0] <= dense_max_positions;
}

// True when the runs kernel may run: no product has a NaN part or is -0.0 - 0.0i.
bool runs_allowed(const ProductPlan& plan) {
    return plan.profile.no_nan && plan.profile.no_negative_zero;
}

}  // namespace

ProductPath product_path(ProductPathId id) { return paths[static_cast<int>(id)]; }

const char* product_path_name(ProductPathId id) { return path_names[static_cast<int>(id)]; }

ProductPlan plan_product(const ZelDataC* a, const ZelDataC* b) {
    ProductPlan plan;
    plan.box = measure_box(a, b);
    plan.profile = profile_coeffs(a, b);
    plan.vectors = best_vector_unit();
    plan.scan_unit = plan.vectors;
    if (dense_box(plan) || slab_box(plan)) {
        pack_rows(a, plan.box.lo_a, plan.box, plan.pos_a);
        pack_rows(b, plan.box.lo_b, plan.box, plan.pos_b);
        if (runs_allowed(plan)) append_position_runs(plan.pos_b.data(), 0, b->n_terms, plan.runs_b);
        if (plan.vectors == VectorUnit::avx512 &&
            plan.runs_b.size() * avx512_min_terms_per_run > b->n_terms) {
            plan.vectors = VectorUnit::avx2;
        }
    }
    return plan;
}

bool path_applies(ProductPathId id, const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    switch (id) {
        case ProductPathId::single_row:
            return plan.box.packable && plan.box.positions == 1;
        case ProductPathId::dense_pairs:
            return dense_box(plan);
        case ProductPathId::dense_runs:
            return dense_box(plan) && runs_allowed(plan);
        case ProductPathId::dense_slabs:
            return slab_box(plan) && runs_allowed(plan);
        case ProductPathId::windowed:
            return plan.box.packable && plan.box.position_order &&
                   a->n_terms <= windowed_max_terms && b->n_terms <= windowed_max_terms;
        case ProductPathId::packed_hash:
            return plan.box.packable;
        case ProductPathId::row_hash:
            return true;
    }
    return false;
}

ProductPathId choose_product_path(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    const Box& box = plan.box;
    if (box.packable && box.positions == 1) return ProductPathId::single_row;
    if (box.packable) {
        const uint64_t pairs = uint64_t{a->n_terms} * b->n_terms;
        const bool dense_enough =
            box.positions <= std::max(dense_positions_per_pair * pairs, dense_min_positions);
        const bool long_runs =
            runs_allowed(plan) && plan.runs_b.size() * min_terms_per_run <= b->n_terms;
        if (dense_enough && long_runs && slab_box(plan) && box.positions > slab_from_positions) {
            return ProductPathId::dense_slabs;
        }
        if (dense_enough && box.positions <= dense_max_positions) {
            return long_runs ? ProductPathId::dense_runs : ProductPathId::dense_pairs;
        }
        if (path_applies(ProductPathId::windowed, a, b, plan)) return ProductPathId::windowed;
        return ProductPathId::packed_hash;
    }
    return ProductPathId::row_hash;
}

ZelDataC multiply_series(const ZelDataC* a, const ZelDataC* b) {
    const ProductPlan plan = plan_product(a, b);
    return product_path(choose_product_path(a, b, plan))(a, b, plan);
}
