// The Biot-Savart kernel on truncated series: for every field point,
// 1e-7 * sum over sources of dl x r (r . r)^(-3/2), r = field point - source,
// every series truncated at the order.
//
// Work items are (field point, block of sources_per_item sources); an item
// sums its pairs into its own accumulator, and the items' sums are added to
// the field point's total in item order (OrderedReduction), so that the
// result is the same chain of operations whatever the number of threads.
//
// Dense path: while the rows of degree at most the order fit a DegreeBox of
// max_kernel_box_slots slots, each thread keeps its power and accumulators as
// dense box arrays; the short series of a pair (r, r . r, dl x r) are term
// lists in box slots, (r . r)^(-3/2) comes from the degree recurrence in one
// pass (on the LeadGroups layout), and each field component is one push of
// the cross product's few terms against it. An item whose sources are
// constants takes the recurrences of its pairs side by side in lanes
// (power_lanes.h) and sums G x fp - H instead. With every coefficient of the
// batch real, the loops skip the imaginary parts. Otherwise (and for a batch with a coefficient
// that is not finite) the record path composes the exported truncated operations.
#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch_records.h"
#include "c_backend.h"
#include "degree_box.h"
#include "dense_ops.h"
#include "lead_groups.h"
#include "ordered_reduction.h"
#include "owned_series.h"
#include "power_lanes.h"
#include "truncated.h"

namespace {

const char* const function = "biot_savart_truncated_c";

// mu_0 / 4 pi in SI units (tesla metre per ampere).
constexpr double mu_0_4pi = 1e-7;

// The power of r . r that |r|^-3 is.
constexpr double inverse_cube_power = -1.5;

// Sources summed by one work item.
constexpr size_t sources_per_item = 16;

// Largest box of the dense path: every thread holds five arrays of this many
// doubles (eight with complex coefficients).
constexpr size_t max_kernel_box_slots = size_t{1} << 20;

// Bytes of the item sums parked at once, which sets how many items go in one
// window of the ordered reduction (at least four per thread): fewer windows,
// fewer points where the threads wait for each other.
constexpr size_t parked_bytes = size_t{8} << 20;

// Return the window of the ordered reduction for items of `item_bytes` on
// `threads` threads.
size_t window_for(size_t item_bytes, int threads) {
    return std::max(4 * static_cast<size_t>(threads),
                    std::min<size_t>(1024, parked_bytes / std::max<size_t>(item_bytes, 1)));
}

// Least estimated work of one thread, in seconds. A call with less work per
// thread runs on fewer threads: a thread that the machine holds up for a
// moment (a shared machine preempts for milliseconds) delays the whole call,
// and the call cannot end before every thread of the team has run.
constexpr double min_seconds_per_thread = 2e-3;

// Estimated seconds of one pair on the dense path: a fixed cost and a cost
// per rank of the box (measured on the development machine, 2.1 GHz: the
// loop of 360 elements in 3 variables at order 15, 816 ranks, 3 us a pair;
// maps in 2 variables, 0.6 us at order 15, 0.1 us at order 0).
double dense_pair_seconds(size_t ranks, bool complex) {
    return 1e-7 + 4e-9 * static_cast<double>(ranks) * (complex ? 2.0 : 1.0);
}

// Return the threads for `seconds` of estimated work: at most the runtime's
// count, at least 1.
int threads_for(double seconds) {
    const double most = omp_get_max_threads();
    return static_cast<int>(std::clamp(seconds / min_seconds_per_thread, 1.0, most));
}

// Least time between two calls of the poll function.
constexpr std::chrono::milliseconds poll_interval(10);

const char* const group_names[3] = {"source point", "dl vector", "field point"};
const char* const component_names[3] = {"x", "y", "z"};

// The work items of a batch and the pairs they hold: (field point, block of
// sources_per_item sources), or whole field points where there are enough of
// them for the threads (points_per_thread each at least) or a point has one
// block only. A whole point's item sums its blocks in the order the items of
// the blocks would be added, so both plans give the same bits.
struct ItemPlan {
    size_t n_sources;
    size_t blocks_per_point;
    bool by_point;
    uint64_t n_items;

    size_t field_point(uint64_t m) const {
        return static_cast<size_t>(by_point ? m : m / blocks_per_point);
    }
    // The blocks of item m: [first_block(m), end_block(m)).
    size_t first_block(uint64_t m) const {
        return by_point ? 0 : static_cast<size_t>(m % blocks_per_point);
    }
    size_t end_block(uint64_t m) const { return by_point ? blocks_per_point : first_block(m) + 1; }
    size_t first_source(size_t block) const { return block * sources_per_item; }
    size_t end_source(size_t block) const {
        return std::min(n_sources, first_source(block) + sources_per_item);
    }
    bool last_of_point(uint64_t m) const { return end_block(m) == blocks_per_point; }
};

// Field points per thread from which an item is a whole field point.
constexpr size_t points_per_thread = 8;

ItemPlan plan_items(size_t n_field_points, size_t n_sources, int threads) {
    const size_t blocks = (n_sources + sources_per_item - 1) / sources_per_item;
    const bool by_point =
        blocks <= 1 || n_field_points >= points_per_thread * static_cast<size_t>(threads);
    const uint64_t items = n_sources == 0 ? 0
                           : by_point     ? uint64_t{n_field_points}
                                          : uint64_t{n_field_points} * blocks;
    return {n_sources, blocks, by_point, items};
}

// Calls of the poll function on the calling thread (thread 0 of the parallel
// region), at most one per poll_interval, with the pairs done so far.
class Poller {
public:
    Poller(zel_poll_fn poll, void* context, uint64_t total)
        : poll_(poll), context_(context), total_(total), last_(std::chrono::steady_clock::now()) {}

    // Count `pairs` more pairs done; on thread 0 (also the calling thread
    // outside the parallel loop, while it prepares the batch), call the poll
    // function when it is due. Throws zel_stopped when it returns false.
    void done(uint64_t pairs) {
        done_ += pairs;
        if (poll_ == nullptr || omp_get_thread_num() != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < poll_interval) return;
        last_ = now;
        if (!poll_(context_, done_.load(), total_)) throw zel_stopped();
    }

    // The last call, with every pair done.
    void finish() {
        if (poll_ != nullptr && !poll_(context_, total_, total_)) throw zel_stopped();
    }

private:
    zel_poll_fn poll_;
    void* context_;
    uint64_t total_;
    std::atomic<uint64_t> done_{0};
    std::chrono::steady_clock::time_point last_;
};

// Throw the error of a pair whose r . r has no nonzero constant term.
[[noreturn]] void reject_coincident(size_t field_point, size_t source) {
    throw std::invalid_argument(std::string(function) + ": field point " +
                                std::to_string(field_point) + " lies on source point " +
                                std::to_string(source) + ": r . r has a zero constant term");
}

// Throw the error of the first negative exponent of the batch, naming its
// series and term. The rows are scanned once; the series only when one is
// negative.
void require_non_negative_batch(const CopiedBatch& batch) {
    int32_t least = 0;
    for (int32_t e : batch.exponents) least = std::min(least, e);
    if (least >= 0) return;
    const std::vector<ZelDataC>* groups[3] = {&batch.sp, &batch.dl, &batch.fp};
    for (int g = 0; g < 3; ++g) {
        for (size_t s = 0; s < groups[g]->size(); ++s) {
            require_non_negative_exponents(&(*groups[g])[s], function,
                                           std::string(group_names[g]) + " " +
                                               std::to_string(s / 3) + ", component " +
                                               component_names[s % 3] + ",");
        }
    }
}

// ---------------------------------------------------------------------------
// Dense path

// A term list in box slots: a view of consecutive terms.
struct TermSpan {
    const BoxTerm* first = nullptr;
    size_t count = 0;

    TermSpan() = default;
    TermSpan(const BoxTerm* f, size_t n) : first(f), count(n) {}
    TermSpan(const std::vector<BoxTerm>& v) : first(v.data()), count(v.size()) {}
    const BoxTerm* begin() const { return first; }
    const BoxTerm* end() const { return first + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const BoxTerm& operator[](size_t t) const { return first[t]; }
};

// The term lists of one group of records (sorted by slot), in one array.
struct TermLists {
    std::vector<BoxTerm> terms;
    std::vector<size_t> begin{0};

    size_t size() const { return begin.size() - 1; }
    TermSpan operator[](size_t s) const {
        return {terms.data() + begin[s], begin[s + 1] - begin[s]};
    }
    // Append the terms of `series` of degree at most the box's order.
    void append(const ZelDataC* series, const DegreeBox& box) {
        const size_t d = static_cast<size_t>(series->dimension), first = terms.size();
        for (size_t t = 0; t < series->n_terms; ++t) {
            const int32_t* row = series->exponents + t * d;
            int64_t degree = 0;
            for (size_t k = 0; k < d; ++k) degree += row[k];
            if (degree <= box.order()) {
                terms.push_back({box.slot(row), static_cast<int>(degree), series->coeffs[t]});
            }
        }
        std::sort(terms.begin() + static_cast<std::ptrdiff_t>(first), terms.end(),
                  [](const BoxTerm& x, const BoxTerm& y) { return x.slot < y.slot; });
        begin.push_back(terms.size());
    }
};

// Term lists in box slots with distinct slots: a sum of products collected in
// a dense scratch array, whose touched slots are remembered and cleared.
class TermCollector {
public:
    explicit TermCollector(size_t slots) : value_(slots), touched_(slots, false) {}

    void add(uint32_t slot, int degree, complex_t c) {
        if (!touched_[slot]) {
            touched_[slot] = true;
            list_.push_back({slot, degree, complex_t(0.0, 0.0)});
        }
        value_[slot] += c;
    }

    // Move the collected terms into `out` (by ascending slot) and clear.
    void take(std::vector<BoxTerm>& out) {
        std::sort(list_.begin(), list_.end(),
                  [](const BoxTerm& x, const BoxTerm& y) { return x.slot < y.slot; });
        out.clear();
        for (BoxTerm& t : list_) {
            t.coeff = value_[t.slot];
            value_[t.slot] = complex_t(0.0, 0.0);
            touched_[t.slot] = false;
            out.push_back(t);
        }
        list_.clear();
    }

private:
    std::vector<complex_t> value_;
    std::vector<bool> touched_;
    std::vector<BoxTerm> list_;
};

// The product of two complex numbers by the schoolbook formula.
complex_t times(complex_t x, complex_t y) {
    return complex_t(x.real() * y.real() - x.imag() * y.imag(),
                     x.real() * y.imag() + x.imag() * y.real());
}

// Add f * x * y truncated at `order` to `into`.
void collect_products(TermSpan x, TermSpan y, complex_t f, int order, TermCollector& into) {
    for (const BoxTerm& s : x) {
        const complex_t fs = times(f, s.coeff);
        for (const BoxTerm& t : y) {
            if (s.degree + t.degree <= order) {
                into.add(s.slot + t.slot, s.degree + t.degree, times(fs, t.coeff));
            }
        }
    }
}

// Set `out` to a - b for term lists sorted by slot.
void subtract_terms(TermSpan a, TermSpan b, std::vector<BoxTerm>& out) {
    out.clear();
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].slot < b[j].slot)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].slot < a[i].slot) {
            out.push_back({b[j].slot, b[j].degree, -b[j].coeff});
            ++j;
        } else {
            out.push_back({a[i].slot, a[i].degree, a[i].coeff - b[j].coeff});
            ++i;
            ++j;
        }
    }
}

// Doubles of the powers of one item that a thread keeps at once (the sources
// of an item are taken in chunks of at most this many positions).
constexpr size_t item_power_doubles = size_t{1} << 17;

// One thread's arrays for the dense path: box arrays (g, the accumulators) and
// arrays in the positions of the box's LeadGroups (the powers of an item's
// sources, and the sums G and H of constant sources).
struct DenseScratch {
    std::vector<double> g_re, g_im;
    std::array<std::vector<double>, 3> acc_re, acc_im;
    TermCollector collector;
    LeadMoves moves;
    std::vector<BoxTerm> r[3], u, v, cross[3], minus;
    std::vector<double> powers_re, powers_im;  // chunk rows of positions
    size_t chunk;
    // The powers of a chunk side by side (power_lanes.h), while they fit.
    bool lanes;
    std::vector<BoxTerm> v_of[sources_per_item];
    complex_t g0_of[power_lanes];
    std::vector<complex_t> lane_coeffs;
    std::vector<double> lanes_re, lanes_im;
    std::vector<double> sums_re, sums_im;  // 8 per position: G_0 H_0 G_1 H_1 G_2 H_2
    std::array<std::vector<double>, 3> G_re, G_im, H_re, H_im;

    DenseScratch(size_t slots, size_t positions, bool complex)
        : g_re(slots), g_im(complex ? slots : 0), collector(slots) {
        const size_t c = complex ? 1 : 0;
        chunk = std::max<size_t>(1, std::min(sources_per_item, item_power_doubles / positions));
        powers_re.resize(chunk * positions);
        powers_im.resize(c * chunk * positions);
        lanes = chunk == sources_per_item && sources_per_item <= power_lanes;
        if (lanes) {
            lanes_re.resize(power_lanes * positions);
            lanes_im.resize(c * power_lanes * positions);
            sums_re.resize(8 * positions);
            sums_im.resize(c * 8 * positions);
        }
        for (int k = 0; k < 3; ++k) {
            acc_re[k].resize(slots);
            acc_im[k].resize(c * slots);
            G_re[k].resize(positions);
            G_im[k].resize(c * positions);
            H_re[k].resize(positions);
            H_im[k].resize(c * positions);
        }
    }
};

// Add to out[k][q0 + l] the sums over j < m of c[j][k] * x_j[q0 + l],
// x_j = x + j * stride, for the six outputs k and l < Len, in ascending j.
template <bool Complex, size_t Len>
void add_weighted_sums_at(const double* xr, const double* xi, size_t stride, size_t m,
                          const std::array<complex_t, 6>* c, size_t q0, double* const* out_re,
                          double* const* out_im) {
    double yr[6][Len], yi[6][Len];
    for (size_t k = 0; k < 6; ++k) {
        for (size_t l = 0; l < Len; ++l) {
            yr[k][l] = out_re[k][q0 + l];
            yi[k][l] = Complex ? out_im[k][q0 + l] : 0.0;
        }
    }
    for (size_t j = 0; j < m; ++j) {
        const double* gr = xr + j * stride + q0;
        const double* gi = Complex ? xi + j * stride + q0 : nullptr;
        for (size_t k = 0; k < 6; ++k) {
            const double cr = c[j][k].real(), ci = c[j][k].imag();
            for (size_t l = 0; l < Len; ++l) {
                if (!Complex) {
                    yr[k][l] += cr * gr[l];
                } else {
                    yr[k][l] += cr * gr[l] - ci * gi[l];
                    yi[k][l] += cr * gi[l] + ci * gr[l];
                }
            }
        }
    }
    for (size_t k = 0; k < 6; ++k) {
        for (size_t l = 0; l < Len; ++l) {
            out_re[k][q0 + l] = yr[k][l];
            if (Complex) out_im[k][q0 + l] = yi[k][l];
        }
    }
}

// Add to out[k][q] the sums over j < m of c[j][k] * x_j[q] for q < n: the
// multiply-adds of 6 m axpys in the same order for each element, with each
// output element loaded and stored once.
template <bool Complex>
void add_weighted_sums(const double* xr, const double* xi, size_t stride, size_t m,
                       const std::array<complex_t, 6>* c, size_t n, double* const* out_re,
                       double* const* out_im) {
    constexpr size_t block = Complex ? 2 : 4;
    size_t q0 = 0;
    for (; q0 + block <= n; q0 += block) {
        add_weighted_sums_at<Complex, block>(xr, xi, stride, m, c, q0, out_re, out_im);
    }
    for (; q0 < n; ++q0) add_weighted_sums_at<Complex, 1>(xr, xi, stride, m, c, q0, out_re, out_im);
}

// The three field components of one item by rank of the box: component k at
// rank r is re[k * ranks + r] + i im[k * ranks + r], with im null for a real
// batch. An item writes every value, so the arrays are never zeroed.
struct RankField {
    std::unique_ptr<double[]> re, im;

    // Make the arrays for a box of `ranks` ranks.
    void make(size_t ranks, bool complex) {
        re.reset(new double[3 * ranks]);
        im.reset(complex ? new double[3 * ranks] : nullptr);
    }
};

// The dense path over the batch's term lists (sp, dl, fp: one list per record,
// sorted by slot).
class DenseKernel {
public:
    DenseKernel(const LeadGroups& groups, bool complex, const TermLists terms[3])
        : groups_(groups),
          box_(groups.box()),
          complex_(complex),
          sp_(terms[0]),
          dl_(terms[1]),
          fp_(terms[2]) {
        auto constant = [](TermSpan t) { return t.empty() || (t.size() == 1 && t[0].slot == 0); };
        for (size_t j = 0; j < sp_.size() / 3; ++j) {
            bool c = true;
            for (int k = 0; k < 3; ++k)
                c = c && constant(sp_[3 * j + k]) && constant(dl_[3 * j + k]);
            constant_source_.push_back(c);
        }
    }

    // Set `field` to the sum over sources [first, end) of the fields at field
    // point i, using the calling thread's scratch.
    void compute(size_t i, size_t first, size_t end, DenseScratch& s, RankField& field) const {
        bool constant = true;
        for (size_t j = first; j < end; ++j) constant = constant && constant_source_[j];
        if (constant) {
            if (complex_) {
                constant_sources<true>(i, first, end, s, field);
            } else {
                constant_sources<false>(i, first, end, s, field);
            }
            return;
        }
        clear_accumulators(s);
        for (size_t j = first; j < end; ++j) {
            if (complex_) {
                add_pair<true>(i, j, s);
            } else {
                add_pair<false>(i, j, s);
            }
        }
        const size_t ranks = box_.ranks();
        field.make(ranks, complex_);
        for (int k = 0; k < 3; ++k) {
            double* re = field.re.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) re[r] = s.acc_re[k][box_.slot_of_rank(r)];
            if (!complex_) continue;
            double* im = field.im.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) im[r] = s.acc_im[k][box_.slot_of_rank(r)];
        }
    }

private:
    // Set the three box accumulators to zero at every row.
    void clear_accumulators(DenseScratch& s) const {
        const size_t extent = box_.run_extent();
        for (const BoxRun& run : box_.runs()) {
            const size_t n =
                std::min(extent, static_cast<size_t>(box_.order() - run.lead_degree) + 1);
            for (int k = 0; k < 3; ++k) {
                std::fill_n(s.acc_re[k].data() + run.base, n, 0.0);
                if (complex_) std::fill_n(s.acc_im[k].data() + run.base, n, 0.0);
            }
        }
    }

    // Copy x (in positions) into the box arrays at the slots of its rows.
    template <bool Complex>
    void to_box(const double* xr, const double* xi, double* box_re, double* box_im) const {
        for (size_t p = 0; p < groups_.positions(); ++p) {
            const uint32_t slot = groups_.slot_of_position(p);
            box_re[slot] = xr[p];
            if (Complex) box_im[slot] = xi[p];
        }
    }

    // Return the constant term of a term list without other terms.
    static complex_t constant_of(TermSpan t) {
        return t.empty() ? complex_t(0.0, 0.0) : t[0].coeff;
    }

    // The item of field point i and the sources [first, end), every one with
    // constant position s_j and dl vector dl_j. With g_j = |r_j|^-3,
    //   sum_j dl_j x (fp - s_j) g_j = G x fp - H,
    //   G = sum_j g_j dl_j,  H = sum_j g_j (dl_j x s_j),
    // so each pair adds g_j times six numbers into G and H (the powers of a
    // chunk of sources at once), and the products with the field point's
    // series are made once per item.
    template <bool Complex>
    void constant_sources(size_t i, size_t first, size_t end, DenseScratch& s,
                          RankField& field) const {
        const size_t n = groups_.positions(), extent = box_.run_extent();
        double* G_H_re[6];
        double* G_H_im[6];
        for (int k = 0; k < 3; ++k) {
            G_H_re[2 * k] = s.G_re[k].data();
            G_H_re[2 * k + 1] = s.H_re[k].data();
            G_H_im[2 * k] = s.G_im[k].data();
            G_H_im[2 * k + 1] = s.H_im[k].data();
        }
        // G and H are set from the lanes when the first chunk takes them,
        // otherwise zeroed before the first sums are added.
        bool sums_set = false;
        auto zero_sums = [&] {
            for (size_t k = 0; k < 6; ++k) {
                std::fill_n(G_H_re[k], n, 0.0);
                if (Complex) std::fill_n(G_H_im[k], n, 0.0);
            }
            sums_set = true;
        };
        std::array<complex_t, 6> factors[sources_per_item];
        for (size_t chunk_first = first; chunk_first < end; chunk_first += s.chunk) {
            const size_t m = std::min(s.chunk, end - chunk_first);
            for (size_t c = 0; c < m; ++c) {
                const size_t j = chunk_first + c;
                complex_t dl[3], sp[3];
                for (int k = 0; k < 3; ++k) {
                    dl[k] = mu_0_4pi * constant_of(dl_[3 * j + k]);
                    sp[k] = constant_of(sp_[3 * j + k]);
                }
                for (size_t k = 0; k < 3; ++k) {
                    const int a = (k + 1) % 3, b = (k + 2) % 3;
                    factors[c][2 * k] = dl[k];
                    factors[c][2 * k + 1] = times(dl[a], sp[b]) - times(dl[b], sp[a]);
                }
            }
            if (chunk_first == first && chunk_lanes<Complex>(i, chunk_first, m, s)) {
                // The whole item in one chunk: G and H straight from the lanes.
                complex_t weights[power_lanes * 8];
                for (size_t c = 0; c < m; ++c) {
                    for (size_t k = 0; k < 8; ++k) {
                        weights[c * 8 + k] = k < 6 ? factors[c][k] : complex_t(0.0, 0.0);
                    }
                }
                lane_sums_on(unit_, Complex, n, s.lanes_re.data(), s.lanes_im.data(), m, weights,
                             s.sums_re.data(), s.sums_im.data());
                for (size_t k = 0; k < 6; ++k) {
                    double* to_re = G_H_re[k];
                    for (size_t q = 0; q < n; ++q) to_re[q] = s.sums_re[q * 8 + k];
                    if (Complex) {
                        double* to_im = G_H_im[k];
                        for (size_t q = 0; q < n; ++q) to_im[q] = s.sums_im[q * 8 + k];
                    }
                }
                sums_set = true;
                continue;
            }
            if (!sums_set) zero_sums();
            for (size_t c = 0; c < m; ++c) {
                pair_power<Complex>(i, chunk_first + c, s, s.powers_re.data() + c * n,
                                    Complex ? s.powers_im.data() + c * n : nullptr);
            }
            add_weighted_sums<Complex>(s.powers_re.data(), s.powers_im.data(), n, m, factors, n,
                                       G_H_re, G_H_im);
        }
        if (!sums_set) zero_sums();
        // G into the box (the g arrays, free now), then G x fp into the
        // accumulators: component k gets G_a fp_b - G_b fp_a.
        clear_accumulators(s);
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            for (int side = 0; side < 2; ++side) {
                const int g_component = side == 0 ? a : b;
                const TermSpan fp = fp_[3 * i + (side == 0 ? b : a)];
                to_box<Complex>(s.G_re[g_component].data(), s.G_im[g_component].data(),
                                s.g_re.data(), s.g_im.data());
                s.minus.assign(fp.begin(), fp.end());
                if (side == 1) {
                    for (BoxTerm& t : s.minus) t.coeff = -t.coeff;
                }
                push_runs<Complex>(box_, box_.runs(), extent, s.minus.data(), s.minus.size(),
                                   s.g_re.data(), s.g_im.data(), s.acc_re[k].data(),
                                   Complex ? s.acc_im[k].data() : nullptr);
            }
        }
        const size_t ranks = box_.ranks();
        field.make(ranks, Complex);
        for (int k = 0; k < 3; ++k) {
            double* re = field.re.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) {
                re[r] = s.acc_re[k][box_.slot_of_rank(r)] - s.H_re[k][groups_.position_of_rank(r)];
            }
            if (!Complex) continue;
            double* im = field.im.get() + k * ranks;
            for (size_t r = 0; r < ranks; ++r) {
                im[r] = s.acc_im[k][box_.slot_of_rank(r)] - s.H_im[k][groups_.position_of_rank(r)];
            }
        }
    }

    // Set r (s.r) to field point i - source j, v to the terms of
    // (r . r) / u0 - 1 for the constant term u0 of r . r, and return
    // u0^(-3/2).
    template <bool Complex>
    complex_t pair_terms(size_t i, size_t j, DenseScratch& s, std::vector<BoxTerm>& v) const {
        const int order = box_.order();
        for (int k = 0; k < 3; ++k) subtract_terms(fp_[3 * i + k], sp_[3 * j + k], s.r[k]);
        for (int k = 0; k < 3; ++k) collect_products(s.r[k], s.r[k], 1.0, order, s.collector);
        s.collector.take(s.u);
        const complex_t u0 = !s.u.empty() && s.u[0].slot == 0 ? s.u[0].coeff : complex_t(0.0, 0.0);
        if (u0 == complex_t(0.0, 0.0)) reject_coincident(i, j);
        v.clear();
        for (const BoxTerm& t : s.u) {
            if (t.slot != 0)
                v.push_back({t.slot, t.degree, Complex ? t.coeff / u0 : t.coeff / u0.real()});
        }
        return principal_power(u0, inverse_cube_power);
    }

    // Set r (s.r) to field point i - source j and g_re, g_im (in positions)
    // to (r . r)^(-3/2) truncated at the order.
    template <bool Complex>
    void pair_power(size_t i, size_t j, DenseScratch& s, double* g_re, double* g_im) const {
        const complex_t g0 = pair_terms<Complex>(i, j, s, s.v);
        power_groups<Complex>(groups_, s.moves, g0, s.v.data(), s.v.size(), inverse_cube_power,
                              g_re, g_im);
    }

    // Set s.lanes to the powers of the pairs of field point i and sources
    // first + c, c < m, side by side, and return true; or return false when
    // the scratch has no lanes or the pairs' terms differ in their slots.
    template <bool Complex>
    bool chunk_lanes(size_t i, size_t first, size_t m, DenseScratch& s) const {
        if (!s.lanes || m > power_lanes) return false;
        for (size_t c = 0; c < m; ++c) {
            s.g0_of[c] = pair_terms<Complex>(i, first + c, s, s.v_of[c]);
            const std::vector<BoxTerm>& v = s.v_of[c];
            const bool same = v.size() == s.v_of[0].size() &&
                              std::equal(v.begin(), v.end(), s.v_of[0].begin(),
                                         [](const BoxTerm& x, const BoxTerm& y) {
                                             return x.slot == y.slot && x.degree == y.degree;
                                         });
            if (!same) return false;
        }
        const size_t n_v = s.v_of[0].size();
        s.lane_coeffs.assign(n_v * power_lanes, complex_t(0.0, 0.0));
        for (size_t c = 0; c < m; ++c) {
            for (size_t t = 0; t < n_v; ++t)
                s.lane_coeffs[t * power_lanes + c] = s.v_of[c][t].coeff;
        }
        for (size_t c = m; c < power_lanes; ++c) s.g0_of[c] = complex_t(0.0, 0.0);
        power_lanes_on(unit_, Complex, groups_, s.moves, s.g0_of, s.v_of[0].data(),
                       s.lane_coeffs.data(), n_v, inverse_cube_power, s.lanes_re.data(),
                       s.lanes_im.data());
        return true;
    }

    // Add the field of source j at field point i to the accumulators.
    template <bool Complex>
    void add_pair(size_t i, size_t j, DenseScratch& s) const {
        const int order = box_.order();
        pair_power<Complex>(i, j, s, s.powers_re.data(), s.powers_im.data());
        to_box<Complex>(s.powers_re.data(), s.powers_im.data(), s.g_re.data(), s.g_im.data());

        // mu_0_4pi dl x r, right-handed, then each component against g.
        const TermSpan dl[3] = {dl_[3 * j], dl_[3 * j + 1], dl_[3 * j + 2]};
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            collect_products(dl[a], s.r[b], mu_0_4pi, order, s.collector);
            collect_products(dl[b], s.r[a], -mu_0_4pi, order, s.collector);
            s.collector.take(s.cross[k]);
            push_runs<Complex>(box_, box_.runs(), box_.run_extent(), s.cross[k].data(),
                               s.cross[k].size(), s.g_re.data(), s.g_im.data(), s.acc_re[k].data(),
                               Complex ? s.acc_im[k].data() : nullptr);
        }
    }

    const LeadGroups& groups_;
    const DegreeBox& box_;
    bool complex_;
    LaneUnit unit_ = best_lane_unit();
    const TermLists& sp_;
    const TermLists& dl_;
    const TermLists& fp_;
    std::vector<bool> constant_source_;
};

// Run the dense path: B_fields[3i + k] gets component k at field point i.
void run_dense(const CopiedBatch& batch, const DegreeBox& box, bool complex, Poller& poller,
               std::vector<OwnedSeries>& B_fields) {
    TermLists terms[3];
    const std::vector<ZelDataC>* groups[3] = {&batch.sp, &batch.dl, &batch.fp};
    for (int g = 0; g < 3; ++g) {
        size_t n_terms = 0;
        for (const ZelDataC& series : *groups[g]) n_terms += series.n_terms;
        terms[g].terms.reserve(n_terms);
        terms[g].begin.reserve(groups[g]->size() + 1);
        for (const ZelDataC& series : *groups[g]) {
            if (terms[g].size() % 4096 == 0) poller.done(0);
            terms[g].append(&series, box);
        }
    }
    const LeadGroups lead_groups(box);
    const DenseKernel kernel(lead_groups, complex, terms);
    const size_t n_sources = batch.sp.size() / 3, n_points = batch.fp.size() / 3;
    const int threads = threads_for(static_cast<double>(n_sources) * static_cast<double>(n_points) *
                                    dense_pair_seconds(box.ranks(), complex));
    const ItemPlan plan = plan_items(n_points, n_sources, threads);

    std::vector<std::unique_ptr<DenseScratch>> scratch(static_cast<size_t>(threads));
    // The running total of the field point in hand, laid out as a RankField:
    // one for the adding (items of blocks), one per thread (whole points).
    const size_t ranks = box.ranks(), n_values = 3 * ranks;
    std::vector<double> total_re(n_values, 0.0), total_im(complex ? n_values : 0, 0.0);
    std::vector<RankField> point_totals(plan.by_point ? scratch.size() : 0);
    // Set B_fields of field point i from the totals re, im (im null for a real batch).
    auto store = [&](size_t i, const double* re_all, const double* im_all) {
        for (size_t k = 0; k < 3; ++k) {
            const double* re = re_all + k * ranks;
            const double* im = im_all != nullptr ? im_all + k * ranks : nullptr;
            B_fields[3 * i + k].reset(series_from_rank_values(
                box, [&](size_t r) { return complex_t(re[r], im != nullptr ? im[r] : 0.0); }));
        }
    };
    OrderedReduction<RankField> items(
        plan.n_items, window_for((complex ? 2 : 1) * sizeof(double) * n_values, threads));
    items.run(
        [&](uint64_t m, RankField& field) {
            const size_t thread = static_cast<size_t>(omp_get_thread_num());
            std::unique_ptr<DenseScratch>& s = scratch[thread];
            if (!s) s.reset(new DenseScratch(box.slots(), lead_groups.positions(), complex));
            const size_t i = plan.field_point(m);
            if (!plan.by_point) {
                const size_t b = plan.first_block(m);
                kernel.compute(i, plan.first_source(b), plan.end_source(b), *s, field);
                poller.done(plan.end_source(b) - plan.first_source(b));
                return;
            }
            // A whole point: its blocks' sums added from zero in block order.
            RankField& block = point_totals[thread];
            field.make(ranks, complex);
            std::fill(field.re.get(), field.re.get() + n_values, 0.0);
            if (complex) std::fill(field.im.get(), field.im.get() + n_values, 0.0);
            for (size_t b = 0; b < plan.blocks_per_point; ++b) {
                kernel.compute(i, plan.first_source(b), plan.end_source(b), *s, block);
                for (size_t q = 0; q < n_values; ++q) field.re[q] += block.re[q];
                if (complex) {
                    for (size_t q = 0; q < n_values; ++q) field.im[q] += block.im[q];
                }
                poller.done(plan.end_source(b) - plan.first_source(b));
            }
        },
        [&](uint64_t m, RankField& field) {
            const size_t i = plan.field_point(m);
            if (plan.by_point) {
                store(i, field.re.get(), complex ? field.im.get() : nullptr);
                return;
            }
            for (size_t q = 0; q < n_values; ++q) total_re[q] += field.re[q];
            if (complex) {
                for (size_t q = 0; q < n_values; ++q) total_im[q] += field.im[q];
            }
            if (!plan.last_of_point(m)) return;
            store(i, total_re.data(), complex ? total_im.data() : nullptr);
            std::fill(total_re.begin(), total_re.end(), 0.0);
            std::fill(total_im.begin(), total_im.end(), 0.0);
        },
        threads);
}

// ---------------------------------------------------------------------------
// Record path

using PairField = std::array<OwnedSeries, 3>;

// Return a - b for records, without threshold.
ZelDataC difference(const ZelDataC* a, const ZelDataC* b) {
    OwnedSeries minus_b(zel_negate(b));
    return add_exact(a, minus_b.get());
}

// Return x scaled by f.
ZelDataC scaled(const ZelDataC* x, double f) {
    ZelDataC out = clone_zel_data(x);
    for (size_t t = 0; t < out.n_terms; ++t) out.coeffs[t] *= f;
    return out;
}

// Add the field of source j at field point i to `sum`, by the exported
// truncated operations.
void add_pair_records(const CopiedBatch& batch, size_t i, size_t j, int order, PairField& sum) {
    const ZelDataC* sp = &batch.sp[3 * j];
    const ZelDataC* dl = &batch.dl[3 * j];
    const ZelDataC* fp = &batch.fp[3 * i];
    OwnedSeries r[3];
    for (int k = 0; k < 3; ++k) r[k].reset(difference(&fp[k], &sp[k]));
    OwnedSeries u(create_zel_data(batch.dimension, 0));
    for (int k = 0; k < 3; ++k) {
        OwnedSeries square(zel_multiply_truncated(r[k].get(), r[k].get(), order));
        u.reset(add_exact(u.get(), square.get()));
    }
    const bool has_constant = u->n_terms > 0 && row_degree(u->exponents, u->dimension) == 0 &&
                              u->coeffs[0] != complex_t(0.0, 0.0);
    if (!has_constant) reject_coincident(i, j);
    OwnedSeries g(zel_power_truncated(u.get(), inverse_cube_power, order));
    for (int k = 0; k < 3; ++k) {
        const int a = (k + 1) % 3, b = (k + 2) % 3;
        OwnedSeries ab(zel_multiply_truncated(&dl[a], r[b].get(), order));
        OwnedSeries ba(zel_multiply_truncated(&dl[b], r[a].get(), order));
        OwnedSeries cross(difference(ab.get(), ba.get()));
        OwnedSeries cross_scaled(scaled(cross.get(), mu_0_4pi));
        OwnedSeries field(zel_multiply_truncated(cross_scaled.get(), g.get(), order));
        sum[k].reset(add_exact(sum[k].get(), field.get()));
    }
}

// Run the record path: B_fields[3i + k] gets component k at field point i.
void run_records(const CopiedBatch& batch, int order, Poller& poller,
                 std::vector<OwnedSeries>& B_fields) {
    const int dimension = batch.dimension;
    // The record path serves boxes too large for the dense one (or batches
    // with a coefficient that is not finite): every thread the runtime has.
    const int threads = omp_get_max_threads();
    const ItemPlan plan = plan_items(batch.fp.size() / 3, batch.sp.size() / 3, threads);
    OrderedReduction<PairField> items(plan.n_items, 4 * static_cast<size_t>(threads));
    items.run(
        [&](uint64_t m, PairField& sum) {
            // A whole point adds its blocks' sums to an empty series in
            // block order, as the adding of the blocks' items to the
            // point's empty total would.
            PairField block;
            for (OwnedSeries& s : sum) s.reset(create_zel_data(dimension, 0));
            for (size_t b = plan.first_block(m); b < plan.end_block(m); ++b) {
                PairField& into = plan.by_point ? block : sum;
                if (plan.by_point) {
                    for (OwnedSeries& s : block) s.reset(create_zel_data(dimension, 0));
                }
                for (size_t j = plan.first_source(b); j < plan.end_source(b); ++j) {
                    add_pair_records(batch, plan.field_point(m), j, order, into);
                }
                if (plan.by_point) {
                    for (int k = 0; k < 3; ++k)
                        sum[k].reset(add_exact(sum[k].get(), block[k].get()));
                }
                poller.done(plan.end_source(b) - plan.first_source(b));
            }
        },
        [&](uint64_t m, PairField& sum) {
            const size_t i = plan.field_point(m);
            for (int k = 0; k < 3; ++k) {
                OwnedSeries& total = B_fields[3 * i + k];
                if (plan.by_point) {
                    total = std::move(sum[k]);  // the whole chain, from an empty series
                } else {
                    total.reset(add_exact(total.get(), sum[k].get()));
                }
            }
        });
}

}  // namespace

void biot_savart_truncated_c(const int32_t* all_exponents, const complex_t* all_coeffs,
                             const int32_t* shapes, int32_t** result_exps,
                             complex_t** result_coeffs, int32_t** result_shapes,
                             size_t* total_result_terms_out, int order, zel_poll_fn poll,
                             void* poll_context) {
    require_order(order, function);
    CopiedBatch batch = copy_batch(all_exponents, all_coeffs, shapes, function);
    const int32_t n_field_points = shapes[2];
    const int dimension = shapes[3];
    Poller poller(poll, poll_context, uint64_t{batch.sp.size() / 3} * (batch.fp.size() / 3));
    require_non_negative_batch(batch);

    // The variables that occur in a row of degree at most the order span the
    // box; the batch is real or complex. One pass over the rows of the copy.
    std::vector<int> top(static_cast<size_t>(dimension), 0);
    bool complex = false, finite = true;
    const size_t d = static_cast<size_t>(dimension);
    const size_t rows_per_poll = std::max<size_t>(1, (size_t{1} << 16) / std::max<size_t>(d, 1));
    for (size_t t = 0; t < batch.coeffs.size(); ++t) {
        if (t % rows_per_poll == 0) poller.done(0);
        const int32_t* row = batch.exponents.data() + t * d;
        if (row_degree(row, dimension) > order) continue;
        for (size_t k = 0; k < d; ++k) {
            if (row[k] > 0) top[k] = order;
        }
        const complex_t c = batch.coeffs[t];
        complex = complex || c.imag() != 0.0;
        finite = finite && std::isfinite(c.real()) && std::isfinite(c.imag());
    }

    std::vector<OwnedSeries> B_fields(record_count(n_field_points));
    for (OwnedSeries& total : B_fields) total.reset(create_zel_data(dimension, 0));
    if (finite && DegreeBox::fits(top, order, max_kernel_box_slots)) {
        const DegreeBox box(top, order);
        run_dense(batch, box, complex, poller, B_fields);
    } else {
        run_records(batch, order, poller, B_fields);
    }
    poller.finish();
    batch = CopiedBatch();

    pack_fields(B_fields, n_field_points, dimension, result_exps, result_coeffs, result_shapes,
                total_result_terms_out, function);
}
