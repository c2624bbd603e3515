"""Optimizer builders: the chain of graph rewrites run before each kind of engine.

Every builder class is defined whatever is installed. A group whose platform
module cannot be imported (the TensorRT FP16 builders without TensorRT) keeps
the import error: ``usable_builder`` then gives a stub and logs the reason.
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

try:
    from morvane.utils.tensorrt import get_platform_info
except ImportError as error:
    _PLATFORM_ERROR: ImportError | None = error
else:
    _PLATFORM_ERROR = None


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


class OrtCudaOptimizerBuilder(OrtCpuOptimizerBuilder):
    pass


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


class TensorrtOptimizerBuilder(OrtTensorrtOptimizerBuilder):
    pass


class OrtTensorrtFp16OptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        if _PLATFORM_ERROR is not None:
            raise RuntimeError(
                f"{type(self).__name__} cannot be used here: {type(_PLATFORM_ERROR).__name__}: {_PLATFORM_ERROR}"
            ) from _PLATFORM_ERROR
        return _tensorrt_chain(model_type, fp16=get_platform_info().has_fast_fp16)


class TensorrtFp16OptimizerBuilder(OrtTensorrtFp16OptimizerBuilder):
    pass


class OrtOpenvinoOptimizerBuilder(OptimizerBuilder):
    def main_optimizer(self, model_type: ModelType | None) -> ModelOptimizer:
        return GeneralModelOptimizer()


class OpenvinoOptimizerBuilder(OrtOpenvinoOptimizerBuilder):
    pass


def unavailable_reason(builder_class: type[OptimizerBuilder]) -> ImportError | None:
    """The import error that leaves ``builder_class`` unusable here, or None."""
    if issubclass(builder_class, OrtTensorrtFp16OptimizerBuilder):
        return _PLATFORM_ERROR
    return None


def usable_builder(builder_class: type[OptimizerBuilder]) -> OptimizerBuilder:
    """An object of ``builder_class``; a stub, with the reason logged, when its group cannot be used here."""
    reason = unavailable_reason(builder_class)
    if reason is None:
        return builder_class()
    _LOGGER.info("%s cannot be used here: %s: %s", builder_class.__name__, type(reason).__name__, reason)
    return StubOptimizerBuilder()
