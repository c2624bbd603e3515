"""Quick tour of morvane's model utilities.

Builds a small ONNX model (MatMul + Add + Relu with a dynamic batch axis),
saves it into a temporary directory, inspects it and names the directory where
an engine built from it would be cached. Nothing is written outside the
temporary directory.
"""

import tempfile
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from morvane.utils.cache_keys import glue_salt, model_cache_dir
from morvane.utils.onnx import dynamic_axis_from_onnx_model, maybe_load_model, model_inputs_info, shape_from_value_info


def build_model() -> onnx.ModelProto:
    rng = np.random.default_rng(0)
    weight = numpy_helper.from_array(rng.standard_normal((4, 3)).astype(np.float32), "weight")
    bias = numpy_helper.from_array(rng.standard_normal(3).astype(np.float32), "bias")
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["input", "weight"], ["projected"]),
            helper.make_node("Add", ["projected", "bias"], ["shifted"]),
            helper.make_node("Relu", ["shifted"], ["output"]),
        ],
        "quickstart",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 4])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", 3])],
        initializer=[weight, bias],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def run_on_onnxruntime(path: Path, example: np.ndarray) -> None:
    try:
        import onnxruntime
    except ImportError:
        print("ONNX Runtime is not installed: skipping the run")
        return
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (output,) = session.run(None, {"input": example})
    print(f"ONNX Runtime (CPU) output shape: {output.shape}")


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="morvane_demo_") as workdir:
        path = Path(workdir) / "quickstart.onnx"
        onnx.save(build_model(), path)
        model = maybe_load_model(path)
        print(f"Saved and reloaded {path.name} ({len(model.graph.node)} nodes)")

        print("Inputs:")
        for info in model_inputs_info(model):
            element_type = TensorProto.DataType.Name(info.type.tensor_type.elem_type)
            shape = shape_from_value_info(info, dynamic_axes_as_str=True)
            print(f"  {info.name}: shape {shape}, element type {element_type}")
        print(f"Dynamic axes: {dynamic_axis_from_onnx_model(model)}")

        example = np.ones((2, 4), dtype=np.float32)
        salt = glue_salt("ORT_CPU", {"input": example})
        print(f"Engine cache directory (not created): {model_cache_dir(path, salt, prefix='demo')}")

        run_on_onnxruntime(path, example)


if __name__ == "__main__":
    main()
