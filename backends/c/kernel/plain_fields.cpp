// The plain-point field kernels (plain_fields.h): B, gradient and Hessian of
// point current elements and straight segments at many points.
//
// Both fields are c F summed over sources, with c = m x r linear in the point
// (m the dl vector, or I (end - start) for a segment with r = point - start)
// and F a scalar function of the point: |r|^-3 for an element, the segment's
// factor otherwise. So dB_i/dx_j = M_ij F + c_i dF_j and d2B_i/dx_j dx_k =
// M_ij dF_k + M_ik dF_j + c_i d2F_jk, M the constant matrix of m x (.). An
// element's F derivatives are written out, and so are a segment's: its
// gradient is a multiple of L = end - start plus one of a = x - start, and
// its Hessian a multiple of the identity plus terms in a a^T, a b^T + b a^T
// and b b^T, b = x - end (add_segment).
//
// A block of points (one vector lane per point) runs over all sources, each
// pair's terms added to the block's accumulators in source order. A pair's
// square roots and its division run on the one divide/square-root unit of a
// core, which bounds the cheap orders, so four consecutive sources share one
// division (group_reciprocals: Montgomery's batch inversion, guarded per
// lane), and a segment that starts at the previous one's end takes that
// one's |b| as its |a|; both keep every pair's operations the same whatever
// the threads and the vector unit. The block body is a template forced
// inline into one function per vector unit (product/vector_unit.h); the
// driver hands the blocks to the threads dynamically, polls between blocks
// on thread 0, and writes the scaled sums out.
#include "kernel/plain_fields.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel/item_schedule.h"

#if ZEL_HAS_VECTOR_TARGETS
#include <immintrin.h>
#endif

namespace {

// mu_0 / 4 pi in SI units (tesla metre per ampere).
constexpr double mu_0_4pi = 1e-7;

// Widest block of points (lanes of AVX-512).
constexpr size_t max_lanes = 8;

// The symmetric pairs (j, k), j <= k, in the order of the Hessians' entries.
constexpr int pair_j[6] = {0, 0, 0, 1, 1, 2};
constexpr int pair_k[6] = {0, 1, 2, 1, 2, 2};
// pair_of[j][k]: the position of (min, max) in those pairs.
constexpr int pair_of[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};

// Square roots, correctly rounded, on each unit's own vector. The unit's
// copies take and give their vectors by reference (a vector passed by value
// to a function of another target would change the calling convention) and
// are not forced inline: the templates that call them carry no target
// attribute, and they are inlined once those templates sit inside a unit's
// (flattened) copy.
#if ZEL_HAS_VECTOR_TARGETS
inline void sqrt_into(const v2d& x, v2d& y) { y = _mm_sqrt_pd(x); }
ZEL_TARGET_AVX2 inline void sqrt_into(const v4d& x, v4d& y) { y = _mm256_sqrt_pd(x); }
ZEL_TARGET_AVX512 inline void sqrt_into(const v8d& x, v8d& y) { y = _mm512_sqrt_pd(x); }
#else
inline void sqrt_into(const v2d& x, v2d& y) {
    for (int l = 0; l < 2; ++l) y[l] = __builtin_sqrt(x[l]);
}
#endif

template <class V>
ZEL_INLINE V lane_sqrt(V x) {
    V y;
    sqrt_into(x, y);
    return y;
}

// Set the lanes of `flags` where x <= y to all ones (a NaN's bits; the others
// stay as they were, 0 to start with), on each unit's own vectors.
#if ZEL_HAS_VECTOR_TARGETS
inline void flag_at_most(const v2d& x, const v2d& y, v2d& flags) {
    flags = _mm_or_pd(flags, _mm_cmple_pd(x, y));
}
ZEL_TARGET_AVX2 inline void flag_at_most(const v4d& x, const v4d& y, v4d& flags) {
    flags = _mm256_or_pd(flags, _mm256_cmp_pd(x, y, _CMP_LE_OQ));
}
ZEL_TARGET_AVX512 inline void flag_at_most(const v8d& x, const v8d& y, v8d& flags) {
    const __m512d ones = _mm512_castsi512_pd(_mm512_set1_epi64(-1));
    flags = _mm512_mask_mov_pd(flags, _mm512_cmp_pd_mask(x, y, _CMP_LE_OQ), ones);
}
#else
inline void flag_at_most(const v2d& x, const v2d& y, v2d& flags) {
    for (int l = 0; l < 2; ++l) {
        if (x[l] <= y[l]) flags[l] = __builtin_nan("");
    }
}
#endif

// Products of a group's denominators within [2^-1000, 2^1000] keep every
// product and quotient of the batch inversion (group_reciprocals) a normal
// number.
constexpr double least_product = 0x1p-1000, largest_product = 0x1p1000;

// Whether every lane of x, y and z lies in [least_product, largest_product]
// (false for a NaN), on each unit's own vectors (by reference, as sqrt_into).
#if ZEL_HAS_VECTOR_TARGETS
inline bool all_safe(const v2d& x, const v2d& y, const v2d& z) {
    const __m128d lo = _mm_set1_pd(least_product), hi = _mm_set1_pd(largest_product);
    __m128d ok = _mm_and_pd(_mm_cmpge_pd(x, lo), _mm_cmple_pd(x, hi));
    ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(y, lo), _mm_cmple_pd(y, hi)));
    ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmpge_pd(z, lo), _mm_cmple_pd(z, hi)));
    return _mm_movemask_pd(ok) == 3;
}
ZEL_TARGET_AVX2 inline bool all_safe(const v4d& x, const v4d& y, const v4d& z) {
    const __m256d lo = _mm256_set1_pd(least_product), hi = _mm256_set1_pd(largest_product);
    __m256d ok = _mm256_and_pd(_mm256_cmp_pd(x, lo, _CMP_GE_OQ), _mm256_cmp_pd(x, hi, _CMP_LE_OQ));
    ok = _mm256_and_pd(
        ok, _mm256_and_pd(_mm256_cmp_pd(y, lo, _CMP_GE_OQ), _mm256_cmp_pd(y, hi, _CMP_LE_OQ)));
    ok = _mm256_and_pd(
        ok, _mm256_and_pd(_mm256_cmp_pd(z, lo, _CMP_GE_OQ), _mm256_cmp_pd(z, hi, _CMP_LE_OQ)));
    return _mm256_movemask_pd(ok) == 15;
}
ZEL_TARGET_AVX512 inline bool all_safe(const v8d& x, const v8d& y, const v8d& z) {
    const __m512d lo = _mm512_set1_pd(least_product), hi = _mm512_set1_pd(largest_product);
    __mmask8 ok = _mm512_cmp_pd_mask(x, lo, _CMP_GE_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, x, hi, _CMP_LE_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, y, lo, _CMP_GE_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, y, hi, _CMP_LE_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, z, lo, _CMP_GE_OQ);
    ok = _mm512_mask_cmp_pd_mask(ok, z, hi, _CMP_LE_OQ);
    return ok == 0xFF;
}
#else
inline bool all_safe(const v2d& x, const v2d& y, const v2d& z) {
    bool ok = true;
    for (int l = 0; l < 2; ++l) {
        for (double t : {x[l], y[l], z[l]}) ok = ok && t >= least_product && t <= largest_product;
    }
    return ok;
}
#endif

// Number of lanes of a vector type.
template <class V>
constexpr size_t lanes_of() {
    return sizeof(V) / sizeof(double);
}

// Sources whose denominators share one division (Montgomery's batch
// inversion): consecutive sources from index 0 in groups of this many, the
// last n_sources % group sources with a division each. The grouping depends
// on the source index only, not on the threads nor on the vector width.
constexpr size_t group = 4;

// Whether a lane's products of a group's denominators are all in the safe
// range (false for a NaN).
inline bool lane_safe(double p01, double p23, double P) {
    bool safe = true;
    for (double t : {p01, p23, P}) safe = safe && t >= least_product && t <= largest_product;
    return safe;
}

// Set x_g = 1 / d_g for a group: P = (d0 d1) (d2 d3), one division 1 / P,
// then 1 / (d0 d1) = (d2 d3) / P and 1 / d0 = d1 / (d0 d1) and so on (a
// tree, so each result carries six roundings, one division among them).
// Returns whether d0 d1, d2 d3 and P are in [least_product, largest_product]
// in every lane; where they are not, the caller mends those lanes
// (mend_group). A safe lane has no denominator 0.
template <class V>
ZEL_INLINE bool group_reciprocals(const V& d0, const V& d1, const V& d2, const V& d3, V& x0, V& x1,
                                  V& x2, V& x3) {
    const V p01 = d0 * d1, p23 = d2 * d3;
    const V P = p01 * p23;
    const V inverse = 1.0 / P;
    const V i01 = inverse * p23, i23 = inverse * p01;
    x0 = i01 * d1;
    x1 = i01 * d0;
    x2 = i23 * d3;
    x3 = i23 * d2;
    return all_safe(p01, p23, P);
}

// The sums of one block at order Order.
template <class V, int Order>
struct Sums {
    V B[3];
    V G[Order >= 1 ? 9 : 1];   // [3 i + j]
    V H[Order >= 2 ? 18 : 1];  // [6 i + pair]
};

// Add one source's c F terms (header comment) to the sums: m the source's
// vector (broadcast), c = m x r, F with its gradient dF and Hessian hF (the
// six pairs). m is given as scalars. M_ij is 0 for j == i, -m_(i+2) for j == i+1, +m_(i+1) for
// j == i+2 (indices mod 3).
template <class V, int Order>
ZEL_INLINE void add_terms(Sums<V, Order>& s, const double (&m)[3], const V (&c)[3], V F,
                          const V (&dF)[3], const V (&hF)[6]) {
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) s.B[i] += c[i] * F;
    if constexpr (Order >= 1) {
        const V mF[3] = {F * m[0], F * m[1], F * m[2]};
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
            s.G[3 * i + i] += c[i] * dF[i];
            s.G[3 * i + i1] += c[i] * dF[i1] - mF[i2];
            s.G[3 * i + i2] += c[i] * dF[i2] + mF[i1];
        }
    }
    if constexpr (Order >= 2) {
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
#pragma GCC unroll 6
            for (int p = 0; p < 6; ++p) {
                const int j = pair_j[p], k = pair_k[p];
                V t = c[i] * hF[p];
                if (j == i1) t -= dF[k] * m[i2];
                if (j == i2) t += dF[k] * m[i1];
                if (k == i1) t -= dF[j] * m[i2];
                if (k == i2) t += dF[j] * m[i1];
                s.H[6 * i + p] += t;
            }
        }
    }
}

// A source of each kind as the kernels read it: 6 doubles for an element
// (source point, dl), 13 for a segment (start, end, I (end - start), 1 where
// its start equals the previous segment's end, else 0, and end - start).
constexpr size_t element_doubles = 6;
constexpr size_t segment_doubles = 13;

// A point is on a segment when |a| |b| + a . b <= on_segment |a| |b|: there the
// sum is no larger than its rounding error (a point within about 1e-7 lengths
// of the segment, or on an end).
constexpr double on_segment = 16 * 2.220446049250313e-16;

// An element's part of a pair before its division: |r| and the denominator
// |r|^3 = (r . r) |r|, r = x - s_j (r itself is formed again after the
// division, which costs less than holding it in registers meanwhile).
template <class V>
struct ElementPair {
    V root, denominator;
};

// r = x - s_j for element e at the block's points p.
template <class V>
ZEL_INLINE void element_offset(const double* e, const V (&p)[3], V (&r)[3]) {
    for (int k = 0; k < 3; ++k) r[k] = p[k] - e[k];
}

// Start element e's pairs at the block's points p; with Flag, flag bad's
// lanes where r . r == 0 (flag_at_most).
template <class V, bool Flag>
ZEL_INLINE ElementPair<V> element_pair(const double* e, const V (&p)[3], V& bad) {
    V r[3];
    element_offset(e, p, r);
    const V r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if constexpr (Flag) flag_at_most(r2, V{}, bad);
    ElementPair<V> q;
    q.root = lane_sqrt(r2);
    q.denominator = r2 * q.root;
    return q;
}

// Add element e's terms at the block's points p for its pair q, given
// q3 = 1 / q.denominator.
template <class V, int Order>
ZEL_INLINE void add_element(Sums<V, Order>& s, const double* e, const V (&p)[3],
                            const ElementPair<V>& q, V q3) {
    V r[3];
    element_offset(e, p, r);
    // Scalars: each product with one broadcasts it from memory.
    const double m[3] = {e[3], e[4], e[5]};
    const V c[3] = {r[2] * m[1] - r[1] * m[2], r[0] * m[2] - r[2] * m[0],
                    r[1] * m[0] - r[0] * m[1]};
    V dF[3] = {}, hF[6] = {};
    if constexpr (Order >= 1) {
        const V inverse_r2 = q3 * q.root;
        const V q5 = q3 * inverse_r2;
        const V t = -3.0 * q5;
        for (int j = 0; j < 3; ++j) dF[j] = t * r[j];
        if constexpr (Order >= 2) {
            const V u = 15.0 * (q5 * inverse_r2);
#pragma GCC unroll 6
            for (int k = 0; k < 6; ++k) {
                const int j = pair_j[k], l = pair_k[k];
                hF[k] = u * r[j] * r[l];
                if (j == l) hF[k] += t;
            }
        }
    }
    add_terms<V, Order>(s, m, c, q3, dF, hF);
}

// A segment's part of a pair before its division: u = |a|, v = |b|,
// sum = u v + a . b and the denominator D = u v sum, a = x - start,
// b = x - end. Orders 1 and 2 keep a and b through their slots in memory,
// which costs loads and stores, not arithmetic; order 0 forms a again after
// the division, which costs less than holding it in registers meanwhile.
template <class V>
struct SegmentPair {
    V u, v, sum, denominator;
    V a[3], b[3];
};

// a = x - start, b = x - end and w = a . b for segment e at the block's
// points p.
template <class V>
ZEL_INLINE V segment_offsets(const double* e, const V (&p)[3], V (&a)[3], V (&b)[3]) {
    for (int k = 0; k < 3; ++k) {
        a[k] = p[k] - e[k];
        b[k] = p[k] - e[3 + k];
    }
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Start segment e's pairs at the block's points p; flag bad's lanes on the
// segment (flag_at_most). `last` is |b| of the previous segment's pairs, and
// becomes this one's: where this segment starts at the previous one's end
// (a polyline), |a| is that same square root of the same sum, not formed
// again.
template <class V>
ZEL_INLINE SegmentPair<V> segment_pair(const double* e, const V (&p)[3], V& bad, V& last) {
    SegmentPair<V> q;
    V(&a)[3] = q.a;
    V(&b)[3] = q.b;
    const V w = segment_offsets(e, p, a, b);
    // The flag's bits, tested on the integer units (a comparison of doubles
    // would take one of the arithmetic units this loop is bound by).
    uint64_t joined;
    std::memcpy(&joined, e + 9, sizeof joined);
    if (joined != 0) {
        q.u = last;
    } else {
        q.u = lane_sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    }
    q.v = lane_sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    last = q.v;
    const V uv = q.u * q.v;
    q.sum = uv + w;
    q.denominator = uv * q.sum;
    const V limit = on_segment * uv;
    flag_at_most(q.sum, limit, bad);
    return q;
}

// Add segment e's terms at the block's points p for its pair q, given
// inverse = 1 / q.denominator.
template <class V, int Order>
ZEL_INLINE void add_segment(Sums<V, Order>& s, const double* e, const V (&p)[3],
                            const SegmentPair<V>& q, V inverse) {
    V a[3];
    for (int k = 0; k < 3; ++k) a[k] = Order == 0 ? p[k] - e[k] : q.a[k];
    const V u = q.u, v = q.v, sum = q.sum;
    const double m[3] = {e[6], e[7], e[8]};
    const V c[3] = {a[2] * m[1] - a[1] * m[2], a[0] * m[2] - a[2] * m[0],
                    a[1] * m[0] - a[0] * m[1]};
    V dF[3] = {}, hF[6] = {};
    const V t = u + v;
    const V F = t * inverse;
    if constexpr (Order >= 1) {
        // F = (1/u + 1/v) / s with s = u v + a . b, written out: with the
        // one division's inverse = 1 / (u v s), ia = 1/u = v s inverse,
        // ib = 1/v, X = 1 / (u s) = v inverse, Y = 1 / (v s), t = u + v and
        // k = t F, grad u = a ia, grad v = b ib and grad s = t (a ia + b ib),
        // so dF = -(A a + B b), A = X (ia^2 + k), B = Y (ib^2 + k), which with
        // b = a - L (L = end - start) is B L - (A + B) a: no sign to flip,
        // and A + B serves the Hessian too. That is -(A + B) I + a (Aa a +
        // Ab b)^T + b (Ab a + Bb b)^T with is = 1/s and w = t is:
        //   Aa = ia^3 (3 X (ia + w) + 2 ib w^3), Bb likewise,
        //   Ab = F (is (ia^2 + ib^2 - ia ib) + 2 w^2 ia ib), ia ib = s inverse:
        // sums of positive terms, no cancellation beyond that in s.
        const V si = sum * inverse;
        const V ia = v * si, ib = u * si;
        const V k = t * F;
        const V ia2 = ia * ia, ib2 = ib * ib;
        const V X = v * inverse, Y = u * inverse;
        const V A = X * (ia2 + k), B = Y * (ib2 + k);
        const V AB = A + B;
        for (int j = 0; j < 3; ++j) dF[j] = B * e[10 + j] - AB * a[j];
        if constexpr (Order >= 2) {
            const V(&b)[3] = q.b;
            const V is = v * Y, w = t * is;
            const V twice_w2 = 2.0 * (w * w);
            const V twice_w3 = twice_w2 * w;
            const V Aa = (ia2 * ia) * ((3.0 * X) * (ia + w) + ib * twice_w3);
            const V Bb = (ib2 * ib) * ((3.0 * Y) * (ib + w) + ia * twice_w3);
            const V Ab = F * (is * (ia2 + ib2 - si) + twice_w2 * si);
            V ta[3], tb[3];
            for (int j = 0; j < 3; ++j) {
                ta[j] = Aa * a[j] + Ab * b[j];
                tb[j] = Ab * a[j] + Bb * b[j];
            }
#pragma GCC unroll 6
            for (int r = 0; r < 6; ++r) {
                const int j = pair_j[r], l = pair_k[r];
                hF[r] = ta[j] * a[l] + tb[j] * b[l];
                if (j == l) hF[r] -= AB;
            }
        }
    }
    add_terms<V, Order>(s, m, c, F, dF, hF);
}

// Return whether pair (point x, source e) is one the formula cannot take, by
// the same operations as the lanes.
bool refused_pair(bool segments, const double* e, const double* x) {
    if (!segments) {
        const double r[3] = {x[0] - e[0], x[1] - e[1], x[2] - e[2]};
        return r[0] * r[0] + r[1] * r[1] + r[2] * r[2] == 0.0;
    }
    const double a[3] = {x[0] - e[0], x[1] - e[1], x[2] - e[2]};
    const double b[3] = {x[0] - e[3], x[1] - e[4], x[2] - e[5]};
    const double u = __builtin_sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double v = __builtin_sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double w = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double uv = u * v;
    return uv + w <= on_segment * uv;
}

// Start the pairs of source e (an element or a segment) at points p; flag
// bad's lanes of refused pairs, elements only with Flag (a group of elements
// flags its refused pairs in mend_group: their lanes are not safe). `last`
// carries a segment's |b| to the next segment (segment_pair).
template <class V, bool Segments, bool Flag = true>
ZEL_INLINE auto start_pair(const double* e, const V (&p)[3], V& bad, V& last) {
    if constexpr (Segments) {
        return segment_pair(e, p, bad, last);
    } else {
        (void)last;
        return element_pair<V, Flag>(e, p, bad);
    }
}

// Mend the lanes of a group from source e at points p where the products of
// its denominators d are not safe (group_reciprocals): x[g] = 1 / d[g] by a
// division each, and for elements bad's flags of the pairs with r . r == 0.
// Out of line and rarely run: the group's loop keeps its values in
// registers. Not marked cold: GCC then took the whole pipelined loop of the
// segments for cold and moved it to the section it optimizes for size.
template <class V, bool Segments>
__attribute__((noinline)) void mend_group(const double* e, const V (&p)[3], const V (&d)[group],
                                          V (&x)[group], V& bad) {
    constexpr size_t stride = Segments ? segment_doubles : element_doubles;
    for (size_t l = 0; l < lanes_of<V>(); ++l) {
        const double p01 = d[0][l] * d[1][l], p23 = d[2][l] * d[3][l];
        if (lane_safe(p01, p23, p01 * p23)) continue;
        const double point[3] = {p[0][l], p[1][l], p[2][l]};
        for (size_t g = 0; g < group; ++g) {
            x[g][l] = 1.0 / d[g][l];
            if (!Segments && refused_pair(false, e + stride * g, point)) {
                bad[l] = __builtin_nan("");
            }
        }
    }
}

// The reciprocals of a group's denominators into x0 .. x3 (group_reciprocals,
// mend_group where needed).
template <class V, bool Segments>
ZEL_INLINE void group_inverses(const double* e, const V (&p)[3], const V& d0, const V& d1,
                               const V& d2, const V& d3, V& x0, V& x1, V& x2, V& x3, V& bad) {
    if (__builtin_expect(group_reciprocals(d0, d1, d2, d3, x0, x1, x2, x3), 1)) return;
    const V d[group] = {d0, d1, d2, d3};
    V x[group] = {x0, x1, x2, x3};
    mend_group<V, Segments>(e, p, d, x, bad);
    x0 = x[0];
    x1 = x[1];
    x2 = x[2];
    x3 = x[3];
}

// Start the pairs of the group of sources from e at points p into pairs[0..4)
// and their reciprocals into inverses[0..4); `last` as in start_pair.
template <class V, bool Segments, class Pair>
ZEL_INLINE void prepare_group(const double* e, const V (&p)[3], V& bad, V& last, Pair* pairs,
                              V* inverses) {
    constexpr size_t stride = Segments ? segment_doubles : element_doubles;
    for (size_t g = 0; g < group; ++g) {
        pairs[g] = start_pair<V, Segments, Segments>(e + stride * g, p, bad, last);
    }
    group_inverses<V, Segments>(e, p, pairs[0].denominator, pairs[1].denominator,
                                pairs[2].denominator, pairs[3].denominator, inverses[0],
                                inverses[1], inverses[2], inverses[3], bad);
}

// Add source e's terms of pair q at points p, given x = 1 / q.denominator.
template <class V, int Order>
ZEL_INLINE void add_pair(Sums<V, Order>& s, const double* e, const V (&p)[3],
                         const ElementPair<V>& q, V x) {
    add_element<V, Order>(s, e, p, q, x);
}
template <class V, int Order>
ZEL_INLINE void add_pair(Sums<V, Order>& s, const double* e, const V (&p)[3],
                         const SegmentPair<V>& q, V x) {
    add_segment<V, Order>(s, e, p, q, x);
}

// Sum the sources' terms at points first .. first + count (count <= lanes;
// the lanes beyond repeat the last point) into values[v * lanes + l], the
// sums unscaled: B, then the gradient, then the Hessian's pairs. Returns
// whether a lane met a pair the formula cannot take.
template <class V, int Order, bool Segments>
ZEL_INLINE bool block_body(const double* sources, size_t n_sources, const double* points,
                           size_t first, size_t count, double* values) {
    constexpr size_t L = lanes_of<V>();
    V p[3];
    for (size_t l = 0; l < L; ++l) {
        const double* x = points + 3 * (first + std::min(l, count - 1));
        for (int k = 0; k < 3; ++k) p[k][l] = x[k];
    }
    Sums<V, Order> s{};
    // Lanes that met a refused pair: a NaN, the others 0.
    V bad{};
    constexpr size_t stride = Segments ? segment_doubles : element_doubles;
    using Pair = std::conditional_t<Segments, SegmentPair<V>, ElementPair<V>>;
    const size_t n_groups = n_sources / group;
    // The previous segment's |b| (start_pair).
    V last{};
    if constexpr (Order == 0) {
        // A group's pairs in registers, one batch inversion, the terms.
        for (size_t G = 0; G < n_groups; ++G) {
            const double* e = sources + stride * group * G;
            const Pair q0 = start_pair<V, Segments, Segments>(e, p, bad, last);
            const Pair q1 = start_pair<V, Segments, Segments>(e + stride, p, bad, last);
            const Pair q2 = start_pair<V, Segments, Segments>(e + 2 * stride, p, bad, last);
            const Pair q3 = start_pair<V, Segments, Segments>(e + 3 * stride, p, bad, last);
            V x0, x1, x2, x3;
            group_inverses<V, Segments>(e, p, q0.denominator, q1.denominator, q2.denominator,
                                        q3.denominator, x0, x1, x2, x3, bad);
            add_pair<V, Order>(s, e, p, q0, x0);
            add_pair<V, Order>(s, e + stride, p, q1, x1);
            add_pair<V, Order>(s, e + 2 * stride, p, q2, x2);
            add_pair<V, Order>(s, e + 3 * stride, p, q3, x3);
        }
    } else {
        // With more sums, software-pipelined by one group: while the terms
        // of one group are added, the next group's pairs and reciprocals are
        // prepared, through two slots in memory, which keeps the sums in
        // registers and lets the square roots and the division overlap the
        // multiplications.
        Pair pairs[2 * group];
        V inverses[2 * group];
        if (n_groups > 0) prepare_group<V, Segments>(sources, p, bad, last, pairs, inverses);
        for (size_t G = 0; G < n_groups; ++G) {
            const size_t slot = (G & 1) * group;
            const double* e = sources + stride * group * G;
            if (G + 1 < n_groups) {
                prepare_group<V, Segments>(e + stride * group, p, bad, last, pairs + (group - slot),
                                           inverses + (group - slot));
            }
            for (size_t g = 0; g < group; ++g) {
                add_pair<V, Order>(s, e + stride * g, p, pairs[slot + g], inverses[slot + g]);
            }
        }
    }
    // The last n_sources % group sources, a division each.
    for (size_t j = group * n_groups; j < n_sources; ++j) {
        const Pair q = start_pair<V, Segments>(sources + stride * j, p, bad, last);
        add_pair<V, Order>(s, sources + stride * j, p, q, 1.0 / q.denominator);
    }
    // No lambda here: it would not carry the unit's target attribute.
    for (size_t i = 0; i < 3; ++i) {
        for (size_t l = 0; l < L; ++l) values[i * L + l] = s.B[i][l];
    }
    if constexpr (Order >= 1) {
        for (size_t i = 0; i < 9; ++i) {
            for (size_t l = 0; l < L; ++l) values[(3 + i) * L + l] = s.G[i][l];
        }
    }
    if constexpr (Order >= 2) {
        for (size_t i = 0; i < 18; ++i) {
            for (size_t l = 0; l < L; ++l) values[(12 + i) * L + l] = s.H[i][l];
        }
    }
    bool any = false;
    for (size_t l = 0; l < count; ++l) any = any || bad[l] != 0.0;
    return any;
}

using BlockFn = bool (*)(const double*, size_t, const double*, size_t, size_t, double*);

// Pairs a thread does before it adds them to the shared count of pairs done
// (a few milliseconds of work: the count serves the progress only).
constexpr uint64_t flush_pairs = uint64_t{1} << 20;

// One copy of the block body per unit, order and kind of source.
#define ZEL_PLAIN_BLOCKS(unit, attributes, lane)                                            \
    template <int Order, bool Segments>                                                     \
    attributes __attribute__((flatten)) bool plain_block_##unit(                            \
        const double* sources, size_t n, const double* points, size_t first, size_t count,  \
        double* values) {                                                                   \
        return block_body<lane, Order, Segments>(sources, n, points, first, count, values); \
    }                                                                                       \
    constexpr size_t plain_lanes_##unit = lanes_of<lane>();                                 \
    const BlockFn plain_blocks_##unit[2][3] = {                                             \
        {plain_block_##unit<0, false>, plain_block_##unit<1, false>,                        \
         plain_block_##unit<2, false>},                                                     \
        {plain_block_##unit<0, true>, plain_block_##unit<1, true>, plain_block_##unit<2, true>}};

ZEL_FOR_EACH_UNIT(ZEL_PLAIN_BLOCKS)

// Write one block's sums, scaled by mu_0_4pi, to the outputs.
void write_block(const double* values, size_t lanes, size_t first, size_t count, int order,
                 const PlainOutputs& out) {
    for (size_t l = 0; l < count; ++l) {
        const size_t i = first + l;
        auto value = [&](size_t v) { return mu_0_4pi * values[v * lanes + l]; };
        for (size_t c = 0; c < 3; ++c) out.B[3 * i + c] = value(c);
        if (order >= 1) {
            for (size_t c = 0; c < 9; ++c) out.gradient[9 * i + c] = value(3 + c);
        }
        if (order >= 2) {
            for (size_t c = 0; c < 3; ++c) {
                for (size_t j = 0; j < 3; ++j) {
                    for (size_t k = 0; k < 3; ++k) {
                        out.hessian[27 * i + 9 * c + 3 * j + k] =
                            value(12 + 6 * c + static_cast<size_t>(pair_of[j][k]));
                    }
                }
            }
        }
    }
}

// Run the blocks of a call (header comment of plain_fields.h): sources packed
// `stride` doubles each.
void run_blocks(const char* function, bool segments, const std::vector<double>& packed,
                size_t n_sources, const double* points, size_t n_points, int order,
                const PlainOutputs& out, const PlainRun& run) {
    if (order < 0 || order > 2) {
        throw std::invalid_argument(std::string(function) + ": order is " + std::to_string(order) +
                                    ", must be 0, 1 or 2");
    }
    const size_t kind = segments ? 1 : 0, o = static_cast<size_t>(order);
    BlockFn block = nullptr;
    size_t lanes = 0;
#if ZEL_HAS_VECTOR_TARGETS
    if (run.unit == VectorUnit::avx512) {
        block = plain_blocks_avx512[kind][o];
        lanes = plain_lanes_avx512;
    } else if (run.unit == VectorUnit::avx2) {
        block = plain_blocks_avx2[kind][o];
        lanes = plain_lanes_avx2;
    }
#endif
    if (block == nullptr) {
        block = plain_blocks_generic[kind][o];
        lanes = plain_lanes_generic;
    }
    const uint64_t total = uint64_t{n_sources} * n_points;
    const size_t n_blocks = (n_points + lanes - 1) / lanes;
    // Threads for the estimated work (a few ns per pair and derivative
    // order, more for segments), at most the count asked for: a small map
    // ends sooner on fewer threads when cores are shared.
    const double pair_seconds = (segments ? 3e-9 : 2e-9) * static_cast<double>(1 + 2 * order);
    const int most = run.threads > 0 ? run.threads : omp_get_max_threads();
    const int threads = std::min(most, threads_for(pair_seconds * static_cast<double>(total)));
    const size_t stride = segments ? segment_doubles : element_doubles;

    // On cache lines of their own: every block reads `stop`, and a line
    // written by one thread is taken from the others' caches.
    alignas(64) std::atomic<bool> stop{false};
    alignas(64) std::atomic<uint64_t> done{0};
    alignas(64) std::atomic<size_t> first_refused{std::numeric_limits<size_t>::max()};
    auto last_poll = std::chrono::steady_clock::now();
    if (n_sources > 0) {
#pragma omp parallel num_threads(threads)
        {
            double values[30 * max_lanes];
            const bool polling = run.poll != nullptr && omp_get_thread_num() == 0;
            // Pairs done by this thread and not yet added to `done`: added
            // every flush_pairs pairs (the polling thread: before a poll).
            uint64_t pending = 0;
            // Blocks are independent (each point sums its sources in order),
            // so a dynamic split keeps the bits and lets free cores take the
            // blocks of a core the machine holds up.
#pragma omp for schedule(dynamic, 4)
            for (size_t b = 0; b < n_blocks; ++b) {
                if (stop.load(std::memory_order_relaxed)) continue;
                const size_t first = b * lanes, count = std::min(lanes, n_points - first);
                if (block(packed.data(), n_sources, points, first, count, values)) {
                    size_t seen = first_refused.load();
                    while (first < seen && !first_refused.compare_exchange_weak(seen, first)) {
                    }
                } else {
                    write_block(values, lanes, first, count, order, out);
                }
                pending += uint64_t{count} * n_sources;
                if (polling) {
                    const auto now = std::chrono::steady_clock::now();
                    if (now - last_poll >= poll_interval) {
                        last_poll = now;
                        const uint64_t now_done = done.fetch_add(pending) + pending;
                        pending = 0;
                        if (!run.poll(run.poll_context, now_done, total)) stop = true;
                    }
                } else if (pending >= flush_pairs) {
                    done.fetch_add(pending, std::memory_order_relaxed);
                    pending = 0;
                }
            }
        }
    } else {
        for (size_t i = 0; i < 3 * n_points; ++i) out.B[i] = 0.0;
        if (order >= 1) std::fill(out.gradient, out.gradient + 9 * n_points, 0.0);
        if (order >= 2) std::fill(out.hessian, out.hessian + 27 * n_points, 0.0);
    }
    if (stop) throw zel_stopped();
    // The first refused pair lies in the first block that met one (a block
    // before it either met none or was not run because of a stop).
    if (first_refused.load() != std::numeric_limits<size_t>::max()) {
        for (size_t i = first_refused.load(); i < n_points; ++i) {
            for (size_t j = 0; j < n_sources; ++j) {
                if (!refused_pair(segments, packed.data() + stride * j, points + 3 * i)) continue;
                throw plain_coincident(
                    std::string(function) + ": field point " + std::to_string(i) + " lies on " +
                        (segments ? "segment " : "source point ") + std::to_string(j),
                    i, j);
            }
        }
    }
    if (run.poll != nullptr && !run.poll(run.poll_context, total, total)) throw zel_stopped();
}

}  // namespace

void plain_elements_field(const double* sources, const double* dls, size_t n_sources,
                          const double* points, size_t n_points, int order, const PlainOutputs& out,
                          const PlainRun& run) {
    std::vector<double> packed(element_doubles * n_sources);
    for (size_t j = 0; j < n_sources; ++j) {
        for (size_t k = 0; k < 3; ++k) {
            packed[element_doubles * j + k] = sources[3 * j + k];
            packed[element_doubles * j + 3 + k] = dls[3 * j + k];
        }
    }
    run_blocks("plain_elements_field", false, packed, n_sources, points, n_points, order, out, run);
}

void plain_segments_field(const double* starts, const double* ends, const double* currents,
                          size_t n_segments, const double* points, size_t n_points, int order,
                          const PlainOutputs& out, const PlainRun& run) {
    std::vector<double> packed(segment_doubles * n_segments);
    for (size_t j = 0; j < n_segments; ++j) {
        double* e = packed.data() + segment_doubles * j;
        for (size_t k = 0; k < 3; ++k) {
            e[k] = starts[3 * j + k];
            e[3 + k] = ends[3 * j + k];
            e[10 + k] = ends[3 * j + k] - starts[3 * j + k];
            e[6 + k] = currents[j] * e[10 + k];
        }
        bool joined = j > 0;
        for (size_t k = 0; k < 3; ++k) joined = joined && starts[3 * j + k] == ends[3 * j - 3 + k];
        e[9] = joined ? 1.0 : 0.0;
    }
    run_blocks("plain_segments_field", true, packed, n_segments, points, n_points, order, out, run);
}
