// Dense graded truncated power series: the contracts of the layer.
//
// A series in `nvars` variables truncated at total degree `order` is the
// vector of the coefficients of every monomial of degree <= order, in graded
// order: degree 0 first, then degree 1, ..., degree `order`; within one
// degree the exponent rows descend lexicographically (variable 0 first), so
// in three variables degree 2 is x0^2, x0 x1, x0 x2, x1^2, x1 x2, x2^2.
// A Basis holds the index tables of one (nvars, order); basis() caches them.
// An array of N series is one contiguous (N, ncoef) block, row-major, of
// double or std::complex<double>; every operation below runs over the whole
// block in one call (elements in blocks of kLanes, OpenMP threads over the
// blocks for large arrays). Each element's coefficients come out the same to
// the bit whatever the thread count, the vector unit and the element's place
// in the array: every coefficient is one fixed sequence of IEEE operations.
//
// Functions are computed by recurrences on the homogeneous parts (the Euler
// operator E multiplies the degree-d part by d): exp from E e = e E x, log
// from x E l = E x, and so on; each gives the exact Taylor coefficients of
// the function of the series, to the order, without thresholds. No function
// reads or writes anything but its arguments and the cached tables.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zel::graded {

using complex_t = std::complex<double>;

// Elements of an array handled together in the vectorised loops.
constexpr std::size_t kLanes = 8;

// The products of monomials that land on each output monomial, built once
// per Basis on first use. For output k the pairs (first[p], second[p]) for p
// in [start[k * (order + 2) + j], start[k * (order + 2) + j + 1]) are those
// whose first factor has degree j (j = 0 .. order), first factors ascending.
struct PairTable {
    std::vector<uint32_t> first, second;
    std::vector<uint64_t> start;
};

// The index tables of the series in `nvars` variables to total degree `order`.
struct Basis {
    int nvars = 0;
    int order = 0;
    std::size_t ncoef = 0;
    // Exponent rows, ncoef * nvars, in graded order.
    std::vector<int32_t> exponents;
    // Total degree of each monomial.
    std::vector<int32_t> degree;
    // degree_start[d]: index of the first monomial of degree d (d = 0 .. order + 1).
    std::vector<uint32_t> degree_start;
    // up[v * ncoef + m]: index of monomial m times variable v, -1 beyond the order.
    std::vector<int32_t> up;
    // down[v * ncoef + m]: index of monomial m divided by variable v, -1 where
    // the exponent of v is 0.
    std::vector<int32_t> down;
    // binomial[r * (order + nvars + 1) + m] = C(m, r), r <= nvars.
    std::vector<uint64_t> binomial;
    // last_var[m]: the highest variable with a nonzero exponent in m (-1 for the constant).
    std::vector<int32_t> last_var;

    // Return the index of the monomial with the given exponents (nvars of
    // them), or -1 when one is negative or the degree exceeds the order.
    long index_of(const int32_t* exps) const;
    // Return the pair table, building it on the first call (thread-safe).
    // Throws std::length_error when it would exceed max_pairs() entries.
    const PairTable& pairs() const;
    // The number of pairs of monomials whose product is kept: C(order + 2 nvars, 2 nvars).
    std::size_t pair_count() const;

    mutable std::once_flag pairs_flag_;
    mutable PairTable pairs_;
};

// Return the number of monomials of degree <= order in nvars variables,
// C(order + nvars, nvars); 0 when it exceeds max_coefficients().
std::size_t coefficient_count(int nvars, int order);
// The largest coefficient count per series and pair count per basis served.
constexpr std::size_t max_coefficients() { return std::size_t(1) << 20; }
constexpr std::size_t max_pairs() { return std::size_t(1) << 25; }

// Return the cached tables of (nvars, order). Throws std::invalid_argument for
// nvars < 0 or order < 0 and std::length_error when the coefficient count
// exceeds max_coefficients().
std::shared_ptr<const Basis> basis(int nvars, int order);

// The element-wise operations on n series of one basis. `out`, `x`, `y` are
// (n, ncoef) blocks; out may not overlap the inputs. Each returns -1, or the
// index of the first element whose constant term lies outside the function's
// domain (then `out` holds unspecified values):
//   mul, exp, sin, cos, sinh, cosh: no restriction;
//   div (x / y), reciprocal: the constant of y (of x) not 0;
//   log, sqrt, power with an exponent that is not a whole number >= 0:
//     constant not 0 (complex) or > 0 (real);
//   arcsin, arccos: constant not +-1 (complex) or in (-1, 1) (real);
//   arctan: 1 + constant^2 not 0; tan, tanh: the constant's value finite;
//   arctan2 (y, x), hypot: real only, x0^2 + y0^2 > 0.
enum class Unary {
    exp,
    log,
    sqrt,
    reciprocal,
    sin,
    cos,
    tan,
    sinh,
    cosh,
    tanh,
    arcsin,
    arccos,
    arctan
};
enum class Binary { mul, div, arctan2, hypot };

template <class T>
long unary(const Basis& b, Unary op, std::size_t n, const T* x, T* out);
template <class T>
long binary(const Basis& b, Binary op, std::size_t n, const T* x, const T* y, T* out);
// x ** exponent, principal branch, by the recurrence x E p = a p E x; for a
// whole exponent >= 0 the recurrence is not defined at a zero constant, and
// the caller multiplies instead.
template <class T>
long power(const Basis& b, std::size_t n, const T* x, complex_t exponent, T* out);

// Substitute series for the variables: out[e] = x[e](g[0][e], ..., g[nv-1][e])
// truncated at the order of `gb`, where x is (n, bx.ncoef) in bx and g is
// bx.nvars blocks (n, gb.ncoef) of gb, stored one after the other. Horner's
// scheme on the monomial tree: bx.ncoef - 1 products per element.
template <class T>
void compose(const Basis& bx, const Basis& gb, std::size_t n, const T* x, const T* g, T* out);

// The values of every monomial of b at p points (p, nvars): out (p, ncoef).
template <class T>
void monomials(const Basis& b, std::size_t p, const T* points, T* out);

}  // namespace zel::graded
