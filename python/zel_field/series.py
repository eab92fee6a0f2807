"""Result types of the field function: one series per field point and field
component (FieldSeries) and the field at all field points (Field), with
vectorised evaluation at many displacements at once."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import overload

import numpy as np
import numpy.typing as npt

from . import _checks
from .batch import FlatResult, Series

COMPONENTS = ("B_x", "B_y", "B_z")
# Work arrays of the evaluation hold at most this many (displacement, term)
# entries at a time.
_CHUNK_ENTRIES = 1 << 21


def _displacements(value: npt.ArrayLike, n_variables: int) -> npt.NDArray[np.float64]:
    """Return displacements as a float64 array of shape (..., n_variables),
    refused with ValueError naming `displacements` otherwise."""
    array = _checks.float_array("displacements", value)
    if array.ndim == 0 or array.shape[-1] != n_variables:
        raise ValueError(
            "displacements has shape %s, expected (..., %d): one value per variable "
            "in the last axis" % (array.shape, n_variables)
        )
    return array


def _monomials(
    rows: npt.NDArray[np.int32], values: npt.NDArray[np.float64]
) -> npt.NDArray[np.complex128]:
    """Return the monomials of the (T, d) exponent rows at the (M, d) values, as an
    (M, T) complex array."""
    m, t = values.shape[0], rows.shape[0]
    result = np.ones((m, t), dtype=np.complex128)
    for k in range(rows.shape[1]):
        exponents = rows[:, k].astype(np.int64)
        low, high = int(exponents.min()), int(exponents.max())
        column = values[:, k].astype(np.complex128)
        with np.errstate(divide="ignore", invalid="ignore"):
            if high - low <= 1024:
                table = column[:, None] ** np.arange(low, high + 1)[None, :]
                result *= table[:, exponents - low]
            else:
                result *= column[:, None] ** exponents[None, :]
    return result


def evaluate_terms(
    rows: npt.NDArray[np.int32],
    coeffs: npt.NDArray[np.complex128],
    counts: npt.ArrayLike,
    displacements: npt.NDArray[np.float64],
) -> npt.NDArray[np.complex128]:
    """Return the values of consecutive series at displacements (M, d): the
    series take `counts` terms each of the (T, d) rows and T coefficients.
    Result: complex array (M, number of series)."""
    counts = np.asarray(counts, dtype=np.int64)
    m = displacements.shape[0]
    out = np.zeros((m, counts.size), dtype=np.complex128)
    nonempty = counts > 0
    if not nonempty.any() or m == 0:
        return out
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))[nonempty]
    step = max(1, _CHUNK_ENTRIES // max(1, rows.shape[0]))
    for first in range(0, m, step):
        block = _monomials(rows, displacements[first : first + step]) * coeffs[None, :]
        out[first : first + step, nonempty] = np.add.reduceat(block, starts, axis=1)
    return out


class FieldSeries:
    """One field component at one field point: a power series in the
    displacement variables.

    Term t is `coeffs[t] * prod_k variable_k ** rows[t, k]`, in tesla per
    metre to the power of the term's total degree (for variables that are
    displacements in metres). `Field` makes these; `len(series)` is the
    number of terms, and calling the series is `evaluate`.

    Args:
        rows: the exponent rows, shape (terms, dimension) or flat.
        coeffs: one coefficient per row.
        variables: the variable names, one per column of `rows`.

    Attributes:
        rows: int32 array of shape (terms, dimension), in term order.
        coeffs: complex128 array of shape (terms,).
        variables: the names of the variables, a tuple of str.

    Raises:
        ValueError: rows whose size is not terms times dimension.

    Example:
        >>> s = FieldSeries([[0], [1]], [2.0, 3.0], ("dz",))
        >>> s.evaluate([[0.0], [1.0]]).real.tolist()
        [2.0, 5.0]
        >>> s.as_dict(), s.degree, len(s)
        ({(0,): (2+0j), (1,): (3+0j)}, 1, 2)
    """

    __slots__ = ("coeffs", "rows", "variables")

    def __init__(
        self, rows: npt.ArrayLike, coeffs: npt.ArrayLike, variables: Sequence[str]
    ) -> None:
        self.variables = tuple(variables)
        self.coeffs = np.asarray(coeffs, dtype=np.complex128).reshape(-1)
        rows = np.asarray(rows, dtype=np.int32)
        if rows.size != self.coeffs.shape[0] * len(self.variables):
            raise ValueError(
                "rows has %d values, but %d coefficients in %d variables need %d"
                % (
                    rows.size,
                    self.coeffs.shape[0],
                    len(self.variables),
                    self.coeffs.shape[0] * len(self.variables),
                )
            )
        self.rows = rows.reshape(self.coeffs.shape[0], len(self.variables))

    @property
    def dimension(self) -> int:
        """The number of variables."""
        return len(self.variables)

    @property
    def degree(self) -> int | None:
        """The highest total degree (sum of a row's exponents) of a term;
        None for a series without terms."""
        if not self.rows.shape[0]:
            return None
        return int(self.rows.astype(np.int64).sum(axis=1).max())

    def __len__(self) -> int:
        """The number of terms."""
        return int(self.rows.shape[0])

    def evaluate(self, displacements: npt.ArrayLike) -> npt.NDArray[np.complex128]:
        """Return the series' values at many displacements at once.

        Args:
            displacements: real values of shape (..., dimension), the last
                axis one value per variable (in m for displacements).

        Returns:
            A complex128 array of shape (...): the sum of the terms at each
            displacement.

        Raises:
            ValueError: displacements whose last axis is not `dimension`
                long, or that are not finite real numbers.
        """
        values = _displacements(displacements, self.dimension)
        flat = values.reshape(int(np.prod(values.shape[:-1])), self.dimension)
        out = evaluate_terms(self.rows, self.coeffs, [len(self)], flat)
        return out[:, 0].reshape(values.shape[:-1])

    __call__ = evaluate

    def as_dict(self) -> Series:
        """Return the series as a dict {exponent tuple: complex coefficient}."""
        return {tuple(int(e) for e in row): complex(c) for row, c in zip(self.rows, self.coeffs)}

    def __repr__(self) -> str:
        return "FieldSeries(%d terms in %s, degree %s)" % (
            len(self),
            ", ".join(self.variables) or "no variables",
            self.degree,
        )


class Field:
    """The field series at every field point, as `field` returns them.

    `field[i, k]` is component k (0 = B_x, 1 = B_y, 2 = B_z) at field point
    i, a `FieldSeries`; `field[i]` is the triple (B_x, B_y, B_z), negative i
    counting from the end (IndexError out of range). `len(field)` is the
    number of field points, iteration gives the triples in order, and calling
    the field is `evaluate`.

    Args:
        result: the module's result dict ("exponents", "coeffs", "shapes").
        variables: the variable names.
        order: the truncation order the series were computed at (None: the
            untruncated kernel).
        points: the base field points, (n, 3) in m, if known.

    Attributes:
        variables: the names of the variables, a tuple of str.
        order: the truncation order, None for the untruncated kernel.
        points: the base field points, (n, 3) in m (None if not given).
        exponents: the module's exponent rows of all series, int32
            (terms, dimension).
        coeffs: the module's coefficients of all series, complex128.
        shapes: the number of field points, then the term count of B_x,
            B_y, B_z at each field point, int32.

    Example:
        >>> import zel_field
        >>> B = zel_field.field([[0, 0, 0]], [[0, 0, 1]], [[1, 0, 0]], ("x",), order=2)
        >>> B
        Field(1 field points, variables ('dx',), order 2, 3 terms)
        >>> B[0, 1].as_dict()[(0,)]
        (1e-07+0j)
    """

    def __init__(
        self,
        result: FlatResult,
        variables: Sequence[str],
        order: int | None = None,
        points: npt.NDArray[np.float64] | None = None,
    ) -> None:
        self.exponents = result["exponents"]
        self.coeffs = result["coeffs"]
        self.shapes = result["shapes"]
        self.variables = tuple(variables)
        self.order = order
        self.points = points
        self._counts = self.shapes[1:].astype(np.int64)
        self._starts = np.concatenate(([0], np.cumsum(self._counts)))
        self._rows = self.exponents.reshape(self.coeffs.shape[0], len(self.variables))

    def __len__(self) -> int:
        """The number of field points."""
        return int(self.shapes[0])

    @property
    def degree(self) -> int | None:
        """The highest total degree of a term of any component; None
        without terms."""
        if not self._rows.shape[0]:
            return None
        return int(self._rows.astype(np.int64).sum(axis=1).max())

    def _series(self, i: int, k: int) -> FieldSeries:
        """Component k at field point i (both in range)."""
        s = 3 * i + k
        start, stop = self._starts[s], self._starts[s + 1]
        return FieldSeries(self._rows[start:stop], self.coeffs[start:stop], self.variables)

    @overload
    def __getitem__(self, index: tuple[int, int]) -> FieldSeries: ...

    @overload
    def __getitem__(self, index: int) -> tuple[FieldSeries, FieldSeries, FieldSeries]: ...

    def __getitem__(
        self, index: int | tuple[int, int]
    ) -> FieldSeries | tuple[FieldSeries, FieldSeries, FieldSeries]:
        """`field[i, k]`: component k at field point i; `field[i]`: the
        triple (B_x, B_y, B_z). Negative i counts from the end; IndexError
        out of range."""
        if isinstance(index, tuple):
            i, k = index
            i, k = self._index(i), int(k)
            if not 0 <= k < 3:
                raise IndexError("component %d out of range 0..2" % k)
            return self._series(i, k)
        i = self._index(index)
        return self._series(i, 0), self._series(i, 1), self._series(i, 2)

    def _index(self, i: int) -> int:
        """Field point i in range 0..n-1 (IndexError otherwise)."""
        i = int(i)
        n = len(self)
        if not -n <= i < n:
            raise IndexError("field point %d out of range for %d field points" % (i, n))
        return i % n

    def __iter__(self) -> Iterator[tuple[FieldSeries, FieldSeries, FieldSeries]]:
        """The triples (B_x, B_y, B_z) of the field points in order."""
        return (self[i] for i in range(len(self)))

    def evaluate(self, displacements: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Return the field in tesla at every field point, displaced by each
        of many displacements at once.

        Args:
            displacements: real values of shape (..., number of variables),
                the last axis one value per variable; without variables,
                shape (..., 0), for instance `[[]]`.

        Returns:
            A float64 array of shape (..., number of field points, 3): B_x,
            B_y, B_z in T. The imaginary parts of the coefficients, zero for
            the real inputs that `field` accepts, are dropped.

        Raises:
            ValueError: displacements whose last axis is not one value per
                variable, or that are not finite real numbers.
        """
        values = _displacements(displacements, len(self.variables))
        flat = values.reshape(int(np.prod(values.shape[:-1])), len(self.variables))
        out = evaluate_terms(self._rows, self.coeffs, self._counts, flat).real
        return out.reshape(values.shape[:-1] + (len(self), 3))

    __call__ = evaluate

    def __repr__(self) -> str:
        return "Field(%d field points, variables %s, order %s, %d terms)" % (
            len(self),
            self.variables,
            self.order,
            self.coeffs.shape[0],
        )
