// The element-wise operations, the composition and the monomial values of
// graded series (contracts in graded.h), for double and complex coefficients
// from one template.
//
// Elements are processed kLanes at a time in a transposed block ("lanes"):
// coefficient k of the block is kLanes doubles (real) or kLanes real parts
// followed by kLanes imaginary parts (complex), so that the inner loops of the
// products run across elements and vectorise. The one hot loop, the sum of
// the products of homogeneous parts (degree_dot), is compiled once per vector
// unit and chosen at run time; every copy performs the same IEEE operations
// in the same order (no contraction into fused multiply-adds), so every unit
// gives the same bits.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "graded/graded.h"
#include "record/scratch_allocator.h"

namespace zel::graded {
namespace {

template <class T>
constexpr bool is_complex = std::is_same<T, complex_t>::value;
// Doubles per lane value, B elements.
template <class T, std::size_t B>
constexpr std::size_t W = is_complex<T> ? 2 * B : B;

// Lane buffers in scratch memory (whole, aligned pairs of cache lines), so
// that no vector load of a lane value straddles two lines and no two threads'
// buffers share one.
using LaneBuffer = ScratchVector<double>;

// Products without the NaN recovery of the library's complex product.
inline double cmul(double a, double b) { return a * b; }
inline complex_t cmul(complex_t a, complex_t b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Element e of lane value k.
template <class T, std::size_t B>
inline T get(const double* lanes, std::size_t k, std::size_t e) {
    if constexpr (is_complex<T>)
        return {lanes[k * 2 * B + e], lanes[k * 2 * B + B + e]};
    else
        return lanes[k * B + e];
}
template <class T, std::size_t B>
inline void set(double* lanes, std::size_t k, std::size_t e, T v) {
    if constexpr (is_complex<T>) {
        lanes[k * 2 * B + e] = v.real();
        lanes[k * 2 * B + B + e] = v.imag();
    } else {
        lanes[k * B + e] = v;
    }
}

// Copy elements [0, count) of src (count, ncoef) into lanes (ncoef values);
// the lanes past count repeat the last element, so that they stay in every
// function's domain.
template <class T, std::size_t B>
void load(const T* src, std::size_t ncoef, std::size_t count, double* lanes) {
    for (std::size_t e = 0; e < B; ++e) {
        const T* row = src + std::min(e, count - 1) * ncoef;
        for (std::size_t k = 0; k < ncoef; ++k) set<T, B>(lanes, k, e, row[k]);
    }
}
template <class T, std::size_t B>
void store(const double* lanes, std::size_t ncoef, std::size_t count, T* dst) {
    for (std::size_t e = 0; e < count; ++e) {
        T* row = dst + e * ncoef;
        for (std::size_t k = 0; k < ncoef; ++k) row[k] = get<T, B>(lanes, k, e);
    }
}

#define ZEL_INLINE inline __attribute__((always_inline))
#define ZEL_INLINE_LAMBDA __attribute__((always_inline))

// out[k] = the sum of a[i] b[l] over the pairs (i, l) of output k whose first
// factor has a degree j in [jlo, jhi] (one contiguous run of the pair table),
// for the outputs k in [k0, k1). The pairs go to four partial sums in turn
// (the last p mod 4 to the first), added as (s0 + s1) + (s2 + s3): four
// independent chains of additions, the same order for any lane count.
template <bool Complex, std::size_t B>
ZEL_INLINE void degree_dot_body(const PairTable& t, std::size_t stride, std::size_t k0,
                                std::size_t k1, int jlo, int jhi, const double* a, const double* b,
                                double* out) {
    constexpr std::size_t L = Complex ? 2 * B : B;
    const uint32_t* first = t.first.data();
    const uint32_t* second = t.second.data();
    for (std::size_t k = k0; k < k1; ++k) {
        const uint64_t* start = t.start.data() + k * stride;
        const uint64_t p1 = start[jhi + 1];
        uint64_t p = start[jlo];
        double s0[L] = {}, s1[L] = {}, s2[L] = {}, s3[L] = {};
        auto add = [&](double* acc, uint64_t q) ZEL_INLINE_LAMBDA {
            const double* x = a + first[q] * L;
            const double* y = b + second[q] * L;
            if constexpr (Complex) {
                for (std::size_t e = 0; e < B; ++e) {
                    acc[e] += x[e] * y[e] - x[B + e] * y[B + e];
                    acc[B + e] += x[e] * y[B + e] + x[B + e] * y[e];
                }
            } else {
                for (std::size_t e = 0; e < B; ++e) acc[e] += x[e] * y[e];
            }
        };
        for (; p + 4 <= p1; p += 4) {
            add(s0, p);
            add(s1, p + 1);
            add(s2, p + 2);
            add(s3, p + 3);
        }
        for (; p < p1; ++p) add(s0, p);
        for (std::size_t e = 0; e < L; ++e) out[k * L + e] = (s0[e] + s1[e]) + (s2[e] + s3[e]);
    }
}

using DotFn = void (*)(const PairTable&, std::size_t, std::size_t, std::size_t, int, int,
                       const double*, const double*, double*);

#define ZEL_DOT_COPY(name, attributes, complex, lanes)                                           \
    attributes void name(const PairTable& t, std::size_t stride, std::size_t k0, std::size_t k1, \
                         int jlo, int jhi, const double* a, const double* b, double* out) {      \
        degree_dot_body<complex, lanes>(t, stride, k0, k1, jlo, jhi, a, b, out);                 \
    }

ZEL_DOT_COPY(dot_real_1, , false, 1)
ZEL_DOT_COPY(dot_complex_1, , true, 1)
ZEL_DOT_COPY(dot_real_generic, , false, kLanes)
ZEL_DOT_COPY(dot_complex_generic, , true, kLanes)
#if defined(__x86_64__)
#define ZEL_GRADED_UNITS 1
#if defined(__clang__)
#define ZEL_GRADED_AVX512 __attribute__((target("avx512f")))
#else
#define ZEL_GRADED_AVX512 __attribute__((target("avx512f,prefer-vector-width=512")))
#endif
ZEL_DOT_COPY(dot_real_avx2, __attribute__((target("avx2"))), false, kLanes)
ZEL_DOT_COPY(dot_complex_avx2, __attribute__((target("avx2"))), true, kLanes)
ZEL_DOT_COPY(dot_real_avx512, ZEL_GRADED_AVX512, false, kLanes)
ZEL_DOT_COPY(dot_complex_avx512, ZEL_GRADED_AVX512, true, kLanes)
#endif

// The copy of degree_dot for B lanes on this processor's widest unit.
template <class T, std::size_t B>
DotFn pick_dot() {
    if constexpr (B == 1) {
        return is_complex<T> ? dot_complex_1 : dot_real_1;
    } else {
#ifdef ZEL_GRADED_UNITS
        static const DotFn fn = [] {
            __builtin_cpu_init();
            if (__builtin_cpu_supports("avx512f"))
                return is_complex<T> ? dot_complex_avx512 : dot_real_avx512;
            if (__builtin_cpu_supports("avx2"))
                return is_complex<T> ? dot_complex_avx2 : dot_real_avx2;
            return is_complex<T> ? dot_complex_generic : dot_real_generic;
        }();
        return fn;
#else
        return is_complex<T> ? dot_complex_generic : dot_real_generic;
#endif
    }
}

// The work of one thread: its lane buffers and the basis.
template <class T, std::size_t B>
struct Block {
    static constexpr std::size_t lanes_count = B;
    const Basis& b;
    const PairTable& t;
    std::size_t stride;
    DotFn dot;

    explicit Block(const Basis& basis)
        : b(basis), t(basis.pairs()), stride(basis.order + 2), dot(pick_dot<T, B>()) {}

    LaneBuffer lanes() const { return LaneBuffer(b.ncoef * W<T, B>); }

    std::size_t begin(int d) const { return b.degree_start[d]; }
    std::size_t end(int d) const { return b.degree_start[d + 1]; }

    // out[k] for the monomials k of degree d: the sum of x_j y_{d-j} over the
    // degrees j in [jlo, jhi] of the first factor (homogeneous parts).
    void sum(int d, int jlo, int jhi, const double* x, const double* y, double* out) const {
        if (jlo > jhi) {
            std::fill(out + begin(d) * W<T, B>, out + end(d) * W<T, B>, 0.0);
            return;
        }
        dot(t, stride, begin(d), end(d), jlo, jhi, x, y, out);
    }
    // out = x * y, every degree.
    void product(const double* x, const double* y, double* out) const {
        for (int d = 0; d <= b.order; ++d) sum(d, 0, d, x, y, out);
    }
    // out = E x (each homogeneous part times its degree), degrees [d0, d1].
    void euler(const double* x, double* out, int d0, int d1) const {
        for (int d = d0; d <= d1; ++d)
            for (std::size_t i = begin(d) * W<T, B>; i < end(d) * W<T, B>; ++i) out[i] = d * x[i];
    }
};

// out[k] = (x[k] * sx - acc[k] * sa) * r[e] for the monomials of degree d:
// the closing step of the recurrences, with a per-element factor r.
template <class T, std::size_t B>
void close(const Block<T, B>& blk, int d, const double* x, double sx, const double* acc, double sa,
           const T* r, double* out) {
    for (std::size_t k = blk.begin(d); k < blk.end(d); ++k)
        for (std::size_t e = 0; e < B; ++e) {
            T v = (x ? get<T, B>(x, k, e) * sx : T(0)) - get<T, B>(acc, k, e) * sa;
            set<T, B>(out, k, e, cmul(v, r[e]));
        }
}

// The element-wise constant-term values and checks.
template <class T>
bool positive_or_nonzero(T v) {
    if constexpr (is_complex<T>)
        return v != T(0) && std::isfinite(v.real()) && std::isfinite(v.imag());
    else
        return v > 0 && std::isfinite(v);
}
template <class T>
bool finite(T v) {
    if constexpr (is_complex<T>)
        return std::isfinite(v.real()) && std::isfinite(v.imag());
    else
        return std::isfinite(v);
}
template <class T>
T inverse(T v) {
    if constexpr (is_complex<T>) {
        const double n = v.real() * v.real() + v.imag() * v.imag();
        return {v.real() / n, -v.imag() / n};
    } else {
        return 1.0 / v;
    }
}

// One block of a unary function: x lanes in, out lanes out; returns the first
// lane outside the domain or -1. s1 .. s5: scratch lane buffers. The weights
// of the recurrences are folded into the operands: E x (ex) and E of the
// result (eo), kept degree by degree.
template <class T, std::size_t B>
long unary_block(Block<T, B>& blk, Unary op, std::size_t count, const double* x, double* out,
                 double* s1, double* s2, double* s3, double* ex, double* eo) {
    const int order = blk.b.order;
    T r[B];
    const std::size_t ncoef = blk.b.ncoef;
    auto bad = [&](auto test) -> long {
        for (std::size_t e = 0; e < count; ++e)
            if (!test(get<T, B>(x, 0, e))) return static_cast<long>(e);
        return -1;
    };
    auto ones = [&] {
        for (std::size_t e = 0; e < B; ++e) r[e] = T(1.0);
    };
    // Degrees 1 .. order of the result a of u E a = sign E x, its constant
    // term set and r = 1 / u_0 (log, arctan, arcsin, arccos).
    auto quotient = [&](const double* u, double sign) {
        for (int d = 1; d <= order; ++d) {
            blk.sum(d, 1, d - 1, u, eo, s1);
            close<T, B>(blk, d, x, sign, s1, 1.0 / d, r, out);
            blk.euler(out, eo, d, d);
        }
    };
    blk.euler(x, ex, 0, order);
    switch (op) {
        case Unary::exp:
            // E e = e E x: e_d = (1/d) sum_j (E x)_j e_{d-j}.
            ones();
            for (std::size_t e = 0; e < B; ++e) set<T, B>(out, 0, e, std::exp(get<T, B>(x, 0, e)));
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d, ex, out, s1);
                close<T, B>(blk, d, nullptr, 0, s1, -1.0 / d, r, out);
            }
            return -1;
        case Unary::log: {
            // x E l = E x: l_d = (x_d - (1/d) sum_{j<d} x_j (E l)_{d-j}) / x0.
            long b = bad([](T v) { return positive_or_nonzero(v); });
            if (b >= 0) return b;
            for (std::size_t e = 0; e < B; ++e) {
                set<T, B>(out, 0, e, std::log(get<T, B>(x, 0, e)));
                r[e] = inverse(get<T, B>(x, 0, e));
            }
            quotient(x, 1.0);
            return -1;
        }
        case Unary::sqrt: {
            long b = bad([](T v) { return positive_or_nonzero(v); });
            if (b >= 0) return b;
            for (std::size_t e = 0; e < B; ++e) {
                T q = std::sqrt(get<T, B>(x, 0, e));
                set<T, B>(out, 0, e, q);
                r[e] = inverse(T(2.0) * q);
            }
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d - 1, out, out, s1);
                close<T, B>(blk, d, x, 1, s1, 1, r, out);
            }
            return -1;
        }
        case Unary::reciprocal: {
            long b = bad([](T v) { return v != T(0) && finite(v); });
            if (b >= 0) return b;
            for (std::size_t e = 0; e < B; ++e) {
                r[e] = inverse(get<T, B>(x, 0, e));
                set<T, B>(out, 0, e, r[e]);
            }
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d, x, out, s1);
                close<T, B>(blk, d, nullptr, 0, s1, 1, r, out);
            }
            return -1;
        }
        case Unary::sin:
        case Unary::cos:
        case Unary::sinh:
        case Unary::cosh: {
            const bool hyper = op == Unary::sinh || op == Unary::cosh;
            double* sn = s2;
            double* cs = s3;
            ones();
            for (std::size_t e = 0; e < B; ++e) {
                T v = get<T, B>(x, 0, e);
                set<T, B>(sn, 0, e, hyper ? std::sinh(v) : std::sin(v));
                set<T, B>(cs, 0, e, hyper ? std::cosh(v) : std::cos(v));
            }
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d, ex, cs, s1);
                close<T, B>(blk, d, nullptr, 0, s1, -1.0 / d, r, sn);
                blk.sum(d, 1, d, ex, sn, s1);
                close<T, B>(blk, d, nullptr, 0, s1, hyper ? -1.0 / d : 1.0 / d, r, cs);
            }
            const bool want_sin = op == Unary::sin || op == Unary::sinh;
            std::memcpy(out, want_sin ? sn : cs, ncoef * W<T, B> * sizeof(double));
            return -1;
        }
        case Unary::tan:
        case Unary::tanh: {
            // E t = w E x with w = 1 + t^2 (tan) or 1 - t^2 (tanh).
            const bool hyper = op == Unary::tanh;
            double* wt = s2;
            for (std::size_t e = 0; e < count; ++e) {
                T v = get<T, B>(x, 0, e);
                if (!finite(hyper ? std::tanh(v) : std::tan(v))) return static_cast<long>(e);
            }
            ones();
            for (std::size_t e = 0; e < B; ++e) {
                T v = get<T, B>(x, 0, e);
                T t0 = hyper ? std::tanh(v) : std::tan(v);
                set<T, B>(out, 0, e, t0);
                set<T, B>(wt, 0, e, hyper ? T(1.0) - cmul(t0, t0) : T(1.0) + cmul(t0, t0));
            }
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d, ex, wt, s1);
                close<T, B>(blk, d, nullptr, 0, s1, -1.0 / d, r, out);
                blk.sum(d, 0, d, out, out, s1);
                close<T, B>(blk, d, nullptr, 0, s1, hyper ? 1.0 : -1.0, r, wt);
            }
            return -1;
        }
        case Unary::arctan: {
            // u = 1 + x^2, then u E a = E x.
            double* u = s2;
            blk.product(x, x, u);
            for (std::size_t e = 0; e < B; ++e) set<T, B>(u, 0, e, get<T, B>(u, 0, e) + 1.0);
            for (std::size_t e = 0; e < count; ++e)
                if (get<T, B>(u, 0, e) == T(0)) return static_cast<long>(e);
            for (std::size_t e = 0; e < B; ++e) {
                set<T, B>(out, 0, e, std::atan(get<T, B>(x, 0, e)));
                r[e] = inverse(get<T, B>(u, 0, e));
            }
            quotient(u, 1.0);
            return -1;
        }
        case Unary::arcsin:
        case Unary::arccos: {
            // v = sqrt(1 - x^2), then v E a = E x (arcsin) or -E x (arccos).
            for (std::size_t e = 0; e < count; ++e) {
                T v = get<T, B>(x, 0, e);
                bool inside;
                if constexpr (is_complex<T>)
                    inside = finite(v) && T(1.0) - cmul(v, v) != T(0);
                else
                    inside = std::isfinite(v) && std::fabs(v) < 1.0;
                if (!inside) return static_cast<long>(e);
            }
            double* y = s2;
            double* v = s3;
            blk.product(x, x, y);
            for (std::size_t k = 0; k < ncoef * W<T, B>; ++k) y[k] = -y[k];
            for (std::size_t e = 0; e < B; ++e) {
                set<T, B>(y, 0, e, get<T, B>(y, 0, e) + 1.0);
                T q = std::sqrt(get<T, B>(y, 0, e));
                set<T, B>(v, 0, e, q);
                r[e] = inverse(T(2.0) * q);
            }
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d - 1, v, v, s1);
                close<T, B>(blk, d, y, 1, s1, 1, r, v);
            }
            const bool cosine = op == Unary::arccos;
            for (std::size_t e = 0; e < B; ++e) {
                T c = get<T, B>(x, 0, e);
                set<T, B>(out, 0, e, cosine ? std::acos(c) : std::asin(c));
                r[e] = inverse(get<T, B>(v, 0, e));
            }
            quotient(v, cosine ? -1.0 : 1.0);
            return -1;
        }
    }
    return -1;
}

// One block of a binary function (s1 .. s5 scratch).
template <class T, std::size_t B>
long binary_block(Block<T, B>& blk, Binary op, std::size_t count, const double* x, const double* y,
                  double* out, double* s1, double* s2, double* s3, double* s4, double* s5) {
    const int order = blk.b.order;
    const std::size_t ncoef = blk.b.ncoef;
    T r[B];
    switch (op) {
        case Binary::mul:
            blk.product(x, y, out);
            return -1;
        case Binary::div:
            for (std::size_t e = 0; e < count; ++e) {
                T v = get<T, B>(y, 0, e);
                if (v == T(0) || !finite(v)) return static_cast<long>(e);
            }
            for (std::size_t e = 0; e < B; ++e) {
                r[e] = inverse(get<T, B>(y, 0, e));
                set<T, B>(out, 0, e, cmul(get<T, B>(x, 0, e), r[e]));
            }
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d, y, out, s1);
                close<T, B>(blk, d, x, 1, s1, 1, r, out);
            }
            return -1;
        case Binary::arctan2:
        case Binary::hypot: {
            if constexpr (is_complex<T>) {
                throw std::invalid_argument("arctan2 and hypot take real series");
            } else {
                // rho = x^2 + y^2.
                double* rho = s2;
                blk.product(x, x, rho);
                blk.product(y, y, s1);
                for (std::size_t k = 0; k < ncoef * B; ++k) rho[k] += s1[k];
                for (std::size_t e = 0; e < count; ++e)
                    if (!(rho[e] > 0) || !std::isfinite(rho[e])) return static_cast<long>(e);
                if (op == Binary::hypot) {
                    for (std::size_t e = 0; e < B; ++e) {
                        out[e] = std::sqrt(rho[e]);
                        r[e] = 1.0 / (2.0 * out[e]);
                    }
                    for (int d = 1; d <= order; ++d) {
                        blk.sum(d, 1, d - 1, out, out, s1);
                        close<T, B>(blk, d, rho, 1, s1, 1, r, out);
                    }
                    return -1;
                }
                // theta = atan2(x, y) (x the ordinate): with the abscissa
                // y, n = y E x - x E y, then rho E theta = n.
                double* num = s3;
                double* ex = s4;
                double* ey = s5;
                blk.euler(x, ex, 0, order);
                blk.euler(y, ey, 0, order);
                for (int d = 0; d <= order; ++d) {
                    blk.sum(d, 0, d, y, ex, num);
                    blk.sum(d, 0, d, ey, x, s1);
                    for (std::size_t k = blk.begin(d) * B; k < blk.end(d) * B; ++k) num[k] -= s1[k];
                }
                double* et = ex;  // E theta, degree by degree
                for (std::size_t e = 0; e < B; ++e) {
                    out[e] = std::atan2(x[e], y[e]);
                    r[e] = 1.0 / rho[e];
                }
                for (int d = 1; d <= order; ++d) {
                    blk.sum(d, 1, d - 1, rho, et, s1);
                    for (std::size_t k = blk.begin(d); k < blk.end(d); ++k)
                        for (std::size_t e = 0; e < B; ++e)
                            out[k * B + e] = (num[k * B + e] - s1[k * B + e]) / d * r[e];
                    blk.euler(out, et, d, d);
                }
                return -1;
            }
        }
    }
    return -1;
}

// Run `work(blk, e0, count, lanes)` over n elements: whole blocks of kLanes
// elements with a Block<T, kLanes>, the rest one by one with a Block<T, 1>
// (the same operations per element, so the same bits), in OpenMP threads
// when the array is large; return the smallest failing element or -1. An
// exception in a block is raised again here, after every thread is done.
template <class T, class Work>
long over_blocks(const Basis& b, std::size_t n, std::size_t buffers, Work work) {
    if (n == 0) return -1;
    b.pairs();  // built (or refused) before the threads start
    const long full = static_cast<long>(n / kLanes);
    const long tasks = full + static_cast<long>(n % kLanes);
    const double cost = static_cast<double>(n) * static_cast<double>(b.pair_count());
    long first_bad = -1;
    std::exception_ptr error;
#pragma omp parallel if (tasks > 1 && cost > 2e5)
    {
        std::unique_ptr<Block<T, kLanes>> wide;
        std::unique_ptr<Block<T, 1>> one;
        std::vector<LaneBuffer> wide_lanes, one_lanes;
        auto report = [&](long at) {
#pragma omp critical(zel_graded_bad)
            if (first_bad < 0 || at < first_bad) first_bad = at;
        };
#pragma omp for schedule(dynamic, 4)
        for (long i = 0; i < tasks; ++i) {
            try {
                if (i < full) {
                    if (!wide) {
                        wide = std::make_unique<Block<T, kLanes>>(b);
                        wide_lanes.assign(buffers, wide->lanes());
                    }
                    const std::size_t e0 = static_cast<std::size_t>(i) * kLanes;
                    long bad = work(*wide, e0, kLanes, wide_lanes);
                    if (bad >= 0) report(static_cast<long>(e0) + bad);
                } else {
                    if (!one) {
                        one = std::make_unique<Block<T, 1>>(b);
                        one_lanes.assign(buffers, one->lanes());
                    }
                    const std::size_t e0 = static_cast<std::size_t>(full) * kLanes +
                                           static_cast<std::size_t>(i - full);
                    if (work(*one, e0, 1, one_lanes) >= 0) report(static_cast<long>(e0));
                }
            } catch (...) {
#pragma omp critical(zel_graded_bad)
                error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    return first_bad;
}

}  // namespace

#define ZEL_LANES(blk) std::decay_t<decltype(blk)>::lanes_count

template <class T>
long unary(const Basis& b, Unary op, std::size_t n, const T* x, T* out) {
    const std::size_t nc = b.ncoef;
    return over_blocks<T>(
        b, n, 7,
        [&](auto& blk, std::size_t e0, std::size_t count, std::vector<LaneBuffer>& l) -> long {
            constexpr std::size_t B = ZEL_LANES(blk);
            load<T, B>(x + e0 * nc, nc, count, l[0].data());
            long bad = unary_block<T, B>(blk, op, count, l[0].data(), l[1].data(), l[2].data(),
                                         l[3].data(), l[4].data(), l[5].data(), l[6].data());
            if (bad < 0) store<T, B>(l[1].data(), nc, count, out + e0 * nc);
            return bad;
        });
}

template <class T>
long binary(const Basis& b, Binary op, std::size_t n, const T* x, const T* y, T* out) {
    if (is_complex<T> && (op == Binary::arctan2 || op == Binary::hypot))
        throw std::invalid_argument("arctan2 and hypot take real series");
    const std::size_t nc = b.ncoef;
    return over_blocks<T>(
        b, n, 8,
        [&](auto& blk, std::size_t e0, std::size_t count, std::vector<LaneBuffer>& l) -> long {
            constexpr std::size_t B = ZEL_LANES(blk);
            load<T, B>(x + e0 * nc, nc, count, l[0].data());
            load<T, B>(y + e0 * nc, nc, count, l[1].data());
            long bad =
                binary_block<T, B>(blk, op, count, l[0].data(), l[1].data(), l[2].data(),
                                   l[3].data(), l[4].data(), l[5].data(), l[6].data(), l[7].data());
            if (bad < 0) store<T, B>(l[2].data(), nc, count, out + e0 * nc);
            return bad;
        });
}

template <class T>
long power(const Basis& b, std::size_t n, const T* x, complex_t exponent, T* out) {
    if constexpr (!is_complex<T>) {
        if (exponent.imag() != 0)
            throw std::invalid_argument("a complex exponent needs complex series");
    }
    const std::size_t nc = b.ncoef;
    const int order = b.order;
    return over_blocks<T>(
        b, n, 6,
        [&](auto& blk, std::size_t e0, std::size_t count, std::vector<LaneBuffer>& l) -> long {
            constexpr std::size_t B = ZEL_LANES(blk);
            double* xs = l[0].data();
            double* p = l[1].data();
            double* s1 = l[2].data();
            double* s2 = l[3].data();
            double* ex = l[4].data();
            double* ep = l[5].data();
            load<T, B>(x + e0 * nc, nc, count, xs);
            for (std::size_t e = 0; e < count; ++e)
                if (!positive_or_nonzero(get<T, B>(xs, 0, e))) return static_cast<long>(e);
            T r[B];
            T a;
            if constexpr (is_complex<T>)
                a = exponent;
            else
                a = exponent.real();
            for (std::size_t e = 0; e < B; ++e) {
                T c = get<T, B>(xs, 0, e);
                set<T, B>(p, 0, e, std::pow(c, a));
                r[e] = inverse(c);
            }
            blk.euler(xs, ex, 0, order);
            // x E p = a p E x: d x0 p_d = a sum_j (E x)_j p_{d-j} - sum_{j<d} x_j
            // (E p)_{d-j}.
            for (int d = 1; d <= order; ++d) {
                blk.sum(d, 1, d, ex, p, s1);
                blk.sum(d, 1, d - 1, xs, ep, s2);
                for (std::size_t k = blk.begin(d); k < blk.end(d); ++k)
                    for (std::size_t e = 0; e < B; ++e) {
                        T v = cmul(a, get<T, B>(s1, k, e)) - get<T, B>(s2, k, e);
                        set<T, B>(p, k, e, cmul(v, r[e]) / double(d));
                    }
                blk.euler(p, ep, d, d);
            }
            store<T, B>(p, nc, count, out + e0 * nc);
            return -1;
        });
}

template <class T>
void compose(const Basis& bx, const Basis& gb, std::size_t n, const T* x, const T* g, T* out) {
    const std::size_t nx = bx.ncoef, ng = gb.ncoef;
    const int nv = bx.nvars;
    const int depth = bx.order + 1;
    // Buffers: per level an accumulator and a product; then the nv inputs.
    over_blocks<T>(
        gb, n, static_cast<std::size_t>(2 * depth + nv),
        [&](auto& blk, std::size_t e0, std::size_t count, std::vector<LaneBuffer>& l) -> long {
            constexpr std::size_t B = ZEL_LANES(blk);
            for (int v = 0; v < nv; ++v)
                load<T, B>(g + (static_cast<std::size_t>(v) * n + e0) * ng, ng, count,
                           l[2 * depth + v].data());
            // The coefficients of x for this block, monomial-major.
            LaneBuffer xs(nx * W<T, B>);
            load<T, B>(x + e0 * nx, nx, count, xs.data());
            // node(m, level): Horner's value of the subtree of monomial m into
            // l[2 level], T(m) = x_m + sum over the children m + u_v (v >= the
            // last variable of m) of g_v T(m + u_v).
            auto node = [&](auto&& self, std::size_t m, int level) -> void {
                double* acc = l[2 * level].data();
                std::fill(acc, acc + ng * W<T, B>, 0.0);
                for (std::size_t e = 0; e < B; ++e)
                    set<T, B>(acc, 0, e, get<T, B>(xs.data(), m, e));
                if (bx.degree[m] >= bx.order) return;
                const int from = std::max(0, bx.last_var[m]);
                for (int v = from; v < nv; ++v) {
                    const std::size_t child = static_cast<std::size_t>(bx.up[v * nx + m]);
                    self(self, child, level + 1);
                    double* prod = l[2 * level + 1].data();
                    blk.product(l[2 * depth + v].data(), l[2 * (level + 1)].data(), prod);
                    for (std::size_t k = 0; k < ng * W<T, B>; ++k) acc[k] += prod[k];
                }
            };
            node(node, 0, 0);
            store<T, B>(l[0].data(), ng, count, out + e0 * ng);
            return -1;
        });
}

template <class T>
void monomials(const Basis& b, std::size_t p, const T* points, T* out) {
    const std::size_t nc = b.ncoef;
    const int nv = b.nvars;
    for (std::size_t i = 0; i < p; ++i) {
        const T* pt = points + i * nv;
        T* row = out + i * nc;
        row[0] = T(1.0);
        for (std::size_t m = 1; m < nc; ++m) {
            const int v = b.last_var[m];
            row[m] = cmul(row[b.down[v * nc + m]], pt[v]);
        }
    }
}

#define ZEL_INSTANTIATE(T)                                                                     \
    template long unary<T>(const Basis&, Unary, std::size_t, const T*, T*);                    \
    template long binary<T>(const Basis&, Binary, std::size_t, const T*, const T*, T*);        \
    template long power<T>(const Basis&, std::size_t, const T*, complex_t, T*);                \
    template void compose<T>(const Basis&, const Basis&, std::size_t, const T*, const T*, T*); \
    template void monomials<T>(const Basis&, std::size_t, const T*, T*);
ZEL_INSTANTIATE(double)
ZEL_INSTANTIATE(complex_t)

}  // namespace zel::graded
