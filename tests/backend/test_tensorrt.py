"""TensorRT backend, end to end on the stand-in ``tensorrt`` package (tests/support/stand_ins)
and the fake CUDA device: device buffers are host memory, so the stand-in engine
reads and writes the bound addresses for real.

Every test that takes the ``trt`` fixture runs twice: on the 10.x surface and
on 11.x, which lacks the FP16/INT8 builder flags, the FP16 query and the
explicit-batch flag."""

import io
import os
import re
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.files import PathLike, listing
from support import REPO_ROOT
from support.engine_doubles import RenameSwapper, flip_keeping_size_and_time, qdq_model
from support.model_zoo import _finish, mlp_model, reshape_by_input_model
from support.odd_paths import ODD_PATHS, odd_path
from support.tensorrt_stand_in import (  # noqa: F401 - fixtures
    ENTRY_FILES,
    WrappedFile,
    construct,
    is_11,
    mlp_feed,
    mod,
    onnxruntime_outputs,
    shape_values_hook,
    trt,
    workspace_hook,
)
from support.threads import run_in_threads
from morvane.utils.common import TensorInfo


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


def retrained(model: onnx.ModelProto) -> onnx.ModelProto:
    """The same graph with other weights."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    weights = model.graph.initializer[0]
    weights.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(weights) * 2, weights.name))
    return model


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
    # 11.x has no explicit-batch flag: every network is explicit batch.
    assert mod._EXPLICIT_BATCH_FLAG == (0 if is_11(trt) else 1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH))
    assert mod.TRT_LOGGER.min_severity == trt.Logger.WARNING
    shape = mod.TDynamicShape((1, 2), (8, 2), (4, 2))
    assert (shape.min_shape, shape.max_shape, shape.opt_shape) == ((1, 2), (8, 2), (4, 2))


def test_importing_without_tensorrt_fails():
    # Outside the fixture the real package is absent; so are the backend and the platform query.
    with pytest.raises(ImportError):
        import morvane.backend.tensorrt  # noqa: F401
    with pytest.raises(ImportError):
        import morvane.utils.tensorrt  # noqa: F401


def test_platform_info(trt):
    from morvane.utils.tensorrt import get_platform_info

    info = get_platform_info()
    assert info.version == trt.__version__
    # The query is gone from 11.x, and with it any FP16 builder flag.
    assert info.has_fast_fp16 is (not is_11(trt))
    assert info.has_fp16_flag is (not is_11(trt))


def test_no_name_removed_from_tensorrt_is_used():
    removed = [
        "build_engine", "num_bindings", "get_binding_index", "get_binding_name", "binding_is_input",
        "get_binding_shape", "get_binding_dtype", "get_profile_shape", "set_binding_shape",
        "max_workspace_size", "int8_calibrator", "all_binding_shapes_specified",
    ]
    package = REPO_ROOT / "morvane"
    found = [
        f"{path.relative_to(package)}: {name}"
        for path in package.rglob("*.py")
        for name in removed
        if re.search(rf"\b{name}\b", path.read_text(encoding="utf-8"))
    ]
    assert found == []


@pytest.mark.parametrize("with_cache", [False, True], ids=["no_cache", "cache"])
@pytest.mark.parametrize("kind, error, text", ODD_PATHS)
def test_what_is_no_model_file_is_refused_before_the_parser(mod, trt, tmp_path, kind, error, text, with_cache):
    engine_path = tmp_path / "engine" / "model.engine" if with_cache else None
    with odd_path(kind, tmp_path) as path:
        with pytest.raises(error) as caught:
            mod.TensorrtBackend(path, dynamic_shapes=dynamic_spec(mod), engine_cache_path=engine_path)
    assert text in str(caught.value) and path in str(caught.value)
    assert trt.calls["parse"] == trt.calls["parse_from_file"] == 0
    assert not (tmp_path / "engine").exists()


# --------------------------------------------------------------------------- build and cache


@pytest.mark.parametrize("source", ["proto", "bytes", "path", "symlink"])
def test_build_without_cache_and_run(mod, trt, tmp_path, source):
    model = mlp_model(batch=3)
    given = {"proto": model, "bytes": model.SerializeToString(), "path": tmp_path / "m.onnx",
             "symlink": tmp_path / "link.onnx"}[source]
    if source in ("path", "symlink"):
        onnx.save(model, str(tmp_path / "m.onnx"))
    if source == "symlink":
        given.symlink_to("m.onnx")

    backend = mod.TensorrtBackend(given)

    assert trt.calls["build_serialized_network"] == 1
    assert trt.calls["parse" if source in ("proto", "bytes") else "parse_from_file"] == 1
    assert sorted(tmp_path.iterdir()) == sorted({"path": [given], "symlink": [given, tmp_path / "m.onnx"]}.get(source, []))
    feed = mlp_feed(3)
    result = backend(feed)
    assert all(isinstance(r, np.ndarray) for r in result)
    assert_matches_onnxruntime(model, feed, result)


@pytest.mark.parametrize("source", ["proto", "bytes", "path"])
@pytest.mark.parametrize("as_path", [str, Path, PathLike], ids=["str", "Path", "PathLike"])
def test_engine_cache_built_into_a_missing_directory_then_loaded(mod, trt, tmp_path, as_path, source):
    model = mlp_model(batch=2)
    given = {"proto": model, "bytes": model.SerializeToString(), "path": str(tmp_path / "m.onnx")}[source]
    if source == "path":
        onnx.save(model, given)
    directory = tmp_path / "cache" / "missing"
    path = directory / "model.engine"

    first, warned = construct(mod, given, as_path(path))
    assert warned == []
    assert listing(directory) == ENTRY_FILES  # no scratch left
    # The file stays the raw engine, as TensorRT and peers read it.
    assert trt.Runtime(trt.Logger()).deserialize_cuda_engine(path.read_bytes()) is not None
    assert trt.calls["build_serialized_network"] == 1

    trt.reset_calls()
    second, warned = construct(mod, given, as_path(path))
    assert warned == []
    assert trt.calls["build_serialized_network"] == 0
    assert trt.calls["deserialize_cuda_engine"] == 1
    feed = mlp_feed(2)
    assert_matches_onnxruntime(model, feed, second(feed))


def _other_release(trt, mod, monkeypatch):
    monkeypatch.setattr(trt, "__version__", "9.9.9")
    monkeypatch.setattr(mod, "_TENSORRT_VERSION", "9.9.9")


# Each case: (settings of the first build, settings of the second). Everything a
# second construction differs in must make the entry a miss.
STALE_CASES = {
    "other model": (dict(model=int64_model()), dict()),
    "new weights": (dict(model=retrained(mlp_model())), dict()),
    "tf32 cleared": (dict(), dict(cb="tf32 off")),
    "fp16 flag": (dict(), dict(cb="fp16")),
    "int8 flag": (dict(), dict(cb="int8")),
    "wider range": (dict(high=4), dict(high=8)),
    "other opt": (dict(opt=2), dict(opt=4)),
    "workspace": (dict(cb="small workspace"), dict()),
    "other release": (dict(release="other"), dict()),
}


def _settings(mod, trt, monkeypatch, model=None, cb=None, high=8, opt=4, release=None):
    callbacks = {
        None: None,
        "tf32 off": mod.PrecisionBuilderConfigCallback(tf32=False),
        "fp16": mod.PrecisionBuilderConfigCallback(fp16=True),
        "int8": mod.PrecisionBuilderConfigCallback(int8=True),
        "small workspace": workspace_hook(trt, 1 << 20),
    }
    if release == "other":
        _other_release(trt, mod, monkeypatch)
    if model is None:
        model = mlp_model()
    dynamic = None
    if any(dim.dim_param for dim in model.graph.input[0].type.tensor_type.shape.dim):
        dynamic = dynamic_spec(mod, opt=opt, high=high)
    return model, dict(dynamic_shapes=dynamic, builder_config_cb=callbacks[cb])


@pytest.mark.parametrize("case", list(STALE_CASES))
def test_stale_engine_is_rebuilt_with_one_warning(mod, trt, tmp_path, monkeypatch, case):
    first, second = STALE_CASES[case]
    path = tmp_path / "model.engine"
    with monkeypatch.context() as first_patch:
        model, kwargs = _settings(mod, trt, first_patch, **first)
        construct(mod, model, path, **kwargs)
    model, kwargs = _settings(mod, trt, monkeypatch, **second)
    trt.reset_calls()

    if case == "fp16 flag" and is_11(trt):
        # No FP16 flag: refused before anything is built, the entry stays as it was.
        before = {name: (tmp_path / name).read_bytes() for name in ENTRY_FILES}
        with pytest.raises(ValueError, match="has no FP16 builder flag"):
            construct(mod, model, path, **kwargs)
        assert {name: (tmp_path / name).read_bytes() for name in ENTRY_FILES} == before
        return
    backend, warned = construct(mod, model, path, **kwargs)
    if case == "int8 flag" and is_11(trt):
        # 11.x has no INT8 flag: nothing differs, the engine is the same one.
        assert warned == [] and trt.calls["build_serialized_network"] == 0
    else:
        assert len(warned) == 1 and "built from another model or with other settings" in warned[0]
        assert trt.calls["build_serialized_network"] == 1
    assert listing(tmp_path) == ENTRY_FILES

    trt.reset_calls()
    again, warned = construct(mod, model, path, **kwargs)  # now a plain cache hit
    assert warned == [] and trt.calls["build_serialized_network"] == 0
    feed = mlp_feed(3)
    assert_matches_onnxruntime(model, feed, again(feed))


def _garble_same_size_and_time(path: Path):
    stat = path.stat()
    path.write_bytes(bytes(reversed(path.read_bytes())))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


BROKEN_CASES = {
    # What breaks the entry, and the reason the warning gives.
    "altered": (lambda p: p.write_bytes(b"X" + p.read_bytes()[1:]), "was changed after it was built"),
    "truncated": (lambda p: p.write_bytes(p.read_bytes()[:100]), "was changed after it was built"),
    "engine removed": (lambda p: p.unlink(), "was changed after it was built"),
    "undeserialisable": (_garble_same_size_and_time, "was changed after it was built"),
    "unreadable record": (lambda p: p.with_name("model.engine.record").write_text("{"), "has an unreadable record"),
    "no record": (lambda p: p.with_name("model.engine.record").unlink(), "holds files but no record"),
}


@pytest.mark.parametrize("case", list(BROKEN_CASES))
def test_broken_engine_is_rebuilt_with_one_warning(mod, trt, tmp_path, case):
    damage, reason = BROKEN_CASES[case]
    path = tmp_path / "model.engine"
    model = mlp_model(batch=2)
    construct(mod, model, path)
    damage(path)
    trt.reset_calls()

    backend, warned = construct(mod, model, path)
    assert len(warned) == 1 and reason in warned[0], warned
    assert trt.calls["build_serialized_network"] == 1
    assert listing(tmp_path) == ENTRY_FILES
    trt.reset_calls()
    again, warned = construct(mod, model, path)
    assert warned == [] and trt.calls["build_serialized_network"] == 0
    feed = mlp_feed(2)
    assert_matches_onnxruntime(model, feed, again(feed))


class _DiskFullFile(WrappedFile):
    """Binary file whose write stores half the data, then fails like a full disk."""

    def write(self, data):
        data = bytes(data)
        self._file.write(data[: len(data) // 2])
        self._file.flush()
        raise OSError(28, "No space left on device")


def test_interrupted_engine_write_keeps_the_old_entry(mod, trt, tmp_path, monkeypatch):
    path = tmp_path / "model.engine"
    model = mlp_model(batch=2)
    construct(mod, model, path)
    before = path.read_bytes()
    real_open = io.open

    def disk_full_open(file, mode="r", *args, **kwargs):
        opened = real_open(file, mode, *args, **kwargs)
        return _DiskFullFile(opened) if mode == "wb" else opened

    with monkeypatch.context() as patch:
        patch.setattr(io, "open", disk_full_open)
        with pytest.warns(RuntimeWarning), pytest.raises(OSError, match="No space left"):
            mod.TensorrtBackend(model, engine_cache_path=path, builder_config_cb=workspace_hook(trt, 1 << 20))

    assert listing(tmp_path) == ENTRY_FILES
    assert path.read_bytes() == before
    trt.reset_calls()
    _, warned = construct(mod, model, path)  # the old entry still serves its own settings
    assert warned == [] and trt.calls["build_serialized_network"] == 0


def test_failed_build_writes_no_file(mod, trt, tmp_path):
    # A dynamic model without dynamic shapes given: no profile, TensorRT cannot build.
    path = tmp_path / "model.engine"
    for spec in (None, {}):
        with pytest.raises(RuntimeError, match="^Cannot build engine$"):
            mod.TensorrtBackend(mlp_model(), dynamic_shapes=spec, engine_cache_path=path)
    assert listing(tmp_path) == []  # not even the lock file


def test_engine_whose_io_tensors_leave_a_slot_empty_is_refused(mod, trt, tmp_path):
    # "x" is both a graph input and a graph output: two network tensors, one
    # I/O tensor name, so one slot of the network could never get a buffer.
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
    with pytest.raises(ValueError, match="would not map one to one"):
        mod.TensorrtBackend(_finish(graph), engine_cache_path=path)
    assert not path.exists()
    assert trt.calls["build_serialized_network"] == 0


def test_concurrent_builders_in_threads_build_once(mod, trt, tmp_path):
    path = tmp_path / "cache" / "model.engine"
    model = mlp_model(batch=2)
    results = []

    def construct_and_run():
        backend = mod.TensorrtBackend(model, engine_cache_path=path)
        results.append(backend(mlp_feed(2)))

    run_in_threads(construct_and_run, [()] * 4)
    assert trt.calls["build_serialized_network"] == 1
    for result in results:
        assert_matches_onnxruntime(model, mlp_feed(2), result)
    assert listing(path.parent) == ENTRY_FILES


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


# Flags set on a fresh configuration, on 10.x and on 11.x (no FP16, no INT8 flag).
PRECISION_CASES = [
    ({}, {"TF32"}, {"TF32"}),
    ({"int8": True}, {"INT8", "TF32"}, {"TF32"}),
    ({"tf32": False}, set(), set()),
    ({"int8": True, "tf32": False}, {"INT8"}, set()),
    ({"fp16": True}, {"FP16", "TF32"}, None),
    ({"fp16": True, "int8": True, "tf32": False}, {"FP16", "INT8"}, None),
    ({"fp16": 1, "int8": 0, "tf32": None}, {"FP16"}, None),
    ({"fp16": 0, "int8": None, "tf32": 1}, {"TF32"}, {"TF32"}),
]


@pytest.mark.parametrize("kwargs, flags_10, flags_11", PRECISION_CASES)
def test_precision_callback_flags(mod, trt, kwargs, flags_10, flags_11):
    flags = flags_11 if is_11(trt) else flags_10
    callback = mod.PrecisionBuilderConfigCallback(**kwargs)
    config = trt.Builder(mod.TRT_LOGGER).create_builder_config()
    if flags is None:
        # FP16 by builder flag is gone: the model itself must be in FP16.
        with pytest.raises(ValueError, match=r"TensorRT 11\.4\.0\.106 has no FP16 builder flag.*already be in FP16"):
            callback(None, config)
        with pytest.raises(ValueError, match="FP16"):
            mod.TensorrtBackend(mlp_model(batch=2), builder_config_cb=callback)
        assert trt.calls["build_serialized_network"] == 0
        return
    for _ in range(2):  # a second call changes nothing more
        assert callback(None, config) is None
        assert {f.name for f in trt.BuilderFlag if config.get_flag(f)} == flags

    # The same flags reach an engine built through the backend.
    backend = mod.TensorrtBackend(mlp_model(batch=2), builder_config_cb=callback)
    assert set(backend._engine.flags) == flags


def test_precision_callback_order_and_untouched_flags(mod, trt):
    class Recorder:
        def __init__(self):
            self.calls = []

        def set_flag(self, flag):
            self.calls.append(("set", flag.name))

        def clear_flag(self, flag):
            self.calls.append(("clear", flag.name))

    config = Recorder()
    mod.PrecisionBuilderConfigCallback(fp16=not is_11(trt), int8=True, tf32=False)(None, config)
    if is_11(trt):
        assert config.calls == [("clear", "TF32")]
    else:
        assert config.calls == [("set", "FP16"), ("set", "INT8"), ("clear", "TF32")]
    config = Recorder()
    mod.PrecisionBuilderConfigCallback(fp16=False, int8=False, tf32=True)(builder=None, config=config)
    assert config.calls == []


def test_int8_for_a_qdq_model_builds_and_runs(mod, trt):
    from morvane.utils.onnx import has_fake_quantization_pattern

    model = qdq_model()
    callback = mod.PrecisionBuilderConfigCallback(int8=has_fake_quantization_pattern(model))
    backend = mod.TensorrtBackend(model, builder_config_cb=callback)
    assert ("INT8" in backend._engine.flags) is not is_11(trt)
    feed = {"x": np.array([[-1.0, 0.3, 1.2, 70.0]], np.float32)}
    assert_matches_onnxruntime(model, feed, backend(feed))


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
    assert trt.calls["build_serialized_network"] == 0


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
        if message == "Invalid dynamic shapes specification":
            # TensorRT refused the shapes in set_shape: its reason is the cause.
            cause = excinfo.value.__cause__
            assert isinstance(cause, RuntimeError) and "is inconsistent with other shapes" in str(cause)
    assert trt.calls["build_serialized_network"] == 0


def test_valid_profile_that_tensorrt_finds_invalid(mod, trt, monkeypatch):
    # Shapes set without complaint, yet the profile fails TensorRT's own check.
    monkeypatch.setattr(trt.IOptimizationProfile, "__bool__", lambda self: False)
    with pytest.raises(ValueError, match="^Invalid dynamic shapes specification$") as excinfo:
        mod.TensorrtBackend(mlp_model(), dynamic_shapes=dynamic_spec(mod))
    assert excinfo.value.__cause__ is None


def nonzero_model() -> onnx.ModelProto:
    """x [b, 3] -> (indices of x's non-zero elements [2, n], relu(x) [b, 3])."""
    graph = helper.make_graph(
        [helper.make_node("NonZero", ["x"], ["i"]), helper.make_node("Relu", ["x"], ["y"])],
        "nonzero",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("i", TensorProto.INT64, [2, "n"]),
         helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])],
    )
    return _finish(graph)


def test_value_dependent_output_shape_is_refused_before_the_run(mod, trt, fake_cuda):
    backend = mod.TensorrtBackend(nonzero_model())
    assert backend.get_outputs()[0] == TensorInfo(name="i", shape=(2, -1))
    x = np.array([[0, 1, 0], [2, 0, 3]], np.float32)
    supplied = [np.zeros((2, 3), np.int64), np.zeros((2, 3), np.float32)]
    for outputs in (None, supplied):
        with pytest.raises(RuntimeError) as excinfo:
            backend({"x": x}, outputs)
        assert str(excinfo.value).startswith("The shape of output 'i' is not known from the input shapes: (2, -1)")
    assert trt.calls["execute_v2"] == 0


def test_dynamic_dims_outside_the_network_shape_fail_the_build(mod):
    # The profile is valid by itself, but its second dimension contradicts the network's 16.
    with pytest.raises(RuntimeError, match="Cannot build engine"):
        mod.TensorrtBackend(mlp_model(), dynamic_shapes={"x": mod.TDynamicShape((1, 15), (8, 15), (4, 15))})


# --------------------------------------------------------------------------- running


def test_dynamic_shapes_within_the_profile(dynamic_backend, trt):
    model = mlp_model()
    trt.reset_calls()
    for batch, expected_updates in [(2, 1), (2, 0), (8, 1), (1, 1), (1, 0)]:
        before = trt.calls["set_input_shape"]
        feed = mlp_feed(batch, seed=batch)
        result = dynamic_backend(feed)
        assert trt.calls["set_input_shape"] - before == expected_updates, batch
        assert [r.shape for r in result] == [(batch, 8), (batch, 8)]
        assert_matches_onnxruntime(model, feed, result)


@pytest.mark.parametrize("x_shape", [(9, 16), (0, 16), (2, 15), (2, 16, 1)])
def test_input_shape_outside_the_profile_is_refused(dynamic_backend, trt, x_shape):
    feed = {"x": np.zeros(x_shape, np.float32), "s": np.zeros((1, 8), np.float32)}
    with pytest.raises(RuntimeError) as excinfo:
        dynamic_backend(feed)
    assert str(excinfo.value) == (
        f"Cannot update binding shape of input 'x' to {x_shape}: "
        "the engine takes shapes from (1, 16) to (8, 16) (its optimization profile)"
    )
    assert trt.calls["execute_v2"] == 0
    # The refusal leaves the context usable.
    assert_matches_onnxruntime(mlp_model(), mlp_feed(3), dynamic_backend(mlp_feed(3)))


@pytest.mark.parametrize("name, shape, engine_shape", [("x", (3, 16), (2, 16)), ("s", (2, 8), (1, 8))])
def test_static_engine_refuses_other_shapes(mod, trt, name, shape, engine_shape):
    backend = mod.TensorrtBackend(mlp_model(batch=2))
    feed = mlp_feed(2)
    feed[name] = np.zeros(shape, np.float32)
    with pytest.raises(RuntimeError) as excinfo:
        backend(feed)
    assert str(excinfo.value) == (
        f"Cannot update binding shape of input {name!r} to {shape}: the engine takes the shape {engine_shape} only"
    )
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


def test_int64_model_binds_int64(mod, trt):
    # INT64 is an engine I/O type since 9.x: int64 data runs, int32 is refused.
    backend = mod.TensorrtBackend(int64_model())
    data = np.arange(6, dtype=np.int64).reshape(2, 3)
    with pytest.raises(ValueError, match="binding dtype must be int64, but got int32"):
        backend(data.astype(np.int32))
    (result,) = backend(data)
    assert result.dtype == np.int64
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


def test_concurrent_callers_each_get_their_own_results(dynamic_backend, trt):
    # Threads with different batch sizes on one backend: a shared execution
    # context would mix their shapes (the stand-in also refuses two threads
    # in one context at once).
    model = mlp_model()
    batches = [1, 2, 3, 5, 8, 4]
    feeds = {b: [mlp_feed(b, seed=10 * b + k) for k in range(3)] for b in batches}
    expected = {b: [onnxruntime_outputs(model, f) for f in fs] for b, fs in feeds.items()}
    failures = []

    def call(batch):
        for i in range(120):
            # Two batch sizes per thread, so shapes change under the others.
            size = batch if i % 2 else batches[(batches.index(batch) + 1) % len(batches)]
            k = i % 3
            result = dynamic_backend(feeds[size][k])
            for got, want in zip(result, expected[size][k]):
                if got.shape != want.shape or not np.allclose(got, want, rtol=1e-6, atol=1e-6):
                    failures.append((batch, i))

    run_in_threads(call, [(b,) for b in batches])
    assert failures == []
    assert trt.calls["execute_v2"] == 120 * len(batches)


# --------------------------------------------------------------------------- content checks and model versions


def _shifted(model: onnx.ModelProto, shift: float) -> onnx.ModelProto:
    model = onnx.ModelProto.FromString(model.SerializeToString())
    weights = model.graph.initializer[0]
    weights.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(weights) + np.float32(shift), weights.name))
    return model


def test_engine_whose_weights_changed_with_size_and_time_kept_is_rebuilt(mod, trt, tmp_path):
    path = tmp_path / "model.engine"
    model = mlp_model(batch=2)
    construct(mod, model, path)
    weights = model.graph.initializer[0].raw_data
    flip_keeping_size_and_time(path, path.read_bytes().index(weights) + 5)
    trt.reset_calls()

    backend, warned = construct(mod, model, path)
    assert len(warned) == 1 and "was changed after it was built" in warned[0], warned
    assert trt.calls["build_serialized_network"] == 1
    feed = mlp_feed(2)
    assert_matches_onnxruntime(model, feed, backend(feed))


def test_model_file_replaced_while_the_engine_is_built_gives_an_entry_of_one_version(mod, trt, tmp_path):
    import json
    import time

    from morvane.utils.cache_keys import model_md5

    deploy = tmp_path / "deploy"
    deploy.mkdir()
    path = deploy / "model.onnx"
    feed = mlp_feed(2)
    deadline = time.monotonic() + 3
    rounds = 0
    while rounds < 10 or (rounds < 60 and time.monotonic() < deadline):
        versions = [_shifted(mlp_model(batch=2), rounds + shift) for shift in (0.5, 1.0)]
        by_digest = {}
        for version in versions:
            onnx.save(version, str(path))
            by_digest[model_md5(str(path))] = version
        engine_path = tmp_path / f"cache-{rounds}" / "model.engine"
        with RenameSwapper(deploy, [{"model.onnx": v.SerializeToString()} for v in versions], 0.0005):
            backend, _ = construct(mod, path, engine_path)
        key = json.loads(engine_path.with_name("model.engine.record").read_text())["key"]["model_md5"]
        assert key in by_digest
        # The backend and the entry compute the version the entry's key names.
        assert_matches_onnxruntime(by_digest[key], feed, backend(feed))
        onnx.save(by_digest[key], str(path))
        trt.reset_calls()
        again, warned = construct(mod, path, engine_path)
        assert warned == [] and trt.calls["build_serialized_network"] == 0
        assert_matches_onnxruntime(by_digest[key], feed, again(feed))
        rounds += 1


def test_empty_constant_outputs_keep_shape_and_dtype(mod, fake_cuda):
    # Buffers without elements have no address; the engine still gets one.
    from support.model_zoo import EMPTY_CONSTANT_OUTPUTS, empty_constants_model

    backend = mod.TensorrtBackend(empty_constants_model())
    x = np.ones((2, 3), np.float32)
    outputs = backend({"x": x})
    np.testing.assert_array_equal(outputs[0], x)
    assert [(o.shape, o.dtype) for o in outputs[1:]] == [(s, np.dtype(d)) for s, d in EMPTY_CONSTANT_OUTPUTS]
    supplied = [fake_cuda.ort_value(np.zeros(s, d)) for s, d in [((2, 3), np.float32)] + EMPTY_CONSTANT_OUTPUTS]
    result = backend({"x": fake_cuda.ort_value(x)}, outputs=supplied)
    assert all(got is want for got, want in zip(result, supplied))
    np.testing.assert_array_equal(host(result[0]), x)


# --------------------------------------------------------------------------- tensors in host memory


@pytest.fixture
def reshape_backend(mod, trt):
    """"dims" (an input) and "shape" (an output) are shape tensors: the engine keeps them on the host."""
    hook = shape_values_hook(trt, {"dims": ((1, 1), (2, 3), (6, 6))})
    return mod.TensorrtBackend(reshape_by_input_model(), builder_config_cb=hook)


def _recorded_bindings(trt, monkeypatch) -> list:
    recorded = []
    real_execute = trt.IExecutionContext.execute_v2

    def execute(self, bindings):
        recorded.append(list(bindings))
        return real_execute(self, bindings)

    monkeypatch.setattr(trt.IExecutionContext, "execute_v2", execute)
    return recorded


def test_host_tensors_are_bound_in_host_memory(reshape_backend, trt, fake_cuda, monkeypatch):
    import torch

    x = np.arange(6, dtype=np.float32)
    # The host input comes first: the outputs take its kind, and live where that kind does.
    cases = [
        ("numpy", lambda a: a, np.ndarray),
        ("numpy strided", lambda a: np.repeat(a, 2)[::2], np.ndarray),
        ("numpy big-endian", lambda a: a.astype(a.dtype.newbyteorder(">")), np.ndarray),
        ("host OrtValue", ort.OrtValue.ortvalue_from_numpy, ort.OrtValue),
        ("device OrtValue", fake_cuda.ort_value, ort.OrtValue),
        ("torch cpu", torch.from_numpy, torch.Tensor),
        ("torch cpu strided", lambda a: torch.from_numpy(np.repeat(a, 2))[::2], torch.Tensor),
        ("torch cuda", lambda a: fake_cuda.tensor(torch.from_numpy(a)), torch.Tensor),
    ]
    for label, make, kind in cases:
        # Other values of one shape give other output shapes.
        for dims in ([2, 3], [3, 2], [1, 6]):
            y, shape = reshape_backend([make(np.array(dims, np.int64)), make(x)])
            for got in (y, shape):
                assert isinstance(got, kind), label
                assert fake_cuda.is_device_value(got) is (kind is not np.ndarray), label
            np.testing.assert_array_equal(host(y), x.reshape(dims), err_msg=label)
            np.testing.assert_array_equal(host(shape), dims, err_msg=label)

    # A dense host value is bound in its own memory, not a copy.
    recorded = _recorded_bindings(trt, monkeypatch)
    dims, dims_tensor = np.array([3, 2], np.int64), torch.tensor([2, 3])
    reshape_backend([dims, x])
    reshape_backend([dims_tensor, x])
    assert [bindings[0] for bindings in recorded] == [dims.ctypes.data, dims_tensor.data_ptr()]


def test_supplied_outputs_of_host_tensors(reshape_backend, fake_cuda):
    dims, x = np.array([3, 2], np.int64), np.arange(6, dtype=np.float32)
    # Device buffers are written in place, the host tensor's too.
    supplied = [fake_cuda.ort_value(np.zeros((3, 2), np.float32)), fake_cuda.ort_value(np.zeros(2, np.int64))]
    result = reshape_backend([dims, x], outputs=supplied)
    assert result[0] is supplied[0] and result[1] is supplied[1]
    np.testing.assert_array_equal(host(result[0]), x.reshape(3, 2))
    np.testing.assert_array_equal(host(result[1]), dims)
    # Numpy buffers are not filled; new arrays come back.
    supplied = [np.zeros((3, 2), np.float32), np.zeros(2, np.int64)]
    result = reshape_backend([dims, x], outputs=supplied)
    assert not any(buffer.any() for buffer in supplied)
    np.testing.assert_array_equal(result[1], dims)
    with pytest.raises(ValueError, match=r"^output binding shape must be \(3, 2\), but got \(2, 3\)$"):
        reshape_backend([dims, x], outputs=[np.zeros((2, 3), np.float32), np.zeros(2, np.int64)])
    with pytest.raises(ValueError, match="^input 'dims' binding dtype must be int64, but got int32$"):
        reshape_backend([dims.astype(np.int32), x])


def test_host_inputs_of_concurrent_callers(reshape_backend):
    # Each thread's context reads its own values, and sizes its own outputs by them.
    x = np.arange(6, dtype=np.float32)
    shapes = [[2, 3], [3, 2], [1, 6], [6, 1]]

    def call(index):
        for i in range(30):
            dims = shapes[(index + i) % len(shapes)]
            y, shape = reshape_backend([np.array(dims, np.int64), x])
            np.testing.assert_array_equal(y, x.reshape(dims))
            np.testing.assert_array_equal(shape, dims)

    run_in_threads(call, [(index,) for index in range(len(shapes))])
