// Flat series batches, the owned output of a kernel and a scoped OpenMP
// thread count, for the tests, the fuzz targets and the benchmarks. Without
// GoogleTest.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "c_backend.h"

namespace zel_testing {

// A flat series batch: the kernel's three input arrays.
struct FlatBatch {
    std::vector<int32_t> exponents;
    std::vector<complex_t> coeffs;
    std::vector<int32_t> shapes;  // header, then one term count per series

    // Append the rows and coefficients of `s` and its term count.
    void append(const ZelDataC* s) {
        shapes.push_back(static_cast<int32_t>(s->n_terms));
        const size_t n_values = s->n_terms * static_cast<size_t>(s->dimension);
        if (n_values > 0) exponents.insert(exponents.end(), s->exponents, s->exponents + n_values);
        if (s->n_terms > 0) coeffs.insert(coeffs.end(), s->coeffs, s->coeffs + s->n_terms);
    }
};

// The signature of the field kernels.
using Kernel = void (*)(const int32_t*, const complex_t*, const int32_t*, int32_t**, complex_t**,
                        int32_t**, size_t*);

// The three arrays a kernel returned, owned, with the counts that say how much
// of them is there.
struct KernelOutput {
    std::unique_ptr<int32_t[]> exps;
    std::unique_ptr<complex_t[]> coeffs;
    std::unique_ptr<int32_t[]> shapes;
    size_t total_terms = 0;
    size_t n_field_points = 0;
    size_t dimension = 0;

    std::vector<int32_t> shapes_vector() const {
        return std::vector<int32_t>(shapes.get(), shapes.get() + 3 * n_field_points + 1);
    }
    std::vector<int32_t> exps_vector() const {
        return std::vector<int32_t>(exps.get(), exps.get() + total_terms * dimension);
    }
    std::vector<complex_t> coeffs_vector() const {
        return std::vector<complex_t>(coeffs.get(), coeffs.get() + total_terms);
    }

    // True when both outputs hold the same bytes.
    bool same_bytes(const KernelOutput& other) const {
        return total_terms == other.total_terms && n_field_points == other.n_field_points &&
               dimension == other.dimension &&
               std::memcmp(shapes.get(), other.shapes.get(),
                           sizeof(int32_t) * (3 * n_field_points + 1)) == 0 &&
               std::memcmp(exps.get(), other.exps.get(),
                           sizeof(int32_t) * total_terms * dimension) == 0 &&
               std::memcmp(coeffs.get(), other.coeffs.get(), sizeof(complex_t) * total_terms) == 0;
    }
};

// Return the output that call(&exps, &coeffs, &shapes, &total_terms) writes
// for n_field_points field points in `dimension` variables.
template <class Call>
KernelOutput take_output(Call call, int32_t n_field_points, int32_t dimension) {
    int32_t* exps = nullptr;
    complex_t* coeffs = nullptr;
    int32_t* shapes = nullptr;
    KernelOutput out;
    call(&exps, &coeffs, &shapes, &out.total_terms);
    out.exps.reset(exps);
    out.coeffs.reset(coeffs);
    out.shapes.reset(shapes);
    out.n_field_points = static_cast<size_t>(n_field_points);
    out.dimension = static_cast<size_t>(dimension);
    return out;
}

// Return the output of `kernel` (any callable with the kernel's signature) on
// `batch`, whose header gives the field points and the dimension.
template <class KernelFn>
KernelOutput run_kernel(KernelFn kernel, const FlatBatch& batch) {
    return take_output(
        [&](int32_t** e, complex_t** c, int32_t** s, size_t* total) {
            kernel(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(), e, c, s,
                   total);
        },
        batch.shapes[2], batch.shapes[3]);
}

// Return the output of `kernel` (the segment kernel's signature) on the
// segment batch `batch` (header: segments, field points, dimension) at `order`.
template <class KernelFn>
KernelOutput run_segment_kernel(KernelFn kernel, const FlatBatch& batch, int order,
                                zel_poll_fn poll = nullptr, void* context = nullptr) {
    return take_output(
        [&](int32_t** e, complex_t** c, int32_t** s, size_t* total) {
            kernel(batch.exponents.data(), batch.coeffs.data(), batch.shapes.data(), e, c, s, total,
                   order, poll, context);
        },
        batch.shapes[1], batch.shapes[2]);
}

// Sets the OpenMP thread count for one scope and restores it afterwards, on
// every way out of the scope.
class ThreadCount {
public:
    explicit ThreadCount(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(saved_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int saved_;
};

}  // namespace zel_testing
