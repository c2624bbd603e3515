"""Wrappers that hold numpy arrays, ONNX Runtime values and torch tensors in CUDA
device memory for a TensorRT execution context."""

from abc import abstractmethod
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane.utils.array_bridges import native_byte_order
from morvane.utils.torch import _materialized, is_torch_tensor, np_dtype_to_torch_dtype
from morvane.utils.value_kinds import ValueKind, ValueView, _HeldOrtValue, _HeldTorchTensor, choose_by_kind


class TrtBinding(ValueView):
    """Abstract interface for tensorrt bindings."""

    @classmethod
    @abstractmethod
    def create_empty(cls, shape: tuple[int, ...], dtype: np.dtype, **kwargs) -> "TrtBinding":
        """Returns binding with empty tensor.

        Parameters
        ----------
        shape : Tuple[int, ...]
            Shape of underlying data.
        dtype : np.dtype
            Numpy dtype of underlying data.

        Returns
        -------
        TrtBinding
            Binding interface of new data.
        """

    @property
    @abstractmethod
    def cuda_ptr(self) -> "int":
        """Pointer to raw data in GPU memory."""


def _on_cuda_device_0(value: ort.OrtValue) -> bool:
    return value.device_name() == "cuda" and value.__dlpack_device__()[1] == 0


class OrtValueTrtBinding(_HeldOrtValue, TrtBinding):
    """Tensorrt binding interface for ort value."""

    def __init__(self, value: ort.OrtValue):
        if not isinstance(value, ort.OrtValue):
            raise TypeError(f"Expected type of value is OrtValue, got {type(value)} instead")
        if not _on_cuda_device_0(value):
            # Host values, and values on another GPU, go to CUDA device 0 where
            # the engine runs.
            value = value.numpy()
            value = ort.OrtValue.ortvalue_from_numpy(value, device_type="cuda", device_id=0)
        self._value = value

    @classmethod
    def create_empty(cls, shape: tuple[int, ...], dtype: np.dtype, **kwargs) -> "TrtBinding":
        value = ort.OrtValue.ortvalue_from_shape_and_type(
            shape=shape, element_type=dtype, device_type="cuda", device_id=0
        )
        return cls(value=value)

    @property
    def cuda_ptr(self):
        return int(self._value.data_ptr())


class NumpyArrayTrtBinding(OrtValueTrtBinding):
    """Tensorrt binding interface for numpy array."""

    def __init__(self, value: np.ndarray | ort.OrtValue):
        if not isinstance(value, (np.ndarray, ort.OrtValue)):
            raise TypeError(
                f"Expected types of value are ndarray or OrtValue, got {type(value)} instead"
            )
        if isinstance(value, np.ndarray):
            value = ort.OrtValue.ortvalue_from_numpy(
                native_byte_order(value), device_type="cuda", device_id=0
            )
        super().__init__(value=value)

    @property
    def value(self):
        return self._value.numpy()


class TorchTensorTrtBinding(_HeldTorchTensor, TrtBinding):
    """Tensorrt binding interface for torch tensor."""

    def __init__(self, value: Any):
        if not is_torch_tensor(value):
            raise TypeError(f"Expected type of value is torch tensor, got {type(value)} instead")
        self._value = _materialized(value).contiguous().cuda()

    @classmethod
    def create_empty(cls, shape: tuple[int, ...], dtype: np.dtype, **kwargs) -> "TrtBinding":
        import torch

        value = torch.empty(size=shape, dtype=np_dtype_to_torch_dtype(dtype), device="cuda")
        return cls(value=value)

    @property
    def cuda_ptr(self) -> "int":
        return self._value.data_ptr()


def as_device_views(value: Any) -> TrtBinding:
    """Returns tensorrt binding interface for input value.

    Parameters
    ----------
    value : Any
        Input value.

    Returns
    -------
    TrtBinding
        Binding interface.

    Raises
    ------
    NotImplementedError
        For a value of any other kind.
    """
    return choose_by_kind(value, _VIEWS, "Trt binding")(value=value)


_VIEWS: dict[ValueKind, type[TrtBinding]] = {
    ValueKind.NUMPY: NumpyArrayTrtBinding,
    ValueKind.ORT_VALUE: OrtValueTrtBinding,
    ValueKind.TORCH: TorchTensorTrtBinding,
}
