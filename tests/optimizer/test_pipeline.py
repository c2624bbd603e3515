"""Optimizer chaining, the optimizer builders per backend and model type, and the factory."""

import importlib
import logging
import sys
import types

import pytest

from support import STAND_INS
from support.threads import run_in_threads
from morvane.optimizer.feed_pass import InputModelOptimizer
from morvane.optimizer.graph_tidy import GeneralModelOptimizer
from morvane.optimizer.half_float_pass import FP16ModelOptimizer
from morvane.optimizer.models.registry import PASS_CORE_REGISTRY
from morvane.optimizer.pass_core import CompoundModelOptimizer, IdentityModelOptimizer, ModelOptimizer
from morvane.optimizer.suppress_pass import TensorrtNmsOptimizer
from morvane.type import BackendType, ModelType


class Recorder(ModelOptimizer):
    """Appends its tag to the model (a list) and records each call's keywords."""

    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def __call__(self, model, input_example=None, **kwargs):
        self.log.append((self.tag, list(model), input_example, kwargs))
        return model + [self.tag]


def test_compound_feeds_each_member_the_previous_result_and_forwards_keywords():
    log = []
    inner = CompoundModelOptimizer([Recorder("b", log), Recorder("c", log)])
    members = [Recorder("a", log), inner]
    compound = CompoundModelOptimizer(optimizers=members)
    assert compound(model=[], input_example={"x": 1}, extra=2) == ["a", "b", "c"]
    assert log == [
        ("a", [], {"x": 1}, {"extra": 2}),
        ("b", ["a"], {"x": 1}, {"extra": 2}),
        ("c", ["a", "b"], {"x": 1}, {"extra": 2}),
    ]
    # The compound holds the caller's list itself.
    members.append(Recorder("d", log))
    log.clear()
    assert compound([]) == ["a", "b", "c", "d"]
    assert all(entry[2] is None and entry[3] == {} for entry in log)


def test_compound_stops_at_a_failing_member():
    log = []

    class Failing(ModelOptimizer):
        def __call__(self, model, input_example=None, **kwargs):
            raise OSError("broken pass")

    compound = CompoundModelOptimizer([Recorder("a", log), Failing(), Recorder("b", log)])
    with pytest.raises(OSError, match="broken pass"):
        compound(model=[])
    assert [entry[0] for entry in log] == ["a"]


@pytest.mark.parametrize("optimizers", [[], None])
def test_compound_needs_members(optimizers):
    with pytest.raises(ValueError, match="Number of optimizers must be >= 1"):
        CompoundModelOptimizer(optimizers)


def test_identity_and_abstract_interface():
    model = object()
    assert IdentityModelOptimizer()(model) is model
    assert IdentityModelOptimizer()(model=model, input_example={"x": 1}, option=3) is model
    with pytest.raises(TypeError):
        ModelOptimizer()

    class NoCall(ModelOptimizer):
        pass

    with pytest.raises(TypeError):
        NoCall()


def test_registry_covers_every_model_type_with_fresh_optimizers():
    assert set(PASS_CORE_REGISTRY) == set(ModelType)
    for model_type in ModelType:
        first, second = PASS_CORE_REGISTRY[model_type](), PASS_CORE_REGISTRY[model_type]()
        assert isinstance(first, IdentityModelOptimizer) and first is not second


# --- builders -------------------------------------------------------------------------------

_SHORT = {
    CompoundModelOptimizer: None,
    IdentityModelOptimizer: "R",
    InputModelOptimizer: "Input",
    GeneralModelOptimizer: "General",
    TensorrtNmsOptimizer: "NMS",
    FP16ModelOptimizer: "FP16",
}


def shape(optimizer):
    """A chain as nested lists of short names."""
    if type(optimizer) is CompoundModelOptimizer:
        return [shape(member) for member in optimizer._optimizers]
    return _SHORT[type(optimizer)]


@pytest.fixture
def recipes(monkeypatch):
    """Loads the builders module anew on a platform module of the test's own.

    ``recipes(fast_fp16)`` returns the fresh module; ``fast_fp16`` None makes the
    platform module fail to import, as it does without TensorRT.
    """

    def load(fast_fp16):
        platform = types.ModuleType("morvane.utils.tensorrt")
        if fast_fp16 is None:
            monkeypatch.setitem(sys.modules, "morvane.utils.tensorrt", None)
        else:
            platform.calls = 0

            def get_platform_info():
                platform.calls += 1
                return types.SimpleNamespace(version="10.0", has_fast_fp16=fast_fp16)

            platform.get_platform_info = get_platform_info
            monkeypatch.setitem(sys.modules, "morvane.utils.tensorrt", platform)
        monkeypatch.delitem(sys.modules, "morvane.optimizer.pass_recipes")
        module = importlib.import_module("morvane.optimizer.pass_recipes")
        module.platform = platform
        return module

    return load  # monkeypatch puts the original modules back


_TRT = [["NMS", "General"]]
_TRT_FP16 = [["NMS", "General", "FP16"]]
_CHAINS = [
    # builder, fast FP16, model type, chain
    ("OrtCpuOptimizerBuilder", True, None, ["Input"]),
    ("OrtCpuOptimizerBuilder", True, ModelType.YOLO_V5, ["R", "Input"]),
    ("OrtCpuOptimizerBuilder", True, ModelType.YOLO_V5_NMS, ["R", "Input"]),
    ("OrtOpenvinoOptimizerBuilder", True, None, ["General"]),
    ("OrtOpenvinoOptimizerBuilder", True, ModelType.YOLO_V5, ["R", "General"]),
    ("OrtOpenvinoOptimizerBuilder", True, ModelType.YOLO_V5_NMS, ["R", "General"]),
    ("OrtTensorrtOptimizerBuilder", True, None, _TRT),
    ("OrtTensorrtOptimizerBuilder", True, ModelType.YOLO_V5, ["R"] + _TRT),
    ("OrtTensorrtOptimizerBuilder", True, ModelType.YOLO_V5_NMS, ["R", ["General"]]),
    ("OrtTensorrtFp16OptimizerBuilder", True, None, _TRT_FP16),
    ("OrtTensorrtFp16OptimizerBuilder", True, ModelType.YOLO_V5, ["R"] + _TRT_FP16),
    ("OrtTensorrtFp16OptimizerBuilder", True, ModelType.YOLO_V5_NMS, ["R", ["General", "FP16"]]),
    ("OrtTensorrtFp16OptimizerBuilder", False, None, _TRT),
    ("OrtTensorrtFp16OptimizerBuilder", False, ModelType.YOLO_V5, ["R"] + _TRT),
    ("OrtTensorrtFp16OptimizerBuilder", False, ModelType.YOLO_V5_NMS, ["R", ["General"]]),
]
_SECOND_NAMES = {
    "OrtCpuOptimizerBuilder": "OrtCudaOptimizerBuilder",
    "OrtOpenvinoOptimizerBuilder": "OpenvinoOptimizerBuilder",
    "OrtTensorrtOptimizerBuilder": "TensorrtOptimizerBuilder",
    "OrtTensorrtFp16OptimizerBuilder": "TensorrtFp16OptimizerBuilder",
}


@pytest.mark.parametrize("name, fast_fp16, model_type, chain", _CHAINS)
def test_builder_chains(recipes, name, fast_fp16, model_type, chain):
    module = recipes(fast_fp16)
    builder_class = getattr(module, name)
    second_class = getattr(module, _SECOND_NAMES[name])
    assert second_class is builder_class
    first = builder_class()(model_type)
    second = second_class()(model_type=model_type)
    assert shape(first) == shape(second) == chain
    # Every call makes new pass objects.
    assert {id(member) for member in first._optimizers}.isdisjoint(id(member) for member in second._optimizers)


def test_fp16_builder_asks_the_platform_on_every_call(recipes):
    module = recipes(True)
    builder = module.OrtTensorrtFp16OptimizerBuilder()
    builder(None)
    builder(None)
    assert module.platform.calls == 2


def test_fp16_builders_without_the_platform_are_the_stub_with_the_reason(recipes, caplog):
    module = recipes(None)
    assert {"OrtTensorrtFp16OptimizerBuilder", "TensorrtFp16OptimizerBuilder"} <= set(module.__all__)
    assert module.OrtTensorrtFp16OptimizerBuilder is module.StubOptimizerBuilder
    assert module.TensorrtFp16OptimizerBuilder is module.StubOptimizerBuilder
    for name in ("OrtTensorrtFp16OptimizerBuilder", "TensorrtFp16OptimizerBuilder"):
        caplog.clear()
        with caplog.at_level(logging.INFO, logger="morvane.optimizer.pass_recipes"):
            builder = module.usable_builder(getattr(module, name))
        assert type(builder) is module.StubOptimizerBuilder
        for model_type in (None, ModelType.YOLO_V5):
            with pytest.raises(RuntimeError, match="^StubOptimizerBuilder cannot be used to build the optimizer$") as raised:
                builder(model_type)
            reason = raised.value.__cause__
            assert isinstance(reason, ImportError) and reason.name == "morvane.utils.tensorrt"
        assert caplog.messages == [
            "OrtTensorrtFp16OptimizerBuilder and TensorrtFp16OptimizerBuilder are StubOptimizerBuilder here: "
            f"{type(reason).__name__}: {reason}"
        ]
    assert isinstance(module.StubOptimizerBuilder().main_optimizer(model_type=None), IdentityModelOptimizer)


_FIRST_NAMES = ["OrtCpuOptimizerBuilder", "OrtOpenvinoOptimizerBuilder", "OrtTensorrtOptimizerBuilder"]


@pytest.mark.parametrize("fast_fp16", [True, None])
def test_second_names_are_the_very_same_classes(recipes, caplog, fast_fp16):
    module = recipes(fast_fp16)
    fp16 = module.StubOptimizerBuilder if fast_fp16 is None else module.OrtTensorrtFp16OptimizerBuilder
    assert {name: getattr(module, name) for name in module.__all__[2:]} == {
        "OrtCpuOptimizerBuilder": module.OrtCpuOptimizerBuilder,
        "OrtCudaOptimizerBuilder": module.OrtCpuOptimizerBuilder,
        "OrtOpenvinoOptimizerBuilder": module.OrtOpenvinoOptimizerBuilder,
        "OrtTensorrtOptimizerBuilder": module.OrtTensorrtOptimizerBuilder,
        "OrtTensorrtFp16OptimizerBuilder": fp16,
        "OpenvinoOptimizerBuilder": module.OrtOpenvinoOptimizerBuilder,
        "TensorrtOptimizerBuilder": module.OrtTensorrtOptimizerBuilder,
        "TensorrtFp16OptimizerBuilder": fp16,
    }
    # Each class is defined under its first name; an object of a second name is of that class.
    for name in _FIRST_NAMES + ([] if fast_fp16 is None else ["OrtTensorrtFp16OptimizerBuilder"]):
        assert getattr(module, name).__name__ == name
    assert type(module.OrtCudaOptimizerBuilder()) is module.OrtCpuOptimizerBuilder
    with caplog.at_level(logging.INFO, logger="morvane.optimizer.pass_recipes"):
        usable = {name: type(module.usable_builder(getattr(module, name))) for name in module.__all__[2:]}
    assert usable == {name: getattr(module, name) for name in module.__all__[2:]}
    # Only the stub standing for the FP16 builders comes with a logged reason.
    assert len(caplog.messages) == (2 if fast_fp16 is None else 0)


def test_builder_errors(recipes, monkeypatch):
    module = recipes(True)
    with pytest.raises(TypeError):
        module.OptimizerBuilder()
    with pytest.raises(TypeError):
        module.OrtCpuOptimizerBuilder()()
    main_calls = []
    monkeypatch.setattr(module.OrtCpuOptimizerBuilder, "main_optimizer", lambda self, model_type: main_calls.append(1))
    monkeypatch.delitem(module.PASS_CORE_REGISTRY, ModelType.YOLO_V5)
    with pytest.raises(KeyError):
        module.OrtCpuOptimizerBuilder()(ModelType.YOLO_V5)
    assert main_calls == []


# --- factory --------------------------------------------------------------------------------


@pytest.fixture
def fresh_factory(monkeypatch, recipes):
    """``fresh_factory(fast_fp16)``: the factory class of a fresh catalog module
    over fresh builders, not constructed yet."""

    def load(fast_fp16):
        recipes(fast_fp16)
        monkeypatch.delitem(sys.modules, "morvane.optimizer.pass_catalog")
        return importlib.import_module("morvane.optimizer.pass_catalog").OptimizerFactory

    return load


_REGISTERED = ["ORT_CPU", "ORT_CUDA", "ORT_OPENVINO", "ORT_TENSORRT", "ORT_TENSORRT_FP16", "OPENVINO", "TENSORRT", "TENSORRT_FP16"]


@pytest.mark.parametrize("fast_fp16", [True, None])
def test_factory_registers_one_builder_per_backend_type_once(fresh_factory, caplog, fast_fp16):
    factory_class = fresh_factory(fast_fp16)
    with caplog.at_level(logging.INFO, logger="morvane.optimizer.pass_catalog"), caplog.at_level(
        logging.INFO, logger="morvane.optimizer.pass_recipes"
    ):
        factory = factory_class()
    stubbed = {"ORT_TENSORRT_FP16", "TENSORRT_FP16"} if fast_fp16 is None else set()
    assert [r.getMessage() for r in caplog.records if r.name == "morvane.optimizer.pass_catalog"] == [
        f"Optimizer builder for {name} is {'not ' if name in stubbed else ''}registered" for name in _REGISTERED
    ]
    # Each type left out comes with the import error, logged just before.
    reasons = [
        (index, r.getMessage()) for index, r in enumerate(caplog.records) if r.name == "morvane.optimizer.pass_recipes"
    ]
    assert [caplog.records[index + 1].getMessage() for index, _ in reasons] == [
        f"Optimizer builder for {name} is not registered" for name in _REGISTERED if name in stubbed
    ]
    assert all("are StubOptimizerBuilder here: ModuleNotFoundError: " in message for _, message in reasons)
    assert [backend_type.name for backend_type in factory._builders] == [n for n in _REGISTERED if n not in stubbed]
    caplog.clear()
    with caplog.at_level(logging.INFO):
        assert factory_class() is factory
    assert caplog.messages == []

    for name in stubbed | {"AUTO_CPU", "AUTO_GPU"}:
        backend_type = BackendType[name]
        with pytest.raises(KeyError, match=f"No optimizer found for {backend_type}") as error:
            factory.create(backend_type, None)
        assert isinstance(error.value.__cause__, KeyError)


def test_factory_create_asks_the_builder_anew(fresh_factory):
    factory = fresh_factory(True)()
    chain = factory.create(backend_type=BackendType.TENSORRT, model_type=None)
    assert shape(chain) == _TRT
    assert factory.create(BackendType.TENSORRT, None) is not chain
    assert shape(factory.create(BackendType.ORT_CUDA, ModelType.YOLO_V5)) == ["R", "Input"]
    assert shape(factory.create(BackendType.TENSORRT_FP16, None)) == _TRT_FP16
    with pytest.raises(TypeError):
        factory.create(BackendType.ORT_CPU)
    with pytest.raises(TypeError):
        factory_class = type(factory)
        factory_class("argument")


def test_factory_register_builder_replaces_and_refuses_stubs(fresh_factory, caplog):
    factory_class = fresh_factory(True)
    factory = factory_class()
    recipes = sys.modules["morvane.optimizer.pass_recipes"]
    calls = []

    class Custom(recipes.OrtCpuOptimizerBuilder):
        def __call__(self, model_type):
            calls.append(model_type)
            return IdentityModelOptimizer()

    factory.register_builder(BackendType.ORT_CPU, Custom())
    assert isinstance(factory_class().create(BackendType.ORT_CPU, ModelType.YOLO_V5), IdentityModelOptimizer)
    assert calls == [ModelType.YOLO_V5]

    class DerivedStub(recipes.StubOptimizerBuilder):
        pass

    with caplog.at_level(logging.INFO, logger="morvane.optimizer.pass_catalog"):
        factory.register_builder(backend_type=BackendType.ORT_CPU, builder=DerivedStub())
    assert caplog.messages == ["Optimizer builder for ORT_CPU is not registered"]
    assert isinstance(factory._builders[BackendType.ORT_CPU], Custom)


def test_package_exports_the_factory():
    import morvane.optimizer
    from morvane.optimizer.pass_catalog import OptimizerFactory

    assert morvane.optimizer.OptimizerFactory is OptimizerFactory
    assert morvane.optimizer.__all__ == ["OptimizerFactory"]
    assert OptimizerFactory() is OptimizerFactory()


def test_fp16_builders_on_the_tensorrt_stand_in(monkeypatch):
    """With a ``tensorrt`` to import, the platform module loads and the FP16
    builders are real ones that ask it about fast FP16."""
    monkeypatch.syspath_prepend(STAND_INS)
    for name in ("tensorrt", "morvane.utils.tensorrt", "morvane.optimizer.pass_recipes"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    # The import binds the submodule on its package: undone after the test.
    monkeypatch.setattr(sys.modules["morvane.utils"], "tensorrt", None, raising=False)
    module = importlib.import_module("morvane.optimizer.pass_recipes")
    assert module.TensorrtFp16OptimizerBuilder is module.OrtTensorrtFp16OptimizerBuilder
    assert module.TensorrtFp16OptimizerBuilder is not module.StubOptimizerBuilder
    assert type(module.usable_builder(module.TensorrtFp16OptimizerBuilder)) is module.OrtTensorrtFp16OptimizerBuilder
    platform = importlib.import_module("morvane.utils.tensorrt")
    expected = _TRT_FP16 if platform.get_platform_info().has_fast_fp16 else _TRT
    assert shape(module.TensorrtFp16OptimizerBuilder()(None)) == expected


# --------------------------------------------------------------------------- what the general optimizer reports


def _slice_by_other_length():
    """z = x[:len(y)]: the shape tool cannot compare len(y) with len(x) and says so on its logger."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    f = TensorProto.FLOAT
    graph = helper.make_graph(
        [helper.make_node("Shape", ["y"], ["s"]), helper.make_node("Slice", ["x", "zero", "s", "zero"], ["z"])],
        "slice_by_other_length",
        [helper.make_tensor_value_info("x", f, ["N", 3]), helper.make_tensor_value_info("y", f, ["K"])],
        [helper.make_tensor_value_info("z", f, None)],
        [numpy_helper.from_array(np.array([0], np.int64), "zero")],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def _tool_lines(caplog):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records if "Unable to determine" in r.getMessage()]


def test_shape_tool_lines_go_to_debug_on_the_library_logger_from_every_thread(caplog):
    from onnxruntime.tools.symbolic_shape_infer import SymbolicShapeInference

    from morvane.optimizer.common import infer_symbolic_shapes

    caplog.set_level(logging.DEBUG, logger="morvane.optimizer.common")
    run_in_threads(infer_symbolic_shapes, [(_slice_by_other_length(),)] * 4)
    line = ("morvane.optimizer.common", "DEBUG",
            "onnxruntime.tools.symbolic_shape_infer: Unable to determine if K <= N, treat as equal")
    assert _tool_lines(caplog) == [line] * 4

    # The tool called by itself, outside the library, keeps its own logger and level.
    caplog.clear()
    SymbolicShapeInference.infer_shapes(_slice_by_other_length())
    assert _tool_lines(caplog) == [("onnxruntime.tools.symbolic_shape_infer", "WARNING",
                                    "Unable to determine if K <= N, treat as equal")]


def test_shape_tool_lines_of_other_threads_pass_while_the_library_runs(caplog):
    import threading

    from morvane.optimizer import common

    tool_logger = logging.getLogger("onnxruntime.tools.symbolic_shape_infer")
    caplog.set_level(logging.DEBUG, logger="morvane.optimizer.common")
    with common._tool_lines_at_debug():
        other = threading.Thread(target=tool_logger.warning, args=("Unable to determine: %s", "elsewhere"))
        other.start()
        other.join()
        tool_logger.warning("Unable to determine: %s", "here")
    assert _tool_lines(caplog) == [
        ("onnxruntime.tools.symbolic_shape_infer", "WARNING", "Unable to determine: elsewhere"),
        ("morvane.optimizer.common", "DEBUG", "onnxruntime.tools.symbolic_shape_infer: Unable to determine: here"),
    ]


def test_dynamic_model_without_example_names_its_dynamic_inputs_and_axes():
    from onnx import TensorProto, helper

    f = TensorProto.FLOAT
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"]), helper.make_node("Identity", ["fixed"], ["out"])],
        "two_inputs",
        [helper.make_tensor_value_info("x", f, ["batch", 3, None]), helper.make_tensor_value_info("fixed", f, [2])],
        [helper.make_tensor_value_info("y", f, None), helper.make_tensor_value_info("out", f, None)],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    with pytest.raises(ValueError) as raised:
        GeneralModelOptimizer()(model)
    assert raised.value.args == ("input_example parameter is required for models with dynamic axis",)
    assert raised.value.__notes__ == ["Dynamic inputs of graph 'two_inputs': x: axis 0 'batch', axis 2 (unnamed)"]


def test_openvino_create_of_a_dynamic_model_without_example_names_its_inputs():
    from morvane.backend import BackendFactory

    if BackendType.OPENVINO not in BackendFactory()._builders:
        pytest.skip("OpenVINO cannot be imported here")
    with pytest.raises(ValueError, match="input_example parameter is required") as raised:
        BackendFactory().create(model=_slice_by_other_length(), backend_type=BackendType.OPENVINO)
    assert raised.value.__notes__ == ["Dynamic inputs of graph 'slice_by_other_length': x: axis 0 'N'; y: axis 0 'K'"]
