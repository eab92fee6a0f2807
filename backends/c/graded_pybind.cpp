// The Python module zel_field._series: the graded series layer (graded/) on
// buffers that the caller allocates (NumPy arrays through the buffer
// protocol, so that the module depends on no NumPy version). Conversion and
// checks only; all computation lives in the layer, without the GIL.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "graded/graded.h"

namespace py = pybind11;
using namespace zel::graded;

namespace {

// The tables of one (nvars, order), held by the Python object.
struct PyBasis {
    std::shared_ptr<const Basis> b;
};

// One checked buffer: C-contiguous float64 or complex128 with a whole number
// of rows of `ncoef` values (ncoef 0: any length).
struct View {
    py::buffer_info info;
    bool complex = false;
    std::size_t rows = 0;
};

View view(const py::buffer& obj, const char* name, std::size_t ncoef, bool writable) {
    View v;
    v.info = obj.request(writable);
    const std::string& f = v.info.format;
    if (f == "d" && v.info.itemsize == 8)
        v.complex = false;
    else if (f == "Zd" && v.info.itemsize == 16)
        v.complex = true;
    else
        throw py::type_error(std::string(name) + ": float64 or complex128 buffer expected, got " +
                             f);
    py::ssize_t expect = v.info.itemsize;
    for (py::ssize_t i = v.info.ndim - 1; i >= 0; --i) {
        if (v.info.shape[i] != 1 && v.info.strides[i] != expect)
            throw py::value_error(std::string(name) + ": C-contiguous buffer expected");
        expect *= v.info.shape[i];
    }
    const std::size_t size = static_cast<std::size_t>(v.info.size);
    if (ncoef && size % ncoef)
        throw py::value_error(std::string(name) + ": " + std::to_string(size) +
                              " values are not whole rows of " + std::to_string(ncoef));
    v.rows = ncoef ? size / ncoef : size;
    return v;
}

void same(const View& a, const View& b, const char* what) {
    if (a.complex != b.complex)
        throw py::type_error(std::string(what) + ": buffers of one dtype expected");
    if (a.rows != b.rows)
        throw py::value_error(std::string(what) + ": buffers of different lengths");
}

template <class T>
T* data(const View& v) {
    return static_cast<T*>(v.info.ptr);
}

// Run op on double or complex views, releasing the GIL.
template <class Fn>
long dispatch(bool complex, Fn fn) {
    py::gil_scoped_release release;
    try {
        return complex ? fn(complex_t{}) : fn(0.0);
    } catch (const std::length_error& e) {
        throw py::value_error(e.what());
    } catch (const std::invalid_argument& e) {
        throw py::type_error(e.what());
    }
}

py::bytes table_bytes(const void* p, std::size_t bytes) {
    return py::bytes(static_cast<const char*>(p), bytes);
}

}  // namespace

PYBIND11_MODULE(_series, m) {
    m.doc() = "Dense graded truncated power series on caller-allocated buffers";

    py::class_<PyBasis>(m, "Basis")
        .def(py::init([](int nvars, int order) {
                 try {
                     return PyBasis{basis(nvars, order)};
                 } catch (const std::exception& e) {
                     throw py::value_error(e.what());
                 }
             }),
             py::arg("nvars"), py::arg("order"))
        .def_property_readonly("nvars", [](const PyBasis& p) { return p.b->nvars; })
        .def_property_readonly("order", [](const PyBasis& p) { return p.b->order; })
        .def_property_readonly("ncoef", [](const PyBasis& p) { return p.b->ncoef; })
        .def_property_readonly("pair_count", [](const PyBasis& p) { return p.b->pair_count(); })
        // The tables as little-endian int32 bytes (graded.h describes them).
        .def("table", [](const PyBasis& p, const std::string& name) {
            const Basis& b = *p.b;
            const std::vector<int32_t>* t = name == "exponents"  ? &b.exponents
                                            : name == "degree"   ? &b.degree
                                            : name == "up"       ? &b.up
                                            : name == "down"     ? &b.down
                                            : name == "last_var" ? &b.last_var
                                                                 : nullptr;
            if (name == "degree_start")
                return table_bytes(b.degree_start.data(), b.degree_start.size() * 4);
            if (!t) throw py::value_error("no table " + name);
            return table_bytes(t->data(), t->size() * 4);
        });

    py::dict unary_codes, binary_codes;
    const char* unary_names[] = {"exp",  "log",  "sqrt", "reciprocal", "sin",    "cos",   "tan",
                                 "sinh", "cosh", "tanh", "arcsin",     "arccos", "arctan"};
    for (int i = 0; i < 13; ++i) unary_codes[unary_names[i]] = i;
    const char* binary_names[] = {"mul", "div", "arctan2", "hypot"};
    for (int i = 0; i < 4; ++i) binary_codes[binary_names[i]] = i;
    m.attr("UNARY") = unary_codes;
    m.attr("BINARY") = binary_codes;

    // unary(basis, code, x, out) -> -1 or the first element outside the domain.
    m.def("unary", [](const PyBasis& p, int code, const py::buffer& x, const py::buffer& out) {
        if (code < 0 || code > 12) throw py::value_error("unknown unary code");
        View vx = view(x, "x", p.b->ncoef, false), vo = view(out, "out", p.b->ncoef, true);
        same(vx, vo, "unary");
        return dispatch(vx.complex, [&](auto t) {
            using T = decltype(t);
            return unary<T>(*p.b, static_cast<Unary>(code), vx.rows, data<T>(vx), data<T>(vo));
        });
    });
    // binary(basis, code, x, y, out) -> -1 or the first element outside the domain.
    m.def("binary", [](const PyBasis& p, int code, const py::buffer& x, const py::buffer& y,
                       const py::buffer& out) {
        if (code < 0 || code > 3) throw py::value_error("unknown binary code");
        View vx = view(x, "x", p.b->ncoef, false), vy = view(y, "y", p.b->ncoef, false),
             vo = view(out, "out", p.b->ncoef, true);
        same(vx, vy, "binary");
        same(vx, vo, "binary");
        return dispatch(vx.complex, [&](auto t) {
            using T = decltype(t);
            return binary<T>(*p.b, static_cast<Binary>(code), vx.rows, data<T>(vx), data<T>(vy),
                             data<T>(vo));
        });
    });
    // power(basis, x, exponent, out) -> -1 or the first element whose constant is outside.
    m.def("power", [](const PyBasis& p, const py::buffer& x, complex_t a, const py::buffer& out) {
        View vx = view(x, "x", p.b->ncoef, false), vo = view(out, "out", p.b->ncoef, true);
        same(vx, vo, "power");
        return dispatch(vx.complex, [&](auto t) {
            using T = decltype(t);
            return power<T>(*p.b, vx.rows, data<T>(vx), a, data<T>(vo));
        });
    });
    // compose(bx, bg, x, g, out): g holds bx.nvars arrays of the rows of out, one after the other.
    m.def("compose", [](const PyBasis& bx, const PyBasis& bg, const py::buffer& x,
                        const py::buffer& g, const py::buffer& out) {
        View vx = view(x, "x", bx.b->ncoef, false), vg = view(g, "g", bg.b->ncoef, false),
             vo = view(out, "out", bg.b->ncoef, true);
        if (vx.complex != vg.complex || vx.complex != vo.complex)
            throw py::type_error("compose: buffers of one dtype expected");
        if (vx.rows != vo.rows || vg.rows != vx.rows * static_cast<std::size_t>(bx.b->nvars))
            throw py::value_error("compose: buffer lengths disagree");
        dispatch(vx.complex, [&](auto t) {
            using T = decltype(t);
            compose<T>(*bx.b, *bg.b, vx.rows, data<T>(vx), data<T>(vg), data<T>(vo));
            return -1L;
        });
    });
    // monomials(basis, points, out): points (P, nvars), out (P, ncoef).
    m.def("monomials", [](const PyBasis& p, const py::buffer& points, const py::buffer& out) {
        View vp = view(points, "points", static_cast<std::size_t>(p.b->nvars), false);
        View vo = view(out, "out", p.b->ncoef, true);
        if (p.b->nvars == 0) vp.rows = vo.rows;
        if (vp.complex != vo.complex)
            throw py::type_error("monomials: buffers of one dtype expected");
        if (vp.rows != vo.rows) throw py::value_error("monomials: buffer lengths disagree");
        dispatch(vp.complex, [&](auto t) {
            using T = decltype(t);
            monomials<T>(*p.b, vp.rows, data<T>(vp), data<T>(vo));
            return -1L;
        });
    });
}
