// The index tables of the graded basis and their cache (see graded.h).
#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "graded/graded.h"

namespace zel::graded {

std::size_t coefficient_count(int nvars, int order) {
    // C(order + nvars, nvars) by the product formula, stopping at the limit.
    if (nvars < 0 || order < 0) return 0;
    unsigned long long c = 1;
    for (int i = 1; i <= nvars; ++i) {
        c = c * static_cast<unsigned long long>(order + i) / static_cast<unsigned long long>(i);
        if (c > max_coefficients()) return 0;
    }
    return static_cast<std::size_t>(c);
}

std::size_t Basis::pair_count() const {
    // C(order + 2 nvars, 2 nvars), saturating far above max_pairs().
    long double c = 1;
    for (int i = 1; i <= 2 * nvars; ++i) c = c * (order + i) / i;
    return c > 1e18L ? static_cast<std::size_t>(1e18) : static_cast<std::size_t>(c + 0.5L);
}

long Basis::index_of(const int32_t* exps) const {
    // Rank in graded order: the monomials of lower degree, then those of the
    // same degree that come first, a larger exponent of an earlier variable:
    // for variable v with `left` degree still to place and r = nvars - v - 1
    // variables after it, C(left - e_v - 1 + r, r) of them (the hockey stick).
    long d = 0;
    for (int v = 0; v < nvars; ++v) {
        if (exps[v] < 0) return -1;
        d += exps[v];
    }
    if (d > order) return -1;
    long rank = degree_start[d];
    long left = d;
    const std::size_t width = static_cast<std::size_t>(order) + nvars + 1;
    for (int v = 0; v + 1 < nvars; ++v) {
        const int r = nvars - v - 1;
        if (left > exps[v])
            rank += static_cast<long>(binomial[r * width + (left - exps[v] - 1 + r)]);
        left -= exps[v];
    }
    return rank;
}

const PairTable& Basis::pairs() const {
    std::call_once(pairs_flag_, [this] {
        if (pair_count() > max_pairs())
            throw std::length_error("the product table of " + std::to_string(nvars) +
                                    " variables at order " + std::to_string(order) + " has " +
                                    std::to_string(pair_count()) + " entries, more than " +
                                    std::to_string(max_pairs()));
        PairTable t;
        const std::size_t stride = static_cast<std::size_t>(order) + 2;
        std::vector<uint64_t> count(ncoef * stride + 1, 0);
        // Count, then place: pairs of each output in order of the first factor.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                uint64_t total = 0;
                for (auto& c : count) {
                    uint64_t here = c;
                    c = total;
                    total += here;
                }
                t.start = count;
                t.first.resize(total);
                t.second.resize(total);
            }
            for (std::size_t i = 0; i < ncoef; ++i) {
                const int di = degree[i];
                const std::size_t stop = degree_start[order - di + 1];
                for (std::size_t l = 0; l < stop; ++l) {
                    // Walk up from i by the exponents of l.
                    std::size_t k = i;
                    for (int v = 0; v < nvars; ++v)
                        for (int32_t e = 0; e < exponents[l * nvars + v]; ++e)
                            k = static_cast<std::size_t>(up[v * ncoef + k]);
                    uint64_t& slot = count[k * stride + di];
                    if (pass == 1) {
                        t.first[slot] = static_cast<uint32_t>(i);
                        t.second[slot] = static_cast<uint32_t>(l);
                    }
                    ++slot;
                }
            }
        }
        // After placing, count[s] is the end of group s, which is the start of s + 1.
        t.start.assign(ncoef * stride + 1, 0);
        for (std::size_t s = 0; s < ncoef * stride; ++s) t.start[s + 1] = count[s];
        pairs_ = std::move(t);
    });
    return pairs_;
}

namespace {

// Build the tables of (nvars, order).
std::shared_ptr<Basis> build(int nvars, int order, std::size_t ncoef) {
    auto b = std::make_shared<Basis>();
    b->nvars = nvars;
    b->order = order;
    b->ncoef = ncoef;
    b->exponents.reserve(ncoef * nvars);
    b->degree.reserve(ncoef);
    b->degree_start.assign(order + 2, 0);
    // binomial[r * width + m] = C(m, r) for r <= nvars, m < width.
    const std::size_t width = static_cast<std::size_t>(order) + nvars + 1;
    b->binomial.assign((static_cast<std::size_t>(nvars) + 1) * width, 0);
    for (std::size_t m = 0; m < width; ++m) {
        b->binomial[m] = 1;
        for (int r = 1; r <= nvars && static_cast<std::size_t>(r) <= m; ++r)
            b->binomial[r * width + m] =
                b->binomial[(r - 1) * width + m - 1] + b->binomial[r * width + m - 1];
    }
    std::vector<int32_t> row(nvars, 0);
    for (int d = 0; d <= order; ++d) {
        b->degree_start[d] = static_cast<uint32_t>(b->degree.size());
        // Rows of degree d in descending lexicographic order: start at (d, 0, ..., 0).
        if (nvars == 0) {
            if (d == 0) b->degree.push_back(0);
            continue;
        }
        std::fill(row.begin(), row.end(), 0);
        row[0] = d;
        while (true) {
            b->exponents.insert(b->exponents.end(), row.begin(), row.end());
            b->degree.push_back(d);
            // Next row: move one unit from the last nonzero entry before the
            // end to its right neighbour, gathering the tail there.
            int v = nvars - 2;
            while (v >= 0 && row[v] == 0) --v;
            if (v < 0) break;
            int tail = row[nvars - 1];
            row[nvars - 1] = 0;
            row[v] -= 1;
            row[v + 1] = tail + 1;
        }
    }
    b->degree_start[order + 1] = static_cast<uint32_t>(b->degree.size());
    b->up.assign(ncoef * nvars, -1);
    b->down.assign(ncoef * nvars, -1);
    b->last_var.assign(ncoef, -1);
    for (std::size_t m = 0; m < ncoef; ++m) {
        int32_t* e = b->exponents.data() + m * nvars;
        for (int v = 0; v < nvars; ++v) {
            if (e[v] > 0) b->last_var[m] = v;
            e[v] += 1;
            b->up[v * ncoef + m] = static_cast<int32_t>(b->index_of(e));
            e[v] -= 2;
            b->down[v * ncoef + m] = static_cast<int32_t>(b->index_of(e));
            e[v] += 1;
        }
    }
    return b;
}

}  // namespace

std::shared_ptr<const Basis> basis(int nvars, int order) {
    if (nvars < 0) throw std::invalid_argument("nvars is negative");
    if (order < 0) throw std::invalid_argument("order is negative");
    const std::size_t ncoef = coefficient_count(nvars, order);
    if (ncoef == 0)
        throw std::length_error("series in " + std::to_string(nvars) + " variables to order " +
                                std::to_string(order) + " have more than " +
                                std::to_string(max_coefficients()) + " coefficients");
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::shared_ptr<const Basis>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = cache[{nvars, order}];
    if (!slot) slot = build(nvars, order, ncoef);
    return slot;
}

}  // namespace zel::graded
