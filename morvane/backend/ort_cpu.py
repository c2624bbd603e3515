"""ONNX Runtime backend on the CPU execution provider."""


import onnxruntime as ort

from morvane.backend.ort import OrtBackend
from morvane.utils.onnx import TModelOrPath

__all__ = ["OrtCpuBackend"]


class OrtCpuBackend(OrtBackend):
    """ORT backend with a CPU execution provider."""

    def __init__(
        self,
        model: TModelOrPath,
        inter_op_num_threads: int | None = None,
        intra_op_num_threads: int | None = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Path to the ONNX model or the loaded ModelProto.
        inter_op_num_threads : int, optional
            Number of threads that run graph nodes in parallel; None lets ONNX Runtime choose.
        intra_op_num_threads : int, optional
            Number of threads used inside one node; None lets ONNX Runtime choose.
        **kwargs
            Passed on to ``OrtBackend``.
        """
        session_options = ort.SessionOptions()
        if inter_op_num_threads is not None:
            session_options.inter_op_num_threads = inter_op_num_threads
        if intra_op_num_threads is not None:
            session_options.intra_op_num_threads = intra_op_num_threads

        super().__init__(
            model=model,
            session_options=session_options,
            provider_name="CPUExecutionProvider",
            **kwargs,
        )
