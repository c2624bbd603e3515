"""TensorRT backend, end to end on the stand-in ``tensorrt`` package (tests/stand_ins)
and the fake CUDA device: device buffers are host memory, so the stand-in engine
reads and writes the bound addresses for real."""

import io
import sys
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from model_zoo import _finish, mlp_model
from morvane.utils.common import TensorInfo

STAND_INS = str(Path(__file__).resolve().parent / "stand_ins")
_MODULES = ("tensorrt", "morvane.backend.tensorrt")


def _forget_modules():
    for name in _MODULES:
        sys.modules.pop(name, None)
    backend_package = sys.modules.get("morvane.backend")
    if backend_package is not None and "tensorrt" in vars(backend_package):
        delattr(backend_package, "tensorrt")


@pytest.fixture
def trt():
    """The stand-in ``tensorrt`` module, importable for this test only."""
    _forget_modules()
    sys.path.insert(0, STAND_INS)
    try:
        import tensorrt

        tensorrt.reset_calls()
        yield tensorrt
    finally:
        sys.path.remove(STAND_INS)
        _forget_modules()


def int64_model() -> onnx.ModelProto:
    """i [2, 3] int64 -> j = i + 5."""
    graph = helper.make_graph(
        [helper.make_node("Add", ["i", "five"], ["j"])],
        "int64",
        [helper.make_tensor_value_info("i", TensorProto.INT64, [2, 3])],
        [helper.make_tensor_value_info("j", TensorProto.INT64, [2, 3])],
        [numpy_helper.from_array(np.array(5, dtype=np.int64), "five")],
    )
    return _finish(graph)


def custom_op_model() -> onnx.ModelProto:
    graph = helper.make_graph(
        [helper.make_node("Foo", ["x"], ["y"], domain="example.custom")],
        "custom",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
    )
    model = helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("example.custom", 1)]
    )
    return model


def mlp_feed(batch: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    return {
        "x": rng.standard_normal((batch, 16)).astype(np.float32),
        "s": rng.standard_normal((1, 8)).astype(np.float32),
    }


def onnxruntime_outputs(model: onnx.ModelProto, feed):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, feed)


# --------------------------------------------------------------------------- fixtures


@pytest.fixture
def mod(trt, fake_cuda):
    """``morvane.backend.tensorrt`` imported against the stand-in."""
    import morvane.backend.tensorrt as module

    return module


def dynamic_spec(mod, low=1, opt=4, high=8):
    return {"x": mod.TDynamicShape(min_shape=(low, 16), max_shape=(high, 16), opt_shape=(opt, 16))}


@pytest.fixture
def dynamic_backend(mod):
    return mod.TensorrtBackend(mlp_model(), dynamic_shapes=dynamic_spec(mod))


def assert_matches_onnxruntime(model, feed, result):
    expected = onnxruntime_outputs(model, feed)
    assert len(result) == len(expected)
    for got, want in zip(result, expected):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def host(value):
    """Host numpy copy of a numpy array, OrtValue or (fake CUDA) torch tensor."""
    if isinstance(value, np.ndarray):
        return value
    if isinstance(value, ort.OrtValue):
        return value.numpy()
    return value.cpu().numpy()


# --------------------------------------------------------------------------- module


def test_module_surface(mod, trt):
    assert mod.__all__ == ["PrecisionBuilderConfigCallback", "TRT_LOGGER", "TDynamicShape", "TensorrtBackend"]
    assert mod._DEFAULT_MEMORY_POOL_SIZE == 1 << 30
    assert mod._EXPLICIT_BATCH_FLAG == 1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH)
    assert mod.TRT_LOGGER.min_severity == trt.Logger.WARNING
    shape = mod.TDynamicShape((1, 2), (8, 2), (4, 2))
    assert (shape.min_shape, shape.max_shape, shape.opt_shape) == ((1, 2), (8, 2), (4, 2))


def test_importing_without_tensorrt_fails():
    # Outside the fixture the real package is absent; so is the backend.
    with pytest.raises(ImportError):
        import morvane.backend.tensorrt  # noqa: F401


# --------------------------------------------------------------------------- build and cache


@pytest.mark.parametrize("source", ["proto", "bytes", "path"])
def test_build_without_cache_and_run(mod, trt, tmp_path, source):
    model = mlp_model(batch=3)
    given = {"proto": model, "bytes": model.SerializeToString(), "path": tmp_path / "m.onnx"}[source]
    if source == "path":
        onnx.save(model, str(given))

    backend = mod.TensorrtBackend(given)

    assert trt.calls["build_engine"] == 1
    assert trt.calls["parse_from_file" if source == "path" else "parse"] == 1
    assert list(tmp_path.iterdir()) == ([given] if source == "path" else [])
    feed = mlp_feed(3)
    result = backend(feed)
    assert all(isinstance(r, np.ndarray) for r in result)
    assert_matches_onnxruntime(model, feed, result)


@pytest.mark.parametrize("as_text", [False, True], ids=["Path", "str"])
def test_engine_cache_written_then_loaded(mod, trt, tmp_path, as_text):
    model = mlp_model(batch=2)
    path = tmp_path / "model.engine"
    cache = str(path) if as_text else path

    first = mod.TensorrtBackend(model, engine_cache_path=cache)
    assert path.read_bytes() == bytes(first._engine.serialize())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.engine"]  # no temp file left
    assert trt.calls["build_engine"] == 1

    trt.reset_calls()
    second = mod.TensorrtBackend(model, engine_cache_path=cache)
    assert trt.calls["build_engine"] == 0
    assert trt.calls["deserialize_cuda_engine"] == 1
    feed = mlp_feed(2)
    assert_matches_onnxruntime(model, feed, second(feed))


def _stale_engine_bytes(kind, mod, trt, tmp_path):
    if kind == "garbage":
        return b"not an engine at all"
    if kind == "empty":
        return b""
    good = bytes(mod.TensorrtBackend(mlp_model(batch=2))._engine.serialize())
    if kind == "truncated":
        return good[: len(good) // 2]
    if kind == "other version":
        real = trt.__version__
        trt.__version__ = "7.2.3"
        try:
            return bytes(mod.TensorrtBackend(mlp_model(batch=2))._engine.serialize())
        finally:
            trt.__version__ = real
    if kind == "other model":
        return bytes(mod.TensorrtBackend(int64_model())._engine.serialize())
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["garbage", "empty", "truncated", "other version", "other model"])
def test_unusable_cache_file_is_rebuilt_and_replaced(mod, trt, tmp_path, kind):
    path = tmp_path / "model.engine"
    path.write_bytes(_stale_engine_bytes(kind, mod, trt, tmp_path))
    model = mlp_model(batch=2)
    trt.reset_calls()

    with pytest.warns(RuntimeWarning, match="Cannot deserialize engine"):
        backend = mod.TensorrtBackend(model, engine_cache_path=path)

    assert trt.calls["build_engine"] == 1
    assert path.read_bytes() == bytes(backend._engine.serialize())
    trt.reset_calls()
    again = mod.TensorrtBackend(model, engine_cache_path=path)  # now a plain cache hit
    assert trt.calls["build_engine"] == 0
    feed = mlp_feed(2)
    assert_matches_onnxruntime(model, feed, again(feed))


class _DiskFullFile:
    """Binary file whose write stores half the data, then fails like a full disk."""

    def __init__(self, file):
        self._file = file

    def write(self, data):
        data = bytes(data)
        self._file.write(data[: len(data) // 2])
        self._file.flush()
        raise OSError(28, "No space left on device")

    def __getattr__(self, name):
        return getattr(self._file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()


def test_interrupted_cache_write_keeps_old_file_and_leaves_no_temp(mod, trt, tmp_path, monkeypatch):
    path = tmp_path / "model.engine"
    path.write_bytes(b"old")
    real_open = io.open

    def disk_full_open(file, mode="r", *args, **kwargs):
        opened = real_open(file, mode, *args, **kwargs)
        return _DiskFullFile(opened) if mode == "wb" else opened

    monkeypatch.setattr(io, "open", disk_full_open)
    with pytest.warns(RuntimeWarning), pytest.raises(OSError, match="No space left"):
        mod.TensorrtBackend(mlp_model(batch=2), engine_cache_path=path)

    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.engine"]
    assert path.read_bytes() == b"old"


def test_cache_directory_must_exist(mod, trt, tmp_path):
    with pytest.raises(FileNotFoundError):
        mod.TensorrtBackend(mlp_model(batch=2), engine_cache_path=tmp_path / "missing" / "model.engine")
    assert trt.calls["build_engine"] == 1


def test_failed_build_writes_no_file(mod, trt, tmp_path):
    # A dynamic model without dynamic shapes given: no profile, TensorRT cannot build.
    path = tmp_path / "model.engine"
    for spec in (None, {}):
        with pytest.raises(RuntimeError, match="^Cannot build engine$"):
            mod.TensorrtBackend(mlp_model(), dynamic_shapes=spec, engine_cache_path=path)
    assert not path.exists()



def test_engine_whose_bindings_leave_a_slot_empty_is_refused(mod, trt, tmp_path):
    # "x" is both a graph input and a graph output: two network tensors, one
    # binding name, so one binding slot could never get a buffer.
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["y"])],
        "x_in_and_out",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3]),
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3]),
        ],
    )
    path = tmp_path / "model.engine"
    with pytest.raises(ValueError, match="do not map one to one"):
        mod.TensorrtBackend(_finish(graph), engine_cache_path=path)
    assert not path.exists()

# --------------------------------------------------------------------------- builder configuration


def test_hook_runs_once_after_workspace_limit_even_on_cache_hit(mod, trt, tmp_path):
    seen = []

    def hook(*args, **kwargs):
        builder, config = args
        assert not kwargs
        seen.append((type(builder), config.get_memory_pool_limit(trt.MemoryPoolType.WORKSPACE)))
        config.set_memory_pool_limit(pool=trt.MemoryPoolType.WORKSPACE, pool_size=1 << 20)
        return "ignored"

    path = tmp_path / "model.engine"
    backend = mod.TensorrtBackend(mlp_model(batch=2), engine_cache_path=path, builder_config_cb=hook)
    assert seen == [(trt.Builder, 1 << 30)]
    assert backend._engine.workspace == 1 << 20  # the hook may change the limit

    mod.TensorrtBackend(mlp_model(batch=2), engine_cache_path=path, builder_config_cb=hook)
    assert len(seen) == 2

    # With a cache file present, a model that does not parse still fails, after the hook.
    with pytest.raises(RuntimeError, match="Failed to parse the ONNX"):
        mod.TensorrtBackend(custom_op_model(), engine_cache_path=path, builder_config_cb=hook)
    assert len(seen) == 3


def test_workspace_limit_through_max_workspace_size(mod, trt, monkeypatch):
    monkeypatch.delattr(trt.IBuilderConfig, "set_memory_pool_limit")
    backend = mod.TensorrtBackend(mlp_model(batch=2))
    assert backend._engine.workspace == 1073741824


@pytest.mark.parametrize(
    "kwargs, flags",
    [
        ({}, {"TF32"}),
        ({"fp16": True}, {"FP16", "TF32"}),
        ({"int8": True}, {"INT8", "TF32"}),
        ({"fp16": True, "int8": True}, {"FP16", "INT8", "TF32"}),
        ({"tf32": False}, set()),
        ({"fp16": True, "int8": True, "tf32": False}, {"FP16", "INT8"}),
        ({"fp16": 1, "int8": 0, "tf32": None}, {"FP16"}),
    ],
)
def test_precision_callback_flags(mod, trt, kwargs, flags):
    callback = mod.PrecisionBuilderConfigCallback(**kwargs)
    config = trt.Builder(mod.TRT_LOGGER).create_builder_config()
    for _ in range(2):  # a second call changes nothing more
        assert callback(None, config) is None
        assert {f.name for f in trt.BuilderFlag if config.get_flag(f)} == flags

    # The same flags reach an engine built through the backend.
    backend = mod.TensorrtBackend(mlp_model(batch=2), builder_config_cb=callback)
    assert set(backend._engine.flags) == flags


def test_precision_callback_order_and_untouched_flags(mod):
    class Recorder:
        def __init__(self):
            self.calls = []

        def set_flag(self, flag):
            self.calls.append(("set", flag.name))

        def clear_flag(self, flag):
            self.calls.append(("clear", flag.name))

    config = Recorder()
    mod.PrecisionBuilderConfigCallback(fp16=True, int8=True, tf32=False)(None, config)
    assert config.calls == [("set", "FP16"), ("set", "INT8"), ("clear", "TF32")]
    config = Recorder()
    mod.PrecisionBuilderConfigCallback(fp16=False, int8=False, tf32=True)(builder=None, config=config)
    assert config.calls == []


# --------------------------------------------------------------------------- network and profiles


def test_parse_failure_messages(mod, trt, monkeypatch):
    with pytest.raises(RuntimeError) as excinfo:
        mod.TensorrtBackend(custom_op_model())
    assert str(excinfo.value) == "Failed to parse the ONNX.\nIn node 0: No importer registered for op: Foo"

    with pytest.raises(RuntimeError) as excinfo:
        mod.TensorrtBackend(b"\x00 not protobuf \xff" * 3)
    assert str(excinfo.value).startswith("Failed to parse the ONNX.\nIn node -1: Failed to parse ONNX model")

    monkeypatch.setattr(trt.OnnxParser, "parse", lambda self, data: False)
    with pytest.raises(RuntimeError) as excinfo:
        mod.TensorrtBackend(mlp_model(batch=2))
    assert str(excinfo.value) == "Failed to parse the ONNX.\n"
    assert trt.calls["build_engine"] == 0


def test_description(mod):
    backend = mod.TensorrtBackend(mlp_model(), dynamic_shapes=dynamic_spec(mod))
    assert backend.get_inputs() == [TensorInfo(name="x", shape=(-1, 16)), TensorInfo(name="s", shape=(1, 8))]
    assert backend.get_outputs() == [TensorInfo(name="y", shape=(-1, 8)), TensorInfo(name="z", shape=(-1, 8))]
    assert all(info.dtype is None for info in backend.get_inputs() + backend.get_outputs())


def test_dynamic_shape_specification_errors(mod, trt, monkeypatch):
    shape = mod.TDynamicShape((1, 16), (8, 16), (4, 16))
    cases = [
        ({"X": shape}, "Missing names in dynamic shapes specification: {'x'}"),
        ({"x": shape, "s": mod.TDynamicShape((1, 8), (1, 8), (1, 8))},
         "Got unknown names in dynamic shapes specification: {'s'}"),
        ({"x": shape, "nope": shape}, "Got unknown names in dynamic shapes specification: {'nope'}"),
        ({"x": mod.TDynamicShape((4, 16), (2, 16), (3, 16))}, "Invalid dynamic shapes specification"),
        ({"x": mod.TDynamicShape((1, 16), (8, 16), (9, 16))}, "Invalid dynamic shapes specification"),
        ({"x": mod.TDynamicShape((1, 16), (8, 16, 1), (4, 16))}, "Invalid dynamic shapes specification"),
        ({"x": mod.TDynamicShape((1, 16), (8, 16), None)}, "Dynamic shape of input 'x' has no opt_shape"),
    ]
    set_shape_calls = []
    real_set_shape = trt.IOptimizationProfile.set_shape
    monkeypatch.setattr(
        trt.IOptimizationProfile,
        "set_shape",
        lambda self, **kw: (set_shape_calls.append(kw), real_set_shape(self, **kw)),
    )
    for spec, message in cases:
        set_shape_calls.clear()
        with pytest.raises(ValueError) as excinfo:
            mod.TensorrtBackend(mlp_model(), dynamic_shapes=spec)
        assert str(excinfo.value) == message
        if "opt_shape" in message:
            assert set_shape_calls == []
    assert trt.calls["build_engine"] == 0


def test_dynamic_dims_outside_the_network_shape_fail_the_build(mod):
    # The profile is valid by itself, but its second dimension contradicts the network's 16.
    with pytest.raises(RuntimeError, match="Cannot build engine"):
        mod.TensorrtBackend(mlp_model(), dynamic_shapes={"x": mod.TDynamicShape((1, 15), (8, 15), (4, 15))})


# --------------------------------------------------------------------------- running


def test_dynamic_shapes_within_the_profile(dynamic_backend, trt):
    model = mlp_model()
    trt.reset_calls()
    for batch, expected_updates in [(2, 1), (2, 0), (8, 1), (1, 1), (1, 0)]:
        before = trt.calls["set_binding_shape"]
        feed = mlp_feed(batch, seed=batch)
        result = dynamic_backend(feed)
        assert trt.calls["set_binding_shape"] - before == expected_updates, batch
        assert [r.shape for r in result] == [(batch, 8), (batch, 8)]
        assert_matches_onnxruntime(model, feed, result)


@pytest.mark.parametrize("x_shape", [(9, 16), (0, 16), (2, 15), (2, 16, 1)])
def test_input_shape_outside_the_profile_is_refused(dynamic_backend, trt, x_shape):
    feed = {"x": np.zeros(x_shape, np.float32), "s": np.zeros((1, 8), np.float32)}
    with pytest.raises(RuntimeError, match="^Cannot update binding shape$"):
        dynamic_backend(feed)
    assert trt.calls["execute_v2"] == 0


@pytest.mark.parametrize("name, shape", [("x", (3, 16)), ("s", (2, 8))])
def test_static_engine_refuses_other_shapes(mod, trt, name, shape):
    backend = mod.TensorrtBackend(mlp_model(batch=2))
    feed = mlp_feed(2)
    feed[name] = np.zeros(shape, np.float32)
    with pytest.raises(RuntimeError, match="^Cannot update binding shape$"):
        backend(feed)
    assert trt.calls["execute_v2"] == 0


def test_inputs_and_outputs_that_cannot_be_bound_are_refused(dynamic_backend, trt, fake_cuda):
    feed = mlp_feed(2)
    cases = [
        ({"x": feed["x"]}, None),  # missing input
        ({**feed, "extra": feed["s"]}, None),  # unknown input
        ([feed["x"]], None),  # too few inputs by position
        ({"x": feed["x"].astype(np.float64), "s": feed["s"]}, "input 'x' binding dtype must be float32, but got float64"),
        ({"x": feed["x"], "s": feed["s"].astype(np.float16)}, "input 's' binding dtype must be float32, but got float16"),
    ]
    for inputs, message in cases:
        with pytest.raises(ValueError) as excinfo:
            dynamic_backend(inputs)
        if message:
            assert str(excinfo.value) == message
    with pytest.raises(ValueError):  # too few supplied outputs
        dynamic_backend(feed, outputs=[np.zeros((2, 8), np.float32)])
    with pytest.raises(ValueError, match="Unknown input name 'y'"):
        dynamic_backend._update_shapes(input_shapes={"y": (2, 8)})
    assert trt.calls["execute_v2"] == 0


def test_int64_model_binds_int32(mod, trt):
    # TensorRT 8 turns INT64 tensors into INT32 bindings: int64 data is refused, int32 runs.
    backend = mod.TensorrtBackend(int64_model())
    data = np.arange(6, dtype=np.int64).reshape(2, 3)
    with pytest.raises(ValueError, match="binding dtype must be int32, but got int64"):
        backend(data)
    (result,) = backend(data.astype(np.int32))
    assert result.dtype == np.int32
    np.testing.assert_array_equal(result, data + 5)


def test_supplied_outputs(dynamic_backend, trt, fake_cuda):
    import torch

    model = mlp_model()
    feed = mlp_feed(3)
    expected = onnxruntime_outputs(model, feed)

    # Device buffers are written in place and come back as the caller's objects.
    device_outputs = [fake_cuda.tensor(torch.zeros(3, 8)), fake_cuda.ort_value(np.zeros((3, 8), np.float32))]
    result = dynamic_backend(feed, outputs=device_outputs)
    assert result[0] is device_outputs[0] and result[1] is device_outputs[1]
    for got, want in zip(result, expected):
        np.testing.assert_allclose(host(got), want, rtol=1e-6, atol=1e-6)

    # A mapping by name works too; numpy buffers are not filled, new arrays come back.
    host_outputs = {"z": np.zeros((3, 8), np.float32), "y": np.zeros((3, 8), np.float32)}
    result = dynamic_backend(feed, outputs=host_outputs)
    assert not host_outputs["y"].any() and not host_outputs["z"].any()
    for got, want in zip(result, expected):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)

    executed = trt.calls["execute_v2"]
    bad = [
        ([np.zeros((2, 8), np.float32), np.zeros((3, 8), np.float32)], "output binding shape must be (3, 8), but got (2, 8)"),
        ([np.zeros((3, 8), np.float32), np.zeros((3, 8, 1), np.float32)], "output binding shape must be (3, 8), but got (3, 8, 1)"),
        ([np.zeros((3, 8), np.float32), np.zeros((3, 8), np.float64)], "output binding dtype must be float32, but got float64"),
    ]
    for outputs, message in bad:
        with pytest.raises(ValueError) as excinfo:
            dynamic_backend(feed, outputs=outputs)
        assert str(excinfo.value) == message
    assert trt.calls["execute_v2"] == executed


def test_input_kinds_and_what_comes_back(dynamic_backend, fake_cuda):
    import torch

    model = mlp_model()
    feed = mlp_feed(4)
    expected = onnxruntime_outputs(model, feed)
    x, s = feed["x"], feed["s"]
    cases = [
        ("numpy", [x, s], np.ndarray),
        ("host OrtValue", [ort.OrtValue.ortvalue_from_numpy(x), ort.OrtValue.ortvalue_from_numpy(s)], ort.OrtValue),
        ("device OrtValue", [fake_cuda.ort_value(x), s], ort.OrtValue),
        ("torch cpu", [torch.from_numpy(x), torch.from_numpy(s)], torch.Tensor),
        ("torch non-contiguous", [torch.from_numpy(np.asfortranarray(x)), s], torch.Tensor),
        ("torch cuda then numpy", [fake_cuda.tensor(torch.from_numpy(x)), s], torch.Tensor),
    ]
    for label, inputs, kind in cases:
        result = dynamic_backend(inputs, unused_keyword=True)
        assert len(result) == 2, label
        for got, want in zip(result, expected):
            assert isinstance(got, kind), label
            if kind is not np.ndarray:
                assert fake_cuda.is_device_value(got), label
            np.testing.assert_allclose(host(got), want, rtol=1e-6, atol=1e-6, err_msg=label)


def test_failed_execution_is_reported(dynamic_backend, trt, monkeypatch):
    monkeypatch.setattr(trt.IExecutionContext, "execute_v2", lambda self, bindings: False)
    with pytest.raises(RuntimeError, match="^Tensorrt context execution unexpectedly failed$"):
        dynamic_backend(mlp_feed(2))
