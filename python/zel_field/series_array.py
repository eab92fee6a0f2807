"""Series: NumPy-shaped arrays of truncated multivariate power series.

Every element of a Series is a power series in the same `nvars` variables,
truncated at the same total degree `order`, with float64 or complex128
coefficients. The coefficients are stored densely in graded order (all
monomials of degree 0, then 1, ..., then `order`; within a degree the
exponent rows descend, x0^2, x0 x1, ..., x1^2, ...), as one contiguous array
of shape `shape + (ncoef,)`. Products and functions run in the compiled
module zel_field._series, one call per operation over the whole array.

    x, y = zel_field.variables(2, 6, names=("x", "y"))
    s = np.sin(x + 0.5) * np.exp(y)       # a scalar series, shape ()
    s.coeff((1, 2))                       # the coefficient of x y^2
    s.partial((1, 2))                     # d^3 s / dx dy^2 at the origin
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _series  # type: ignore[attr-defined]

Array = npt.NDArray[Any]
Number = int | float | complex | np.number[Any]

_UNARY: dict[str, int] = dict(_series.UNARY)
_BINARY: dict[str, int] = dict(_series.BINARY)

# Where each function's constant term must lie (for the messages).
_DOMAINS: dict[str, tuple[str, str]] = {
    "log": ("> 0", "not 0"),
    "sqrt": ("> 0", "not 0"),
    "power": ("> 0", "not 0"),
    "reciprocal": ("not 0", "not 0"),
    "div": ("not 0 in the divisor", "not 0 in the divisor"),
    "arcsin": ("in (-1, 1)", "not +-1"),
    "arccos": ("in (-1, 1)", "not +-1"),
    "arctan": ("any real", "not +-1j"),
    "tan": ("away from the poles", "away from the poles"),
    "tanh": ("any real", "away from the poles"),
    "arctan2": ("x0^2 + y0^2 > 0", ""),
    "hypot": ("x0^2 + y0^2 > 0", ""),
}


class _Basis:
    """The tables of the series in `nvars` variables to `order`, shared by
    every Series of that kind (one per (nvars, order), cached)."""

    __slots__ = (
        "_index",
        "_term_order",
        "core",
        "degree",
        "down",
        "exponents",
        "ncoef",
        "nvars",
        "order",
        "up",
    )

    def __init__(self, nvars: int, order: int) -> None:
        self.core = _series.Basis(nvars, order)
        self.nvars = nvars
        self.order = order
        self.ncoef: int = self.core.ncoef

        def table(name: str) -> Array:
            return np.frombuffer(self.core.table(name), dtype="<i4")

        self.exponents = table("exponents").reshape(self.ncoef, nvars)
        self.degree = table("degree")
        self.up = table("up").reshape(nvars, self.ncoef)
        self.down = table("down").reshape(nvars, self.ncoef)
        self._index: dict[tuple[int, ...], int] | None = None
        self._term_order: Array | None = None

    def index(self, exponents: tuple[int, ...]) -> int:
        """The position of a monomial, -1 when its degree exceeds the order."""
        if self._index is None:
            self._index = {tuple(int(e) for e in row): i for i, row in enumerate(self.exponents)}
        return self._index.get(exponents, -1)

    def term_order(self) -> Array:
        """The monomials' positions in the flat batch's term order."""
        if self._term_order is None:
            from .batch import term_order

            self._term_order = term_order(self.exponents)
        return self._term_order


_BASES: dict[tuple[int, int], _Basis] = {}


def _basis(nvars: int, order: int) -> _Basis:
    """The cached tables of (nvars, order)."""
    key = (nvars, order)
    b = _BASES.get(key)
    if b is None:
        b = _BASES[key] = _Basis(nvars, order)
    return b


def _whole(name: str, value: object, minimum: int = 0) -> int:
    """`value` as an int >= minimum, refused with ValueError naming `name`."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError("%s is %r, expected a whole number" % (name, value))
    if int(value) < minimum:
        raise ValueError("%s is %d, must be at least %d" % (name, int(value), minimum))
    return int(value)


def _dtype(dtype: object) -> np.dtype[Any]:
    """float64 or complex128 from a dtype-like (float, complex, 'f8', ...)."""
    try:
        d: np.dtype[Any] = np.dtype(dtype)  # type: ignore[call-overload]
    except TypeError:
        raise ValueError("dtype is %r, expected float64 or complex128" % (dtype,)) from None
    if d == np.float64 or d == np.complex128:
        return d
    raise ValueError("dtype is %s, expected float64 or complex128" % d)


def _default_names(nvars: int) -> tuple[str, ...]:
    return tuple("x%d" % k for k in range(nvars))


def _numbers(name: str, value: object) -> Array:
    """`value` as a float64 or complex128 array of numbers; TypeError for
    anything else (the operators then return NotImplemented)."""
    array = np.asarray(value)
    if array.dtype.kind in "biuf":
        return array.astype(np.float64, copy=False)
    if array.dtype.kind == "c":
        return array.astype(np.complex128, copy=False)
    raise TypeError("%s is %r, not a number, an array of numbers or a Series" % (name, value))


class Series:
    """An array of truncated power series (shape `shape`, scalar for ()),
    all in the variables `names` truncated at total degree `order`.

    Series(coefficients, nvars, order, names=None) takes the coefficients in
    graded order, an array of shape shape + (ncoef,) of float64 or
    complex128; zel_field.variables makes the variables themselves. Series
    are immutable: every operation returns a new Series.
    """

    __slots__ = ("_b", "_c", "_names")
    __array_priority__ = 100.0
    __hash__ = None  # type: ignore[assignment]

    _c: Array
    _b: _Basis
    _names: tuple[str, ...]

    def __init__(
        self,
        coefficients: npt.ArrayLike,
        nvars: int,
        order: int,
        names: Sequence[str] | None = None,
    ) -> None:
        nvars = _whole("nvars", nvars)
        order = _whole("order", order)
        b = _basis(nvars, order)
        c = np.asarray(coefficients)
        if c.dtype.kind in "biuf":
            c = c.astype(np.float64)
        elif c.dtype.kind == "c":
            c = c.astype(np.complex128)
        else:
            raise ValueError("coefficients has dtype %s, expected numbers" % c.dtype)
        if c.ndim == 0 or c.shape[-1] != b.ncoef:
            raise ValueError(
                "coefficients has shape %s; series in %d variables to order %d have "
                "%d coefficients in the last axis" % (c.shape, nvars, order, b.ncoef)
            )
        if not np.isfinite(c).all():
            raise ValueError("coefficients has values that are not finite")
        self._c = np.ascontiguousarray(c)
        self._b = b
        self._names = _check_names(names, nvars)

    @classmethod
    def _wrap(cls, c: Array, b: _Basis, names: tuple[str, ...]) -> Series:
        """A Series over the C-contiguous array c without checks."""
        s = object.__new__(cls)
        s._c = c
        s._b = b
        s._names = names
        return s

    @classmethod
    def full(
        cls,
        value: npt.ArrayLike,
        nvars: int,
        order: int,
        names: Sequence[str] | None = None,
        dtype: object = None,
    ) -> Series:
        """Constant series of the values (any shape); dtype float64 unless a
        value is complex or dtype says complex128."""
        v = _numbers("value", value)
        d = _dtype(dtype) if dtype is not None else v.dtype
        b = _basis(_whole("nvars", nvars), _whole("order", order))
        c = np.zeros(v.shape + (b.ncoef,), dtype=np.result_type(d, v.dtype))
        c[..., 0] = v
        return cls._wrap(c, b, _check_names(names, nvars))

    @classmethod
    def from_dict(
        cls,
        terms: dict[tuple[int, ...], complex],
        nvars: int,
        order: int,
        names: Sequence[str] | None = None,
        dtype: object = float,
    ) -> Series:
        """A scalar series from {exponent tuple: coefficient}; terms above the
        order are refused."""
        b = _basis(_whole("nvars", nvars), _whole("order", order))
        d = _dtype(dtype)
        c = np.zeros(b.ncoef, dtype=d)
        for key, value in terms.items():
            c[_position(b, key, "terms key")] = value
        return cls._wrap(c, b, _check_names(names, nvars))

    # --- the array part -------------------------------------------------

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of the array of series."""
        return self._c.shape[:-1]

    @property
    def ndim(self) -> int:
        return self._c.ndim - 1

    @property
    def size(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64))

    @property
    def dtype(self) -> np.dtype[Any]:
        """float64 or complex128."""
        return self._c.dtype

    @property
    def nvars(self) -> int:
        return self._b.nvars

    @property
    def order(self) -> int:
        """The truncation order (total degree)."""
        return self._b.order

    @property
    def names(self) -> tuple[str, ...]:
        """The variable names."""
        return self._names

    @property
    def ncoef(self) -> int:
        """Coefficients per series: C(order + nvars, nvars)."""
        return self._b.ncoef

    @property
    def coefficients(self) -> Array:
        """The coefficients, shape shape + (ncoef,), graded order (read-only)."""
        view = self._c.view()
        view.flags.writeable = False
        return view

    @property
    def exponents(self) -> Array:
        """The exponent rows of the coefficients' positions, (ncoef, nvars)."""
        return self._b.exponents

    def __len__(self) -> int:
        if not self.ndim:
            raise TypeError("len() of a scalar Series")
        return int(self._c.shape[0])

    def __iter__(self) -> Iterator[Series]:
        if not self.ndim:
            raise TypeError("iteration over a scalar Series")
        return (self._wrap(c, self._b, self._names) for c in self._c)

    def __getitem__(self, key: Any) -> Series:
        if not isinstance(key, tuple):
            key = (key,)
        if any(k is Ellipsis for k in key):
            key = key + (slice(None),)
        else:
            key = key + (Ellipsis, slice(None))
        try:
            c = self._c[key]
        except IndexError as error:
            raise IndexError("%s (Series of shape %s)" % (error, self.shape)) from None
        return self._wrap(np.ascontiguousarray(c), self._b, self._names)

    def reshape(self, *shape: Any) -> Series:
        """The same series in another array shape."""
        if len(shape) == 1 and isinstance(shape[0], (tuple, list)):
            shape = tuple(shape[0])
        return self._wrap(self._c.reshape(tuple(shape) + (self.ncoef,)), self._b, self._names)

    def astype(self, dtype: object) -> Series:
        """The series with float64 or complex128 coefficients (complex to
        float only when every imaginary part is 0)."""
        d = _dtype(dtype)
        if d == self.dtype:
            return self
        if d == np.float64 and np.any(self._c.imag != 0):
            raise ValueError("astype(float64): the series has imaginary parts")
        return self._wrap(
            np.ascontiguousarray(self._c.real if d == np.float64 else self._c.astype(d)),
            self._b,
            self._names,
        )

    @property
    def real(self) -> Series:
        return self._wrap(np.ascontiguousarray(self._c.real), self._b, self._names)

    @property
    def imag(self) -> Series:
        return self._wrap(np.ascontiguousarray(self._c.imag), self._b, self._names)

    def sum(self, axis: int | tuple[int, ...] | None = None) -> Series:
        """The sum over array axes (None: all)."""
        axes = _axes(axis, self.ndim)
        return self._wrap(np.ascontiguousarray(self._c.sum(axis=axes)), self._b, self._names)

    def __array__(self, dtype: object = None, copy: object = None) -> Array:
        raise TypeError(
            "a Series is an array of power series, not of numbers: take "
            "s.constant(), s.coefficients, s.coeff(exponents) or s.evaluate(points)"
        )

    def __bool__(self) -> bool:
        raise TypeError(
            "the truth value of a Series is undefined; compare with == and use .all() of the result"
        )

    # --- arithmetic -----------------------------------------------------

    def _other(self, other: object, name: str = "other") -> Series | Array:
        """`other` as a Series of the same variables or as an array of numbers."""
        if isinstance(other, Series):
            if other._b is not self._b:
                raise ValueError(
                    "%s is a Series in %d variables to order %d, this one in %d "
                    "variables to order %d"
                    % (name, other.nvars, other.order, self.nvars, self.order)
                )
            if other._names != self._names:
                raise ValueError(
                    "%s is a Series in the variables %s, this one in %s"
                    % (name, other._names, self._names)
                )
            return other
        return _numbers(name, other)

    def _pair(self, other: Series) -> tuple[Array, Array]:
        """Both coefficient arrays broadcast to one shape and one dtype, C-contiguous."""
        a, b = self._c, other._c
        if a.dtype != b.dtype:
            a, b = a.astype(np.complex128), b.astype(np.complex128)
        if a.shape != b.shape:
            shape = np.broadcast_shapes(a.shape, b.shape)
            a = np.ascontiguousarray(np.broadcast_to(a, shape))
            b = np.ascontiguousarray(np.broadcast_to(b, shape))
        return a, b

    def _with_constant(self, value: Array, sign: float) -> Series:
        """sign * self + value (value an array of numbers)."""
        shape = np.broadcast_shapes(self.shape, value.shape)
        dt = np.result_type(self.dtype, value.dtype)
        c = np.array(np.broadcast_to(self._c, shape + (self.ncoef,)), dtype=dt)
        if sign < 0:
            np.negative(c, out=c)
        c[..., 0] += value
        return self._wrap(c, self._b, self._names)

    def __add__(self, other: object) -> Series:
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        if isinstance(o, Series):
            a, b = self._pair(o)
            return self._wrap(a + b, self._b, self._names)
        return self._with_constant(o, 1.0)

    __radd__ = __add__

    def __sub__(self, other: object) -> Series:
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        if isinstance(o, Series):
            a, b = self._pair(o)
            return self._wrap(a - b, self._b, self._names)
        return self._with_constant(-o, 1.0)

    def __rsub__(self, other: object) -> Series:
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        return self._with_constant(o, -1.0)  # type: ignore[arg-type]

    def __neg__(self) -> Series:
        return self._wrap(-self._c, self._b, self._names)

    def __pos__(self) -> Series:
        return self

    def __mul__(self, other: object) -> Series:
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        if isinstance(o, Series):
            return _binary_call("mul", self, o)
        return self._wrap(np.ascontiguousarray(self._c * o[..., None]), self._b, self._names)

    __rmul__ = __mul__

    def __truediv__(self, other: object) -> Series:
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        if isinstance(o, Series):
            return _binary_call("div", self, o)
        if np.any(o == 0):
            raise ValueError("division of a Series by zero")
        return self._wrap(np.ascontiguousarray(self._c / o[..., None]), self._b, self._names)

    def __rtruediv__(self, other: object) -> Series:
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        return reciprocal(self) * o

    def __pow__(self, exponent: object) -> Series:
        try:
            e = self._other(exponent, "exponent")
        except TypeError:
            return NotImplemented
        return power(self, e)

    def __rpow__(self, base: object) -> Series:
        try:
            b = self._other(base, "base")
        except TypeError:
            return NotImplemented
        if isinstance(b, Series):
            return power(b, self)
        if np.any(b == 0):
            raise ValueError("base ** series: the base is 0, where the power is not analytic")
        if b.dtype.kind != "c" and np.any(b < 0):
            b = b.astype(np.complex128)
        return exp(self * np.log(b))

    def __abs__(self) -> Series:
        raise TypeError(
            "abs of a Series is refused: |s| is not analytic where s is 0; "
            "s.coefficient_norm() gives the largest |coefficient| (DACE's abs)"
        )

    def __eq__(self, other: object) -> Any:
        """Element-wise equality of all coefficients (bool array of the shape)."""
        try:
            o = self._other(other)
        except TypeError:
            return NotImplemented
        if not isinstance(o, Series):
            o = Series._wrap(np.zeros(self.ncoef, self.dtype), self._b, self._names) + o
        a, b = self._pair(o)
        return np.all(a == b, axis=-1)

    def __ne__(self, other: object) -> Any:
        result = self.__eq__(other)
        return result if result is NotImplemented else np.logical_not(result)

    def __array_ufunc__(self, ufunc: np.ufunc, method: str, *inputs: Any, **kwargs: Any) -> Any:
        if method != "__call__" or kwargs:
            return NotImplemented
        fn = _UFUNCS.get(ufunc.__name__)
        if fn is None:
            if ufunc is np.absolute:
                return self.__abs__()
            return NotImplemented
        return fn(*inputs)

    def coefficient_norm(self, kind: str = "max") -> Array:
        """Norms of the coefficient vectors (shape `shape`): "max" (the largest
        |coefficient|, what DACE's abs gives), "sum" or "euclidean"."""
        a = np.abs(self._c)
        if kind == "max":
            return a.max(axis=-1)  # type: ignore[no-any-return]
        if kind == "sum":
            return a.sum(axis=-1)  # type: ignore[no-any-return]
        if kind == "euclidean":
            return np.sqrt((a * a).sum(axis=-1))  # type: ignore[no-any-return]
        raise ValueError("kind is %r, expected 'max', 'sum' or 'euclidean'" % (kind,))

    # --- calculus -------------------------------------------------------

    def _var(self, k: object) -> int:
        if isinstance(k, str):
            if k not in self._names:
                raise ValueError("variable %r is not one of %s" % (k, self._names))
            return self._names.index(k)
        k = _whole("variable", k)
        if k >= self.nvars:
            raise ValueError("variable is %d, but the series have %d variables" % (k, self.nvars))
        return k

    def derivative(self, variable: int | str, times: int = 1) -> Series:
        """The partial derivative by a variable (index or name), `times`
        times. The order stays; the terms of the top `times` degrees, which
        the truncation cannot know, are 0."""
        k = self._var(variable)
        times = _whole("times", times)
        c = self._c
        src = np.flatnonzero(self._b.down[k] >= 0)
        dst = self._b.down[k][src]
        factor = self._b.exponents[src, k].astype(np.float64)
        for _ in range(times):
            out = np.zeros_like(c)
            out[..., dst] = c[..., src] * factor
            c = out
        return self._wrap(c, self._b, self._names)

    def integrate(self, variable: int | str) -> Series:
        """The antiderivative by a variable with zero constant of integration;
        the terms of the top degree, which rise above the order, are dropped."""
        k = self._var(variable)
        src = np.flatnonzero(self._b.up[k] >= 0)
        dst = self._b.up[k][src]
        out = np.zeros_like(self._c)
        out[..., dst] = self._c[..., src] / (self._b.exponents[src, k] + 1.0)
        return self._wrap(out, self._b, self._names)

    def gradient(self) -> Series:
        """The partial derivatives by every variable, shape shape + (nvars,)."""
        return stack([self.derivative(k) for k in range(self.nvars)], axis=-1)

    def truncate(self, order: int) -> Series:
        """The series truncated at a lower (or the same) order: the leading
        coefficients of the graded storage."""
        order = _whole("order", order)
        if order > self.order:
            raise ValueError(
                "order is %d, above the series' order %d: the terms above are "
                "unknown" % (order, self.order)
            )
        b = _basis(self.nvars, order)
        return self._wrap(np.ascontiguousarray(self._c[..., : b.ncoef]), b, self._names)

    def coeff(self, exponents: Sequence[int]) -> Array:
        """The coefficient of the monomial with these exponents (shape `shape`)."""
        return self._c[..., _position(self._b, exponents, "exponents")].copy()

    def constant(self) -> Array:
        """The constant terms, the values at the expansion point (shape `shape`)."""
        return self._c[..., 0].copy()

    def partial(self, exponents: Sequence[int]) -> Array:
        """The partial derivative d^|e| / dx0^e0 ... at the expansion point:
        the coefficient times e0! e1! ... (shape `shape`)."""
        p = _position(self._b, exponents, "exponents")
        factor = float(np.prod([math.factorial(int(e)) for e in self._b.exponents[p]]))
        return self._c[..., p] * factor

    def derivatives(self) -> dict[tuple[int, ...], Array]:
        """Every partial derivative at the expansion point by multi-index:
        {exponents: coefficient times the factorials}."""
        return {tuple(int(e) for e in row): self.partial(tuple(row)) for row in self._b.exponents}

    def evaluate(self, points: npt.ArrayLike) -> Array:
        """The values at points, an array of shape (..., nvars) (one value
        per variable in the last axis): shape points.shape[:-1] + shape."""
        p = _numbers("points", points)
        if p.ndim == 0 or p.shape[-1] != self.nvars:
            raise ValueError(
                "points has shape %s, expected (..., %d): one value per variable "
                "in the last axis" % (p.shape, self.nvars)
            )
        lead = p.shape[:-1]
        flat = np.ascontiguousarray(p.reshape(int(np.prod(lead, dtype=np.int64)), self.nvars))
        dt = np.result_type(flat.dtype, self.dtype)
        flat = flat.astype(dt, copy=False)
        mono = np.empty((flat.shape[0], self.ncoef), dtype=dt)
        _series.monomials(self._b.core, flat, mono)
        values = mono @ self._c.reshape(-1, self.ncoef).astype(dt, copy=False).T
        return values.reshape(lead + self.shape)  # type: ignore[no-any-return]

    def compose(self, series: Sequence[Series | Number]) -> Series:
        """The series with the variables replaced by `series` (one entry per
        variable: Series of one kind, any shapes that broadcast with this
        one, or numbers), truncated at their order. Where the substituted
        series have nonzero constant terms, the terms of this series above
        its order are missing from the result, as in any truncated
        composition."""
        if len(series) != self.nvars:
            raise ValueError(
                "series has %d entries, expected one per variable (%d)" % (len(series), self.nvars)
            )
        kinds = [s for s in series if isinstance(s, Series)]
        if not kinds:
            raise ValueError("series has no Series; for numbers use evaluate")
        g0 = kinds[0]
        gs = [g0._other(s, "series[%d]" % i) for i, s in enumerate(series)]
        shape = np.broadcast_shapes(self.shape, *[s.shape for s in gs])
        dt = np.result_type(self.dtype, *[s.dtype for s in gs])
        g = np.empty((self.nvars,) + shape + (g0.ncoef,), dtype=dt)
        for i, s in enumerate(gs):
            if isinstance(s, Series):
                g[i] = np.broadcast_to(s._c, shape + (g0.ncoef,))
            else:
                g[i] = 0
                g[i][..., 0] = s
        x = np.ascontiguousarray(np.broadcast_to(self._c, shape + (self.ncoef,)), dtype=dt)
        out = np.empty(shape + (g0.ncoef,), dtype=dt)
        _series.compose(self._b.core, g0._b.core, x, g, out)
        return self._wrap(out, g0._b, g0._names)

    # --- reading --------------------------------------------------------

    def as_dict(self) -> dict[tuple[int, ...], Any]:
        """A scalar series as {exponent tuple: coefficient}, nonzero terms only."""
        if self.ndim:
            raise ValueError(
                "as_dict needs a scalar series; this one has shape %s (index it "
                "first)" % (self.shape,)
            )
        nz = np.flatnonzero(self._c)
        return {tuple(int(e) for e in self._b.exponents[i]): self._c[i].item() for i in nz}

    def _terms_text(self, c: Array, limit: int = 6) -> str:
        nz = np.flatnonzero(c)
        parts: list[str] = []
        for i in nz[:limit]:
            v = c[i].item()
            mono = "*".join(
                n if e == 1 else "%s**%d" % (n, e)
                for n, e in zip(self._names, self._b.exponents[i])
                if e
            )
            text = "%.6g" % v if isinstance(v, float) else "(%.6g%+.6gj)" % (v.real, v.imag)
            parts.append(text + ("*" + mono if mono else ""))
        if not parts:
            return "0"
        more = " + ... (%d more terms)" % (nz.size - limit) if nz.size > limit else ""
        return " + ".join(parts).replace("+ -", "- ") + more

    def __repr__(self) -> str:
        head = "order %d in %s, %s" % (
            self.order,
            ", ".join(self._names) or "no variables",
            self.dtype,
        )
        if not self.ndim:
            return "Series(%s; %s)" % (self._terms_text(self._c), head)
        first = self._terms_text(self._c.reshape(-1, self.ncoef)[0]) if self.size else "-"
        return "Series(shape %s, %s; first: %s)" % (self.shape, head, first)

    # --- the flat batch ---------------------------------------------------

    def to_terms(self) -> tuple[Array, Array, Array]:
        """The nonzero terms of every element (in C order of the array) as
        the flat batch writes series: int32 exponent rows (terms, nvars),
        complex128 coefficients, and the term count of each element, every
        element's rows in the module's term order."""
        perm = self._b.term_order()
        c = self._c.reshape(-1, self.ncoef)[:, perm]
        keep = c != 0
        element, column = np.nonzero(keep)
        rows = np.ascontiguousarray(self._b.exponents[perm][column], dtype=np.int32)
        return rows, c[element, column].astype(np.complex128), keep.sum(axis=1).astype(np.int32)

    @classmethod
    def from_terms(
        cls,
        exponents: npt.ArrayLike,
        coeffs: npt.ArrayLike,
        counts: npt.ArrayLike,
        nvars: int,
        order: int,
        names: Sequence[str] | None = None,
        dtype: object = complex,
    ) -> Series:
        """Series of shape (len(counts),) from consecutive terms (the layout
        of the flat batch and of the module's result): element i takes the
        next counts[i] rows of `exponents` (terms, nvars) and `coeffs`.
        Terms above the order are dropped (the truncation); equal rows add."""
        b = _basis(_whole("nvars", nvars), _whole("order", order))
        d = _dtype(dtype)
        counts = np.asarray(counts, dtype=np.int64).reshape(-1)
        rows = np.asarray(exponents, dtype=np.int64).reshape(-1, nvars)
        values = np.asarray(coeffs).reshape(-1)
        if rows.shape[0] != values.shape[0] or rows.shape[0] != int(counts.sum()):
            raise ValueError(
                "exponents has %d rows and coeffs %d values, but counts add up to %d"
                % (rows.shape[0], values.shape[0], int(counts.sum()))
            )
        if (rows < 0).any():
            raise ValueError("exponents has negative entries")
        if d == np.float64 and np.iscomplexobj(values) and np.any(values.imag != 0):
            raise ValueError("dtype float64, but coeffs has imaginary parts")
        keep = rows.sum(axis=1) <= order
        position = _positions(b, rows[keep])
        element = np.repeat(np.arange(counts.size), counts)[keep]
        c = np.zeros((counts.size, b.ncoef), dtype=d)
        np.add.at(c, (element, position), values[keep].real if d == np.float64 else values[keep])
        return cls._wrap(c, b, _check_names(names, nvars))


def _check_names(names: Sequence[str] | None, nvars: int) -> tuple[str, ...]:
    if names is None:
        return _default_names(nvars)
    if isinstance(names, str):
        raise ValueError("names is %r; give one name per variable, e.g. ('x', 'y')" % (names,))
    t = tuple(str(n) for n in names)
    if len(t) != nvars:
        raise ValueError("names has %d entries for %d variables" % (len(t), nvars))
    if len(set(t)) != len(t):
        raise ValueError("names %s has repeated names" % (t,))
    return t


def _position(b: _Basis, exponents: Sequence[int], name: str) -> int:
    """The position of a monomial; ValueError for a wrong length, negative
    exponents or a degree above the order."""
    key = tuple(_whole(name, e) for e in exponents)
    if len(key) != b.nvars:
        raise ValueError("%s %s has %d entries for %d variables" % (name, key, len(key), b.nvars))
    i = b.index(key)
    if i < 0:
        raise ValueError("%s %s has degree %d, above the order %d" % (name, key, sum(key), b.order))
    return i


def _positions(b: _Basis, rows: Array) -> Array:
    """The positions of many monomials (rows within the order)."""
    if not rows.shape[0]:
        return np.zeros(0, dtype=np.int64)
    pos = np.zeros(rows.shape[0], dtype=np.int64)
    # Walk up from the constant by each exponent, variable by variable.
    for v in range(b.nvars):
        for _ in range(int(rows[:, v].max())):
            step = rows[:, v] > 0
            pos[step] = b.up[v][pos[step]]
            rows = rows.copy()
            rows[step, v] -= 1
    return pos


def _axes(axis: int | tuple[int, ...] | None, ndim: int) -> tuple[int, ...]:
    """Array axes of a Series (None: all) as axes of its coefficient array."""
    if axis is None:
        return tuple(range(ndim))
    items = axis if isinstance(axis, tuple) else (axis,)
    return tuple(_norm_axis(a, ndim) for a in items)


def _as_series(x: object, like: Series, name: str) -> Series:
    o = like._other(x, name)
    if isinstance(o, Series):
        return o
    return Series.full(o, like.nvars, like.order, like._names)


def _first_series(*args: object) -> Series:
    for a in args:
        if isinstance(a, Series):
            return a
    raise TypeError("no Series among the arguments")


def _domain_error(name: str, s: Series, bad: int, label: str = "") -> ValueError:
    index = np.unravel_index(bad, s.shape) if s.shape else ()
    where = "[%s]" % ", ".join(str(int(i)) for i in index) if index else ""
    value = s._c.reshape(-1, s.ncoef)[bad, 0].item()
    real, cplx = _DOMAINS.get(name, ("", ""))
    need = real if s.dtype == np.float64 else cplx
    hint = (
        " (complex series for a complex result)"
        if s.dtype == np.float64 and name in ("log", "sqrt", "power", "arcsin", "arccos")
        else ""
    )
    return ValueError(
        "%s: the constant term of %s%s is %r; it must be %s%s"
        % (name, label or "the series", where, value, need, hint)
    )


def _unary_call(name: str, x: object) -> Series:
    s = x if isinstance(x, Series) else None
    if s is None:
        raise TypeError("%s: the argument is %r, not a Series" % (name, x))
    out = np.empty_like(s._c)
    bad = _series.unary(s._b.core, _UNARY[name], s._c, out)
    if bad >= 0:
        raise _domain_error(name, s, bad)
    return Series._wrap(out, s._b, s._names)


def _binary_call(name: str, x: Series, y: Series) -> Series:
    a, b = x._pair(y)
    out = np.empty_like(a)
    bad = _series.binary(x._b.core, _BINARY[name], a, b, out)
    if bad >= 0:
        if name == "div":
            raise _domain_error(name, Series._wrap(b, x._b, x._names), bad, "the divisor")
        raise _domain_error(name, Series._wrap(a, x._b, x._names), bad, "x^2 + y^2 of")
    return Series._wrap(out, x._b, x._names)


def _real_pair(name: str, y: object, x: object) -> tuple[Series, Series]:
    like = _first_series(y, x)
    sy, sx = _as_series(y, like, "y"), _as_series(x, like, "x")
    if sy.dtype != np.float64 or sx.dtype != np.float64:
        raise TypeError("%s takes real series (float64); these are complex" % name)
    return sy, sx


def exp(x: Series) -> Series:
    """e ** x."""
    return _unary_call("exp", x)


def log(x: Series) -> Series:
    """The natural logarithm (principal branch for complex series)."""
    return _unary_call("log", x)


def sqrt(x: Series) -> Series:
    """The square root (principal branch); the constant term not 0."""
    return _unary_call("sqrt", x)


def reciprocal(x: Series) -> Series:
    """1 / x."""
    return _unary_call("reciprocal", x)


def sin(x: Series) -> Series:
    return _unary_call("sin", x)


def cos(x: Series) -> Series:
    return _unary_call("cos", x)


def tan(x: Series) -> Series:
    return _unary_call("tan", x)


def sinh(x: Series) -> Series:
    return _unary_call("sinh", x)


def cosh(x: Series) -> Series:
    return _unary_call("cosh", x)


def tanh(x: Series) -> Series:
    return _unary_call("tanh", x)


def arcsin(x: Series) -> Series:
    """The inverse sine (principal branch)."""
    return _unary_call("arcsin", x)


def arccos(x: Series) -> Series:
    """The inverse cosine (principal branch)."""
    return _unary_call("arccos", x)


def arctan(x: Series) -> Series:
    """The inverse tangent (principal branch)."""
    return _unary_call("arctan", x)


def arctan2(y: Series | Number, x: Series | Number) -> Series:
    """The angle of the point (x, y), real series only; x0^2 + y0^2 > 0."""
    sy, sx = _real_pair("arctan2", y, x)
    return _binary_call("arctan2", sy, sx)


def hypot(x: Series | Number, y: Series | Number) -> Series:
    """sqrt(x^2 + y^2), real series only; x0^2 + y0^2 > 0."""
    sx, sy = _real_pair("hypot", x, y)
    return _binary_call("hypot", sx, sy)


def square(x: Series) -> Series:
    return _binary_call("mul", x, x)


def power(x: Series | Number, exponent: Series | Number | npt.ArrayLike) -> Series:
    """x ** exponent, principal branch. A whole exponent >= 0 multiplies
    (any constant term); another number needs a constant term > 0 (real)
    or not 0 (complex; a real series with a complex exponent becomes
    complex); a Series or array exponent gives exp(exponent * log(x))."""
    if not isinstance(x, Series):
        s = _first_series(exponent)
        return _as_series(x, s, "x") ** s
    e = x._other(exponent, "exponent") if not isinstance(exponent, Series) else exponent
    if isinstance(e, Series) or e.ndim:
        return exp(log(x) * e)
    value = e.item()
    if isinstance(value, complex) and value.imag == 0:
        value = value.real
    if isinstance(value, float) and value.is_integer() and value >= 0 and value <= 1 << 20:
        n = int(value)
        result: Series | None = None
        base = x
        while True:
            if n & 1:
                result = base if result is None else _binary_call("mul", result, base)
            n >>= 1
            if not n:
                break
            base = _binary_call("mul", base, base)
        if result is None:
            return Series.full(np.ones(x.shape, dtype=x.dtype), x.nvars, x.order, x._names)
        return result
    s = x
    if isinstance(value, complex) and s.dtype == np.float64:
        s = s.astype(np.complex128)
    out = np.empty_like(s._c)
    bad = _series.power(s._b.core, s._c, complex(value), out)
    if bad >= 0:
        raise _domain_error("power", s, bad)
    return Series._wrap(out, s._b, s._names)


def variables(
    nvars: int, order: int, dtype: object = float, names: Sequence[str] | None = None
) -> tuple[Series, ...]:
    """The `nvars` variables as scalar series truncated at `order` (names
    default to x0, x1, ...). For order 0 each variable is the zero series."""
    nvars = _whole("nvars", nvars)
    order = _whole("order", order)
    d = _dtype(dtype)
    b = _basis(nvars, order)
    t = _check_names(names, nvars)
    out = []
    for k in range(nvars):
        c = np.zeros(b.ncoef, dtype=d)
        if order >= 1:
            c[1 + k] = 1.0
        out.append(Series._wrap(c, b, t))
    return tuple(out)


def _norm_axis(axis: int, ndim: int, name: str = "axis") -> int:
    if isinstance(axis, bool) or not isinstance(axis, numbers.Integral):
        raise ValueError("%s is %r, expected a whole number" % (name, axis))
    if not -ndim <= axis < ndim:
        raise ValueError("%s %d is out of range for %d dimensions" % (name, axis, ndim))
    return int(axis) % ndim


def _all_series(items: Sequence[object], name: str) -> list[Series]:
    if not len(items):
        raise ValueError("%s is empty" % name)
    like = _first_series(*items)
    series = [_as_series(s, like, "%s[%d]" % (name, i)) for i, s in enumerate(items)]
    if any(s.dtype != np.float64 for s in series):
        series = [s.astype(np.complex128) for s in series]
    return series


def stack(items: Sequence[Series | Number], axis: int = 0) -> Series:
    """Series (or numbers) of one shape stacked along a new array axis."""
    series = _all_series(items, "items")
    a = _norm_axis(axis, series[0].ndim + 1)
    c = np.stack([s._c for s in series], axis=a)
    return Series._wrap(np.ascontiguousarray(c), series[0]._b, series[0]._names)


def concatenate(items: Sequence[Series | Number], axis: int = 0) -> Series:
    """Series joined along an existing array axis."""
    series = _all_series(items, "items")
    a = _norm_axis(axis, series[0].ndim)
    c = np.concatenate([s._c for s in series], axis=a)
    return Series._wrap(np.ascontiguousarray(c), series[0]._b, series[0]._names)


def dot(a: Series | npt.ArrayLike, b: Series | npt.ArrayLike) -> Series:
    """The sum over the last array axis of a * b (3-vectors or any length)."""
    s = _first_series(a, b)
    p = _as_series(a, s, "a") * _as_series(b, s, "b")
    if not p.ndim:
        raise ValueError("dot needs arrays of series along the last axis")
    return p.sum(axis=-1)


def cross(a: Series | npt.ArrayLike, b: Series | npt.ArrayLike) -> Series:
    """The cross product of 3-vectors along the last array axis."""
    s = _first_series(a, b)
    u, v = _as_series(a, s, "a"), _as_series(b, s, "b")
    if not u.ndim or not v.ndim or u.shape[-1] != 3 or v.shape[-1] != 3:
        raise ValueError(
            "cross needs 3-vectors along the last axis; shapes %s and %s" % (u.shape, v.shape)
        )
    return stack(
        [
            u[..., 1] * v[..., 2] - u[..., 2] * v[..., 1],
            u[..., 2] * v[..., 0] - u[..., 0] * v[..., 2],
            u[..., 0] * v[..., 1] - u[..., 1] * v[..., 0],
        ],
        axis=-1,
    )


def _ufunc_binary(op: Callable[[Any, Any], Any]) -> Callable[..., Any]:
    return lambda a, b: op(a, b)


_UFUNCS: dict[str, Callable[..., Any]] = {
    "add": _ufunc_binary(lambda a, b: a + b if isinstance(a, Series) else b + a),
    "subtract": _ufunc_binary(
        lambda a, b: a - b if isinstance(a, Series) else Series.__rsub__(b, a)
    ),
    "multiply": _ufunc_binary(lambda a, b: a * b if isinstance(a, Series) else b * a),
    "true_divide": _ufunc_binary(
        lambda a, b: a / b if isinstance(a, Series) else Series.__rtruediv__(b, a)
    ),
    "divide": _ufunc_binary(
        lambda a, b: a / b if isinstance(a, Series) else Series.__rtruediv__(b, a)
    ),
    "power": power,
    "float_power": power,
    "negative": lambda a: -a,
    "positive": lambda a: a,
    "square": square,
    "reciprocal": reciprocal,
    "sqrt": sqrt,
    "exp": exp,
    "log": log,
    "sin": sin,
    "cos": cos,
    "tan": tan,
    "arcsin": arcsin,
    "arccos": arccos,
    "arctan": arctan,
    "sinh": sinh,
    "cosh": cosh,
    "tanh": tanh,
    "arctan2": arctan2,
    "hypot": hypot,
    "equal": lambda a, b: a == b if isinstance(a, Series) else b == a,
    "not_equal": lambda a, b: a != b if isinstance(a, Series) else b != a,
}
