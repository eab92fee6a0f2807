// The graded series layer without Python: the tables, the product against a
// product of exponent maps, the functions against identities and their
// constant terms, domain refusals, and the same bits on any thread count.
#include "graded/graded.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

using namespace zel::graded;

namespace {

// Returns n elements of b.ncoef coefficients each, stored element after element. The constant (k =
// 0) lies within 0.1 of c0, and every other coefficient is in [-1, 1]; with c0 = 0.5 the constant
// is in [0.4, 0.6].
std::vector<double> random_series(const Basis& b, std::size_t n, std::mt19937& rng, double c0) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n * b.ncoef);
    for (std::size_t e = 0; e < n; ++e)
        for (std::size_t k = 0; k < b.ncoef; ++k)
            v[e * b.ncoef + k] = k ? u(rng) : c0 + 0.1 * u(rng);
    return v;
}

// Largest absolute difference over a's length; b must be at least as long as a.
double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

}  // namespace

// For up to 5 variables and order 6, checks the coefficient count, that index_of inverts the table
// row by row, and the order of the rows.
TEST(GradedBasis, CountsOrderAndIndex) {
    for (int nv = 0; nv <= 5; ++nv)
        for (int order = 0; order <= 6; ++order) {
            auto b = basis(nv, order);
            // C(order + nv, nv)
            double c = 1;
            // Exact product form of the binomial: nv = 2, order = 3 gives 1 * 4 / 1 = 4, then 4 *
            // 5 / 2 = 10. Adding 0.5 before the cast absorbs floating error.
            for (int i = 1; i <= nv; ++i) c = c * (order + i) / i;
            ASSERT_EQ(b->ncoef, static_cast<std::size_t>(c + 0.5));
            for (std::size_t m = 0; m < b->ncoef; ++m) {
                ASSERT_EQ(b->index_of(b->exponents.data() + m * nv), static_cast<long>(m));
                if (m > 0) {
                    const int32_t* p = b->exponents.data() + (m - 1) * nv;
                    const int32_t* q = b->exponents.data() + m * nv;
                    // Degree ascending, then exponent rows descending.
                    bool same_degree = b->degree[m - 1] == b->degree[m];
                    ASSERT_TRUE(b->degree[m - 1] <= b->degree[m]);
                    if (same_degree) {
                        // Row m is lexicographically below row m - 1, so for two variables, degree
                        // 1 runs (1, 0) then (0, 1).
                        ASSERT_TRUE(std::lexicographical_compare(q, q + nv, p, p + nv));
                    }
                }
            }
        }
    // The same arguments give the same shared table, not a new one.
    EXPECT_EQ(basis(3, 4).get(), basis(3, 4).get());
    EXPECT_THROW(basis(-1, 2), std::invalid_argument);
    EXPECT_THROW(basis(40, 40), std::length_error);
}

// Brute force: each pair of basis monomials whose summed degree is within order adds x_i y_l to
// the map entry of its exponent sum. Higher-degree products are dropped, as the truncated product
// must drop them.
TEST(GradedProduct, AgainstExponentMaps) {
    std::mt19937 rng(7);
    for (int nv : {1, 2, 3, 4}) {
        for (int order : {0, 1, 3, 6}) {
            auto b = basis(nv, order);
            const std::size_t n = 11, nc = b->ncoef;
            auto x = random_series(*b, n, rng, 0.5), y = random_series(*b, n, rng, -0.3);
            std::vector<double> out(n * nc);
            // -1 is what these calls return when no element is refused; a refused element gives
            // its index instead.
            ASSERT_EQ(binary<double>(*b, Binary::mul, n, x.data(), y.data(), out.data()), -1);
            for (std::size_t e = 0; e < n; ++e) {
                std::map<std::vector<int32_t>, double> want;
                for (std::size_t i = 0; i < nc; ++i)
                    for (std::size_t l = 0; l < nc; ++l) {
                        std::vector<int32_t> s(nv);
                        int d = 0;
                        for (int v = 0; v < nv; ++v)
                            d += s[v] = b->exponents[i * nv + v] + b->exponents[l * nv + v];
                        if (d <= order) want[s] += x[e * nc + i] * y[e * nc + l];
                    }
                // Every key has degree at most order, so index_of finds it in the table.
                for (auto& [row, c] : want)
                    ASSERT_NEAR(out[e * nc + b->index_of(row.data())], c, 1e-13);
            }
        }
    }
}

TEST(GradedFunctions, Identities) {
    std::mt19937 rng(3);
    auto b = basis(3, 8);
    const std::size_t n = 13, nc = b->ncoef;
    auto x = random_series(*b, n, rng, 0.4);
    // Halving puts the constant terms in [0.15, 0.25].
    for (auto& v : x) v *= 0.5;
    std::vector<double> a(n * nc), c(n * nc), s(n * nc), t(n * nc);
    // exp(log x) = x for x with a positive constant.
    auto pos = x;
    // A constant of 1.5 keeps log and the real powers defined.
    for (std::size_t e = 0; e < n; ++e) pos[e * nc] = 1.5;
    ASSERT_EQ(unary<double>(*b, Unary::log, n, pos.data(), a.data()), -1);
    ASSERT_EQ(unary<double>(*b, Unary::exp, n, a.data(), c.data()), -1);
    EXPECT_LT(max_diff(c, pos), 1e-12);
    // sin^2 + cos^2 = 1.
    unary<double>(*b, Unary::sin, n, x.data(), s.data());
    unary<double>(*b, Unary::cos, n, x.data(), c.data());
    binary<double>(*b, Binary::mul, n, s.data(), s.data(), a.data());
    binary<double>(*b, Binary::mul, n, c.data(), c.data(), t.data());
    for (std::size_t i = 0; i < a.size(); ++i) a[i] += t[i];
    // Index i % nc == 0 is an element's constant term, which must be 1; every other coefficient
    // must vanish.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], i % nc ? 0.0 : 1.0, 1e-12);
    // (x^p)^(1/p) = x, and sqrt(x)^2 = x.
    ASSERT_EQ(power<double>(*b, n, pos.data(), 2.7, a.data()), -1);
    ASSERT_EQ(power<double>(*b, n, a.data(), 1 / 2.7, c.data()), -1);
    EXPECT_LT(max_diff(c, pos), 1e-11);
    unary<double>(*b, Unary::sqrt, n, pos.data(), a.data());
    binary<double>(*b, Binary::mul, n, a.data(), a.data(), c.data());
    EXPECT_LT(max_diff(c, pos), 1e-12);
    // tan = sin / cos, arcsin(sin x) = x, arctan(tan x) = x.
    unary<double>(*b, Unary::tan, n, x.data(), a.data());
    unary<double>(*b, Unary::sin, n, x.data(), s.data());
    unary<double>(*b, Unary::cos, n, x.data(), c.data());
    ASSERT_EQ(binary<double>(*b, Binary::div, n, s.data(), c.data(), t.data()), -1);
    EXPECT_LT(max_diff(a, t), 1e-11);
    unary<double>(*b, Unary::arctan, n, a.data(), t.data());
    // With constants in [0.15, 0.25], x lies in the principal branch, so the inverse functions
    // give x itself.
    EXPECT_LT(max_diff(t, x), 1e-11);
    unary<double>(*b, Unary::arcsin, n, s.data(), t.data());
    EXPECT_LT(max_diff(t, x), 1e-11);
}

TEST(GradedFunctions, ComplexMatchesRealOnRealInput) {
    std::mt19937 rng(5);
    auto b = basis(2, 7);
    const std::size_t n = 9, nc = b->ncoef;
    auto x = random_series(*b, n, rng, 0.3);
    std::vector<complex_t> xc(x.begin(), x.end()), oc(n * nc);
    std::vector<double> o(n * nc);
    // Each Unary value from 0 up to arctan, run on the real path and on the complex path with the
    // same real input.
    for (int op = 0; op <= static_cast<int>(Unary::arctan); ++op) {
        auto u = static_cast<Unary>(op);
        ASSERT_EQ(unary<double>(*b, u, n, x.data(), o.data()), -1) << op;
        ASSERT_EQ(unary<complex_t>(*b, u, n, xc.data(), oc.data()), -1) << op;
        for (std::size_t i = 0; i < o.size(); ++i) {
            EXPECT_NEAR(oc[i].real(), o[i], 1e-12 * (1 + std::fabs(o[i]))) << op;
            EXPECT_NEAR(oc[i].imag(), 0.0, 1e-12) << op;
        }
    }
}

// Only element 9 (element 4 in the complex case) leaves a function's domain, and each call returns
// that element's index instead of -1.
TEST(GradedFunctions, DomainRefusalsNameTheElement) {
    auto b = basis(2, 3);
    const std::size_t n = 12, nc = b->ncoef;
    std::vector<double> x(n * nc, 0.1), out(n * nc);
    for (std::size_t e = 0; e < n; ++e) x[e * nc] = 0.5;
    x[9 * nc] = -0.5;  // element 9: negative constant
    EXPECT_EQ(unary<double>(*b, Unary::log, n, x.data(), out.data()), 9);
    EXPECT_EQ(unary<double>(*b, Unary::sqrt, n, x.data(), out.data()), 9);
    EXPECT_EQ(power<double>(*b, n, x.data(), 0.5, out.data()), 9);
    x[9 * nc] = 0.0;
    EXPECT_EQ(unary<double>(*b, Unary::reciprocal, n, x.data(), out.data()), 9);
    EXPECT_EQ(binary<double>(*b, Binary::div, n, out.data(), x.data(), out.data()), 9);
    x[9 * nc] = 1.0;
    // A constant of exactly 1 is refused by arcsin and arccos, where their derivatives are not
    // finite.
    EXPECT_EQ(unary<double>(*b, Unary::arcsin, n, x.data(), out.data()), 9);
    EXPECT_EQ(unary<double>(*b, Unary::arccos, n, x.data(), out.data()), 9);
    std::vector<complex_t> z(n * nc, 0.1), zo(n * nc);
    z[4 * nc] = complex_t(0, 1);
    EXPECT_EQ(unary<complex_t>(*b, Unary::arctan, n, z.data(), zo.data()), 4);
    // The complex hypot throws instead of returning an element index.
    EXPECT_THROW(binary<complex_t>(*b, Binary::hypot, n, z.data(), z.data(), zo.data()),
                 std::invalid_argument);
}

// EXPECT_EQ compares every double exactly, so splitting the 1001 elements over 12 threads must not
// change any bit. The thread count is restored at the end.
TEST(GradedFunctions, SameBitsOnAnyThreadCount) {
    std::mt19937 rng(11);
    auto b = basis(3, 10);
    const std::size_t n = 1001, nc = b->ncoef;
    auto x = random_series(*b, n, rng, 0.2);
    std::vector<double> one(n * nc), many(n * nc);
    const int before = omp_get_max_threads();
    for (auto op : {Unary::exp, Unary::tan, Unary::arcsin}) {
        omp_set_num_threads(1);
        unary<double>(*b, op, n, x.data(), one.data());
        omp_set_num_threads(12);
        unary<double>(*b, op, n, x.data(), many.data());
        EXPECT_EQ(one, many);
        // Element 1000 alone gives the bits it had inside the array.
        std::vector<double> single(nc);
        // Element 1000, run alone as a one-element array, must match its slice of the full run.
        unary<double>(*b, op, 1, x.data() + 1000 * nc, single.data());
        EXPECT_TRUE(std::equal(single.begin(), single.end(), one.begin() + 1000 * nc));
    }
    omp_set_num_threads(before);
}

TEST(GradedCompose, IdentityAndEvaluation) {
    std::mt19937 rng(2);
    auto b = basis(3, 5);
    const std::size_t n = 10, nc = b->ncoef;
    auto x = random_series(*b, n, rng, 0.2);
    // Substituting the variables themselves gives x back.
    std::vector<double> g(3 * n * nc, 0.0), out(n * nc);
    for (int v = 0; v < 3; ++v)
        for (std::size_t e = 0; e < n; ++e) g[(v * n + e) * nc + 1 + v] = 1.0;
    compose<double>(*b, *b, n, x.data(), g.data(), out.data());
    EXPECT_LT(max_diff(out, x), 1e-15);
    // Substituting constants evaluates: the constant term is x at the point.
    std::fill(g.begin(), g.end(), 0.0);
    const double pt[3] = {0.3, -0.2, 0.5};
    for (int v = 0; v < 3; ++v)
        for (std::size_t e = 0; e < n; ++e) g[(v * n + e) * nc] = pt[v];
    compose<double>(*b, *b, n, x.data(), g.data(), out.data());
    std::vector<double> mono(nc);
    monomials<double>(*b, 1, pt, mono.data());
    for (std::size_t e = 0; e < n; ++e) {
        double v = 0;
        for (std::size_t k = 0; k < nc; ++k) v += x[e * nc + k] * mono[k];
        EXPECT_NEAR(out[e * nc], v, 1e-13);
    }
}
