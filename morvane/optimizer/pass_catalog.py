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
)
from morvane.type import BackendType, ModelType

__all__ = ["OptimizerFactory"]

_LOGGER = getLogger(__name__)


class OptimizerFactory:
    """Produces optimizer."""

    __instance: "OptimizerFactory | None" = None

    def __new__(cls):
        if cls.__instance is not None:
            return cls.__instance
        cls.__instance = super().__new__(cls)
        cls.__instance._builders = {}
        cls.__instance.register_builder(BackendType.ORT_CPU, OrtCpuOptimizerBuilder())
        cls.__instance.register_builder(BackendType.ORT_CUDA, OrtCudaOptimizerBuilder())
        cls.__instance.register_builder(BackendType.ORT_OPENVINO, OrtOpenvinoOptimizerBuilder())
        cls.__instance.register_builder(BackendType.ORT_TENSORRT, OrtTensorrtOptimizerBuilder())
        cls.__instance.register_builder(BackendType.ORT_TENSORRT_FP16, OrtTensorrtFp16OptimizerBuilder())
        cls.__instance.register_builder(BackendType.OPENVINO, OpenvinoOptimizerBuilder())
        cls.__instance.register_builder(BackendType.TENSORRT, TensorrtOptimizerBuilder())
        cls.__instance.register_builder(BackendType.TENSORRT_FP16, TensorrtFp16OptimizerBuilder())
        return cls.__instance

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
            _LOGGER.info("Optimizer builder for " + backend_type.name + " is not registered")
            return
        self._builders[backend_type] = builder
        _LOGGER.info("Optimizer builder for " + backend_type.name + " is registered")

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
