// The segment kernel: the exact field of straight filament segments against
// a closed form in long double, translation invariance of its series, its
// bits on every thread count, its polling and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "kernel/segment_batch.h"
#include "watch.h"

namespace {

using zel_testing::FlatBatch;
using zel_testing::KernelOutput;
using zel_testing::ThreadCount;
using zel_testing::Watch;

// An affine series c + sum_k slope[k] t_k in d variables, in term order (the
// constant, then the unit rows of variables d - 1 .. 0), zero terms left out.
void append_affine(FlatBatch& batch, int d, complex_t c, const std::vector<complex_t>& slope) {
    int32_t count = 0;
    auto term = [&](int variable, complex_t value) {
        if (value == complex_t(0.0, 0.0)) return;
        for (int k = 0; k < d; ++k) batch.exponents.push_back(k == variable ? 1 : 0);
        batch.coeffs.push_back(value);
        ++count;
    };
    term(-1, c);
    for (int k = d - 1; k >= 0; --k) term(k, k < static_cast<int>(slope.size()) ? slope[k] : 0.0);
    batch.shapes.push_back(count);
}

// The segments and field points of a batch, each coordinate and current an
// affine series: value and slopes per variable.
struct Affine {
    complex_t value;
    std::vector<complex_t> slope;
};
struct Segments {
    int d = 0;
    std::vector<Affine> A, B, I, P;  // A, B, P: three per segment or point

    FlatBatch batch() const {
        FlatBatch b;
        b.shapes = {static_cast<int32_t>(I.size()), static_cast<int32_t>(P.size() / 3), d};
        for (const std::vector<Affine>* group : {&A, &B, &I, &P}) {
            for (const Affine& s : *group) append_affine(b, d, s.value, s.slope);
        }
        return b;
    }
};

using SegmentKernelFn = void (*)(const int32_t*, const complex_t*, const int32_t*, int32_t**,
                                 complex_t**, int32_t**, size_t*, int, zel_poll_fn, void*);

KernelOutput run_segments(const FlatBatch& batch, int order, zel_poll_fn poll = nullptr,
                          void* context = nullptr,
                          SegmentKernelFn kernel = biot_savart_segments_truncated_c) {
    check_segment_batch(batch.shapes.data(), batch.shapes.size(), batch.exponents.size(),
                        batch.coeffs.size());
    return run_segment_kernel(kernel, batch, order, poll, context);
}

// The coefficient of `row` in series s (3 * point + component) of the output.
complex_t coefficient(const KernelOutput& out, size_t s, const std::vector<int32_t>& row) {
    size_t offset = 0;
    for (size_t k = 0; k < s; ++k) offset += static_cast<size_t>(out.shapes[1 + k]);
    const size_t d = out.dimension;
    for (int32_t t = 0; t < out.shapes[1 + s]; ++t) {
        bool same = true;
        for (size_t k = 0; k < d; ++k) same = same && out.exps[(offset + t) * d + k] == row[k];
        if (same) return out.coeffs[offset + t];
    }
    return complex_t(0.0, 0.0);
}

// The field of a segment in long double, by the form with e x a and the
// angles' cosines (accurate enough in long double at the points used here).
std::array<long double, 3> segment_field(const double* A, const double* B, double I,
                                         const double* P) {
    long double a[3], b[3], l[3];
    for (int k = 0; k < 3; ++k) {
        a[k] = static_cast<long double>(P[k]) - A[k];
        b[k] = static_cast<long double>(P[k]) - B[k];
        l[k] = static_cast<long double>(B[k]) - A[k];
    }
    const long double L = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
    const long double Ri = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const long double Rf = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const long double ua = (a[0] * l[0] + a[1] * l[1] + a[2] * l[2]) / L;
    const long double ub = (b[0] * l[0] + b[1] * l[1] + b[2] * l[2]) / L;
    long double c[3];  // e x a
    for (int k = 0; k < 3; ++k) {
        const int u = (k + 1) % 3, v = (k + 2) % 3;
        c[k] = (l[u] * a[v] - l[v] * a[u]) / L;
    }
    const long double rho2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
    const long double f = 1e-7L * I * (ua / Ri - ub / Rf) / rho2;
    return {f * c[0], f * c[1], f * c[2]};
}

TEST(SegmentKernel, OrderZeroIsTheClosedFormToRoundOff) {
    std::mt19937_64 gen(51);
    std::normal_distribution<double> normal;
    Segments s;
    const int n = 20, m = 30;
    std::vector<double> A(3 * n), B(3 * n), I(n), P(3 * m);
    for (double& x : A) x = normal(gen);
    for (double& x : B) x = normal(gen);
    for (double& x : I) x = normal(gen);
    for (double& x : P) x = 3 * normal(gen);
    for (double x : A) s.A.push_back({x, {}});
    for (double x : B) s.B.push_back({x, {}});
    for (double x : I) s.I.push_back({x, {}});
    for (double x : P) s.P.push_back({x, {}});
    const KernelOutput out = run_segments(s.batch(), 0);
    for (int i = 0; i < m; ++i) {
        std::array<long double, 3> expect = {0, 0, 0};
        for (int j = 0; j < n; ++j) {
            const auto f = segment_field(&A[3 * j], &B[3 * j], I[j], &P[3 * i]);
            for (int k = 0; k < 3; ++k) expect[k] += f[k];
        }
        const long double norm =
            std::sqrt(expect[0] * expect[0] + expect[1] * expect[1] + expect[2] * expect[2]);
        for (int k = 0; k < 3; ++k) {
            const complex_t got = coefficient(out, 3 * i + k, {});
            EXPECT_LE(std::abs(static_cast<long double>(got.real()) - expect[k]), 1e-14L * norm)
                << "point " << i << " component " << k;
            EXPECT_EQ(got.imag(), 0.0);
        }
    }
}

// A segment moved by t (both ends) gives at P the field that the fixed
// segment gives at P moved by -t: the series in t agree term by term.
TEST(SegmentKernel, MovingTheSegmentIsMovingThePointTheOtherWay) {
    const double A[3] = {0.1, -0.2, 0.05}, B[3] = {0.7, 0.3, -0.4}, P[3] = {0.3, 0.4, 0.5};
    const double dir[3][3] = {{1, 0, 0}, {0, 0.6, 0.8}, {0.2, -0.3, 0.1}};
    Segments moved, fixed;
    moved.d = fixed.d = 3;
    for (int k = 0; k < 3; ++k) {
        std::vector<complex_t> plus(3), minus(3);
        for (int v = 0; v < 3; ++v) {
            plus[v] = dir[v][k];
            minus[v] = -dir[v][k];
        }
        moved.A.push_back({A[k], plus});
        moved.B.push_back({B[k], plus});
        moved.P.push_back({P[k], {}});
        fixed.A.push_back({A[k], {}});
        fixed.B.push_back({B[k], {}});
        fixed.P.push_back({P[k], minus});
    }
    moved.I.push_back({2.5, {}});
    fixed.I.push_back({2.5, {}});
    const int order = 7;
    const KernelOutput x = run_segments(moved.batch(), order);
    const KernelOutput y = run_segments(fixed.batch(), order);
    for (int s = 0; s < 3; ++s) ASSERT_EQ(x.shapes[1 + s], y.shapes[1 + s]) << s;
    ASSERT_EQ(x.total_terms, y.total_terms);
    for (size_t t = 0; t < x.total_terms; ++t) {
        EXPECT_NEAR(x.coeffs[t].real(), y.coeffs[t].real(),
                    1e-13 * std::max(1e-7, std::abs(y.coeffs[t])))
            << t;
    }
}

// A random batch of segments with series ends and currents, and moving field
// points, complex coefficients when `complex`.
FlatBatch random_series_batch(std::mt19937_64& gen, int d, int n, int m, bool complex) {
    std::normal_distribution<double> normal;
    auto value = [&](double scale) {
        return complex_t(scale * normal(gen), complex ? 0.1 * normal(gen) : 0.0);
    };
    auto slopes = [&](double scale) {
        std::vector<complex_t> s(static_cast<size_t>(d));
        for (complex_t& x : s) x = value(scale);
        return s;
    };
    Segments s;
    s.d = d;
    for (int j = 0; j < 3 * n; ++j) s.A.push_back({value(1.0), slopes(0.1)});
    for (int j = 0; j < 3 * n; ++j) s.B.push_back({value(1.0), slopes(0.1)});
    for (int j = 0; j < n; ++j) s.I.push_back({value(1.0), slopes(0.2)});
    for (int i = 0; i < 3 * m; ++i) s.P.push_back({value(4.0), slopes(1.0)});
    return s.batch();
}

TEST(SegmentKernel, SameBitsForEveryThreadCount) {
    std::mt19937_64 gen(52);
    for (int trial = 0; trial < 3; ++trial) {
        const FlatBatch batch = random_series_batch(gen, 1 + trial, 30, 3, trial == 2);
        KernelOutput one;
        {
            ThreadCount threads(1);
            one = run_segments(batch, 6);
        }
        for (int n : {2, 3, 17}) {
            ThreadCount threads(n);
            EXPECT_TRUE(run_segments(batch, 6).same_bytes(one)) << n;
        }
    }
}

// A square loop of moving segments in the plane z = 0 and every other field
// point in it: there the x and y components of B have no terms, elsewhere
// every coefficient up to the order is there. Packed from full and empty
// series alike (straight into the result's slots, or copied where a slot
// is short), every team gives the bits of one thread and the record path's
// terms.
TEST(SegmentKernel, SameBitsWhenSomeFieldsHaveNoTerms) {
    const int d = 2, order = 8, n_points = 40;
    const double corners[5][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
    Segments s;
    s.d = d;
    for (int j = 0; j < 4; ++j) {
        for (int c = 0; c < 2; ++c) s.A.push_back({corners[j][c], {0.01 * (c + 1), 0.0}});
        s.A.push_back({0.0, {}});
        for (int c = 0; c < 2; ++c) s.B.push_back({corners[j + 1][c], {0.0, 0.02 * (c + 1)}});
        s.B.push_back({0.0, {}});
        s.I.push_back({2.0, {}});
    }
    for (int i = 0; i < n_points; ++i) {
        s.P.push_back({0.1 + 0.01 * i, {0.05, 0.01}});
        s.P.push_back({-0.2 + 0.005 * i, {0.0, 0.04}});
        s.P.push_back(i % 2 == 0 ? Affine{0.0, {}} : Affine{0.3, {0.02, 0.03}});
    }
    const FlatBatch batch = s.batch();
    KernelOutput one;
    {
        ThreadCount threads(1);
        one = run_segments(batch, order);
    }
    const size_t ranks = (order + 1) * (order + 2) / 2;
    const std::vector<int32_t> shapes = one.shapes_vector();
    for (int i = 0; i < n_points; ++i) {
        for (int k = 0; k < 3; ++k) {
            const size_t terms = static_cast<size_t>(shapes[1 + 3 * i + k]);
            EXPECT_EQ(terms, i % 2 == 0 && k < 2 ? 0u : ranks) << "point " << i << ", " << k;
        }
    }
    const KernelOutput records =
        run_segments(batch, order, nullptr, nullptr, biot_savart_segments_records_c);
    EXPECT_EQ(records.shapes_vector(), shapes);
    EXPECT_EQ(records.exps_vector(), one.exps_vector());
    for (int n : {2, 5, 16}) {
        ThreadCount threads(n);
        EXPECT_TRUE(run_segments(batch, order).same_bytes(one)) << n;
    }
}

// The dense path (real batches) and the record path (the exported truncated
// operations) agree term by term, on batches whose pairs take both forms of
// g (points beside the segments and beyond their ends).
TEST(SegmentKernel, DensePathAgreesWithTheRecordPath) {
    std::mt19937_64 gen(55);
    for (int trial = 0; trial < 4; ++trial) {
        const int d = 1 + trial % 3, order = trial == 3 ? 12 : 6;
        const FlatBatch batch = random_series_batch(gen, d, 12, 3, false);
        const KernelOutput dense = run_segments(batch, order);
        const KernelOutput records =
            run_segments(batch, order, nullptr, nullptr, biot_savart_segments_records_c);
        ASSERT_EQ(dense.shapes_vector(), records.shapes_vector()) << trial;
        ASSERT_EQ(dense.exps_vector(), records.exps_vector()) << trial;
        double scale = 0.0;
        for (size_t t = 0; t < records.total_terms; ++t)
            scale = std::max(scale, std::abs(records.coeffs[t]));
        // Round-off relative to the term, plus round-off relative to the
        // largest term: a term far below the largest one is a difference of
        // larger parts, and the two paths take their parts in another order
        // (a 32-bit x87 build rounds differently again).
        for (size_t t = 0; t < records.total_terms; ++t) {
            EXPECT_NEAR(dense.coeffs[t].real(), records.coeffs[t].real(),
                        1e-12 * std::abs(records.coeffs[t]) + 1e-14 * scale)
                << trial << " term " << t;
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

// The distance from point p to the segment from a to b.
double distance_to_segment(const double* p, const double* a, const double* b) {
    double l[3], r[3], ll = 0.0, rl = 0.0;
    for (int k = 0; k < 3; ++k) {
        l[k] = b[k] - a[k];
        r[k] = p[k] - a[k];
        ll += l[k] * l[k];
        rl += r[k] * l[k];
    }
    const double s = std::clamp(rl / ll, 0.0, 1.0);
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) d2 += (r[k] - s * l[k]) * (r[k] - s * l[k]);
    return std::sqrt(d2);
}

// A random batch of constant segments (a polyline, whose segment j ends where
// segment j + 1 starts, then loose segments) and constant currents, in three
// variables, with field points at least 0.3 from every segment (some on the
// line of a loose segment beyond its end): p + t with the variables in a
// random order, or with `general` p + an affine series in t.
Segments constant_segments(std::mt19937_64& gen, int polyline, int loose, int m, bool general,
                           int d = 3) {
    std::normal_distribution<double> normal;
    std::vector<double> A, B;
    double v[3] = {normal(gen), normal(gen), normal(gen)};
    for (int j = 0; j < polyline + loose; ++j) {
        double w[3];
        for (int k = 0; k < 3; ++k) w[k] = v[k] + 0.7 * normal(gen);
        if (j >= polyline) {
            for (int k = 0; k < 3; ++k) v[k] = 1.5 * normal(gen);
        }
        A.insert(A.end(), v, v + 3);
        B.insert(B.end(), w, w + 3);
        if (j < polyline) std::copy(w, w + 3, v);
    }
    const size_t n = A.size() / 3;
    Segments s;
    s.d = d;
    for (double x : A) s.A.push_back({x, {}});
    for (double x : B) s.B.push_back({x, {}});
    for (size_t j = 0; j < n; ++j) s.I.push_back({normal(gen), {}});
    int placed = 0;
    for (int attempt = 0; placed < m; ++attempt) {
        double p[3];
        if (attempt == 0 && loose > 0) {
            // On the line of the last segment, one length beyond its end.
            for (int k = 0; k < 3; ++k) p[k] = 2 * B[3 * n - 3 + k] - A[3 * n - 3 + k];
        } else {
            for (double& x : p) x = 1.5 * normal(gen);
        }
        bool clear = true;
        for (size_t j = 0; j < n; ++j)
            clear = clear && distance_to_segment(p, &A[3 * j], &B[3 * j]) >= 0.3;
        if (!clear) continue;
        int variables[3] = {0, 1, 2};
        std::shuffle(variables, variables + 3, gen);
        for (int k = 0; k < 3; ++k) {
            std::vector<complex_t> slope(static_cast<size_t>(d), 0.0);
            if (general) {
                for (complex_t& x : slope) x = 0.5 * normal(gen);
            } else {
                slope[static_cast<size_t>(variables[k])] = 1.0;
            }
            s.P.push_back({p[k], slope});
        }
        ++placed;
    }
    return s;
}

// The batch of constant_segments.
FlatBatch constant_segments_batch(std::mt19937_64& gen, int polyline, int loose, int m,
                                  bool general, int d = 3) {
    return constant_segments(gen, polyline, loose, m, general, d).batch();
}

// Expect the coefficients of x to be those of y up to `tolerance` relative to
// the largest coefficient of y of the same degree.
void expect_close_by_degree(const KernelOutput& x, const KernelOutput& y, double tolerance,
                            const std::string& what) {
    ASSERT_EQ(x.shapes_vector(), y.shapes_vector()) << what;
    ASSERT_EQ(x.exps_vector(), y.exps_vector()) << what;
    const size_t d = y.dimension;
    auto degree = [&](size_t t) {
        int n = 0;
        for (size_t k = 0; k < d; ++k) n += y.exps[t * d + k];
        return static_cast<size_t>(n);
    };
    std::vector<double> scale;
    for (size_t t = 0; t < y.total_terms; ++t) {
        if (degree(t) >= scale.size()) scale.resize(degree(t) + 1, 0.0);
        scale[degree(t)] = std::max(scale[degree(t)], std::abs(y.coeffs[t]));
    }
    for (size_t t = 0; t < y.total_terms; ++t) {
        EXPECT_LE(std::abs(x.coeffs[t] - y.coeffs[t]), tolerance * scale[degree(t)])
            << what << " term " << t << ": " << x.coeffs[t] << " against " << y.coeffs[t];
    }
}

// Constant segments (polylines and loose ones) at field points p + t or
// moving in general: the fast paths (the plain kernel at order <= 2, the
// lanes of the dense path) against the record path at every order 0..15,
// and on one thread against twice as many threads as cores, bit for bit.
// Expect the kernel on one thread to agree with the record path to 1e-12 by
// degree, and on twice as many threads as cores to give the same bytes.
void expect_lanes_are_the_record_path(const FlatBatch& batch, int order, const std::string& what) {
    const int many = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    KernelOutput one;
    {
        ThreadCount threads(1);
        one = run_segments(batch, order);
    }
    const KernelOutput records =
        run_segments(batch, order, nullptr, nullptr, biot_savart_segments_records_c);
    expect_close_by_degree(one, records, 1e-12, what);
    ThreadCount threads(many);
    EXPECT_TRUE(run_segments(batch, order).same_bytes(one)) << what;
}

TEST(SegmentKernel, ConstantSegmentsAgreeWithTheRecordPathAtEveryOrder) {
    std::mt19937_64 gen(56);
    for (int order = 0; order <= 15; ++order) {
        for (bool general : {false, true}) {
            const int polyline = order <= 8 ? 24 : 17, loose = order <= 8 ? 9 : 4;
            const FlatBatch batch =
                constant_segments_batch(gen, polyline, loose, order <= 8 ? 4 : 2, general);
            const std::string what =
                "order " + std::to_string(order) + (general ? " general" : " translations");
            const Watch watch(std::chrono::seconds(120), what);
            expect_lanes_are_the_record_path(batch, order, what);
        }
    }
}

// The same in 1, 2 and 4 variables (field points moving in general), where
// the lanes' quotients walk boxes of other shapes.
TEST(SegmentKernel, ConstantSegmentsAgreeWithTheRecordPathInOtherDimensions) {
    std::mt19937_64 gen(58);
    for (int d : {1, 2, 4}) {
        for (int order : {1, 4, 9}) {
            const FlatBatch batch = constant_segments_batch(gen, 17, 5, 2, true, d);
            const std::string what =
                std::to_string(d) + " variables, order " + std::to_string(order);
            const Watch watch(std::chrono::seconds(120), what);
            expect_lanes_are_the_record_path(batch, order, what);
        }
    }
}

// The lanes of a pair give the same bits whatever pairs share its batch: a
// batch of constant segments against the same batch with more segments of
// zero current among them (at most power_lanes segments, so that each form
// of g takes one batch of lanes, and a polyline's vertices share their
// powers in one and not in the other).
TEST(SegmentKernel, ConstantSegmentsGiveTheSameBitsWhateverPairsShareTheirLanes) {
    std::mt19937_64 gen(59);
    for (int trial = 0; trial < 6; ++trial) {
        const int order = std::array<int, 6>{4, 15, 9, 6, 12, 3}[static_cast<size_t>(trial)];
        const Segments all = constant_segments(gen, 10, 6, 2, trial % 2 == 1);
        Segments kept = all, padded = all;
        kept.A.clear();
        kept.B.clear();
        kept.I.clear();
        for (size_t j = 0; j < all.I.size(); ++j) {
            if (j == 0 || gen() % 2 == 0) {
                kept.I.push_back(all.I[j]);
                for (size_t k = 0; k < 3; ++k) {
                    kept.A.push_back(all.A[3 * j + k]);
                    kept.B.push_back(all.B[3 * j + k]);
                }
            } else {
                padded.I[j] = {0.0, {}};
            }
        }
        const std::string what = "trial " + std::to_string(trial) + ", " +
                                 std::to_string(kept.I.size()) + " of " +
                                 std::to_string(all.I.size()) + " segments";
        const Watch watch(std::chrono::seconds(120), what);
        EXPECT_TRUE(
            run_segments(kept.batch(), order).same_bytes(run_segments(padded.batch(), order)))
            << what;
    }
}

// Chords of a circle (a polyline, its vertices shared by consecutive
// segments; with `broken`, the chord 21 starts off the end of chord 20) seen
// from inside, so that every pair takes the short form: the lanes take the
// vertices' powers in batches of their own, shared by batches of pairs that
// straddle two of them, over one or two items (50 chords each for 100).
Segments circle_chords(std::mt19937_64& gen, int chords, bool broken, bool general) {
    std::normal_distribution<double> normal;
    auto vertex = [&](int j, int k) {
        const double t = 2 * M_PI * j / chords;
        return std::array<double, 3>{std::cos(t), std::sin(t), 0.05 * std::sin(3 * t)}[k];
    };
    Segments s;
    s.d = 3;
    for (int j = 0; j < chords; ++j) {
        for (int k = 0; k < 3; ++k) {
            s.A.push_back({vertex(j, k) + (broken && j == 21 ? 0.01 : 0.0), {}});
            s.B.push_back({vertex(j + 1, k), {}});
        }
        s.I.push_back({normal(gen), {}});
    }
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 3; ++k) {
            std::vector<complex_t> slope(3, 0.0);
            if (general) {
                for (complex_t& x : slope) x = 0.5 * normal(gen);
            } else {
                slope[static_cast<size_t>(k)] = 1.0;
            }
            s.P.push_back({0.1 * normal(gen), slope});
        }
    }
    return s;
}

TEST(SegmentKernel, PolylinesShareTheirVerticesAcrossBatchesOfLanes) {
    std::mt19937_64 gen(60);
    for (int chords : {40, 100}) {
        for (bool broken : {false, true}) {
            for (int order : {6, 15}) {
                const bool general = order == 6;
                const std::string what = std::to_string(chords) + " chords" +
                                         (broken ? " broken" : "") + ", order " +
                                         std::to_string(order);
                const Watch watch(std::chrono::seconds(120), what);
                expect_lanes_are_the_record_path(
                    circle_chords(gen, chords, broken, general).batch(), order, what);
            }
        }
    }
}

// A point 1e-9 segment lengths beside a segment, which the plain kernel
// refuses: the series paths take the batch, with progress that never goes
// back and ends at every pair.
TEST(SegmentKernel, PointNearASegmentTakesTheSeriesPath) {
    std::mt19937_64 gen(57);
    FlatBatch batch = constant_segments_batch(gen, 6, 2, 3, false);
    // Field point 1 to 1e-9 lengths beside the middle of segment 2.
    const size_t point_terms = 2;  // p_k + t_v
    const size_t first_point = batch.coeffs.size() - 2 * 3 * point_terms;
    const std::vector<double> ends = [&] {
        std::vector<double> e;
        for (int end = 0; end < 2; ++end) {
            for (int k = 0; k < 3; ++k)
                e.push_back(batch.coeffs[static_cast<size_t>(end * 3 * 8 + 3 * 2 + k)].real());
        }
        return e;
    }();
    const double offset[3] = {1e-9 * (ends[4] - ends[1]), 1e-9 * (ends[0] - ends[3]), 0.0};
    for (size_t k = 0; k < 3; ++k) {
        batch.coeffs[first_point + k * point_terms] = 0.5 * (ends[k] + ends[3 + k]) + offset[k];
    }
    for (int order : {0, 1, 2}) {
        PollLog log;
        const KernelOutput got = run_segments(batch, order, &PollLog::poll, &log);
        const KernelOutput records =
            run_segments(batch, order, nullptr, nullptr, biot_savart_segments_records_c);
        expect_close_by_degree(got, records, 1e-9, "order " + std::to_string(order));
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{24}, uint64_t{24}));
        for (size_t k = 1; k < log.calls.size(); ++k)
            EXPECT_LE(log.calls[k - 1].first, log.calls[k].first);
    }
}

TEST(SegmentKernel, PollsWithProgressAndStopsWhenAsked) {
    std::mt19937_64 gen(53);
    const FlatBatch batch = random_series_batch(gen, 3, 50, 4, false);
    PollLog log;
    run_segments(batch, 8, &PollLog::poll, &log);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{200}, uint64_t{200}));
    for (size_t k = 1; k < log.calls.size(); ++k)
        EXPECT_LE(log.calls[k - 1].first, log.calls[k].first);
    PollLog stop;
    stop.stop_after = 1;
    EXPECT_THROW(run_segments(batch, 8, &PollLog::poll, &stop), zel_stopped);
    EXPECT_EQ(stop.calls.size(), 1u);
}

TEST(SegmentKernel, ConstantSegmentsPollWithProgressAndStopWhenAsked) {
    std::mt19937_64 gen(59);
    const FlatBatch batch = constant_segments_batch(gen, 40, 10, 6, false);
    const Watch watch(std::chrono::seconds(120), "constant segments, polled");
    PollLog log;
    run_segments(batch, 12, &PollLog::poll, &log);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{300}, uint64_t{300}));
    for (size_t k = 1; k < log.calls.size(); ++k)
        EXPECT_LE(log.calls[k - 1].first, log.calls[k].first);
    PollLog stop;
    stop.stop_after = 1;
    EXPECT_THROW(run_segments(batch, 12, &PollLog::poll, &stop), zel_stopped);
    EXPECT_EQ(stop.calls.size(), 1u);
}

// Return the message of the std::invalid_argument that f throws ("" if none).
template <class F>
std::string invalid_argument_of(F f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(SegmentKernel, RefusesPointsOnASegmentNamingBoth) {
    // Segment 1 from (0,0,0) to (2,0,0); field point 1 on it at A, at B,
    // between them; a point on the line's extension is fine (field 0).
    struct Case {
        double x;
        const char* where;
    };
    for (const Case& c : {Case{0.0, "at its start A"}, Case{2.0, "at its end B"},
                          Case{0.5, "between A and B"}, Case{3.0, nullptr}}) {
        Segments s;
        const double ends[2][2][3] = {{{5, 5, 5}, {5, 6, 5}}, {{0, 0, 0}, {2, 0, 0}}};
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k < 3; ++k) {
                s.A.push_back({ends[j][0][k], {}});
                s.B.push_back({ends[j][1][k], {}});
            }
            s.I.push_back({1.0, {}});
        }
        const double points[2][3] = {{1, 1, 1}, {c.x, 0, 0}};
        for (const auto& p : points) {
            for (double x : p) s.P.push_back({x, {}});
        }
        const std::string message = invalid_argument_of([&] { run_segments(s.batch(), 2); });
        if (c.where == nullptr) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_NE(message.find("field point 1 lies on segment 1"), std::string::npos) << message;
        EXPECT_NE(message.find(c.where), std::string::npos) << message;
    }
}

TEST(SegmentKernel, RefusesBadOrdersExponentsAndBatches) {
    std::mt19937_64 gen(54);
    FlatBatch batch = random_series_batch(gen, 2, 2, 1, false);
    EXPECT_NE(invalid_argument_of([&] { run_segments(batch, -1); }).find("order"),
              std::string::npos);
    FlatBatch negative = batch;
    negative.exponents[1] = -1;
    EXPECT_NE(invalid_argument_of([&] { run_segments(negative, 3); }).find("segment start A 0"),
              std::string::npos);
    // The array lengths against the counts, and the header.
    const std::string short_coeffs = invalid_argument_of([&] {
        check_segment_batch(batch.shapes.data(), batch.shapes.size(), batch.exponents.size(),
                            batch.coeffs.size() - 1);
    });
    EXPECT_NE(short_coeffs.find("all_coeffs has"), std::string::npos) << short_coeffs;
    const std::string short_shapes = invalid_argument_of(
        [&] { check_segment_batch(batch.shapes.data(), batch.shapes.size() - 1, 1000, 1000); });
    EXPECT_NE(short_shapes.find("header needs 3 + 7 * 2 + 3 * 1 = 20"), std::string::npos)
        << short_shapes;
    FlatBatch bad_count = batch;
    bad_count.shapes[3 + 12] = -2;  // current I 0, after 2 x 6 ends
    const std::string count = invalid_argument_of(
        [&] { check_segment_batch(bad_count.shapes.data(), bad_count.shapes.size(), 1000, 1000); });
    EXPECT_NE(count.find("term count of current I 0"), std::string::npos) << count;
}

}  // namespace
