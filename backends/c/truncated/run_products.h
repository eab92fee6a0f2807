// The truncated product of two dense series on padded runs: every run of the
// box (rows sharing their lead, the exponents but the last) of degree at most
// the order is a few whole vectors of eight doubles, so that the truncated
// convolution of two runs is a few vector operations per row.
//
// The product goes run of c by run of c: the runs of a and b whose leads add
// up to c's lead are convolved into accumulators held in registers, and c's
// run is stored once at the end. Every pair of a run of c takes as many steps
// as c's run has rows, so all pairs of a run of c have the same shape, and
// only lanes past c's last row of degree at most the order receive products
// of higher degree, which are never read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "product/vector_unit.h"
#include "record/scratch_allocator.h"
#include "truncated/degree_box.h"

// The runs the padded product takes: from 2 rows (dense series in 3
// variables at orders 5 and 10 take half the time of the plain convolution of
// runs; runs of one row are plain products of coefficients) to 32 (four
// vectors).
constexpr size_t min_padded_run = 2, max_padded_run = 32;

// One pair of runs that adds to a run of c: offsets (in doubles) of the run
// of a and of the run of b.
struct RunOperands {
    uint32_t a, b;
};

// One run of c: c[q] = sum over its pairs of sum_{i < steps} a[i] * b[q - i],
// on `vectors` vectors at offset c; its pairs are pairs[first .. last).
struct RunSum {
    uint32_t c, first, last;
    uint16_t steps, vectors;
};

// The layout and the schedule of the padded product of a box, for operands
// with given bounds. a and c hold rank r of the box at r (its runs of degree
// at most the order, one after the other, in rank order); b holds a run of v
// vectors on a vector boundary after v vectors of zeros, so that b[q - i]
// reads zero for q < i, and zeros up to the next run. A run of c is stored as
// whole vectors, whose lanes past its end are written over by the next run;
// c and b end in max_padded_run doubles that the vectors may reach.
struct PaddedPlan {
    size_t ranks = 0, b_doubles = 0;
    std::vector<size_t> lead_stride;         // lead index step of each variable but the last
    std::vector<uint32_t> offset_of_lead;    // where a and c hold the run, by lead index
    std::vector<uint32_t> b_offset_of_lead;  // where b holds it
    std::vector<RunSum> sums;                // one per run of c
    std::vector<RunOperands> pairs;          // by run of c
    std::vector<uint32_t> b_offset_of_rank;  // where b holds each rank of the box

    // The plan for a * b in `box`, runs_a and runs_b the runs of a and b
    // (DegreeBox::runs of their bounds).
    PaddedPlan(const DegreeBox& box, const std::vector<BoxRun>& runs_a,
               const std::vector<BoxRun>& runs_b);

    // The offset of a row inside the box of degree at most the order in the
    // layout of a (and c), and in that of b.
    template <class Dimension>
    size_t a_index(const int32_t* row, Dimension dimension) const {
        return index(offset_of_lead, row, dimension);
    }
    template <class Dimension>
    size_t b_index(const int32_t* row, Dimension dimension) const {
        return index(b_offset_of_lead, row, dimension);
    }
    // The number of doubles of the arrays of a, of b and of c.
    size_t a_size() const { return ranks; }
    size_t b_size() const { return b_doubles; }
    size_t c_size() const { return ranks + max_padded_run; }

private:
    template <class Dimension>
    size_t index(const std::vector<uint32_t>& offset, const int32_t* row,
                 Dimension dimension) const {
        const size_t d = dimension.get();
        if (d == 0) return offset[0];
        size_t lead = 0;
        for (size_t k = 0; k + 1 < d; ++k) lead += static_cast<size_t>(row[k]) * lead_stride[k];
        return offset[lead] + static_cast<size_t>(row[d - 1]);
    }
};

// Doubles in scratch memory (record/scratch_allocator.h: whole pairs of
// cache lines, so aligned vectors too), kept by the owner and grown on
// demand; resize() leaves the contents undefined.
class AlignedDoubles {
public:
    AlignedDoubles() = default;
    ~AlignedDoubles() { release(); }
    AlignedDoubles(const AlignedDoubles&) = delete;
    AlignedDoubles& operator=(const AlignedDoubles&) = delete;
    void resize(size_t n) {
        if (n <= capacity_) return;
        release();
        data_ = ScratchAllocator<double>().allocate(n);
        capacity_ = n;
    }
    // Resize to n doubles, all zero.
    void assign_zeros(size_t n) {
        resize(n);
        std::fill_n(data_, n, 0.0);
    }
    double* data() { return data_; }
    double& operator[](size_t k) { return data_[k]; }

private:
    void release() {
        if (data_ != nullptr) ScratchAllocator<double>().deallocate(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }
    double* data_ = nullptr;
    size_t capacity_ = 0;
};

#if ZEL_HAS_VECTOR_TARGETS
// Set every run of c of `plan` to its sum, real coefficients on AVX-512: the
// products of sum_padded_runs_on, fused and added in another order
// (run_products_avx512.cpp).
void sum_real_shifted_runs_avx512(const PaddedPlan& plan, const double* a, const double* b,
                                  double* c);
#endif

// Set every run of c of `plan` to its sum, from a and b in the plan's layout
// (imaginary parts unused when !complex). Each row of c gets the products of
// its pairs in the plan's order, pair by pair in blocks of pairs whose sums
// are kept apart and added at the end, the same on every unit; real
// coefficients on AVX-512 take sum_real_shifted_runs_avx512, which adds the
// same products in another order.
void sum_padded_runs_on(VectorUnit unit, bool complex, const PaddedPlan& plan, const double* a_re,
                        const double* a_im, const double* b_re, const double* b_im, double* c_re,
                        double* c_im);
