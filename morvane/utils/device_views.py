"""Wrappers that hold numpy arrays, ONNX Runtime values and torch tensors in CUDA
device memory for a TensorRT execution context, and in host memory for the
tensors that an engine keeps on the host (shape tensors)."""

from abc import abstractmethod
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane.utils import cuda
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

    def copy_from_host(self, array: np.ndarray) -> None:
        """Writes the bytes of ``array``, a C-contiguous host array of this view's shape and dtype, to its memory."""
        if array.nbytes:
            cuda.cuda_memcpy(dst=self.cuda_ptr, src=array.ctypes.data, count=array.nbytes)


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


class TrtHostBinding(ValueView):
    """A value in host memory, dense, for a tensor that the engine keeps on the host."""

    @property
    @abstractmethod
    def host_ptr(self) -> int:
        """Pointer to raw data in host memory."""


class NumpyArrayHostBinding(TrtHostBinding):
    """The array's own memory when it is dense and in native byte order, else a copy that is."""

    def __init__(self, value: np.ndarray):
        if not isinstance(value, np.ndarray):
            raise TypeError(f"Expected type of value is ndarray, got {type(value)} instead")
        value = native_byte_order(value)
        if not (value.flags.c_contiguous and value.flags.aligned):
            value = np.array(value, order="C")
        self._value = value

    @property
    def dtype(self) -> np.dtype:
        return self._value.dtype

    @property
    def shape(self) -> tuple[int, ...]:
        return self._value.shape

    @property
    def value(self) -> np.ndarray:
        return self._value

    @property
    def host_ptr(self) -> int:
        return self._value.ctypes.data


class OrtValueHostBinding(_HeldOrtValue, TrtHostBinding):
    """A host value itself; a value on a device is copied to the host."""

    def __init__(self, value: ort.OrtValue):
        if not isinstance(value, ort.OrtValue):
            raise TypeError(f"Expected type of value is OrtValue, got {type(value)} instead")
        if value.device_name() != "cpu":
            value = ort.OrtValue.ortvalue_from_numpy(value.numpy())
        self._value = value

    @property
    def host_ptr(self) -> int:
        return int(self._value.data_ptr())


class TorchTensorHostBinding(_HeldTorchTensor, TrtHostBinding):
    """A contiguous host tensor itself; any other tensor as a contiguous host copy."""

    def __init__(self, value: Any):
        if not is_torch_tensor(value):
            raise TypeError(f"Expected type of value is torch tensor, got {type(value)} instead")
        value = _materialized(value)
        if value.device.type != "cpu":
            value = value.cpu()
        self._value = value.contiguous()

    @property
    def host_ptr(self) -> int:
        return self._value.data_ptr()


def device_views_class(value: Any) -> type[TrtBinding]:
    """The device view class for the kind of ``value``; ``NotImplementedError`` for any other value."""
    return choose_by_kind(value, _VIEWS, "Trt binding")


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
    return device_views_class(value)(value=value)


def as_host_views(value: Any) -> TrtHostBinding:
    """A host view of ``value``, of the class for its kind; ``NotImplementedError`` for any other value."""
    return choose_by_kind(value, _HOST_VIEWS, "Trt host binding")(value=value)


_VIEWS: dict[ValueKind, type[TrtBinding]] = {
    ValueKind.NUMPY: NumpyArrayTrtBinding,
    ValueKind.ORT_VALUE: OrtValueTrtBinding,
    ValueKind.TORCH: TorchTensorTrtBinding,
}

_HOST_VIEWS: dict[ValueKind, type[TrtHostBinding]] = {
    ValueKind.NUMPY: NumpyArrayHostBinding,
    ValueKind.ORT_VALUE: OrtValueHostBinding,
    ValueKind.TORCH: TorchTensorHostBinding,
}
