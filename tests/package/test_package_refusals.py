"""Every input that the package refuses, with the message that names the
argument and the value. One table: the call, and a part of the message."""

import numpy as np
import pytest

import zel_field

WORKED_SHAPES = [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0]
# Two terms of dimension 2: the worked batch in two variables.
SHAPES_2D = [1, 1, 1, 2, 0, 0, 0, 0, 0, 1, 1, 0, 0]
SOURCE = [[0.0, 0.0, 0.0]]
DL = [[0.0, 0.0, 1.0]]
POINT = [[1.0, 0.0, 0.0]]
FIELD = zel_field.field(SOURCE, DL, POINT, ("x", "z"), order=None)


def check(*args):
    return lambda: zel_field.check_batch(*args)


def field(*args, **kwargs):
    return lambda: zel_field.field(*args, **kwargs)


def loop(*args, **kwargs):
    return lambda: zel_field.loop(*args, **kwargs)


REFUSED = {
    # Lossy conversions of the flat batch.
    "int64 exponent 2^32": (
        check(np.array([0, 2**32], dtype=np.int64), [1, 1], WORKED_SHAPES),
        "all_exponents[1] is 4294967296, outside the int32 range",
    ),
    "count 2^32 + 1": (
        check([0, 0], [1, 1], WORKED_SHAPES[:12] + [2**32 + 1]),
        "shapes[12] is 4294967297, outside the int32 range",
    ),
    "exponent 1.9": (
        check([0, 1.9], [1, 1], WORKED_SHAPES),
        "all_exponents[1] is 1.9, not a whole number",
    ),
    "exponent NaN": (
        check([0, np.nan], [1, 1], WORKED_SHAPES),
        "all_exponents[1] is nan, not finite",
    ),
    "exponents and coefficients swapped": (
        check([1 + 0.5j, 1], [0, 0], WORKED_SHAPES),
        "all_exponents[0] is (1+0.5j), complex where a real number",
    ),
    "exponents of strings": (
        check(["a", "b"], [1, 1], WORKED_SHAPES),
        "all_exponents has element type <U1",
    ),
    "boolean shapes": (check([0, 0], [1, 1], [True] * 13), "shapes holds booleans"),
    "complex shapes": (
        check([0, 0], [1, 1], WORKED_SHAPES[:12] + [1j]),
        "shapes[12] is 1j, complex where a real number",
    ),
    "infinite coefficient": (
        check([0, 0], [1, np.inf], WORKED_SHAPES),
        "all_coeffs[1] is inf, not finite",
    ),
    "long double coefficient": (
        check(
            [0, 0],
            np.array([1, 1 + np.finfo(np.longdouble).eps], dtype=np.longdouble),
            WORKED_SHAPES,
        ),
        "all_coeffs[1] is 1.0000000000000000001, which complex128 cannot hold",
    ),
    # Shapes that disagree with the counts.
    "exponents (2, 3) under dimension 2": (
        check(np.zeros((2, 3)), [1, 1], SHAPES_2D),
        "all_exponents has shape (2, 3), but the term counts in shapes need 2 terms of dimension 2",
    ),
    "too few exponents": (check([0], [1, 1], WORKED_SHAPES), "all_exponents has shape (1,)"),
    "too many coefficients": (
        check([0, 0], [1, 1, 1], WORKED_SHAPES),
        "all_coeffs has shape (3,), but the term counts in shapes need 2",
    ),
    "shapes of two dimensions": (
        check([0, 0], [1, 1], [WORKED_SHAPES]),
        "shapes has shape (1, 13), expected one dimension",
    ),
    "short shapes": (
        check([], [], [0, 0, 0]),
        "shapes has 3 entries, fewer than the 4 of its header",
    ),
    "negative header": (
        check([], [], [0, 0, -1, 1]),
        "shapes[2] (n_field_points) is -1, must not be negative",
    ),
    "huge header": (
        check([], [], [0, 0, 800_000_000, 1]),
        "shapes[2] (n_field_points) is 800000000, three times that exceeds 2147483647",
    ),
    "surplus dl vector": (
        check([0, 0], [1, 1], [1, 2, 0, 1] + [0] * 9),
        "n_dl_vectors is 2 but n_source_points is 1",
    ),
    "shapes too long": (
        check([0, 0], [1, 1], WORKED_SHAPES + [0]),
        "shapes has 14 entries, but its header needs 4 + 3 * (1 + 1 + 1) = 13",
    ),
    "negative term count": (
        check([0, 0], [1, 1], WORKED_SHAPES[:9] + [-1] + WORKED_SHAPES[10:]),
        "shapes[9] (term count of dl vector 0, component z) is -1",
    ),
    "duplicated row": (
        check([0, 0, 0], [1, 1, 1], WORKED_SHAPES[:9] + [2] + WORKED_SHAPES[10:]),
        "the exponent row (0,) occurs twice in dl vector 0, component z",
    ),
    "negative exponent for the truncated kernel": (
        lambda: zel_field.run_batch([0, -1], [1, 1], WORKED_SHAPES, order=2),
        "all_exponents row 1 is (-1,): the truncated kernel (order=2) needs exponents",
    ),
    # The dict packer.
    "row of another dimension": (
        lambda: zel_field.pack_batch([({}, {}, {})], [({}, {}, {(0, 0): 1})], [], 1),
        "exponent row (0, 0) of dl vector 0, component z has 2 values",
    ),
    "point of two series": (
        lambda: zel_field.pack_batch([({}, {})], [({}, {}, {})], [], 1),
        "source point 0 has 2 series, expected three",
    ),
    "fractional exponent in a dict": (
        lambda: zel_field.pack_batch([], [], [({(0.5,): 1}, {}, {})], 1),
        "exponents of field point 0, component x[0, 0] is 0.5",
    ),
    "big exponent in a dict": (
        lambda: zel_field.pack_batch([], [], [({(2**31,): 1}, {}, {})], 1),
        "is 2147483648, outside the int32 range",
    ),
    "NaN coefficient in a dict": (
        lambda: zel_field.pack_batch([], [], [({(0,): np.nan}, {}, {})], 1),
        "coefficients of field point 0, component x[0] is nan, not finite",
    ),
    "dimension 1.5": (
        lambda: zel_field.pack_batch([], [], [], 1.5),
        "dimension is 1.5, not a whole number",
    ),
    # The field function.
    "complex source coordinate": (
        field([[0, 1j, 0]], DL, POINT),
        "sources[0, 1] is 1j, complex where",
    ),
    "NaN field point": (field(SOURCE, DL, [[1, np.nan, 0]]), "points[0, 1] is nan, not finite"),
    "infinite dl": (field(SOURCE, [[0, 0, -np.inf]], POINT), "dls[0, 2] is -inf, not finite"),
    "integer beyond float64": (
        field(SOURCE, DL, np.array([[2**53 + 1, 0, 0]])),
        "points[0, 0] is 9007199254740993, which float64 cannot hold exactly",
    ),
    "point not a row of three": (
        field(SOURCE, DL, [1.0, 0.0, 0.0]),
        "points has shape (3,), expected (n, 3)",
    ),
    "sources of two columns": (
        field([[0, 0]], DL, POINT),
        "sources has shape (1, 2), expected (n, 3)",
    ),
    "dls and sources disagree": (field(SOURCE, DL * 2, POINT), "dls has 2 rows but sources has 1"),
    "field point on a source": (
        field(SOURCE + [[1, 0, 0]], DL * 2, POINT),
        "points[0] = (1.0, 0.0, 0.0) lies on sources[1]",
    ),
    "field point within 1e-8 m, untruncated": (
        field(SOURCE, DL, [[5e-9, 0, 0]], order=None),
        "is 5e-09 m from sources[0]: the untruncated kernel",
    ),
    "order left out with variables": (
        field(SOURCE, DL, POINT, ("x", "z")),
        "order is not given, but there are variables (dx, dz): choose order=K",
    ),
    "fractional order": (field(SOURCE, DL, POINT, order=1.5), "order is 1.5, not a whole number"),
    "negative order": (field(SOURCE, DL, POINT, order=-1), "order is -1, must be at least 0"),
    "boolean order": (field(SOURCE, DL, POINT, order=True), "order is True, a boolean"),
    "order beyond int32": (field(SOURCE, DL, POINT, order=2**31), "order is 2147483648, outside"),
    "zero threads": (field(SOURCE, DL, POINT, threads=0), "threads is 0, must be at least 1"),
    "threads beyond the bound": (
        field(SOURCE, DL, POINT, threads=100000),
        "threads is 100000, must be at most 512",
    ),
    "numpy boolean threads": (
        field(SOURCE, DL, POINT, threads=np.bool_(True)),
        "a boolean where a whole number is needed",
    ),
    "fractional threads": (
        field(SOURCE, DL, POINT, threads=2.5),
        "threads is 2.5, not a whole number",
    ),
    "variables as one string": (
        field(SOURCE, DL, POINT, "xz"),
        "variables is 'xz'; give a sequence",
    ),
    "unknown variable": (field(SOURCE, DL, POINT, ("x", "w")), "variables[1] is 'w'; expected 'x'"),
    "variable of no direction": (
        field(SOURCE, DL, POINT, (zel_field.Variable((0, 0, 0)),)),
        "variables[0].direction is (0, 0, 0)",
    ),
    "variable moving something else": (
        field(SOURCE, DL, POINT, (zel_field.Variable("x", moves="dls"),)),
        "variables[0].moves is 'dls'",
    ),
    "moving source out of range": (
        field(SOURCE, DL, POINT, (zel_field.Variable("x", moves="sources", sources=[3]),)),
        "variables[0].sources names source 3, but there are 1 sources",
    ),
    "sources given for moving points": (
        field(SOURCE, DL, POINT, (zel_field.Variable("x", sources=[0]),)),
        "variables[0].sources is given, but the variable moves the points",
    ),
    # Loops.
    "negative radius": (loop(-0.05, 1.0, 12), "radius is -0.05, must be positive"),
    "zero elements": (loop(0.05, 1.0, 0), "elements is 0, a polygonal loop needs at least 3"),
    "fractional elements": (loop(0.05, 1.0, 12.5), "elements is 12.5, not a whole number"),
    "complex current": (loop(0.05, 1j, 12), "current is 1j, complex where a real number"),
    "NaN radius": (loop(float("nan"), 1.0, 12), "radius is nan, not finite"),
    "zero normal": (
        loop(0.05, 1.0, 12, normal=(0, 0, 0)),
        "normal is (0, 0, 0), needs a direction",
    ),
    "centre of two values": (
        loop(0.05, 1.0, 12, centre=(0, 0)),
        "centre has shape (2,), expected (3,)",
    ),
    # Evaluation.
    "displacements of another width": (
        lambda: FIELD.evaluate([[0.0, 0.0, 0.0]]),
        "displacements has shape (1, 3), expected (..., 2)",
    ),
    "NaN displacement": (
        lambda: FIELD[0, 1].evaluate([[0.0, np.nan]]),
        "displacements[0, 1] is nan, not finite",
    ),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused_with_a_message_naming_argument_and_value(case):
    call, message = REFUSED[case]
    with pytest.raises(ValueError) as error:
        call()
    assert message in str(error.value)


def test_non_callable_progress_and_a_client_are_refused():
    with pytest.raises(TypeError, match="progress is 3, expected a callable"):
        zel_field.field(SOURCE, DL, POINT, progress=3)
    with pytest.raises(
        TypeError, match=r"client is <object .*>, expected a dask\.distributed\.Client"
    ):
        zel_field.field(SOURCE, DL, POINT, client=object())
