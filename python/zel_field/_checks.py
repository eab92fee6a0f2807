"""Strict conversion of caller input to the arrays and numbers the module
needs. Every conversion that would lose information (a fraction turned into
an integer, an integer outside int32, a complex value where a real one is
needed, a value that does not survive the cast to float64) is refused with a
ValueError that names the argument, the position and the value."""

from __future__ import annotations

import numbers
import operator
from typing import Any, SupportsIndex, cast

import numpy as np
import numpy.typing as npt

# Any array the checks read or return.
Array = npt.NDArray[Any]

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def _where(name: str, shape: tuple[int, ...], flat_index: int) -> str:
    """The argument name with the NumPy index of flat position `flat_index`."""
    if len(shape) == 0:
        return name
    index = np.unravel_index(flat_index, shape)
    return "%s[%s]" % (name, ", ".join(str(int(i)) for i in index))


def _show(value: object) -> str:
    """A value as the message shows it: a plain Python number."""
    if isinstance(value, np.generic):
        item = value.item()
        # A long double stays a NumPy scalar, whose repr names its type.
        return str(value) if isinstance(item, np.generic) else repr(item)
    return repr(value)


def _first(mask: Array) -> int:
    """Flat position of the first True entry of `mask`."""
    return int(np.flatnonzero(mask.reshape(-1))[0])


def _as_numeric_array(name: str, value: object) -> Array:
    """`value` as a NumPy array of numbers (not booleans, strings or objects
    other than numbers); objects are converted element by element."""
    try:
        array = np.asarray(value)
    except (ValueError, TypeError) as error:
        raise ValueError("%s cannot be read as an array of numbers: %s" % (name, error)) from None
    if array.dtype.kind == "O":
        flat = array.reshape(-1)
        for i, item in enumerate(flat):
            if isinstance(item, bool) or not isinstance(item, numbers.Number):
                raise ValueError(
                    "%s is %s, not a number" % (_where(name, array.shape, i), _show(item))
                )
        if all(isinstance(item, numbers.Integral) for item in flat):
            for i, item in enumerate(flat):
                if not -(2**63) <= int(item) < 2**63:
                    raise ValueError(
                        "%s is %s, outside the int64 range"
                        % (_where(name, array.shape, i), _show(item))
                    )
            return flat.astype(np.int64).reshape(array.shape)
        try:
            if all(isinstance(item, numbers.Real) for item in flat):
                return flat.astype(np.float64).reshape(array.shape)
            return flat.astype(np.complex128).reshape(array.shape)
        except (OverflowError, TypeError):
            raise ValueError("%s cannot be read as an array of numbers" % name) from None
    if array.dtype.kind == "b":
        raise ValueError(
            "%s holds booleans (%s), not numbers"
            % (name, _show(array.reshape(-1)[0]) if array.size else "empty")
        )
    if array.dtype.kind not in "iufc":
        raise ValueError("%s has element type %s, not numbers" % (name, array.dtype))
    return array


def _real_part(name: str, array: Array) -> Array:
    """The real part of a complex array, refusing a non-zero imaginary part."""
    if array.dtype.kind != "c":
        return array
    bad = array.imag != 0
    if bad.any():
        i = _first(bad)
        raise ValueError(
            "%s is %s, complex where a real number is needed"
            % (_where(name, array.shape, i), _show(array.reshape(-1)[i]))
        )
    return array.real


def _refuse_non_finite(name: str, array: Array) -> None:
    """Refuse NaN and infinite entries."""
    bad = ~np.isfinite(array)
    if bad.any():
        i = _first(bad)
        raise ValueError(
            "%s is %s, not finite" % (_where(name, array.shape, i), _show(array.reshape(-1)[i]))
        )


def int32_array(name: str, value: object) -> npt.NDArray[np.int32]:
    """`value` as an int32 array of the same shape. Refuses non-integer,
    non-finite and complex values and integers outside int32."""
    array = _real_part(name, _as_numeric_array(name, value))
    if array.dtype.kind == "f":
        _refuse_non_finite(name, array)
        bad = array != np.round(array)
        if bad.any():
            i = _first(bad)
            raise ValueError(
                "%s is %s, not a whole number"
                % (_where(name, array.shape, i), _show(array.reshape(-1)[i]))
            )
    outside = (array < INT32_MIN) | (array > INT32_MAX)
    if outside.any():
        i = _first(outside)
        raise ValueError(
            "%s is %s, outside the int32 range [-2147483648, 2147483647]"
            % (_where(name, array.shape, i), _show(array.reshape(-1)[i]))
        )
    return array.astype(np.int32)


def _lossless(name: str, array: Array, converted: Array) -> None:
    """Refuse entries that the conversion to `converted`'s type changed."""
    back = converted.real if converted.dtype.kind == "c" and array.dtype.kind != "c" else converted
    with np.errstate(invalid="ignore", over="ignore"):
        bad = back.astype(array.dtype) != array
    if bad.any():
        i = _first(bad)
        raise ValueError(
            "%s is %s, which %s cannot hold exactly"
            % (_where(name, array.shape, i), _show(array.reshape(-1)[i]), converted.dtype)
        )


def float_array(name: str, value: object) -> npt.NDArray[np.float64]:
    """`value` as a float64 array of the same shape: real, finite, and
    exactly representable."""
    array = _real_part(name, _as_numeric_array(name, value))
    if array.dtype.kind == "f":
        _refuse_non_finite(name, array)
    if array.dtype == np.float64:
        # Exact by itself: one copy, not a conversion and its check (a field
        # map's points are hundreds of thousands of values).
        return array.copy(order="K")
    converted = array.astype(np.float64)
    _lossless(name, array, converted)
    return converted


def complex_array(name: str, value: object) -> npt.NDArray[np.complex128]:
    """`value` as a complex128 array of the same shape: finite and exactly
    representable."""
    array = _as_numeric_array(name, value)
    if array.dtype.kind in "fc":
        _refuse_non_finite(name, array)
    converted = array.astype(np.complex128)
    _lossless(name, array, converted)
    return converted


def points_array(name: str, value: object) -> npt.NDArray[np.float64]:
    """`value` as an (n, 3) float64 array of coordinates."""
    array = float_array(name, value)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(
            "%s has shape %s, expected (n, 3): one row x, y, z per point" % (name, array.shape)
        )
    return np.ascontiguousarray(array)


def vector(name: str, value: object) -> npt.NDArray[np.float64]:
    """`value` as a float64 array of shape (3,)."""
    array = float_array(name, value)
    if array.shape != (3,):
        raise ValueError("%s has shape %s, expected (3,): x, y, z" % (name, array.shape))
    return array


def whole_number(
    name: str, value: object, minimum: int = INT32_MIN, maximum: int = INT32_MAX
) -> int:
    """`value` as a Python int between `minimum` and `maximum`. Accepts
    integers and floats with an integer value; refuses booleans."""
    if isinstance(value, (bool, np.bool_)):
        raise ValueError("%s is %r, a boolean where a whole number is needed" % (name, value))
    try:
        number = operator.index(cast(SupportsIndex, value))
    except TypeError:
        if (
            isinstance(value, (float, np.floating))
            and np.isfinite(value)
            and float(value).is_integer()
        ):
            number = int(value)
        else:
            raise ValueError("%s is %s, not a whole number" % (name, _show(value))) from None
    if not minimum <= number <= maximum:
        if maximum == INT32_MAX and number > maximum:
            raise ValueError(
                "%s is %d, outside the int32 range [-2147483648, 2147483647]" % (name, number)
            )
        if number < minimum:
            raise ValueError("%s is %d, must be at least %d" % (name, number, minimum))
        raise ValueError("%s is %d, must be at most %d" % (name, number, maximum))
    return number


def real_number(name: str, value: object) -> float:
    """`value` as a finite Python float; refuses booleans, complex values
    and non-numbers."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Number):
        raise ValueError("%s is %s, not a real number" % (name, _show(value)))
    if isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real):
        if complex(value).imag != 0:
            raise ValueError(
                "%s is %s, complex where a real number is needed" % (name, _show(value))
            )
        value = complex(value).real
    number = float(cast(float, value))
    if isinstance(value, numbers.Integral) and int(number) != int(value):
        raise ValueError("%s is %s, which float64 cannot hold exactly" % (name, _show(value)))
    if not np.isfinite(number):
        raise ValueError("%s is %s, not finite" % (name, _show(value)))
    return number
