// The truncated product of two dense series on padded runs: every run of the
// box (rows sharing their lead, the exponents but the last) held in a block
// of a multiple of eight doubles, so that the truncated convolution of two
// runs is a few whole vectors kept in registers. Lanes past a run's last row
// of degree at most the order receive products of higher degree and are
// never read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "degree_box.h"
#include "vector_targets.h"

// The runs the padded product takes: from 12 rows (shorter runs leave too
// few multiply-adds per pair of runs to pay for loading and storing whole
// vectors; measured equal at 11 rows, slower below) to 32 (four vectors).
constexpr size_t min_padded_run = 12, max_padded_run = 32;

// One pair of runs: c[q] += a[i] * b[q - i] for i < steps, on the first
// `vectors` vectors of c's run. Offsets count doubles.
struct RunPair {
    uint32_t a, b, c;
    uint16_t steps, vectors;
};

// The runs of a product box padded to `stride` doubles (a multiple of 8 at
// least the box's run extent): row q of the run of lead index k (slot / run
// extent) at k * stride + q, which is sum_k row[k] * a_stride[k]. The b
// operand has `stride` zeros before each run (blocks of 2 * stride), so that
// b[q - i] reads zero for q < i.
struct PaddedRuns {
    size_t extent, stride, leads;
    std::vector<size_t> a_stride;

    explicit PaddedRuns(const DegreeBox& box)
        : extent(box.run_extent()),
          stride((box.run_extent() + 7) / 8 * 8),
          leads(box.slots() / box.run_extent()),
          a_stride(static_cast<size_t>(box.dimension()), 1) {
        for (size_t k = 0; k + 1 < a_stride.size(); ++k) {
            a_stride[k] = box.stride(k) / extent * stride;
        }
    }
    // The index of a row inside the box in the a layout, and in the b layout.
    template <class Dimension>
    size_t a_index(const int32_t* row, Dimension dimension) const {
        size_t at = 0;
        for (size_t k = 0; k < dimension.get(); ++k)
            at += static_cast<size_t>(row[k]) * a_stride[k];
        return at;
    }
    template <class Dimension>
    size_t b_index(const int32_t* row, Dimension dimension) const {
        const size_t q = dimension.get() == 0 ? 0 : static_cast<size_t>(row[dimension.get() - 1]);
        return 2 * a_index(row, dimension) - q + stride;
    }
};

// Zeroed doubles on 64-byte boundaries (whole cache lines, aligned vectors).
class AlignedDoubles {
public:
    explicit AlignedDoubles(size_t n)
        : data_(n == 0 ? nullptr
                       : static_cast<double*>(
                             ::operator new[](n * sizeof(double), std::align_val_t{64}))) {
        std::fill_n(data_, n, 0.0);
    }
    ~AlignedDoubles() {
        if (data_ != nullptr) ::operator delete[](data_, std::align_val_t{64});
    }
    AlignedDoubles(const AlignedDoubles&) = delete;
    AlignedDoubles& operator=(const AlignedDoubles&) = delete;
    double* data() { return data_; }
    double& operator[](size_t k) { return data_[k]; }

private:
    double* data_;
};

// Return the pairs of runs of a (runs_a, rows up to extent_a each) and b
// (runs_b sorted by lead degree) whose lead degrees leave room below the
// order, a's runs outermost: the order in which convolve_runs (dense_ops.h)
// adds them.
std::vector<RunPair> run_pairs(const DegreeBox& box, const PaddedRuns& padded,
                               const std::vector<BoxRun>& runs_a, size_t extent_a,
                               const std::vector<BoxRun>& runs_b);

// Add the products of `pairs` to c: c_re, c_im in the a layout, a in the a
// layout and b in the b layout of PaddedRuns (imaginary parts unused when
// !complex). Every row of c gets the multiply-adds of convolve_runs in the
// same order (and some products of zeros, which change no nonzero sum).
void convolve_padded_on(LaneUnit unit, bool complex, const RunPair* pairs, size_t n_pairs,
                        const double* a_re, const double* a_im, const double* b_re,
                        const double* b_im, double* c_re, double* c_im);
