"""Converters between numpy arrays and the other accepted data kinds (torch
tensors, ONNX Runtime values)."""

from abc import ABC, abstractmethod
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane.utils.value_kinds import ValueKind, choose_by_kind


class DataConverter(ABC):
    """Abstract interface for conversion from/to numpy array."""

    @staticmethod
    @abstractmethod
    def to_np_array(value: Any) -> np.ndarray:
        """Converts input data to numpy array.

        Parameters
        ----------
        value : Any
            Input value.

        Returns
        -------
        np.ndarray
            Result of conversion.
        """

    @staticmethod
    @abstractmethod
    def from_np_array(value: np.ndarray) -> Any:
        """Converts numpy array to target data type.

        Parameters
        ----------
        value : np.ndarray
            Input value.

        Returns
        -------
        Any
            Result of conversion.
        """


class NumpyArrayDataConverter(DataConverter):
    """Dummy converter for numpy arrays."""

    @staticmethod
    def to_np_array(value: Any) -> np.ndarray:
        return value

    @staticmethod
    def from_np_array(value: np.ndarray) -> Any:
        return value


class TorchTensorDataConverter(DataConverter):
    """Torch tensor converter (torch tensor -> numpy array, numpy array -> torch tensor)."""

    @staticmethod
    def to_np_array(value: Any) -> np.ndarray:
        return value.detach().cpu().numpy()

    @staticmethod
    def from_np_array(value: np.ndarray) -> Any:
        import torch

        return torch.from_numpy(value)


class OrtValueDataConverter(DataConverter):
    """Ort value converter (ort value -> numpy array, numpy array -> ort value)."""

    @staticmethod
    def to_np_array(value: Any) -> np.ndarray:
        return value.numpy()

    @staticmethod
    def from_np_array(value: np.ndarray) -> Any:
        # ONNX Runtime takes the raw bytes as native order.
        if isinstance(value, np.ndarray):
            value = native_byte_order(value)
        return ort.OrtValue.ortvalue_from_numpy(value)


def native_byte_order(array: np.ndarray) -> np.ndarray:
    """``array`` itself when its bytes are in native order, else a native-order
    copy: the engines read raw bytes as native."""
    if array.dtype.isnative:
        return array
    return array.astype(array.dtype.newbyteorder("="))


def get_array_bridges(value: Any) -> type[DataConverter]:
    """Returns converter interface for input value.

    Parameters
    ----------
    value : Any
        Input value.

    Returns
    -------
    Type[DataConverter]
        Converter interface.

    Raises
    ------
    NotImplementedError
        For a value of any other kind.
    """
    return choose_by_kind(value, _CONVERTERS, "Data converter")


_CONVERTERS: dict[ValueKind, type[DataConverter]] = {
    ValueKind.NUMPY: NumpyArrayDataConverter,
    ValueKind.ORT_VALUE: OrtValueDataConverter,
    ValueKind.TORCH: TorchTensorDataConverter,
}
