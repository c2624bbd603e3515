"""Small ONNX models shared by the backend tests."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _finish(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(model)
    return model


def mlp_model(batch="N", hidden: int = 8) -> onnx.ModelProto:
    """Inputs x [batch, 16] and s [1, hidden]; outputs y = x @ W + b and z = relu(y) * s."""
    rng = np.random.default_rng(0)
    init = [
        numpy_helper.from_array(rng.standard_normal((16, hidden)).astype(np.float32), "W"),
        numpy_helper.from_array(rng.standard_normal(hidden).astype(np.float32), "b"),
    ]
    nodes = [
        helper.make_node("MatMul", ["x", "W"], ["xw"]),
        helper.make_node("Add", ["xw", "b"], ["y"]),
        helper.make_node("Relu", ["y"], ["r"]),
        helper.make_node("Mul", ["r", "s"], ["z"]),
    ]
    graph = helper.make_graph(
        nodes,
        "mlp",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 16]),
            helper.make_tensor_value_info("s", TensorProto.FLOAT, [1, hidden]),
        ],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, hidden]),
            helper.make_tensor_value_info("z", TensorProto.FLOAT, [batch, hidden]),
        ],
        init,
    )
    return _finish(graph)
