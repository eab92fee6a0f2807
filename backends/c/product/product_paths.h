// The product paths of zel_multiply and what they share: internal to the
// product layer (backends/c/product/) and its tests.
//
// Every path adds each pairwise product straight into an accumulator keyed by
// its result row, so working memory follows the distinct result rows (or the
// bounding box of the result where that box is small), never the number of
// pairs. The chooser (mul.cpp) measures the operands once into a ProductPlan
// and hands it to the path it picks; every path has the signature
// ProductPath and may be called directly wherever its precondition holds.
//
// Rows as box positions. Where no exponent sum can wrap, the result rows lie
// in a bounding box, and a row is identified by its position in that box
// (mixed radix, variable 0 most significant). The position is additive,
// pos(ra + rb) = pos_a(ra) + pos_b(rb), so a product costs one integer
// addition to place.
//
// Term order is memcmp order of the little-endian rows. Within one variable it
// agrees with numeric order exactly on an aligned block of 256 values (values
// whose upper three bytes are equal). When every variable's result range lies
// in one such block, position order is term order and a result is read out in
// position order; otherwise its distinct rows are sorted in term order.
//
// Dense accumulators start at -0.0 - 0.0i: in round-to-nearest IEEE addition
// of -0.0 returns the other operand unchanged (+0.0, infinities and NaN
// payloads included), so a row reached by one product holds exactly that
// product and a row reached by two holds their sum. Hash tables copy the first
// product in. Which rows are reached is tracked apart from the values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "product/vector_unit.h"
#include "record/series_record.h"

// Positions of a packed box stay below this bound: hash tags are position + 1,
// and position sums of two operands must not overflow 64 bits.
constexpr uint64_t packed_max_positions = uint64_t{1} << 62;

// Set (*re, *im) to x * y with x = ar + ai i and y = br + bi i, with the
// library's complex multiplication (its Annex G recovery of infinities) taking
// over when a part of the plain formula is NaN.
inline void multiply_coeffs(double ar, double ai, double br, double bi, double* re, double* im) {
    double pr = ar * br - ai * bi;
    double pi = ar * bi + ai * br;
    if (__builtin_expect(std::isunordered(pr, pi), 0)) {
        complex_t p = complex_t(ar, ai) * complex_t(br, bi);
        pr = p.real();
        pi = p.imag();
    }
    *re = pr;
    *im = pi;
}

// View of an array of complex_t as real part, imaginary part, real part, ...
inline const double* parts(const complex_t* c) { return reinterpret_cast<const double*>(c); }

// The bounding box of the result rows when every exponent sum stays in the
// int32 range, with the mixed-radix positions of that box. Only the varying
// variables (those in which some row of a or of b differs from its operand's
// first row) have a range wider than one value; every other variable k has the
// one result exponent first_a[k] + first_b[k]. So the box keeps per-variable
// figures for the varying variables only, and its size follows the number of
// variables that vary, not the dimension.
struct Box {
    bool packable = false;             // no sum can wrap and the box has < 2^62 positions
    bool position_order = false;       // position order is term order
    uint64_t positions = 1;            // number of positions of the box
    const int32_t* first_a = nullptr;  // first row of a: the fixed variables' exponents
    const int32_t* first_b = nullptr;  // first row of b
    std::vector<uint32_t> var;         // the varying variables, in ascending order
    // Per varying variable v (variable var[v]):
    std::vector<int32_t> lo_a, lo_b;  // smallest exponent in a, in b
    std::vector<uint64_t> width;      // width of the result range
    std::vector<uint64_t> stride;     // position weight (var[0] the most significant)
    std::vector<int32_t> lo;          // smallest result exponent
};

// Return the box of the products of a and b (both of a's dimension). Working
// memory: the ranges of up to 16 variables in fixed arrays, or for more
// variables one bit per variable, and the figures of the varying variables.
Box measure_box(const ZelDataC* a, const ZelDataC* b);

// Write into pos the box position of every row of s relative to the operand's
// smallest exponents `lo` (per varying variable: pos_s(row) = sum over v of
// (row[var[v]] - lo[v]) * stride[v]).
template <class Position>
void pack_rows(const ZelDataC* s, const std::vector<int32_t>& lo, const Box& box,
               std::vector<Position>& pos) {
    const size_t dim = static_cast<size_t>(s->dimension);
    const size_t n_var = box.var.size();
    pos.resize(s->n_terms);
    // pos_s(row) = sum of row[var[v]] * stride[v], less the sum of lo[v] *
    // stride[v], in wrapping 64-bit arithmetic (the true value is below 2^62).
    uint64_t origin = 0;
    for (size_t v = 0; v < n_var; ++v) {
        origin += static_cast<uint64_t>(int64_t{lo[v]}) * box.stride[v];
    }
    const uint32_t* var = box.var.data();
    const uint64_t* stride = box.stride.data();
    const int32_t* row = s->exponents;
    Position* out = pos.data();
    if (n_var == dim) {
        // Every variable varies: var[v] == v.
        for (size_t t = 0; t < s->n_terms; ++t, row += dim) {
            uint64_t p = 0;
            for (size_t k = 0; k < dim; ++k)
                p += static_cast<uint64_t>(int64_t{row[k]}) * stride[k];
            out[t] = static_cast<Position>(p - origin);
        }
        return;
    }
    for (size_t t = 0; t < s->n_terms; ++t, row += dim) {
        uint64_t p = 0;
        for (size_t v = 0; v < n_var; ++v) {
            p += static_cast<uint64_t>(int64_t{row[var[v]]}) * stride[v];
        }
        out[t] = static_cast<Position>(p - origin);
    }
}

// The result rows of ascending box positions, one after the other: the
// writer keeps the row of the previous position, and the digits of the
// varying variables are carried forward from it (a division only where a
// digit overflows), instead of dividing the position by every width. A step
// within the last varying variable changes one value of the row.
class RowWriter {
public:
    RowWriter(const Box& box, size_t d);
    // Write the row of position p (at least the previous one's) into row.
    void write(uint64_t p, int32_t* row) {
        const uint64_t step = p - position_;
        position_ = p;
        if (step <= room_) {
            // Within the last varying variable's range (no step where none varies).
            room_ -= step;
            // The new exponent is in the int32 range; the step may not be.
            if (step != 0) {
                row_[last_] = static_cast<int32_t>(static_cast<uint32_t>(row_[last_]) +
                                                   static_cast<uint32_t>(step));
            }
        } else {
            advance(step);
        }
        const int32_t* from = row_.data();
        const size_t d = row_.size();
        size_t k = 0;
        for (; k + 4 <= d; k += 4) std::memcpy(row + k, from + k, 4 * sizeof(int32_t));
        for (; k < d; ++k) row[k] = from[k];
    }

private:
    // Add step to the digits, carrying into the more significant ones, and
    // bring row_ and room_ up to date.
    void advance(uint64_t step);

    const Box& box_;
    std::vector<int32_t> row_;      // the row of position_
    std::vector<uint64_t> digits_;  // per varying variable, its offset from box_.lo
                                    // (the last one's kept by room_ between advances)
    uint64_t position_ = 0;
    uint64_t room_ = 0;  // steps left before the last digit overflows
    size_t last_ = 0;    // the last varying variable
};

// Return the series of the m distinct rows `rows` (d values each) with
// coefficients `coeffs`, in term order.
ZelDataC sorted_series(const std::vector<int32_t>& rows, const std::vector<complex_t>& coeffs,
                       int d);

// Return the series of m distinct box positions, position(t) and coeff(t) for
// t = 0 .. m - 1 in ascending position order: written in place when position
// order is term order, otherwise gathered and sorted.
template <class PositionAt, class CoeffAt>
ZelDataC series_from_positions(size_t m, const Box& box, int d, PositionAt position,
                               CoeffAt coeff) {
    const size_t dim = static_cast<size_t>(d);
    RowWriter writer(box, dim);
    if (box.position_order) {
        ZelDataC result = create_zel_data(d, m);
        for (size_t t = 0; t < m; ++t) {
            writer.write(position(t), result.exponents + t * dim);
            result.coeffs[t] = coeff(t);
        }
        return result;
    }
    std::vector<int32_t> rows(m * dim);
    std::vector<complex_t> coeffs(m);
    for (size_t t = 0; t < m; ++t) {
        writer.write(position(t), rows.data() + t * dim);
        coeffs[t] = coeff(t);
    }
    return sorted_series(rows, coeffs, d);
}

// A run of terms whose positions are consecutive: terms first .. first +
// length - 1 at positions position .. position + length - 1.
struct PositionRun {
    size_t first, length;
    uint32_t position;
};

// Append to `runs` the runs of consecutive positions among terms begin .. end - 1
// (positions pos[begin .. end - 1]), the first of them starting a new run.
void append_position_runs(const uint32_t* pos, size_t begin, size_t end,
                          std::vector<PositionRun>& runs);

// What the operands' coefficients allow the dense loops to skip.
struct CoeffProfile {
    // No product can have a NaN part: every part finite and the largest
    // moduli small enough that no partial product overflows.
    bool no_nan = false;
    // No product can be -0.0 - 0.0i bit for bit: every coefficient has a part of
    // modulus at least 2^-500 and no NaN part, so the product of the larger
    // parts of two coefficients is a nonzero normal number.
    bool no_negative_zero = false;
};

// Return the profile of the coefficients of a and b.
CoeffProfile profile_coeffs(const ZelDataC* a, const ZelDataC* b);

// Everything the chooser measures about two operands, handed to the path it
// picks. The positions and runs are filled for boxes that the dense paths may
// take (dense_max_positions or fewer positions, or slabs of at most that many)
// and empty otherwise.
struct ProductPlan {
    Box box;
    CoeffProfile profile;
    std::vector<uint32_t> pos_a, pos_b;  // every row's box position
    std::vector<PositionRun> runs_b;     // b's runs of consecutive positions, in stored order
    // The unit of the runs kernels: the widest this processor offers, but
    // AVX2 rather than AVX-512 where b's runs are short (mul.cpp).
    VectorUnit vectors = VectorUnit::generic;
    // The unit of the dense paths' scan for reached positions: the widest
    // this processor offers.
    VectorUnit scan_unit = VectorUnit::generic;
};

// The signature of every product path: a * b for two operands that hold terms
// and have one dimension, as an ordered series with distinct rows, each
// coefficient the sum of the products a.coeffs[i] * b.coeffs[j] whose rows add
// up to its row. A row reached by one product keeps that product's bits, one
// reached by two gets their sum; longer runs are summed in an order of the
// path's own. Products with a NaN part are recomputed by the library's complex
// multiplication (infinity recovery).
using ProductPath = ZelDataC (*)(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);

// The paths, each with its precondition on the plan (mul_dense.cpp,
// mul_windowed.cpp, mul_hash.cpp):
//   multiply_single_row   box packable with one position (every product on one row)
//   multiply_dense_pairs  box packable, at most dense_max_positions positions
//   multiply_dense_runs   as dense_pairs, and profile.no_nan and no_negative_zero
//   multiply_dense_slabs  box packable below 2^32 positions, 2 or more varying variables, one
//                         slab at most dense_max_positions, no_nan and no_negative_zero
//   multiply_windowed     box packable in position order, term counts below 2^32
//   multiply_packed_hash  box packable
//   multiply_row_hash     none: any rows, wrap-around included
ZelDataC multiply_single_row(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
ZelDataC multiply_dense_pairs(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
ZelDataC multiply_dense_runs(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
ZelDataC multiply_dense_slabs(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
ZelDataC multiply_windowed(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
ZelDataC multiply_packed_hash(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
ZelDataC multiply_row_hash(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);

// The paths by name, in the order above.
enum class ProductPathId {
    single_row,
    dense_pairs,
    dense_runs,
    dense_slabs,
    windowed,
    packed_hash,
    row_hash,
};
constexpr int n_product_paths = 7;

// Return the function of path `id` and its name ("dense_runs").
ProductPath product_path(ProductPathId id);
const char* product_path_name(ProductPathId id);

// Largest box that the dense paths accumulate over (mul.cpp).
extern const uint64_t dense_max_positions;

// Return the plan of a * b: box, coefficient profile, and for boxes that the
// dense paths may take the rows' positions and b's runs.
ProductPlan plan_product(const ZelDataC* a, const ZelDataC* b);

// True when path `id` may be called on a, b and their plan.
bool path_applies(ProductPathId id, const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);

// Return the path the chooser takes for a, b and their plan.
ProductPathId choose_product_path(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan);
