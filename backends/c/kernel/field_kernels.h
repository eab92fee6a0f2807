// The exported field kernels: the Biot-Savart law on a flat series batch, on
// untruncated series (biot_savart.cpp) and on series truncated at a total
// degree (biot_savart_truncated.cpp), and the truncated kernel's progress and
// cancellation hook.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "record/series_record.h"

// Evaluate the Biot-Savart law on a flat series batch (see README): the header
// and term counts in `shapes`, rows in `all_exponents`, coefficients in
// `all_coeffs`. Writes three new[]-allocated arrays holding the field series of
// every field point, and their total term count; the arrays are never null.
// The out-parameters are written only on success. Throws std::length_error for
// a negative header count, std::bad_array_new_length for a negative term count,
// std::invalid_argument when there are fewer dl vectors than source points; an
// exception raised while computing a field point is rethrown once every thread
// has stopped. On every failure all intermediate storage is released.
ZEL_API void biot_savart_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                           const int32_t* shapes, int32_t** result_exps, complex_t** result_coeffs,
                           int32_t** result_shapes, size_t* total_result_terms_out);

// Progress and cancellation hook of the truncated kernel: called on the
// calling thread about every 10 ms with the pairs of field point and source
// done so far and their total, and once more with done == total at the end.
// Returning false stops the kernel, which then throws zel_stopped.
typedef bool (*zel_poll_fn)(void* context, uint64_t done, uint64_t total);

// What the truncated kernel throws when its poll function asked it to stop.
struct ZEL_API zel_stopped : std::runtime_error {
    zel_stopped() : std::runtime_error("biot_savart_truncated_c: stopped by its poll function") {}
};

// The Biot-Savart kernel on truncated series: the same flat batch in and out
// as biot_savart_c, every series truncated at `order` (truncated/
// truncated_series.h), |r|^-3 formed as (r . r)^(-3/2) in one truncated power.
// `poll` may be null. The result does not depend on the number of threads.
// Throws what biot_savart_c throws for the batch's counts, and
// std::invalid_argument when `order` is negative, when an exponent of the
// batch is negative and when r . r has a zero constant term for some pair (the
// message names the field point and the source point); zel_stopped when `poll`
// returned false. The out-parameters are written only on success; on every
// failure all intermediate storage is released.
ZEL_API void biot_savart_truncated_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                                     const int32_t* shapes, int32_t** result_exps,
                                     complex_t** result_coeffs, int32_t** result_shapes,
                                     size_t* total_result_terms_out, int order, zel_poll_fn poll,
                                     void* poll_context);
