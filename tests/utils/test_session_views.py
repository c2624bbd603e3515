import numpy as np
import onnxruntime as ort
import pytest
import torch
from onnx import TensorProto, helper

import morvane.utils.session_views as sv
from morvane.utils.session_views import (
    NumpyArrayOrtBinding,
    OrtBinding,
    OrtValueOrtBinding,
    TorchTensorOrtBinding,
    as_session_views,
)


def _ort(array):
    return ort.OrtValue.ortvalue_from_numpy(np.array(array, order="C"))


# --- numpy ---------------------------------------------------------------------


def test_numpy_binding_is_the_array_in_place():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = as_session_views(a)
    assert b.value is a
    assert (b.ptr, b.shape, b.dtype) == (a.ctypes.data, (2, 3), np.dtype(np.float32))
    assert (b.device_type, b.device_index) == ("cpu", 0)


@pytest.mark.parametrize(
    "make_array",
    [
        lambda: np.arange(6, dtype=np.float32).reshape(3, 2).T,
        lambda: np.arange(10, dtype=np.int64)[::2],
        lambda: np.arange(6, dtype=">f4").reshape(2, 3),
        lambda: np.arange(6, dtype=">i2").reshape(3, 2).T,
        lambda: np.frombuffer(bytearray(17), dtype=np.float32, count=4, offset=1),
        lambda: np.array(3.5, dtype=">f8"),
    ],
    ids=["transposed", "strided", "big-endian", "big-endian-transposed", "unaligned", "scalar-big-endian"],
)
def test_numpy_input_is_bound_from_a_dense_native_copy(make_array):
    a = make_array()
    b = NumpyArrayOrtBinding(a)
    v = b.value
    assert v is not a and v.flags.c_contiguous and v.flags.aligned and v.dtype.isnative
    assert b.ptr == v.ctypes.data and b.shape == a.shape and b.dtype == a.dtype.newbyteorder("=")
    # The bytes at ptr are the array's values, densely packed.
    raw = np.ctypeslib.as_array((np.ctypeslib.ctypes.c_char * v.nbytes).from_address(b.ptr))
    np.testing.assert_array_equal(np.frombuffer(raw.tobytes(), dtype=b.dtype).reshape(b.shape), a)


def test_numpy_output_binding_keeps_a_suitable_array():
    a = np.empty((2, 3), np.float32)
    b = as_session_views(a, output=True)
    assert b.value is a and b.ptr == a.ctypes.data


@pytest.mark.parametrize(
    "make_array, problem",
    [
        (lambda: np.empty((3, 2), np.float32).T, "C-contiguous"),
        (lambda: np.empty(4, ">f4"), "native byte order"),
        (lambda: np.frombuffer(bytes(16), dtype=np.float32), "writeable"),
        (lambda: np.frombuffer(bytearray(17), dtype=np.float32, count=4, offset=1), "aligned"),
    ],
    ids=["transposed", "big-endian", "read-only", "unaligned"],
)
def test_numpy_output_binding_refuses_unsuitable_array(make_array, problem):
    with pytest.raises(ValueError, match="in place") as info:
        as_session_views(make_array(), output=True)
    assert problem in str(info.value)


def test_numpy_read_only_input_is_bound_without_copy():
    a = np.frombuffer(np.arange(4, dtype=np.float32).tobytes(), dtype=np.float32)
    assert as_session_views(a).value is a


def test_numpy_value_from_ort_value():
    v = _ort(np.arange(3))
    np.testing.assert_array_equal(NumpyArrayOrtBinding.value_from_ort_value(v), [0, 1, 2])


# --- OrtValue ------------------------------------------------------------------


def test_ortvalue_binding_properties():
    v = _ort(np.zeros((2, 3), np.int64))
    b = as_session_views(v)
    assert b.value is v
    ptr = b.ptr
    assert type(ptr) is int and ptr == v.data_ptr()
    assert b.shape == v.shape() == [2, 3]
    assert b.dtype == np.dtype(np.int64)
    assert (b.device_type, b.device_index) == ("cpu", 0)
    assert OrtValueOrtBinding.value_from_ort_value(v) is v


@pytest.mark.parametrize("device_id", [0, 1])
def test_ortvalue_binding_on_cuda_reports_its_device(fake_cuda, device_id):
    v = fake_cuda.ort_value(np.zeros(2, np.float32), device_id=device_id)
    b = as_session_views(v)
    assert (b.device_type, b.device_index) == ("cuda", device_id)
    assert b.ptr == v.data_ptr()


def test_ortvalue_binding_unknown_element_type():
    v = ort.OrtValue.ortvalue_from_shape_and_type([2], TensorProto.BFLOAT16)
    with pytest.raises(ValueError, match="bfloat16"):
        as_session_views(v).dtype


# --- torch ---------------------------------------------------------------------


def test_torch_binding_contiguous_cpu_tensor():
    t = torch.arange(6, dtype=torch.float16).reshape(2, 3)
    b = as_session_views(t)
    assert b.value is t
    assert b.ptr == t.data_ptr()
    assert type(b.shape) is tuple and b.shape == (2, 3)
    assert b.dtype == np.dtype(np.float16)
    assert (b.device_type, b.device_index) == ("cpu", 0)


def test_torch_binding_non_contiguous_tensor_binds_a_copy():
    t = torch.arange(6.0).reshape(2, 3).t()
    b = as_session_views(t)
    assert b.value is not t and b.value.is_contiguous()
    assert torch.equal(b.value, t) and b.ptr == b.value.data_ptr()
    # Data written at ptr lands in the copy, not in the caller's tensor.
    np.ctypeslib.as_array((np.ctypeslib.ctypes.c_float * 6).from_address(b.ptr))[:] = -1
    assert (b.value == -1).all() and (t >= 0).all()


@pytest.mark.parametrize(
    "make_view",
    [lambda t: t.conj(), lambda t: torch._neg_view(t)],
    ids=["conjugate view", "negative view"],
)
def test_torch_binding_lazy_views_bind_their_values(make_view):
    # Such views share the original's bytes and only flag the operation.
    view = make_view(torch.tensor([1 + 2j, 3 - 4j], dtype=torch.complex64))
    b = as_session_views(view)
    raw = np.ctypeslib.as_array((np.ctypeslib.ctypes.c_float * 4).from_address(b.ptr)).view(np.complex64)
    np.testing.assert_array_equal(raw, view.resolve_conj().resolve_neg().numpy())


@pytest.mark.parametrize("index", [0, 1])
def test_torch_binding_cuda_tensor(fake_cuda, index):
    t = fake_cuda.tensor(torch.zeros(2, 2), index=index)
    b = as_session_views(t)
    assert b.value is t and b.ptr == t.data_ptr()
    assert (b.device_type, b.device_index) == ("cuda", index)


def test_torch_value_from_ort_value_converts(monkeypatch):
    v = _ort(np.arange(4, dtype=np.int32))
    t = TorchTensorOrtBinding.value_from_ort_value(v)
    assert t.dtype is torch.int32 and t.tolist() == [0, 1, 2, 3]
    calls = []
    monkeypatch.setattr(sv, "ort_value_to_torch_tensor", lambda x: calls.append(x) or "t")
    assert as_session_views(torch.zeros(1)).value_from_ort_value(v) == "t" and calls == [v]


# --- interface -----------------------------------------------------------------


def test_abstract_interface():
    assert OrtBinding.__abstractmethods__ == frozenset(
        {"value_from_ort_value", "ptr", "dtype", "shape", "device_type", "device_index", "value"}
    )
    with pytest.raises(TypeError):
        OrtBinding()
    assert OrtBinding.value_from_ort_value(1) is None
    assert OrtBinding.device_type.__doc__ == "Device type ('cpu' or 'cuda')."


@pytest.mark.parametrize("name", ["ptr", "dtype", "shape", "device_type", "device_index", "value"])
def test_properties_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(as_session_views(np.zeros(1)), name, 1)


# --- real I/O binding round trip -------------------------------------------------


@pytest.fixture(scope="module")
def add_session():
    info = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2, 3]) for n in "xyz"]
    graph = helper.make_graph([helper.make_node("Add", ["x", "y"], ["z"])], "add", info[:2], info[2:])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    return ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])


def _bind(bind, name, b):
    bind(
        name=name,
        device_type=b.device_type,
        device_id=b.device_index,
        element_type=b.dtype,
        shape=b.shape,
        buffer_ptr=b.ptr,
    )


@pytest.mark.parametrize(
    "x, y",
    [
        (np.arange(6, dtype=np.float32).reshape(2, 3), np.ones((2, 3), np.float32)),
        (np.arange(6, dtype=np.float32).reshape(3, 2).T, np.arange(6, dtype=">f4").reshape(2, 3)),
        (torch.arange(6.0).reshape(3, 2).t(), _ort(np.full((2, 3), 2, np.float32))),
    ],
    ids=["dense", "transposed-and-big-endian", "torch-and-ortvalue"],
)
@pytest.mark.parametrize("out_kind", ["numpy", "torch", "ortvalue"])
def test_io_binding_round_trip(add_session, x, y, out_kind):
    expected = get_np(x) + get_np(y)
    out = {
        "numpy": lambda: np.full((2, 3), np.nan, np.float32),
        "torch": lambda: torch.full((2, 3), float("nan")),
        "ortvalue": lambda: _ort(np.full((2, 3), np.nan, np.float32)),
    }[out_kind]()
    out_binding = as_session_views(out, output=True)
    io = add_session.io_binding()
    # The wrappers must outlive the run: they own any dense copy that is bound.
    inputs = {"x": as_session_views(x), "y": as_session_views(y)}
    for name, binding in inputs.items():
        _bind(io.bind_input, name, binding)
    _bind(io.bind_output, "z", out_binding)
    add_session.run_with_iobinding(io)
    np.testing.assert_array_equal(get_np(out), expected)
    # ONNX Runtime wrote into the bound buffer itself.
    result = out_binding.value_from_ort_value(io.get_outputs()[0])
    np.testing.assert_array_equal(get_np(result), expected)


def get_np(value):
    if isinstance(value, ort.OrtValue):
        return value.numpy()
    if isinstance(value, torch.Tensor):
        return value.numpy()
    return value
