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

def biot_savart_plain_elements(
    sources: npt.ArrayLike,
    dls: npt.ArrayLike,
    points: npt.ArrayLike,
    order: int,
    threads: int | None = None,
) -> tuple[npt.NDArray[np.float64], ...]:
    """Biot-Savart field of point current elements at plain points."""

def biot_savart_plain_segments(
    starts: npt.ArrayLike,
    ends: npt.ArrayLike,
    currents: npt.ArrayLike,
    points: npt.ArrayLike,
    order: int,
    threads: int | None = None,
) -> tuple[npt.NDArray[np.float64], ...]:
    """Biot-Savart field of straight filament segments at plain points."""

def biot_savart_segments_truncated_from_flat_numpy(
    all_exponents: npt.ArrayLike,
    all_coeffs: npt.ArrayLike,
    shapes: npt.ArrayLike,
    order: int,
    /,
    progress: Callable[[int, int], object] | None = None,
) -> FlatResult:
    """Field of straight filament segments on series truncated at a total degree."""

def set_memory_limit(bytes: int) -> None:
    """Set the memory limit of the truncated kernel, in bytes (0: none)."""

def memory_limit() -> int:
    """The memory limit of the truncated kernel in bytes (0: none)."""
