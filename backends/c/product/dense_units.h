// The dense product's loops written for one vector unit (mul_dense_avx2.cpp,
// mul_dense_avx512.cpp) and what they share with the portable loops of
// mul_dense.cpp, which choose among them by VectorUnit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "product/vector_unit.h"

// The bits of -0.0, the start value of every dense accumulator part.
constexpr uint64_t negative_zero_bits = uint64_t{1} << 63;

// The order in which the runs kernels take the terms of a: in groups of up to
// four terms k, k + h, k + 2h, k + 3h (h = na / 4 rounded up), so that each b
// value loaded serves every term of the group, where the group's targets for
// one run cannot meet (positions pairwise at least the longest run apart);
// otherwise those terms one by one. A group goes through b's runs one by one,
// its terms' products of a run in the group's order. Every vector unit
// follows this one order, so their sums agree bit for bit.
struct TermGroup {
    size_t term[4];
    size_t count;
};

// A run of b as the vector kernels read it: its coefficients, the offset of
// its first accumulator (in doubles, from a term's base) and its length.
struct KernelRun {
    const double* coeffs;
    size_t offset;
    size_t length;
};

// Append to hits the positions p0 + q (q < 8) whose bit 2q or 2q + 1 is set
// in `differs` (one bit per part of eight positions).
inline void append_hits(uint32_t differs, size_t p0, std::vector<uint32_t>& hits) {
    for (uint32_t m = (differs | (differs >> 1)) & 0x5555u; m != 0; m &= m - 1) {
        hits.push_back(static_cast<uint32_t>(p0 + (static_cast<size_t>(__builtin_ctz(m)) >> 1)));
    }
}

#if ZEL_HAS_VECTOR_TARGETS
// Add every product of the terms of one operand (coefficients ca, positions
// pos_a) in the order `order` and the n_runs runs of the other into acc:
// within a run the products go to consecutive accumulators, two at a time with
// AVX2 and four at a time with AVX-512. The lanes compute the same operations
// as the scalar formula, so the sums are the same bit for bit.
void accumulate_runs_avx2(const double* ca, const uint32_t* pos_a,
                          const std::vector<TermGroup>& order, const KernelRun* runs, size_t n_runs,
                          double* acc);
void accumulate_runs_avx512(const double* ca, const uint32_t* pos_a,
                            const std::vector<TermGroup>& order, const KernelRun* runs,
                            size_t n_runs, double* acc);

// Append to hits, in ascending order, every position p < n of a whole group
// of eight whose accumulator (acc[2p], acc[2p + 1]) is not -0.0 in both parts,
// and return where the groups end (n rounded down to a multiple of 8); the
// positions from there on are left to the portable scan.
size_t scan_reached_avx2(const double* acc, size_t n, std::vector<uint32_t>& hits);
size_t scan_reached_avx512(const double* acc, size_t n, std::vector<uint32_t>& hits);
#endif
