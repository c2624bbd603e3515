"""The process-wide optimizer factory."""

from logging import getLogger

from morvane.optimizer.pass_core import ModelOptimizer
from morvane.optimizer.pass_recipes import (
    OpenvinoOptimizerBuilder,
    OptimizerBuilder,
    OrtCpuOptimizerBuilder,
    OrtCudaOptimizerBuilder,
    OrtOpenvinoOptimizerBuilder,
    OrtTensorrtFp16OptimizerBuilder,
    OrtTensorrtOptimizerBuilder,
    StubOptimizerBuilder,
    TensorrtFp16OptimizerBuilder,
    TensorrtOptimizerBuilder,
    usable_builder,
)
from morvane.type import BackendType, ModelType
from morvane.utils.singletons import process_singleton

__all__ = ["OptimizerFactory"]

_LOGGER = getLogger(__name__)


class OptimizerFactory:
    """Produces optimizer."""

    __instance: "OptimizerFactory | None" = None

    def __new__(cls):
        return process_singleton(cls, "_OptimizerFactory__instance", _fill_table)

    def __init__(self):
        pass

    def register_builder(self, backend_type: BackendType, builder: OptimizerBuilder) -> None:
        """
        Registers optimizer builder for specified backend.

        Parameters
        ----------
        backend_type : BackendType
            Backend type for which the builder will be registered.
        builder : OptimizerBuilder
            Builder which will construct optimizer.
        """
        if isinstance(builder, StubOptimizerBuilder):
            _LOGGER.info("Optimizer builder for %s is not registered", backend_type.name)
            return
        self._builders[backend_type] = builder
        _LOGGER.info("Optimizer builder for %s is registered", backend_type.name)

    def create(self, backend_type: BackendType, model_type: ModelType | None) -> ModelOptimizer:
        """Creates optimizer.

        Parameters
        ----------
        backend_type : BackendType
            Backend type.
        model_type : Optional[ModelType]
            Apply or not model-specific optimizer.

        Returns
        -------
        ModelOptimizer
            Optimizer for specified backend.
        """
        try:
            builder = self._builders[backend_type]
        except KeyError as error:
            raise KeyError(f"No optimizer found for {backend_type}") from error
        return builder(model_type=model_type)


def _fill_table(factory: OptimizerFactory) -> None:
    factory._builders = {}
    for backend_type, builder_class in (
        (BackendType.ORT_CPU, OrtCpuOptimizerBuilder),
        (BackendType.ORT_CUDA, OrtCudaOptimizerBuilder),
        (BackendType.ORT_OPENVINO, OrtOpenvinoOptimizerBuilder),
        (BackendType.ORT_TENSORRT, OrtTensorrtOptimizerBuilder),
        (BackendType.ORT_TENSORRT_FP16, OrtTensorrtFp16OptimizerBuilder),
        (BackendType.OPENVINO, OpenvinoOptimizerBuilder),
        (BackendType.TENSORRT, TensorrtOptimizerBuilder),
        (BackendType.TENSORRT_FP16, TensorrtFp16OptimizerBuilder),
    ):
        factory.register_builder(backend_type, usable_builder(builder_class))
