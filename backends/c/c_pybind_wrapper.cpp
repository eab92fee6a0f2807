// The Python module zel_c_backend: conversion and ownership only. Its one
// function checks a flat series batch given as three NumPy arrays, runs the
// field kernel on the arrays' own memory and hands the kernel's result buffers
// to NumPy without copying them. All computation lives in the core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "c_backend.h"
#include "kernel/flat_batch.h"
#include "kernel/plain_fields.h"
#include "kernel/segment_batch.h"
#include "truncated/work_limits.h"

namespace py = pybind11;

namespace {

using int32_array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;
using complex_array = py::array_t<complex_t, py::array::c_style | py::array::forcecast>;

// Capsule destructor: free the buffer that the capsule holds with delete[].
template <class T>
void free_buffer(PyObject* capsule) {
    delete[] static_cast<T*>(PyCapsule_GetPointer(capsule, nullptr));
}

// Return an unnamed capsule that owns `buffer` and frees it with delete[].
// The buffer passes to the capsule only once the capsule exists; if it cannot
// be made, the buffer is freed here.
template <class T>
py::capsule owning_capsule(std::unique_ptr<T[]>& buffer) {
    PyObject* capsule = PyCapsule_New(buffer.get(), nullptr, free_buffer<T>);
    if (capsule == nullptr) throw py::error_already_set();
    buffer.release();
    return py::reinterpret_steal<py::capsule>(capsule);
}

// Return a writable NumPy array over `buffer` with the given shape and strides
// (in bytes), whose base object is the capsule that now owns the buffer.
template <class T>
py::array wrap_buffer(std::unique_ptr<T[]>& buffer, std::vector<py::ssize_t> shape,
                      std::vector<py::ssize_t> strides) {
    T* data = buffer.get();
    py::capsule base = owning_capsule(buffer);
    return py::array(py::dtype::of<T>(), std::move(shape), std::move(strides), data, base);
}

// The kernel's result buffers, owned until they pass to NumPy.
struct KernelResult {
    std::unique_ptr<int32_t[]> exponents;
    std::unique_ptr<complex_t[]> coeffs;
    std::unique_ptr<int32_t[]> shapes;
    size_t total_terms = 0;

    // Take ownership of the buffers a kernel wrote.
    void adopt(int32_t* exps, complex_t* cs, int32_t* shp, size_t total) {
        exponents.reset(exps);
        coeffs.reset(cs);
        shapes.reset(shp);
        total_terms = total;
    }
};

// Return the dict of three arrays, "exponents", "coeffs", "shapes", over the
// result buffers, which pass to the arrays' capsules.
py::dict result_dict(KernelResult& out, py::ssize_t dimension, py::ssize_t n_field_points) {
    const py::ssize_t total = static_cast<py::ssize_t>(out.total_terms);
    const py::ssize_t int32_size = sizeof(int32_t);
    const py::ssize_t complex_size = sizeof(complex_t);
    py::array exponents =
        wrap_buffer(out.exponents, {total, dimension}, {int32_size * dimension, int32_size});
    py::array coeffs = wrap_buffer(out.coeffs, {total}, {complex_size});
    py::array out_shapes = wrap_buffer(out.shapes, {3 * n_field_points + 1}, {int32_size});

    py::dict result;
    result["exponents"] = exponents;
    result["coeffs"] = coeffs;
    result["shapes"] = out_shapes;
    return result;
}

// Evaluate the Biot-Savart law on a flat series batch and return the field
// series as a dict of three arrays: "exponents", "coeffs", "shapes".
py::dict biot_savart_c_from_flat_numpy(const int32_array& all_exponents,
                                       const complex_array& all_coeffs, const int32_array& shapes) {
    const int32_t* shapes_ptr = shapes.data();
    check_flat_batch(shapes_ptr, static_cast<size_t>(shapes.size()),
                     static_cast<size_t>(all_exponents.size()),
                     static_cast<size_t>(all_coeffs.size()));

    int32_t* result_exps_ptr = nullptr;
    complex_t* result_coeffs_ptr = nullptr;
    int32_t* result_shapes_ptr = nullptr;
    size_t total_result_terms = 0;
    biot_savart_c(all_exponents.data(), all_coeffs.data(), shapes_ptr, &result_exps_ptr,
                  &result_coeffs_ptr, &result_shapes_ptr, &total_result_terms);
    KernelResult out;
    out.adopt(result_exps_ptr, result_coeffs_ptr, result_shapes_ptr, total_result_terms);
    return result_dict(out, shapes_ptr[3], shapes_ptr[2]);
}

// Return whether `value` is a bool of any kind: Python's, or NumPy's bool_
// (which also offers __index__).
bool is_any_bool(const py::handle& value) {
    if (PyBool_Check(value.ptr())) return true;
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    const std::string module = py::str(type.attr("__module__"));
    const std::string name = py::str(type.attr("__name__"));
    return module == "numpy" && (name == "bool_" || name == "bool");
}

// Return `value`, the argument `name`, as an integer from 0 to `most`, or
// throw ValueError naming the argument unless it is one: not a bool of any
// kind, not an array (even of one element), an integer (__index__) in range.
unsigned long long checked_count(const char* name, const py::handle& value,
                                 unsigned long long most) {
    const std::string shown = py::repr(value).cast<std::string>();
    if (is_any_bool(value) || py::isinstance<py::array>(value) || !PyIndex_Check(value.ptr())) {
        throw py::value_error(std::string(name) + " must be an integer, got " + shown);
    }
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && n < 0)) {
        throw py::value_error(std::string(name) + " is " + shown + ", must not be negative");
    }
    if (overflow > 0 || static_cast<unsigned long long>(n) > most) {
        throw py::value_error(std::string(name) + " is " + shown + ", must be at most " +
                              std::to_string(most));
    }
    return static_cast<unsigned long long>(n);
}

// Return `order` as an int, or throw ValueError unless it is an integer
// (not a bool of any kind, not an array) from 0 to 2^31 - 1.
int checked_order(const py::handle& order) {
    return static_cast<int>(checked_count("order", order, 2147483647));
}

// What the truncated kernel's poll function reaches: the progress callable
// (or None), when it was last called, and the Python error that stopped the
// kernel.
struct PollContext {
    py::object progress;
    std::chrono::steady_clock::time_point last_progress;
    std::unique_ptr<py::error_already_set> error;
};

// Least time between two progress calls.
constexpr std::chrono::milliseconds progress_interval(100);

// The poll function: with the interpreter lock, run pending signal handlers
// (Ctrl-C raises KeyboardInterrupt there), then call progress(done, total)
// when it is due. Returns false, keeping the Python error, when either
// raised.
bool poll_python(void* context, uint64_t done, uint64_t total) {
    PollContext& ctx = *static_cast<PollContext*>(context);
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
        ctx.error.reset(new py::error_already_set());
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!ctx.progress.is_none() &&
        (done == total || now - ctx.last_progress >= progress_interval)) {
        ctx.last_progress = now;
        try {
            ctx.progress(done, total);
        } catch (py::error_already_set& e) {
            ctx.error.reset(new py::error_already_set(std::move(e)));
            return false;
        }
    }
    return true;
}

// A truncated field kernel: biot_savart_truncated_c or
// biot_savart_segments_truncated_c.
using TruncatedKernel = void (*)(const int32_t*, const complex_t*, const int32_t*, int32_t**,
                                 complex_t**, int32_t**, size_t*, int, zel_poll_fn, void*);

// Run `kernel` on a checked batch (`shape_values`, a copy of its shapes)
// without the interpreter lock, reporting to `progress` (callable or None,
// checked here) and polling for Ctrl-C, and return its result buffers. A
// stop rethrows the error of the callback or the pending signal, or else
// raises RuntimeError "`name`: stopped".
KernelResult run_truncated_kernel(TruncatedKernel kernel, const char* name,
                                  const int32_array& all_exponents, const complex_array& all_coeffs,
                                  const std::vector<int32_t>& shape_values, int order,
                                  const py::object& progress) {
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be callable or None, got " +
                             py::repr(progress).cast<std::string>());
    }
    PollContext context;
    context.progress = progress;
    context.last_progress = std::chrono::steady_clock::now();
    int32_t* result_exps_ptr = nullptr;
    complex_t* result_coeffs_ptr = nullptr;
    int32_t* result_shapes_ptr = nullptr;
    size_t total_result_terms = 0;
    bool stopped = false;
    {
        py::gil_scoped_release unlocked;
        try {
            kernel(all_exponents.data(), all_coeffs.data(), shape_values.data(), &result_exps_ptr,
                   &result_coeffs_ptr, &result_shapes_ptr, &total_result_terms, order, poll_python,
                   &context);
        } catch (const zel_stopped&) {
            stopped = true;
        }
    }
    if (stopped) {
        if (context.error) throw std::move(*context.error);
        throw std::runtime_error(std::string(name) + ": stopped");
    }
    KernelResult out;
    out.adopt(result_exps_ptr, result_coeffs_ptr, result_shapes_ptr, total_result_terms);
    return out;
}

// Evaluate the Biot-Savart law on a flat series batch with every series
// truncated at `order`, without the interpreter lock, and return the field
// series as biot_savart_c_from_flat_numpy does.
py::dict biot_savart_truncated_from_flat_numpy(const int32_array& all_exponents,
                                               const complex_array& all_coeffs,
                                               const int32_array& shapes, const py::object& order,
                                               const py::object& progress) {
    // The header and counts are copied, so that the kernel reads the counts
    // that were checked whatever another thread does to the array meanwhile.
    const std::vector<int32_t> shape_values(shapes.data(), shapes.data() + shapes.size());
    check_flat_batch(shape_values.data(), shape_values.size(),
                     static_cast<size_t>(all_exponents.size()),
                     static_cast<size_t>(all_coeffs.size()));
    const int n = checked_order(order);
    KernelResult out =
        run_truncated_kernel(biot_savart_truncated_c, "biot_savart_truncated_from_flat_numpy",
                             all_exponents, all_coeffs, shape_values, n, progress);
    return result_dict(out, shape_values[3], shape_values[2]);
}

// Evaluate the field of straight filament segments on a flat segment batch
// with every series truncated at `order`, without the interpreter lock, and
// return the field series as biot_savart_truncated_from_flat_numpy does.
py::dict biot_savart_segments_truncated_from_flat_numpy(const int32_array& all_exponents,
                                                        const complex_array& all_coeffs,
                                                        const int32_array& shapes,
                                                        const py::object& order,
                                                        const py::object& progress) {
    const std::vector<int32_t> shape_values(shapes.data(), shapes.data() + shapes.size());
    check_segment_batch(shape_values.data(), shape_values.size(),
                        static_cast<size_t>(all_exponents.size()),
                        static_cast<size_t>(all_coeffs.size()));
    const int n = checked_order(order);
    KernelResult out = run_truncated_kernel(biot_savart_segments_truncated_c,
                                            "biot_savart_segments_truncated_from_flat_numpy",
                                            all_exponents, all_coeffs, shape_values, n, progress);
    return result_dict(out, shape_values[2], shape_values[1]);
}

const char* const segments_doc =
    R"doc(Field of straight filament segments on series truncated at a total degree.

Takes a flat segment batch (all_exponents, all_coeffs, shapes): shapes is
[n_segments, n_field_points, dimension], then the term counts of the series
of the segments' starts A (3 per segment), their ends B (3 per segment),
their currents I (1 per segment) and the field points P (3 per point); rows
and coefficients lie in all_exponents and all_coeffs in that order, with
non-negative exponents. Returns the dict of
biot_savart_truncated_from_flat_numpy: for every field point the series of
the exact field of the segments, 1e-7 I (a x b) 2 (Ri + Rf) /
(Ri Rf ((Ri + Rf)^2 - L^2)), a = P - A, b = P - B, in which every row has
total degree at most `order` (the Taylor coefficients).

order: the largest total degree kept, an integer >= 0.
progress: None, or a callable progress(done, total) called with the pairs
    of field point and segment done, about every 0.1 s and once at the end.
    An exception it raises stops the work and propagates.

The interpreter lock is released while the kernel runs; Ctrl-C stops it
with KeyboardInterrupt. Raises ValueError for a malformed batch, a negative
exponent, a negative or non-integer order, and a field point on a segment
(at A, at B or between them; the message names both).)doc";
// set_memory_limit(bytes): set the truncated layer's memory limit, an
// integer from 0 (no limit) to the largest size_t; ValueError otherwise.
void set_memory_limit(const py::handle& bytes) {
    set_truncated_memory_limit(static_cast<size_t>(checked_count("bytes", bytes, SIZE_MAX)));
}

const char* const set_memory_limit_doc =
    R"doc(Set the memory limit of the truncated kernel, in bytes.

A call of biot_savart_truncated_from_flat_numpy first estimates the memory
it needs (the field series at the order, the work arrays of its threads)
and raises MemoryError, giving the estimate and the limit, instead of
starting when the estimate is over the limit. 0 means no limit. The limit
is process-wide; the default is 4 GiB (4294967296).)doc";

using double_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Return whether x[0 .. n) are all finite, without a branch per value: x - x
// is 0 for a finite value and NaN for the others, and eight partial sums let
// the loop run in vectors (a serial part of every field map's call).
bool all_finite(const double* x, size_t n) {
    double partial[8] = {};
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (size_t l = 0; l < 8; ++l) partial[l] += x[k + l] - x[k + l];
    }
    double sum = 0;
    for (double p : partial) sum += p;
    for (; k < n; ++k) sum += x[k] - x[k];
    return sum == 0;
}

// Return `value` as a C-contiguous float64 array of shape (n, 3) (shape (n)
// when `columns` is 0), or throw ValueError naming `name`: wrong shape, or a
// value that is not finite.
double_array plain_array(const py::handle& value, const char* name, size_t columns) {
    double_array a;
    try {
        a = double_array::ensure(value);
    } catch (py::error_already_set&) {
        a = double_array();
    }
    if (!a) throw py::value_error(std::string(name) + " must be an array of real numbers");
    const bool shaped = columns == 0
                            ? a.ndim() == 1
                            : a.ndim() == 2 && a.shape(1) == static_cast<py::ssize_t>(columns);
    if (!shaped) {
        std::string shape = "(";
        for (py::ssize_t k = 0; k < a.ndim(); ++k)
            shape += (k ? ", " : "") + std::to_string(a.shape(k));
        shape += a.ndim() == 1 ? ",)" : ")";
        throw py::value_error(std::string(name) + " must have shape " +
                              (columns == 0 ? "(n,)" : "(n, 3)") + ", got " + shape);
    }
    const double* x = a.data();
    const size_t size = static_cast<size_t>(a.size());
    if (all_finite(x, size)) return a;
    for (size_t k = 0; k < size; ++k) {
        if (!std::isfinite(x[k])) {
            throw py::value_error(std::string(name) + " must be finite, got " +
                                  std::to_string(x[k]) + " at flat index " + std::to_string(k));
        }
    }
    return a;
}

// Return the thread count of `threads`: 0 for None, else an integer >= 1.
int plain_threads(const py::handle& threads) {
    if (threads.is_none()) return 0;
    const std::string shown = py::repr(threads).cast<std::string>();
    if (PyBool_Check(threads.ptr()) || !PyIndex_Check(threads.ptr())) {
        throw py::value_error("threads must be None or an integer >= 1, got " + shown);
    }
    const long long n =
        py::reinterpret_steal<py::int_>(PyNumber_Index(threads.ptr())).cast<long long>();
    if (n < 1 || n > 1 << 16) {
        throw py::value_error("threads must be None or an integer from 1 to 65536, got " + shown);
    }
    return static_cast<int>(n);
}

// Run a plain-point kernel on `points` without the interpreter lock (Ctrl-C
// stops it) and return (B,), (B, gradient) or (B, gradient, Hessian).
template <class Kernel>
py::tuple plain_call(const py::handle& points, const py::object& order, const py::handle& threads,
                     Kernel kernel) {
    const double_array x = plain_array(points, "points", 3);
    const int n = checked_order(order);
    if (n > 2) throw py::value_error("order is " + std::to_string(n) + ", must be 0, 1 or 2");
    const py::ssize_t m = x.shape(0);
    py::array_t<double> B({m, py::ssize_t{3}});
    py::array_t<double> G(std::vector<py::ssize_t>{n >= 1 ? m : 0, 3, 3});
    py::array_t<double> H(std::vector<py::ssize_t>{n >= 2 ? m : 0, 3, 3, 3});
    PlainOutputs out{B.mutable_data(), G.mutable_data(), H.mutable_data()};
    PollContext context;
    context.progress = py::none();
    context.last_progress = std::chrono::steady_clock::now();
    PlainRun run;
    run.threads = plain_threads(threads);
    run.poll = poll_python;
    run.poll_context = &context;
    bool stopped = false;
    {
        py::gil_scoped_release unlocked;
        try {
            kernel(x.data(), static_cast<size_t>(m), n, out, run);
        } catch (const zel_stopped&) {
            stopped = true;
        }
    }
    if (stopped) {
        if (context.error) throw std::move(*context.error);
        throw std::runtime_error("plain field: stopped");
    }
    if (n == 0) return py::make_tuple(B);
    if (n == 1) return py::make_tuple(B, G);
    return py::make_tuple(B, G, H);
}

// The field of point current elements at plain points.
py::tuple plain_elements(const py::handle& sources, const py::handle& dls, const py::handle& points,
                         const py::object& order, const py::handle& threads) {
    const double_array s = plain_array(sources, "sources", 3);
    const double_array d = plain_array(dls, "dls", 3);
    if (d.shape(0) != s.shape(0)) {
        throw py::value_error("dls has " + std::to_string(d.shape(0)) + " rows, sources " +
                              std::to_string(s.shape(0)) + "; they must match");
    }
    return plain_call(
        points, order, threads,
        [&](const double* x, size_t m, int n, const PlainOutputs& out, const PlainRun& run) {
            plain_elements_field(s.data(), d.data(), static_cast<size_t>(s.shape(0)), x, m, n, out,
                                 run);
        });
}

// The field of straight segments at plain points.
py::tuple plain_segments(const py::handle& starts, const py::handle& ends,
                         const py::handle& currents, const py::handle& points,
                         const py::object& order, const py::handle& threads) {
    const double_array a = plain_array(starts, "starts", 3);
    const double_array b = plain_array(ends, "ends", 3);
    const double_array c = plain_array(currents, "currents", 0);
    if (b.shape(0) != a.shape(0) || c.shape(0) != a.shape(0)) {
        throw py::value_error("starts, ends and currents have " + std::to_string(a.shape(0)) +
                              ", " + std::to_string(b.shape(0)) + " and " +
                              std::to_string(c.shape(0)) + " rows; they must match");
    }
    return plain_call(
        points, order, threads,
        [&](const double* x, size_t m, int n, const PlainOutputs& out, const PlainRun& run) {
            plain_segments_field(a.data(), b.data(), c.data(), static_cast<size_t>(a.shape(0)), x,
                                 m, n, out, run);
        });
}

const char* const plain_elements_doc =
    R"doc(Biot-Savart field of point current elements at plain points.

sources, dls: (n, 3) source points (m) and dl vectors (current times
    length, A m); points: (m, 3) field points (m).
Returns (B,) at order 0, (B, gradient) at order 1, (B, gradient, hessian)
at order 2: B (m, 3) in T, gradient (m, 3, 3) with [p, i, j] = dB_i/dx_j in
T/m, hessian (m, 3, 3, 3) with [p, i, j, k] = d2B_i/dx_j dx_k in T/m^2,
B = 1e-7 sum dl x r / |r|^3, r = point - source.
threads: None (OpenMP's default) or the number of threads; the result has
the same bits for every thread count. The interpreter lock is released;
Ctrl-C stops the call with KeyboardInterrupt. Raises ValueError for a bad
shape, a value that is not finite, an order other than 0, 1, 2, and a point
on a source point.)doc";

const char* const plain_segments_doc =
    R"doc(Biot-Savart field of straight filament segments at plain points.

starts, ends: (n, 3) segment ends (m); currents: (n,) currents (A, from
start to end); points: (m, 3) field points (m). The exact field of each
finite straight wire, in the form B = 1e-7 I (L x a) (|a| + |b|) /
(|a| |b| (|a| |b| + a . b)), a = point - start, b = point - end,
L = end - start, which stays accurate near the wire's line.
Returns what biot_savart_plain_elements returns; threads, Ctrl-C and
errors as there (a point on a segment, within about 1e-7 of its length,
is refused).)doc";

const char* const truncated_doc = R"doc(Biot-Savart law on series truncated at a total degree.

Takes the flat batch of biot_savart_c_from_flat_numpy (all_exponents,
all_coeffs, shapes) with non-negative exponents, and returns the same dict
("exponents", "coeffs", "shapes"): for every field point the series of
1e-7 * sum over sources of dl x r / |r|^3, r = field point - source, in
which every row has total degree (sum of its exponents) at most `order`.
Those coefficients are the Taylor coefficients of the field, and no other
coefficient is dropped unless it is exactly zero.

order: the largest total degree kept, an integer >= 0.
progress: None, or a callable progress(done, total) called with the pairs
    of field point and source done, about every 0.1 s and once at the end.
    An exception it raises stops the work and propagates.

The interpreter lock is released while the kernel runs; Ctrl-C stops it
with KeyboardInterrupt. Raises ValueError for a malformed batch, a negative
exponent, a negative or non-integer order, and a field point on a source
point (r . r without a nonzero constant term); MemoryError, before any work,
when the call's estimated memory exceeds memory_limit() (see
set_memory_limit).)doc";

}  // namespace

// The module, with pybind11's multi-phase initialisation: its entry point
// refuses an interpreter of another version than the one it was compiled for
// (ImportError "Python version mismatch: ..."), and the execution step below
// sets the docstring and adds the functions, each with named parameters
// (positional-only for the kernels). The step runs once per process (pybind11 hands a re-import the
// module it made). The module holds the interpreter lock except while the
// truncated kernels and the plain-point kernels run, and does not support subinterpreters: NumPy,
// whose arrays it takes and returns, does not.
PYBIND11_MODULE(zel_c_backend, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "C++ backend (C-style interface) for ZELLibrary operations";
    m.def("biot_savart_c_from_flat_numpy", &biot_savart_c_from_flat_numpy, py::arg("all_exponents"),
          py::arg("all_coeffs"), py::arg("shapes"), py::pos_only(),
          "Biot-Savart law with C-style backend");
    m.def("biot_savart_truncated_from_flat_numpy", &biot_savart_truncated_from_flat_numpy,
          py::arg("all_exponents"), py::arg("all_coeffs"), py::arg("shapes"), py::arg("order"),
          py::pos_only(), py::arg("progress") = py::none(), truncated_doc);
    m.def("biot_savart_segments_truncated_from_flat_numpy",
          &biot_savart_segments_truncated_from_flat_numpy, py::arg("all_exponents"),
          py::arg("all_coeffs"), py::arg("shapes"), py::arg("order"), py::pos_only(),
          py::arg("progress") = py::none(), segments_doc);
    m.def("biot_savart_plain_elements", &plain_elements, py::arg("sources"), py::arg("dls"),
          py::arg("points"), py::arg("order"), py::arg("threads") = py::none(), plain_elements_doc);
    m.def("biot_savart_plain_segments", &plain_segments, py::arg("starts"), py::arg("ends"),
          py::arg("currents"), py::arg("points"), py::arg("order"), py::arg("threads") = py::none(),
          plain_segments_doc);
    m.def("set_memory_limit", &set_memory_limit, py::arg("bytes"), set_memory_limit_doc);
    m.def(
        "memory_limit", []() { return truncated_memory_limit(); },
        "The memory limit of the truncated kernel in bytes (0: none).");
}
