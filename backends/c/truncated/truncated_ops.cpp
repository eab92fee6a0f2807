// Checks, exact merges and the sorted-list forms of the truncated product and
// power: the general path for rows that do not fit a DegreeBox (many variables
// at a high order), where the terms are kept as lists sorted into term order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "record/owned_series.h"
#include "record/record_checks.h"
#include "truncated/truncated.h"
#include "truncated/work_limits.h"

// Order 0 passes and keeps only the constant rows; the message names the function and the rejected
// order.
void require_order(int order, const char* function) {
    if (order < 0) {
        throw std::invalid_argument(std::string(function) + ": order is " + std::to_string(order) +
                                    ", must not be negative");
    }
}

// Reads the exponents as one flat array of n_terms * dimension values, so the first negative one
// at flat index i is term i / dimension and variable i % dimension: with dimension 3, index 7
// gives term 2, variable 1. With dimension 0, n is 0 and the function returns false before any
// division.
bool find_negative_exponent(const ZelDataC* series, size_t* term, size_t* variable) {
    const size_t n = series->n_terms * static_cast<size_t>(series->dimension);
    // The least exponent first, in a loop without an exit (which vectorises);
    // the first negative one only when there is one.
    int32_t least = 0;
    for (size_t i = 0; i < n; ++i) least = std::min(least, series->exponents[i]);
    if (least >= 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (series->exponents[i] < 0) {
            *term = i / static_cast<size_t>(series->dimension);
            *variable = i % static_cast<size_t>(series->dimension);
            return true;
        }
    }
    return false;
}

void require_non_negative_exponents(const ZelDataC* series, const char* function,
                                    const std::string& what) {
    // t and k are read only after find_negative_exponent has set them, so their start values never
    // reach the message.
    size_t t = 0, k = 0;
    if (!find_negative_exponent(series, &t, &k)) return;
    const int32_t e = series->exponents[t * static_cast<size_t>(series->dimension) + k];
    throw std::invalid_argument(std::string(function) + ": " + what + " term " + std::to_string(t) +
                                " has the negative exponent " + std::to_string(e) + " (variable " +
                                std::to_string(k) + ")");
}

// Summing in 64 bits keeps large exponents from wrapping: two exponents of 2^31 - 1 give 2^32 - 2,
// which still fits.
int64_t row_degree(const int32_t* row, int dimension) {
    int64_t degree = 0;
    for (int k = 0; k < dimension; ++k) degree += row[k];
    return degree;
}

// Rows above the order are skipped, so their exponents do not widen the result; since top starts
// at 0, no entry is ever negative.
std::vector<int> max_exponents(const ZelDataC* series, int order) {
    const size_t d = static_cast<size_t>(series->dimension);
    std::vector<int> top(d, 0);
    for (size_t t = 0; t < series->n_terms; ++t) {
        const int32_t* row = series->exponents + t * d;
        if (row_degree(row, series->dimension) > order) continue;
        for (size_t k = 0; k < d; ++k) top[k] = std::max(top[k], static_cast<int>(row[k]));
    }
    return top;
}

// An empty series counts as real, and so does an imaginary part of -0.0, which compares equal to
// 0.0.
bool is_real(const ZelDataC* series) {
    for (size_t t = 0; t < series->n_terms; ++t) {
        if (series->coeffs[t].imag() != 0.0) return false;
    }
    return true;
}

// An empty series counts as finite.
bool is_finite(const ZelDataC* series) {
    for (size_t t = 0; t < series->n_terms; ++t) {
        if (!std::isfinite(series->coeffs[t].real()) || !std::isfinite(series->coeffs[t].imag())) {
            return false;
        }
    }
    return true;
}

namespace {

// Terms as parallel lists: rows of `dimension` exponents and coefficients.
struct TermList {
    // rows holds dimension exponents per term, one term after another; coeffs is parallel to it
    // and gives the count.
    int dimension = 0;
    std::vector<int32_t> rows;
    std::vector<complex_t> coeffs;

    size_t size() const { return coeffs.size(); }
    const int32_t* row(size_t t) const { return rows.data() + t * static_cast<size_t>(dimension); }
    void push(const int32_t* row, complex_t c) {
        rows.insert(rows.end(), row, row + dimension);
        coeffs.push_back(c);
    }
};

// Return the series of the terms of `list` sorted into term order, rows that
// occur more than once summed in list order, exactly zero sums dropped.
ZelDataC combine(const TermList& list) {
    const int dimension = list.dimension;
    const size_t d = static_cast<size_t>(dimension);
    // Sorting 32-bit indices instead of the terms moves no rows; the stable sort keeps equal rows
    // in list order, so each row's coefficients are summed in the order they were appended. The
    // counter is shared with the merge loop below, so the stop check runs every 65536 steps in
    // all.
    std::vector<uint32_t> order(list.size());
    std::iota(order.begin(), order.end(), 0u);
    size_t comparisons = 0;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        if (++comparisons % 65536 == 0) poll_stop();
        return exponent_compare(list.row(x), list.row(y), dimension) < 0;
    });
    TermList out;
    out.dimension = dimension;
    for (size_t i = 0; i < order.size();) {
        complex_t sum = list.coeffs[order[i]];
        size_t j = i + 1;
        for (; j < order.size() &&
               exponent_compare(list.row(order[i]), list.row(order[j]), dimension) == 0;
             ++j) {
            sum += list.coeffs[order[j]];
        }
        // A sum that is exactly zero drops its row. Example: rows (1,0) with 2, (0,1) with 3, and
        // (1,0) with -2 leave only (0,1) with 3.
        if (sum != complex_t(0.0, 0.0)) out.push(list.row(order[i]), sum);
        if (++comparisons % 65536 == 0) poll_stop();
        i = j;
    }
    OwnedSeries series(create_zel_data(dimension, out.size()));
    copy_values(series->exponents, out.rows.data(), out.size() * d);
    copy_values(series->coeffs, out.coeffs.data(), out.size());
    return series.release();
}

// Append to `into` the products f * x_i * y_j of the terms of x and y whose
// degrees add up to at most `order` (degrees of y in y_degrees).
void append_products(const TermList& x, const std::vector<int64_t>& x_degrees, const TermList& y,
                     const std::vector<int64_t>& y_degrees, int order, complex_t f,
                     TermList& into) {
    // The row buffer is reused for every product. The stop check runs before each row of x when y
    // is long, else every 4096 rows of x. Products whose degrees add up past the order are skipped
    // before any row is formed.
    const size_t d = static_cast<size_t>(into.dimension);
    std::vector<int32_t> row(d);
    for (size_t i = 0; i < x.size(); ++i) {
        if (y.size() > 4096 || i % 4096 == 0) poll_stop();
        const complex_t fx = times(f, x.coeffs[i]);
        for (size_t j = 0; j < y.size(); ++j) {
            if (x_degrees[i] + y_degrees[j] > order) continue;
            for (size_t k = 0; k < d; ++k) row[k] = x.row(i)[k] + y.row(j)[k];
            into.push(row.data(), times(fx, y.coeffs[j]));
        }
    }
}

// Return the terms of `series` of degree at most `order`, and their degrees.
TermList low_terms(const ZelDataC* series, int order, std::vector<int64_t>& degrees) {
    TermList list;
    list.dimension = series->dimension;
    const size_t d = static_cast<size_t>(series->dimension);
    for (size_t t = 0; t < series->n_terms; ++t) {
        const int32_t* row = series->exponents + t * d;
        const int64_t g = row_degree(row, series->dimension);
        if (g > order) continue;
        list.push(row, series->coeffs[t]);
        degrees.push_back(g);
    }
    return list;
}

}  // namespace

ZelDataC add_exact(const ZelDataC* a, const ZelDataC* b) {
    // Both operands are walked in term order, like a merge of sorted lists; the dimension is taken
    // from b when a has no terms. When one list runs out, c forces the rest of the other to be
    // copied.
    const int dimension = a->n_terms > 0 ? a->dimension : b->dimension;
    const size_t d = static_cast<size_t>(dimension);
    TermList out;
    out.dimension = dimension;
    size_t i = 0, j = 0;
    while (i < a->n_terms || j < b->n_terms) {
        int c = 0;
        if (i == a->n_terms) {
            c = 1;
        } else if (j == b->n_terms) {
            c = -1;
        } else {
            c = exponent_compare(a->exponents + i * d, b->exponents + j * d, dimension);
        }
        if (c < 0) {
            out.push(a->exponents + i * d, a->coeffs[i]);
            ++i;
        } else if (c > 0) {
            out.push(b->exponents + j * d, b->coeffs[j]);
            ++j;
        } else {
            const complex_t sum = a->coeffs[i] + b->coeffs[j];
            if (sum != complex_t(0.0, 0.0)) out.push(a->exponents + i * d, sum);
            ++i;
            ++j;
        }
    }
    OwnedSeries series(create_zel_data(dimension, out.size()));
    copy_values(series->exponents, out.rows.data(), out.size() * d);
    copy_values(series->coeffs, out.coeffs.data(), out.size());
    return series.release();
}

// The products come out unsorted and may repeat rows; combine sorts them into term order and sums
// the repeats.
ZelDataC multiply_truncated_sorted(const ZelDataC* a, const ZelDataC* b, int order) {
    std::vector<int64_t> a_degrees, b_degrees;
    const TermList x = low_terms(a, order, a_degrees);
    const TermList y = low_terms(b, order, b_degrees);
    TermList products;
    products.dimension = a->dimension;
    append_products(x, a_degrees, y, b_degrees, order, complex_t(1.0, 0.0), products);
    return combine(products);
}

// Uses the recurrence n g_n = sum over rows v_m of v, m their degree, of ((p + 1) m - n) v_m
// g_{n-m}. Example: p = 2, v = x, g0 = 1: n = 1 gives f = 2, so 2x; n = 2 gives f = 0.5 times x *
// 2x, so x^2; together 1 + 2x + x^2.
ZelDataC power_truncated_sorted(const ZelDataC* v, complex_t g0, double p, int order) {
    const int dimension = v->dimension;
    std::vector<int64_t> v_degrees;
    const TermList x = low_terms(v, order, v_degrees);
    // parts[n]: the terms of degree n of the power, in term order.
    std::vector<TermList> parts(static_cast<size_t>(order) + 1);
    std::vector<std::vector<int64_t>> part_degrees(parts.size());
    parts[0].dimension = dimension;
    std::vector<int32_t> zero_row(static_cast<size_t>(dimension), 0);
    parts[0].push(zero_row.data(), g0);
    part_degrees[0].push_back(0);
    for (int n = 1; n <= order; ++n) {
        // One stop check per degree, besides those inside append_products and combine.
        poll_stop();
        TermList sum;
        sum.dimension = dimension;
        for (size_t t = 0; t < x.size(); ++t) {
            const int64_t m = v_degrees[t];
            if (m > n) continue;
            const double f = ((p + 1.0) * static_cast<double>(m) - n) / n;
            TermList single;
            single.dimension = dimension;
            // Each term of v becomes a one-term list so that append_products can be reused; since
            // its degree m plus the part's degree n - m is exactly n, the limit n never drops a
            // product.
            single.push(x.row(t), x.coeffs[t]);
            const std::vector<int64_t> single_degree{m};
            append_products(single, single_degree, parts[static_cast<size_t>(n - m)],
                            part_degrees[static_cast<size_t>(n - m)], n, complex_t(f, 0.0), sum);
        }
        // combine sorts part n into term order and drops zero sums, and every row kept has degree
        // n, so part_degrees[n] is n throughout.
        OwnedSeries part(combine(sum));
        TermList& kept = parts[static_cast<size_t>(n)];
        kept.dimension = dimension;
        for (size_t t = 0; t < part->n_terms; ++t) {
            kept.push(part->exponents + t * static_cast<size_t>(dimension), part->coeffs[t]);
            part_degrees[static_cast<size_t>(n)].push_back(n);
        }
    }
    // Parts of different degrees share no row, so the final combine sums nothing; it only merges
    // the parts into one list in term order.
    TermList all;
    all.dimension = dimension;
    for (const TermList& part : parts) {
        all.rows.insert(all.rows.end(), part.rows.begin(), part.rows.end());
        all.coeffs.insert(all.coeffs.end(), part.coeffs.begin(), part.coeffs.end());
    }
    return combine(all);
}
