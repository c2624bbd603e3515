"""ONNX Runtime backend on the OpenVINO execution provider."""

import numbers
import os
from collections.abc import Iterator
from contextlib import contextmanager, nullcontext
from pathlib import Path
from typing import Any

import onnxruntime as ort

from morvane.backend.ort import OrtBackend
from morvane.utils.cache_dirs import cache_dir_path
from morvane.utils.file_locks import directory_lock
from morvane.utils.onnx import TModelOrPath, has_fake_quantization_pattern

__all__ = ["OrtOpenvinoBackend"]

_PROVIDER = "OpenVINOExecutionProvider"
_CACHE_LOCK_NAME = ".openvino-provider.lock"
# Suffix of the files the provider compiles into its cache directory.
_BLOB_SUFFIX = ".blob"


class OrtOpenvinoBackend(OrtBackend):
    """ORT backend with a OpenVINO execution provider."""

    def __init__(
        self,
        model: TModelOrPath,
        input_example: Any | None = None,
        inter_op_num_threads: int | None = None,
        intra_op_num_threads: int | None = None,
        openvino_num_threads: int | None = None,
        model_cache_dir: str | os.PathLike | None = None,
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
            Number of inference threads of the OpenVINO provider. Raising it can
            improve or degrade performance; tune it last. None or 0 lets the provider choose.
        model_cache_dir : str or path-like, optional
            Cache directory, used for QDQ quantization: an existing directory,
            where the provider writes its compiled models (".blob" files).
        **kwargs
            Passed on to ``OrtBackend``.
        """
        session_options = ort.SessionOptions()
        session_options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL

        provider_options = {"device_type": "CPU", "precision": "FP32"}
        cache_dir = None
        if has_fake_quantization_pattern(model):
            cache_dir = _existing_directory(model_cache_dir)
            provider_options["enable_qdq_optimizer"] = "True"
            provider_options["cache_dir"] = str(cache_dir)

        if inter_op_num_threads is not None:
            session_options.inter_op_num_threads = inter_op_num_threads
        if intra_op_num_threads is not None:
            session_options.intra_op_num_threads = intra_op_num_threads
        if openvino_num_threads is not None:
            # The provider drops itself, logging only, for a count it cannot read,
            # and warns about 0, which then means its own choice.
            if isinstance(openvino_num_threads, bool) or not isinstance(openvino_num_threads, numbers.Integral):
                raise TypeError(
                    f"openvino_num_threads must be an int, got {type(openvino_num_threads).__name__}"
                )
            if openvino_num_threads < 0:
                raise ValueError(f"openvino_num_threads must be >= 0, got {openvino_num_threads}")
            if openvino_num_threads > 0:
                provider_options["num_of_threads"] = str(int(openvino_num_threads))

        # The provider writes its blobs in place and takes no lock: two sessions
        # compiling into one directory at once can fail (a blob vanishes under
        # its writer). So one session at a time is created on a cache directory.
        # A session that fails takes the blobs it compiled with it: they would
        # only serve another attempt that fails.
        lock = nullcontext() if cache_dir is None else directory_lock(cache_dir, _CACHE_LOCK_NAME)
        with lock, _new_blobs_removed_on_error(cache_dir):
            super().__init__(
                model=model,
                provider_name=_PROVIDER,
                provider_options=provider_options,
                session_options=session_options,
                input_example=input_example,
                **kwargs,
            )

        # With disable_fallback=False the base takes whatever provider the
        # session got. An available provider that is missing refused its
        # options (ONNX Runtime then logs why and runs on the CPU provider):
        # never let that pass as an OpenVINO backend.
        providers = self._session.get_providers()
        if providers[0] != _PROVIDER and _PROVIDER in ort.get_available_providers():
            raise RuntimeError(
                f"{_PROVIDER} refused the provider options {provider_options} and the session "
                f"fell back to {providers}; ONNX Runtime's log gives the reason"
            )


def _existing_directory(model_cache_dir: Any) -> Path:
    """The QDQ model's cache directory, resolved: the provider compiles into it."""
    if model_cache_dir is None:
        raise ValueError(f"Got invalid cache dir: {model_cache_dir}")
    path = cache_dir_path(model_cache_dir)
    # A regular file would pass an existence test and then fail inside the provider.
    if not path.is_dir():
        raise ValueError(f"Got invalid cache dir: {model_cache_dir}")
    return path.resolve()


def _blob_names(directory: Path) -> set[str]:
    try:
        with os.scandir(directory) as entries:
            return {e.name for e in entries if e.name.endswith(_BLOB_SUFFIX) and e.is_file(follow_symlinks=False)}
    except FileNotFoundError:
        return set()


@contextmanager
def _new_blobs_removed_on_error(cache_dir: Path | None) -> Iterator[None]:
    """Removes the provider's blobs that appeared in ``cache_dir`` during the block, when it raises.

    Blobs that were there before stay: they are a working session's.
    """
    if cache_dir is None:
        yield
        return
    before = _blob_names(cache_dir)
    try:
        yield
    except BaseException:
        for name in _blob_names(cache_dir) - before:
            try:
                os.unlink(cache_dir / name)
            except FileNotFoundError:
                pass
        raise
