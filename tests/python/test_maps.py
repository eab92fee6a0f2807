"""The package's field maps: Field.B / gradient / hessian / derivative from the
Taylor coefficients against the plain kernels, zel_field.B and field_map on
every kind of currents, and their refusals. (The examples of the field-maps
page run in tests/docs.)"""

import math

import numpy as np
import pytest

import zel_field
from zel_field import Elements, PlainCurrents, Segments


def coil():
    """Two loops of elements and the segments of a square."""
    elements = zel_field.join(zel_field.loop(0.05, 10.0, 36, centre=(0, 0, -0.02)),
                              zel_field.loop(0.05, 10.0, 36, centre=(0, 0, 0.02)))
    corners = np.array([[0.1, 0.1, 0], [-0.1, 0.1, 0], [-0.1, -0.1, 0], [0.1, -0.1, 0]])
    segments = Segments(corners, np.roll(corners, -1, axis=0), np.full(4, 3.0))
    return elements, segments


POINTS = np.random.default_rng(9).uniform(-0.03, 0.03, (17, 3))


@pytest.mark.parametrize("variables", [("x", "y", "z"), ("z", "x", "y"),
                                        (zel_field.Variable("y", name="v"), "x", "z", "source x")])
def test_field_derivatives_are_the_plain_derivatives(variables):
    elements, _ = coil()
    f = zel_field.field(*elements, POINTS, variables=variables, order=2)
    plain = zel_field.field_map(elements, POINTS, order=2)
    for got, want in ((f.B(), plain.B), (f.gradient(), plain.gradient),
                      (f.hessian(), plain.hessian)):
        assert got.shape == want.shape
        assert np.allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())
    # derivative(a) is the coefficient of t^a times a!.
    x = f.axes.index(0)
    index = [0] * len(f.variables)
    index[x] = 2
    assert np.allclose(f.derivative(index), plain.hessian[:, :, 0, 0], rtol=1e-12, atol=0)
    coefficient = np.array([[f[i, k].as_dict().get(tuple(index), 0.0) for k in range(3)]
                            for i in range(len(f))])
    assert np.array_equal(f.derivative(index), coefficient.real * math.factorial(2))


def test_derivative_refusals_name_the_problem():
    elements, _ = coil()
    f = zel_field.field(*elements, POINTS, variables=("x", "y", "z"), order=1)
    with pytest.raises(ValueError, match="total degree 2, above the field's order 1"):
        f.derivative([1, 1, 0])
    with pytest.raises(ValueError, match="multi_index has 2 entries, the field has 3 variables"):
        f.derivative([1, 0])
    with pytest.raises(ValueError, match=r"multi_index\[1\]"):
        f.derivative([0, -1, 0])
    with pytest.raises(ValueError, match="the Hessian needs an order >= 2"):
        f.hessian()
    only_x = zel_field.field(*elements, POINTS, variables=("x",), order=2)
    with pytest.raises(ValueError, match="no variable moving the points along y"):
        only_x.gradient()
    untruncated = zel_field.field(*elements, POINTS[:2], variables=("x",), order=None)
    with pytest.raises(ValueError, match="untruncated"):
        untruncated.derivative([1])
    assert np.allclose(only_x.B(), zel_field.B(elements, POINTS), rtol=1e-13, atol=0)


class Circuit:
    """A CurrentSource: elements and segments together."""

    def __init__(self, elements, segments):
        self.parts = PlainCurrents(elements, segments)

    def plain_currents(self):
        return self.parts


def test_B_takes_every_kind_of_currents():
    elements, segments = coil()
    from_elements = zel_field.B(elements, POINTS)
    from_segments = zel_field.B(segments, POINTS, threads=2)
    assert from_elements.shape == (17, 3)
    assert np.array_equal(zel_field.B(tuple(elements), POINTS), from_elements)
    assert np.array_equal(zel_field.B(tuple(segments), POINTS), from_segments)
    both = zel_field.field_map(Circuit(elements, segments), POINTS, order=2)
    assert np.allclose(both.B, from_elements + from_segments, rtol=1e-15, atol=0)
    assert isinstance(Circuit(elements, None), zel_field.CurrentSource)
    only = zel_field.field_map(Circuit(None, segments), POINTS, order=1)
    assert np.array_equal(only.B, from_segments) and only.hessian is None
    # The plain B is the series' constant term.
    series = zel_field.field(*elements, POINTS)
    assert np.allclose(series.B(), from_elements, rtol=1e-13, atol=0)


@pytest.mark.parametrize("currents, points, error, message", [
    (object(), POINTS, TypeError, "expected Elements"),
    ((np.zeros((2, 3)), np.zeros((3, 3))), POINTS, ValueError, "dls has 3 rows, sources 2"),
    ((np.zeros((2, 2)), np.zeros((2, 2))), POINTS, ValueError, "sources"),
    ((np.zeros((2, 3)), np.ones((2, 3)), [1.0]), POINTS, ValueError, "starts, ends and currents"),
    (Elements(np.zeros((1, 3)), np.ones((1, 3))), [[0, 0]], ValueError, "points"),
    (Elements(np.zeros((1, 3)), np.ones((1, 3))), [[0, 0, 0]], ValueError,
     "field point 0 lies on source point 0"),
])
def test_B_refuses_bad_currents_by_name(currents, points, error, message):
    with pytest.raises(error, match=message):
        zel_field.B(currents, points)


def test_field_map_refuses_bad_orders_and_threads():
    elements, _ = coil()
    with pytest.raises(ValueError, match="order"):
        zel_field.field_map(elements, POINTS, order=3)
    with pytest.raises(ValueError, match="threads"):
        zel_field.field_map(elements, POINTS, threads=0)


@pytest.mark.parametrize("variables, order", [((), 0), (("z", "x", "y"), 2), (("x", "y", "z"), 3),
                                              (("x",), 1)])
def test_a_point_on_a_source_is_named_alike_on_every_path(variables, order):
    # Orders 0 to 2 in the three point translations leave the check to the
    # module's plain path; the message is the package's own on every path.
    elements, _ = coil()
    points = np.vstack([POINTS[:3], elements.sources[7], elements.sources[2], elements.sources[7]])
    with pytest.raises(ValueError) as info:
        zel_field.field(*elements, points, variables, order=order)
    assert str(info.value) == (
        "points[3] = %s lies on sources[7]: the field of a current element at its own position "
        "is undefined" % (tuple(float(c) for c in elements.sources[7]),))
