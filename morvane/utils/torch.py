"""Optional torch support: availability checks, dtype maps and conversion of
ONNX Runtime values to torch tensors."""

import sys
from functools import wraps
from collections.abc import Callable
from typing import Any

import numpy as np
import onnxruntime as ort

from morvane._core import dlpack_host_copy
from morvane.utils.common import ort_value_dtype_to_np_dtype
from morvane.utils.cuda import cuda_memcpy
from morvane.utils.ort_internals import native_value

# The module-level name ``torch`` is the torch package, or None when it cannot
# be imported. Importing torch takes longer than importing the engines, so it
# is imported only when needed: at once when the process has imported it
# already, else on the first call that needs it (a torch tensor cannot exist
# before torch is imported, so telling tensors apart never needs it).


def _load_torch() -> Any:
    """Imports torch and binds the module-level name to it (None without torch)."""
    global torch
    try:
        import torch as module
    except ImportError:
        module = None
    torch = module
    return module


def __getattr__(name: str) -> Any:
    # Reading ``torch`` from outside before it is bound loads it.
    if name == "torch":
        return _load_torch()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_DLPACK_CPU = 1  # DLPack's device type of host memory


if "torch" in sys.modules:
    _load_torch()
else:
    globals().pop("torch", None)  # a reload forgets what an earlier load bound


def _check_torch() -> None:
    try:
        module = torch
    except NameError:
        module = _load_torch()
    if module is None:
        raise ImportError(
            '"torch" is not installed. To use additional mor-vane functionality '
            'please install "torch" package.'
        )


def if_torch_is_installed(function: Callable) -> Callable:
    """Makes ``function`` raise ``ImportError`` when torch is not installed.

    Availability is checked at every call, not at decoration.
    """

    @wraps(function)
    def wrapper(*args, **kwargs):
        _check_torch()
        return function(*args, **kwargs)

    return wrapper


@if_torch_is_installed
def torch_dtype_to_np_dtype(torch_dtype) -> np.dtype:
    """Converts torch dtype to corresponding numpy dtype."""
    fake_data = torch.empty([], dtype=torch_dtype)
    fake_data = fake_data.cpu().numpy()
    return fake_data.dtype


# Numpy dtype of each torch dtype met so far: the binding views read a tensor's
# numpy dtype on every bind, and a conversion allocates a tensor.
_NP_DTYPE_OF_TORCH_DTYPE: dict = {}


def _materialized(tensor: Any) -> Any:
    """``tensor`` with lazy conjugation and negation applied to its memory.

    A conjugate or negative view shares the original's memory and only flags
    the operation, so its raw bytes are not its values; engines read raw bytes.
    """
    if tensor.is_conj() or tensor.is_neg():
        return tensor.resolve_conj().resolve_neg()
    return tensor


def _np_dtype_of(torch_dtype) -> np.dtype:
    """``torch_dtype_to_np_dtype``, remembered per torch dtype."""
    np_dtype = _NP_DTYPE_OF_TORCH_DTYPE.get(torch_dtype)
    if np_dtype is None:
        np_dtype = _NP_DTYPE_OF_TORCH_DTYPE[torch_dtype] = torch_dtype_to_np_dtype(torch_dtype)
    return np_dtype


@if_torch_is_installed
def np_dtype_to_torch_dtype(numpy_dtype: np.dtype):
    """Converts numpy dtype to corresponding torch dtype."""
    fake_data = np.empty([], dtype=numpy_dtype)
    fake_data = torch.from_numpy(fake_data)
    return fake_data.dtype


def is_torch_tensor(item: Any) -> bool:
    """Checks whether ``item`` is a torch tensor.

    Returns True for an instance of ``torch.Tensor`` or of a subclass, False
    otherwise, and False when torch is not installed.
    """
    try:
        module = torch
    except NameError:
        if "torch" not in sys.modules:
            return False
        module = _load_torch()
    return module is not None and isinstance(item, module.Tensor)


def _tensor_type() -> Any:
    """``torch.Tensor``, or None when torch is not installed or not imported
    yet (no tensor exists then)."""
    try:
        module = torch
    except NameError:
        if "torch" not in sys.modules:
            return None
        module = _load_torch()
    return None if module is None else module.Tensor


# The default of ort_value_to_torch_tensor's argument, so that a call without
# one raises ImportError first when torch is missing, as every guarded call does.
_REQUIRED: Any = object()
_ORT_VALUE = ort.OrtValue


def ort_value_to_torch_tensor(ort_value: ort.OrtValue = _REQUIRED) -> Any:
    """Creates torch tensor from ort value.

    The tensor owns its memory: the value's bytes are copied into it, so it
    stays valid after the value is released.
    """
    # The check of if_torch_is_installed, inline: its wrapper's extra call is a
    # sizeable part of a conversion, which runs for every output ONNX Runtime
    # allocates.
    try:
        module = torch
    except NameError:
        module = _load_torch()
    if module is None:
        _check_torch()
    if type(ort_value) is _ORT_VALUE:
        # A host tensor of a numpy element type, in one native call (None for
        # any other); strings and non-tensors have no DLPack form: both go the
        # general way, which tells why they cannot be converted.
        native = native_value(ort_value)
        try:
            array = None if native is None else dlpack_host_copy(native)
        except RuntimeError:
            array = None
        if array is not None:
            return module.from_numpy(array)
    elif ort_value is _REQUIRED:
        raise TypeError("ort_value_to_torch_tensor() missing 1 required positional argument: 'ort_value'")
    np_dtype = ort_value_dtype_to_np_dtype(ort_value.data_type())
    device_type, device_id = ort_value.__dlpack_device__()
    if device_type == _DLPACK_CPU:
        # numpy() views the host buffer: one copy, into memory the tensor owns.
        return module.from_numpy(ort_value.numpy().copy())
    # The device name alone ("cuda") would mean torch's current device.
    tensor = module.empty(
        size=ort_value.shape(),
        dtype=np_dtype_to_torch_dtype(np_dtype),
        device=module.device(ort_value.device_name(), device_id),
    )
    # cuda_memcpy waits for the copy, a device-to-device one included.
    cuda_memcpy(
        dst=tensor.data_ptr(),
        src=ort_value.data_ptr(),
        count=tensor.nelement() * tensor.element_size(),
    )
    return tensor
