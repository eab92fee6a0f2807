// The truncated kernel's plain-point case (plain_series.h): recognise a batch
// of constant sources and field points p + t, run the plain element kernel at
// order <= 2 and write its derivatives as Taylor coefficients.
#include "kernel/plain_series.h"

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/plain_fields.h"
#include "truncated/truncated.h"

namespace {

// Set *value to the constant of `series` up to the order and return true, or
// return false when it has a term of degree 1..order or two constant terms.
bool constant_of(const ZelDataC& series, int order, double* value) {
    *value = 0.0;
    bool seen = false;
    const int d = series.dimension;
    for (size_t t = 0; t < series.n_terms; ++t) {
        const int64_t degree = row_degree(series.exponents + static_cast<size_t>(d) * t, d);
        if (degree > order) continue;
        if (degree != 0 || seen) return false;
        seen = true;
        *value = series.coeffs[t].real();
    }
    return true;
}

// Set *value to the constant of field point series p + t_v up to the order,
// and *variable to v (-1 at order 0), or return false when it has another
// form.
bool translation_of(const ZelDataC& series, int order, double* value, int* variable) {
    *value = 0.0;
    *variable = -1;
    bool constant_seen = false;
    const int d = series.dimension;
    for (size_t t = 0; t < series.n_terms; ++t) {
        const int32_t* row = series.exponents + static_cast<size_t>(d) * t;
        const int64_t degree = row_degree(row, d);
        if (degree > order) continue;
        if (degree == 0) {
            if (constant_seen) return false;
            constant_seen = true;
            *value = series.coeffs[t].real();
        } else if (degree == 1 && *variable < 0 && series.coeffs[t].real() == 1.0) {
            *variable = row[0] == 1 ? 0 : row[1] == 1 ? 1 : 2;
        } else {
            return false;
        }
    }
    return order == 0 || *variable >= 0;
}

// The rows of degree <= 2 in three variables, in term order.
constexpr int rows[10][3] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 0}, {0, 1, 1},
                             {0, 2, 0}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {2, 0, 0}};

}  // namespace

bool plain_series_field(const CopiedBatch& batch, int order, zel_poll_fn poll, void* poll_context,
                        std::vector<OwnedSeries>& B_fields) {
    // Three variables up to order 2; at order 0 only the constants count, in
    // any number of variables.
    const int d = batch.dimension;
    if (order > 2 || d < 0 || (d != 3 && order != 0)) return false;
    const size_t n_sources = batch.sp.size() / 3, n_points = batch.fp.size() / 3;
    std::vector<double> sources(3 * n_sources), dls(3 * n_sources), points(3 * n_points);
    for (size_t s = 0; s < 3 * n_sources; ++s) {
        if (!constant_of(batch.sp[s], order, &sources[s])) return false;
        if (!constant_of(batch.dl[s], order, &dls[s])) return false;
    }
    // component_of[3 i + v]: the component of field point i that moves with
    // variable v.
    std::vector<std::array<int, 3>> component_of(n_points);
    for (size_t i = 0; i < n_points; ++i) {
        std::array<bool, 3> taken{};
        for (int k = 0; k < 3; ++k) {
            int v = 0;
            if (!translation_of(batch.fp[3 * i + k], order, &points[3 * i + k], &v)) return false;
            if (order == 0) continue;
            if (taken[v]) return false;
            taken[v] = true;
            component_of[i][v] = k;
        }
    }

    std::vector<double> B(3 * n_points), G(order >= 1 ? 9 * n_points : 0),
        H(order >= 2 ? 27 * n_points : 0);
    PlainRun run;
    run.poll = poll;
    run.poll_context = poll_context;
    plain_elements_field(sources.data(), dls.data(), n_sources, points.data(), n_points, order,
                         {B.data(), G.data(), H.data()}, run);

    for (size_t i = 0; i < n_points; ++i) {
        for (int c = 0; c < 3; ++c) {
            // The coefficient of each row: the derivative over the factorials
            // of the row, each variable standing for its component.
            double coeffs[10];
            int n = 0;
            for (int r = 0; r < 10; ++r) {
                const int* row = rows[r];
                const int degree = row[0] + row[1] + row[2];
                if (degree > order) {
                    coeffs[r] = 0.0;
                    continue;
                }
                int axes[2], n_axes = 0;
                for (int v = 0; v < 3; ++v) {
                    for (int e = 0; e < row[v]; ++e) axes[n_axes++] = component_of[i][v];
                }
                double value;
                if (degree == 0) {
                    value = B[3 * i + c];
                } else if (degree == 1) {
                    value = G[9 * i + 3 * c + axes[0]];
                } else {
                    value = H[27 * i + 9 * c + 3 * axes[0] + axes[1]];
                    if (axes[0] == axes[1]) value *= 0.5;
                }
                coeffs[r] = value;
                if (value != 0.0) ++n;
            }
            OwnedSeries series(create_zel_data(d, static_cast<size_t>(n)));
            size_t t = 0;
            for (int r = 0; r < 10; ++r) {
                if (coeffs[r] == 0.0) continue;
                // At order 0 only row 0, all zeros, in any dimension.
                for (int v = 0; v < d; ++v) {
                    series->exponents[static_cast<size_t>(d) * t + static_cast<size_t>(v)] =
                        d == 3 ? rows[r][v] : 0;
                }
                series->coeffs[t] = complex_t(coeffs[r], 0.0);
                ++t;
            }
            B_fields[3 * i + c] = std::move(series);
        }
    }
    return true;
}
