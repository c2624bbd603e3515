"""The backend factory: registration table and its log (also with TensorRT's
libraries but not its module), the singleton, and how create hands a request
to the builder."""

import logging

import pytest

from support import engine_doubles as doubles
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


_REGISTERED_WITHOUT_MODULE = """
import json, sys
sys.modules["tensorrt"] = None  # TensorRT's libraries only, as ONNX Runtime's provider needs
from morvane.backend.engine_catalog import BackendFactory
from morvane.optimizer import pass_recipes
registered = sorted(backend_type.name for backend_type in BackendFactory()._builders)
fp16_chain = pass_recipes.OrtTensorrtFp16OptimizerBuilder is not pass_recipes.StubOptimizerBuilder
print(json.dumps({"registered": registered, "fp16_chain": fp16_chain}))
"""


def test_ort_tensorrt_builders_are_registered_with_tensorrt_libraries_only(tmp_path):
    from support import native_stubs

    libs = tmp_path / "lib"
    native_stubs.nvinfer(libs, "libnvinfer.so.10", 101300)
    native_stubs.cudart(libs, "libcudart.so.13")
    found = native_stubs.run_python(_REGISTERED_WITHOUT_MODULE, libs, tmp_path / "calls.log")
    assert {"ORT_TENSORRT", "ORT_TENSORRT_FP16"} <= set(found["registered"])
    # The direct TensorRT backend needs the module itself.
    assert not {"TENSORRT", "TENSORRT_FP16"} & set(found["registered"])
    assert found["fp16_chain"] is True
