// The Biot-Savart kernel: the field series of every field point of a flat
// series batch, from the series operations of the arithmetic layer. The
// calling thread unpacks the batch into records, the (field point, source)
// pairs are computed in parallel and added to the field totals in pair order
// (OrderedReduction), and the calling thread packs the totals into three new
// arrays.
#include <omp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arithmetic/merges.h"
#include "arithmetic/series_arithmetic.h"
#include "kernel/batch_records.h"
#include "kernel/field_kernels.h"
#include "kernel/item_schedule.h"
#include "kernel/ordered_reduction.h"
#include "record/owned_series.h"
#include "record/record_checks.h"

namespace {

// Pairs of field point and source computed in one window of the field loop.
constexpr size_t pair_window = 1024;

// Bytes of pair fields that may wait to be added to the totals. A pair field
// can be as large as a field total, and one thread held up by the machine
// would otherwise let the others park up to a window of them.
constexpr size_t parked_pair_bytes = size_t{32} << 20;

// Return the bytes of the rows and coefficients of the pair field's series.
size_t pair_field_bytes(const PairField& field) {
    size_t bytes = 0;
    for (const OwnedSeries& s : field) {
        const size_t row = static_cast<size_t>(s->dimension) * sizeof(int32_t);
        bytes += s->n_terms * (row + sizeof(complex_t));
    }
    return bytes;
}

// Return a * b - c * d.
ZelDataC product_difference(const ZelDataC* a, const ZelDataC* b, const ZelDataC* c,
                            const ZelDataC* d) {
    OwnedSeries ab(zel_multiply(a, b));
    OwnedSeries cd(zel_multiply(c, d));
    return subtract_series(ab.get(), cd.get());
}

// Set `term` (three series, x, y, z) to the field that the current element
// `dl` at source point `sp` produces at field point `fp`:
// mu_0_4pi * dl x r * |r|^-3 with r = fp - sp, each component scaled after the
// product with |r|^-3. Each argument points at the three component series of
// its vector. Every intermediate series is released as soon as the next step
// no longer needs it, so that few of them are alive at once (with rows of a
// large dimension each one is large).
void pair_field(const OwnedSeries* sp, const OwnedSeries* dl, const OwnedSeries* fp,
                PairField& term) {
    OwnedSeries r_vec[3];
    for (int k = 0; k < 3; ++k) r_vec[k].reset(subtract_series(fp[k].get(), sp[k].get()));

    // |r|^-3 = (r_x^2 + r_y^2 + r_z^2)^(-1/2) squared, times itself once more.
    OwnedSeries inv_r3;
    {
        OwnedSeries r_inv;
        {
            OwnedSeries r2_sum2;
            {
                OwnedSeries r2_sum1;
                {
                    OwnedSeries r2(zel_multiply(r_vec[0].get(), r_vec[0].get()));
                    OwnedSeries r2y(zel_multiply(r_vec[1].get(), r_vec[1].get()));
                    r2_sum1.reset(zel_add(r2.get(), r2y.get()));
                }
                OwnedSeries r2z(zel_multiply(r_vec[2].get(), r_vec[2].get()));
                r2_sum2.reset(zel_add(r2_sum1.get(), r2z.get()));
            }
            r_inv.reset(zel_power(r2_sum2.get(), -0.5));
        }
        OwnedSeries r_inv2(zel_multiply(r_inv.get(), r_inv.get()));
        inv_r3.reset(zel_multiply(r_inv2.get(), r_inv.get()));
    }

    // dl x r, right-handed; the dl component is the left operand of each product.
    OwnedSeries cross_prod[3];
    cross_prod[0].reset(
        product_difference(dl[1].get(), r_vec[2].get(), dl[2].get(), r_vec[1].get()));
    cross_prod[1].reset(
        product_difference(dl[2].get(), r_vec[0].get(), dl[0].get(), r_vec[2].get()));
    cross_prod[2].reset(
        product_difference(dl[0].get(), r_vec[1].get(), dl[1].get(), r_vec[0].get()));
    for (OwnedSeries& r : r_vec) r = OwnedSeries();

    for (int k = 0; k < 3; ++k) {
        term[k].reset(zel_multiply(cross_prod[k].get(), inv_r3.get()));
        cross_prod[k] = OwnedSeries();
        for (size_t t = 0; t < term[k]->n_terms; ++t) {
            term[k]->coeffs[t] = complex_t(term[k]->coeffs[t].real() * mu_0_4pi,
                                           term[k]->coeffs[t].imag() * mu_0_4pi);
        }
    }
}

// Return the variables in which some row of the batch has a nonzero
// exponent (at least one variable, the first, when none has), ascending.
std::vector<size_t> used_columns(const UnpackedBatch& batch, size_t dimension) {
    std::vector<char> used(dimension, 0);
    for (const std::vector<OwnedSeries>* group : {&batch.sp, &batch.dl, &batch.fp}) {
        for (const OwnedSeries& series : *group) {
            const int32_t* row = series->exponents;
            for (size_t t = 0; t < series->n_terms; ++t, row += dimension) {
                for (size_t k = 0; k < dimension; ++k) used[k] |= row[k] != 0;
            }
        }
    }
    std::vector<size_t> columns;
    for (size_t k = 0; k < dimension; ++k) {
        if (used[k]) columns.push_back(k);
    }
    if (columns.empty()) columns.push_back(0);
    return columns;
}

// Replace every series of the batch by the same series on the variables
// `columns` only (the others being 0 in every row).
void keep_columns(UnpackedBatch& batch, size_t dimension, const std::vector<size_t>& columns) {
    const size_t k = columns.size();
    for (std::vector<OwnedSeries>* group : {&batch.sp, &batch.dl, &batch.fp}) {
        for (OwnedSeries& series : *group) {
            OwnedSeries kept(create_zel_data(static_cast<int>(k), series->n_terms));
            for (size_t t = 0; t < series->n_terms; ++t) {
                for (size_t c = 0; c < k; ++c) {
                    kept->exponents[t * k + c] = series->exponents[t * dimension + columns[c]];
                }
                kept->coeffs[t] = series->coeffs[t];
            }
            series = std::move(kept);
        }
    }
}

}  // namespace

void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs, const int32_t* shapes,
                   int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                   size_t* total_result_terms_out) {
    UnpackedBatch batch = unpack_batch(all_exponents, all_coeffs, shapes, "biot_savart_c");
    const int32_t n_field_points = shapes[2];
    const int full_dimension = shapes[3];

    // Variables that are 0 in every row of the batch stay 0 in every series
    // the pairs make (sums of exponents, equal rows compared): the series
    // are computed without them and the rows are widened when packed, so
    // that the working memory follows the variables in use, not the rows'
    // width. The products choose their path and order their sums from the
    // variables that vary only, and the term order ignores columns that are
    // 0 in both rows compared, so every coefficient keeps its bits.
    std::vector<size_t> columns;
    bool narrowed = false;
    {
        size_t n_terms = 0;
        for (std::vector<OwnedSeries>* group : {&batch.sp, &batch.dl, &batch.fp}) {
            for (const OwnedSeries& series : *group) n_terms += series->n_terms;
        }
        if (full_dimension > 1 && n_terms > 0) {
            columns = used_columns(batch, static_cast<size_t>(full_dimension));
            narrowed = columns.size() < static_cast<size_t>(full_dimension);
            if (narrowed) keep_columns(batch, static_cast<size_t>(full_dimension), columns);
        }
    }
    const int dimension = narrowed ? static_cast<int>(columns.size()) : full_dimension;

    // Pair m is field point m / n_sources, source m % n_sources; 64-bit, as the
    // count of pairs may exceed a 32-bit size_t. Within a field point the
    // contributions are added with ascending source, x, y, z. With enough
    // field points for the threads (points_per_thread each), an item is a
    // whole field point, whose thread adds its pairs in that order itself.
    std::vector<OwnedSeries> B_fields(record_count(n_field_points));
    for (OwnedSeries& total : B_fields) total.reset(create_zel_data(dimension, 0));
    const size_t n_sources = batch.sp.size() / 3;
    const size_t n_points = static_cast<size_t>(static_cast<uint32_t>(n_field_points));
    const bool by_point =
        n_points >= points_per_thread * static_cast<size_t>(omp_get_max_threads());
    if (by_point && n_sources > 0) {
        OrderedReduction<PairField> points(n_points, pair_window);
        points.run(
            [&](uint64_t i, PairField& total) {
                PairField term;
                for (OwnedSeries& t : total) t.reset(create_zel_data(dimension, 0));
                for (size_t j = 0; j < n_sources; ++j) {
                    pair_field(batch.sp.data() + 3 * j, batch.dl.data() + 3 * j,
                               batch.fp.data() + 3 * i, term);
                    for (int k = 0; k < 3; ++k) {
                        total[k].reset(zel_add(total[k].get(), term[k].get()));
                        term[k] = OwnedSeries();
                    }
                }
            },
            [&](uint64_t i, PairField& total) {
                for (int k = 0; k < 3; ++k) B_fields[3 * i + k] = std::move(total[k]);
            });
    } else {
        const uint64_t n_pairs = uint64_t{n_points} * n_sources;
        OrderedReduction<PairField> pairs(n_pairs, pair_window, parked_pair_bytes);
        pairs.run(
            [&](uint64_t m, PairField& term) {
                const size_t i = static_cast<size_t>(m / n_sources);
                const size_t j = static_cast<size_t>(m % n_sources);
                pair_field(batch.sp.data() + 3 * j, batch.dl.data() + 3 * j,
                           batch.fp.data() + 3 * i, term);
            },
            [&](uint64_t m, PairField& term) {
                const size_t i = static_cast<size_t>(m / n_sources);
                for (int k = 0; k < 3; ++k) {
                    OwnedSeries& total = B_fields[3 * i + k];
                    total.reset(zel_add(total.get(), term[k].get()));
                }
            },
            pair_field_bytes);
    }

    // The input series are done with: release them (source points, dl vectors,
    // field points) before the fields are packed, then the fields.
    for (std::vector<OwnedSeries>* group : {&batch.sp, &batch.dl, &batch.fp}) group->clear();
    pack_fields(B_fields, n_field_points, full_dimension, result_exps, result_coeffs, result_shapes,
                total_result_terms_out, "biot_savart_c", narrowed ? &columns : nullptr);
    B_fields.clear();
}
