// Validation of a flat series batch: header, term counts and array lengths.
// Every total is formed with overflow checks in size_t, so the check is exact
// also where size_t has 32 bits.
#include "kernel/flat_batch.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

const char* const header_names[4] = {"n_source_points", "n_dl_vectors", "n_field_points",
                                     "dimension"};
const char* const group_names[3] = {"source point", "dl vector", "field point"};
const char* const component_names[3] = {"x", "y", "z"};

// The largest header count whose triple fits in an int32.
constexpr int32_t max_header_count = 2147483647 / 3;

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

std::string str(size_t n) { return std::to_string(n); }

}  // namespace

// Checks run in an order that keeps every read of shapes within bounds: the header is read only
// after n_shapes >= 4, and the per-point term counts only after n_shapes has been shown to cover
// all 4 + 3 * (sum of header counts) entries.
void check_flat_batch(const int32_t* shapes, size_t n_shapes, size_t n_exponent_values,
                      size_t n_coeffs) {
    if (n_shapes < 4) {
        reject("shapes has " + str(n_shapes) + " entries, fewer than the 4 of its header");
    }
    for (int h = 0; h < 3; ++h) {
        if (shapes[h] < 0) {
            reject(std::string("shapes header: ") + header_names[h] + " is " +
                   std::to_string(shapes[h]) + ", must not be negative");
        }
        // max_header_count is 715827882, so three times the largest accepted count is 2147483646
        // and still fits an int32. A count of 715827883 would give 2147483649 and is rejected.
        if (shapes[h] > max_header_count) {
            reject(std::string("shapes header: ") + header_names[h] + " is " +
                   std::to_string(shapes[h]) + ", three times that exceeds 2147483647");
        }
    }
    const int32_t dimension = shapes[3];
    if (dimension < 0) {
        reject("shapes header: dimension is " + std::to_string(dimension) +
               ", must not be negative");
    }
    // The result's exponent array has rows of 4 * dimension bytes: its stride
    // must be representable (it is not where size_t has 32 bits).
    if (static_cast<size_t>(dimension) > static_cast<size_t>(PTRDIFF_MAX) / sizeof(int32_t)) {
        reject("shapes header: dimension is " + std::to_string(dimension) +
               ", a row of that many int32 values is larger than an array stride can hold");
    }
    // Each source point takes the dl vector of the same index, so extra dl vectors are allowed but
    // a shortfall is not.
    if (shapes[1] < shapes[0]) {
        reject("shapes header: n_dl_vectors is " + std::to_string(shapes[1]) +
               ", fewer than n_source_points (" + std::to_string(shapes[0]) + ")");
    }

    // 4 + 3 * (n_source_points + n_dl_vectors + n_field_points) entries.
    const size_t n_points[3] = {static_cast<size_t>(shapes[0]), static_cast<size_t>(shapes[1]),
                                static_cast<size_t>(shapes[2])};
    const std::string header_sum =
        "4 + 3 * (" + str(n_points[0]) + " + " + str(n_points[1]) + " + " + str(n_points[2]) + ")";
    size_t n_needed = 0;
    // Example: 2 source points, 2 dl vectors and 1 field point need 4 + 3 * (2 + 2 + 1) = 19
    // entries. Each step is overflow-checked, so a wrap cannot make a huge header look satisfied.
    if (__builtin_add_overflow(n_points[0], n_points[1], &n_needed) ||
        __builtin_add_overflow(n_needed, n_points[2], &n_needed) ||
        __builtin_mul_overflow(n_needed, size_t{3}, &n_needed) ||
        __builtin_add_overflow(n_needed, size_t{4}, &n_needed)) {
        reject("shapes has " + str(n_shapes) + " entries, but its header needs " + header_sum +
               ", more than size_t can count");
    }
    if (n_shapes < n_needed) {
        reject("shapes has " + str(n_shapes) + " entries, but its header needs " + header_sum +
               " = " + str(n_needed));
    }

    // Term counts follow the header at entry 4: source points, then dl vectors, then field points,
    // each point with x, y, z in turn. With 2 source points, the x count of dl vector 0 is entry 4
    // + 3 * 2 = 10.
    size_t total_terms = 0;
    size_t entry = 4;
    for (int g = 0; g < 3; ++g) {
        for (size_t p = 0; p < n_points[g]; ++p) {
            for (int c = 0; c < 3; ++c, ++entry) {
                const int32_t count = shapes[entry];
                // A negative count is rejected before it is cast to size_t, where it would become
                // a huge value that overflows the total.
                if (count < 0) {
                    reject("shapes entry " + str(entry) + " (term count of " + group_names[g] +
                           " " + str(p) + ", component " + component_names[c] + ") is " +
                           std::to_string(count) + ", must not be negative");
                }
                if (__builtin_add_overflow(total_terms, static_cast<size_t>(count), &total_terms)) {
                    reject("the term counts in shapes add up to more than size_t can count");
                }
            }
        }
    }

    size_t n_values = 0;
    // Each term has one exponent per variable. A dimension of 0 needs no exponent values, so any
    // exponent array length then passes.
    if (__builtin_mul_overflow(total_terms, static_cast<size_t>(dimension), &n_values)) {
        reject("all_exponents would need " + str(total_terms) + " terms * dimension " +
               std::to_string(dimension) + " values, more than size_t can count");
    }
    if (n_exponent_values < n_values) {
        reject("all_exponents has " + str(n_exponent_values) +
               " values, but the term counts in shapes need " + str(total_terms) +
               " terms * dimension " + std::to_string(dimension) + " = " + str(n_values));
    }
    // The batch has one coefficient per term, so only the term total matters here, not the
    // dimension.
    if (n_coeffs < total_terms) {
        reject("all_coeffs has " + str(n_coeffs) + " values, but the term counts in shapes need " +
               str(total_terms));
    }
}
