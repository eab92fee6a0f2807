// The truncated kernels' use of the plain kernels (plain_fields.h): a batch of
// point elements or of segments whose field series are the Taylor series of B
// at plain points, computed from B, its gradient and its Hessian with the
// factorials applied.
#pragma once

#include <vector>

#include "kernel/batch_records.h"
#include "kernel/field_kernels.h"
#include "kernel/segment_batch.h"
#include "record/owned_series.h"

// If the batch is one the plain kernel covers, set B_fields[3 i + k] to the
// series of component k at field point i (rows of degree <= order in term
// order, exactly zero coefficients dropped) and return true; otherwise return
// false and leave B_fields alone. Covered: at order 0 any dimension (only
// the constant terms count; the variables' terms lie above the order), and
// otherwise dimension 3 at order 1 or 2; every
// coefficient real and finite (the caller has checked that), every source
// point and dl series (of the first n_source_points) with no term of degree
// 1..order and at most one constant term, and every field point component k
// of the form p_k + t_v(k) up to the order: at most one constant term and,
// for order >= 1, one term of degree 1 with coefficient exactly 1 in a
// variable v(k), distinct for the three components (any permutation), and no
// other term of degree <= order. Polls as plain_fields.h says; throws
// plain_coincident for a field point on a source point and zel_stopped when
// the poll function asked to stop.
bool plain_series_field(const CopiedBatch& batch, int order, zel_poll_fn poll, void* poll_context,
                        std::vector<OwnedSeries>& B_fields);

// The same for a segment batch and the plain segment kernel: covered are the
// orders, dimensions and field points above, every segment end and current
// (of the first n_segments) with no term of degree 1..order and at most one
// constant term, every coefficient real and finite (the caller has checked
// that). Throws plain_coincident where the plain segment kernel refuses a
// pair (within about 1e-7 segment lengths of a segment), and zel_stopped.
bool plain_segments_series_field(const SegmentBatch& batch, int order, zel_poll_fn poll,
                                 void* poll_context, std::vector<OwnedSeries>& B_fields);
