"""The backend factory: one builder per backend type."""

from logging import getLogger
from typing import Any

from morvane.backend.backend import Backend
from morvane.backend.engine_assembly import (
    AutoCpuBackendBuilder,
    AutoGpuBackendBuilder,
    BackendBuilder,
    OpenvinoBackendBuilder,
    OrtCpuBackendBuilder,
    OrtCudaBackendBuilder,
    OrtOpenvinoBackendBuilder,
    OrtTensorrtBackendBuilder,
    OrtTensorrtFp16BackendBuilder,
    StubBackendBuilder,
    TensorrtBackendBuilder,
    TensorrtFp16BackendBuilder,
    unavailable_reason,
    usable_builder,
)
from morvane.type import BackendType, ModelType
from morvane.utils.onnx import TModelOrPath
from morvane.utils.singletons import process_singleton

__all__ = ["BackendFactory"]

_LOGGER = getLogger(__name__)


class BackendFactory:
    """
    BackendFactory produces :class:`~morvane.backend.backend.Backend` instances via :func:`create` method.

    Note, BackendFactory is a singleton, to get an instance call constructor: ``BackendFactory()``.

    Examples
    --------

    Inference on YOLOv5s model on GPU with YOLO-specific optimizations:

    >>> from morvane.backend import BackendFactory
    >>> from morvane.type import BackendType, ModelType
    ...
    >>> backend = BackendFactory().create(
    ...     model='path/to/yolov5s.onnx',
    ...     backend_type=BackendType.AUTO_GPU,
    ...     model_type=ModelType.YOLO_V5,
    ...     input_example=np.ones((1, 3, 640, 640), dtype=np.float32),
    ... )
    >>> prediction = backend(inputs)
    """

    __instance = None

    def __new__(cls):
        return process_singleton(cls, "_BackendFactory__instance", _fill_table)

    def __init__(self):
        pass

    def register_builder(self, backend_type: BackendType, builder: BackendBuilder) -> None:
        """
        Registers builder for specified backend.

        Parameters
        ----------
        backend_type : BackendType
            Backend for which the builder will be registered.
        builder : BackendBuilder
            Builder for backend.
        """
        if isinstance(builder, StubBackendBuilder):
            _LOGGER.info("Builder for %s is not registered", backend_type.name)
            return
        self._builders[backend_type] = builder
        _LOGGER.info("Builder for %s is registered", backend_type.name)

    def create(
        self,
        model: TModelOrPath,
        backend_type: BackendType,
        model_type: ModelType | None = None,
        input_example: Any | None = None,
        **kwargs,
    ) -> Backend:
        """
        Creates :class:`~morvane.backend.backend.Backend` instance.

        Parameters
        ----------
        model : Path, str or ModelProto
            Model for inference. It can be path to ONNX or ModelProto.
        backend_type : ~morvane.type.internal.BackendType
            The type of the backend to be created.
            Allows to choose among different inference technologies.
        model_type : ModelType or None
            Specifying the type of the model allows to apply model-specific optimizations.
        input_example : Any or None
            Example of input data (only required if the model has dynamic axes).
            Text, images or some other typical input for model.
        **kwargs
            Additional keyword arguments.

        Returns
        -------
        ~morvane.backend.backend.Backend
            :class:`~morvane.backend.backend.Backend` instance ready-to-use for inference.
        """
        try:
            builder = self._builders[backend_type]
        except KeyError as error:
            refusal = KeyError(f"No builder found for {backend_type}")
            reason = unavailable_reason(backend_type)
            if reason is None:
                if not isinstance(backend_type, BackendType):
                    members = ", ".join(f"BackendType.{member.name}" for member in BackendType)
                    refusal.add_note(f"backend_type must be a BackendType member ({members}), got {backend_type!r}")
                raise refusal from error
            # Its engine cannot be used here (its module failed to import): that is the cause.
            refusal.add_note(f"{backend_type.name} cannot be built here: {type(reason).__name__}: {reason}")
            raise refusal from reason
        return builder(model=model, model_type=model_type, input_example=input_example, **kwargs)


def _fill_table(factory: BackendFactory) -> None:
    factory._builders = {}
    for backend_type, builder_class in (
        (BackendType.ORT_CPU, OrtCpuBackendBuilder),
        (BackendType.ORT_CUDA, OrtCudaBackendBuilder),
        (BackendType.ORT_OPENVINO, OrtOpenvinoBackendBuilder),
        (BackendType.ORT_TENSORRT, OrtTensorrtBackendBuilder),
        (BackendType.ORT_TENSORRT_FP16, OrtTensorrtFp16BackendBuilder),
        (BackendType.OPENVINO, OpenvinoBackendBuilder),
        (BackendType.TENSORRT, TensorrtBackendBuilder),
        (BackendType.TENSORRT_FP16, TensorrtFp16BackendBuilder),
        (BackendType.AUTO_CPU, AutoCpuBackendBuilder),
        (BackendType.AUTO_GPU, AutoGpuBackendBuilder),
    ):
        factory.register_builder(backend_type, builder=usable_builder(builder_class, backend_type))
