"""Builders per backend type: the backend each constructs and the keywords it
adds, the TensorRT salts, engine file and precision callback on the TensorRT
stand-in, and the automatic builders' order, fallbacks and final error."""

import logging
import os
from types import SimpleNamespace

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from support import engine_doubles as doubles
import morvane.backend.engine_assembly as assembly  # noqa: E402  (after the doubles)
from morvane.utils.cache_root import cache_root


@pytest.fixture
def optimizers(monkeypatch):
    factory = doubles.RecordingOptimizerFactory()
    monkeypatch.setattr(assembly, "OptimizerFactory", factory)
    return factory


def build(builder, model=None, **kwargs):
    model = doubles.tiny_model() if model is None else model
    return builder(model=model, model_type=None, input_example=None, **kwargs)


def only_cache_dir():
    (cache_dir,) = cache_root().iterdir()
    return cache_dir


def feed():
    return {"x": np.random.default_rng(5).standard_normal((2, 4)).astype(np.float32)}


def provider_here(monkeypatch, provider):
    """ONNX Runtime lists ``provider`` as available (for a test whose backend is a recording double)."""
    available = ort.get_available_providers()
    monkeypatch.setattr(ort, "get_available_providers", lambda: [provider, *available])


# --------------------------------------------------------------------------- engines of this machine


@pytest.mark.parametrize("name, backend_class", [("OrtCpuBackendBuilder", "OrtCpuBackend"),
                                                 ("OrtCudaBackendBuilder", "OrtCudaBackend")])
def test_ort_cpu_and_cuda_builders_take_no_cache_dir(optimizers, monkeypatch, name, backend_class):
    recorder = doubles.RecordingBackend()
    monkeypatch.setattr(assembly, backend_class, recorder)
    provider_here(monkeypatch, getattr(assembly, name).PROVIDER)
    build(getattr(assembly, name)(), provider_options={"a": "b"})
    cache_dir = only_cache_dir()
    (call,) = recorder.calls
    assert doubles.entry_dir(call.pop("model")) == cache_dir and call == {"provider_options": {"a": "b"}}
    assert sorted(p.name for p in cache_dir.iterdir()) == [".model.onnx.lock", "model.onnx", "model.onnx.record"]


def test_openvino_builder_runs_and_keeps_its_ir_in_the_cache_dir(optimizers):
    model = doubles.tiny_model()
    backend = build(assembly.OpenvinoBackendBuilder(), model, cpu_threads_num=1)
    cache_dir = only_cache_dir()
    assert cache_dir.name.startswith("OPENVINO-")
    assert {"model.xml", "model.bin"} <= {p.name for p in cache_dir.iterdir()}
    np.testing.assert_allclose(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0], atol=1e-5)


@pytest.mark.parametrize("name, backend_class", [("OrtOpenvinoBackendBuilder", "OrtOpenvinoBackend"),
                                                 ("OpenvinoBackendBuilder", "OpenvinoBackend")])
def test_openvino_builders_pass_the_cache_dir(optimizers, monkeypatch, name, backend_class):
    recorder = doubles.RecordingBackend()
    monkeypatch.setattr(assembly, backend_class, recorder)
    provider_here(monkeypatch, "OpenVINOExecutionProvider")
    build(getattr(assembly, name)(), cpu_threads_num=2)
    cache_dir = only_cache_dir()
    (call,) = recorder.calls
    assert doubles.entry_dir(call.pop("model")) == cache_dir
    # The OpenVINO backend runs the inputs itself while it builds its IR.
    trial = call.pop("input_example", None)
    assert trial is None or sorted(trial) == ["x"]
    assert call == {"model_cache_dir": cache_dir, "cpu_threads_num": 2}
    with pytest.raises(TypeError, match="model_cache_dir"):
        build(getattr(assembly, name)(), model_cache_dir="elsewhere")


def test_openvino_release_is_part_of_the_openvino_entry_key(optimizers, monkeypatch):
    model = doubles.tiny_model()
    build(assembly.OpenvinoBackendBuilder(), model)
    monkeypatch.setattr(assembly.openvino, "get_version", lambda: "0.0.1-other")
    with pytest.warns(RuntimeWarning, match="other settings"):
        build(assembly.OpenvinoBackendBuilder(), model)
    assert len(optimizers.runs) == 2


def test_openvino_builder_refuses_unknown_options(optimizers):
    with pytest.raises(ValueError, match="Got unknown kwargs"):
        build(assembly.OpenvinoBackendBuilder(), no_such_option=1)


_TENSORRT_GROUPS = {
    "OrtTensorrtBackendBuilder": "ORT_TENSORRT",
    "OrtTensorrtFp16BackendBuilder": "ORT_TENSORRT_FP16",
    "_AutoOrtTensorrtBackendBuilder": "ORT_TENSORRT_FP16",
    "TensorrtBackendBuilder": "TENSORRT",
    "TensorrtFp16BackendBuilder": "TENSORRT_FP16",
}


def test_every_builder_name_is_its_own_class_or_the_stub_itself():
    assert set(assembly.__all__) <= set(dir(assembly))
    for name in [*assembly.__all__, *_TENSORRT_GROUPS]:
        builder_class = getattr(assembly, name)
        if name in _TENSORRT_GROUPS:  # TensorRT cannot be imported here
            assert builder_class is assembly.StubBackendBuilder
        else:
            assert builder_class.__name__ == name


@pytest.mark.parametrize("name", sorted(_TENSORRT_GROUPS))
def test_tensorrt_groups_without_tensorrt_are_the_stub_with_the_import_error_logged(name, caplog):
    backend_type = assembly.BackendType[_TENSORRT_GROUPS[name]]
    reason = assembly.unavailable_reason(backend_type)
    assert isinstance(reason, ImportError) and reason.name == "tensorrt"
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")
    builder = assembly.usable_builder(getattr(assembly, name), backend_type)
    assert type(builder) is assembly.StubBackendBuilder
    logged_name = name.lstrip("_").replace("AutoOrtTensorrtBackendBuilder", "OrtTensorrtFp16BackendBuilder")
    assert [r.getMessage() for r in caplog.records] == [f"{logged_name} cannot be used here: ModuleNotFoundError: {reason}"]
    assert "No module named 'tensorrt'" in caplog.records[0].getMessage()
    # Made by hand, it is the stub, which refuses before any work.
    with pytest.raises(RuntimeError, match="^StubBackendBuilder cannot be used as real builder$"):
        build(getattr(assembly, name)())
    assert isinstance(assembly.AutoGpuBackendBuilder.BUILDERS[0], assembly.StubBackendBuilder)


# --------------------------------------------------------------------------- TensorRT on the stand-in


@pytest.fixture
def stand_in(fake_cuda, monkeypatch):
    """engine_assembly imported against the TensorRT stand-in, with the recording optimizer."""
    module, _, trt, saved = doubles.import_with_tensorrt_stand_in()
    factory = doubles.RecordingOptimizerFactory()
    monkeypatch.setattr(module, "OptimizerFactory", factory)
    provider_here(monkeypatch, "TensorrtExecutionProvider")  # a machine with TensorRT
    trt.reset_calls()
    try:
        yield module, trt
    finally:
        doubles.restore_engine_modules(saved)


def _platform(version):
    from morvane.utils.tensorrt import PlatformInfo

    return PlatformInfo(version=version, has_fast_fp16=True)


def _spy_tensorrt_backend(module, monkeypatch):
    """Records TensorrtBackend's keywords and applies the callback to a fresh config."""
    import tensorrt as trt

    real = module.TensorrtBackend
    seen = []

    def spy(model, **kwargs):
        config = trt.Builder(trt.Logger()).create_builder_config()
        kwargs["builder_config_cb"](None, config)
        seen.append({"model": model, "engine_cache_path": kwargs["engine_cache_path"],
                     "fp16": config.get_flag(trt.BuilderFlag.FP16), "int8": config.get_flag(trt.BuilderFlag.INT8),
                     "tf32": config.get_flag(trt.BuilderFlag.TF32)})
        return real(model, **kwargs)

    monkeypatch.setattr(module, "TensorrtBackend", spy)
    return seen


@pytest.mark.parametrize("name, prefix, fp16", [("TensorrtBackendBuilder", "TENSORRT", False),
                                               ("TensorrtFp16BackendBuilder", "TENSORRT_FP16", True)])
@pytest.mark.parametrize("qdq", [False, True], ids=["float", "qdq"])
def test_tensorrt_builders_engine_file_and_precision(stand_in, monkeypatch, name, prefix, fp16, qdq):
    module, trt = stand_in
    seen = _spy_tensorrt_backend(module, monkeypatch)
    model = doubles.qdq_model() if qdq else doubles.tiny_model()
    example = {"x": np.linspace(-1, 1, 4 if qdq else 8, dtype=np.float32).reshape(1 if qdq else 2, 4)}

    backend = build(getattr(module, name)(), model)
    cache_dir = only_cache_dir()
    assert cache_dir.name.split("-")[0] == prefix
    engine_path = cache_dir / "model.engine"
    assert engine_path.is_file() and trt.calls["build_serialized_network"] == 1
    assert seen[0]["engine_cache_path"] == engine_path
    assert (seen[0]["fp16"], seen[0]["int8"]) == (fp16, qdq)
    np.testing.assert_allclose(backend(example)[0], doubles.run_onnxruntime(model, example)[0], atol=1e-6)

    trt.reset_calls()
    build(getattr(module, name)(), model)  # the same key: the engine is loaded, not built
    assert trt.calls["build_serialized_network"] == 0 and trt.calls["deserialize_cuda_engine"] == 1
    assert seen[1]["engine_cache_path"] == engine_path


def test_tensorrt_salts_take_version_and_fp16_flag(stand_in, monkeypatch):
    module, _ = stand_in
    recorder = doubles.RecordingBackend()
    monkeypatch.setattr(module, "TensorrtBackend", recorder)
    monkeypatch.setattr(module, "OrtTensorrtBackend", recorder)

    def directory(builder, version):
        monkeypatch.setattr(module, "get_platform_info", lambda: _platform(version))
        build(builder)
        return doubles.entry_dir(recorder.calls[-1]["model"]).name

    names = [
        directory(module.TensorrtBackendBuilder(), "8.6.1"),
        directory(module.TensorrtBackendBuilder(), "10.0.0"),
        directory(module.TensorrtBackendBuilder(allow_fp16=True), "8.6.1"),
        directory(module.TensorrtFp16BackendBuilder(), "8.6.1"),
        directory(module.OrtTensorrtBackendBuilder(), "8.6.1"),
        directory(module.OrtTensorrtBackendBuilder(), "10.0.0"),
    ]
    assert len(set(names)) == len(names)
    assert directory(module.TensorrtBackendBuilder(), "8.6.1") == names[0]


def test_tensorrt_builders_refuse_their_own_keywords(stand_in):
    module, _ = stand_in
    for option in ("engine_cache_path", "builder_config_cb"):
        with pytest.raises(TypeError, match=option):
            build(module.TensorrtBackendBuilder(), **{option: None})


def test_ort_tensorrt_builders_pass_cache_dir_and_fp16(stand_in, monkeypatch):
    module, _ = stand_in
    recorder = doubles.RecordingBackend()
    monkeypatch.setattr(module, "OrtTensorrtBackend", recorder)
    build(module.OrtTensorrtBackendBuilder(), trt_max_workspace_size=1 << 20)
    build(module.OrtTensorrtFp16BackendBuilder())
    dirs = [call["model_cache_dir"] for call in recorder.calls]
    assert [d.name.split("-")[0] for d in dirs] == ["ORT_TENSORRT", "ORT_TENSORRT_FP16"]
    assert [doubles.entry_dir(call.pop("model")) for call in recorder.calls] == dirs
    assert recorder.calls[0] == {"model_cache_dir": dirs[0], "trt_max_workspace_size": 1 << 20}
    assert recorder.calls[1] == {"model_cache_dir": dirs[1], "enable_fp16": True}
    with pytest.raises(TypeError, match="enable_fp16"):
        build(module.OrtTensorrtFp16BackendBuilder(), enable_fp16=False)


def test_tensorrt_group_works_when_the_ort_tensorrt_group_fails(fake_cuda, monkeypatch):
    module, _, _, saved = doubles.import_with_tensorrt_stand_in(blocked=["morvane.backend.ort_tensorrt"])
    try:
        monkeypatch.setattr(module, "OptimizerFactory", doubles.RecordingOptimizerFactory())
        assert module.OrtTensorrtBackendBuilder is module.StubBackendBuilder
        assert type(module.usable_builder(module.TensorrtBackendBuilder, module.BackendType.TENSORRT)) is (
            module.TensorrtBackendBuilder)
        model = doubles.tiny_model()
        backend = build(module.TensorrtBackendBuilder(), model)
        np.testing.assert_allclose(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0], atol=1e-6)
    finally:
        doubles.restore_engine_modules(saved)


# --------------------------------------------------------------------------- automatic builders


class Attempt:
    """A builder of an automatic list: records its call, then fails or returns."""

    def __init__(self, name, log, fail=None):
        self.name, self.log, self.fail = name, log, fail

    def __call__(self, model, model_type, input_example, **kwargs):
        self.log.append((self.name, dict(kwargs)))
        if self.fail is not None:
            raise self.fail
        return self.name


def test_auto_cpu_falls_back_to_ort_cpu_and_logs_why(optimizers, caplog):
    # ONNX Runtime here has no OpenVINO provider: the first attempt fails for real.
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")
    model = doubles.tiny_model()
    backend = build(assembly.AutoCpuBackendBuilder(), model)
    assert type(backend).__name__ == "OrtCpuBackend"
    np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0])
    (line,) = [r.getMessage() for r in caplog.records if "trying the next builder" in r.getMessage()]
    assert line.startswith("AutoCpuBackendBuilder: OrtOpenvinoBackendBuilder could not build a backend (")
    assert "OpenVINOExecutionProvider" in line


_CPU_ONLY = ["CPUExecutionProvider"]
_WITH_OPENVINO = ["OpenVINOExecutionProvider", "CPUExecutionProvider"]


@pytest.mark.parametrize("providers, openvino_package, absent", [
    (_CPU_ONLY, True, "OpenVINOExecutionProvider is not available here"),
    (_WITH_OPENVINO, False, "OpenVINOExecutionProvider needs the openvino package"),
    (_WITH_OPENVINO, True, None),
])
def test_auto_cpu_skips_an_absent_openvino_provider_before_optimizing(
        optimizers, monkeypatch, caplog, providers, openvino_package, absent):
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")
    monkeypatch.setattr(ort, "get_available_providers", lambda: list(providers))
    monkeypatch.setattr(assembly, "is_openvino_available", lambda: openvino_package)
    openvino, cpu = doubles.RecordingBackend(), doubles.RecordingBackend()
    monkeypatch.setattr(assembly, "OrtOpenvinoBackend", openvino)
    monkeypatch.setattr(assembly, "OrtCpuBackend", cpu)

    build(assembly.AutoCpuBackendBuilder())


    entries = sorted(path.name.split("-")[0] for path in cache_root().iterdir())
    lines = [r.getMessage() for r in caplog.records if "trying the next builder" in r.getMessage()]
    if absent is None:
        assert (len(openvino.calls), len(cpu.calls)) == (1, 0)
        assert entries == ["ORT_OPENVINO"] and lines == []
    else:
        # No optimizer ran and no entry was stored for the engine that is not here.
        assert (len(openvino.calls), len(cpu.calls)) == (0, 1)
        assert [run["backend_type"].name for run in optimizers.runs] == ["ORT_CPU"]
        assert entries == ["ORT_CPU"]
        (line,) = lines
        assert line.startswith("AutoCpuBackendBuilder: OrtOpenvinoBackendBuilder could not build a backend "
                               f"(RuntimeError: {absent}")
        assert "skipped before optimization" in line


def test_auto_cpu_on_this_machine_gives_no_provider_warning(recwarn):
    # The real chain and engines: the OpenVINO provider of this ONNX Runtime is
    # absent, so no session is ever asked for it.
    if "OpenVINOExecutionProvider" in ort.get_available_providers():
        pytest.skip("the OpenVINO provider is available here")
    model = doubles.tiny_model()
    backend = build(assembly.AutoCpuBackendBuilder(), model)
    assert type(backend).__name__ == "OrtCpuBackend"
    np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0])
    assert [str(w.message) for w in recwarn if "provider" in str(w.message).lower()] == []


@pytest.mark.skipif("CUDAExecutionProvider" in ort.get_available_providers(), reason="CUDA can be used here")
def test_auto_gpu_without_cuda_says_why_each_attempt_failed(optimizers):
    with pytest.raises(RuntimeError, match="^Cannot create backend") as raised:
        build(assembly.AutoGpuBackendBuilder())
    (note,) = raised.value.__notes__  # the ONNX Runtime TensorRT stub is skipped, CUDA is tried
    assert note.startswith("OrtCudaBackendBuilder: RuntimeError: ") and "CUDAExecutionProvider" in note
    (cuda_error,) = raised.value.__cause__.exceptions
    assert str(cuda_error) in note
    assert optimizers.runs == []  # CUDA is absent: skipped before its chain


def test_auto_order_skips_stubs_and_ends_in_runtime_error(monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")
    log = []
    first_error, second_error = ValueError("bad one"), OSError("bad two")
    monkeypatch.setattr(assembly.AutoCpuBackendBuilder, "BUILDERS", [
        assembly.StubBackendBuilder(), Attempt("first", log, first_error), Attempt("second", log, second_error)])
    with pytest.raises(RuntimeError, match="^Cannot create backend") as raised:
        build(assembly.AutoCpuBackendBuilder(), some_option=1)
    assert raised.value.args == ("Cannot create backend",)
    # Every discarded attempt is attached: as a note each, and together as the cause.
    assert raised.value.__notes__ == ["Attempt: ValueError: bad one", "Attempt: OSError: bad two"]
    assert isinstance(raised.value.__cause__, ExceptionGroup)
    assert list(raised.value.__cause__.exceptions) == [first_error, second_error]
    assert log == [("first", {"some_option": 1}), ("second", {"some_option": 1})]
    lines = [r.getMessage() for r in caplog.records if "trying the next builder" in r.getMessage()]
    assert ["ValueError: bad one" in lines[0], "OSError: bad two" in lines[1]] == [True, True]

    monkeypatch.setattr(assembly.AutoCpuBackendBuilder, "BUILDERS", [assembly.StubBackendBuilder()])
    with pytest.raises(RuntimeError, match="^Cannot create backend") as raised:
        build(assembly.AutoCpuBackendBuilder())
    assert raised.value.__cause__ is None
    assert raised.value.__notes__ == ["AutoCpuBackendBuilder: no builder of its list can be imported here"]

    monkeypatch.setattr(assembly.AutoCpuBackendBuilder, "BUILDERS", [
        Attempt("first", log, KeyboardInterrupt()), Attempt("second", log)])
    log.clear()
    with pytest.raises(KeyboardInterrupt):
        build(assembly.AutoCpuBackendBuilder())
    assert [name for name, _ in log] == ["first"]


def test_auto_builders_call_a_listed_builder_that_overrides_its_call(optimizers, monkeypatch):
    calls = []

    class Wrapped(assembly.OrtCpuBackendBuilder):
        def __call__(self, model, model_type, input_example, **kwargs):
            calls.append(kwargs)
            return super().__call__(model, model_type, input_example, **kwargs)

    monkeypatch.setattr(assembly.AutoCpuBackendBuilder, "BUILDERS", [Wrapped()])
    backend = build(assembly.AutoCpuBackendBuilder(), some_option=1)
    assert calls == [{"some_option": 1}]
    assert backend is not None


@pytest.mark.parametrize("options, first", [({}, "ORT_TENSORRT_FP16"), ({"enable_fp16": True}, "ORT_TENSORRT_FP16"),
                                            ({"enable_fp16": False}, "ORT_TENSORRT"), ({"enable_fp16": 0}, "ORT_TENSORRT")])
def test_auto_gpu_picks_tensorrt_precision_then_falls_back_to_cuda(stand_in, monkeypatch, caplog, options, first):
    module, _ = stand_in
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")
    tensorrt = doubles.RecordingBackend(fail=RuntimeError("no TensorRT provider"))
    cuda = doubles.RecordingBackend()
    monkeypatch.setattr(module, "OrtTensorrtBackend", tensorrt)
    monkeypatch.setattr(module, "OrtCudaBackend", cuda)
    # Both providers present, as on a GPU machine: the recorded backends decide.
    monkeypatch.setattr(ort, "get_available_providers", lambda: [
        "TensorrtExecutionProvider", "CUDAExecutionProvider", "CPUExecutionProvider"])
    model = doubles.tiny_model()

    build(module.AutoGpuBackendBuilder(), model, **options)

    (trt_call,) = tensorrt.calls
    assert trt_call["model_cache_dir"].name.split("-")[0] == first
    assert "enable_fp16" not in trt_call or first == "ORT_TENSORRT_FP16"
    (cuda_call,) = cuda.calls
    assert {k: v for k, v in cuda_call.items() if k != "model"} == options  # the caller's options, unchanged
    # The TensorRT attempt's rewrite stays in its own entry: CUDA optimizes the caller's model.
    assert onnx.load(str(doubles.entry_dir(cuda_call["model"]) / "model.onnx")).doc_string == doubles.MARK
    runs = module.OptimizerFactory.runs
    assert [r["backend_type"].name for r in runs] == [first, "ORT_CUDA"]
    assert [r["already_marked"] for r in runs] == [False, False]
    assert model.doc_string == ""
    assert any("_AutoOrtTensorrtBackendBuilder could not build a backend (RuntimeError: no TensorRT provider)"
               in r.getMessage() for r in caplog.records)


# --------------------------------------------------------------------------- an entry's file, trusted while it holds


def test_openvino_hit_checks_only_what_it_loads_and_a_changed_model_is_found_when_read(optimizers, monkeypatch):
    from morvane import _core
    from morvane.backend import openvino as openvino_backend
    from morvane.utils import cache_entry

    model = doubles.tiny_model()
    build(assembly.OpenvinoBackendBuilder(), model)
    cache_dir = only_cache_dir()
    checked, ir_bytes = [], []
    real = cache_entry.file_checksums  # what the entries and their checked paths checksum files with
    monkeypatch.setattr(cache_entry, "file_checksums", lambda paths: checked.extend(paths) or real(paths))
    # The IR is checksummed from the bytes OpenVINO is given.
    monkeypatch.setattr(openvino_backend, "_core", SimpleNamespace(
        xxh3_128=lambda data: ir_bytes.append(len(data)) or _core.xxh3_128(data)))
    backend = build(assembly.OpenvinoBackendBuilder(), model)
    # The IR loads: its files are checked, the optimized ONNX model it was made from is not read.
    assert checked == []
    assert sorted(ir_bytes) == sorted(os.path.getsize(cache_dir / name) for name in ("model.xml", "model.bin"))
    np.testing.assert_allclose(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0], atol=1e-5)

    # The stored model damaged and the IR gone: the IR is made again only from bytes found as recorded.
    doubles.flip_keeping_size_and_time(cache_dir / "model.onnx", 40)
    (cache_dir / "model.xml").unlink()
    with pytest.warns(RuntimeWarning, match="model.onnx.record.*changed after it was built"):
        backend = build(assembly.OpenvinoBackendBuilder(), model)
    assert len(optimizers.runs) == 2
    np.testing.assert_allclose(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0], atol=1e-5)
