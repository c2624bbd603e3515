import ctypes

import numpy as np
import onnxruntime as ort
import pytest
import torch

import morvane.utils.torch as mt
from morvane.utils.device_views import (
    NumpyArrayTrtBinding,
    OrtValueTrtBinding,
    TorchTensorTrtBinding,
    TrtBinding,
    as_device_views,
    as_host_views,
)


def _host(array):
    return ort.OrtValue.ortvalue_from_numpy(np.array(array, order="C"))


def _read(ptr, dtype, shape):
    """The values at a device address (fake device memory is host memory)."""
    dtype = np.dtype(dtype)
    count = int(np.prod(shape))
    raw = (ctypes.c_char * (count * dtype.itemsize)).from_address(ptr)
    return np.frombuffer(bytes(raw), dtype=dtype).reshape(shape)


# --- kind checks -----------------------------------------------------------------


def test_tensor_view_without_torch(monkeypatch):
    monkeypatch.setattr(mt, "torch", None)
    with pytest.raises(TypeError, match="Expected type of value is torch tensor"):
        TorchTensorTrtBinding(torch.zeros(1))


# --- numpy -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.float32).reshape(2, 3),
        np.arange(6, dtype=np.int64).reshape(3, 2).T,
        np.arange(6, dtype=">f4").reshape(2, 3),
    ],
    ids=["dense", "transposed", "big-endian"],
)
def test_numpy_binding_holds_a_device_copy(fake_cuda, array):
    b = as_device_views(array)
    held = b._value
    assert fake_cuda.is_device_value(held) and fake_cuda.device_index(held) == 0
    assert isinstance(b, OrtValueTrtBinding)
    assert type(b.cuda_ptr) is int and b.cuda_ptr == held.data_ptr() != 0
    assert b.shape == [*array.shape] and b.dtype == array.dtype.newbyteorder("=")
    # The device bytes are the array's values, dense and in native order.
    np.testing.assert_array_equal(_read(b.cuda_ptr, b.dtype, b.shape), array)
    first, second = b.value, b.value
    assert first is not array and first is not second
    np.testing.assert_array_equal(first, array)
    array[...] = 0  # later changes of the caller's array are not seen
    np.testing.assert_array_equal(b.value, first)


def test_numpy_binding_from_ortvalue(fake_cuda):
    device = fake_cuda.ort_value(np.arange(3, dtype=np.float32))
    assert NumpyArrayTrtBinding(device)._value is device
    copied = NumpyArrayTrtBinding(_host(np.arange(3, dtype=np.float32)))
    assert fake_cuda.is_device_value(copied._value)
    np.testing.assert_array_equal(copied.value, [0, 1, 2])


# --- OrtValue --------------------------------------------------------------------


def test_ortvalue_binding_keeps_device_value(fake_cuda):
    v = fake_cuda.ort_value(np.arange(4, dtype=np.int32))
    b = OrtValueTrtBinding(v)
    assert b.value is v and b.cuda_ptr == v.data_ptr()
    assert b.dtype == np.dtype(np.int32) and b.shape == [4]


@pytest.mark.parametrize(
    "make_value",
    [
        lambda fc: _host(np.arange(4, dtype=np.float16)),
        lambda fc: fc.ort_value(np.arange(4, dtype=np.float16), device_id=1),
    ],
    ids=["host", "cuda-1"],
)
def test_ortvalue_binding_copies_to_cuda_device_0(fake_cuda, make_value):
    v = make_value(fake_cuda)
    b = as_device_views(v)
    assert b.value is not v
    assert b.value.device_name() == "cuda" and fake_cuda.device_index(b.value) == 0
    np.testing.assert_array_equal(_read(b.cuda_ptr, np.float16, [4]), np.arange(4))


def test_ortvalue_binding_unknown_element_type(fake_cuda):
    from onnx import TensorProto

    b = OrtValueTrtBinding.create_empty(shape=[2], dtype=TensorProto.BFLOAT16)
    with pytest.raises(ValueError, match="bfloat16"):
        b.dtype


# --- torch -----------------------------------------------------------------------


def test_torch_binding_keeps_contiguous_cuda_tensor(fake_cuda):
    t = fake_cuda.tensor(torch.arange(6.0).reshape(2, 3))
    b = as_device_views(t)
    assert b.value is t and b.cuda_ptr == t.data_ptr()
    assert type(b.shape) is tuple and b.shape == (2, 3)
    assert b.dtype == np.dtype(np.float32)


@pytest.mark.parametrize(
    "make_tensor",
    [
        lambda fc: torch.arange(6.0).reshape(2, 3),
        lambda fc: torch.arange(6.0).reshape(3, 2).t(),
        lambda fc: fc.tensor(torch.arange(6.0).reshape(3, 2)).t(),
        lambda fc: fc.tensor(torch.arange(6.0).reshape(3, 2).t()),
        lambda fc: torch._neg_view(torch.arange(6.0).reshape(2, 3)),
    ],
    ids=["cpu", "cpu-transposed", "cuda-transposed-view", "cuda-non-contiguous", "cpu-negative-view"],
)
def test_torch_binding_copies_to_dense_cuda_tensor(fake_cuda, make_tensor):
    t = make_tensor(fake_cuda)
    b = TorchTensorTrtBinding(t)
    assert b.value is not t
    assert fake_cuda.is_device_value(b.value) and b.value.is_contiguous()
    assert b.cuda_ptr == b.value.data_ptr() != t.data_ptr()
    expected = t.resolve_neg().cpu().numpy()
    np.testing.assert_array_equal(_read(b.cuda_ptr, np.float32, b.shape), expected)


def test_torch_binding_keeps_dtype(fake_cuda):
    b = TorchTensorTrtBinding(torch.zeros(3, dtype=torch.int8))
    assert b.value.dtype is torch.int8 and b.dtype == np.dtype(np.int8)


# --- create_empty -------------------------------------------------------------------


@pytest.mark.parametrize("cls", [OrtValueTrtBinding, NumpyArrayTrtBinding, TorchTensorTrtBinding])
@pytest.mark.parametrize("extra", [{}, {"name": "output"}], ids=["plain", "extra-kwarg"])
def test_create_empty(fake_cuda, cls, extra):
    b = cls.create_empty(shape=(2, 3), dtype=np.float32, **extra)
    assert type(b) is cls
    assert list(b.shape) == [2, 3] and b.dtype == np.dtype(np.float32)
    held = b._value
    assert fake_cuda.is_device_value(held) and fake_cuda.device_index(held) == 0
    # The buffer is real device memory of the full size: writable at cuda_ptr.
    ctypes.memmove(b.cuda_ptr, np.arange(6, dtype=np.float32).ctypes.data, 24)
    np.testing.assert_array_equal(_read(b.cuda_ptr, np.float32, (2, 3)), np.arange(6).reshape(2, 3))


def test_create_empty_shape_kinds(fake_cuda):
    assert OrtValueTrtBinding.create_empty((2, 3), np.float32).shape == [2, 3]
    assert NumpyArrayTrtBinding.create_empty((2, 3), np.float32).value.shape == (2, 3)
    t = TorchTensorTrtBinding.create_empty((2, 3), np.int64)
    assert t.shape == (2, 3) and t.value.dtype is torch.int64 and t.value.device.type == "cuda"


def test_create_empty_on_subclass_returns_subclass(fake_cuda):
    class Mine(NumpyArrayTrtBinding):
        pass

    assert type(Mine.create_empty(shape=[1], dtype=np.float32)) is Mine


def test_errors_of_engine_libraries_propagate(fake_cuda):
    with pytest.raises(TypeError):
        TorchTensorTrtBinding.create_empty(shape=[1], dtype=np.object_)
    with pytest.raises(RuntimeError):
        OrtValueTrtBinding.create_empty(shape=[1], dtype=np.complex64)


_REAL_CUDA = "CUDAExecutionProvider" in ort.get_available_providers() or torch.cuda.is_available()


@pytest.mark.skipif(_REAL_CUDA, reason="a CUDA build is present")
def test_without_a_cuda_device_copies_fail():
    # The CPU build of ONNX Runtime cannot place a value on CUDA.
    with pytest.raises(RuntimeError):
        as_device_views(np.zeros(2, np.float32))


# --- host views -------------------------------------------------------------------


def _address(value):
    if isinstance(value, np.ndarray):
        return value.ctypes.data
    return int(value.data_ptr())


@pytest.mark.parametrize(
    "make, own",
    [
        (lambda a, fake: a, True),
        (lambda a, fake: np.repeat(a, 2)[::2], False),
        (lambda a, fake: a.astype(">i8"), False),
        (lambda a, fake: ort.OrtValue.ortvalue_from_numpy(a), True),
        (lambda a, fake: fake.ort_value(a), False),
        (lambda a, fake: torch.from_numpy(a), True),
        (lambda a, fake: torch.from_numpy(np.repeat(a, 2))[::2], False),
        (lambda a, fake: fake.tensor(torch.from_numpy(a)), False),
    ],
    ids=["numpy", "numpy-strided", "numpy-big-endian", "host-ortvalue", "device-ortvalue", "torch",
         "torch-strided", "torch-cuda"],
)
def test_host_view_is_dense_host_memory(fake_cuda, make, own):
    array = np.array([3, -1, 4], np.int64)
    value = make(array, fake_cuda)
    view = as_host_views(value)
    # The value's own memory when it lies dense on the host, else a copy that does.
    assert (view.host_ptr == _address(value)) is own
    assert not fake_cuda.is_device_address(view.host_ptr)
    assert tuple(view.shape) == (3,) and view.dtype == np.int64
    np.testing.assert_array_equal(_read(view.host_ptr, np.int64, (3,)), array)


def test_host_view_refuses_other_kinds():
    with pytest.raises(NotImplementedError, match="Trt host binding for <class 'list'> is not implemented"):
        as_host_views([1, 2])


# --- interface --------------------------------------------------------------------


def test_abstract_interface():
    assert TrtBinding.__abstractmethods__ == frozenset(
        {"create_empty", "cuda_ptr", "dtype", "shape", "value"}
    )
    with pytest.raises(TypeError):
        TrtBinding()

    class Partial(TrtBinding):
        @property
        def cuda_ptr(self):
            return 0

        @property
        def value(self):
            return None

    with pytest.raises(TypeError):
        Partial()
    assert TrtBinding.create_empty(shape=(1,), dtype=np.float32) is None
    assert TrtBinding.cuda_ptr.__doc__ == "Pointer to raw data in GPU memory."
    assert TrtBinding.__dict__["cuda_ptr"].fget.__annotations__["return"] == "int"


@pytest.mark.parametrize("name", ["cuda_ptr", "dtype", "shape", "value"])
@pytest.mark.parametrize(
    "make", [lambda: np.zeros(1, np.float32), lambda: torch.zeros(1)], ids=["numpy", "torch"]
)
def test_properties_are_read_only(fake_cuda, make, name):
    b = as_device_views(make())
    with pytest.raises(AttributeError):
        setattr(b, name, 1)


# --- the fake device layer itself -----------------------------------------------------


@pytest.mark.skipif(_REAL_CUDA, reason="a CUDA build is present")
def test_fake_layer_is_undone_after_the_test():
    # Runs outside the fixture: the real functions are back.
    assert not torch.cuda.is_available()
    assert type(torch.empty(1)) is torch.Tensor
    with pytest.raises(RuntimeError):
        ort.OrtValue.ortvalue_from_numpy(np.zeros(1, np.float32), "cuda", 0)
    with pytest.raises((AssertionError, RuntimeError)):  # torch without CUDA
        torch.zeros(1).cuda()


def test_fake_layer_tells_device_addresses_from_host_ones(fake_cuda):
    value = fake_cuda.ort_value(np.zeros(4, np.float32))
    tensor = fake_cuda.tensor(torch.zeros(4, 4))
    result = tensor + 1  # torch's results on a fake device tensor are fake device memory too
    for address in (value.data_ptr(), tensor.data_ptr(), tensor[2].data_ptr(), result.data_ptr()):
        assert fake_cuda.is_device_address(address)
    host_array, host_tensor = np.zeros(4, np.float32), torch.zeros(4)
    host_value = ort.OrtValue.ortvalue_from_numpy(host_array)
    for address in (host_array.ctypes.data, host_tensor.data_ptr(), host_value.data_ptr()):
        assert not fake_cuda.is_device_address(address)
    # Memory of a value that is gone may serve the host next.
    address = result.data_ptr()
    del result
    assert not fake_cuda.is_device_address(address)


def test_fake_layer_mirrors_onnxruntime_signatures(fake_cuda):
    # numpy_obj is positional-only in ONNX Runtime: the fake refuses it by keyword too.
    with pytest.raises(TypeError, match="positional-only"):
        ort.OrtValue.ortvalue_from_numpy(numpy_obj=np.zeros(1), device_type="cuda", device_id=0)
    v = ort.OrtValue.ortvalue_from_numpy(np.zeros(1), device_type="cuda", device_id=1)
    assert fake_cuda.device_index(v) == 1
    # Host values still come from ONNX Runtime itself.
    host = ort.OrtValue.ortvalue_from_numpy(np.zeros(1))
    assert host.device_name() == "cpu" and not fake_cuda.is_device_value(host)
