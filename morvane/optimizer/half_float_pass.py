"""Clipping of floating-point initializers to the FP16 range."""

from typing import Any

import numpy as np
import onnx
from onnx import ModelProto, TensorProto

from morvane.optimizer.pass_core import ModelOptimizer
from morvane.utils.onnx import map_initializer_names_to_tensor_proto

__all__ = ["FP16ModelOptimizer"]


class FP16ModelOptimizer(ModelOptimizer):
    """
    Clips all initializers with FP32 and FP64 (double) data type to FP16 range.
    """

    _FP_16_MIN = np.finfo(np.float16).min
    _FP_16_MAX = np.finfo(np.float16).max
    _CLIPPED_TYPES = (TensorProto.DOUBLE, TensorProto.FLOAT)

    def __call__(self, model: ModelProto, input_example: Any | None = None, **kwargs) -> ModelProto:
        initializers = map_initializer_names_to_tensor_proto(model)
        for name, initializer in initializers.items():
            if initializer.data_type not in self._CLIPPED_TYPES:
                continue
            array = onnx.numpy_helper.to_array(initializer)
            # np.clip keeps the array's own element type (float32 stays float32).
            clipped = np.clip(array, a_min=self._FP_16_MIN, a_max=self._FP_16_MAX)
            tensor = onnx.numpy_helper.from_array(clipped, name)
            initializer.CopyFrom(tensor)
        return model
