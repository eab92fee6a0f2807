// The paths of the truncated kernel (biot_savart_truncated.cpp, the entry:
// checks, the choice of path, packing): the dense path on box arrays
// (biot_savart_truncated_dense.cpp) and the record path on the exported
// truncated operations (biot_savart_truncated_records.cpp), and what they
// share.
#pragma once

#include <cstddef>
#include <vector>

#include "kernel/batch_records.h"
#include "kernel/item_schedule.h"
#include "record/owned_series.h"
#include "truncated/degree_box.h"

// The kernel's name in the messages of its exceptions.
constexpr const char* truncated_kernel_name = "biot_savart_truncated_c";

// The power of r . r that |r|^-3 is.
constexpr double inverse_cube_power = -1.5;

// Largest box of the dense path: every thread holds five arrays of this many
// doubles (eight with complex coefficients).
constexpr size_t max_kernel_box_slots = size_t{1} << 20;

// Throw the error of a pair whose r . r has no nonzero constant term.
[[noreturn]] void reject_coincident(size_t field_point, size_t source);

// Run the dense path on a batch whose rows of degree at most the box's order
// fit `box` and whose coefficients are finite (complex: some coefficient has a
// nonzero imaginary part): B_fields[3i + k] gets component k at field point i,
// and the threads that made them pack them into `pack` (prepared and copied,
// to be committed; B_fields is left released).
void run_dense(const CopiedBatch& batch, const DegreeBox& box, bool complex, Poller& poller,
               std::vector<OwnedSeries>& B_fields, FieldPack& pack);

// Run the record path on any batch whose rows of degree at most the order
// use the variables k with top[k] > 0: B_fields[3i + k] gets component k at
// field point i.
void run_records(const CopiedBatch& batch, int order, const std::vector<int>& top, Poller& poller,
                 std::vector<OwnedSeries>& B_fields);
