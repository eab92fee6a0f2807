// Tests of the truncated kernel: against the untruncated one and against a
// composition of the exported operations, its thread counts against each
// other, its errors and its poll function. (Its 16-lane power recurrence
// against the one-series recurrence: truncated_operations_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "series_support.h"
#include "series_testing.h"
#include "truncated/degree_box.h"
#include "truncated/dense_ops.h"
#include "truncated/lead_groups.h"
#include "truncated/power_lanes.h"
#include "truncated/run_products.h"
#include "truncated/truncated.h"
#include "truncated_testing.h"

namespace {

using zel_testing::Coeffs;
using zel_testing::Exponents;
using zel_testing::FlatBatch;
using zel_testing::KernelOutput;
using zel_testing::RandomSpec;
using zel_testing::SeriesGenerator;
using zel_testing::ThreadCount;

using zel_testing::agrees_below;
using zel_testing::degree_of;
using zel_testing::lane_units;

// ---------------------------------------------------------------------------
// The kernel

// Return a random batch in `d` variables with non-negative exponents: source
// points in [-1, 1]^3 and field points in [2, 3]^3 (so |r| >= 1), each
// coordinate plus a few random terms of degree 1..2 with small coefficients;
// with `one_variable_positions`, positions linear in variable 0 only and dl
// vectors linear in all (the untruncated kernel then costs about what one
// variable costs).
FlatBatch random_batch(SeriesGenerator& gen, int d, int n_sources, int n_fields, bool real,
                       bool one_variable_positions = false, bool constant_sources = false) {
    FlatBatch batch;
    batch.shapes = {n_sources, n_sources, n_fields, d};
    int n_variables = d;
    auto coordinate = [&](double lo, double hi, double spread) {
        std::vector<zel_testing::TermSpec> terms;
        terms.push_back(
            {std::vector<int32_t>(static_cast<size_t>(d), 0),
             complex_t(gen.uniform_real(lo, hi), real ? 0.0 : gen.uniform_real(-0.1, 0.1))});
        const int extra = spread == 0.0 ? 0 : static_cast<int>(gen.uniform(0, 3));
        for (int t = 0; t < extra && d > 0; ++t) {
            std::vector<int32_t> row(static_cast<size_t>(d), 0);
            row[static_cast<size_t>(gen.uniform(0, n_variables - 1))] += 1;
            if (gen.uniform(0, 2) == 0 && !one_variable_positions) {
                row[static_cast<size_t>(gen.uniform(0, n_variables - 1))] += 1;
            }
            terms.push_back({row, complex_t(spread * gen.uniform_real(-1, 1),
                                            real ? 0.0 : 0.1 * spread * gen.uniform_real(-1, 1))});
        }
        OwnedSeries s = zel_testing::make_ordered(zel_testing::series_of(d, terms).get());
        batch.append(s.get());
    };
    // FlatBatch::append puts counts into shapes; rows and coefficients in order.
    const int position_variables = one_variable_positions ? std::min(d, 1) : d;
    const double source_spread = constant_sources ? 0.0 : 0.2;
    n_variables = position_variables;
    for (int j = 0; j < n_sources; ++j)
        for (int c = 0; c < 3; ++c) coordinate(-1, 1, source_spread);
    n_variables = d;
    for (int j = 0; j < n_sources; ++j)
        for (int c = 0; c < 3; ++c) coordinate(-1, 1, source_spread);
    n_variables = position_variables;
    for (int i = 0; i < n_fields; ++i)
        for (int c = 0; c < 3; ++c) coordinate(2, 3, 0.3);
    return batch;
}

// Run the truncated kernel without a poll function.
KernelOutput run_truncated(const FlatBatch& batch, int order) {
    return zel_testing::run_kernel(
        [&](const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re, complex_t** rc,
            int32_t** rs, size_t* total) {
            biot_savart_truncated_c(e, c, s, re, rc, rs, total, order, nullptr, nullptr);
        },
        batch);
}

// The field series of `out`, one record per field point and component.
std::vector<OwnedSeries> fields_of(const KernelOutput& out) {
    std::vector<OwnedSeries> fields;
    size_t offset = 0;
    for (size_t m = 0; m < 3 * out.n_field_points; ++m) {
        const size_t n = static_cast<size_t>(out.shapes[m + 1]);
        OwnedSeries s(create_zel_data(static_cast<int>(out.dimension), n));
        std::copy_n(out.exps.get() + offset * out.dimension, n * out.dimension, s->exponents);
        std::copy_n(out.coeffs.get() + offset, n, s->coeffs);
        offset += n;
        fields.push_back(std::move(s));
    }
    return fields;
}

TEST(TruncatedKernel, AgreesWithTheUntruncatedKernelBelowTheOrder) {
    // In 3 and 4 variables the positions depend on one variable only, which
    // keeps the untruncated kernel's expansions small.
    SeriesGenerator gen(31);
    for (int trial = 0; trial < 16; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 15));
        const FlatBatch batch = random_batch(gen, d, 2, 2, gen.uniform(0, 1) == 0, d > 2);
        const KernelOutput full = zel_testing::run_kernel(biot_savart_c, batch);
        const KernelOutput cut = run_truncated(batch, order);
        const std::vector<OwnedSeries> f = fields_of(full), c = fields_of(cut);
        for (size_t m = 0; m < f.size(); ++m) {
            // The untruncated kernel drops sums of modulus 1e-16 or less.
            ASSERT_TRUE(agrees_below(c[m].get(), f[m].get(), order, 1e-9, 1e-15))
                << "trial " << trial << " d=" << d << " order=" << order << " series " << m;
        }
    }
}

TEST(TruncatedKernel, DensePathAgreesWithTheExportedOperations) {
    // The record path composes zel_multiply_truncated and zel_power_truncated;
    // here it is composed by the test, for every dimension 1..4 and order 0..20.
    SeriesGenerator gen(32);
    for (int trial = 0; trial < 24; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 4));
        const int order = static_cast<int>(gen.uniform(0, 20));
        // Every other batch with constant sources, which the kernel sums as
        // G x fp - H.
        const FlatBatch batch =
            random_batch(gen, d, 3, 2, gen.uniform(0, 1) == 0, false, trial % 2 == 1);
        const std::vector<OwnedSeries> c = fields_of(run_truncated(batch, order));
        // Unpack the batch, then the field of each pair by the exported operations.
        std::vector<OwnedSeries> series;
        size_t offset = 0;
        for (size_t m = 4; m < batch.shapes.size(); ++m) {
            const size_t n = static_cast<size_t>(batch.shapes[m]);
            OwnedSeries s(create_zel_data(d, n));
            std::copy_n(batch.exponents.data() + offset * d, n * d, s->exponents);
            std::copy_n(batch.coeffs.data() + offset, n, s->coeffs);
            offset += n;
            series.push_back(std::move(s));
        }
        const OwnedSeries* sp = &series[0];
        const OwnedSeries* dl = &series[9];
        const OwnedSeries* fp = &series[18];
        for (int i = 0; i < 2; ++i) {
            OwnedSeries total[3] = {OwnedSeries(create_zel_data(d, 0)),
                                    OwnedSeries(create_zel_data(d, 0)),
                                    OwnedSeries(create_zel_data(d, 0))};
            for (int j = 0; j < 3; ++j) {
                OwnedSeries r[3];
                for (int k = 0; k < 3; ++k) {
                    OwnedSeries minus(zel_negate(sp[3 * j + k].get()));
                    r[k].reset(add_exact(fp[3 * i + k].get(), minus.get()));
                }
                OwnedSeries u(create_zel_data(d, 0));
                for (int k = 0; k < 3; ++k) {
                    OwnedSeries sq(zel_multiply_truncated(r[k].get(), r[k].get(), order));
                    u.reset(add_exact(u.get(), sq.get()));
                }
                OwnedSeries g(zel_power_truncated(u.get(), -1.5, order));
                for (int k = 0; k < 3; ++k) {
                    const int a = (k + 1) % 3, b = (k + 2) % 3;
                    OwnedSeries ab(zel_multiply_truncated(dl[3 * j + a].get(), r[b].get(), order));
                    OwnedSeries ba(zel_multiply_truncated(dl[3 * j + b].get(), r[a].get(), order));
                    OwnedSeries minus(zel_negate(ba.get()));
                    OwnedSeries cross(add_exact(ab.get(), minus.get()));
                    OwnedSeries field(zel_multiply_truncated(cross.get(), g.get(), order));
                    for (size_t t = 0; t < field->n_terms; ++t) field->coeffs[t] *= 1e-7;
                    total[k].reset(add_exact(total[k].get(), field.get()));
                }
            }
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(agrees_below(c[3 * i + k].get(), total[k].get(), order, 1e-12))
                    << "trial " << trial << " d=" << d << " order=" << order;
            }
        }
    }
}

TEST(TruncatedKernel, SameBitsForEveryThreadCount) {
    SeriesGenerator gen(33);
    for (int trial = 0; trial < 6; ++trial) {
        const int d = static_cast<int>(gen.uniform(1, 3));
        const bool real = trial % 2 == 0;
        const FlatBatch batch = random_batch(gen, d, 40, 3, real, false, trial >= 4);
        KernelOutput one;
        {
            ThreadCount threads(1);
            one = run_truncated(batch, 12);
        }
        for (int n : {2, 3}) {
            ThreadCount threads(n);
            EXPECT_TRUE(run_truncated(batch, 12).same_bytes(one)) << n;
        }
    }
}

// Return the term offset in `batch` of series m (sources, dl vectors, field
// points, three components each, in that order).
size_t series_offset(const FlatBatch& batch, size_t m) {
    size_t offset = 0;
    for (size_t k = 0; k < m; ++k) offset += static_cast<size_t>(batch.shapes[4 + k]);
    return offset;
}

// The work is split by whole field points where there are at least 8 per
// thread and by (field point, block of sources) otherwise: 24 points of 40
// sources go by point on 1 to 3 threads and by block on more (16: more than
// the cores). Every split gives the bits of one thread, on the dense path
// (real, complex, constant sources) and on the record path (which a
// coefficient that is not finite, in field point 5, selects).
TEST(TruncatedKernel, SameBitsWhicheverWayTheWorkIsSplit) {
    SeriesGenerator gen(38);
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        const int d = 2 + trial % 2;
        FlatBatch batch = random_batch(gen, d, 40, 24, trial != 1, false, trial == 2);
        if (trial == 3) {
            batch.coeffs[series_offset(batch, 2 * 3 * 40 + 3 * 5)] =
                std::numeric_limits<double>::quiet_NaN();
        }
        KernelOutput one;
        {
            ThreadCount threads(1);
            one = run_truncated(batch, 9);
        }
        for (int n : {2, 3, 4, 8, 16}) {
            ThreadCount threads(n);
            EXPECT_TRUE(run_truncated(batch, 9).same_bytes(one)) << n;
        }
    }
}

// Batches with work enough for a full team on each thread count (200
// sources, 160 field points, order 15: about 20 ms estimated), so that the
// items and the packing of the fields, split over the team, run on every
// thread asked for (16: more than the cores); each count gives the bits of
// one thread, real, complex and with constant sources.
TEST(TruncatedKernel, SameBitsOnFullTeams) {
    SeriesGenerator gen(39);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        const FlatBatch batch = random_batch(gen, 2, 200, 160, trial != 1, false, trial == 2);
        KernelOutput one;
        {
            ThreadCount threads(1);
            one = run_truncated(batch, 15);
        }
        ASSERT_GT(one.total_terms, 0u);
        for (int n : {2, 5, 8, 16}) {
            ThreadCount threads(n);
            EXPECT_TRUE(run_truncated(batch, 15).same_bytes(one)) << n;
        }
    }
}

// Return `batch` with the series m for which drop(m) holds emptied (series
// numbered as in series_offset).
template <class Drop>
FlatBatch with_series_emptied(const FlatBatch& batch, Drop drop) {
    FlatBatch out;
    out.shapes.assign(batch.shapes.begin(), batch.shapes.begin() + 4);
    const size_t d = static_cast<size_t>(batch.shapes[3]);
    for (size_t m = 0, offset = 0; m + 4 < batch.shapes.size(); ++m) {
        const size_t n = drop(m) ? 0 : static_cast<size_t>(batch.shapes[4 + m]);
        out.shapes.push_back(static_cast<int32_t>(n));
        out.exponents.insert(out.exponents.end(), batch.exponents.begin() + offset * d,
                             batch.exponents.begin() + (offset + n) * d);
        out.coeffs.insert(out.coeffs.end(), batch.coeffs.begin() + offset,
                          batch.coeffs.begin() + offset + n);
        offset += static_cast<size_t>(batch.shapes[4 + m]);
    }
    return out;
}

// Currents in the plane z = 0 and every other field point in it: there the
// x and y components of B have no terms at all, elsewhere every coefficient
// up to the order is there. Packed from full and empty series alike, on
// every team, the result has the bits of one thread.
TEST(TruncatedKernel, SameBitsWhenSomeFieldsHaveNoTerms) {
    SeriesGenerator gen(53);
    const int n_sources = 200, n_points = 160, order = 15;
    const size_t ranks = (order + 1) * (order + 2) / 2;
    const FlatBatch batch =
        with_series_emptied(random_batch(gen, 2, n_sources, n_points, true), [&](size_t m) {
            const size_t point = m / 3 - 2 * n_sources;
            return m % 3 == 2 && (m < 6 * n_sources || point % 2 == 0);
        });
    KernelOutput one;
    {
        ThreadCount threads(1);
        one = run_truncated(batch, order);
    }
    const std::vector<int32_t> shapes = one.shapes_vector();
    for (int i = 0; i < n_points; ++i) {
        for (int k = 0; k < 3; ++k) {
            const size_t terms = static_cast<size_t>(shapes[1 + 3 * i + k]);
            if (i % 2 == 0 && k < 2) {
                EXPECT_EQ(terms, 0u) << "point " << i << " component " << k;
            } else {
                EXPECT_EQ(terms, ranks) << "point " << i << " component " << k;
            }
        }
    }
    for (int n : {2, 5, 8, 16}) {
        ThreadCount threads(n);
        EXPECT_TRUE(run_truncated(batch, order).same_bytes(one)) << n;
    }
}

TEST(TruncatedKernel, ScalesWithLengthsAndCurrentsWithoutLosingTerms) {
    // B(x) for lengths times L and currents times I: coefficient of a row of
    // degree k times I / L^(k + 1).
    SeriesGenerator gen(34);
    const FlatBatch batch = random_batch(gen, 2, 5, 2, true);
    const std::vector<OwnedSeries> base = fields_of(run_truncated(batch, 10));
    for (double L : {1e-3, 1e3}) {
        for (double I : {1e-12, 1e6}) {
            FlatBatch scaled = batch;
            // Every coefficient of a length is a length; a coefficient of a
            // row of degree k in a length coordinate is a length per
            // displacement^k, with the displacement scaled by L too: L^(1-k).
            size_t offset = 0, m = 0;
            for (size_t e = 4; e < scaled.shapes.size(); ++e, ++m) {
                const bool dl = m >= 15 && m < 30;
                for (int32_t t = 0; t < scaled.shapes[e]; ++t, ++offset) {
                    int k = 0;
                    for (int v = 0; v < 2; ++v) k += scaled.exponents[offset * 2 + v];
                    scaled.coeffs[offset] *= std::pow(L, 1 - k) * (dl ? I : 1.0);
                }
            }
            const std::vector<OwnedSeries> got = fields_of(run_truncated(scaled, 10));
            for (size_t s = 0; s < base.size(); ++s) {
                OwnedSeries expect(clone_zel_data(base[s].get()));
                for (size_t t = 0; t < expect->n_terms; ++t) {
                    expect->coeffs[t] *=
                        I / std::pow(L, static_cast<double>(degree_of(expect.get(), t)) + 1);
                }
                EXPECT_TRUE(agrees_below(got[s].get(), expect.get(), 10, 1e-12)) << L << " " << I;
                EXPECT_EQ(got[s]->n_terms, expect->n_terms) << L << " " << I;
            }
        }
    }
}

// A poll function that records its calls and stops after `stop_after` calls.
struct PollLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t stop_after = SIZE_MAX;
    static bool poll(void* self, uint64_t done, uint64_t total) {
        PollLog& log = *static_cast<PollLog*>(self);
        log.calls.push_back({done, total});
        return log.calls.size() < log.stop_after;
    }
};

TEST(TruncatedKernel, PollsWithProgressAndStopsWhenAsked) {
    SeriesGenerator gen(35);
    const FlatBatch batch = random_batch(gen, 3, 200, 4, true);
    auto run = [&](PollLog& log) {
        return zel_testing::run_kernel(
            [&](const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re,
                complex_t** rc, int32_t** rs, size_t* total) {
                biot_savart_truncated_c(e, c, s, re, rc, rs, total, 15, &PollLog::poll, &log);
            },
            batch);
    };
    PollLog log;
    run(log);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{800}, uint64_t{800}));
    for (size_t k = 1; k < log.calls.size(); ++k)
        EXPECT_LE(log.calls[k - 1].first, log.calls[k].first);

    PollLog stop;
    stop.stop_after = 1;
    EXPECT_THROW(run(stop), zel_stopped);
    EXPECT_EQ(stop.calls.size(), 1u);
}

// The truncated layer keeps per-thread caches between calls (the power
// recurrence's factors, the product's box and operands). Calls after calls on
// other batches of one box (with constant sources or not, real or complex),
// after one that failed part way and after one that was stopped, give the
// bytes of the first call after a change of box.
TEST(TruncatedKernel, CallAfterCallOnOneBoxGivesTheSameBytes) {
    SeriesGenerator gen(37);
    const int order = 10;
    const FlatBatch other_box = random_batch(gen, 2, 20, 2, true);
    const FlatBatch constant = random_batch(gen, 3, 40, 3, true, false, true);
    const FlatBatch moving = random_batch(gen, 3, 40, 3, true);
    const FlatBatch complex = random_batch(gen, 3, 40, 3, false, false, true);
    // Field point 2 on source 21 (its coordinates' constant terms).
    FlatBatch coincident = constant;
    for (size_t c = 0; c < 3; ++c) {
        const size_t n_series = 3 * 40;
        coincident.coeffs[series_offset(coincident, 2 * n_series + 6 + c)] =
            coincident.coeffs[series_offset(coincident, 3 * 21 + c)];
    }
    const FlatBatch* batches[] = {&constant, &moving, &complex};
    std::vector<KernelOutput> first;
    for (const FlatBatch* b : batches) {
        run_truncated(other_box, order);
        first.push_back(run_truncated(*b, order));
    }
    PollLog stop;
    stop.stop_after = 1;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ThreadCount threads(1 + round % 2);
        for (size_t b = 0; b < 3; ++b) {
            EXPECT_TRUE(run_truncated(*batches[b], order).same_bytes(first[b])) << b;
        }
        EXPECT_THROW(run_truncated(coincident, order), std::invalid_argument);
        EXPECT_TRUE(run_truncated(constant, order).same_bytes(first[0]));
        EXPECT_THROW(zel_testing::run_kernel(
                         [&](const int32_t* e, const complex_t* c, const int32_t* s, int32_t** re,
                             complex_t** rc, int32_t** rs, size_t* total) {
                             biot_savart_truncated_c(e, c, s, re, rc, rs, total, order,
                                                     &PollLog::poll, &stop);
                         },
                         moving),
                     zel_stopped);
        stop.calls.clear();
    }
}

// A batch that the untruncated kernel cannot unpack fails in the truncated
// kernel with the same exception (the messages differ only in the kernel's
// name), and neither writes its out-parameters.
TEST(TruncatedKernel, BadBatchesFailAsInTheUntruncatedKernel) {
    const FlatBatch unit{{0, 0}, {1.0, 1.0}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0}};
    auto with = [&](size_t entry, int32_t value) {
        FlatBatch b = unit;
        b.shapes[entry] = value;
        return b;
    };
    const struct {
        const char* name;
        FlatBatch batch;
    } cases[] = {
        {"negative n_source_points", with(0, -1)},
        {"negative n_dl_vectors", with(1, -1)},
        {"negative n_field_points", with(2, -1)},
        {"fewer dl vectors than source points",
         {{}, {}, {2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"negative term count", with(9, -1)},
        {"negative term count after a positive one", with(10, -1)},
        {"negative dimension with terms", with(3, -1)},
    };
    // Return "type: message" of what `kernel` throws on `batch`, with the
    // kernel's name taken out, checking that the out-parameters are untouched.
    auto failure = [](zel_testing::Kernel kernel, const FlatBatch& batch) -> std::string {
        int32_t sentinel = 0;
        int32_t* exps = &sentinel;
        complex_t* coeffs = nullptr;
        int32_t* shapes = &sentinel;
        size_t total = 12345;
        std::string what = "no exception";
        try {
            kernel(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(), &exps, &coeffs,
                   &shapes, &total);
        } catch (const std::exception& e) {
            what = std::string(typeid(e).name()) + ": " + e.what();
            for (const char* name : {"biot_savart_truncated_c", "biot_savart_c"}) {
                const size_t at = what.find(name);
                if (at != std::string::npos) what.erase(at, std::strlen(name));
            }
        }
        EXPECT_EQ(exps, &sentinel);
        EXPECT_EQ(coeffs, nullptr);
        EXPECT_EQ(shapes, &sentinel);
        EXPECT_EQ(total, 12345u);
        return what;
    };
    zel_testing::Kernel truncated = [](const int32_t* e, const complex_t* c, const int32_t* s,
                                       int32_t** re, complex_t** rc, int32_t** rs, size_t* total) {
        biot_savart_truncated_c(e, c, s, re, rc, rs, total, 4, nullptr, nullptr);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = failure(biot_savart_c, c.batch);
        EXPECT_NE(expected, "no exception");
        EXPECT_EQ(failure(truncated, c.batch), expected);
    }
}

TEST(TruncatedKernel, RefusesBadOrdersExponentsAndCoincidentPoints) {
    SeriesGenerator gen(36);
    FlatBatch batch = random_batch(gen, 1, 2, 2, true);
    auto message = [](const FlatBatch& b, int order) -> std::string {
        try {
            run_truncated(b, order);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message(batch, -3), "biot_savart_truncated_c: order is -3, must not be negative");
    FlatBatch negative = batch;
    negative.exponents[negative.exponents.size() - 1] = -2;  // the last term: field point 1, z
    EXPECT_NE(message(negative, 4).find("field point 1, component z, term"), std::string::npos)
        << message(negative, 4);
    negative.exponents[0] = -1;  // and source point 0, x: the first in the batch is named
    EXPECT_NE(message(negative, 4).find("source point 0, component x, term 0"), std::string::npos)
        << message(negative, 4);
    // One source at (0.5, 0.25, 0) with dl = (1, 0, 0), and the field point
    // on it; a zero coordinate has no term.
    FlatBatch coincident;
    coincident.shapes = {1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0};
    coincident.exponents = {0, 0, 0, 0, 0};
    coincident.coeffs = {0.5, 0.25, 1.0, 0.5, 0.25};
    EXPECT_EQ(message(coincident, 3),
              "biot_savart_truncated_c: field point 0 lies on source point 0: r . r has a zero "
              "constant term");
}

}  // namespace
