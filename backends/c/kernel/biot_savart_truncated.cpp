// The Biot-Savart kernel on truncated series: for every field point,
// 1e-7 * sum over sources of dl x r (r . r)^(-3/2), r = field point - source,
// every series truncated at the order. This entry checks the batch, chooses
// the path and packs the fields (the dense path packs them on its own
// threads): the dense path on box arrays while the rows of degree at most the
// order fit a DegreeBox of max_kernel_box_slots slots and every coefficient
// is finite, otherwise the record path
// (biot_savart_truncated.h); a real batch of constant sources and field points
// p + t in three variables at order <= 2 takes the plain-point kernel instead
// (plain_series.h). The work items and the polling are in
// item_schedule.h.
#include "kernel/biot_savart_truncated.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/batch_records.h"
#include "kernel/field_kernels.h"
#include "kernel/item_schedule.h"
#include "kernel/plain_fields.h"
#include "kernel/plain_series.h"
#include "record/owned_series.h"
#include "truncated/degree_box.h"
#include "truncated/truncated.h"

namespace {

const char* const function = truncated_kernel_name;

const char* const group_names[3] = {"source point", "dl vector", "field point"};
const char* const component_names[3] = {"x", "y", "z"};

// Throw the error of the first negative exponent of the batch, naming its
// series and term. The rows are scanned once; the series only when one is
// negative.
void require_non_negative_batch(const CopiedBatch& batch) {
    int32_t least = 0;
    for (int32_t e : batch.exponents) least = std::min(least, e);
    if (least >= 0) return;
    const std::vector<ZelDataC>* groups[3] = {&batch.sp, &batch.dl, &batch.fp};
    for (int g = 0; g < 3; ++g) {
        for (size_t s = 0; s < groups[g]->size(); ++s) {
            require_non_negative_exponents(&(*groups[g])[s], function,
                                           std::string(group_names[g]) + " " +
                                               std::to_string(s / 3) + ", component " +
                                               component_names[s % 3] + ",");
        }
    }
}

}  // namespace

// Throw the error of a pair whose r . r has no nonzero constant term.
void reject_coincident(size_t field_point, size_t source) {
    throw std::invalid_argument(std::string(function) + ": field point " +
                                std::to_string(field_point) + " lies on source point " +
                                std::to_string(source) + ": r . r has a zero constant term");
}

void biot_savart_truncated_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                             const int32_t* shapes, int32_t** result_exps,
                             complex_t** result_coeffs, int32_t** result_shapes,
                             size_t* total_result_terms_out, int order, zel_poll_fn poll,
                             void* poll_context) {
    require_order(order, function);
    CopiedBatch batch = copy_batch(all_exponents, all_coeffs, shapes, function);
    const int32_t n_field_points = shapes[2];
    const int dimension = shapes[3];
    Poller poller(poll, poll_context, uint64_t{batch.sp.size() / 3} * (batch.fp.size() / 3));
    require_non_negative_batch(batch);

    const BatchRows rows = scan_rows(batch.exponents, batch.coeffs, batch.dimension, order, poller);

    std::vector<OwnedSeries> B_fields(record_count(n_field_points));
    for (OwnedSeries& total : B_fields) total.reset(create_zel_data(dimension, 0));
    bool plain = false, packed = false;
    FieldPack pack;
    if (!rows.complex && rows.finite) {
        try {
            plain = plain_series_field(batch, order, poll, poll_context, B_fields);
        } catch (const plain_coincident& e) {
            reject_coincident(e.point, e.source);
        }
    }
    if (plain) {
        // The plain kernel made the last call of the poll function.
    } else if (rows.finite && DegreeBox::fits(rows.top, order, max_kernel_box_slots)) {
        const DegreeBox box(rows.top, order);
        run_dense(batch, box, rows.complex, poller, B_fields, pack);
        packed = true;
    } else {
        run_records(batch, order, rows.top, poller, B_fields);
    }
    if (!plain) poller.finish();
    batch = CopiedBatch();

    if (packed) {
        pack.commit(result_exps, result_coeffs, result_shapes, total_result_terms_out);
    } else {
        pack_fields(B_fields, n_field_points, dimension, result_exps, result_coeffs, result_shapes,
                    total_result_terms_out, function);
    }
}
