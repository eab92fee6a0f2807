// The inputs of the benchmarks: the product workloads of the series benchmark
// (Fateman's dense product for n = 5, 10, 15, 20, a sparse product, wide exponents, dimensions 0
// and 1) and the flat batch of a circular current loop for the kernel benchmarks,
// the timing loop of a kernel on a batch, and the median of the timings taken in turn.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "record/owned_series.h"

namespace zel_bench {

// Return the median of `values` (0 when there are none).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// One product to time: a * b.
struct ProductWorkload {
    std::string name;
    OwnedSeries a, b;
    double pairs() const {
        return static_cast<double>(a->n_terms) * static_cast<double>(b->n_terms);
    }
};

// Return the series sum of coeffs[t] * x^rows[t] in d variables.
inline OwnedSeries series_from(int d, const std::vector<std::vector<int32_t>>& rows,
                               const std::vector<complex_t>& coeffs) {
    OwnedSeries s(create_zel_data(d, rows.size()));
    for (size_t t = 0; t < rows.size(); ++t) {
        for (int k = 0; k < d; ++k) s->exponents[t * d + k] = rows[t][k];
        s->coeffs[t] = coeffs[t];
    }
    return s;
}

// Return (1 + x + y + z + t)^n.
inline OwnedSeries fateman_power(int n) {
    OwnedSeries base =
        series_from(4, {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}},
                    {1.0, 1.0, 1.0, 1.0, 1.0});
    return OwnedSeries(zel_power(base.get(), n));
}

// Return s with every exponent e replaced by scale * e + offset.
inline OwnedSeries remap_rows(const ZelDataC* s, int32_t scale, int32_t offset) {
    OwnedSeries r(clone_zel_data(s));
    for (size_t v = 0; v < r->n_terms * r->dimension; ++v) {
        r->exponents[v] = scale * r->exponents[v] + offset;
    }
    return r;
}

// Return the series of n terms in dimension d at rows 0..n-1 of variable 0
// (dimension 1) or all at the empty row (dimension 0), with random
// coefficients.
inline OwnedSeries random_line(int d, size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> part(-1.0, 1.0);
    OwnedSeries s(create_zel_data(d, n));
    for (size_t t = 0; t < n; ++t) {
        if (d == 1) s->exponents[t] = static_cast<int32_t>(t);
        const double re = part(rng);
        s->coeffs[t] = complex_t(re, part(rng));
    }
    return s;
}

// Return the product workloads, smallest first.
inline std::vector<ProductWorkload> product_workloads() {
    std::vector<ProductWorkload> w;
    // Fateman: f * (f + 1) with f = (1 + x + y + z + t)^n.
    for (int n : {5, 10, 15, 20}) {
        OwnedSeries f = fateman_power(n);
        OwnedSeries g(clone_zel_data(f.get()));
        g->coeffs[0] += 1.0;  // the constant term comes first in term order
        w.push_back({"fateman" + std::to_string(n), std::move(f), std::move(g)});
    }
    {
        // (1 + x + y + 2z^2 + 3t^3 + 5u^5)^8 * (1 + u + t + 2z^2 + 3y^3 + 5x^5)^8.
        const std::vector<complex_t> c = {1.0, 1.0, 1.0, 2.0, 3.0, 5.0};
        OwnedSeries p = series_from(5,
                                    {{0, 0, 0, 0, 0},
                                     {1, 0, 0, 0, 0},
                                     {0, 1, 0, 0, 0},
                                     {0, 0, 2, 0, 0},
                                     {0, 0, 0, 3, 0},
                                     {0, 0, 0, 0, 5}},
                                    c);
        // The second factor is the first with its variables in reverse order.
        OwnedSeries q(clone_zel_data(p.get()));
        for (size_t t = 0; t < q->n_terms; ++t) {
            std::reverse(q->exponents + 5 * t, q->exponents + 5 * t + 5);
        }
        w.push_back(
            {"sparse", OwnedSeries(zel_power(p.get(), 8)), OwnedSeries(zel_power(q.get(), 8))});
    }
    {
        // Fateman n = 10 with negative exponents (e - 10: result -20..20) and
        // with exponents spread far above 255 (1000 e + 3): term order is not
        // a monomial order, the distinct rows are sorted.
        OwnedSeries f = fateman_power(10);
        OwnedSeries g(clone_zel_data(f.get()));
        g->coeffs[0] += 1.0;
        w.push_back({"wide_negative", remap_rows(f.get(), 1, -10), remap_rows(g.get(), 1, -10)});
        w.push_back({"wide_spread", remap_rows(f.get(), 1000, 3), remap_rows(g.get(), 1000, 3)});
    }
    w.push_back({"dim0", random_line(0, 1000, 1), random_line(0, 1000, 2)});
    w.push_back({"dim1", random_line(1, 1000, 3), random_line(1, 1000, 4)});
    return w;
}

// Return the batch of the first `n_used` of `n_elements` straight elements of a
// circular loop of radius 1 about the z axis (unit current), evaluated at three
// field points displaced by two variables: (x0 + dx, y0 + dy, z0). Every series
// is a polynomial in (dx, dy).
inline zel_testing::FlatBatch current_loop(int n_elements, int n_used) {
    zel_testing::FlatBatch batch;
    const int d = 2;
    batch.shapes = {n_used, n_used, 3, d};
    std::vector<int32_t> counts;
    auto constant = [&](double v) {
        batch.exponents.insert(batch.exponents.end(), {0, 0});
        batch.coeffs.push_back(v);
        counts.push_back(1);
    };
    auto zero = [&]() { counts.push_back(0); };  // a series without terms
    const double pi = std::acos(-1.0);
    std::vector<double> dl;
    for (int j = 0; j < n_used; ++j) {
        const double phi0 = 2 * pi * j / n_elements, phi1 = 2 * pi * (j + 1) / n_elements;
        constant(0.5 * (std::cos(phi0) + std::cos(phi1)));
        constant(0.5 * (std::sin(phi0) + std::sin(phi1)));
        zero();
        dl.insert(dl.end(),
                  {std::cos(phi1) - std::cos(phi0), std::sin(phi1) - std::sin(phi0), 0.0});
    }
    for (size_t v = 0; v < dl.size(); ++v) v % 3 == 2 ? zero() : constant(dl[v]);
    const double points[3][3] = {{0.1, 0.0, 0.2}, {0.3, 0.1, -0.1}, {0.0, 0.2, 0.5}};
    for (const auto& p : points) {
        // x0 + dx, y0 + dy, z0.
        batch.exponents.insert(batch.exponents.end(), {0, 0, 1, 0});
        batch.coeffs.insert(batch.coeffs.end(), {p[0], 1.0});
        counts.push_back(2);
        batch.exponents.insert(batch.exponents.end(), {0, 0, 0, 1});
        batch.coeffs.insert(batch.coeffs.end(), {p[1], 1.0});
        counts.push_back(2);
        constant(p[2]);
    }
    batch.shapes.insert(batch.shapes.end(), counts.begin(), counts.end());
    return batch;
}

// Return the batch of the first `n_used` of `n_elements` straight elements of a
// circular loop of radius 0.05 m about the z axis carrying 10 A, at the three
// field points (0.01, 0.02, 0.03), (0, 0, 0) and (0.02, -0.01, 0.1) m, each
// displaced along its first `variables` coordinates (x + v0, y + v1, z + v2).
inline zel_testing::FlatBatch physics_loop(int n_elements, int n_used, int variables) {
    const double radius = 0.05, current = 10.0;
    const int d = variables;
    zel_testing::FlatBatch batch;
    batch.shapes = {n_used, n_used, 3, d};
    std::vector<int32_t> counts;
    // Append the series value + (slope of variable `v` when v >= 0).
    auto affine = [&](double value, int v) {
        int32_t n = 0;
        if (value != 0.0) {
            batch.exponents.insert(batch.exponents.end(), static_cast<size_t>(d), 0);
            batch.coeffs.push_back(value);
            ++n;
        }
        if (v >= 0 && v < d) {
            for (int k = 0; k < d; ++k) batch.exponents.push_back(k == v ? 1 : 0);
            batch.coeffs.push_back(1.0);
            ++n;
        }
        counts.push_back(n);
    };
    const double pi = std::acos(-1.0);
    auto at = [&](int j, int c) {
        const double phi = 2 * pi * j / n_elements;
        return c == 0 ? radius * std::cos(phi) : c == 1 ? radius * std::sin(phi) : 0.0;
    };
    for (int j = 0; j < n_used; ++j) {
        for (int c = 0; c < 3; ++c) affine(at(j, c), -1);
    }
    for (int j = 0; j < n_used; ++j) {
        for (int c = 0; c < 3; ++c) affine(current * (at(j + 1, c) - at(j, c)), -1);
    }
    const double points[3][3] = {{0.01, 0.02, 0.03}, {0.0, 0.0, 0.0}, {0.02, -0.01, 0.1}};
    for (const auto& p : points) {
        for (int c = 0; c < 3; ++c) affine(p[c], c);
    }
    batch.shapes.insert(batch.shapes.end(), counts.begin(), counts.end());
    return batch;
}

// Return the batch of the whole loop of physics_loop(n_elements, ...) at
// n_points field points spread over a square of side 0.06 m in the plane
// z = 0.03 m (a field map), each displaced along its first `variables`
// coordinates.
inline zel_testing::FlatBatch physics_map(int n_elements, int n_points, int variables) {
    zel_testing::FlatBatch loop = physics_loop(n_elements, n_elements, variables);
    // Keep the sources and dl vectors, replace the three field points.
    const int d = variables;
    size_t source_terms = 0;
    for (int k = 0; k < 6 * n_elements; ++k)
        source_terms += static_cast<size_t>(loop.shapes[4 + k]);
    zel_testing::FlatBatch batch;
    batch.exponents.assign(loop.exponents.begin(),
                           loop.exponents.begin() + static_cast<std::ptrdiff_t>(source_terms * d));
    batch.coeffs.assign(loop.coeffs.begin(),
                        loop.coeffs.begin() + static_cast<std::ptrdiff_t>(source_terms));
    batch.shapes.assign(loop.shapes.begin(), loop.shapes.begin() + 4 + 6 * n_elements);
    batch.shapes[2] = n_points;
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n_points))));
    for (int i = 0; i < n_points; ++i) {
        const double p[3] = {-0.03 + 0.06 * (i % side + 0.5) / side,
                             -0.03 + 0.06 * (i / side + 0.5) / side, 0.03};
        for (int c = 0; c < 3; ++c) {
            batch.exponents.insert(batch.exponents.end(), static_cast<size_t>(d), 0);
            batch.coeffs.push_back(p[c]);
            int32_t n = 1;
            if (c < d) {
                for (int k = 0; k < d; ++k) batch.exponents.push_back(k == c ? 1 : 0);
                batch.coeffs.push_back(1.0);
                ++n;
            }
            batch.shapes.push_back(n);
        }
    }
    return batch;
}

// Time `kernel` on `batch` (`pairs` field points times sources) with `threads`
// threads; report the pairs, the threads, the result's terms and per_pair, the
// wall time per pair.
template <zel_testing::Kernel kernel>
void time_kernel(benchmark::State& state, const zel_testing::FlatBatch& batch, double pairs,
                 int threads) {
    zel_testing::ThreadCount thread_count(threads);
    size_t total_terms = 0;
    for (auto _ : state) total_terms = zel_testing::run_kernel(kernel, batch).total_terms;
    state.counters["pairs"] = pairs;
    state.counters["threads"] = threads;
    state.counters["result_terms"] = static_cast<double>(total_terms);
    state.counters["per_pair"] = benchmark::Counter(
        pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace zel_bench
