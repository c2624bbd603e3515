"""ONNX Runtime backend on the CUDA execution provider."""

from typing import Any

from morvane.backend.ort import OrtBackend
from morvane.utils.onnx import TModelOrPath

__all__ = ["OrtCudaBackend"]


class OrtCudaBackend(OrtBackend):
    """ORT backend with a CUDA execution provider."""

    def __init__(
        self,
        model: TModelOrPath,
        provider_options: dict[str, Any] | None = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Path to the ONNX model or the loaded ModelProto.
        provider_options : dict, optional
            CUDA ORT provider options or None.
        **kwargs
            Passed on to ``OrtBackend``.
        """
        super().__init__(
            model=model,
            provider_name="CUDAExecutionProvider",
            provider_options=provider_options,
            **kwargs,
        )
