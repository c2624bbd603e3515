import gc
import importlib
import os
import subprocess
import sys

import numpy as np
import onnxruntime as ort
import pytest
import torch
from onnx import TensorProto

import morvane.utils.torch as mt
from support import STAND_INS

TORCH_MISSING = (
    '"torch" is not installed. To use additional mor-vane functionality '
    'please install "torch" package.'
)


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.setattr(mt, "torch", None)


def _ort(array):
    return ort.OrtValue.ortvalue_from_numpy(np.array(array, order="C"))


class _Untouchable:
    """Fails the test if any method is called on it."""

    def __getattr__(self, name):
        pytest.fail(f"{name} was called on the value")


# --- torch absent -------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: mt._check_torch(),
        lambda: mt.torch_dtype_to_np_dtype(),
        lambda: mt.torch_dtype_to_np_dtype(1, 2),
        lambda: mt.np_dtype_to_torch_dtype(numpy_dtype=np.float32),
        lambda: mt.np_dtype_to_torch_dtype(np.float32),
        lambda: mt.ort_value_to_torch_tensor(_Untouchable()),
        lambda: mt.ort_value_to_torch_tensor(),
    ],
    ids=["check", "no-arg", "two-args", "keyword", "np-dtype", "ort-value", "ort-no-arg"],
)
def test_without_torch_guarded_calls_raise_before_looking_at_arguments(no_torch, call):
    with pytest.raises(ImportError) as info:
        call()
    assert info.value.args == (TORCH_MISSING,)


def test_without_torch_nothing_is_a_tensor(no_torch):
    for item in (np.zeros(2), _ort(np.zeros(2)), None, object(), torch.zeros(2)):
        assert mt.is_torch_tensor(item) is False


def test_decorating_needs_no_torch_but_calling_does(no_torch):
    @mt.if_torch_is_installed
    def f():
        return 1

    with pytest.raises(ImportError, match="mor-vane"):
        f()
    mt.torch = torch  # torch comes back: the same wrapper works now
    assert f() == 1


def _reload_torch_utils():
    return importlib.reload(sys.modules["morvane.utils.torch"])


@pytest.fixture
def reload_after():
    yield
    module = _reload_torch_utils()
    assert module.torch is torch


def test_module_loads_without_torch(monkeypatch, reload_after):
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "torch", None)
        module = _reload_torch_utils()
        assert module.torch is None
        assert module.is_torch_tensor(torch.zeros(1)) is False
        with pytest.raises(ImportError, match="mor-vane"):
            module.np_dtype_to_torch_dtype(np.float32)


def test_package_works_without_torch():
    # A fresh interpreter where torch cannot be imported at all.
    code = """
import sys
sys.modules["torch"] = None
import numpy as np, onnxruntime as ort
from morvane.utils.array_bridges import get_array_bridges, TorchTensorDataConverter
from morvane.utils.session_views import as_session_views
from morvane.utils.device_views import as_device_views, TorchTensorTrtBinding
import morvane.utils.torch as mt
assert mt.torch is None
a = np.arange(3, dtype=np.float32)
v = ort.OrtValue.ortvalue_from_numpy(a)
assert get_array_bridges(v).to_np_array(v).tolist() == [0, 1, 2]
assert as_session_views(a).ptr == a.ctypes.data
assert as_session_views(v).dtype == np.float32
for call in (lambda: as_session_views([1]), lambda: get_array_bridges(1), lambda: as_device_views(1)):
    try:
        call()
    except NotImplementedError:
        pass
    else:
        raise AssertionError("expected NotImplementedError")
for call in (lambda: TorchTensorDataConverter.from_np_array(a), lambda: TorchTensorTrtBinding.create_empty((1,), np.float32)):
    try:
        call()
    except ImportError:
        pass
    else:
        raise AssertionError("expected ImportError")
print("ok")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_other_import_errors_of_torch_escape(monkeypatch, reload_after):
    # torch is imported on first need, so the error comes from that call.
    class Broken:
        def find_spec(self, name, path=None, target=None):
            if name == "torch":
                raise RuntimeError("broken torch install")
            return None

    with monkeypatch.context() as m:
        m.delitem(sys.modules, "torch")
        m.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
        module = _reload_torch_utils()
        assert module.is_torch_tensor(np.zeros(1)) is False
        with pytest.raises(RuntimeError, match="broken torch install"):
            module.np_dtype_to_torch_dtype(np.float32)


def test_torch_is_imported_only_once_a_tensor_can_exist():
    # A fresh interpreter: the backends, the calibration package and the
    # interop modules load without torch, and see tensors once torch is imported.
    code = """
import sys
import numpy as np
import morvane.backend.ort_cpu, morvane.backend.ort_cuda, morvane.backend.ort_openvino
import morvane.backend.ort_tensorrt, morvane.backend.openvino, morvane.backend.tensorrt
import morvane.calibration
from morvane.utils.array_bridges import get_array_bridges
from morvane.utils.session_views import as_session_views
from morvane.utils.device_views import as_device_views
as_session_views(np.zeros(1)), get_array_bridges(np.zeros(1))
for call in (lambda: as_session_views([1]), lambda: get_array_bridges(1), lambda: as_device_views(1)):
    try:
        call()
    except NotImplementedError:
        pass
assert "torch" not in sys.modules, "torch was imported"
import torch
assert type(as_session_views(torch.zeros(1))).__name__ == "TorchTensorOrtBinding"
assert get_array_bridges(torch.zeros(1)).__name__ == "TorchTensorDataConverter"
print("ok")
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([STAND_INS, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# --- availability machinery with torch ------------------------------------------


def test_check_torch_passes_with_torch():
    assert mt._check_torch() is None


def test_if_torch_is_installed_is_transparent():
    def target(a, b=0, *rest, **kw):
        """Target docstring."""
        if a == "boom":
            raise KeyError("boom")
        return (a, b, rest, kw)

    wrapped = mt.if_torch_is_installed(target)
    assert wrapped(1, 2, 3, x=4) == (1, 2, (3,), {"x": 4})
    sentinel = object()
    assert wrapped(sentinel)[0] is sentinel
    with pytest.raises(KeyError, match="boom"):
        wrapped("boom")
    assert wrapped.__name__ == "target" and wrapped.__doc__ == "Target docstring."
    assert wrapped.__wrapped__ is target


def test_guarded_functions_keep_their_metadata():
    assert mt.torch_dtype_to_np_dtype.__doc__.startswith("Converts torch dtype")
    assert mt.ort_value_to_torch_tensor.__name__ == "ort_value_to_torch_tensor"
    assert mt.ort_value_to_torch_tensor.__annotations__["ort_value"] is ort.OrtValue


@pytest.mark.parametrize(
    "item, expected",
    [
        (torch.zeros(2), True),
        (torch.nn.Parameter(torch.zeros(2)), True),
        (np.zeros(2), False),
        (ort.OrtValue.ortvalue_from_numpy(np.zeros(2)), False),
        (torch.float32, False),
        (None, False),
    ],
    ids=["tensor", "parameter", "ndarray", "ortvalue", "dtype", "none"],
)
def test_is_torch_tensor(item, expected):
    assert mt.is_torch_tensor(item) is expected


# --- dtype maps ----------------------------------------------------------------

_DTYPE_PAIRS = [
    (torch.float16, np.float16),
    (torch.float32, np.float32),
    (torch.float64, np.float64),
    (torch.bool, np.bool_),
    (torch.uint8, np.uint8),
    (torch.int8, np.int8),
    (torch.int16, np.int16),
    (torch.int32, np.int32),
    (torch.int64, np.int64),
    (torch.complex64, np.complex64),
]


@pytest.mark.parametrize("torch_dtype, np_dtype", _DTYPE_PAIRS, ids=lambda d: str(d))
def test_dtype_maps_agree_both_ways(torch_dtype, np_dtype):
    result = mt.torch_dtype_to_np_dtype(torch_dtype)
    assert isinstance(result, np.dtype) and result == np.dtype(np_dtype)
    assert mt.np_dtype_to_torch_dtype(np_dtype) is torch_dtype


@pytest.mark.parametrize("spec", [np.float32, np.dtype(np.float32), "float32"], ids=repr)
def test_np_dtype_forms_accepted(spec):
    assert mt.np_dtype_to_torch_dtype(spec) is torch.float32


@pytest.mark.parametrize(
    "call",
    [
        lambda: mt.torch_dtype_to_np_dtype(torch.bfloat16),
        lambda: mt.np_dtype_to_torch_dtype(np.object_),
        lambda: mt.np_dtype_to_torch_dtype("not-a-dtype"),
    ],
    ids=["bfloat16", "object", "bad-name"],
)
def test_dtypes_without_counterpart_raise_library_errors(call):
    with pytest.raises(TypeError):
        call()


def test_torch_dtype_map_with_cuda_default_device(fake_cuda, monkeypatch):
    # A CUDA tensor cannot become numpy directly; the map goes through the host.
    empty = torch.empty
    monkeypatch.setattr(torch, "empty", lambda *a, **k: empty(*a, device="cuda", **k))
    assert fake_cuda.is_device_value(torch.empty([]))
    assert mt.torch_dtype_to_np_dtype(torch.float16) == np.dtype(np.float16)


# --- ort_value_to_torch_tensor ---------------------------------------------------


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.float32).reshape(2, 3),
        np.arange(-3, 3, dtype=np.int64),
        np.array([[True, False]]),
        np.arange(5, dtype=np.float16),
        np.arange(4, dtype=np.uint8).reshape(2, 2, 1),
        np.array(2.5, dtype=np.float64),
        np.zeros((2, 0, 3), dtype=np.int32),
    ],
    ids=["f32", "i64", "bool", "f16", "u8-3d", "scalar", "zero-len"],
)
def test_host_value_becomes_a_cpu_tensor_of_its_own(array):
    value = _ort(array)
    tensor = mt.ort_value_to_torch_tensor(value)
    assert type(tensor) is torch.Tensor and tensor.device.type == "cpu"
    assert tuple(tensor.shape) == array.shape and tensor.is_contiguous()
    assert mt.torch_dtype_to_np_dtype(tensor.dtype) == array.dtype
    np.testing.assert_array_equal(tensor.numpy(), array)
    if array.size:
        assert tensor.data_ptr() != value.data_ptr()


def test_tensor_owns_its_memory():
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    value = ort.OrtValue.ortvalue_from_shape_and_type([2, 3], np.float32)
    value.numpy()[...] = array  # numpy() of a host value shares its buffer
    tensor = mt.ort_value_to_torch_tensor(value)
    assert tensor.data_ptr() != value.data_ptr()
    value.numpy()[...] = -1  # the value changes: the tensor does not
    tensor[0, 0] = 100  # the tensor changes: the value does not
    assert value.numpy()[0, 0] == -1
    del value
    gc.collect()
    # Reuse freed memory so that a dangling tensor would show garbage.
    _ = [np.full((2, 3), 7, np.float32) for _ in range(50)]
    expected = array.copy()
    expected[0, 0] = 100
    np.testing.assert_array_equal(tensor.numpy(), expected)


def test_host_value_with_cuda_is_copied_on_the_host(fake_cuda):
    # Where torch sees CUDA too, a host value needs no device copy.
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    tensor = mt.ort_value_to_torch_tensor(_ort(array))
    assert type(tensor) is torch.Tensor and tensor.device.type == "cpu"
    np.testing.assert_array_equal(tensor.numpy(), array)
    assert fake_cuda.copies == []


@pytest.mark.parametrize(
    "shape, device_id",
    [((2, 3), 0), ((), 0), ((0, 4), 0), ((2, 3), 1), ((), 1)],
    ids=["2x3", "scalar", "empty", "2x3-device-1", "scalar-device-1"],
)
def test_cuda_value_becomes_cuda_tensor_on_its_device(fake_cuda, monkeypatch, shape, device_id):
    def keyword_only(*, dst, src, count):
        fake_cuda.memcpy(dst, src, count)

    monkeypatch.setattr(mt, "cuda_memcpy", keyword_only)
    array = np.arange(int(np.prod(shape)), dtype=np.int32).reshape(shape)
    value = fake_cuda.ort_value(array, device_id)
    tensor = mt.ort_value_to_torch_tensor(value)
    assert fake_cuda.is_device_value(tensor) and tensor.device == torch.device("cuda", device_id)
    assert tensor.dtype is torch.int32 and tuple(tensor.shape) == shape
    np.testing.assert_array_equal(tensor.cpu().numpy(), array)
    assert fake_cuda.copies == [(tensor.data_ptr(), value.data_ptr(), array.nbytes)]


def test_failing_device_copy_propagates(fake_cuda, monkeypatch):
    def failing(**kwargs):
        raise RuntimeError("no CUDA device available: test")

    monkeypatch.setattr(mt, "cuda_memcpy", failing)
    with pytest.raises(RuntimeError, match="no CUDA device available"):
        mt.ort_value_to_torch_tensor(fake_cuda.ort_value(np.zeros(3, np.float32)))


def _string_ort_value():
    from onnx import helper

    const = helper.make_node(
        "Constant", [], ["y"], value=helper.make_tensor("c", TensorProto.STRING, [1], [b"a"])
    )
    graph = helper.make_graph(
        [const], "g", [], [helper.make_tensor_value_info("y", TensorProto.STRING, [1])]
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run_with_ort_values(["y"], {})[0]


def _sequence_ort_value():
    from onnx import helper

    node = helper.make_node("SequenceConstruct", ["x"], ["y"])
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_sequence_value_info("y", TensorProto.FLOAT, [2])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run_with_ort_values(["y"], {"x": _ort(np.zeros(2, np.float32))})[0]


@pytest.mark.parametrize(
    "make_value, error",
    [
        # Strings are Python objects: torch refuses them before any byte is copied.
        (_string_ort_value, TypeError),
        (lambda: ort.OrtValue.ortvalue_from_shape_and_type([2], TensorProto.BFLOAT16), ValueError),
        # ONNX Runtime's numpy() gives float8 bytes as uint8: refused, not reinterpreted.
        (lambda: ort.OrtValue.ortvalue_from_shape_and_type([2], TensorProto.FLOAT8E4M3FN), ValueError),
        (_sequence_ort_value, ValueError),
        (lambda: np.zeros(2, np.float32), AttributeError),
    ],
    ids=["string", "bfloat16", "float8", "sequence", "not-ortvalue"],
)
def test_unconvertible_values_raise(make_value, error):
    with pytest.raises(error):
        mt.ort_value_to_torch_tensor(make_value())
