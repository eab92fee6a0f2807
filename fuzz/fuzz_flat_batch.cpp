// libFuzzer target: arbitrary bytes become a flat series batch (shapes,
// exponent rows and coefficients, each array exactly as long as the bytes
// say) and go through check_flat_batch, the validation that the Python
// function runs before the kernel. Checked:
//   - check_flat_batch accepts exactly the batches whose counts fit their
//     arrays, by a plain recount in 128-bit arithmetic;
//   - on an accepted batch the kernel reads nothing outside the arrays
//     (AddressSanitizer), throws nothing, and returns a well-formed result:
//     header, counts adding up to the total, ordered field series (also
//     from unordered input series, which the validation lets through);
//   - one thread and three threads give the same bytes.
// Accepted batches whose series would make the kernel's products large are
// skipped, so that no input takes more than a fraction of a second.
#include <fuzzer/FuzzedDataProvider.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "batch_support.h"
#include "c_backend.h"
#include "kernel/flat_batch.h"
#include "record/owned_series.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// The batch's own recount of what check_flat_batch decides, with counts in
// 128 bits so that nothing can wrap.
bool batch_fits(const std::vector<int32_t>& shapes, size_t n_exponents, size_t n_coeffs) {
    if (shapes.size() < 4) return false;
    for (int h = 0; h < 3; ++h) {
        if (shapes[h] < 0 || int64_t{shapes[h]} * 3 > INT32_MAX) return false;
    }
    if (shapes[3] < 0 || shapes[1] < shapes[0]) return false;
    const unsigned __int128 n_counts =
        3 * (static_cast<unsigned __int128>(shapes[0]) + shapes[1] + shapes[2]);
    if (shapes.size() < 4 + n_counts) return false;
    unsigned __int128 total = 0;
    for (size_t e = 4; e < 4 + static_cast<size_t>(n_counts); ++e) {
        if (shapes[e] < 0) return false;
        total += static_cast<unsigned>(shapes[e]);
    }
    return total <= n_coeffs && total * static_cast<unsigned>(shapes[3]) <= n_exponents;
}

// Bound on the pairwise products that one pair of source point and field
// point may cost the kernel. |r|^-3 is formed as r_inv * r_inv * r_inv, whose
// products grow with the square of r_inv's terms; r_inv's terms grow with the
// terms of r^2 (up to C(15 + k, k) for k non-constant terms).
constexpr size_t max_pair_products = 200000;

// True when the pair (field point fp, source point sp), each three series,
// keeps the kernel's products within max_pair_products. Works the same steps
// as the kernel up to r_inv^2, stopping as soon as a bound is exceeded.
bool pair_is_cheap(const ZelDataC* fp, const ZelDataC* sp) {
    OwnedSeries r2_sum(create_zel_data(fp[0].dimension, 0));
    for (int c = 0; c < 3; ++c) {
        OwnedSeries neg(zel_negate(&sp[c]));
        OwnedSeries r(zel_add(&fp[c], neg.get()));
        if (r->n_terms > 8) return false;
        OwnedSeries square(zel_multiply(r.get(), r.get()));
        r2_sum.reset(zel_add(r2_sum.get(), square.get()));
    }
    // With k terms besides the constant one, and rows that never meet, the
    // expansion holds up to C(15 + k, k) terms; k <= 5 keeps the expansion
    // itself cheap, and the bounds below decide the rest.
    if (r2_sum->n_terms > 6) return false;
    OwnedSeries r_inv(zel_power(r2_sum.get(), -0.5));
    const size_t n = r_inv->n_terms;
    if (n * n > max_pair_products) return false;
    OwnedSeries r_inv2(zel_multiply(r_inv.get(), r_inv.get()));
    return r_inv2->n_terms * n <= max_pair_products;
}

// Return the kernel's result on the batch with n_threads OpenMP threads; the
// kernel may not throw on a batch that the validation accepted.
zel_testing::KernelOutput run_kernel(const zel_testing::FlatBatch& batch, int n_threads) {
    zel_testing::ThreadCount threads(n_threads);
    try {
        return zel_testing::run_kernel(biot_savart_c, batch);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kernel threw on a valid batch: %s\n", e.what());
        std::abort();
    }
}

// Exponents are small (so that rows meet and terms combine) or arbitrary.
int32_t consume_exponent(FuzzedDataProvider& in, bool small) {
    return small ? in.ConsumeIntegralInRange<int32_t>(0, 3) : in.ConsumeIntegral<int32_t>();
}

double consume_part(FuzzedDataProvider& in, bool small) {
    if (small) return in.ConsumeIntegralInRange<int>(-2, 2);
    uint64_t bits = in.ConsumeIntegral<uint64_t>();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();

    // Shapes entries are mostly small, so that consistent batches are common,
    // but any int32 can appear. In sparse batches most term counts are 0, so
    // that batches without terms (whose dimension may be anything) are common.
    std::vector<int32_t> shapes(in.ConsumeIntegralInRange<size_t>(0, 40));
    const bool sparse = mode & 8;
    for (size_t e = 0; e < shapes.size(); ++e) {
        if (sparse && e >= 4 && in.ConsumeIntegralInRange<int>(0, 7) != 0) {
            shapes[e] = 0;
        } else {
            shapes[e] = in.ConsumeBool() ? in.ConsumeIntegral<int32_t>()
                                         : in.ConsumeIntegralInRange<int32_t>(-1, 4);
        }
    }
    std::vector<int32_t> exps(in.ConsumeIntegralInRange<size_t>(0, 96));
    for (int32_t& e : exps) e = consume_exponent(in, mode & 1);
    std::vector<complex_t> coeffs(in.ConsumeIntegralInRange<size_t>(0, 48));
    for (complex_t& c : coeffs) {
        double re = consume_part(in, mode & 2);
        c = complex_t(re, consume_part(in, mode & 4));
    }

    bool accepted = true;
    try {
        check_flat_batch(shapes.data(), shapes.size(), exps.size(), coeffs.size());
    } catch (const std::invalid_argument&) {
        accepted = false;
    }
    check(accepted == batch_fits(shapes, exps.size(), coeffs.size()),
          "check_flat_batch accepts exactly the batches whose counts fit");
    if (!accepted) return 0;

    // Unpack the series as the kernel will, as views on the arrays.
    const size_t n_sp = shapes[0], n_dl = shapes[1], n_fp = shapes[2];
    const int d = shapes[3];
    std::vector<ZelDataC> series;
    size_t offset = 0;
    for (size_t m = 0; m < 3 * (n_sp + n_dl + n_fp); ++m) {
        const size_t count = static_cast<size_t>(shapes[4 + m]);
        series.push_back(
            count == 0 ? ZelDataC{nullptr, nullptr, 0, d}
                       : ZelDataC{exps.data() + offset * d, coeffs.data() + offset, count, d});
        offset += count;
    }
    // Unordered input series are kept: the Python function does not examine
    // the order, so the kernel must survive them, and its field series are
    // ordered all the same (sums of products).
    const ZelDataC* sp = series.data();
    const ZelDataC* fp = series.data() + 3 * (n_sp + n_dl);
    for (size_t i = 0; i < n_fp; ++i) {
        for (size_t j = 0; j < n_sp; ++j) {
            if (!pair_is_cheap(fp + 3 * i, sp + 3 * j)) return 0;
        }
    }

    const zel_testing::FlatBatch batch{exps, coeffs, shapes};
    const zel_testing::KernelOutput one = run_kernel(batch, 1);
    check(one.exps && one.coeffs && one.shapes, "result arrays are never null");
    check(one.shapes[0] == static_cast<int32_t>(n_fp), "result header is n_field_points");
    size_t total = 0, at = 0;
    for (size_t m = 0; m < 3 * n_fp; ++m) {
        check(one.shapes[m + 1] >= 0, "result term counts are not negative");
        const size_t count = static_cast<size_t>(one.shapes[m + 1]);
        for (size_t t = at + 1; t < at + count; ++t) {
            check(exponent_compare(one.exps.get() + (t - 1) * d, one.exps.get() + t * d, d) < 0,
                  "field series are ordered");
        }
        at += count;
        total += count;
    }
    check(total == one.total_terms, "result counts add up to the total");

    check(run_kernel(batch, 3).same_bytes(one), "thread count changes no byte of the result");
    return 0;
}
