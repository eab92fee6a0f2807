// Unpacking a flat series batch into records (or records over one copy of
// it) and packing field series into the result arrays.
#include "kernel/batch_records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "record/record_checks.h"
#include "truncated/truncated.h"

// Return the number of records for a group of `n` points, three components
// each. A negative count, or one whose triple does not fit, maps to a size no
// std::vector can have, so that creating the group's records fails with
// std::length_error.
size_t record_count(int32_t n) {
    if (n < 0 || static_cast<uint64_t>(n) * 3 > std::numeric_limits<size_t>::max()) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<size_t>(n) * 3;
}

namespace {

// Throw std::invalid_argument when the batch has fewer dl vectors than source
// points.
void check_header(const int32_t* shapes, const char* function) {
    const int32_t n_source_points = shapes[0];
    const int32_t n_dl_vectors = shapes[1];
    if (n_dl_vectors < n_source_points) {
        throw std::invalid_argument(
            std::string(function) + ": n_dl_vectors (" + std::to_string(n_dl_vectors) +
            ") is smaller than n_source_points (" + std::to_string(n_source_points) + ")");
    }
}

}  // namespace

// Return the series of the batch. Every record array exists before any series
// is made. Throws std::length_error for a negative header count,
// std::invalid_argument for fewer dl vectors than source points and
// std::bad_array_new_length for a negative term count.
UnpackedBatch unpack_batch(const int32_t* all_exponents, const complex_t* all_coeffs,
                           const int32_t* shapes, const char* function) {
    const int dimension = shapes[3];
    UnpackedBatch batch;
    batch.sp = std::vector<OwnedSeries>(record_count(shapes[0]));
    batch.dl = std::vector<OwnedSeries>(record_count(shapes[1]));
    batch.fp = std::vector<OwnedSeries>(record_count(shapes[2]));
    check_header(shapes, function);

    // One running term offset through all three groups.
    const int32_t* counts = shapes + 4;
    size_t current_term_offset = 0;
    for (std::vector<OwnedSeries>* group : {&batch.sp, &batch.dl, &batch.fp}) {
        for (OwnedSeries& series : *group) {
            const int32_t count = *counts++;
            series.reset(create_zel_data(dimension, static_cast<size_t>(count)));
            if (count > 0) {
                const size_t n = static_cast<size_t>(count);
                const size_t d = static_cast<size_t>(dimension);
                copy_values(series->exponents, all_exponents + current_term_offset * d, n * d);
                copy_values(series->coeffs, all_coeffs + current_term_offset, n);
                current_term_offset += n;
            }
        }
    }
    return batch;
}

// Return the copied series of the batch: the term counts are read once, to
// check them and size the copy, and the records are then laid over it.
CopiedBatch copy_batch(const int32_t* all_exponents, const complex_t* all_coeffs,
                       const int32_t* shapes, const char* function) {
    CopiedBatch batch;
    batch.dimension = shapes[3];
    batch.sp = std::vector<ZelDataC>(record_count(shapes[0]));
    batch.dl = std::vector<ZelDataC>(record_count(shapes[1]));
    batch.fp = std::vector<ZelDataC>(record_count(shapes[2]));
    check_header(shapes, function);

    const int32_t* const counts = shapes + 4;
    const size_t n_records = batch.sp.size() + batch.dl.size() + batch.fp.size();
    size_t n_terms = 0;
    for (size_t s = 0; s < n_records; ++s) {
        if (counts[s] < 0) throw std::bad_array_new_length();
        n_terms += static_cast<size_t>(counts[s]);
        if (n_terms < static_cast<size_t>(counts[s])) throw std::bad_array_new_length();
    }
    // As for a record, a negative dimension is an error only when there are
    // terms. One more exponent than the rows hold, so that the rows of a
    // series without variables point at an array, as a record's do.
    const size_t n_values =
        n_terms == 0 ? 0 : row_values(batch.dimension, n_terms, std::bad_array_new_length());
    batch.exponents.reserve(n_values + 1);
    batch.exponents.assign(all_exponents, all_exponents + n_values);
    batch.coeffs.assign(all_coeffs, all_coeffs + n_terms);

    lay_records({&batch.sp, &batch.dl, &batch.fp}, counts, batch.dimension, batch.exponents.data(),
                batch.coeffs.data());
    return batch;
}

void lay_records(std::initializer_list<std::vector<ZelDataC>*> groups, const int32_t* counts,
                 int dimension, int32_t* exponents, complex_t* coeffs) {
    const size_t d = static_cast<size_t>(dimension);
    size_t s = 0, offset = 0;
    for (std::vector<ZelDataC>* group : groups) {
        for (ZelDataC& series : *group) {
            const size_t n = static_cast<size_t>(counts[s++]);
            series.dimension = dimension;
            series.n_terms = n;
            series.exponents = n == 0 ? nullptr : exponents + offset * d;
            series.coeffs = n == 0 ? nullptr : coeffs + offset;
            offset += n;
        }
    }
}

void FieldPack::reserve(size_t n_series, size_t slot_terms, int dimension) {
    size_t most_terms = 0;
    if (!checked_mul(n_series, slot_terms, &most_terms)) throw std::bad_array_new_length();
    const size_t n_exponent_values =
        most_terms == 0 ? 0 : row_values(dimension, most_terms, std::bad_array_new_length());
    coeffs_.reset(new_array<complex_t>(most_terms));
    exps_.reset(new_array<int32_t>(n_exponent_values));
    // Touched here, so that its pages are faulted in now rather than by the
    // copies of the packing.
    std::fill_n(exps_.get(), n_exponent_values, 0);
    slot_fill_.reset(new_array<size_t>(n_series));
    std::fill_n(slot_fill_.get(), n_series, not_in_slot);
    n_slots_ = n_series;
    slot_terms_ = slot_terms;
    dimension_ = static_cast<size_t>(dimension);
    slots_ready_.store(true, std::memory_order_release);
}

void FieldPack::prepare(const std::vector<OwnedSeries>& B_fields, int32_t n_field_points,
                        int dimension, const char* function, const std::vector<size_t>* columns) {
    const size_t n_series = B_fields.size();
    const bool slots = coeffs_ != nullptr && n_slots_ == n_series;
    std::vector<size_t> offsets(n_series + 1, 0);
    bool any_in_slot = false, every_slot_filled = true;
    for (size_t m = 0; m < n_series; ++m) {
        const bool in_slot = slots && slot_fill_[m] != not_in_slot;
        const size_t n = in_slot ? slot_fill_[m] : B_fields[m]->n_terms;
        if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error(std::string(function) +
                                    ": a field series has more terms than an int32 count can hold");
        }
        any_in_slot = any_in_slot || in_slot;
        every_slot_filled = every_slot_filled && (m + 1 == n_series || n == slot_terms_);
        offsets[m + 1] = offsets[m] + n;
    }
    const size_t total_terms = offsets[n_series];
    const size_t n_exponent_values =
        total_terms == 0 ? 0 : row_values(dimension, total_terms, std::bad_array_new_length());
    // The reserved arrays are the result where their series lie at their
    // places (every slot but the last filled, or none written yet) and they
    // fill at least three quarters of them.
    const size_t reserved_terms = slots ? n_series * slot_terms_ : 0;
    slots_are_result_ = slots && (every_slot_filled || !any_in_slot) &&
                        reserved_terms >= total_terms && 4 * total_terms >= 3 * reserved_terms;
    if (!slots_are_result_) {
        if (any_in_slot) {
            slot_exps_ = std::move(exps_);
            slot_coeffs_ = std::move(coeffs_);
        }
        exps_.reset();  // neither held twice
        coeffs_.reset();
        exps_.reset(new_array<int32_t>(n_exponent_values));
        coeffs_.reset(new_array<complex_t>(total_terms));
    }
    if (!any_in_slot) slot_fill_.reset();
    shapes_.reset(new_array<int32_t>(n_series + 1));
    shapes_[0] = n_field_points;
    offsets_ = std::move(offsets);
    dimension_ = static_cast<size_t>(dimension);
    columns_ = columns;
}

void FieldPack::copy(std::vector<OwnedSeries>& B_fields, size_t first, size_t end) {
    const size_t d = dimension_;
    for (size_t m = first; m < end; ++m) {
        const size_t offset = offsets_[m], n_terms = offsets_[m + 1] - offset;
        shapes_[m + 1] = static_cast<int32_t>(n_terms);
        if (slot_fill_ != nullptr && slot_fill_[m] != not_in_slot) {
            // Written to its slot: in place already, or moved to its place.
            if (!slots_are_result_) {
                copy_values(exps_.get() + offset * d, slot_exps_.get() + m * slot_terms_ * d,
                            n_terms * d);
                copy_values(coeffs_.get() + offset, slot_coeffs_.get() + m * slot_terms_, n_terms);
            }
            B_fields[m] = OwnedSeries();
            continue;
        }
        const ZelDataC* series = B_fields[m].get();
        if (columns_ == nullptr) {
            copy_values(exps_.get() + offset * d, series->exponents, series->n_terms * d);
        } else {
            const size_t k = columns_->size();
            for (size_t t = 0; t < series->n_terms; ++t) {
                int32_t* row = exps_.get() + (offset + t) * d;
                std::fill_n(row, d, 0);
                for (size_t c = 0; c < k; ++c) row[(*columns_)[c]] = series->exponents[t * k + c];
            }
        }
        copy_values(coeffs_.get() + offset, series->coeffs, series->n_terms);
        B_fields[m] = OwnedSeries();
    }
}

void FieldPack::commit(int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                       size_t* total_result_terms_out) {
    *total_result_terms_out = offsets_.back();
    *result_exps = exps_.release();
    *result_coeffs = coeffs_.release();
    *result_shapes = shapes_.release();
}

void pack_fields(std::vector<OwnedSeries>& B_fields, int32_t n_field_points, int dimension,
                 int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                 size_t* total_result_terms_out, const char* function,
                 const std::vector<size_t>* columns) {
    FieldPack pack;
    pack.prepare(B_fields, n_field_points, dimension, function, columns);
    pack.copy(B_fields, 0, B_fields.size());
    pack.commit(result_exps, result_coeffs, result_shapes, total_result_terms_out);
}

BatchRows scan_rows(const std::vector<int32_t>& exponents, const std::vector<complex_t>& coeffs,
                    int dimension, int order, Poller& poller) {
    BatchRows rows{std::vector<int>(static_cast<size_t>(dimension), 0)};
    const size_t d = static_cast<size_t>(dimension);
    const size_t rows_per_poll = std::max<size_t>(1, (size_t{1} << 16) / std::max<size_t>(d, 1));
    for (size_t t = 0; t < coeffs.size(); ++t) {
        if (t % rows_per_poll == 0) poller.done(0);
        const int32_t* row = exponents.data() + t * d;
        if (row_degree(row, dimension) > order) continue;
        for (size_t k = 0; k < d; ++k) {
            if (row[k] > 0) rows.top[k] = order;
        }
        const complex_t c = coeffs[t];
        rows.complex = rows.complex || c.imag() != 0.0;
        rows.finite = rows.finite && std::isfinite(c.real()) && std::isfinite(c.imag());
    }
    return rows;
}
