"""ONNX Runtime backend on the OpenVINO execution provider."""

from pathlib import Path
from typing import Any, Optional

import onnxruntime as ort

from morvane.backend.ort import OrtBackend
from morvane.utils.onnx import TModelOrPath, has_fake_quantization_pattern

__all__ = ["OrtOpenvinoBackend"]


class OrtOpenvinoBackend(OrtBackend):
    """ORT backend with a OpenVINO execution provider."""

    def __init__(
        self,
        model: TModelOrPath,
        input_example: Optional[Any] = None,
        inter_op_num_threads: Optional[int] = None,
        intra_op_num_threads: Optional[int] = None,
        openvino_num_threads: Optional[int] = None,
        model_cache_dir: Optional[Path] = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Path to the ONNX model or the loaded ModelProto.
        input_example : Any, optional
            Example of input data, needed only for models with dynamic axes.
        inter_op_num_threads : int, optional
            Number of threads that run graph nodes in parallel; None lets ONNX Runtime choose.
        intra_op_num_threads : int, optional
            Number of threads used inside one node; None lets ONNX Runtime choose.
        openvino_num_threads : int, optional
            Length of the OpenVINO engine's asynchronous task queue. Raising it can
            improve or degrade performance; tune it last. None lets the provider choose.
        model_cache_dir : Path, optional
            Cache directory, used for QDQ quantization: the provider's work directory.
        **kwargs
            Passed on to ``OrtBackend``.
        """
        session_options = ort.SessionOptions()
        session_options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL

        provider_options = {"device_type": "CPU_FP32"}
        if has_fake_quantization_pattern(model):
            if model_cache_dir is None or not model_cache_dir.exists():
                raise ValueError(f"Got invalid cache dir: {model_cache_dir}")
            provider_options["enable_optimization"] = "True"
            provider_options["optimization_workdir"] = str(model_cache_dir.resolve())

        if inter_op_num_threads is not None:
            session_options.inter_op_num_threads = inter_op_num_threads
        if intra_op_num_threads is not None:
            session_options.intra_op_num_threads = intra_op_num_threads
        if openvino_num_threads is not None:
            provider_options["num_of_threads"] = str(openvino_num_threads)

        super().__init__(
            model=model,
            provider_name="OpenVINOExecutionProvider",
            provider_options=provider_options,
            session_options=session_options,
            input_example=input_example,
            **kwargs,
        )
