// The records of a flat series batch: unpacking the batch into one series
// record per component (or into records over one copy of the batch), and
// packing the field series of the field points into the three result arrays;
// and the constant and the field type that both kernels use.
// Shared by the field kernels; `function` names the kernel in the messages of
// the exceptions.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "kernel/item_schedule.h"
#include "record/owned_series.h"
#include "record/series_record.h"
#include "truncated/degree_box.h"

// mu_0 / 4 pi in SI units (tesla metre per ampere).
constexpr double mu_0_4pi = 1e-7;

// The three field components one pair (or one block of pairs) contributes.
using PairField = std::array<OwnedSeries, 3>;

// Return the number of records for a group of `n` points, three components
// each. A negative count, or one whose triple does not fit, maps to a size no
// std::vector can have, so that creating the group's records fails with
// std::length_error.
size_t record_count(int32_t n);

// The series of a flat batch, one record per component: entry 3p + c is
// component c of point p.
struct UnpackedBatch {
    std::vector<OwnedSeries> sp, dl, fp;
};

// Return the series of the batch. Every record array exists before any series
// is made. Throws std::length_error for a negative header count,
// std::invalid_argument for fewer dl vectors than source points and
// std::bad_array_new_length for a negative term count.
UnpackedBatch unpack_batch(const int32_t* all_exponents, const complex_t* all_coeffs,
                           const int32_t* shapes, const char* function);

// The series of a flat batch as records over one copy of its exponents and
// coefficients, in the batch's order: each record points into the copy and
// owns nothing (never to be freed). A kernel that runs while the caller's
// arrays may change reads only the copy, so its checks and its later reads
// see the same rows; one copy in place of a record per series.
struct CopiedBatch {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    std::vector<ZelDataC> sp, dl, fp;
    int dimension = 0;
};

// Point the records of `groups`, in order, at consecutive rows of `exponents`
// and `coeffs` (rows of `dimension` values), one term count of `counts` each;
// a record without terms gets null pointers. The records own nothing.
void lay_records(std::initializer_list<std::vector<ZelDataC>*> groups, const int32_t* counts,
                 int dimension, int32_t* exponents, complex_t* coeffs);

// Return the copied series of the batch, with the checks and exceptions of
// unpack_batch (a negative term count throws std::bad_array_new_length, as
// making its record would).
CopiedBatch copy_batch(const int32_t* all_exponents, const complex_t* all_coeffs,
                       const int32_t* shapes, const char* function);

// The packing of field series into three new arrays, in steps that let
// several threads copy: prepare (checks the term counts and makes the
// arrays; may throw), copy (any ranges of the series, on any threads, each
// series once; never throws) and commit (hands the arrays over). The arrays
// are freed unless committed.
//
// Before prepare, reserve may make the arrays with a slot of slot_terms
// terms per series, on one thread while the others still compute: their
// values are set there, one page fault at a time, which on the packing's
// critical path took most of it. Once slots_ready(), any thread may write a
// series straight into its slot (fill_slot) instead of making it: where
// every series but the last fills its slot, the slots are the result and the
// packing copies only the series made on their own; otherwise prepare makes
// new arrays and copy moves each series from its slot to its place.
class FieldPack {
public:
    // Make the arrays for `n_series` series of up to `slot_terms` terms each
    // in `dimension` variables (may throw), and then allow the slots' use.
    void reserve(size_t n_series, size_t slot_terms, int dimension);
    // Whether reserve has made the slots (read on any thread).
    bool slots_ready() const { return slots_ready_.load(std::memory_order_acquire); }
    // Write series m into its slot: fill(exponents, coeffs) writes its rows
    // and coefficients (room for slot_terms terms) and returns their count.
    // Only once slots_ready(), each series once, from any thread.
    template <class Fill>
    void fill_slot(size_t m, Fill&& fill) {
        slot_fill_[m] =
            fill(exps_.get() + m * slot_terms_ * dimension_, coeffs_.get() + m * slot_terms_);
    }
    // Set series m of the result to the values value(r) at the ranks of
    // `box` (series_from_rank_values): into its slot once slots_ready() and
    // the box's slots are in term order, otherwise into B_fields[m]. From
    // any thread, each series once.
    template <class Value>
    void store(std::vector<OwnedSeries>& B_fields, size_t m, const DegreeBox& box, Value&& value) {
        if (box.slots_in_term_order() && slots_ready()) {
            fill_slot(m, [&](int32_t* exponents, complex_t* coeffs) {
                return rank_values_to_rows(box, value, exponents, coeffs);
            });
        } else {
            B_fields[m].reset(series_from_rank_values(box, value));
        }
    }
    // Check that every series' term count fits an int32 (std::length_error
    // naming `function` otherwise) and make the arrays for B_fields, as
    // pack_fields does; a series written to its slot counts as its slot says
    // (its entry of B_fields is then released by copy, unused).
    void prepare(const std::vector<OwnedSeries>& B_fields, int32_t n_field_points, int dimension,
                 const char* function, const std::vector<size_t>* columns = nullptr);
    // Copy the series [first, end) of B_fields (the vector prepare saw) into
    // their places and release each once copied.
    void copy(std::vector<OwnedSeries>& B_fields, size_t first, size_t end);
    // Write the arrays and the total term count to the out-parameters, once
    // every series is copied.
    void commit(int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                size_t* total_result_terms_out);

private:
    static constexpr size_t not_in_slot = static_cast<size_t>(-1);

    std::unique_ptr<int32_t[]> exps_;
    std::unique_ptr<complex_t[]> coeffs_;
    std::unique_ptr<int32_t[]> shapes_;
    // The slots, when prepare made new arrays for the result; their series
    // are copied out of them.
    std::unique_ptr<int32_t[]> slot_exps_;
    std::unique_ptr<complex_t[]> slot_coeffs_;
    std::unique_ptr<size_t[]> slot_fill_;  // terms of each series in its slot, or not_in_slot
    size_t n_slots_ = 0;
    size_t slot_terms_ = 0;
    bool slots_are_result_ = false;
    std::atomic<bool> slots_ready_{false};
    std::vector<size_t> offsets_;  // term offset of each series, and the total
    size_t dimension_ = 0;
    const std::vector<size_t>* columns_ = nullptr;
};

// Pack the field series into three new arrays, never null even when empty,
// and write them and the total term count to the out-parameters, which are
// untouched unless all three arrays exist and are filled. Each field series is
// released once copied, so that the fields are not held twice over.
// With `columns` given, the field series have columns->size() variables,
// which are the variables columns[k] of the packed rows of `dimension`
// variables; every other exponent of a packed row is 0.
void pack_fields(std::vector<OwnedSeries>& B_fields, int32_t n_field_points, int dimension,
                 int32_t** result_exps, complex_t** result_coeffs, int32_t** result_shapes,
                 size_t* total_result_terms_out, const char* function,
                 const std::vector<size_t>* columns = nullptr);

// What a kernel's path choice needs of a batch's rows of degree at most the
// order: per variable the order where the variable occurs in one of them,
// else 0 (the extents of the box they span); whether a coefficient has a
// nonzero imaginary part; whether every coefficient is finite.
struct BatchRows {
    std::vector<int> top;
    bool complex = false;
    bool finite = true;
};

// Return the BatchRows of the rows `exponents` (`dimension` values each) and
// their `coeffs`, in one pass, letting the poller call about every 2^16
// exponents.
BatchRows scan_rows(const std::vector<int32_t>& exponents, const std::vector<complex_t>& coeffs,
                    int dimension, int order, Poller& poller);
