"""Optimizer builders: the chain of graph rewrites run before each kind of engine."""

from abc import ABC, abstractmethod

from morvane.optimizer.feed_pass import InputModelOptimizer
from morvane.optimizer.graph_tidy import GeneralModelOptimizer
from morvane.optimizer.half_float_pass import FP16ModelOptimizer
from morvane.optimizer.models.registry import PASS_CORE_REGISTRY
from morvane.optimizer.pass_core import CompoundModelOptimizer, IdentityModelOptimizer, ModelOptimizer
from morvane.optimizer.suppress_pass import TensorrtNmsOptimizer
from morvane.type import ModelType

__all__ = [
    "OptimizerBuilder",
    "StubOptimizerBuilder",
    "OrtCpuOptimizerBuilder",
    "OrtCudaOptimizerBuilder",
    "OrtOpenvinoOptimizerBuilder",
    "OrtTensorrtOptimizerBuilder",
    "OrtTensorrtFp16OptimizerBuilder",
    "OpenvinoOptimizerBuilder",
    "TensorrtOptimizerBuilder",
    "TensorrtFp16OptimizerBuilder",
]


class OptimizerBuilder(ABC):
    """Optimizer builder base class.

    If it is possible, do not override __call__ method, implement main_optimizer and model_type_optimizer instead.
    """

    def __call__(self, model_type: ModelType | None) -> ModelOptimizer:
        """Produces optimizer by function arguments.

        The model-specific optimizer, when a model type is given, runs before
        the builder's main optimizer.
        """
        optimizers = []
        if model_type:
            optimizers.append(self.model_type_optimizer(model_type))
        optimizers.append(self.main_optimizer(model_type=model_type))
        return CompoundModelOptimizer(optimizers=optimizers)

    @abstractmethod
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        """Returns optimizer for specified backend."""

    @staticmethod
    def model_type_optimizer(model_type: ModelType) -> ModelOptimizer:
        """Returns model-specific optimizer."""
        return PASS_CORE_REGISTRY[model_type]()


class StubOptimizerBuilder(OptimizerBuilder):
    """Stub for optimizer builders."""

    def __call__(self, model_type: ModelType | None) -> ModelOptimizer:
        raise RuntimeError("StubOptimizerBuilder cannot be used to build the optimizer")

    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return IdentityModelOptimizer()


class OrtCpuOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return InputModelOptimizer()


OrtCudaOptimizerBuilder = OrtCpuOptimizerBuilder


class OrtTensorrtOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        optimizers: list[ModelOptimizer] = [GeneralModelOptimizer()]
        if model_type != ModelType.YOLO_V5_NMS:
            optimizers.insert(0, TensorrtNmsOptimizer())
        return CompoundModelOptimizer(optimizers)


TensorrtOptimizerBuilder = OrtTensorrtOptimizerBuilder

try:
    from morvane.utils.tensorrt import get_platform_info

    class OrtTensorrtFp16OptimizerBuilder(OptimizerBuilder):
        def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
            optimizers: list[ModelOptimizer] = [GeneralModelOptimizer()]
            if get_platform_info().has_fast_fp16:
                optimizers.append(FP16ModelOptimizer())
            if model_type != ModelType.YOLO_V5_NMS:
                optimizers.insert(0, TensorrtNmsOptimizer())
            return CompoundModelOptimizer(optimizers)

except ImportError:
    OrtTensorrtFp16OptimizerBuilder = StubOptimizerBuilder

TensorrtFp16OptimizerBuilder = OrtTensorrtFp16OptimizerBuilder


class OrtOpenvinoOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return GeneralModelOptimizer()


OpenvinoOptimizerBuilder = OrtOpenvinoOptimizerBuilder
