"""Removal of initializers from the graph inputs."""

from typing import Any

from onnx import ModelProto

from morvane.optimizer.pass_core import ModelOptimizer
from morvane.utils.onnx import remove_initializers_from_input

__all__ = ["InputModelOptimizer"]


class InputModelOptimizer(ModelOptimizer):
    """Removes initializers from graph input."""

    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        remove_initializers_from_input(model)
        return model
