"""Wrappers that present numpy arrays, torch tensors and ONNX Runtime values to
an ONNX Runtime I/O binding in place."""

from abc import abstractmethod
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane._core import array_address, array_in_place, array_layout
from morvane.utils.torch import _materialized, is_torch_tensor, ort_value_to_torch_tensor
from morvane.utils.value_kinds import ValueKind, ValueView, _HeldOrtValue, _HeldTorchTensor, choose_by_kind


class OrtBinding(ValueView):
    """Abstract interface for ort bindings."""

    @staticmethod
    @abstractmethod
    def value_from_ort_value(ort_value: ort.OrtValue) -> Any:
        """Converts ort value to binding underlying data type.

        Parameters
        ----------
        ort_value : ort.OrtValue
            Ort value data.

        Returns
        -------
        Any
            Converted value.
        """

    @property
    @abstractmethod
    def ptr(self) -> int:
        """Pointer to raw data."""

    @property
    @abstractmethod
    def device_type(self) -> str:
        """Device type ('cpu' or 'cuda')."""

    @property
    @abstractmethod
    def device_index(self) -> int:
        """Device index."""

    @staticmethod
    def _layout(value: Any) -> Any:
        """What a binding of ``value`` depends on besides the object itself
        (address, shape, element type, ...): a binding made for an object,
        without a copy, stays valid while the object's layout compares equal."""
        raise NotImplementedError


class OrtValueOrtBinding(_HeldOrtValue, OrtBinding):
    """Ort binding interface for ort value."""

    def __init__(self, value: ort.OrtValue):
        if not isinstance(value, ort.OrtValue):
            raise TypeError(f"Expected type of value is OrtValue, got {type(value)} instead")
        self._value = value

    @staticmethod
    def value_from_ort_value(ort_value: ort.OrtValue) -> Any:
        return ort_value

    @staticmethod
    def _layout(value: ort.OrtValue) -> Any:
        # An ONNX Runtime value never changes its buffer, shape or type.
        return None

    @property
    def ptr(self):
        return int(self._value.data_ptr())

    @property
    def device_type(self) -> str:
        return self._value.device_name()

    @property
    def device_index(self) -> int:
        # The device that holds the buffer (DLPack reports it for any device).
        return self._value.__dlpack_device__()[1]


def _array_layout_problems(array: np.ndarray, output: bool) -> list:
    flags = array.flags
    problems = []
    if not flags.c_contiguous:
        problems.append("C-contiguous")
    if not flags.aligned:
        problems.append("aligned")
    if not array.dtype.isnative:
        problems.append("in native byte order")
    if output and not flags.writeable:
        problems.append("writeable")
    return problems


class NumpyArrayOrtBinding(OrtBinding):
    """Ort binding interface for numpy array.

    ONNX Runtime reads the array as a dense, row-major, native-order buffer.
    An input array of any other layout is bound from a dense copy; an array
    that is to receive output in place (``output=True``) must already be
    C-contiguous, aligned, writeable and in native byte order, else
    ``ValueError``.
    """

    def __init__(self, value: np.ndarray, *, output: bool = False):
        if not isinstance(value, np.ndarray):
            raise TypeError(f"Expected type of value is ndarray, got {type(value)} instead")
        if not array_in_place(value, output):
            problems = _array_layout_problems(value, output)
            if output:
                raise ValueError(
                    "Cannot bind numpy array as an output in place: the array must be "
                    + ", ".join(problems)
                )
            # np.array keeps 0-d arrays 0-d, unlike np.ascontiguousarray.
            value = np.array(value, dtype=value.dtype.newbyteorder("="), order="C")
        self._value = value

    @staticmethod
    def value_from_ort_value(ort_value: ort.OrtValue) -> Any:
        return ort_value.numpy()

    @staticmethod
    def _layout(value: np.ndarray) -> Any:
        return array_layout(value)

    @property
    def ptr(self):
        return array_address(self._value)

    @property
    def dtype(self) -> np.dtype:
        return self._value.dtype

    @property
    def shape(self) -> tuple[int, ...]:
        return self._value.shape

    @property
    def device_type(self) -> str:
        return "cpu"

    @property
    def device_index(self) -> int:
        return 0

    @property
    def value(self) -> np.ndarray:
        return self._value


class TorchTensorOrtBinding(_HeldTorchTensor, OrtBinding):
    """Ort binding interface for torch tensor."""

    def __init__(self, value: Any):
        if not is_torch_tensor(value):
            raise TypeError(f"Expected type of value is torch tensor, got {type(value)} instead")
        self._value = _materialized(value).contiguous()

    @staticmethod
    def value_from_ort_value(ort_value: ort.OrtValue) -> Any:
        return ort_value_to_torch_tensor(ort_value)

    @staticmethod
    def _layout(value: Any) -> Any:
        return (value.data_ptr(), value.shape, value.dtype, value.is_contiguous(), value.device)

    @staticmethod
    def _host_layout(value: Any) -> tuple:
        """``_layout`` of a tensor of the exact class ``torch.Tensor`` in host
        memory: whether it is on the host stands for the device object, which
        is built anew at every read."""
        return (value.data_ptr(), value.shape, value.dtype, value.is_contiguous(), value.is_cpu)

    @property
    def ptr(self) -> int:
        return self._value.data_ptr()

    @property
    def device_type(self) -> str:
        value = self._value
        # Reading device.type builds a new string; the flags are far cheaper.
        if value.is_cuda:
            return "cuda"
        if value.is_cpu:
            return "cpu"
        return value.device.type

    @property
    def device_index(self) -> int:
        index = self._value.device.index
        return 0 if index is None else index


def host_tensor_layout(value: Any) -> tuple | None:
    """The ``_host_layout`` of a tensor of the exact class ``torch.Tensor``
    that ONNX Runtime can read as it is from host memory (dense, without lazy
    conjugation or negation); None for any other tensor, which
    ``as_session_views`` then takes."""
    layout = (value.data_ptr(), value.shape, dtype := value.dtype, value.is_contiguous(), value.is_cpu)
    if not (layout[3] and layout[4]) or value.is_neg() or (dtype.is_complex and value.is_conj()):
        return None
    return layout


def as_session_views(value: Any, *, output: bool = False) -> OrtBinding:
    """Returns ort binding interface for input value.

    Parameters
    ----------
    value : Any
        Input value.
    output : bool
        True when the value is to receive a model output in place. A numpy
        array must then be C-contiguous, aligned, writeable and in native byte
        order (``ValueError`` otherwise); an input array of another layout is
        bound from a dense copy.

    Returns
    -------
    OrtBinding
        Binding interface.
    """
    view_class = choose_by_kind(value, _VIEWS, "Ort binding")
    if view_class is NumpyArrayOrtBinding:
        return NumpyArrayOrtBinding(value=value, output=output)
    return view_class(value=value)


_VIEWS: dict[ValueKind, type[OrtBinding]] = {
    ValueKind.NUMPY: NumpyArrayOrtBinding,
    ValueKind.ORT_VALUE: OrtValueOrtBinding,
    ValueKind.TORCH: TorchTensorOrtBinding,
}
