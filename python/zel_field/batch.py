"""The flat series batch of zel_c_backend: packing, checking, unpacking.

A series is a dict {exponent tuple: complex coefficient}; every tuple has
`dimension` entries, variable 0 first. A point or vector is a triple of series
(x, y, z). An empty dict is the series without terms (zero).

    pack_batch(sources, dls, fields, dimension) -> (all_exponents, all_coeffs, shapes)
    check_batch(all_exponents, all_coeffs, shapes) -> the same, checked and in term order
    run_batch(all_exponents, all_coeffs, shapes, order=None) -> the module's result dict
    join_results(results)                       -> one result dict of consecutive parts
    unpack_result(result)                       -> [(Bx, By, Bz) per field point]
    evaluate(series, point)                     -> value of the series at the point

Term order: the module keeps the rows of every series strictly ascending in
the byte order of their little-endian int32 encodings (variable 0 first;
bytes compared as unsigned numbers). For exponents 0 to 255 this is ordinary
lexicographic order; 256 comes before 1, and -1 after every other value.
Packing and checking sort every series into this order for the caller.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Iterable, Sequence
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

import zel_c_backend

from . import _checks

HEADER_NAMES = ("n_source_points", "n_dl_vectors", "n_field_points", "dimension")
GROUP_NAMES = ("source point", "dl vector", "field point")
COMPONENT_NAMES = ("x", "y", "z")
# A series as a dict: {exponent tuple: complex coefficient}.
Series = dict[tuple[int, ...], complex]
# The three arrays of a flat batch: exponents (terms, dimension), coefficients, shapes.
FlatBatch = tuple[npt.NDArray[np.int32], npt.NDArray[np.complex128], npt.NDArray[np.int32]]
# A callable progress(done, total) of source/field pairs.
Progress = Callable[[int, int], object]


class FlatResult(TypedDict):
    """The module's result of a flat batch, a dict with three arrays.

    Attributes:
        exponents: int32, shape (terms, dimension): the exponent rows of all
            series, series after series.
        coeffs: complex128, shape (terms,): one coefficient per row.
        shapes: int32: the number of field points, then the term count of
            every field component, B_x, B_y, B_z of field point 0 first.
    """

    exponents: npt.NDArray[np.int32]
    coeffs: npt.NDArray[np.complex128]
    shapes: npt.NDArray[np.int32]


def term_order_key(row: Sequence[int]) -> bytes:
    """Return the sort key of an exponent row in the module's term order.

    Args:
        row: the exponents of one term, variable 0 first.

    Returns:
        The byte string of the row's little-endian int32 encoding; rows in
        term order have ascending keys.

    Example:
        >>> sorted([(1,), (256,), (0,)], key=term_order_key)
        [(0,), (256,), (1,)]
    """
    return struct.pack("<%di" % len(row), *row)


def _row_bytes(rows: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """The rows of an (n, d) int32 array as an (n, 4 d) array of their
    little-endian bytes."""
    rows = np.ascontiguousarray(rows, dtype="<i4")
    return rows.view(np.uint8).reshape(rows.shape[0], 4 * rows.shape[1])


def term_order(rows: npt.ArrayLike, groups: npt.ArrayLike | None = None) -> npt.NDArray[np.intp]:
    """Return the indices that sort exponent rows into term order.

    Args:
        rows: an (n, d) array of exponents.
        groups: one integer per row, or None. With groups, rows are sorted by
            group first and in term order within each group (for instance
            one group per series).

    Returns:
        The indices (n,) of a stable sort: equal rows keep their order.

    Example:
        >>> term_order([[1], [256], [0]]).tolist()
        [2, 1, 0]
    """
    rows = np.asarray(rows)
    keys = list(_row_bytes(rows).T[::-1])
    if groups is not None:
        keys.append(np.asarray(groups))
    if not keys:
        return np.arange(rows.shape[0])
    return np.lexsort(keys)


def constant(value: complex, dimension: int) -> Series:
    """Return the dict series of a number: one term with every exponent 0,
    none for 0."""
    return {(0,) * dimension: complex(value)} if value != 0 else {}


def affine(value: complex, slopes: dict[int, complex], dimension: int) -> Series:
    """Return the series value + sum(slope * variable k) for slopes {k: slope};
    terms with coefficient 0 are left out."""
    series = constant(value, dimension)
    for k, slope in slopes.items():
        if slope != 0:
            row = [0] * dimension
            row[k] = 1
            series[tuple(row)] = complex(slope)
    return series


def _series_name(group: int, point: int, component: int) -> str:
    """The name of a series of a flat batch in messages."""
    return "%s %d, component %s" % (GROUP_NAMES[group], point, COMPONENT_NAMES[component])


def pack_batch(
    sources: Sequence[Sequence[Series]],
    dls: Sequence[Sequence[Series]],
    fields: Sequence[Sequence[Series]],
    dimension: int,
) -> FlatBatch:
    """Return the flat batch of series written as dicts.

    A series is a dict {exponent tuple: complex coefficient}, a point or
    vector a triple (x, y, z) of series; each series' terms are written in
    term order.

    Args:
        sources: the source points, a sequence of (x, y, z) series triples.
        dls: the dl vectors, one per source point.
        fields: the field points.
        dimension: the number of variables, the length of every exponent
            tuple.

    Returns:
        (all_exponents, all_coeffs, shapes): int32 exponents of shape
        (terms, dimension), complex128 coefficients, int32 shapes.

    Raises:
        ValueError: a point that is not a triple, fewer or more dl vectors
            than sources, an exponent row of another length than
            `dimension`, exponents that are not whole numbers within int32,
            coefficients that are not finite.

    Example:
        >>> exps, coeffs, shapes = pack_batch([({}, {}, {})], [({}, {}, {(0,): 1})],
        ...                                   [({(0,): 1}, {}, {})], 1)
        >>> shapes.tolist()
        [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0]
    """
    dimension = _checks.whole_number("dimension", dimension, minimum=0)
    groups = (sources, dls, fields)
    if len(dls) != len(sources):
        raise ValueError(
            "dls has %d entries but sources has %d: one dl vector per source point"
            % (len(dls), len(sources))
        )
    shapes = [len(sources), len(dls), len(fields), dimension]
    rows, coeffs = [], []
    for g, group in enumerate(groups):
        for p, point in enumerate(group):
            if len(point) != 3:
                raise ValueError(
                    "%s %d has %d series, expected three (x, y, z)"
                    % (GROUP_NAMES[g], p, len(point))
                )
            for c, series in enumerate(point):
                name = _series_name(g, p, c)
                shapes.append(len(series))
                if not series:
                    continue
                keys = list(series)
                for key in keys:
                    if len(key) != dimension:
                        raise ValueError(
                            "exponent row %r of %s has %d values, but dimension is %d"
                            % (key, name, len(key), dimension)
                        )
                block = _checks.int32_array(
                    "exponents of " + name,
                    np.array(keys, dtype=object).reshape(len(keys), dimension),
                )
                values = _checks.complex_array(
                    "coefficients of " + name, np.array([series[k] for k in keys], dtype=object)
                )
                order = term_order(block)
                rows.append(block[order])
                coeffs.append(values[order])
    all_exponents = np.concatenate(rows) if rows else np.zeros((0, dimension), dtype=np.int32)
    all_coeffs = np.concatenate(coeffs) if coeffs else np.zeros(0, dtype=np.complex128)
    return (
        np.ascontiguousarray(all_exponents, dtype=np.int32),
        all_coeffs,
        np.array(shapes, dtype=np.int32),
    )


def _check_shapes(shapes: npt.ArrayLike) -> npt.NDArray[np.int32]:
    """The shapes array as int32, checked against itself: header counts not
    negative and within the module's limits, one dl vector per source point,
    the length the header needs, term counts not negative."""
    shapes = _checks.int32_array("shapes", shapes)
    if shapes.ndim != 1:
        raise ValueError("shapes has shape %s, expected one dimension" % (shapes.shape,))
    if shapes.size < 4:
        raise ValueError("shapes has %d entries, fewer than the 4 of its header" % shapes.size)
    for h, name in enumerate(HEADER_NAMES):
        if shapes[h] < 0:
            raise ValueError("shapes[%d] (%s) is %d, must not be negative" % (h, name, shapes[h]))
        if h < 3 and shapes[h] > _checks.INT32_MAX // 3:
            raise ValueError(
                "shapes[%d] (%s) is %d, three times that exceeds 2147483647" % (h, name, shapes[h])
            )
    n_sources, n_dls, n_fields = (int(v) for v in shapes[:3])
    if n_dls != n_sources:
        raise ValueError(
            "shapes header: n_dl_vectors is %d but n_source_points is %d: "
            "one dl vector per source point" % (n_dls, n_sources)
        )
    needed = 4 + 3 * (n_sources + n_dls + n_fields)
    if shapes.size != needed:
        raise ValueError(
            "shapes has %d entries, but its header needs 4 + 3 * (%d + %d + %d) = %d"
            % (shapes.size, n_sources, n_dls, n_fields, needed)
        )
    counts = shapes[4:]
    if (counts < 0).any():
        i = int(np.flatnonzero(counts < 0)[0])
        starts = np.array([0, n_sources, n_sources + n_dls]) * 3
        g = int(np.searchsorted(starts, i, side="right") - 1)
        p, c = divmod(i - starts[g], 3)
        raise ValueError(
            "shapes[%d] (term count of %s) is %d, must not be negative"
            % (i + 4, _series_name(g, p, c), counts[i])
        )
    return shapes


def check_batch(
    all_exponents: npt.ArrayLike, all_coeffs: npt.ArrayLike, shapes: npt.ArrayLike
) -> FlatBatch:
    """Return a flat batch checked strictly and converted for the module,
    with the rows of every series sorted into term order (the coefficients
    moved with their rows).

    Args:
        all_exponents: the exponent rows, flat or of shape (terms,
            dimension), whole numbers within int32.
        all_coeffs: one coefficient per row, finite.
        shapes: the header (n_source_points, n_dl_vectors, n_field_points,
            dimension), then the term count of every series (x, y, z of each
            source point, then of each dl vector, then of each field point).

    Returns:
        (all_exponents, all_coeffs, shapes): int32 exponents of shape
        (terms, dimension), complex128 coefficients, int32 shapes, all
        C-contiguous.

    Raises:
        ValueError: lossy conversions (exponents or counts that are not
            whole numbers within int32, complex exponents, non-finite
            values), a shapes array whose header and length disagree, fewer
            or more dl vectors than source points, negative counts, exponent
            and coefficient arrays whose shapes disagree with the counts, a
            row that occurs twice in one series.

    Example:
        >>> exps, coeffs, shapes = check_batch([0.0, 0.0], [1, 1],
        ...                                    [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0])
        >>> exps.dtype, exps.shape, coeffs.dtype
        (dtype('int32'), (2, 1), dtype('complex128'))
    """
    shapes = _check_shapes(shapes)
    dimension = int(shapes[3])
    counts = shapes[4:].astype(np.int64)
    terms = int(counts.sum())
    exponents = _checks.int32_array("all_exponents", all_exponents)
    if exponents.ndim == 1 and exponents.size == terms * dimension:
        exponents = exponents.reshape(terms, dimension)
    elif exponents.ndim != 2 or exponents.shape != (terms, dimension):
        raise ValueError(
            "all_exponents has shape %s, but the term counts in shapes need %d terms "
            "of dimension %d: shape (%d, %d) or (%d,)"
            % (exponents.shape, terms, dimension, terms, dimension, terms * dimension)
        )
    coeffs = _checks.complex_array("all_coeffs", all_coeffs)
    if coeffs.shape != (terms,):
        raise ValueError(
            "all_coeffs has shape %s, but the term counts in shapes need %d "
            "coefficients: shape (%d,)" % (coeffs.shape, terms, terms)
        )
    series = np.repeat(np.arange(counts.size), counts)
    order = term_order(exponents, series)
    if terms > 1:
        row_bytes = _row_bytes(exponents)[order]
        same = (series[order][1:] == series[order][:-1]) & np.all(
            row_bytes[1:] == row_bytes[:-1], axis=1
        )
        if same.any():
            t = int(order[int(np.flatnonzero(same)[0])])
            s = int(series[t])
            n_sources = int(shapes[0])
            g = 0 if s < 3 * n_sources else 1 if s < 6 * n_sources else 2
            p, c = divmod(s - 3 * n_sources * g, 3)
            raise ValueError(
                "the exponent row %s occurs twice in %s (all_exponents row %d); "
                "add the coefficients of equal rows first"
                % (tuple(int(e) for e in exponents[t]), _series_name(g, p, c), t)
            )
    if not np.array_equal(order, np.arange(terms)):
        exponents, coeffs = exponents[order], coeffs[order]
    return np.ascontiguousarray(exponents), np.ascontiguousarray(coeffs), shapes


def run_checked(
    exponents: npt.NDArray[np.int32],
    coeffs: npt.NDArray[np.complex128],
    shapes: npt.NDArray[np.int32],
    order: int | None,
    progress: Progress | None = None,
) -> FlatResult:
    """Return the module's result of a batch that is already checked and in
    term order (from check_batch, or built so), with `order` already checked
    (None or a whole number >= 0): the untruncated kernel for None, else the
    truncated one, which refuses negative exponents itself. Nothing is
    checked again here; this is the one call of the kernels."""
    if order is None:
        pairs = int(shapes[0]) * int(shapes[2])
        if progress is not None:
            progress(0, pairs)
        result = zel_c_backend.biot_savart_c_from_flat_numpy(exponents, coeffs, shapes)
        if progress is not None:
            progress(pairs, pairs)
        return result
    return zel_c_backend.biot_savart_truncated_from_flat_numpy(
        exponents, coeffs, shapes, order, progress
    )


def check_order(order: object) -> int | None:
    """Return `order` checked: None, or a whole number >= 0 within int32
    (ValueError naming `order` otherwise)."""
    return None if order is None else _checks.whole_number("order", order, minimum=0)


def run_batch(
    all_exponents: npt.ArrayLike,
    all_coeffs: npt.ArrayLike,
    shapes: npt.ArrayLike,
    order: int | None = None,
    progress: Progress | None = None,
) -> FlatResult:
    """Return the module's result of a flat batch, checked first.

    The batch goes through `check_batch` (and so may come in any term order);
    then `order=None` runs the untruncated kernel, a whole `order` >= 0 the
    kernel truncated at that total degree.

    Args:
        all_exponents: exponent rows, shape (terms, dimension) or flat.
        all_coeffs: one complex coefficient per row.
        shapes: the header (n_source_points, n_dl_vectors, n_field_points,
            dimension) and the term count of every series.
        order: None for the untruncated kernel, else the total degree at
            which the truncated kernel cuts every series.
        progress: a callable progress(done, total) of source/field pairs,
            called while the truncated kernel runs (for order=None at the
            start and the end only).

    Returns:
        The module's result dict ("exponents", "coeffs", "shapes").

    Raises:
        ValueError: everything `check_batch` refuses; an order that is not a
            whole number >= 0; with an order, a negative exponent.
    """
    exponents, coeffs, shapes = check_batch(all_exponents, all_coeffs, shapes)
    checked_order = check_order(order)
    if checked_order is not None and exponents.size and (exponents < 0).any():
        t = int(np.flatnonzero((exponents < 0).any(axis=1))[0])
        raise ValueError(
            "all_exponents row %d is %s: the truncated kernel (order=%d) needs "
            "exponents that are not negative"
            % (t, tuple(int(e) for e in exponents[t]), checked_order)
        )
    return run_checked(exponents, coeffs, shapes, checked_order, progress)


def join_results(results: Iterable[FlatResult]) -> FlatResult:
    """Return the module's results of consecutive groups of field points as
    the one result of all field points in order.

    The batches must differ only in their field points. Since each field
    point is computed on its own, the joined arrays are, byte for byte, those
    of one call on all field points.

    Args:
        results: the module's result dicts, in field-point order.

    Returns:
        One result dict ("exponents", "coeffs", "shapes").

    Raises:
        ValueError: no results, or exponent rows of different dimensions.
    """
    results = list(results)
    if not results:
        raise ValueError("results is empty: nothing to join")
    dimensions = {r["exponents"].shape[1] for r in results}
    if len(dimensions) != 1:
        raise ValueError(
            "results have exponent rows of different dimensions %s" % sorted(dimensions)
        )
    n_field_points = sum(int(r["shapes"][0]) for r in results)
    return {
        "exponents": np.ascontiguousarray(np.concatenate([r["exponents"] for r in results])),
        "coeffs": np.concatenate([r["coeffs"] for r in results]),
        "shapes": np.concatenate([[n_field_points]] + [r["shapes"][1:] for r in results]).astype(
            np.int32
        ),
    }


def unpack_result(result: FlatResult) -> list[tuple[Series, Series, Series]]:
    """Return the module's result as series written as dicts.

    Args:
        result: the module's result dict ("exponents", "coeffs", "shapes").

    Returns:
        One (B_x, B_y, B_z) triple of dicts {exponent tuple: complex
        coefficient} per field point.

    Example:
        >>> import zel_c_backend
        >>> unpack_result(zel_c_backend.biot_savart_c_from_flat_numpy(
        ...     [0, 0], [1, 1], [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0]))
        [({}, {(0,): (1e-07+0j)}, {})]
    """
    exponents = result["exponents"]
    coeffs = result["coeffs"]
    counts = result["shapes"][1:]
    n_field_points = int(result["shapes"][0])
    series: list[Series] = []
    offset = 0
    for count in (int(c) for c in counts):
        series.append(
            {
                tuple(int(e) for e in exponents[t]): complex(coeffs[t])
                for t in range(offset, offset + count)
            }
        )
        offset += count
    return [(series[3 * i], series[3 * i + 1], series[3 * i + 2]) for i in range(n_field_points)]


def evaluate(series: Series, point: Sequence[npt.ArrayLike]) -> Any:
    """Return the value of a series written as a dict at a point.

    Args:
        series: {exponent tuple: coefficient}.
        point: one number or NumPy array per variable; arrays broadcast
            against each other.

    Returns:
        A complex128 scalar for numbers, else a complex128 array of the
        broadcast shape.

    Raises:
        ValueError: an exponent row of another length than the point.

    Example:
        >>> complex(evaluate({(0,): 1.0, (2,): 3.0}, [2.0]))
        (13+0j)
    """
    values = np.broadcast_arrays(*[np.asarray(v, dtype=np.complex128) for v in point])
    shape = values[0].shape if values else ()
    total = np.zeros(shape, dtype=np.complex128)
    for row, coeff in series.items():
        if len(row) != len(point):
            raise ValueError(
                "exponent row %r has %d values, but the point has %d" % (row, len(row), len(point))
            )
        monomial = np.full(shape, complex(coeff))
        for value, exponent in zip(values, row):
            monomial = monomial * value ** int(exponent)
        total = total + monomial
    return total[()]
