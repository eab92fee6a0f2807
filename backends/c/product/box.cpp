// What the product paths share: the bounding box of a product and its
// positions, the read-out of rows in term order, runs of consecutive
// positions, the coefficient profile and the vector unit of this processor.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "product/product_paths.h"

namespace {

// Operands of at most this many variables are measured in one pass, their
// per-variable ranges in fixed arrays.
constexpr size_t small_dimension = 16;

// Set lo[k], hi[k] to the smallest and largest exponent of variable k in s
// (dim <= small_dimension).
void measure_ranges(const ZelDataC* s, size_t dim, int32_t* lo, int32_t* hi) {
    std::copy_n(s->exponents, dim, lo);
    std::copy_n(s->exponents, dim, hi);
    const int32_t* row = s->exponents + dim;
    for (size_t t = 1; t < s->n_terms; ++t, row += dim) {
        for (size_t k = 0; k < dim; ++k) {
            lo[k] = std::min(lo[k], row[k]);
            hi[k] = std::max(hi[k], row[k]);
        }
    }
}

}  // namespace

Box measure_box(const ZelDataC* a, const ZelDataC* b) {
    Box box;
    const size_t dim = static_cast<size_t>(a->dimension);
    box.first_a = a->exponents;
    box.first_b = b->exponents;
    // A variable varies where some row differs from its operand's first row:
    // for few variables, where its smallest and largest exponent differ in a
    // or in b; for many, one bit per variable, set by comparing every row
    // with the first.
    const bool small = dim <= small_dimension;
    int32_t lo_of[2][small_dimension], hi_of[2][small_dimension];
    std::vector<uint64_t> varies;
    if (small) {
        measure_ranges(a, dim, lo_of[0], hi_of[0]);
        measure_ranges(b, dim, lo_of[1], hi_of[1]);
    } else {
        varies.assign((dim + 63) / 64, 0);
        auto mark = [dim, &varies](const ZelDataC* s) {
            const int32_t* first = s->exponents;
            const int32_t* row = first + dim;
            for (size_t t = 1; t < s->n_terms; ++t, row += dim) {
                for (size_t k = 0; k < dim; ++k) {
                    if (row[k] != first[k]) varies[k / 64] |= uint64_t{1} << (k % 64);
                }
            }
        };
        mark(a);
        mark(b);
    }
    auto is_varying = [&](size_t k) {
        if (small) return lo_of[0][k] != hi_of[0][k] || lo_of[1][k] != hi_of[1][k];
        return ((varies[k / 64] >> (k % 64)) & 1) != 0;
    };

    // The fixed variables: one result exponent each, which must not wrap.
    box.position_order = true;
    for (size_t k = 0; k < dim; ++k) {
        if (is_varying(k)) {
            box.var.push_back(static_cast<uint32_t>(k));
            continue;
        }
        const int64_t sum = int64_t{box.first_a[k]} + box.first_b[k];
        if (sum < std::numeric_limits<int32_t>::min() ||
            sum > std::numeric_limits<int32_t>::max()) {
            return box;  // this sum wraps around
        }
    }
    std::vector<uint64_t>().swap(varies);

    // The varying variables: their ranges in a and in b.
    const size_t n_var = box.var.size();
    box.lo_a.assign(n_var, std::numeric_limits<int32_t>::max());
    box.lo_b.assign(n_var, std::numeric_limits<int32_t>::max());
    std::vector<int32_t> hi_a(n_var, std::numeric_limits<int32_t>::min());
    std::vector<int32_t> hi_b(n_var, std::numeric_limits<int32_t>::min());
    if (small) {
        for (size_t v = 0; v < n_var; ++v) {
            const size_t k = box.var[v];
            box.lo_a[v] = lo_of[0][k];
            hi_a[v] = hi_of[0][k];
            box.lo_b[v] = lo_of[1][k];
            hi_b[v] = hi_of[1][k];
        }
    } else {
        auto scan = [dim, n_var, &box](const ZelDataC* s, std::vector<int32_t>& lo,
                                       std::vector<int32_t>& hi) {
            const int32_t* row = s->exponents;
            for (size_t t = 0; t < s->n_terms; ++t, row += dim) {
                for (size_t v = 0; v < n_var; ++v) {
                    lo[v] = std::min(lo[v], row[box.var[v]]);
                    hi[v] = std::max(hi[v], row[box.var[v]]);
                }
            }
        };
        scan(a, box.lo_a, hi_a);
        scan(b, box.lo_b, hi_b);
    }

    box.width.resize(n_var);
    box.stride.resize(n_var);
    box.lo.resize(n_var);
    for (size_t v = 0; v < n_var; ++v) {
        int64_t lo = int64_t{box.lo_a[v]} + box.lo_b[v];
        int64_t hi = int64_t{hi_a[v]} + hi_b[v];
        if (lo < std::numeric_limits<int32_t>::min() || hi > std::numeric_limits<int32_t>::max()) {
            return box;  // some sum may wrap around
        }
        box.lo[v] = static_cast<int32_t>(lo);
        box.width[v] = static_cast<uint64_t>(hi - lo) + 1;
        if ((lo >> 8) != (hi >> 8)) box.position_order = false;
    }
    uint64_t positions = 1;
    for (size_t v = n_var; v-- > 0;) {
        box.stride[v] = positions;
        if (__builtin_mul_overflow(positions, box.width[v], &positions) ||
            positions >= packed_max_positions) {
            return box;
        }
    }
    box.positions = positions;
    box.packable = true;
    return box;
}

RowWriter::RowWriter(const Box& box, size_t d) : box_(box), row_(d), digits_(box.var.size(), 0) {
    // Fixed variables (their sums do not wrap: the box is packable); the
    // varying ones start at their smallest result exponent, position 0.
    for (size_t k = 0; k < d; ++k) {
        row_[k] = static_cast<int32_t>(static_cast<uint32_t>(box.first_a[k]) +
                                       static_cast<uint32_t>(box.first_b[k]));
    }
    for (size_t v = 0; v < box.var.size(); ++v) row_[box.var[v]] = box.lo[v];
    if (!box.var.empty()) {
        last_ = box.var.back();
        room_ = box.width.back() - 1;
    }
}

void RowWriter::advance(uint64_t step) {
    // Least significant digit (the last varying variable) first; a carry of
    // one, the common case, needs no division.
    // write() keeps the last digit in room_ alone.
    digits_.back() = box_.width.back() - 1 - room_;
    uint64_t carry = step;
    for (size_t v = digits_.size(); carry != 0 && v-- > 0;) {
        const uint64_t sum = digits_[v] + carry;
        const uint64_t width = box_.width[v];
        if (sum < width) {
            digits_[v] = sum;
            carry = 0;
        } else if (sum - width < width) {
            digits_[v] = sum - width;
            carry = 1;
        } else {
            digits_[v] = sum % width;
            carry = sum / width;
        }
        row_[box_.var[v]] =
            static_cast<int32_t>(int64_t{box_.lo[v]} + static_cast<int64_t>(digits_[v]));
    }
    room_ = box_.width.back() - 1 - digits_.back();
}

ZelDataC sorted_series(const std::vector<int32_t>& rows, const std::vector<complex_t>& coeffs,
                       int d) {
    const size_t m = coeffs.size();
    const size_t dim = static_cast<size_t>(d);
    // The first two exponents, byte-swapped, form an integer key whose order is
    // their memcmp order; the rest of a row breaks ties with memcmp.
    struct Entry {
        uint64_t key;
        size_t index;
    };
    std::vector<Entry> order(m);
    for (size_t t = 0; t < m; ++t) {
        const int32_t* row = rows.data() + t * dim;
        uint64_t key = 0;
        if (dim >= 1) key = uint64_t{__builtin_bswap32(static_cast<uint32_t>(row[0]))} << 32;
        if (dim >= 2) key |= __builtin_bswap32(static_cast<uint32_t>(row[1]));
        order[t] = Entry{key, t};
    }
    const int32_t* base = rows.data();
    const size_t tail = dim > 2 ? (dim - 2) * sizeof(int32_t) : 0;
    std::sort(order.begin(), order.end(), [&](const Entry& x, const Entry& y) {
        if (x.key != y.key) return x.key < y.key;
        return tail != 0 &&
               std::memcmp(base + x.index * dim + 2, base + y.index * dim + 2, tail) < 0;
    });
    ZelDataC result = create_zel_data(d, m);
    for (size_t t = 0; t < m; ++t) {
        const size_t from = order[t].index;
        if (dim > 0)
            std::memcpy(result.exponents + t * dim, base + from * dim, dim * sizeof(int32_t));
        result.coeffs[t] = coeffs[from];
    }
    return result;
}

void append_position_runs(const uint32_t* pos, size_t begin, size_t end,
                          std::vector<PositionRun>& runs) {
    for (size_t j = begin; j < end; ++j) {
        if (j > begin && runs.back().position + runs.back().length == pos[j]) {
            ++runs.back().length;
        } else {
            runs.push_back(PositionRun{j, 1, pos[j]});
        }
    }
}

CoeffProfile profile_coeffs(const ZelDataC* a, const ZelDataC* b) {
    constexpr double smallest_part = 0x1p-500;
    bool finite = true, nonzero = true;
    double largest[2] = {0.0, 0.0};
    const ZelDataC* operands[2] = {a, b};
    for (int s = 0; s < 2; ++s) {
        const double* c = parts(operands[s]->coeffs);
        for (size_t t = 0; t < operands[s]->n_terms; ++t) {
            const double re = std::fabs(c[2 * t]), im = std::fabs(c[2 * t + 1]);
            finite = finite && std::isfinite(re) && std::isfinite(im);
            nonzero = nonzero && !std::isnan(re) && !std::isnan(im) &&
                      (re >= smallest_part || im >= smallest_part);
            largest[s] = std::max(largest[s], std::max(re, im));
        }
    }
    CoeffProfile profile;
    profile.no_nan = finite && largest[0] * largest[1] < 0x1p1000;
    profile.no_negative_zero = nonzero;
    return profile;
}
