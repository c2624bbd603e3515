"""ONNX Runtime backend on the TensorRT execution provider."""

import os
from pathlib import Path
from typing import Any, Dict, Optional, Union

import onnxruntime as ort

from morvane.backend.ort import OrtBackend
from morvane.calibration.scale_ledgers import CalibrationTableTensorrt
from morvane.utils.onnx import TModelOrPath, has_fake_quantization_pattern

__all__ = ["OrtTensorrtBackend"]

# Readers of a calibration table file: the one its suffix names first, then the others.
_TABLE_READERS = ("flatbuffers", "json", "tensorrt")
_TABLE_SUFFIXES = {".flatbuffers": "flatbuffers", ".fbs": "flatbuffers", ".json": "json"}


def _read_calibration_table(path: Union[str, Path]) -> CalibrationTableTensorrt:
    """Reads a calibration table file in any of its three formats."""
    path = Path(path)
    preferred = _TABLE_SUFFIXES.get(path.suffix.lower())
    readers = sorted(_TABLE_READERS, key=lambda fmt: fmt != preferred)
    errors = []
    for fmt in readers:
        reader = getattr(CalibrationTableTensorrt, f"from_file_{fmt}")
        try:
            table = reader(path)
        except Exception as error:  # any failure: reported below, cause chained
            errors.append((fmt, error))
            continue
        # The text form takes any first line as its header: a file that gives it
        # no entry is no evidence of being a table.
        if fmt == "tensorrt" and not table.table:
            errors.append((fmt, ValueError("no entries")))
            continue
        return table
    details = "; ".join(f"as {fmt}: {error}" for fmt, error in errors)
    raise ValueError(f"Cannot read calibration table file {str(path)!r} ({details})") from errors[-1][1]


class OrtTensorrtBackend(OrtBackend):
    """ORT Backend with TensorRT execution provider.

    Note: the first launch of this backend can take a long time.
    """

    _CALIBRATION_TABLE_NAME = "calibration_table.flatbuffers"

    def __init__(
        self,
        model: TModelOrPath,
        model_cache_dir: Optional[Union[str, os.PathLike]] = None,
        engine_cache_enable: bool = True,
        enable_fp16: bool = False,
        trt_max_workspace_size: Optional[int] = None,
        provider_options: Optional[Dict[str, Any]] = None,
        calibration_table: Optional[Union[CalibrationTableTensorrt, str, Path]] = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Path to the ONNX model or the loaded ModelProto.
        model_cache_dir : str or path-like, optional
            Cache directory, it is used for TensorRT caching engine (created
            when missing). Needed when a calibration table is given.
        engine_cache_enable : bool
            Whether built engines are cached in ``model_cache_dir``.
        enable_fp16 : bool
            Enables FP16 precision if the hardware supports it.
        trt_max_workspace_size : int, optional
            Maximum workspace size any layer may use while the engine is built.
            Warning: with too little workspace TensorRT may find no implementation
            for a layer.
        provider_options : dict, optional
            Additional TensorRT provider options; the caller's mapping is not changed.
        calibration_table : CalibrationTableTensorrt or path, optional
            INT8 calibration table, or a calibration table file in FlatBuffers,
            JSON or TensorRT text form as ``CalibrationTableTensorrt`` writes
            them (thresholds, not TensorRT scales). Every threshold must be a
            finite non-negative number within float32 range.
        **kwargs
            Passed on to ``OrtBackend``.
        """
        has_table = isinstance(calibration_table, CalibrationTableTensorrt) or bool(calibration_table)

        if model_cache_dir is not None:
            if not isinstance(model_cache_dir, (str, os.PathLike)):
                raise TypeError(
                    f"model_cache_dir must be a str or path-like, got {type(model_cache_dir).__name__}"
                )
            model_cache_dir = Path(os.fspath(model_cache_dir)) if os.fspath(model_cache_dir) else None
        if has_table and model_cache_dir is None:
            raise ValueError(
                "A cache directory (model_cache_dir) is needed for the calibration table: "
                "the TensorRT provider reads the table from there"
            )
        if model_cache_dir is not None and (has_table or engine_cache_enable):
            model_cache_dir.mkdir(parents=True, exist_ok=True)

        provider_options = {} if provider_options is None else dict(provider_options)

        if engine_cache_enable and model_cache_dir:
            provider_options["trt_engine_cache_enable"] = "True"
            provider_options["trt_engine_cache_path"] = model_cache_dir.resolve()

        if enable_fp16:
            # Only FP16 asks the platform, so the module imports without TensorRT.
            from morvane.utils.tensorrt import get_platform_info

            provider_options["trt_fp16_enable"] = str(get_platform_info().has_fast_fp16)

        if trt_max_workspace_size is not None:
            provider_options["trt_max_workspace_size"] = trt_max_workspace_size

        if has_fake_quantization_pattern(model) or has_table:
            provider_options["trt_int8_enable"] = "True"

        if has_table:
            destination = model_cache_dir.joinpath(self._CALIBRATION_TABLE_NAME).resolve()
            if not isinstance(calibration_table, CalibrationTableTensorrt):
                calibration_table = _read_calibration_table(calibration_table)
            # The writer refuses what the provider could not read (names, thresholds).
            calibration_table.to_file_flatbuffers(destination)
            provider_options["trt_int8_calibration_table_name"] = self._CALIBRATION_TABLE_NAME
            # The provider looks the table up relative to its engine cache path.
            provider_options["trt_engine_cache_path"] = model_cache_dir.resolve()

        session_options = ort.SessionOptions()
        session_options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL

        super().__init__(
            model=model,
            provider_name="TensorrtExecutionProvider",
            provider_options=provider_options,
            session_options=session_options,
            **kwargs,
        )
