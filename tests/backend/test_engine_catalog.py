"""The backend factory: registration table and its log, the singleton, and how
create hands a request to the builder."""

import logging
import threading
from pathlib import Path

import numpy as np
import onnx
import pytest

from support import engine_doubles as doubles
from support.odd_paths import ODD_PATHS, odd_path
from support.threads import run_in_threads
from morvane.type import BackendType, ModelType

import morvane.backend.engine_assembly as assembly  # noqa: E402  (after the doubles)
import morvane.backend.engine_catalog as catalog  # noqa: E402

_ORDER = ["ORT_CPU", "ORT_CUDA", "ORT_OPENVINO", "ORT_TENSORRT", "ORT_TENSORRT_FP16",
          "OPENVINO", "TENSORRT", "TENSORRT_FP16", "AUTO_CPU", "AUTO_GPU"]
_NEEDS_TENSORRT = {"ORT_TENSORRT", "ORT_TENSORRT_FP16", "TENSORRT", "TENSORRT_FP16"}


@pytest.fixture
def fresh(monkeypatch):
    """A factory class whose next construction is the first."""
    monkeypatch.setattr(catalog.BackendFactory, "_BackendFactory__instance", None)
    return catalog.BackendFactory


class RecordingBuilder:
    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return "backend"


def registration_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "morvane.backend.engine_catalog"]


def test_first_construction_registers_in_order_and_leaves_out_stubs(fresh, caplog):
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_catalog")
    factory = fresh()
    expected = [f"Builder for {name} is {'not ' if name in _NEEDS_TENSORRT else ''}registered" for name in _ORDER]
    assert registration_lines(caplog) == expected
    assert [t.name for t in factory._builders] == [n for n in _ORDER if n not in _NEEDS_TENSORRT]


@pytest.mark.parametrize("name", sorted(_NEEDS_TENSORRT))
def test_refusal_of_a_type_without_tensorrt_has_the_missing_module_as_cause(fresh, name):
    with pytest.raises(KeyError) as raised:
        fresh().create(model="m.onnx", backend_type=BackendType[name])
    assert raised.value.args == (f"No builder found for {BackendType[name]}",)
    cause = raised.value.__cause__
    assert isinstance(cause, ImportError) and cause.name == "tensorrt"
    assert isinstance(raised.value.__context__, KeyError)  # the lookup, kept beside the cause
    assert raised.value.__notes__ == [f"{name} cannot be built here: ModuleNotFoundError: {cause}"]


def test_refusal_names_the_engine_module_that_failed_to_import(fake_cuda, caplog):
    # OpenVINO blocked, TensorRT present: only the OpenVINO types are refused, each for its own module.
    _, stand_in_catalog, _, saved = doubles.import_with_tensorrt_stand_in(
        blocked=["morvane.backend.openvino", "morvane.backend.ort_openvino"])
    try:
        with caplog.at_level(logging.INFO, logger="morvane.backend.engine_assembly"):
            factory = stand_in_catalog.BackendFactory()
        # The import error of each group is logged, with its message, when its type is left out.
        logged = [r.getMessage() for r in caplog.records if r.name == "morvane.backend.engine_assembly"]
        assert logged == [
            f"OrtOpenvinoBackendBuilder cannot be used here: ModuleNotFoundError: "
            f"{stand_in_catalog.unavailable_reason(BackendType.ORT_OPENVINO)}",
            f"OpenvinoBackendBuilder cannot be used here: ModuleNotFoundError: "
            f"{stand_in_catalog.unavailable_reason(BackendType.OPENVINO)}",
        ]
        assert "morvane.backend.ort_openvino" in logged[0] and "morvane.backend.openvino" in logged[1]
        assert BackendType.TENSORRT in factory._builders
        for name, module in (("OPENVINO", "morvane.backend.openvino"), ("ORT_OPENVINO", "morvane.backend.ort_openvino")):
            with pytest.raises(KeyError, match=f"No builder found for BackendType.{name}") as raised:
                factory.create(model="m.onnx", backend_type=BackendType[name])
            assert raised.value.__cause__.name == module
    finally:
        doubles.restore_engine_modules(saved)


def test_refusal_of_a_type_never_registered_has_the_lookup_as_cause(fresh):
    factory = fresh()
    del factory._builders[BackendType.ORT_CPU]
    with pytest.raises(KeyError, match="No builder found for BackendType.ORT_CPU") as raised:
        factory.create(model="m.onnx", backend_type=BackendType.ORT_CPU)
    assert isinstance(raised.value.__cause__, KeyError)
    assert not hasattr(raised.value, "__notes__")


def test_with_tensorrt_every_type_is_registered(fake_cuda, caplog):
    _, stand_in_catalog, _, saved = doubles.import_with_tensorrt_stand_in()
    try:
        caplog.set_level(logging.INFO, logger="morvane.backend.engine_catalog")
        factory = stand_in_catalog.BackendFactory()
        assert [t.name for t in factory._builders] == _ORDER
        assert registration_lines(caplog) == [f"Builder for {name} is registered" for name in _ORDER]
        assert factory._builders[BackendType.TENSORRT]._allow_fp16 is False
        assert factory._builders[BackendType.TENSORRT_FP16]._allow_fp16 is True
    finally:
        doubles.restore_engine_modules(saved)


def test_singleton_keeps_its_table(fresh, caplog):
    first = fresh()
    builder = RecordingBuilder()
    first.register_builder(BackendType.ORT_CPU, builder)
    caplog.clear()
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_catalog")
    assert fresh() is first
    assert registration_lines(caplog) == []
    assert first._builders[BackendType.ORT_CPU] is builder
    with pytest.raises(TypeError):
        fresh("argument")


def test_concurrent_first_constructions_meet_one_filled_table(fresh, caplog):
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_catalog")

    def construct():
        factory = fresh()
        return factory, len(factory._builders)

    seen = run_in_threads(construct, [()] * 8)
    assert len({id(factory) for factory, _ in seen}) == 1
    assert {count for _, count in seen} == {len(_ORDER) - len(_NEEDS_TENSORRT)}
    assert len(registration_lines(caplog)) == len(_ORDER)


def test_register_stub_keeps_and_non_stub_replaces(fresh, caplog):
    factory = fresh()
    original = factory._builders[BackendType.ORT_CPU]
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_catalog")
    factory.register_builder(BackendType.ORT_CPU, assembly.StubBackendBuilder())
    assert factory._builders[BackendType.ORT_CPU] is original
    replacement = RecordingBuilder()
    factory.register_builder(backend_type=BackendType.ORT_CPU, builder=replacement)
    assert registration_lines(caplog) == ["Builder for ORT_CPU is not registered", "Builder for ORT_CPU is registered"]
    assert factory.create("m.onnx", BackendType.ORT_CPU) == "backend"
    assert replacement.calls == [{"model": "m.onnx", "model_type": None, "input_example": None}]


def test_create_hands_everything_but_the_backend_type_to_the_builder(fresh):
    factory = fresh()
    builder = RecordingBuilder()
    factory.register_builder(BackendType.AUTO_CPU, builder)
    example = object()
    assert factory.create("m.onnx", BackendType.AUTO_CPU, ModelType.YOLO_V5, example, intra_op_num_threads=2) == "backend"
    assert builder.calls == [{"model": "m.onnx", "model_type": ModelType.YOLO_V5, "input_example": example,
                              "intra_op_num_threads": 2}]
    with pytest.raises(TypeError):
        factory.create("m.onnx")
    with pytest.raises(TypeError):
        factory.create("m.onnx", BackendType.AUTO_CPU, None, None, "fifth")
    with pytest.raises(TypeError):
        factory.create("m.onnx", BackendType.AUTO_CPU, backend_type=BackendType.ORT_CPU)


def test_package_offers_the_factory_on_first_use():
    import subprocess
    import sys

    import morvane.backend

    assert morvane.backend.BackendFactory is catalog.BackendFactory
    assert "BackendFactory" in morvane.backend.__all__
    # Importing one backend module does not load the factory and every engine with it.
    probe = ("import sys, morvane.backend.ort_cpu; "
             "sys.exit('morvane.backend.engine_catalog' in sys.modules or 'morvane.optimizer' in sys.modules)")
    assert subprocess.run([sys.executable, "-c", probe]).returncode == 0


# --------------------------------------------------------------------------- model paths


@pytest.fixture
def every_builder(fake_cuda, monkeypatch):
    """A fresh factory of the builders imported against the TensorRT stand-in:
    every backend type is registered."""
    _, stand_in_catalog, _, saved = doubles.import_with_tensorrt_stand_in()
    try:
        yield stand_in_catalog.BackendFactory()
    finally:
        doubles.restore_engine_modules(saved)


@pytest.mark.parametrize("backend_type", list(BackendType), ids=lambda t: t.name)
@pytest.mark.parametrize("kind, error, text", ODD_PATHS)
def test_what_is_no_model_file_is_refused_before_its_digest(every_builder, tmp_path, backend_type, kind, error, text):
    import morvane

    with odd_path(kind, tmp_path) as path:
        with pytest.raises(error) as caught:
            every_builder.create(path, backend_type, input_example=np.ones((2, 4), np.float32))
    assert text in str(caught.value) and path in str(caught.value)
    assert not Path(morvane._MORVANE_CACHE_DIR).exists()  # no cache directory made


@pytest.mark.parametrize("backend_type", [BackendType.ORT_CPU, BackendType.OPENVINO], ids=lambda t: t.name)
def test_symlink_to_a_model_file_is_taken(tmp_path, backend_type):
    model = doubles.tiny_model()
    onnx.save(model, tmp_path / "model.onnx")
    (tmp_path / "link.onnx").symlink_to("model.onnx")
    feed = {"x": np.ones((2, 4), np.float32)}

    backend = catalog.BackendFactory().create(str(tmp_path / "link.onnx"), backend_type)

    np.testing.assert_allclose(backend(feed)[0], doubles.run_onnxruntime(model, feed)[0], rtol=1e-5, atol=1e-5)
