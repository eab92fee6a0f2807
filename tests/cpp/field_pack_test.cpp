// The packing of field series (kernel/batch_records.h): series written
// straight into the reserved slots, series made on their own, or both, with
// every slot filled or with gaps, and copied in ranges in any order, pack
// into the same three arrays as pack_fields of the same series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "c_backend.h"
#include "kernel/batch_records.h"
#include "record/owned_series.h"
#include "series_support.h"

namespace {

using zel_testing::SeriesGenerator;

// One series of a case: its term count, and whether it goes into its slot.
struct Part {
    // Number of terms of the series; every case keeps it at most slot_terms, so a reserved slot
    // can hold it.
    size_t terms;
    // True: the series is written into its reserved slot by fill_slot, and its field record stays
    // an empty record. False: the field record is a clone made on its own.
    bool in_slot;
};

struct PackCase {
    const char* name;
    std::vector<Part> parts;
    // Whether pack.reserve runs before any slot is filled; slots_ready must report exactly this.
    bool reserve;
};

// The three result arrays and the total, as vectors.
struct Packed {
    std::vector<int32_t> exps, shapes;
    std::vector<complex_t> coeffs;
    size_t total = 0;
};

// Takes ownership of the three arrays a packing call hands back, copies total * dimension
// exponents, total coefficients and n_series + 1 shape entries into vectors, and frees the arrays
// on return.
Packed take(int32_t* exps, complex_t* coeffs, int32_t* shapes, size_t total, size_t n_series,
            int dimension) {
    std::unique_ptr<int32_t[]> e(exps), s(shapes);
    std::unique_ptr<complex_t[]> c(coeffs);
    Packed out;
    out.total = total;
    out.exps.assign(e.get(), e.get() + total * static_cast<size_t>(dimension));
    out.coeffs.assign(c.get(), c.get() + total);
    out.shapes.assign(s.get(), s.get() + n_series + 1);
    return out;
}

TEST(FieldPack, SlotsAndMadeSeriesPackAsPackFieldsDoes) {
    constexpr size_t slot_terms = 4;
    constexpr int dimension = 2;
    const Part full{slot_terms, true}, made{slot_terms, false};
    const std::vector<PackCase> cases = {
        {"every slot filled", {full, full, full, full, full, full}, true},
        {"the last slot short", {full, full, full, full, full, {1, true}}, true},
        {"a gap in the middle", {full, full, {3, true}, full, full, full}, true},
        {"an empty slot first", {{0, true}, full, full, full, full, full}, true},
        {"slots and made series, full", {full, made, full, made, made, full}, true},
        {"slots and a short made series", {full, made, {2, false}, full, made, full}, true},
        {"mostly empty slots", {{1, true}, {0, true}, {1, true}, {0, true}, full, full}, true},
        {"reserved, every series made", {made, made, made, {3, false}, made, made}, true},
        {"reserved, made series mostly empty", {made, {0, false}, {1, false}, {0, false}}, true},
        {"nothing reserved", {made, {2, false}, made, {0, false}}, false},
    };
    // A fixed seed, so the coefficients, and with them both packings, are the same on every run.
    SeriesGenerator gen(52);
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.parts.size();
        std::vector<OwnedSeries> series(n), B_fields(n);
        for (size_t m = 0; m < n; ++m) {
            std::vector<zel_testing::TermSpec> terms;
            for (size_t t = 0; t < c.parts[m].terms; ++t) {
                // Row {t, m} is distinct within a series, and its second entry is the series'
                // index, so a series packed in the wrong place shows as a wrong row.
                terms.push_back({{static_cast<int32_t>(t), static_cast<int32_t>(m)},
                                 complex_t(gen.uniform_real(-1, 1), gen.uniform_real(-1, 1))});
            }
            series[m] = zel_testing::series_of(dimension, terms);
            B_fields[m].reset(c.parts[m].in_slot ? create_zel_data(dimension, 0)
                                                 : clone_zel_data(series[m].get()));
        }
        // Reference packing: pack_fields on clones of every series, with the same n / 3 and label
        // that prepare gets below.
        Packed expected;
        {
            std::vector<OwnedSeries> all(n);
            for (size_t m = 0; m < n; ++m) all[m].reset(clone_zel_data(series[m].get()));
            int32_t *e = nullptr, *s = nullptr;
            complex_t* k = nullptr;
            size_t total = 0;
            pack_fields(all, static_cast<int32_t>(n / 3), dimension, &e, &k, &s, &total, "test");
            expected = take(e, k, s, total, n, dimension);
        }

        FieldPack pack;
        if (c.reserve) pack.reserve(n, slot_terms, dimension);
        EXPECT_EQ(pack.slots_ready(), c.reserve);
        for (size_t m = 0; m < n; ++m) {
            if (!c.parts[m].in_slot) continue;
            const ZelDataC* from = series[m].get();
            // Writes the series into the slot's arrays and returns its term count, which may fall
            // short of slot_terms.
            pack.fill_slot(m, [&](int32_t* exponents, complex_t* coeffs) {
                std::copy_n(from->exponents, from->n_terms * dimension, exponents);
                std::copy_n(from->coeffs, from->n_terms, coeffs);
                return from->n_terms;
            });
        }
        pack.prepare(B_fields, static_cast<int32_t>(n / 3), dimension, "test");
        // In ranges, last first, as the threads of a team may.
        for (size_t end = n; end > 0; end -= std::min<size_t>(end, 2)) {
            pack.copy(B_fields, end - std::min<size_t>(end, 2), end);
        }
        // After copying, no field record, whether made or slotted, still points at coefficients.
        for (const OwnedSeries& b : B_fields) EXPECT_EQ(b->coeffs, nullptr);
        int32_t *e = nullptr, *s = nullptr;
        complex_t* k = nullptr;
        size_t total = 0;
        // commit hands over the arrays and the total; take frees the arrays after copying them.
        pack.commit(&e, &k, &s, &total);
        const Packed packed = take(e, k, s, total, n, dimension);
        EXPECT_EQ(packed.total, expected.total);
        EXPECT_EQ(packed.shapes, expected.shapes);
        EXPECT_EQ(packed.exps, expected.exps);
        EXPECT_EQ(packed.coeffs, expected.coeffs);
    }
}

}  // namespace
