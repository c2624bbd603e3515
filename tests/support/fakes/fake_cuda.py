"""A fake CUDA device for tests on hosts without a GPU.

Fake device buffers are ordinary host memory that report themselves as
"cuda". Every fake buffer is real memory at the address its ``data_ptr()``
gives and stays allocated as long as the value lives, so code that reads or
writes bound addresses (ctypes, a fake engine) works on them.

The ``fake_cuda`` fixture, while active:

- ``OrtValue.ortvalue_from_numpy(arr, "cuda", id)`` and
  ``OrtValue.ortvalue_from_shape_and_type(shape, type, "cuda", id)`` return
  ``FakeCudaOrtValue`` objects (other device types go to ONNX Runtime);
- ``torch.cuda.is_available()`` is True, ``torch.cuda.device_count()`` is 2,
  ``Tensor.cuda()`` and ``torch.empty(..., device="cuda")`` give fake CUDA
  tensors;
- ``cuda_memcpy`` (in ``morvane.utils.cuda`` and as imported by
  ``morvane.utils.torch``) is a ``ctypes.memmove`` that records every call.

The fixture yields a ``FakeCuda`` helper.

Device and host addresses are told apart as a device's own are: an address
inside the memory of a live fake device value (an ``OrtValue`` or tensor
above, a result of torch operations on one) is device memory
(``is_device_address``), any other is host memory. A fake engine uses it to
refuse an address of the wrong side, which a real one would misread.
"""

import ctypes
import threading
import weakref
from typing import Any, NamedTuple

import numpy as np
import onnxruntime as ort
import pytest

from morvane.utils.common import ort_value_dtype_to_np_dtype

_REAL_FROM_NUMPY = ort.OrtValue.__dict__["ortvalue_from_numpy"].__func__
_REAL_FROM_SHAPE_AND_TYPE = ort.OrtValue.__dict__["ortvalue_from_shape_and_type"].__func__

_DLPACK_CUDA = 2  # DLDeviceType kDLCUDA
_MEMMOVE = ctypes.memmove  # unaffected by tests that patch ctypes


# Live fake device values by id, each with the memory it covers: weak
# references without callbacks (a callback could run while the lock is held),
# the dead ones dropped as the table is read.
_DEVICE_VALUES: dict[int, tuple[weakref.ref, int, int]] = {}
_DEVICE_VALUES_LOCK = threading.Lock()


def _track(value: Any, start: int, nbytes: int) -> Any:
    """Records ``value`` as fake device memory from ``start`` on; returns it."""
    # An empty buffer still owns its address: a byte at least.
    entry = (weakref.ref(value), start, start + max(nbytes, 1))
    with _DEVICE_VALUES_LOCK:
        _DEVICE_VALUES[id(value)] = entry
    return value


def is_device_address(address: int) -> bool:
    """Whether ``address`` lies in the memory of a live fake device value."""
    with _DEVICE_VALUES_LOCK:
        entries = list(_DEVICE_VALUES.items())
        for key, (ref, _, _) in entries:
            if ref() is None:
                del _DEVICE_VALUES[key]
    return any(start <= address < end for _, (ref, start, end) in entries if ref() is not None)


def _track_tensor(tensor: Any) -> Any:
    storage = tensor.untyped_storage()
    return _track(tensor, storage.data_ptr(), storage.nbytes())


def _check_device_id(device_id: int) -> int:
    if not isinstance(device_id, int) or device_id < 0:
        raise ValueError(f"fake CUDA: bad device id {device_id!r}")
    return device_id


class FakeCudaOrtValue(ort.OrtValue):
    """An ONNX Runtime value in host memory that reports device "cuda"."""

    def __init__(self, host_value: ort.OrtValue, device_id: int = 0):
        # Keep the host value (and the array it may borrow) alive with us.
        super().__init__(host_value._get_c_value(), numpy_obj=host_value)
        self._fake_device_id = device_id
        try:
            itemsize = np.dtype(ort_value_dtype_to_np_dtype(host_value.data_type())).itemsize
        except ValueError:
            itemsize = 1  # a type numpy lacks: engines are given the start address anyway
        _track(self, self.data_ptr(), int(np.prod(host_value.shape(), dtype=np.int64)) * itemsize)

    def device_name(self) -> str:
        return "cuda"

    def numpy(self) -> np.ndarray:
        # A device value is read back into a new host array.
        return np.array(self._ortvalue.numpy(), copy=True)

    def __dlpack_device__(self):
        return (_DLPACK_CUDA, self._fake_device_id)

    def __dlpack__(self, *, stream=None):
        raise NotImplementedError("fake CUDA values cannot be exported through DLPack")

    def __repr__(self) -> str:
        return f"FakeCudaOrtValue(cuda:{self._fake_device_id}, {self.data_type()}, {self.shape()})"


def _fake_ortvalue_from_numpy(cls, numpy_obj, /, device_type="cpu", device_id=0, vendor_id=-1):
    if isinstance(device_type, str) and device_type.lower() == "cuda":
        _check_device_id(device_id)
        # A device copy: own memory, dense and in native byte order, like the
        # bytes cudaMemcpy would place from a contiguous host staging array.
        host = np.array(numpy_obj, order="C", copy=True)
        return FakeCudaOrtValue(_REAL_FROM_NUMPY(ort.OrtValue, host), device_id)
    return _REAL_FROM_NUMPY(cls, numpy_obj, device_type, device_id, vendor_id)


def _fake_ortvalue_from_shape_and_type(
    cls, shape, element_type, device_type="cpu", device_id=0, vendor_id=-1, memory_info=None
):
    if memory_info is None and isinstance(device_type, str) and device_type.lower() == "cuda":
        _check_device_id(device_id)
        host = _REAL_FROM_SHAPE_AND_TYPE(ort.OrtValue, shape, element_type)
        return FakeCudaOrtValue(host, device_id)
    return _REAL_FROM_SHAPE_AND_TYPE(
        cls, shape, element_type, device_type, device_id, vendor_id, memory_info
    )


class Copy(NamedTuple):
    dst: int
    src: int
    count: int


def _torch_module():
    try:
        import torch
    except ImportError:
        return None
    return torch


_TENSOR_CLASS = None


def _fake_tensor_class():
    """The fake CUDA tensor class, built on first use so that torch stays optional."""
    global _TENSOR_CLASS
    if _TENSOR_CLASS is not None:
        return _TENSOR_CLASS
    import torch

    def wrap(result, index):
        if type(result) is torch.Tensor:
            fake = result.as_subclass(FakeCudaTensor)
            fake._fake_index = index
            return _track_tensor(fake)
        if isinstance(result, (tuple, list)):
            return type(result)(wrap(r, index) for r in result)
        return result

    def first_index(args):
        # The device of the first fake tensor among the arguments (lists too).
        for arg in args:
            for item in arg if isinstance(arg, (list, tuple)) else (arg,):
                if isinstance(item, FakeCudaTensor):
                    return item._fake_index
        return 0

    def device_index(device, current: int) -> int:
        if device is None:
            return current
        if isinstance(device, int):
            return _check_device_id(device)
        device = torch.device(device)
        if device.type != "cuda":
            raise ValueError(f"fake CUDA: not a CUDA device: {device}")
        return 0 if device.index is None else device.index

    class FakeCudaTensor(torch.Tensor):
        """A torch tensor in host memory that reports a CUDA device.

        Results of torch operations on it are fake CUDA tensors on the same
        device; ``cpu()`` gives a real host copy, ``numpy()`` refuses as for a
        real CUDA tensor.
        """

        _fake_index = 0

        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            index = first_index(args)
            with torch._C.DisableTorchFunctionSubclass():
                result = func(*args, **(kwargs or {}))
            return wrap(result, index)

        @property
        def device(self):
            return torch.device("cuda", self._fake_index)

        @property
        def is_cuda(self):
            return True

        @property
        def is_cpu(self):
            return False

        def cuda(self, device=None, non_blocking=False, memory_format=torch.preserve_format):
            index = device_index(device, 0)
            if index == self._fake_index:
                return self
            return _make_fake(self._host_copy(memory_format), index)

        def cpu(self, memory_format=torch.preserve_format):
            return self._host_copy(memory_format)

        def to(self, *args, **kwargs):
            device, dtype, _, memory_format = torch._C._nn._parse_to(*args, **kwargs)
            out = self
            if device is not None:
                out = out.cpu() if device.type == "cpu" else out.cuda(device)
            if dtype is not None or memory_format is not None:
                out = torch.Tensor.to(
                    out,
                    dtype=dtype if dtype is not None else out.dtype,
                    memory_format=memory_format if memory_format is not None else torch.preserve_format,
                )
            return out

        def numpy(self, *args, **kwargs):
            raise TypeError(
                f"can't convert {self.device} device type tensor to numpy. "
                "Use Tensor.cpu() to copy the tensor to host memory first."
            )

        def _host_copy(self, memory_format):
            with torch._C.DisableTorchFunctionSubclass():
                return torch.Tensor.clone(self, memory_format=memory_format).as_subclass(
                    torch.Tensor
                )

    def _make_fake(host_tensor, index):
        fake = host_tensor.as_subclass(FakeCudaTensor)
        fake._fake_index = index
        return _track_tensor(fake)

    FakeCudaTensor.make = staticmethod(_make_fake)
    FakeCudaTensor.device_index_of = staticmethod(device_index)
    _TENSOR_CLASS = FakeCudaTensor
    return FakeCudaTensor


class FakeCuda:
    """What the ``fake_cuda`` fixture yields."""

    def __init__(self):
        self.copies: list[Copy] = []

    def ort_value(self, array: np.ndarray, device_id: int = 0) -> FakeCudaOrtValue:
        """A fake device copy of ``array``."""
        return ort.OrtValue.ortvalue_from_numpy(np.asarray(array), "cuda", device_id)

    def tensor(self, tensor: Any, index: int = 0):
        """A fake CUDA copy of a host torch tensor (strides kept, as ``.cuda()`` does)."""
        cls = _fake_tensor_class()
        host = tensor.detach().as_subclass(_torch_module().Tensor)
        return cls.make(host.clone(), _check_device_id(index))

    def is_device_value(self, value: Any) -> bool:
        """True for a fake CUDA ``OrtValue`` or torch tensor."""
        if isinstance(value, FakeCudaOrtValue):
            return True
        return _TENSOR_CLASS is not None and isinstance(value, _TENSOR_CLASS)

    @staticmethod
    def is_device_address(address: int) -> bool:
        """True for an address in the memory of a live fake device value."""
        return is_device_address(address)

    def device_index(self, value: Any) -> int:
        """The fake device index of a fake device value."""
        if isinstance(value, FakeCudaOrtValue):
            return value._fake_device_id
        if _TENSOR_CLASS is not None and isinstance(value, _TENSOR_CLASS):
            return value._fake_index
        raise TypeError(f"not a fake CUDA value: {type(value)}")

    def memcpy(self, dst: int, src: int, count: int) -> None:
        """Stand-in for ``cuda_memcpy``: a host ``memmove`` that is recorded."""
        for name, arg in (("dst", dst), ("src", src), ("count", count)):
            if not isinstance(arg, int):
                raise TypeError(f"cuda_memcpy: {name} must be an int, got {type(arg)}")
        if count < 0:
            raise ValueError(f"cuda_memcpy: negative count {count}")
        self.copies.append(Copy(dst, src, count))
        if count:
            _MEMMOVE(dst, src, count)


@pytest.fixture
def fake_cuda(monkeypatch):
    """Host memory that reports itself as a CUDA device; see the module docstring."""
    fake = FakeCuda()
    monkeypatch.setattr(ort.OrtValue, "ortvalue_from_numpy", classmethod(_fake_ortvalue_from_numpy))
    monkeypatch.setattr(
        ort.OrtValue, "ortvalue_from_shape_and_type", classmethod(_fake_ortvalue_from_shape_and_type)
    )

    import morvane.utils.cuda
    import morvane.utils.torch

    monkeypatch.setattr(morvane.utils.cuda, "cuda_memcpy", fake.memcpy)
    monkeypatch.setattr(morvane.utils.torch, "cuda_memcpy", fake.memcpy)

    torch = _torch_module()
    if torch is not None:
        cls = _fake_tensor_class()
        real_empty = torch.empty

        def fake_empty(*args, device=None, **kwargs):
            if device is not None and torch.device(device).type == "cuda":
                index = cls.device_index_of(device, 0)
                return cls.make(real_empty(*args, **kwargs), index)
            return real_empty(*args, device=device, **kwargs)

        def fake_tensor_cuda(self, device=None, non_blocking=False, memory_format=torch.preserve_format):
            index = cls.device_index_of(device, 0)
            return cls.make(self.clone(memory_format=memory_format), index)

        monkeypatch.setattr(torch, "empty", fake_empty)
        monkeypatch.setattr(torch.Tensor, "cuda", fake_tensor_cuda)
        monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
        monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    yield fake
