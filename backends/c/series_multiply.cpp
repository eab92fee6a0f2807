// Series multiplication by accumulation. Every pairwise product is added
// straight into an accumulator keyed by its result row, so the working memory
// follows the distinct result rows (or the bounding box of the result where
// that box is small), never the number of pairs.
//
// The accumulator is chosen from the operands' exponent ranges:
//  - dense: while the result's bounding box is small, a row is identified by
//    its position in the box (mixed radix, variable 0 most significant). The
//    position is additive, pos(ra + rb) = pos_a(ra) + pos_b(rb), so a product
//    costs one integer addition to place. Products go into an array over the box.
//  - windowed: a larger box whose positions fit in 62 bits and whose position
//    order is term order (below); a dense window slides over the box in
//    position order and each window is read out in order.
//  - packed hash: such a box where position order is not term order; products
//    go into an open-addressing hash table keyed by the position.
//  - row hash: everything else (sums that may wrap around, boxes beyond 62
//    bits); the table is keyed by the row itself.
//
// Term order is memcmp order of the little-endian rows. Within one variable it
// agrees with numeric order exactly on an aligned block of 256 values (values
// whose upper three bytes are equal). When every variable's result range lies
// in one such block, position order is term order and the result is read out
// in position order; otherwise the distinct rows are sorted in term order.
//
// Dense accumulators start at -0.0 - 0.0i: in round-to-nearest IEEE addition of
// -0.0 returns the other operand unchanged (+0.0, infinities and NaN payloads
// included), so a row reached by one product holds exactly that product and a
// row reached by two holds their sum. Hash tables copy the first product in.
// Which rows are reached is tracked apart from the values.
#include "series_multiply.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Vector code only on x86-64, where every double operation is SSE2 arithmetic
// of exactly double precision, so the vector lanes round as scalar code does.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZEL_X86_64_VECTORS 1
#include <immintrin.h>
#endif

namespace {

// Bounding boxes up to this many positions are accumulated densely.
constexpr uint64_t kDenseMaxPositions = uint64_t{1} << 20;

// Positions of a packed box must stay below this bound (hash tags are
// position + 1, and position sums of two operands must not overflow).
constexpr uint64_t kPackedMaxPositions = uint64_t{1} << 62;

// Set (*re, *im) to x * y with x = ar + ai i and y = br + bi i, with the
// library's complex multiplication (its Annex G recovery of infinities) taking
// over when a part of the plain formula is NaN.
inline void multiply_coeffs(double ar, double ai, double br, double bi, double* re, double* im) {
    double pr = ar * br - ai * bi;
    double pi = ar * bi + ai * br;
    if (__builtin_expect(std::isunordered(pr, pi), 0)) {
        complex_t p = complex_t(ar, ai) * complex_t(br, bi);
        pr = p.real();
        pi = p.imag();
    }
    *re = pr;
    *im = pi;
}

// View of an array of complex_t as real part, imaginary part, real part, ...
inline const double* parts(const complex_t* c) { return reinterpret_cast<const double*>(c); }

// The bounding box of the result rows when every exponent sum stays in the
// int32 range, with the mixed-radix positions of that box.
struct Box {
    bool packable = false;            // no sum can wrap and the box has < 2^62 positions
    bool position_order = false;      // position order is term order
    uint64_t positions = 1;           // number of positions of the box
    std::vector<int32_t> lo_a, lo_b;  // per variable: smallest exponent in a, in b
    std::vector<uint64_t> width;      // per variable: width of the result range
    std::vector<uint64_t> stride;     // per variable: position weight
    std::vector<int32_t> lo;          // per variable: smallest result exponent
};

// Return the box of the products of a and b (dimension d each).
Box measure_box(const ZelDataC* a, const ZelDataC* b, int d) {
    Box box;
    const size_t dim = static_cast<size_t>(d);
    box.lo_a.assign(dim, std::numeric_limits<int32_t>::max());
    box.lo_b.assign(dim, std::numeric_limits<int32_t>::max());
    std::vector<int32_t> hi_a(dim, std::numeric_limits<int32_t>::min());
    std::vector<int32_t> hi_b(dim, std::numeric_limits<int32_t>::min());
    auto scan = [dim](const ZelDataC* s, std::vector<int32_t>& lo, std::vector<int32_t>& hi) {
        const int32_t* row = s->exponents;
        for (size_t t = 0; t < s->n_terms; ++t, row += dim) {
            for (size_t k = 0; k < dim; ++k) {
                lo[k] = std::min(lo[k], row[k]);
                hi[k] = std::max(hi[k], row[k]);
            }
        }
    };
    scan(a, box.lo_a, hi_a);
    scan(b, box.lo_b, hi_b);

    box.width.resize(dim);
    box.stride.resize(dim);
    box.lo.resize(dim);
    box.position_order = true;
    for (size_t k = 0; k < dim; ++k) {
        int64_t lo = int64_t{box.lo_a[k]} + box.lo_b[k];
        int64_t hi = int64_t{hi_a[k]} + hi_b[k];
        if (lo < std::numeric_limits<int32_t>::min() || hi > std::numeric_limits<int32_t>::max()) {
            return box;  // some sum may wrap around
        }
        box.lo[k] = static_cast<int32_t>(lo);
        box.width[k] = static_cast<uint64_t>(hi - lo) + 1;
        if ((lo >> 8) != (hi >> 8)) box.position_order = false;
    }
    uint64_t positions = 1;
    for (size_t k = dim; k-- > 0;) {
        box.stride[k] = positions;
        if (__builtin_mul_overflow(positions, box.width[k], &positions) ||
            positions >= kPackedMaxPositions) {
            return box;
        }
    }
    box.positions = positions;
    box.packable = true;
    return box;
}

// Write into pos the box position of every row of s relative to the operand's
// smallest exponents `lo` (pos_s(row) = sum over k of (row[k] - lo[k]) * stride[k]).
template <class Position>
void pack_rows(const ZelDataC* s, const std::vector<int32_t>& lo, const Box& box,
               std::vector<Position>& pos) {
    const size_t dim = lo.size();
    pos.resize(s->n_terms);
    const int32_t* row = s->exponents;
    for (size_t t = 0; t < s->n_terms; ++t, row += dim) {
        uint64_t p = 0;
        for (size_t k = 0; k < dim; ++k) {
            p += static_cast<uint64_t>(int64_t{row[k]} - lo[k]) * box.stride[k];
        }
        pos[t] = static_cast<Position>(p);
    }
}

// Write the result row of box position p into row.
void unpack_position(uint64_t p, const Box& box, int32_t* row) {
    for (size_t k = box.lo.size(); k-- > 0;) {
        row[k] = static_cast<int32_t>(int64_t{box.lo[k]} + static_cast<int64_t>(p % box.width[k]));
        p /= box.width[k];
    }
}

// Return the series of the m distinct rows `rows` (d values each) with
// coefficients `coeffs`, in term order.
ZelDataC sorted_series(const std::vector<int32_t>& rows, const std::vector<complex_t>& coeffs,
                       int d) {
    const size_t m = coeffs.size();
    const size_t dim = static_cast<size_t>(d);
    // The first two exponents, byte-swapped, form an integer key whose order is
    // their memcmp order; the rest of a row breaks ties with memcmp.
    struct Entry {
        uint64_t key;
        size_t index;
    };
    std::vector<Entry> order(m);
    for (size_t t = 0; t < m; ++t) {
        const int32_t* row = rows.data() + t * dim;
        uint64_t key = 0;
        if (dim >= 1) key = uint64_t{__builtin_bswap32(static_cast<uint32_t>(row[0]))} << 32;
        if (dim >= 2) key |= __builtin_bswap32(static_cast<uint32_t>(row[1]));
        order[t] = Entry{key, t};
    }
    const int32_t* base = rows.data();
    const size_t tail = dim > 2 ? (dim - 2) * sizeof(int32_t) : 0;
    std::sort(order.begin(), order.end(), [&](const Entry& x, const Entry& y) {
        if (x.key != y.key) return x.key < y.key;
        return tail != 0 &&
               std::memcmp(base + x.index * dim + 2, base + y.index * dim + 2, tail) < 0;
    });
    ZelDataC result = create_zel_data(d, m);
    for (size_t t = 0; t < m; ++t) {
        const size_t from = order[t].index;
        if (dim > 0)
            std::memcpy(result.exponents + t * dim, base + from * dim, dim * sizeof(int32_t));
        result.coeffs[t] = coeffs[from];
    }
    return result;
}

// What the operands' coefficients allow the dense loop to skip.
struct CoeffProfile {
    // No product can have a NaN part: every part finite and the largest
    // moduli small enough that no partial product overflows.
    bool no_nan = false;
    // No product can be -0.0 - 0.0i bit for bit: every coefficient has a part of
    // modulus at least 2^-500 and no NaN part, so the product of the larger
    // parts of two coefficients is a nonzero normal number.
    bool no_negative_zero = false;
};

// Return the profile of the coefficients of a and b.
CoeffProfile profile_coeffs(const ZelDataC* a, const ZelDataC* b) {
    constexpr double kSmallest = 0x1p-500;
    bool finite = true, nonzero = true;
    double largest[2] = {0.0, 0.0};
    const ZelDataC* operands[2] = {a, b};
    for (int s = 0; s < 2; ++s) {
        const double* c = parts(operands[s]->coeffs);
        for (size_t t = 0; t < operands[s]->n_terms; ++t) {
            const double re = std::fabs(c[2 * t]), im = std::fabs(c[2 * t + 1]);
            finite = finite && std::isfinite(re) && std::isfinite(im);
            nonzero = nonzero && !std::isnan(re) && !std::isnan(im) &&
                      (re >= kSmallest || im >= kSmallest);
            largest[s] = std::max(largest[s], std::max(re, im));
        }
    }
    CoeffProfile profile;
    profile.no_nan = finite && largest[0] * largest[1] < 0x1p1000;
    profile.no_negative_zero = nonzero;
    return profile;
}

// The bits of -0.0, the start value of every dense accumulator part.
constexpr uint64_t kNegativeZeroBits = uint64_t{1} << 63;

// Add every product a.coeffs[i] * b.coeffs[j] to acc at position
// pos_a[i] + pos_b[j] (acc holds real and imaginary part per position), and
// when kTrackReached mark the position in `reached`. Without kCheckNan the
// products are known to have no NaN part.
template <bool kCheckNan, bool kTrackReached>
void accumulate_dense(const ZelDataC* a, const ZelDataC* b, const uint32_t* pos_a,
                      const uint32_t* pos_b, double* acc, uint8_t* reached) {
    const size_t na = a->n_terms, nb = b->n_terms;
    const double* ca = parts(a->coeffs);
    const double* cb = parts(b->coeffs);
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        double* acc_i = acc + 2 * size_t{pos_a[i]};
        // Without tracking, `reached` is null and must not be offset.
        uint8_t* reached_i = kTrackReached ? reached + pos_a[i] : nullptr;
#ifdef ZEL_X86_64_VECTORS
        // Lanes (real, imaginary): (ar, ar) * (br, bi) + (-ai, ai) * (bi, br) is
        // (ar br - ai bi, ar bi + ai br), the plain formula bit for bit.
        const __m128d a_real = _mm_set1_pd(ar);
        const __m128d a_imag = _mm_set_pd(ai, -ai);
        for (size_t j = 0; j < nb; ++j) {
            const __m128d bv = _mm_loadu_pd(cb + 2 * j);
            __m128d p =
                _mm_add_pd(_mm_mul_pd(a_real, bv), _mm_mul_pd(a_imag, _mm_shuffle_pd(bv, bv, 1)));
            if (kCheckNan && __builtin_expect(_mm_movemask_pd(_mm_cmpunord_pd(p, p)) != 0, 0)) {
                const complex_t q = a->coeffs[i] * b->coeffs[j];
                p = _mm_set_pd(q.imag(), q.real());
            }
            double* target = acc_i + 2 * size_t{pos_b[j]};
            _mm_storeu_pd(target, _mm_add_pd(_mm_loadu_pd(target), p));
            if (kTrackReached) reached_i[pos_b[j]] = 1;
        }
#else
        for (size_t j = 0; j < nb; ++j) {
            double re, im;
            multiply_coeffs(ar, ai, cb[2 * j], cb[2 * j + 1], &re, &im);
            double* target = acc_i + 2 * size_t{pos_b[j]};
            target[0] += re;
            target[1] += im;
            if (kTrackReached) reached_i[pos_b[j]] = 1;
        }
#endif
    }
}

// A run of b's terms whose positions are consecutive: terms first .. first +
// length - 1 at positions position .. position + length - 1.
struct PositionRun {
    size_t first, length;
    uint32_t position;
};

// Return the runs of consecutive positions in pos_b, in term order.
std::vector<PositionRun> position_runs(const std::vector<uint32_t>& pos_b) {
    std::vector<PositionRun> runs;
    for (size_t j = 0; j < pos_b.size(); ++j) {
        if (!runs.empty() && runs.back().position + runs.back().length == pos_b[j] &&
            runs.back().first + runs.back().length == j) {
            ++runs.back().length;
        } else {
            runs.push_back(PositionRun{j, 1, pos_b[j]});
        }
    }
    return runs;
}

// accumulate_dense<false, false> for the na terms (coefficients ca, positions
// pos_a) of one operand and the n_runs runs of consecutive positions of the
// other (coefficients cb): within a run the products go to consecutive
// accumulators, two at a time with AVX2 where the processor has it. The lanes
// compute the same operations as the scalar formula, so the sums are the same
// bit for bit.
#ifdef ZEL_X86_64_VECTORS
__attribute__((target("avx2"))) void accumulate_runs_avx2(const double* ca, const uint32_t* pos_a,
                                                          size_t na, const double* cb,
                                                          const PositionRun* runs, size_t n_runs,
                                                          double* acc) {
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        const __m256d a_real = _mm256_set1_pd(ar);
        const __m256d a_imag = _mm256_setr_pd(-ai, ai, -ai, ai);
        double* acc_i = acc + 2 * size_t{pos_a[i]};
        for (const PositionRun* run = runs; run != runs + n_runs; ++run) {
            double* target = acc_i + 2 * size_t{run->position};
            const double* c = cb + 2 * run->first;
            size_t t = 0;
            for (; t + 2 <= run->length; t += 2) {
                const __m256d bv = _mm256_loadu_pd(c + 2 * t);
                const __m256d p = _mm256_add_pd(_mm256_mul_pd(a_real, bv),
                                                _mm256_mul_pd(a_imag, _mm256_permute_pd(bv, 5)));
                _mm256_storeu_pd(target + 2 * t, _mm256_add_pd(_mm256_loadu_pd(target + 2 * t), p));
            }
            if (t < run->length) {
                const __m128d bv = _mm_loadu_pd(c + 2 * t);
                const __m128d p = _mm_add_pd(
                    _mm_mul_pd(_mm256_castpd256_pd128(a_real), bv),
                    _mm_mul_pd(_mm256_castpd256_pd128(a_imag), _mm_shuffle_pd(bv, bv, 1)));
                _mm_storeu_pd(target + 2 * t, _mm_add_pd(_mm_loadu_pd(target + 2 * t), p));
            }
        }
    }
}
#endif

void accumulate_runs(const double* ca, const uint32_t* pos_a, size_t na, const double* cb,
                     const PositionRun* runs, size_t n_runs, double* acc) {
#ifdef ZEL_X86_64_VECTORS
    if (__builtin_cpu_supports("avx2")) {
        accumulate_runs_avx2(ca, pos_a, na, cb, runs, n_runs, acc);
        return;
    }
#endif
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        double* acc_i = acc + 2 * size_t{pos_a[i]};
        for (const PositionRun* run = runs; run != runs + n_runs; ++run) {
            double* target = acc_i + 2 * size_t{run->position};
            const double* c = cb + 2 * run->first;
            for (size_t t = 0; t < run->length; ++t) {
                const double br = c[2 * t], bi = c[2 * t + 1];
                target[2 * t] += ar * br - ai * bi;
                target[2 * t + 1] += ar * bi + ai * br;
            }
        }
    }
}

// Boxes above this many positions are accumulated slab by slab.
constexpr uint64_t kSlabFromPositions = uint64_t{1} << 16;

// accumulate_runs over the whole of a and b, one slab of the box at a time: a
// slab holds the positions of one value of the leading variable. Both operands
// are grouped by their leading exponent, and every pair of groups whose
// leading exponents add up to the slab's is accumulated before the next slab,
// so the accumulators in use stay those of one slab.
void accumulate_runs_by_slab(const ZelDataC* a, const ZelDataC* b,
                             const std::vector<uint32_t>& pos_a, const std::vector<uint32_t>& pos_b,
                             const Box& box, double* acc) {
    const uint64_t stride = box.stride[0];
    struct Grouped {
        std::vector<size_t> start;  // group g holds terms start[g] .. start[g + 1] - 1
        std::vector<double> coeffs;
        std::vector<uint32_t> pos;
    };
    // Group the terms of s by leading digit (a stable counting sort).
    auto group = [stride](const ZelDataC* s, const std::vector<uint32_t>& pos) {
        Grouped g;
        uint64_t groups = 0;
        for (uint32_t p : pos) groups = std::max<uint64_t>(groups, p / stride + 1);
        g.start.assign(static_cast<size_t>(groups) + 1, 0);
        for (uint32_t p : pos) ++g.start[static_cast<size_t>(p / stride) + 1];
        for (size_t k = 1; k < g.start.size(); ++k) g.start[k] += g.start[k - 1];
        std::vector<size_t> fill(g.start.begin(), g.start.end() - 1);
        g.coeffs.resize(2 * pos.size());
        g.pos.resize(pos.size());
        const double* c = parts(s->coeffs);
        for (size_t t = 0; t < pos.size(); ++t) {
            const size_t to = fill[static_cast<size_t>(pos[t] / stride)]++;
            g.coeffs[2 * to] = c[2 * t];
            g.coeffs[2 * to + 1] = c[2 * t + 1];
            g.pos[to] = pos[t];
        }
        return g;
    };
    const Grouped ga = group(a, pos_a), gb = group(b, pos_b);
    // The runs of each group of b (runs never cross a group boundary).
    std::vector<PositionRun> runs;
    std::vector<size_t> run_start(1, 0);
    for (size_t g = 0; g + 1 < gb.start.size(); ++g) {
        for (size_t j = gb.start[g]; j < gb.start[g + 1]; ++j) {
            if (j > gb.start[g] && runs.back().position + runs.back().length == gb.pos[j]) {
                ++runs.back().length;
            } else {
                runs.push_back(PositionRun{j, 1, gb.pos[j]});
            }
        }
        run_start.push_back(runs.size());
    }
    const size_t n_ga = ga.start.size() - 1, n_gb = gb.start.size() - 1;
    for (size_t slab = 0; slab + 1 < n_ga + n_gb; ++slab) {
        for (size_t x = slab >= n_gb ? slab - n_gb + 1 : 0; x < n_ga && x <= slab; ++x) {
            const size_t y = slab - x;
            const size_t na = ga.start[x + 1] - ga.start[x];
            const size_t n_runs = run_start[y + 1] - run_start[y];
            if (na == 0 || n_runs == 0) continue;
            accumulate_runs(ga.coeffs.data() + 2 * ga.start[x], ga.pos.data() + ga.start[x], na,
                            gb.coeffs.data(), runs.data() + run_start[y], n_runs, acc);
        }
    }
}

// Dense boxes up to this many positions accumulate in per-thread scratch.
constexpr size_t kScratchPositions = size_t{1} << 18;

// Return this thread's dense accumulator: every entry -0.0 between products.
std::vector<double>& dense_scratch() {
    thread_local std::vector<double> acc;
    return acc;
}

// Product through a dense accumulator over the box (box.positions at most
// kDenseMaxPositions).
ZelDataC multiply_dense(const ZelDataC* a, const ZelDataC* b, int d, const Box& box) {
    std::vector<uint32_t> pos_a, pos_b;
    pack_rows(a, box.lo_a, box, pos_a);
    pack_rows(b, box.lo_b, box, pos_b);
    const size_t n_positions = static_cast<size_t>(box.positions);
    // Boxes up to kScratchPositions use the thread's own accumulator, which
    // holds -0.0 everywhere between products: only the reached positions are
    // reset afterwards, nothing is allocated or filled per product.
    std::vector<double> own_acc;
    std::vector<double>& acc_store = n_positions <= kScratchPositions ? dense_scratch() : own_acc;
    if (acc_store.size() < 2 * n_positions) acc_store.resize(2 * n_positions, -0.0);
    double* const acc_data = acc_store.data();
    // Puts -0.0 back at the reached positions, also on an exception; all of
    // the box when the list of reached positions is incomplete.
    struct Reset {
        double* acc;
        size_t n_positions;
        const std::vector<uint32_t>& hits;
        bool listed = false;
        ~Reset() {
            if (!listed) {
                std::fill_n(acc, 2 * n_positions, -0.0);
                return;
            }
            for (uint32_t p : hits) acc[2 * size_t{p}] = acc[2 * size_t{p} + 1] = -0.0;
        }
    };
    std::vector<uint32_t> hits;
    Reset reset{acc_data, n_positions, hits};
    const CoeffProfile profile = profile_coeffs(a, b);

    // Without a product of -0.0 - 0.0i a position is reached exactly when its
    // accumulator changed: in round-to-nearest a sum is -0.0 only when both
    // addends are. Otherwise reached positions are marked.
    std::vector<uint8_t> reached(profile.no_negative_zero ? 0 : n_positions, 0);
    if (profile.no_negative_zero) {
        const std::vector<PositionRun> runs =
            profile.no_nan ? position_runs(pos_b) : std::vector<PositionRun>();
        if (profile.no_nan && runs.size() * 2 <= pos_b.size()) {
            if (d >= 2 && box.positions > kSlabFromPositions) {
                accumulate_runs_by_slab(a, b, pos_a, pos_b, box, acc_data);
            } else {
                accumulate_runs(parts(a->coeffs), pos_a.data(), a->n_terms, parts(b->coeffs),
                                runs.data(), runs.size(), acc_data);
            }
        } else if (profile.no_nan) {
            accumulate_dense<false, false>(a, b, pos_a.data(), pos_b.data(), acc_data, nullptr);
        } else {
            accumulate_dense<true, false>(a, b, pos_a.data(), pos_b.data(), acc_data, nullptr);
        }
    } else {
        accumulate_dense<true, true>(a, b, pos_a.data(), pos_b.data(), acc_data, reached.data());
    }
    auto is_reached = [&](size_t p) -> bool {
        if (!profile.no_negative_zero) return reached[p] != 0;
        uint64_t bits[2];
        std::memcpy(bits, acc_data + 2 * p, sizeof bits);
        return (bits[0] != kNegativeZeroBits) | (bits[1] != kNegativeZeroBits);
    };

    // One scan of the box lists the reached positions in position order.
    for (size_t p = 0; p < n_positions; ++p) {
        if (is_reached(p)) hits.push_back(static_cast<uint32_t>(p));
    }
    reset.listed = true;
    const size_t m = hits.size();
    const size_t dim = static_cast<size_t>(d);
    std::vector<int32_t> rows;
    std::vector<complex_t> coeffs;
    ZelDataC result{nullptr, nullptr, 0, d};
    if (box.position_order) {
        result = create_zel_data(d, m);
    } else {
        rows.resize(m * dim);
        coeffs.resize(m);
    }
    int32_t* row_out = box.position_order ? result.exponents : rows.data();
    complex_t* coeff_out = box.position_order ? result.coeffs : coeffs.data();
    for (size_t t = 0; t < m; ++t) {
        const size_t p = hits[t];
        unpack_position(p, box, row_out + t * dim);
        coeff_out[t] = complex_t(acc_data[2 * p], acc_data[2 * p + 1]);
    }
    return box.position_order ? result : sorted_series(rows, coeffs, d);
}

// Positions of one window of the windowed product.
constexpr size_t kWindowPositions = size_t{1} << 15;

// Product through a dense window sliding over the box in position order, for
// a box too large to hold densely whose position order is term order. The
// rows of b are sorted by position, so for each row i of a the products that
// fall into the window [k0, k0 + kWindowPositions) are the next ones after a
// cursor; each window is accumulated densely, marked in a bitmap, read out in
// order and cleared, and the next window starts at the smallest position not
// yet reached. A position's row is rebuilt from one of the pairs that reached
// it, so working memory is the window and one cursor per row of a.
ZelDataC multiply_windowed(const ZelDataC* a, const ZelDataC* b, int d, const Box& box) {
    const size_t na = a->n_terms, nb = b->n_terms;
    const size_t dim = static_cast<size_t>(d);
    std::vector<uint64_t> pos_a, pos_b;
    pack_rows(a, box.lo_a, box, pos_a);
    pack_rows(b, box.lo_b, box, pos_b);
    std::vector<uint32_t> order_b(nb);
    for (size_t j = 0; j < nb; ++j) order_b[j] = static_cast<uint32_t>(j);
    std::sort(order_b.begin(), order_b.end(),
              [&](uint32_t x, uint32_t y) { return pos_b[x] < pos_b[y]; });
    std::vector<uint64_t> sorted_pos(nb);
    std::vector<double> sorted_coeffs(2 * nb);
    const double* cb = parts(b->coeffs);
    for (size_t j = 0; j < nb; ++j) {
        sorted_pos[j] = pos_b[order_b[j]];
        sorted_coeffs[2 * j] = cb[2 * order_b[j]];
        sorted_coeffs[2 * j + 1] = cb[2 * order_b[j] + 1];
    }

    std::vector<double> acc(2 * kWindowPositions, -0.0);
    std::vector<uint64_t> reached(kWindowPositions / 64, 0);
    std::vector<uint64_t> origin(kWindowPositions);  // (i << 32) | original j
    std::vector<uint32_t> cursor(na);
    std::vector<uint64_t> next(na);  // position of row i's next product, kDone when none
    const double* ca = parts(a->coeffs);
    const uint32_t* ua = reinterpret_cast<const uint32_t*>(a->exponents);
    const uint32_t* ub = reinterpret_cast<const uint32_t*>(b->exponents);
    constexpr uint64_t kDone = std::numeric_limits<uint64_t>::max();

    // Two sweeps: the first only marks the reached positions to count the
    // result's terms, the second accumulates and writes the result in place.
    ZelDataC result{nullptr, nullptr, 0, d};
    size_t m = 0;
    for (const bool fill : {false, true}) {
        uint64_t k0 = kDone;
        for (size_t i = 0; i < na; ++i) {
            cursor[i] = 0;
            next[i] = pos_a[i] + sorted_pos[0];
            k0 = std::min(k0, next[i]);
        }
        if (fill) result = create_zel_data(d, m);
        size_t t = 0;
        while (k0 != kDone) {
            const uint64_t k1 = k0 + kWindowPositions;
            uint64_t next_k0 = kDone;
            for (size_t i = 0; i < na; ++i) {
                if (next[i] < k1) {
                    const double ar = ca[2 * i], ai = ca[2 * i + 1];
                    const uint64_t base = pos_a[i] - k0;  // every product left is at k0 or later
                    size_t j = cursor[i];
                    for (; j < nb; ++j) {
                        const uint64_t q = base + sorted_pos[j];
                        if (q >= kWindowPositions) break;
                        reached[q >> 6] |= uint64_t{1} << (q & 63);
                        if (!fill) continue;
                        double re, im;
                        multiply_coeffs(ar, ai, sorted_coeffs[2 * j], sorted_coeffs[2 * j + 1], &re,
                                        &im);
                        acc[2 * q] += re;
                        acc[2 * q + 1] += im;
                        origin[q] = (uint64_t{i} << 32) | order_b[j];
                    }
                    cursor[i] = static_cast<uint32_t>(j);
                    next[i] = j < nb ? pos_a[i] + sorted_pos[j] : kDone;
                }
                next_k0 = std::min(next_k0, next[i]);
            }
            for (size_t w = 0; w < reached.size(); ++w) {
                if (!fill) {
                    m += static_cast<size_t>(__builtin_popcountll(reached[w]));
                    reached[w] = 0;
                    continue;
                }
                for (uint64_t word = reached[w]; word != 0; word &= word - 1, ++t) {
                    const size_t q = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                    const uint32_t* row_a = ua + (origin[q] >> 32) * dim;
                    const uint32_t* row_b = ub + (origin[q] & 0xFFFFFFFFu) * dim;
                    int32_t* row = result.exponents + t * dim;
                    for (size_t k = 0; k < dim; ++k) {
                        row[k] = static_cast<int32_t>(row_a[k] + row_b[k]);
                    }
                    result.coeffs[t] = complex_t(acc[2 * q], acc[2 * q + 1]);
                    acc[2 * q] = -0.0;
                    acc[2 * q + 1] = -0.0;
                }
                reached[w] = 0;
            }
            k0 = next_k0;
        }
    }
    return result;
}

// Product of operands whose rows are all one row (every product lands on the
// same result row, as always in dimension 0): one term, the sum of all
// products, accumulated in four independent partial sums that start at -0.0
// and are added at the end, so one or two products still give the product or
// the sum of the two.
ZelDataC multiply_single_row(const ZelDataC* a, const ZelDataC* b, int d) {
    const size_t na = a->n_terms, nb = b->n_terms;
    const double* ca = parts(a->coeffs);
    const double* cb = parts(b->coeffs);
    double sum[4][2] = {{-0.0, -0.0}, {-0.0, -0.0}, {-0.0, -0.0}, {-0.0, -0.0}};
    size_t lane = 0;
    for (size_t i = 0; i < na; ++i) {
        const double ar = ca[2 * i], ai = ca[2 * i + 1];
        for (size_t j = 0; j < nb; ++j) {
            double re, im;
            multiply_coeffs(ar, ai, cb[2 * j], cb[2 * j + 1], &re, &im);
            sum[lane][0] += re;
            sum[lane][1] += im;
            lane = (lane + 1) & 3;
        }
    }
    ZelDataC result = create_zel_data(d, 1);
    const size_t dim = static_cast<size_t>(d);
    for (size_t k = 0; k < dim; ++k) {
        result.exponents[k] = static_cast<int32_t>(static_cast<uint32_t>(a->exponents[k]) +
                                                   static_cast<uint32_t>(b->exponents[k]));
    }
    result.coeffs[0] = complex_t(((sum[0][0] + sum[1][0]) + sum[2][0]) + sum[3][0],
                                 ((sum[0][1] + sum[1][1]) + sum[2][1]) + sum[3][1]);
    return result;
}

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

// Product through a hash table keyed by box position.
ZelDataC multiply_packed_hash(const ZelDataC* a, const ZelDataC* b, int d, const Box& box) {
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
    const size_t dim = static_cast<size_t>(d);
    if (box.position_order) {
        ZelDataC result = create_zel_data(d, m);
        for (size_t t = 0; t < m; ++t) {
            const PositionTable::Slot& s = table.slot(t);
            unpack_position(s.tag - 1, box, result.exponents + t * dim);
            result.coeffs[t] = complex_t(s.re, s.im);
        }
        return result;
    }
    std::vector<int32_t> rows(m * dim);
    std::vector<complex_t> coeffs(m);
    for (size_t t = 0; t < m; ++t) {
        const PositionTable::Slot& s = table.slot(t);
        unpack_position(s.tag - 1, box, rows.data() + t * dim);
        coeffs[t] = complex_t(s.re, s.im);
    }
    return sorted_series(rows, coeffs, d);
}

// Return a hash of the d-value row.
inline uint64_t hash_row(const uint32_t* row, size_t d) {
    uint64_t h = 0x243F6A8885A308D3ull;
    for (size_t k = 0; k < d; ++k) {
        h = (h ^ row[k]) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h;
}

// Product through a hash table keyed by the rows themselves: correct for any
// rows, wrap-around included.
ZelDataC multiply_row_hash(const ZelDataC* a, const ZelDataC* b, int d) {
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
                if (hashes[t - 1] == hash && std::memcmp(rows.data() + (t - 1) * dim, sum.data(),
                                                         dim * sizeof(int32_t)) == 0) {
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

}  // namespace

ZelDataC multiply_series(const ZelDataC* a, const ZelDataC* b) {
    const int d = a->dimension;
    const Box box = measure_box(a, b, d);
    if (box.packable && box.positions == 1) return multiply_single_row(a, b, d);
    if (box.packable) {
        const uint64_t pairs = uint64_t{a->n_terms} * b->n_terms;
        if (box.positions <= kDenseMaxPositions &&
            box.positions <= std::max<uint64_t>(4 * pairs, 4096)) {
            return multiply_dense(a, b, d, box);
        }
        // Cursors and origins hold term indexes in 32 bits.
        if (box.position_order && a->n_terms <= UINT32_MAX && b->n_terms <= UINT32_MAX) {
            return multiply_windowed(a, b, d, box);
        }
        return multiply_packed_hash(a, b, d, box);
    }
    return multiply_row_hash(a, b, d);
}
