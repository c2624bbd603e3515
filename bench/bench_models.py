"""Models the benchmarks run on, generated locally with a fixed seed."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

_OPSET = 17
_IR_VERSION = 9


def _finish(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", _OPSET)])
    model.ir_version = _IR_VERSION
    onnx.checker.check_model(model)
    return model


def tiny_model(rng: np.random.Generator) -> onnx.ModelProto:
    """[1, 16] -> MatMul/Add/Relu/MatMul/Add -> [1, 16]."""
    init = [
        numpy_helper.from_array(rng.standard_normal((16, 16), dtype=np.float32), "w1"),
        numpy_helper.from_array(rng.standard_normal(16, dtype=np.float32), "b1"),
        numpy_helper.from_array(rng.standard_normal((16, 16), dtype=np.float32), "w2"),
        numpy_helper.from_array(rng.standard_normal(16, dtype=np.float32), "b2"),
    ]
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["h1"]),
        helper.make_node("Add", ["h1", "b1"], ["h2"]),
        helper.make_node("Relu", ["h2"], ["h3"]),
        helper.make_node("MatMul", ["h3", "w2"], ["h4"]),
        helper.make_node("Add", ["h4", "b2"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16])],
        init,
    )
    return _finish(graph)


def cnn_model(rng: np.random.Generator) -> onnx.ModelProto:
    """[1, 3, 64, 64] -> 7 x (Conv 3x3 + Relu), 32-64 channels -> [1, 64, 64, 64]."""
    channels = [3, 32, 32, 48, 48, 64, 64, 64]
    nodes, init = [], []
    current = "x"
    for i, (cin, cout) in enumerate(zip(channels, channels[1:])):
        scale = np.float32(np.sqrt(2.0 / (cin * 9)))
        init.append(numpy_helper.from_array(
            rng.standard_normal((cout, cin, 3, 3), dtype=np.float32) * scale, f"w{i}"))
        init.append(numpy_helper.from_array(np.zeros(cout, np.float32), f"b{i}"))
        nodes.append(helper.make_node("Conv", [current, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        current = f"r{i}" if i < len(channels) - 2 else "y"
        nodes.append(helper.make_node("Relu", [f"c{i}"], [current]))
    graph = helper.make_graph(
        nodes,
        "cnn",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 64, 64])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 64, 64])],
        init,
    )
    return _finish(graph)


def minilm_model() -> tuple[str | None, str]:
    """Path of all-MiniLM-L6-v2's ONNX file from the model hub, or None and why not."""
    try:
        from huggingface_hub import hf_hub_download

        return hf_hub_download("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx"), ""
    except Exception as error:  # no package, no network, hub refusal: the rows are skipped
        return None, f"all-MiniLM-L6-v2 skipped: model hub unreachable ({type(error).__name__}: {error})"


def large_mlp_model(rng: np.random.Generator, megabytes: int = 256) -> onnx.ModelProto:
    """[1, 1024] -> a chain of MatMul/Relu over ``megabytes`` MiB of 1024x1024 weights -> [1, 1024]."""
    layers = megabytes // 4
    init, nodes, name = [], [], "x"
    for i in range(layers):
        weights = (rng.standard_normal((1024, 1024), dtype=np.float32) / 32).astype(np.float32)
        init.append(numpy_helper.from_array(weights, f"w{i}"))
        nodes.append(helper.make_node("MatMul", [name, f"w{i}"], [f"m{i}"]))
        nodes.append(helper.make_node("Relu", [f"m{i}"], [f"r{i}"]))
        name = f"r{i}"
    nodes[-1].output[0] = "y"
    x, y = (helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 1024]) for name in ("x", "y"))
    return _finish(helper.make_graph(nodes, "large_mlp", [x], [y], init))
