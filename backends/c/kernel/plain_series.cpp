// The truncated kernels' plain-point cases (plain_series.h): recognise a batch
// of constant sources (point elements or segments) and field points p + t,
// run the plain kernel at order <= 2 and write its derivatives as Taylor
// coefficients.
#include "kernel/plain_series.h"

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/plain_fields.h"
#include "kernel/segment_batch.h"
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

// Whether the dimension and order are ones the plain kernels cover: three
// variables up to order 2; at order 0 only the constants count, in any number
// of variables.
bool plain_order(int d, int order) { return order <= 2 && d >= 0 && (d == 3 || order == 0); }

// Set points[3 i + k] to the constants of the field points and
// component_of[i][v] to the component of field point i that moves with
// variable v (order >= 1), or return false when a field point has another
// form than p + t.
bool field_points_of(const std::vector<ZelDataC>& fp, int order, std::vector<double>& points,
                     std::vector<std::array<int, 3>>& component_of) {
    const size_t n_points = fp.size() / 3;
    points.assign(3 * n_points, 0.0);
    component_of.assign(n_points, {0, 0, 0});
    for (size_t i = 0; i < n_points; ++i) {
        std::array<bool, 3> taken{};
        for (int k = 0; k < 3; ++k) {
            int v = 0;
            if (!translation_of(fp[3 * i + k], order, &points[3 * i + k], &v)) return false;
            if (order == 0) continue;
            if (taken[v]) return false;
            taken[v] = true;
            component_of[i][v] = k;
        }
    }
    return true;
}

// Set B_fields[3 i + c] to the Taylor series in d variables of the plain
// field B (n, 3), gradient G (n, 3, 3) and Hessian H (n, 3, 3, 3) up to the
// order: the derivative over the factorials of each row, each variable
// standing for its component; exactly zero coefficients dropped.
void write_series(const std::vector<double>& B, const std::vector<double>& G,
                  const std::vector<double>& H, const std::vector<std::array<int, 3>>& component_of,
                  int order, int d, std::vector<OwnedSeries>& B_fields) {
    for (size_t i = 0; i < component_of.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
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
}

// Run the plain kernel `field(out, run)` at the field points of
// `component_of` (field_points_of) up to the order, polling through `poll`,
// and set B_fields to its field as series in d variables (write_series).
template <class Field>
void plain_field_series(Field field, const std::vector<std::array<int, 3>>& component_of, int order,
                        int d, zel_poll_fn poll, void* poll_context,
                        std::vector<OwnedSeries>& B_fields) {
    const size_t n = component_of.size();
    std::vector<double> B(3 * n), G(order >= 1 ? 9 * n : 0), H(order >= 2 ? 27 * n : 0);
    PlainRun run;
    run.poll = poll;
    run.poll_context = poll_context;
    field(PlainOutputs{B.data(), G.data(), H.data()}, run);
    write_series(B, G, H, component_of, order, d, B_fields);
}

}  // namespace

bool plain_series_field(const CopiedBatch& batch, int order, zel_poll_fn poll, void* poll_context,
                        std::vector<OwnedSeries>& B_fields) {
    const int d = batch.dimension;
    if (!plain_order(d, order)) return false;
    const size_t n_sources = batch.sp.size() / 3, n_points = batch.fp.size() / 3;
    std::vector<double> sources(3 * n_sources), dls(3 * n_sources), points;
    for (size_t s = 0; s < 3 * n_sources; ++s) {
        if (!constant_of(batch.sp[s], order, &sources[s])) return false;
        if (!constant_of(batch.dl[s], order, &dls[s])) return false;
    }
    std::vector<std::array<int, 3>> component_of;
    if (!field_points_of(batch.fp, order, points, component_of)) return false;

    plain_field_series(
        [&](const PlainOutputs& out, const PlainRun& run) {
            plain_elements_field(sources.data(), dls.data(), n_sources, points.data(), n_points,
                                 order, out, run);
        },
        component_of, order, d, poll, poll_context, B_fields);
    return true;
}

bool plain_segments_series_field(const SegmentBatch& batch, int order, zel_poll_fn poll,
                                 void* poll_context, std::vector<OwnedSeries>& B_fields) {
    const int d = batch.dimension;
    if (!plain_order(d, order)) return false;
    const size_t n_segments = batch.I.size(), n_points = batch.P.size() / 3;
    std::vector<double> starts(3 * n_segments), ends(3 * n_segments), currents(n_segments), points;
    for (size_t s = 0; s < 3 * n_segments; ++s) {
        if (!constant_of(batch.A[s], order, &starts[s])) return false;
        if (!constant_of(batch.B[s], order, &ends[s])) return false;
    }
    for (size_t j = 0; j < n_segments; ++j) {
        if (!constant_of(batch.I[j], order, &currents[j])) return false;
    }
    std::vector<std::array<int, 3>> component_of;
    if (!field_points_of(batch.P, order, points, component_of)) return false;

    plain_field_series(
        [&](const PlainOutputs& out, const PlainRun& run) {
            plain_segments_field(starts.data(), ends.data(), currents.data(), n_segments,
                                 points.data(), n_points, order, out, run);
        },
        component_of, order, d, poll, poll_context, B_fields);
    return true;
}
