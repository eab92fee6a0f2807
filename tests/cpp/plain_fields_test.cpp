// Tests of the plain-point field kernels: elements and segments against the
// general truncated kernels (point translations as three variables), segments
// against the textbook wire formula and its finite differences and against the
// identities of a closed circuit's field, bits across thread counts and vector
// units, refusals and polling; and the truncated kernel's use of the element
// kernel against its general path.

#include "kernel/plain_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "truncated_testing.h"

namespace {

using zel_testing::FlatBatch;
using zel_testing::KernelOutput;

// A random configuration: sources in [-1, 1]^3 with dl in [-1, 1]^3 (or
// segments from there), points in [2, 3]^3 or, with `around`, anywhere in
// [-3, 3]^3 at least 0.05 from every source.
struct Configuration {
    std::vector<double> sources, dls, ends, currents, points;
    size_t n_sources = 0, n_points = 0;
};

Configuration random_configuration(std::mt19937_64& gen, size_t n_sources, size_t n_points) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0), far(2.0, 3.0);
    Configuration c;
    c.n_sources = n_sources;
    c.n_points = n_points;
    for (size_t j = 0; j < 3 * n_sources; ++j) {
        c.sources.push_back(unit(gen));
        c.dls.push_back(unit(gen));
        c.ends.push_back(c.sources.back() + 0.5 * unit(gen));
    }
    for (size_t j = 0; j < n_sources; ++j) c.currents.push_back(10.0 * unit(gen));
    for (size_t i = 0; i < 3 * n_points; ++i) c.points.push_back(far(gen));
    return c;
}

// The outputs of one call, owned.
struct Fields {
    std::vector<double> B, G, H;
    explicit Fields(size_t n) : B(3 * n), G(9 * n), H(27 * n) {}
    PlainOutputs outputs() { return {B.data(), G.data(), H.data()}; }
    bool same_bytes(const Fields& o, int order) const {
        return std::memcmp(B.data(), o.B.data(), 8 * B.size()) == 0 &&
               (order < 1 || std::memcmp(G.data(), o.G.data(), 8 * G.size()) == 0) &&
               (order < 2 || std::memcmp(H.data(), o.H.data(), 8 * H.size()) == 0);
    }
};

Fields elements(const Configuration& c, int order, const PlainRun& run = PlainRun()) {
    Fields f(c.n_points);
    plain_elements_field(c.sources.data(), c.dls.data(), c.n_sources, c.points.data(), c.n_points,
                         order, f.outputs(), run);
    return f;
}

Fields segments(const Configuration& c, int order, const PlainRun& run = PlainRun()) {
    Fields f(c.n_points);
    plain_segments_field(c.sources.data(), c.ends.data(), c.currents.data(), c.n_sources,
                         c.points.data(), c.n_points, order, f.outputs(), run);
    return f;
}

PlainRun on_unit(VectorUnit unit, int threads = 0) {
    PlainRun run;
    run.unit = unit;
    run.threads = threads;
    return run;
}

// Append to `batch` the series value + (1 if variable >= 0) t_variable in
// `d` variables.
void append_affine(FlatBatch& batch, int d, double value, int variable, double slope = 1.0) {
    std::vector<zel_testing::TermSpec> terms;
    terms.push_back({std::vector<int32_t>(static_cast<size_t>(d), 0), complex_t(value, 0.0)});
    if (variable >= 0) {
        std::vector<int32_t> row(static_cast<size_t>(d), 0);
        row[static_cast<size_t>(variable)] = 1;
        terms.push_back({row, complex_t(slope, 0.0)});
    }
    OwnedSeries s = zel_testing::series_of(d, terms);
    batch.append(s.get());
}

// The batch of configuration c in `d` >= 3 variables: constant sources and dl
// vectors, field point component k = p_k + t_variable[k].
FlatBatch translation_batch(const Configuration& c, int d, const int (&variable)[3]) {
    FlatBatch batch;
    batch.shapes = {static_cast<int32_t>(c.n_sources), static_cast<int32_t>(c.n_sources),
                    static_cast<int32_t>(c.n_points), d};
    for (double s : c.sources) append_affine(batch, d, s, -1);
    for (double s : c.dls) append_affine(batch, d, s, -1);
    for (size_t i = 0; i < 3 * c.n_points; ++i)
        append_affine(batch, d, c.points[i], variable[i % 3]);
    return batch;
}

KernelOutput run_truncated(const FlatBatch& batch, int order) {
    return zel_testing::run_kernel(
        [&](const int32_t* e, const complex_t* co, const int32_t* s, int32_t** re, complex_t** rc,
            int32_t** rs, size_t* total) {
            biot_savart_truncated_c(e, co, s, re, rc, rs, total, order, nullptr, nullptr);
        },
        batch);
}

// The coefficients of series m of `out` by their first three exponents (the
// others must be zero).
std::map<std::vector<int32_t>, double> coefficients(const KernelOutput& out, size_t m) {
    size_t offset = 0;
    for (size_t k = 0; k < m; ++k) offset += static_cast<size_t>(out.shapes[k + 1]);
    std::map<std::vector<int32_t>, double> c;
    for (size_t t = offset; t < offset + static_cast<size_t>(out.shapes[m + 1]); ++t) {
        const int32_t* row = out.exps.get() + t * out.dimension;
        for (size_t v = 3; v < out.dimension; ++v) EXPECT_EQ(row[v], 0);
        EXPECT_EQ(out.coeffs[t].imag(), 0.0);
        c[{row[0], row[1], row[2]}] = out.coeffs[t].real();
    }
    return c;
}

// The Taylor coefficient of row (e0, e1, e2) of component i at point p, from
// the plain derivatives.
double taylor_coefficient(const Fields& f, size_t p, int i, const std::vector<int32_t>& row) {
    std::vector<int> axes;
    for (int v = 0; v < 3; ++v)
        for (int e = 0; e < row[v]; ++e) axes.push_back(v);
    if (axes.empty()) return f.B[3 * p + i];
    if (axes.size() == 1) return f.G[9 * p + 3 * i + axes[0]];
    const double h = f.H[27 * p + 9 * i + 3 * axes[0] + axes[1]];
    return axes[0] == axes[1] ? 0.5 * h : h;
}

// All rows of degree <= order in three variables.
std::vector<std::vector<int32_t>> rows_to(int order) {
    std::vector<std::vector<int32_t>> rows;
    for (int a = 0; a <= order; ++a)
        for (int b = 0; a + b <= order; ++b)
            for (int c = 0; a + b + c <= order; ++c) rows.push_back({a, b, c});
    return rows;
}

// Expect the series of `out` to be the Taylor series that f's derivatives
// give, to round-off: within rel times the largest coefficient of the degree
// (a sum that cancels is only as accurate as its terms).
void expect_taylor(const KernelOutput& out, const Fields& f, size_t n_points, int order,
                   double rel) {
    double scale[3] = {0, 0, 0};
    for (size_t p = 0; p < n_points; ++p) {
        for (int i = 0; i < 3; ++i) {
            for (const auto& row : rows_to(order)) {
                const int degree = row[0] + row[1] + row[2];
                scale[degree] = std::max(scale[degree], std::abs(taylor_coefficient(f, p, i, row)));
            }
        }
    }
    for (size_t p = 0; p < n_points; ++p) {
        for (int i = 0; i < 3; ++i) {
            const auto got = coefficients(out, 3 * p + static_cast<size_t>(i));
            for (const auto& row : rows_to(order)) {
                const int degree = row[0] + row[1] + row[2];
                const auto at = got.find(row);
                const double value = at == got.end() ? 0.0 : at->second;
                EXPECT_NEAR(value, taylor_coefficient(f, p, i, row), rel * scale[degree])
                    << "point " << p << " component " << i << " row " << row[0] << row[1] << row[2];
            }
            EXPECT_LE(got.size(), rows_to(order).size());
        }
    }
}

TEST(PlainElements, AgreeWithTheGeneralTruncatedKernel) {
    std::mt19937_64 gen(41);
    const int identity[3] = {0, 1, 2};
    for (int trial = 0; trial < 12; ++trial) {
        const Configuration c = random_configuration(gen, 1 + gen() % 40, 1 + gen() % 19);
        const int order = trial % 3;
        // Four variables, the last unused: the general path, not the plain one.
        const KernelOutput general = run_truncated(translation_batch(c, 4, identity), order);
        for (const auto& [unit, name] : zel_testing::lane_units()) {
            SCOPED_TRACE(name);
            expect_taylor(general, elements(c, order, on_unit(unit)), c.n_points, order, 1e-13);
        }
    }
}

TEST(PlainElements, SameBitsForEveryThreadCountUnitAndLowerOrder) {
    std::mt19937_64 gen(42);
    const Configuration c = random_configuration(gen, 37, 1001);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int order = 0; order <= 2; ++order) {
        const Fields one = elements(c, order, on_unit(VectorUnit::generic, 1));
        const Fields seg_one = segments(c, order, on_unit(VectorUnit::generic, 1));
        for (const auto& [unit, name] : zel_testing::lane_units()) {
            for (int threads : {1, 2, 3, cores, 2 * cores + 1}) {
                EXPECT_TRUE(elements(c, order, on_unit(unit, threads)).same_bytes(one, order))
                    << name << " " << threads << " threads, order " << order;
                EXPECT_TRUE(segments(c, order, on_unit(unit, threads)).same_bytes(seg_one, order))
                    << name << " " << threads << " threads, order " << order;
            }
        }
        // B does not depend on the order asked.
        EXPECT_EQ(std::memcmp(one.B.data(), elements(c, 0).B.data(), 8 * one.B.size()), 0);
        EXPECT_EQ(std::memcmp(seg_one.B.data(), segments(c, 0).B.data(), 8 * one.B.size()), 0);
    }
}

// The field of a straight wire in long double by the textbook formula:
// with e the unit vector along it, rho the point's offset from the line (d =
// |rho|) and s the positions of the ends along e from the foot of the
// perpendicular, B = 1e-7 I (e x rho) / d^2 [s / sqrt(d^2 + s^2)] from s_A to
// s_B.
void wire_field(const double* A, const double* Bend, double I, const long double* x,
                long double* out) {
    long double e[3], L = 0, t = 0;
    for (int k = 0; k < 3; ++k) e[k] = static_cast<long double>(Bend[k]) - A[k];
    for (int k = 0; k < 3; ++k) L += e[k] * e[k];
    L = std::sqrt(L);
    for (int k = 0; k < 3; ++k) e[k] /= L;
    for (int k = 0; k < 3; ++k) t += (x[k] - A[k]) * e[k];
    long double rho[3], d2 = 0;
    for (int k = 0; k < 3; ++k) rho[k] = x[k] - A[k] - t * e[k];
    for (int k = 0; k < 3; ++k) d2 += rho[k] * rho[k];
    const long double sA = -t, sB = L - t;
    // s / sqrt(d^2 + s^2) = 1 - tail(s) for s >= 0, without the cancellation
    // of two ends on one side of the foot.
    auto tail = [&](long double x) {
        const long double R = std::sqrt(d2 + x * x);
        return d2 / (R * (R + x));
    };
    auto ratio = [&](long double x) { return x / std::sqrt(d2 + x * x); };
    const long double difference = sA >= 0   ? tail(sA) - tail(sB)
                                   : sB <= 0 ? tail(-sB) - tail(-sA)
                                             : ratio(sB) - ratio(sA);
    const long double f = 1e-7L * I / d2 * difference;
    out[0] = f * (e[1] * rho[2] - e[2] * rho[1]);
    out[1] = f * (e[2] * rho[0] - e[0] * rho[2]);
    out[2] = f * (e[0] * rho[1] - e[1] * rho[0]);
}

// d/dx_j of a field function of long double points, by the fourth-order
// central difference with step h.
template <class F>
void central_difference(F field, const long double* x, int j, long double h, long double* out) {
    long double y[3], f[4][3];
    const long double steps[4] = {-2 * h, -h, h, 2 * h};
    for (int s = 0; s < 4; ++s) {
        std::copy_n(x, 3, y);
        y[j] += steps[s];
        field(y, f[s]);
    }
    for (int i = 0; i < 3; ++i) out[i] = (f[0][i] - 8 * f[1][i] + 8 * f[2][i] - f[3][i]) / (12 * h);
}

// The segments of configuration c in `d` >= 3 variables: constant ends and
// currents, field point component k = p_k + t_variable[k].
FlatBatch segment_translation_batch(const Configuration& c, int d, const int (&variable)[3]) {
    FlatBatch batch;
    batch.shapes = {static_cast<int32_t>(c.n_sources), static_cast<int32_t>(c.n_points), d};
    for (double s : c.sources) append_affine(batch, d, s, -1);
    for (double s : c.ends) append_affine(batch, d, s, -1);
    for (double s : c.currents) append_affine(batch, d, s, -1);
    for (size_t i = 0; i < 3 * c.n_points; ++i)
        append_affine(batch, d, c.points[i], variable[i % 3]);
    return batch;
}

// The truncated segment kernel's output for `batch` (segment_translation_batch).
KernelOutput run_truncated_segments(const FlatBatch& batch, int order) {
    return run_segment_kernel(biot_savart_segments_truncated_c, batch, order);
}

TEST(PlainSegments, AgreeWithTheGeneralTruncatedKernel) {
    std::mt19937_64 gen(44);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const int identity[3] = {0, 1, 2};
    for (int trial = 0; trial < 12; ++trial) {
        Configuration c = random_configuration(gen, 1 + gen() % 40, 1 + gen() % 19);
        // Every other trial a polyline (each segment starts at the one
        // before's end) with points among its segments: at a random offset
        // from a segment's middle (up to 1.2 per coordinate), every third
        // within 0.05 per coordinate of its line 0.8 lengths beyond its end.
        if (trial % 2 == 1) {
            for (size_t j = 1; j < c.n_sources; ++j) {
                for (size_t k = 0; k < 3; ++k) c.sources[3 * j + k] = c.ends[3 * j - 3 + k];
            }
            for (size_t i = 0; i < c.n_points; ++i) {
                const size_t j = gen() % c.n_sources;
                const double* A = c.sources.data() + 3 * j;
                const double* B = c.ends.data() + 3 * j;
                double offset[3] = {unit(gen), unit(gen), unit(gen)};
                const double along = i % 3 == 0 ? 1.3 : 0.0;
                const double size = i % 3 == 0 ? 0.05 : 0.7 + 0.5 * unit(gen);
                for (size_t k = 0; k < 3; ++k) {
                    const double L = B[k] - A[k];
                    c.points[3 * i + k] = 0.5 * (A[k] + B[k]) + along * L + size * offset[k];
                }
            }
        }
        const int order = 1 + trial % 2;
        // Four variables, the last unused: the general path.
        const KernelOutput general =
            run_truncated_segments(segment_translation_batch(c, 4, identity), order);
        for (const auto& [unit_kind, name] : zel_testing::lane_units()) {
            SCOPED_TRACE(name);
            expect_taylor(general, segments(c, order, on_unit(unit_kind)), c.n_points, order,
                          1e-13);
        }
    }
}

TEST(PlainSegments, MatchTheWireFormulaAndItsDifferences) {
    std::mt19937_64 gen(43);
    for (int trial = 0; trial < 20; ++trial) {
        Configuration one = random_configuration(gen, 1, 1);
        // Points at 0.05 to 3 lengths from the segment's middle, some near its
        // line beyond its ends.
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        const double* A = one.sources.data();
        const double* Bend = one.ends.data();
        double L[3], mid[3];
        for (int k = 0; k < 3; ++k) {
            L[k] = Bend[k] - A[k];
            mid[k] = 0.5 * (A[k] + Bend[k]);
        }
        for (int k = 0; k < 3; ++k) {
            one.points[static_cast<size_t>(k)] =
                trial % 4 == 0 ? mid[k] + (1.5 + 0.2 * trial / 4) * L[k] + 0.01 * unit(gen)
                               : mid[k] + 1.5 * unit(gen);
        }
        const Fields f = segments(one, 2);
        const double I = one.currents[0];
        auto field = [&](const long double* y, long double* out) {
            wire_field(A, Bend, I, y, out);
        };
        long double x[3], B[3];
        for (int k = 0; k < 3; ++k) x[k] = one.points[static_cast<size_t>(k)];
        field(x, B);
        long double norm = 0;
        for (int i = 0; i < 3; ++i) norm = std::max(norm, std::abs(B[i]));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.B[i], static_cast<double>(B[i]), 1e-13 * norm);
        // Gradient and Hessian by differences of the formula (h = 1e-4).
        const long double h = 1e-4L;
        long double G[3][3], Hs[3][3][3];
        for (int j = 0; j < 3; ++j) {
            long double d[3];
            central_difference(field, x, j, h, d);
            for (int i = 0; i < 3; ++i) G[i][j] = d[i];
            for (int k = 0; k < 3; ++k) {
                long double dd[3];
                central_difference(
                    [&](const long double* y, long double* out) {
                        central_difference(field, y, j, h, out);
                    },
                    x, k, h, dd);
                for (int i = 0; i < 3; ++i) Hs[i][j][k] = dd[i];
            }
        }
        long double g_norm = 0, h_norm = 0;
        for (int i = 0; i < 27; ++i)
            h_norm = std::max(h_norm, std::abs(Hs[i / 9][i / 3 % 3][i % 3]));
        for (int i = 0; i < 9; ++i) g_norm = std::max(g_norm, std::abs(G[i / 3][i % 3]));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(f.G[3 * i + j], static_cast<double>(G[i][j]), 1e-10 * g_norm) << trial;
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(f.H[9 * i + 3 * j + k], static_cast<double>(Hs[i][j][k]),
                                1e-8 * h_norm)
                        << trial;
                }
            }
        }
    }
}

TEST(PlainSegments, ClosedCircuitFieldIsCurlAndDivergenceFree) {
    // A random closed polygon of 24 corners; points away from it.
    std::mt19937_64 gen(44);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Configuration c;
    const size_t corners = 24;
    std::vector<double> corner;
    for (size_t j = 0; j < corners; ++j) {
        const double phi = 2 * M_PI * static_cast<double>(j) / corners;
        corner.insert(corner.end(), {std::cos(phi) + 0.1 * unit(gen),
                                     std::sin(phi) + 0.1 * unit(gen), 0.2 * unit(gen)});
    }
    for (size_t j = 0; j < corners; ++j) {
        for (int k = 0; k < 3; ++k) {
            c.sources.push_back(corner[3 * j + static_cast<size_t>(k)]);
            c.ends.push_back(corner[3 * ((j + 1) % corners) + static_cast<size_t>(k)]);
        }
        c.currents.push_back(3.0);
    }
    c.n_sources = corners;
    c.n_points = 50;
    for (size_t i = 0; i < c.n_points; ++i)
        for (int k = 0; k < 3; ++k) c.points.push_back(k == 2 ? 0.5 + unit(gen) : 0.6 * unit(gen));
    const Fields f = segments(c, 2);
    for (size_t p = 0; p < c.n_points; ++p) {
        const double* G = &f.G[9 * p];
        const double* H = &f.H[27 * p];
        double g = 0, h = 0;
        for (int q = 0; q < 9; ++q) g = std::max(g, std::abs(G[q]));
        for (int q = 0; q < 27; ++q) h = std::max(h, std::abs(H[q]));
        EXPECT_NEAR(G[0] + G[4] + G[8], 0.0, 1e-12 * g);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(G[3 * i + j], G[3 * j + i], 1e-12 * g);
                EXPECT_NEAR(H[9 * i + 0] + H[9 * i + 4] + H[9 * i + 8], 0.0, 1e-11 * h);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(H[9 * i + 3 * j + k], H[9 * j + 3 * i + k], 1e-11 * h);
                    EXPECT_EQ(H[9 * i + 3 * j + k], H[9 * i + 3 * k + j]);
                }
            }
        }
    }
}

TEST(PlainFields, RefuseCoincidentPointsAndBadOrders) {
    std::mt19937_64 gen(45);
    Configuration c = random_configuration(gen, 30, 40);
    // Point 17 on source 4 and point 23 on source 2; point 17 is named.
    std::copy_n(&c.sources[3 * 4], 3, &c.points[3 * 17]);
    std::copy_n(&c.sources[3 * 2], 3, &c.points[3 * 23]);
    for (const auto& [unit, name] : zel_testing::lane_units()) {
        for (int order = 0; order <= 2; ++order) {
            try {
                elements(c, order, on_unit(unit, 3));
                ADD_FAILURE() << "no exception";
            } catch (const plain_coincident& e) {
                EXPECT_EQ(e.point, 17u);
                EXPECT_EQ(e.source, 4u);
                EXPECT_STREQ(e.what(),
                             "plain_elements_field: field point 17 lies on source point 4");
            }
            // Segment 4 starts there; point 23 lies inside segment 9.
            for (int k = 0; k < 3; ++k) {
                c.points[3 * 23 + static_cast<size_t>(k)] =
                    0.5 * (c.sources[3 * 9 + static_cast<size_t>(k)] +
                           c.ends[3 * 9 + static_cast<size_t>(k)]);
            }
            try {
                segments(c, order, on_unit(unit, 3));
                ADD_FAILURE() << "no exception";
            } catch (const plain_coincident& e) {
                EXPECT_EQ(e.point, 17u);
                EXPECT_EQ(e.source, 4u);
            }
        }
    }
    // Only the point inside a segment.
    Configuration inside = random_configuration(gen, 3, 2);
    for (int k = 0; k < 3; ++k) {
        inside.points[3 + static_cast<size_t>(k)] =
            0.25 * inside.sources[3 + static_cast<size_t>(k)] +
            0.75 * inside.ends[3 + static_cast<size_t>(k)];
    }
    EXPECT_THROW(segments(inside, 1), plain_coincident);
    EXPECT_THROW(elements(c, 3), std::invalid_argument);
    EXPECT_THROW(elements(c, -1), std::invalid_argument);
}

// Records every call of the poll function; returns false from call stop_after on.
struct PollLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t stop_after = 0;  // 0: never stop
    static bool poll(void* context, uint64_t done, uint64_t total) {
        PollLog& log = *static_cast<PollLog*>(context);
        log.calls.push_back({done, total});
        return log.stop_after == 0 || log.calls.size() < log.stop_after;
    }
};

TEST(PlainFields, PollWithProgressAndStopWhenAsked) {
    std::mt19937_64 gen(46);
    const Configuration c = random_configuration(gen, 400, 20000);
    PollLog log;
    PlainRun run;
    run.threads = 1;  // tens of ms of work: polls on the way
    run.poll = &PollLog::poll;
    run.poll_context = &log;
    segments(c, 2, run);
    ASSERT_GE(log.calls.size(), 2u);  // about 30 ms of work and more on one thread
    EXPECT_EQ(log.calls.back(), std::make_pair(uint64_t{8000000}, uint64_t{8000000}));
    for (size_t k = 1; k < log.calls.size(); ++k)
        EXPECT_LE(log.calls[k - 1].first, log.calls[k].first);

    PollLog stop;
    stop.stop_after = 1;
    run.poll_context = &stop;
    EXPECT_THROW(segments(c, 2, run), zel_stopped);
    EXPECT_EQ(stop.calls.size(), 1u);
}

// ---------------------------------------------------------------------------
// B of configuration c at point i by long double sums: sum_j terms in out,
// sum_j |terms| in size.
void long_double_B(const Configuration& c, bool segments, size_t i, long double (&out)[3],
                   long double (&size)[3]) {
    for (int k = 0; k < 3; ++k) out[k] = size[k] = 0;
    for (size_t j = 0; j < c.n_sources; ++j) {
        long double a[3], m[3], F;
        for (int k = 0; k < 3; ++k) a[k] = (long double)c.points[3 * i + k] - c.sources[3 * j + k];
        const long double u = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        if (!segments) {
            for (int k = 0; k < 3; ++k) m[k] = c.dls[3 * j + k];
            F = 1 / (u * u * u);
        } else {
            long double b[3];
            for (int k = 0; k < 3; ++k) {
                b[k] = (long double)c.points[3 * i + k] - c.ends[3 * j + k];
                m[k] = c.currents[j] * ((long double)c.ends[3 * j + k] - c.sources[3 * j + k]);
            }
            const long double v = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
            F = (u + v) / (u * v * (u * v + a[0] * b[0] + a[1] * b[1] + a[2] * b[2]));
        }
        for (int k = 0; k < 3; ++k) {
            const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
            const long double t = 1e-7L * (m[k1] * a[k2] - m[k2] * a[k1]) * F;
            out[k] += t;
            size[k] += std::abs(t);
        }
    }
}

// Four sources share one division; where the product of their denominators
// leaves the safe range (points very far from, or a whole geometry very close
// to, the sources) a lane divides four times. Lanes of both kinds in one
// vector, segments joined and not: the field stays accurate and its bits do
// not depend on the unit.
TEST(PlainFields, SharedDivisionsKeepAccuracyWhereProductsLeaveTheirRange) {
    std::mt19937_64 gen(50);
    for (double scale : {1.0, 1e-40, 1e40}) {
        Configuration c = random_configuration(gen, 11, 29);
        // Most segments start where the one before ends (a polyline shares
        // the square root of that point).
        for (size_t j = 0; j + 1 < c.n_sources; ++j) {
            if (j % 3 != 2) std::copy_n(&c.sources[3 * j + 3], 3, &c.ends[3 * j]);
        }
        for (double& x : c.sources) x *= scale;
        for (double& x : c.ends) x *= scale;
        for (size_t i = 0; i < 3 * c.n_points; ++i) {
            // Every third point far out: 1e20 .. 1e29 times the geometry.
            const size_t point = i / 3;
            const double far = point % 3 == 1 ? std::pow(10.0, 20.0 + point / 3) : 1.0;
            c.points[i] *= scale * far;
        }
        for (bool of_segments : {false, true}) {
            SCOPED_TRACE(std::string(of_segments ? "segments" : "elements") + " scale " +
                         std::to_string(std::log10(scale)));
            const Fields one = of_segments ? segments(c, 2, on_unit(VectorUnit::generic, 1))
                                           : elements(c, 2, on_unit(VectorUnit::generic, 1));
            for (size_t i = 0; i < c.n_points; ++i) {
                long double want[3], size[3];
                long_double_B(c, of_segments, i, want, size);
                for (int k = 0; k < 3; ++k) {
                    ASSERT_TRUE(std::isfinite(one.B[3 * i + k])) << "point " << i;
                    EXPECT_NEAR(one.B[3 * i + k], static_cast<double>(want[k]),
                                1e-14 * static_cast<double>(size[k]))
                        << "point " << i << " component " << k;
                }
            }
            for (const auto& [unit, name] : zel_testing::lane_units()) {
                const Fields f = of_segments ? segments(c, 2, on_unit(unit, 3))
                                             : elements(c, 2, on_unit(unit, 3));
                EXPECT_TRUE(f.same_bytes(one, 2)) << name;
            }
        }
    }
}

// The truncated kernel's plain-point case

TEST(TruncatedKernelPlainCase, AgreesWithTheGeneralPath) {
    std::mt19937_64 gen(47);
    const int orders_of_variables[3][3] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
    for (int trial = 0; trial < 9; ++trial) {
        const Configuration c = random_configuration(gen, 1 + gen() % 30, 1 + gen() % 12);
        const int order = trial % 3;
        const int (&variable)[3] = orders_of_variables[trial / 3];
        const KernelOutput plain = run_truncated(translation_batch(c, 3, variable), order);
        const KernelOutput general = run_truncated(translation_batch(c, 4, variable), order);
        ASSERT_EQ(plain.n_field_points, general.n_field_points);
        EXPECT_EQ(plain.shapes_vector(), general.shapes_vector());
        for (size_t m = 0; m < 3 * c.n_points; ++m) {
            const auto p = coefficients(plain, m), g = coefficients(general, m);
            ASSERT_EQ(p.size(), g.size());
            double scale = 0;
            for (const auto& [row, value] : g) scale = std::max(scale, std::abs(value));
            for (const auto& [row, value] : g) {
                ASSERT_TRUE(p.count(row));
                EXPECT_NEAR(p.at(row), value, 1e-13 * scale);
            }
        }
    }
}

// The batch of c in d variables at order 0: field point component k is
// p_k + t_(k mod d) (no variable for d = 0); with `split`, every source
// coordinate is two constant terms of half its value (the general path, which
// adds them exactly).
FlatBatch order0_batch(const Configuration& c, int d, bool split) {
    FlatBatch batch;
    batch.shapes = {static_cast<int32_t>(c.n_sources), static_cast<int32_t>(c.n_sources),
                    static_cast<int32_t>(c.n_points), d};
    const std::vector<int32_t> zeros(static_cast<size_t>(d), 0);
    for (double s : c.sources) {
        std::vector<zel_testing::TermSpec> terms = {{zeros, complex_t(split ? 0.5 * s : s, 0.0)}};
        if (split) terms.push_back({zeros, complex_t(0.5 * s, 0.0)});
        batch.append(zel_testing::series_of(d, terms).get());
    }
    for (double s : c.dls) append_affine(batch, d, s, -1);
    for (size_t i = 0; i < 3 * c.n_points; ++i)
        append_affine(batch, d, c.points[i], d > 0 ? static_cast<int>(i % 3) % d : -1);
    return batch;
}

TEST(TruncatedKernelPlainCase, OrderZeroInAnyDimensionAgreesWithTheGeneralPath) {
    std::mt19937_64 gen(49);
    for (int d : {0, 1, 2, 5}) {
        const Configuration c = random_configuration(gen, 1 + gen() % 30, 1 + gen() % 12);
        const KernelOutput plain = run_truncated(order0_batch(c, d, false), 0);
        const KernelOutput general = run_truncated(order0_batch(c, d, true), 0);
        EXPECT_EQ(plain.shapes_vector(), general.shapes_vector()) << d;
        EXPECT_EQ(plain.exps_vector(), general.exps_vector()) << d;
        const auto p = plain.coeffs_vector(), g = general.coeffs_vector();
        ASSERT_EQ(p.size(), g.size());
        double scale = 0;
        for (const complex_t& x : g) scale = std::max(scale, std::abs(x));
        for (size_t t = 0; t < p.size(); ++t) EXPECT_NEAR(p[t].real(), g[t].real(), 1e-13 * scale);
        // And the field of the plain kernel itself.
        const Fields f = elements(c, 0);
        for (size_t t = 0; t < p.size(); ++t) EXPECT_NEAR(p[t].real(), f.B[t], 1e-15 * scale);
    }
}

TEST(TruncatedKernelPlainCase, NearMissesAndCoincidentPointsKeepTheirResults) {
    std::mt19937_64 gen(48);
    const int identity[3] = {0, 1, 2};
    const Configuration c = random_configuration(gen, 5, 4);
    // A slope of 2 on one point's x: the general path in both dimensions.
    FlatBatch three = translation_batch(c, 3, identity), four = translation_batch(c, 4, identity);
    for (FlatBatch* b : {&three, &four}) b->coeffs.back() = 2.0;  // last point, z, its slope
    const KernelOutput p = run_truncated(three, 2), g = run_truncated(four, 2);
    EXPECT_EQ(p.shapes_vector(), g.shapes_vector());
    for (size_t m = 0; m < 3 * c.n_points; ++m) {
        const auto pc = coefficients(p, m), gc = coefficients(g, m);
        for (const auto& [row, value] : gc) EXPECT_NEAR(pc.at(row), value, 1e-13 * std::abs(value));
    }
    // The field point on a source point: the kernel's own message.
    Configuration on = c;
    std::copy_n(&on.sources[3], 3, &on.points[6]);
    try {
        run_truncated(translation_batch(on, 3, identity), 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "biot_savart_truncated_c: field point 2 lies on source point 1: r . r has a "
                     "zero constant term");
    }
}

}  // namespace
