// The hash product paths, for boxes that the dense paths cannot take:
//  - multiply_packed_hash: an open-addressing table keyed by box position, for
//    packable boxes (no sum wraps, fewer than 2^62 positions);
//  - multiply_row_hash: a table keyed by the rows themselves, for any rows,
//    sums that wrap around included.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "product/product_paths.h"

namespace {

// Open-addressing hash table (linear probing, at most half full) from box
// positions to accumulated coefficients.
class PositionTable {
public:
    struct Slot {
        uint64_t tag;  // position + 1; 0 marks an empty slot
        double re, im;
    };

    explicit PositionTable(size_t expected) {
        size_t capacity = 16;
        while (capacity < 2 * expected && capacity <= std::numeric_limits<size_t>::max() / 4) {
            capacity *= 2;
        }
        rebuild(capacity);
    }

    // Add re + im i to the coefficient of position p.
    void add(uint64_t p, double re, double im) {
        const uint64_t tag = p + 1;
        for (size_t h = slot_of(p);; h = (h + 1) & mask_) {
            Slot& s = slots_[h];
            if (s.tag == tag) {
                s.re += re;
                s.im += im;
                return;
            }
            if (s.tag == 0) {
                s = Slot{tag, re, im};
                if (++count_ > mask_ / 2) rebuild(2 * slots_.size());
                return;
            }
        }
    }

    // Move the occupied slots to the front in ascending position order and
    // return their number.
    size_t sort_by_position() {
        auto end =
            std::remove_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.tag == 0; });
        std::sort(slots_.begin(), end, [](const Slot& x, const Slot& y) { return x.tag < y.tag; });
        return static_cast<size_t>(end - slots_.begin());
    }

    const Slot& slot(size_t i) const { return slots_[i]; }
    size_t size() const { return count_; }

private:
    size_t slot_of(uint64_t p) const {
        return static_cast<size_t>((p * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void rebuild(size_t capacity) {
        std::vector<Slot> old(capacity, Slot{0, 0.0, 0.0});
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = 64 - __builtin_ctzll(capacity);
        for (const Slot& s : old) {
            if (s.tag == 0) continue;
            size_t h = slot_of(s.tag - 1);
            while (slots_[h].tag != 0) h = (h + 1) & mask_;
            slots_[h] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t count_ = 0;
};

// Return a hash of the d-value row.
inline uint64_t hash_row(const uint32_t* row, size_t d) {
    uint64_t h = 0x243F6A8885A308D3ull;
    for (size_t k = 0; k < d; ++k) {
        h = (h ^ row[k]) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h;
}

}  // namespace

// Product through a hash table keyed by box position.
ZelDataC multiply_packed_hash(const ZelDataC* a, const ZelDataC* b, const ProductPlan& plan) {
    const Box& box = plan.box;
    std::vector<uint64_t> pos_a, pos_b;
    pack_rows(a, box.lo_a, box, pos_a);
    pack_rows(b, box.lo_b, box, pos_b);
    const size_t na = a->n_terms, nb = b->n_terms;
    PositionTable table(na + nb);
    const double* ca = parts(a->coeffs);
    const double* cb = parts(b->coeffs);
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        const uint64_t p_i = pos_a[i];
        for (size_t j = 0; j < nb; ++j) {
            double re, im;
            multiply_coeffs(ar, ai, cb[2 * j], cb[2 * j + 1], &re, &im);
            table.add(p_i + pos_b[j], re, im);
        }
    }

    const size_t m = table.sort_by_position();
    return series_from_positions(
        m, box, a->dimension, [&](size_t t) { return table.slot(t).tag - 1; },
        [&](size_t t) { return complex_t(table.slot(t).re, table.slot(t).im); });
}

// Product through a hash table keyed by the rows themselves: correct for any
// rows, wrap-around included.
ZelDataC multiply_row_hash(const ZelDataC* a, const ZelDataC* b, const ProductPlan&) {
    const int d = a->dimension;
    const size_t dim = static_cast<size_t>(d);
    const size_t na = a->n_terms, nb = b->n_terms;
    std::vector<int32_t> rows;      // distinct rows in order of first appearance
    std::vector<complex_t> coeffs;  // their accumulated coefficients
    std::vector<uint64_t> hashes;   // their hashes
    std::vector<size_t> slots;      // index + 1 into rows, 0 when empty
    size_t capacity = 16;
    while (capacity < 2 * (na + nb)) capacity *= 2;
    slots.assign(capacity, 0);
    size_t mask = capacity - 1;

    auto grow = [&]() {
        capacity *= 2;
        mask = capacity - 1;
        slots.assign(capacity, 0);
        for (size_t t = 0; t < hashes.size(); ++t) {
            size_t h = static_cast<size_t>(hashes[t]) & mask;
            while (slots[h] != 0) h = (h + 1) & mask;
            slots[h] = t + 1;
        }
    };

    std::vector<uint32_t> sum(dim);
    const double* ca = parts(a->coeffs);
    const double* cb = parts(b->coeffs);
    for (size_t i = 0; i < na; ++i) {
        const uint32_t* row_a = reinterpret_cast<const uint32_t*>(a->exponents) + i * dim;
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        for (size_t j = 0; j < nb; ++j) {
            const uint32_t* row_b = reinterpret_cast<const uint32_t*>(b->exponents) + j * dim;
            for (size_t k = 0; k < dim; ++k) sum[k] = row_a[k] + row_b[k];  // wraps
            double re, im;
            multiply_coeffs(ar, ai, cb[2 * j], cb[2 * j + 1], &re, &im);
            const uint64_t hash = hash_row(sum.data(), dim);
            size_t h = static_cast<size_t>(hash) & mask;
            for (;; h = (h + 1) & mask) {
                const size_t t = slots[h];
                if (t == 0) break;
                // Rows of dimension 0 are all equal (and their storage may be null).
                if (hashes[t - 1] == hash &&
                    (dim == 0 || std::memcmp(rows.data() + (t - 1) * dim, sum.data(),
                                             dim * sizeof(int32_t)) == 0)) {
                    coeffs[t - 1] += complex_t(re, im);
                    goto next_pair;
                }
            }
            rows.insert(rows.end(), sum.begin(), sum.end());
            coeffs.emplace_back(re, im);
            hashes.push_back(hash);
            slots[h] = coeffs.size();
            if (coeffs.size() > mask / 2) grow();
        next_pair:;
        }
    }
    return sorted_series(rows, coeffs, d);
}
