"""zel_field: the magnetic field of current elements as power series in
displacements, computed by the compiled module zel_c_backend.

    import zel_field
    coil = zel_field.join(zel_field.loop(0.05, 10.0, 72, centre=(0, 0, -0.025)),
                          zel_field.loop(0.05, 10.0, 72, centre=(0, 0, 0.025)))
    B = zel_field.field(*coil, [[0, 0, 0]], variables=("x", "y", "z"), order=4)
    B[0, 2]                      # B_z at the point, a FieldSeries in dx, dy, dz
    B.evaluate([[0, 0, 0.01]])   # B at the displaced point, shape (1, 1, 3), in T

Units: m, A, T; the dl vectors carry the current; mu0/4pi = 1e-7 is built in;
r = field point - source. The flat series batch of the module is packed,
checked and unpacked by the functions of zel_field.batch.
"""

from ._threads import omp_threads
from ._version import __version__
from .batch import (
    check_batch,
    evaluate,
    join_results,
    pack_batch,
    run_batch,
    term_order,
    term_order_key,
    unpack_result,
)
from .cluster import local_cluster
from .compute import Variable, field
from .geometry import Elements, circle_axis_field, direct_sum, join, loop
from .series import Field, FieldSeries
from .series_array import Series, concatenate, cross, dot, stack, variables

__all__ = [
    "Elements",
    "Field",
    "FieldSeries",
    "Series",
    "Variable",
    "__version__",
    "check_batch",
    "circle_axis_field",
    "concatenate",
    "cross",
    "direct_sum",
    "dot",
    "evaluate",
    "field",
    "join",
    "join_results",
    "local_cluster",
    "loop",
    "omp_threads",
    "pack_batch",
    "run_batch",
    "stack",
    "term_order",
    "term_order_key",
    "unpack_result",
    "variables",
]
