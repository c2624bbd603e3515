"""Optimizer builders: the chain of graph rewrites run before each kind of engine.

A second name of a builder is the very same class. Without the platform module
(TensorRT not installed) the two TensorRT FP16 names are ``StubOptimizerBuilder``
itself; ``usable_builder`` then logs the import error that put it there.
"""

import logging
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

_LOGGER = logging.getLogger(__name__)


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
        # Where the stub stands for the FP16 builders, their import error is the cause.
        raise RuntimeError("StubOptimizerBuilder cannot be used to build the optimizer") from _PLATFORM_ERROR

    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return IdentityModelOptimizer()


class OrtCpuOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return InputModelOptimizer()


OrtCudaOptimizerBuilder = OrtCpuOptimizerBuilder


def _tensorrt_chain(model_type: ModelType | None, fp16: bool) -> ModelOptimizer:
    """The NMS threshold rewrite (but for models with NMS of their own), the
    general clean-up and, with ``fp16``, the FP16 range clipping."""
    optimizers: list[ModelOptimizer] = [GeneralModelOptimizer()]
    if fp16:
        optimizers.append(FP16ModelOptimizer())
    if model_type != ModelType.YOLO_V5_NMS:
        optimizers.insert(0, TensorrtNmsOptimizer())
    return CompoundModelOptimizer(optimizers)


class OrtTensorrtOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return _tensorrt_chain(model_type, fp16=False)


TensorrtOptimizerBuilder = OrtTensorrtOptimizerBuilder

try:
    from morvane.utils.tensorrt import get_platform_info

    class OrtTensorrtFp16OptimizerBuilder(OptimizerBuilder):
        def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
            return _tensorrt_chain(model_type, fp16=get_platform_info().has_fast_fp16)

except ImportError as error:
    _PLATFORM_ERROR: ImportError | None = error
    OrtTensorrtFp16OptimizerBuilder = StubOptimizerBuilder
else:
    _PLATFORM_ERROR = None

TensorrtFp16OptimizerBuilder = OrtTensorrtFp16OptimizerBuilder


class OrtOpenvinoOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return GeneralModelOptimizer()


OpenvinoOptimizerBuilder = OrtOpenvinoOptimizerBuilder


def usable_builder(builder_class: type[OptimizerBuilder]) -> OptimizerBuilder:
    """A new object of ``builder_class``. Where that is the stub standing for the
    TensorRT FP16 builders, the platform module's import error is logged (INFO)."""
    if builder_class is StubOptimizerBuilder and _PLATFORM_ERROR is not None:
        _LOGGER.info(
            "OrtTensorrtFp16OptimizerBuilder and TensorrtFp16OptimizerBuilder are StubOptimizerBuilder here: %s: %s",
            type(_PLATFORM_ERROR).__name__,
            _PLATFORM_ERROR,
        )
    return builder_class()
