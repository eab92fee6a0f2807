// The Python module zel_c_backend: conversion and ownership only. Its one
// function checks a flat series batch given as three NumPy arrays, runs the
// field kernel on the arrays' own memory and hands the kernel's result buffers
// to NumPy without copying them. All computation lives in the core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "c_backend.h"
#include "flat_batch.h"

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
    std::unique_ptr<int32_t[]> result_exps(result_exps_ptr);
    std::unique_ptr<complex_t[]> result_coeffs(result_coeffs_ptr);
    std::unique_ptr<int32_t[]> result_shapes(result_shapes_ptr);

    const py::ssize_t dimension = shapes_ptr[3];
    const py::ssize_t n_field_points = shapes_ptr[2];
    const py::ssize_t total = static_cast<py::ssize_t>(total_result_terms);
    const py::ssize_t int32_size = sizeof(int32_t);
    const py::ssize_t complex_size = sizeof(complex_t);
    py::array exponents =
        wrap_buffer(result_exps, {total, dimension}, {int32_size * dimension, int32_size});
    py::array coeffs = wrap_buffer(result_coeffs, {total}, {complex_size});
    py::array out_shapes = wrap_buffer(result_shapes, {3 * n_field_points + 1}, {int32_size});

    py::dict result;
    result["exponents"] = exponents;
    result["coeffs"] = coeffs;
    result["shapes"] = out_shapes;
    return result;
}

// Execution step of the module: set the docstring and add the function.
// Returns -1 with a Python error set when either fails.
int exec_zel_c_backend(PyObject* module) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        m.doc() = "C++ backend (C-style interface) for ZELLibrary operations";
        // The three parameters are named, for help() and error messages, and
        // positional only. No sibling: running this step again replaces the
        // function instead of adding an overload to it.
        py::cpp_function function(
            &biot_savart_c_from_flat_numpy, py::name("biot_savart_c_from_flat_numpy"), py::scope(m),
            py::sibling(py::none()), py::arg("all_exponents"), py::arg("all_coeffs"),
            py::arg("shapes"), py::pos_only(), "Biot-Savart law with C-style backend");
        m.add_object("biot_savart_c_from_flat_numpy", function, true);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyModuleDef_Slot zel_c_backend_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_zel_c_backend)},
    {0, nullptr},
};

// Name only: no docstring (the execution step sets it), no method table, no
// per-module state.
PyModuleDef zel_c_backend_def = {
    PyModuleDef_HEAD_INIT, "zel_c_backend", nullptr, 0,       nullptr,
    zel_c_backend_slots,   nullptr,         nullptr, nullptr,
};

}  // namespace

// Multi-phase initialisation: refuse an interpreter of another version, make
// sure pybind11's internals exist, and hand the definition to the interpreter,
// which creates the module and runs its execution step.
PYBIND11_PLUGIN_IMPL(zel_c_backend) {
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        PYBIND11_ENSURE_INTERNALS_READY
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return PyModuleDef_Init(&zel_c_backend_def);
}
