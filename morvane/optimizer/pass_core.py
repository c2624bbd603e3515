"""The model optimizer interface and its chaining."""

from abc import ABC, abstractmethod
from typing import Any

from onnx import ModelProto

__all__ = ["ModelOptimizer", "CompoundModelOptimizer"]


class ModelOptimizer(ABC):
    """Interface for optimizing models (ModelProto)."""

    @abstractmethod
    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        """
        Transforms model and returns the result.

        Parameters
        ----------
        model : ModelProto
            Model to be optimized.
        input_example : Optional[Dict[str, Any]]
            Example of input data.
        **kwargs
            Additional parameters which will be handled by specific model optimizer.

        Returns
        -------
        ModelProto
            Optimized model.
        """


class CompoundModelOptimizer(ModelOptimizer):
    """
    Creates sequence of optimizers and applies them one by one.
    The output from ``n``-th optimizer is fed into input of the ``n + 1``-th optimizers and so on.
    """

    def __init__(self, optimizers: list[ModelOptimizer]):
        """
        Parameters
        ----------
        optimizers : List[ModelOptimizer]
            Optimizers to compound.
        """
        if not optimizers:
            raise ValueError("Number of optimizers must be >= 1")
        self._optimizers = optimizers
        super().__init__()

    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        for optimizer in self._optimizers:
            model = optimizer(model=model, input_example=input_example, **kwargs)
        return model


class IdentityModelOptimizer(ModelOptimizer):
    def __call__(self, model: ModelProto, input_example: dict[str, Any] | None = None, **kwargs) -> ModelProto:
        return model
