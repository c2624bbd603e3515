"""Which kind of data value a value is: numpy array, ONNX Runtime value or torch tensor.

The converters and the binding views each choose their class for a value here;
the binding views share ``ValueView``.
"""

from abc import ABC, abstractmethod
from collections.abc import Mapping
from enum import Enum
from typing import Any, TypeVar

import numpy as np
import onnxruntime as ort

from morvane.utils.common import ort_value_dtype_to_np_dtype
from morvane.utils.torch import _np_dtype_of, is_torch_tensor

__all__ = ["ValueKind", "value_kind", "choose_by_kind"]

_T = TypeVar("_T")


class ValueKind(Enum):
    """The data kinds that the library takes and gives back."""

    NUMPY = "numpy array"
    ORT_VALUE = "ONNX Runtime value"
    TORCH = "torch tensor"


def value_kind(value: Any) -> ValueKind | None:
    """The kind of ``value`` (subclasses count as their base), or None for any other value.

    A torch tensor counts only when torch is installed.
    """
    if isinstance(value, np.ndarray):
        return ValueKind.NUMPY
    if isinstance(value, ort.OrtValue):
        return ValueKind.ORT_VALUE
    if is_torch_tensor(value):
        return ValueKind.TORCH
    return None


class ValueView(ABC):
    """What every binding view of a value shows: the value and its element type and shape."""

    @property
    @abstractmethod
    def dtype(self) -> np.dtype:
        """Numpy dtype of underlying data."""

    @property
    @abstractmethod
    def shape(self) -> tuple[int, ...]:
        """Shape of underlying data."""

    @property
    @abstractmethod
    def value(self) -> Any:
        """Original value."""


class _HeldOrtValue:
    """``dtype``, ``shape`` and ``value`` of a view that holds an ONNX Runtime value as ``_value``."""

    __slots__ = ()

    @property
    def dtype(self) -> np.dtype:
        return ort_value_dtype_to_np_dtype(self._value.data_type())

    @property
    def shape(self) -> tuple[int, ...]:
        return self._value.shape()

    @property
    def value(self) -> Any:
        return self._value


class _HeldTorchTensor:
    """``dtype``, ``shape`` and ``value`` of a view that holds a torch tensor as ``_value``."""

    __slots__ = ()

    @property
    def dtype(self) -> np.dtype:
        return _np_dtype_of(self._value.dtype)

    @property
    def shape(self) -> tuple[int, ...]:
        return tuple(self._value.shape)

    @property
    def value(self) -> Any:
        return self._value


def choose_by_kind(value: Any, choices: Mapping[ValueKind, _T], what: str) -> _T:
    """The choice for the kind of ``value``; ``NotImplementedError`` "<what> for <type> is not implemented" else."""
    try:
        return choices[value_kind(value)]
    except KeyError:
        raise NotImplementedError(f"{what} for {type(value)} is not implemented") from None
