"""Pack series into the flat batch of zel_c_backend and unpack its results.

A series is a dict {exponent tuple: complex coefficient}; every tuple has
`dimension` entries, variable 0 first. A point or vector is a triple of series
(x, y, z). An empty dict is the series without terms (zero).

    pack_batch(sources, dls, fields, dimension) -> (all_exponents, all_coeffs, shapes)
    unpack_result(result)                       -> [(Bx, By, Bz) per field point]
    evaluate(series, point)                     -> value of the series at the point

`constant` and `affine` build the series of coordinates such as x0 + u.
"""

import struct

import numpy as np


def term_order_key(row):
    """Sort key of an exponent row in the module's term order: the byte string
    of its little-endian int32 encoding (numeric order for exponents 0..255)."""
    return struct.pack("<%di" % len(row), *row)


def constant(value, dimension):
    """The series of a number: one term with every exponent 0, none for 0."""
    return {(0,) * dimension: complex(value)} if value != 0 else {}


def affine(value, slopes, dimension):
    """The series value + sum(slope * variable k) for slopes {k: slope};
    terms with coefficient 0 are left out."""
    series = constant(value, dimension)
    for k, slope in slopes.items():
        if slope != 0:
            row = [0] * dimension
            row[k] = 1
            series[tuple(row)] = complex(slope)
    return series


def pack_batch(sources, dls, fields, dimension):
    """Return the flat batch (int32 exponents, complex128 coefficients, int32
    shapes) of the given source points, dl vectors and field points, each a
    sequence of (x, y, z) series. Each series' terms are written in term
    order, as the kernel requires."""
    groups = (sources, dls, fields)
    shapes = [len(sources), len(dls), len(fields), dimension]
    rows, coeffs = [], []
    for group in groups:
        for point in group:
            if len(point) != 3:
                raise ValueError("a point needs three series (x, y, z)")
            for series in point:
                shapes.append(len(series))
                for row in sorted(series, key=term_order_key):
                    if len(row) != dimension:
                        raise ValueError("exponent row %r is not of dimension %d" % (row, dimension))
                    rows.append(row)
                    coeffs.append(series[row])
    all_exponents = np.array(rows, dtype=np.int32).reshape(-1)
    all_coeffs = np.array(coeffs, dtype=np.complex128)
    return all_exponents, all_coeffs, np.array(shapes, dtype=np.int32)


def unpack_result(result):
    """Turn the module's result dict into a list with one (Bx, By, Bz) triple
    of series per field point."""
    exponents = result["exponents"]
    coeffs = result["coeffs"]
    counts = result["shapes"][1:]
    n_field_points = int(result["shapes"][0])
    series, offset = [], 0
    for count in counts:
        count = int(count)
        series.append({tuple(int(e) for e in exponents[t]): complex(coeffs[t])
                       for t in range(offset, offset + count)})
        offset += count
    return [tuple(series[3 * i:3 * i + 3]) for i in range(n_field_points)]


def evaluate(series, point):
    """Value of the series at `point`, a sequence of one number or NumPy array
    per variable (arrays broadcast against each other); complex result."""
    values = np.broadcast_arrays(*[np.asarray(v, dtype=np.complex128) for v in point])
    if not series:
        return np.zeros(values[0].shape if values else (), dtype=np.complex128)[()]
    rows = np.array(list(series), dtype=np.int64).reshape(len(series), len(point))
    coeffs = np.array(list(series.values()), dtype=np.complex128)
    total = np.zeros(values[0].shape if values else (), dtype=np.complex128)
    for row, coeff in zip(rows, coeffs):
        monomial = coeff
        for value, exponent in zip(values, row):
            monomial = monomial * value**int(exponent)
        total = total + monomial
    return total[()]
