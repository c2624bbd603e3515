"""Every optimizer chain over real architectures (the light models that ship with
the onnx package: IR 3, weights among the graph inputs), with onnx-simplifier
and without it: each result passes the checker, loads in ONNX Runtime and gives
the original's outputs."""

import importlib
import sys
import types
from pathlib import Path

import numpy as np
import onnx
import pytest

from support.engine_doubles import run_onnxruntime as run

LIGHT = Path(onnx.__file__).parent / "backend" / "test" / "data" / "light"

# Every chain runs over all nine models, with onnx-simplifier and without it
# (the CPU chain does not simplify, so it runs once per model). The general
# chain folds the weights: AlexNet, VGG-19 and ZFNet-512 fold into fully
# connected weights of up to 400 MB and take several seconds per chain.
MODELS = [
    "light_squeezenet", "light_shufflenet", "light_inception_v1", "light_inception_v2",
    "light_resnet50", "light_densenet121", "light_bvlc_alexnet", "light_vgg19", "light_zfnet512",
]
HEAVY_MODELS = {"light_bvlc_alexnet", "light_vgg19", "light_zfnet512"}

BUILDERS = {
    "cpu": "OrtCpuOptimizerBuilder",
    "openvino": "OpenvinoOptimizerBuilder",
    "tensorrt": "TensorrtOptimizerBuilder",
    "tensorrt_fp16": "TensorrtFp16OptimizerBuilder",
}


@pytest.fixture(scope="module")
def recipes():
    """The builders module loaded on a platform with fast FP16, so that the
    FP16 chain clips the weights."""
    platform = types.ModuleType("morvane.utils.tensorrt")
    platform.get_platform_info = lambda: types.SimpleNamespace(version="10.0", has_fast_fp16=True)
    saved = {name: sys.modules.get(name) for name in ("morvane.utils.tensorrt", "morvane.optimizer.pass_recipes")}
    sys.modules["morvane.utils.tensorrt"] = platform
    sys.modules.pop("morvane.optimizer.pass_recipes", None)
    try:
        yield importlib.import_module("morvane.optimizer.pass_recipes")
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


_REFERENCES: dict[str, tuple] = {}


def reference(name):
    """The original model's feeds and outputs, on a random input."""
    if name not in _REFERENCES:
        model = onnx.load(LIGHT / f"{name}.onnx")
        weights = {initializer.name for initializer in model.graph.initializer}
        rng = np.random.default_rng(0)
        feeds = {
            value_info.name: rng.standard_normal([d.dim_value for d in value_info.type.tensor_type.shape.dim]).astype(
                np.float32
            )
            for value_info in model.graph.input
            if value_info.name not in weights
        }
        _REFERENCES[name] = (feeds, run(model, feeds))
    return _REFERENCES[name]


CASES = [
    pytest.param(
        chain, name, with_onnxsim,
        id=f"{chain}-{name}-{'onnxsim' if with_onnxsim else 'no-onnxsim'}",
        marks=[pytest.mark.slow] if name in HEAVY_MODELS else [],
    )
    for chain in BUILDERS
    for name in MODELS
    for with_onnxsim in ([False] if chain == "cpu" else [True, False])
]


@pytest.mark.parametrize("chain, name, with_onnxsim", CASES)
def test_chain_keeps_the_outputs_of_a_real_model(recipes, monkeypatch, chain, name, with_onnxsim):
    if with_onnxsim:
        pytest.importorskip("onnxsim")
    else:
        monkeypatch.setitem(sys.modules, "onnxsim", None)
    feeds, expected = reference(name)
    model = onnx.load(LIGHT / f"{name}.onnx")
    optimizer = getattr(recipes, BUILDERS[chain])()(model_type=None)
    optimized = optimizer(model=model, input_example=None)
    onnx.checker.check_model(optimized)
    if chain != "cpu":
        assert optimized.ir_version >= 4 and sorted(i.name for i in optimized.graph.input) == sorted(feeds)
    outputs = run(optimized, feeds)
    assert len(outputs) == len(expected)
    for got, want in zip(outputs, expected):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
