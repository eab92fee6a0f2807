# Type stub of the compiled module zel_c_backend, installed beside it.
"""C++ backend (C-style interface) for ZELLibrary operations"""

from collections.abc import Callable
from typing import TypedDict

import numpy as np
import numpy.typing as npt

class FlatResult(TypedDict):
    exponents: npt.NDArray[np.int32]
    coeffs: npt.NDArray[np.complex128]
    shapes: npt.NDArray[np.int32]

def biot_savart_c_from_flat_numpy(
    all_exponents: npt.ArrayLike, all_coeffs: npt.ArrayLike, shapes: npt.ArrayLike, /
) -> FlatResult:
    """Biot-Savart law with C-style backend"""

def biot_savart_truncated_from_flat_numpy(
    all_exponents: npt.ArrayLike,
    all_coeffs: npt.ArrayLike,
    shapes: npt.ArrayLike,
    order: int,
    /,
    progress: Callable[[int, int], object] | None = None,
) -> FlatResult:
    """Biot-Savart law on series truncated at a total degree."""

def set_memory_limit(bytes: int) -> None:
    """Set the memory limit of the truncated kernel, in bytes (0: none)."""

def memory_limit() -> int:
    """The memory limit of the truncated kernel in bytes (0: none)."""
