"""Zero score threshold for the NonMaxSuppression nodes of TensorRT models."""

from typing import Any

import numpy as np
from onnx import ModelProto, numpy_helper

from morvane.optimizer.pass_core import ModelOptimizer
from morvane.utils.onnx import uid_tensor

__all__ = ["TensorrtNmsOptimizer"]


class TensorrtNmsOptimizer(ModelOptimizer):
    """
    Prepare NonMaxSuppression nodes for tensorrt backend. It is set score_threshold
    parameter to 0.0.

    Current tensorrt NMS plugin output has fixed shape and is padded to
    [max_output_boxes_per_class, 3]. Empty values is equal to [-1, -1, -1],
    such values can lead to crash in case of node combination NMS + ScatterND + ...
    """

    _NMS_SCORE_THRESHOLD_INPUT_INDEX = 4

    @staticmethod
    def _is_zero_initializer(model: ModelProto, tensor_name: str) -> bool:
        if tensor_name is not None and not isinstance(tensor_name, str):
            raise TypeError(f"tensor_name must be a string or None, got {type(tensor_name)} instead")
        for initializer in model.graph.initializer:
            if initializer.name == tensor_name:
                tensor_array = numpy_helper.to_array(initializer)
                # A score threshold is one value; any other size is not a zero threshold.
                return tensor_array.size == 1 and tensor_array.item() == 0.0
        return False

    def __call__(self, model: ModelProto, input_example: Any | None = None, **kwargs) -> ModelProto:
        index = self._NMS_SCORE_THRESHOLD_INPUT_INDEX
        for node in model.graph.node:
            if node.op_type != "NonMaxSuppression" or len(node.input) < index + 1:
                continue
            if self._is_zero_initializer(model, node.input[index]):
                continue
            score_threshold_initializer_name = uid_tensor(model, "score_threshold")
            model.graph.initializer.append(
                numpy_helper.from_array(np.array([0.0], dtype=np.float32), score_threshold_initializer_name)
            )
            del node.input[index]
            node.input.insert(index, score_threshold_initializer_name)
        return model
