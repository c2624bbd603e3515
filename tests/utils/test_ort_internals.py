"""ONNX Runtime's private members behind morvane.utils.ort_internals: which
fast paths the installed release gives, and the same results on the public
API with each of them gone (a release that renames one)."""

import subprocess
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper
from onnxruntime.tools.symbolic_shape_infer import SymbolicShapeInference

from support import engine_doubles as doubles
from support.model_zoo import external_tensor, identity_model
from support.threads import run_in_threads
from morvane._core import dlpack_host_copy
from morvane.backend.ort_cpu import OrtCpuBackend
from morvane.optimizer import common
from morvane.utils import ort_internals
from morvane.utils.torch import ort_value_to_torch_tensor


@pytest.fixture(scope="module")
def model():
    return doubles.tiny_model()


@pytest.fixture(scope="module")
def session(model):
    return ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])


def _x():
    return np.random.default_rng(3).standard_normal((2, 4)).astype(np.float32)


# --------------------------------------------------------------------------- the installed release


_PROBES = {
    "InferenceSession._sess": lambda session: ort_internals.native_session(session),
    # IOBinding._iobinding, with its WebGPU capture flag read as off.
    "IOBinding._iobinding": lambda session: ort_internals.native_binding(session.io_binding()),
    "OrtDevice._get_c_device": lambda session: ort_internals.c_device("cpu", 0),
    "OrtValue._ortvalue": lambda session: dlpack_host_copy(
        ort_internals.native_value(ort.OrtValue.ortvalue_from_numpy(_x()))),
    "SymbolicShapeInference steps": lambda session: ort_internals.has_shape_inference_steps(
        SymbolicShapeInference(2**31 - 1, False, False, 0)) or None,
}


@pytest.mark.parametrize("fast_path", sorted(_PROBES))
def test_fast_path_is_active_on_the_installed_onnxruntime(session, fast_path):
    # A release that renames the member fails here instead of slowing down unseen.
    assert _PROBES[fast_path](session) is not None, f"{fast_path} is gone in onnxruntime {ort.__version__}"


def test_the_backend_takes_the_fast_paths(model):
    backend = OrtCpuBackend(model)
    assert backend._native_run is not None and backend._native_run_binding is not None
    out = np.empty((2, 3), np.float32)
    backend.run([_x()], [out])
    assert backend._per_thread.state.kept.binder.native is not None


# --------------------------------------------------------------------------- each one gone
# A release that renames a member also changes its own callers: the member is
# renamed here on morvane's side only, so that ONNX Runtime's public methods work.


def _rename_get_c_device(monkeypatch):
    monkeypatch.setattr(ort_internals, "_GET_C_DEVICE", "_renamed")
    monkeypatch.setattr(ort_internals, "_C_DEVICES", {})  # none made before


_GONE = {
    "InferenceSession._sess": lambda mp: mp.setattr(ort_internals, "_SESSION", "_renamed"),
    "IOBinding._iobinding": lambda mp: mp.setattr(ort_internals, "_BINDING", "_renamed"),
    "IOBinding._is_webgpu_graph_capture_enabled": lambda mp: mp.setattr(ort_internals, "_WEBGPU_CAPTURE", "_renamed"),
    "OrtDevice._get_c_device": _rename_get_c_device,
    "OrtValue._ortvalue": lambda mp: mp.setattr(ort_internals, "_VALUE", "_renamed"),
}


@pytest.mark.parametrize("fast_path", sorted(_GONE))
def test_without_a_fast_path_every_input_kind_gives_the_same_results(model, session, monkeypatch, fast_path):
    _GONE[fast_path](monkeypatch)
    backend = OrtCpuBackend(model)
    x = _x()
    (expected,) = session.run(None, {"x": x})

    np.testing.assert_array_equal(backend.run([x])[0], expected)
    out = np.empty_like(expected)
    assert backend.run({"x": x}, [out])[0] is out
    np.testing.assert_array_equal(out, expected)
    # The kept binding, then the same binding object on new buffers.
    for x_now, out_now in ((x, out), (x + 1, np.empty_like(expected))):
        assert backend.run([x_now], [out_now])[0] is out_now
        np.testing.assert_array_equal(out_now, session.run(None, {"x": x_now})[0])
    np.testing.assert_array_equal(backend.run([torch.from_numpy(x)])[0].numpy(), expected)
    (value,) = backend.run([ort.OrtValue.ortvalue_from_numpy(x)])
    np.testing.assert_array_equal(value.numpy(), expected)
    backend.set_io_bindings([x], None)
    np.testing.assert_array_equal(backend.run_with_io_binding()[0], expected)
    assert ort_value_to_torch_tensor(ort.OrtValue.ortvalue_from_numpy(x)).numpy().tolist() == x.tolist()

    binder = backend._per_thread.state.binding.binder
    if fast_path == "InferenceSession._sess":
        assert backend._native_run is None and backend._native_run_binding is None
    elif fast_path == "OrtValue._ortvalue":
        assert ort_internals.native_value(value) is None
    else:
        assert binder.native is None  # bound through the public methods


def test_the_package_imports_and_runs_without_ortdevice_get_c_device(tmp_path, model):
    # The member gone for real: ONNX Runtime's own binding methods need it, so
    # the run goes the plain way.
    path = tmp_path / "tiny.onnx"
    onnx.save(model, str(path))
    script = f"""
import numpy as np, onnxruntime
del onnxruntime.OrtDevice._get_c_device
import morvane.backend
from morvane.backend.ort_cpu import OrtCpuBackend
x = np.ones((2, 4), np.float32)
(y,) = OrtCpuBackend({str(path)!r}).run([x])
(expected,) = onnxruntime.InferenceSession({str(path)!r}, providers=["CPUExecutionProvider"]).run(None, {{"x": x}})
np.testing.assert_array_equal(y, expected)
print("ran")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ran"]


# --------------------------------------------------------------------------- symbolic shape inference


def _incomplete_model():
    """An op the tool does not know, with a weight large enough to be dumped as external data."""
    weight = numpy_helper.from_array(np.ones(512, np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Foo", ["x", "w"], ["y"], domain="custom.ops"), helper.make_node("Relu", ["y"], ["z"])],
        "custom",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [512])],
        [helper.make_tensor_value_info("z", TensorProto.FLOAT, None)],
        [weight],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("custom.ops", 1)])


@pytest.fixture
def public_call_only(monkeypatch, tmp_path):
    """Symbolic shape inference without its private steps, in a working directory of its own."""
    monkeypatch.setattr(ort_internals, "_SHAPE_STEPS", ("_preprocess", "_renamed_step"))
    monkeypatch.chdir(tmp_path)
    assert not ort_internals.has_shape_inference_steps(SymbolicShapeInference(2**31 - 1, False, False, 0))
    return tmp_path


def test_shapes_inferred_by_the_public_call_equal_the_steps(model, public_call_only, monkeypatch, tmp_path):
    by_steps = common.infer_symbolic_shapes(model)
    monkeypatch.setattr(ort_internals, "_SHAPE_STEPS", ("_preprocess", "_renamed_step"))
    monkeypatch.chdir(tmp_path)
    by_public_call = common.infer_symbolic_shapes(model)
    assert by_public_call.graph.value_info == by_steps.graph.value_info
    assert list(tmp_path.iterdir()) == []


def test_public_call_failing_leaves_only_the_files_that_were_there(public_call_only):
    mine = public_call_only / "notes.onnx"
    mine.write_bytes(b"not the tool's")

    def infer():
        common.infer_symbolic_shapes(_incomplete_model())

    errors = run_in_threads(infer, [()] * 4, return_exceptions=True)
    with pytest.raises(RuntimeError) as alone:
        infer()
    errors.append(alone.value)
    assert [(type(e), str(e)) for e in errors] == [(RuntimeError, "Incomplete symbolic shape inference")] * 5
    assert list(public_call_only.iterdir()) == [mine]
    assert mine.read_bytes() == b"not the tool's"


def test_public_call_errors_other_than_incomplete_pass_unchanged(public_call_only, monkeypatch):
    def broken(*args, **kwargs):
        raise KeyError("a tool bug")

    monkeypatch.setattr(SymbolicShapeInference, "infer_shapes", staticmethod(broken))
    with pytest.raises(KeyError, match="a tool bug"):
        common.infer_symbolic_shapes(_incomplete_model())


@pytest.mark.parametrize("outside", [False, True], ids=["inside", "outside"])
def test_public_call_failing_removes_the_data_files_its_dump_names(public_call_only, monkeypatch, caplog, outside):
    def dump_and_give_up(model, **settings):
        # The dump keeps its data in files beside it, one of them in a subdirectory.
        (public_call_only / "sub").mkdir()
        (public_call_only / "sub" / "w.bin").write_bytes(b"W" * 16)
        (public_call_only / "v.bin").write_bytes(b"V" * 16)
        locations = ["sub/w.bin", "v.bin"] + (["../outside.bin"] if outside else [])
        dump = identity_model([external_tensor(f"t{i}", location) for i, location in enumerate(locations)])
        onnx.save(dump, public_call_only / "sym_shape_infer_temp.onnx")
        raise RuntimeError("Incomplete symbolic shape inference")

    (public_call_only.parent / "outside.bin").write_bytes(b"not the tool's")
    monkeypatch.setattr(SymbolicShapeInference, "infer_shapes", staticmethod(dump_and_give_up))
    with pytest.raises(RuntimeError, match="Incomplete symbolic shape inference"):
        common.infer_symbolic_shapes(_incomplete_model())
    left = sorted(str(path.relative_to(public_call_only)) for path in public_call_only.rglob("*") if path.is_file())
    # Files outside the working directory are never removed: then only the dump is.
    assert left == (["sub/w.bin", "v.bin"] if outside else [])
    assert (public_call_only.parent / "outside.bin").read_bytes() == b"not the tool's"
    assert ("its data files are unknown" in caplog.text) == outside
