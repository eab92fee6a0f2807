"""Argument conversion of biot_savart_c_from_flat_numpy: every form NumPy can
cast is read as the row-major int32 / complex128 sequence it holds; calls that
do not match the positional signature are refused with TypeError."""

import numpy as np
import pytest

from zel_field import batch as flat_batch
from conftest import UNIT_COEFFS, UNIT_EXPONENTS, UNIT_SHAPES, as_batch, biot_savart, random_batch, result_bytes

DIMENSION = 2


def real_batch():
    """A seeded batch in two variables whose coefficients are all real."""
    sources, dls, fields = random_batch(11, 2, 3, DIMENSION)
    dls = [tuple({row: complex(c.real) for row, c in series.items()} for series in dl) for dl in dls]
    exponents, coeffs, shapes = flat_batch.pack_batch(sources, dls, fields, DIMENSION)
    return exponents.reshape(-1), coeffs, shapes


def strided(a):
    """A view of a copy of `a` with every other element of a larger buffer."""
    buffer = np.zeros(2 * a.size, dtype=a.dtype)
    buffer[::2] = a.ravel()
    return buffer[::2].reshape(a.shape)


def reversed_view(a):
    """A view with negative strides holding the elements of `a` in order."""
    return a.ravel()[::-1].copy()[::-1].reshape(a.shape)


CONVERSIONS = {
    "python lists": lambda e, c, s: (e.tolist(), c.tolist(), s.tolist()),
    "float64 coefficients, imaginary part 0": lambda e, c, s: (e, c.real.copy(), s),
    "float64 shapes, truncated": lambda e, c, s: (e, c, s + 0.75),
    "float64 exponents, truncated": lambda e, c, s: (e + 0.5, c, s),
    "int64 exponents and shapes": lambda e, c, s: (e.astype(np.int64), c, s.astype(np.int64)),
    "2-D exponents, one row per term": lambda e, c, s: (e.reshape(-1, DIMENSION), c, s),
    "column-major exponents": lambda e, c, s: (np.asfortranarray(e.reshape(-1, DIMENSION)), c, s),
    "column-major 2-D shapes": lambda e, c, s: (e, c, np.asfortranarray(s.reshape(1, -1))),
    "strided views": lambda e, c, s: (strided(e), strided(c), strided(s)),
    "negative strides": lambda e, c, s: (reversed_view(e), reversed_view(c), reversed_view(s)),
}


@pytest.mark.parametrize("convert", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_converted_arguments_give_the_same_field(convert):
    batch = real_batch()
    expected = result_bytes(biot_savart(*batch))
    assert len(expected[1]) > 0
    assert result_bytes(biot_savart(*convert(*batch))) == expected


def test_converted_arguments_are_not_changed():
    e, c, s = real_batch()
    lists = e.tolist(), c.tolist(), s.tolist()
    column_major = np.asfortranarray(e.reshape(-1, DIMENSION))
    biot_savart(column_major, lists[1], lists[2])
    assert column_major.ravel().tolist() == lists[0] and lists == (e.tolist(), c.tolist(), s.tolist())


ARGS = as_batch(UNIT_EXPONENTS, UNIT_COEFFS, UNIT_SHAPES)
REFUSED_CALLS = {
    "all by keyword": lambda e, c, s: biot_savart(all_exponents=e, all_coeffs=c, shapes=s),
    "last by keyword": lambda e, c, s: biot_savart(e, c, shapes=s),
    "missing argument": lambda e, c, s: biot_savart(e, c),
    "no argument": lambda e, c, s: biot_savart(),
    "extra argument": lambda e, c, s: biot_savart(e, c, s, s),
    "text for exponents": lambda e, c, s: biot_savart("abc", c, s),
    "object for coefficients": lambda e, c, s: biot_savart(e, object(), s),
    "ragged list for shapes": lambda e, c, s: biot_savart(e, c, [[1, 1], [1]]),
}


@pytest.mark.parametrize("call", REFUSED_CALLS.values(), ids=REFUSED_CALLS.keys())
def test_calls_off_the_signature_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(*ARGS)


def test_signature_names_the_positional_only_parameters():
    # pybind11 3 renders a converting array parameter as the array-like it
    # accepts, annotated with the element type.
    signature = ("(all_exponents: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], "
                 "all_coeffs: typing.Annotated[numpy.typing.ArrayLike, numpy.complex128], "
                 "shapes: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], /) -> dict")
    assert biot_savart.__doc__.splitlines()[0] == "biot_savart_c_from_flat_numpy" + signature
    assert "Biot-Savart law with C-style backend" in biot_savart.__doc__
    with pytest.raises(TypeError) as refused:
        biot_savart(*ARGS[:2], shapes=ARGS[2])
    assert signature in str(refused.value)
