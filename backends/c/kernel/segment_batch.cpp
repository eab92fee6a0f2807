// Validation and copying of the segment kernel's flat batch (segment_batch.h).
#include "kernel/segment_batch.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kernel/batch_records.h"

namespace {

// Names of the three header entries shapes[0..2], indexed by h in both header checks.
const char* const header_names[3] = {"n_segments", "n_field_points", "dimension"};
// Group names in layout order (A, B, I, P), matching group_sizes and the groups array in
// copy_segment_batch.
const char* const group_names[4] = {"segment start A", "segment end B", "current I", "field point"};
const char* const component_names[3] = {"x", "y", "z"};

// Every validation failure in check_segment_batch ends here as std::invalid_argument.
[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

std::string str(size_t n) { return std::to_string(n); }

// The number of series of each group for n segments and m field points.
void group_sizes(size_t n, size_t m, size_t sizes[4]) {
    // Each segment has three coordinate series per end and one current series. For n = 2 and m = 5
    // the sizes are 6, 6, 2 and 15, which makes 29 term counts.
    sizes[0] = 3 * n;
    sizes[1] = 3 * n;
    sizes[2] = n;
    sizes[3] = 3 * m;
}

// The name of series s of group g, for messages.
std::string series_name(int g, size_t s) {
    // A current series has no component, so it is named by segment alone. Otherwise s / 3 gives
    // the segment or point and s % 3 the axis. For example, g = 0, s = 4 gives "segment start A 1,
    // component y".
    if (g == 2) return std::string(group_names[g]) + " " + str(s);
    return std::string(group_names[g]) + " " + str(s / 3) + ", component " + component_names[s % 3];
}

}  // namespace

// Checks run in a fixed order: header length, header signs, size caps, count length, then term
// totals against the array lengths. Each check relies on the ones before it, such as shapes[h]
// being readable only after n_shapes >= 3.
void check_segment_batch(const int32_t* shapes, size_t n_shapes, size_t n_exponent_values,
                         size_t n_coeffs) {
    if (n_shapes < segment_header_entries) {
        reject("shapes has " + str(n_shapes) + " entries, fewer than the 3 of its header");
    }
    for (int h = 0; h < 3; ++h) {
        if (shapes[h] < 0) {
            reject(std::string("shapes header: ") + header_names[h] + " is " +
                   std::to_string(shapes[h]) + ", must not be negative");
        }
    }
    // The caps keep 7 * n and 3 * m within int32: n at most 306783378, m at most 715827882.
    if (shapes[0] > 2147483647 / 7) {
        reject("shapes header: n_segments is " + std::to_string(shapes[0]) +
               ", seven times that exceeds 2147483647");
    }
    if (shapes[1] > 2147483647 / 3) {
        reject("shapes header: n_field_points is " + std::to_string(shapes[1]) +
               ", three times that exceeds 2147483647");
    }
    const size_t n = static_cast<size_t>(shapes[0]), m = static_cast<size_t>(shapes[1]);
    // For n = 2 and m = 5, needed is 3 + 14 + 15 = 32 entries.
    const size_t needed = segment_header_entries + 7 * n + 3 * m;
    if (n_shapes < needed) {
        reject("shapes has " + str(n_shapes) + " entries, but its header needs 3 + 7 * " + str(n) +
               " + 3 * " + str(m) + " = " + str(needed));
    }
    size_t sizes[4];
    group_sizes(n, m, sizes);
    // entry walks the term counts right after the header, group after group, so it ends at needed.
    size_t entry = segment_header_entries, total_terms = 0;
    for (int g = 0; g < 4; ++g) {
        for (size_t s = 0; s < sizes[g]; ++s, ++entry) {
            if (shapes[entry] < 0) {
                reject("shapes entry " + str(entry) + " (term count of " + series_name(g, s) +
                       ") is " + std::to_string(shapes[entry]) + ", must not be negative");
            }
            // Term counts are summed in size_t, and any wraparound is refused rather than allowed
            // to understate the array lengths.
            if (__builtin_add_overflow(total_terms, static_cast<size_t>(shapes[entry]),
                                       &total_terms)) {
                reject("the term counts in shapes add up to more than size_t can count");
            }
        }
    }
    const size_t dimension = static_cast<size_t>(shapes[2]);
    size_t n_values = 0;
    // Each term has one row of dimension exponents. A dimension of 0 gives n_values 0, so any
    // all_exponents length passes.
    if (__builtin_mul_overflow(total_terms, dimension, &n_values)) {
        reject("all_exponents would need " + str(total_terms) + " terms * dimension " +
               str(dimension) + " values, more than size_t can count");
    }
    // Only lower bounds are checked, so longer arrays pass.
    if (n_exponent_values < n_values) {
        reject("all_exponents has " + str(n_exponent_values) +
               " values, but the term counts in shapes need " + str(total_terms) +
               " terms * dimension " + str(dimension) + " = " + str(n_values));
    }
    if (n_coeffs < total_terms) {
        reject("all_coeffs has " + str(n_coeffs) + " values, but the term counts in shapes need " +
               str(total_terms));
    }
}

// Header signs, caps and term-count signs are checked again here. Array lengths are not, so the
// caller must have run check_segment_batch on the same shapes before the copies below read the
// arrays.
SegmentBatch copy_segment_batch(const int32_t* all_exponents, const complex_t* all_coeffs,
                                const int32_t* shapes, const char* function) {
    for (int h = 0; h < 3; ++h) {
        if (shapes[h] < 0) {
            throw std::invalid_argument(std::string(function) + ": " + header_names[h] + " is " +
                                        std::to_string(shapes[h]) + ", must not be negative");
        }
    }
    if (shapes[0] > 2147483647 / 7 || shapes[1] > 2147483647 / 3) {
        throw std::invalid_argument(std::string(function) +
                                    ": n_segments or n_field_points too large to count the series");
    }
    SegmentBatch batch;
    batch.dimension = shapes[2];
    size_t sizes[4];
    group_sizes(static_cast<size_t>(shapes[0]), static_cast<size_t>(shapes[1]), sizes);
    std::vector<ZelDataC>* groups[4] = {&batch.A, &batch.B, &batch.I, &batch.P};
    // counts starts past the header, so entry starts at 0 here rather than at
    // segment_header_entries.
    const int32_t* counts = shapes + segment_header_entries;
    size_t total_terms = 0, entry = 0;
    for (int g = 0; g < 4; ++g) {
        // Each group is sized before its counts are read, so lay_records receives vectors of the
        // layout's lengths.
        groups[g]->resize(sizes[g]);
        for (size_t s = 0; s < sizes[g]; ++s, ++entry) {
            if (counts[entry] < 0) {
                throw std::invalid_argument(
                    std::string(function) + ": the term count of " + series_name(g, s) + " is " +
                    std::to_string(counts[entry]) + ", must not be negative");
            }
            if (__builtin_add_overflow(total_terms, static_cast<size_t>(counts[entry]),
                                       &total_terms)) {
                throw std::invalid_argument(
                    std::string(function) +
                    ": the term counts add up to more than size_t can count");
            }
        }
    }
    const size_t d = static_cast<size_t>(batch.dimension);
    size_t n_values = 0;
    if (__builtin_mul_overflow(total_terms, d, &n_values)) {
        throw std::invalid_argument(std::string(function) +
                                    ": the exponent rows need more values than size_t can count");
    }
    // Exactly n_values exponents and total_terms coefficients are copied, and any trailing values
    // are ignored.
    batch.exponents.assign(all_exponents, all_exponents + n_values);
    batch.coeffs.assign(all_coeffs, all_coeffs + total_terms);
    // The records point into batch.exponents and batch.coeffs, so these vectors must not be
    // reallocated while the records are in use.
    lay_records({&batch.A, &batch.B, &batch.I, &batch.P}, counts, batch.dimension,
                batch.exponents.data(), batch.coeffs.data());
    return batch;
}
