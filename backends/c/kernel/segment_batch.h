// The flat batch of the segment kernel: straight filament segments from A to
// B carrying the current I, and field points P, every coordinate and current
// a series in the batch's variables.
//
// Layout of `shapes` (int32):
//   shapes[0] = n_segments, shapes[1] = n_field_points, shapes[2] = dimension,
//   then the term count of every series, group after group:
//     3 * n_segments counts of A (segment 0: x, y, z, segment 1: x, ...),
//     3 * n_segments counts of B,
//     n_segments counts of I,
//     3 * n_field_points counts of P.
// The rows (dimension int32 exponents each) and coefficients of the series lie
// in that order in all_exponents and all_coeffs, as in the point-element
// batch. The result is the point-element kernel's: per field point the three
// field components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/field_kernels.h"
#include "record/series_record.h"

// The number of header entries before the term counts.
constexpr size_t segment_header_entries = 3;

// Throw std::invalid_argument, naming the offending count, unless `shapes`
// (n_shapes entries) describes a segment batch that can be read from arrays of
// n_exponent_values int32 exponents and n_coeffs coefficients: a complete
// header, counts and dimension not negative, seven times n_segments and three
// times n_field_points at most 2^31 - 1, every term count present and not
// negative, arrays at least as long as the counts imply. Longer arrays are
// accepted. Internal to the module.
void check_segment_batch(const int32_t* shapes, size_t n_shapes, size_t n_exponent_values,
                         size_t n_coeffs);

// The series of a segment batch as records over one copy of its exponents and
// coefficients (records own nothing and are never freed): A[3j + k], B[3j + k],
// I[j], P[3i + k].
struct SegmentBatch {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    std::vector<ZelDataC> A, B, I, P;
    int dimension = 0;
};

// Return the copied series of a batch whose counts are trusted as far as
// check_segment_batch would check them against the array lengths; throws
// std::invalid_argument for a negative header count or term count.
SegmentBatch copy_segment_batch(const int32_t* all_exponents, const complex_t* all_coeffs,
                                const int32_t* shapes, const char* function);

// biot_savart_segments_truncated_c always by the record path (the exported
// truncated operations), for the tests that compare it with the dense path.
void biot_savart_segments_records_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                                    const int32_t* shapes, int32_t** result_exps,
                                    complex_t** result_coeffs, int32_t** result_shapes,
                                    size_t* total_result_terms_out, int order, zel_poll_fn poll,
                                    void* poll_context);
