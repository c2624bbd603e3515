"""ONNX Runtime backend on the TensorRT execution provider."""

import logging
import os
from pathlib import Path
from typing import Any

import onnxruntime as ort

from morvane.backend.ort import OrtBackend
from morvane.calibration.scale_ledgers import CalibrationTableTensorrt
from morvane.utils.cache_dirs import cache_dir_path
from morvane.utils.cache_entry import CheckedPath
from morvane.utils.cache_keys import model_md5
from morvane.utils.onnx import TModelOrPath, has_fake_quantization_pattern

__all__ = ["OrtTensorrtBackend"]

_LOGGER = logging.getLogger(__name__)

# With this option true the provider reads a table in TensorRT's own text form,
# not the FlatBuffers table this preset writes.
_NATIVE_TABLE_OPTION = "trt_int8_use_native_calibration_table"

# Readers of a calibration table file: the one its suffix names first, then the others.
_TABLE_READERS = ("flatbuffers", "json")
_TABLE_SUFFIXES = {".flatbuffers": "flatbuffers", ".fbs": "flatbuffers", ".json": "json"}


def _read_calibration_table(path: str | Path) -> CalibrationTableTensorrt:
    """Reads a calibration table file in FlatBuffers or JSON form.

    A file in the TensorRT text form is refused: such files hold thresholds when
    this library writes them and INT8 scales (threshold / 127) when TensorRT
    does, and the file does not say which.
    """
    path = Path(path)
    preferred = _TABLE_SUFFIXES.get(path.suffix.lower())
    readers = sorted(_TABLE_READERS, key=lambda fmt: fmt != preferred)
    errors = []
    for fmt in readers:
        reader = getattr(CalibrationTableTensorrt, f"from_file_{fmt}")
        try:
            return reader(path)
        except Exception as error:  # any failure: reported below, cause chained
            errors.append((fmt, error))
    if _is_tensorrt_text_table(path):
        raise ValueError(
            f"Calibration table file {str(path)!r} is in the TensorRT text form, which holds thresholds when "
            "this library writes it and INT8 scales when TensorRT does: load it with "
            "CalibrationTableTensorrt.from_file_tensorrt (a file of thresholds) and pass the table object"
        ) from errors[-1][1]
    details = "; ".join(f"as {fmt}: {error}" for fmt, error in errors)
    raise ValueError(f"Cannot read calibration table file {str(path)!r} ({details})") from errors[-1][1]


def _is_tensorrt_text_table(path: Path) -> bool:
    """Whether the file reads as a TensorRT text table: a "TRT-" header, or entries."""
    try:
        with path.open("rb") as table_file:
            if b"TRT-" in table_file.readline(4096):
                return True
        return bool(CalibrationTableTensorrt.from_file_tensorrt(path).table)
    except Exception:  # not readable as text: not that form
        return False


def _is_true_option(value: Any) -> bool:
    """Whether ONNX Runtime reads a provider option value as true."""
    return str(value) in ("1", "True", "true")


class OrtTensorrtBackend(OrtBackend):
    """ORT Backend with TensorRT execution provider.

    Note: the first launch of this backend can take a long time.
    """

    _CALIBRATION_TABLE_NAME = "calibration_table.flatbuffers"

    def __init__(
        self,
        model: TModelOrPath,
        model_cache_dir: str | os.PathLike | None = None,
        engine_cache_enable: bool = True,
        enable_fp16: bool = False,
        trt_max_workspace_size: int | None = None,
        provider_options: dict[str, Any] | None = None,
        calibration_table: CalibrationTableTensorrt | str | Path | None = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Path to the ONNX model or the loaded ModelProto.
        model_cache_dir : str or path-like, optional
            Cache directory, it is used for TensorRT caching engine (created
            when missing). Needed when a calibration table is given. With
            the engine cache on, the provider's engines and the table go to a
            subdirectory named by the model's digest (its external data
            included), since the provider tells models apart by their file
            name and graph structure only, not their weights. The model file
            of a factory cache entry is the exception: its entry's directory,
            given here, is named by the digest already and holds them itself.
        engine_cache_enable : bool
            Whether built engines are cached in ``model_cache_dir``.
        enable_fp16 : bool
            Enables FP16 precision if the hardware supports it (a warning says
            when it does not). TensorRT 11 has no FP16 switch: there the
            model's own tensor types set the precision, and a warning says so.
        trt_max_workspace_size : int, optional
            Maximum workspace size any layer may use while the engine is built.
            Warning: with too little workspace TensorRT may find no implementation
            for a layer.
        provider_options : dict, optional
            Additional TensorRT provider options; the caller's mapping is not changed.
            "trt_int8_use_native_calibration_table" cannot be true with a
            ``calibration_table``, which reaches the provider in FlatBuffers form.
        calibration_table : CalibrationTableTensorrt or path, optional
            INT8 calibration table, or a calibration table file in FlatBuffers
            or JSON form as ``CalibrationTableTensorrt`` writes them. A file in
            the TensorRT text form is refused (it may hold thresholds or
            TensorRT's scales): load it with ``from_file_tensorrt`` and pass the
            table. Every threshold must be a finite non-negative number within
            float32 range.
        **kwargs
            Passed on to ``OrtBackend``.
        """
        has_table = isinstance(calibration_table, CalibrationTableTensorrt) or bool(calibration_table)
        if has_table and provider_options and _is_true_option(provider_options.get(_NATIVE_TABLE_OPTION)):
            raise ValueError(
                f"{_NATIVE_TABLE_OPTION} is true, so the TensorRT provider would read the calibration table as "
                "a TensorRT-generated text file, but the table reaches it in FlatBuffers form: leave the "
                "option out"
            )

        if model_cache_dir is not None:
            path = cache_dir_path(model_cache_dir)
            model_cache_dir = path if os.fspath(model_cache_dir) else None
        if has_table and model_cache_dir is None:
            raise ValueError(
                "A cache directory (model_cache_dir) is needed for the calibration table: "
                "the TensorRT provider reads the table from there"
            )
        # Loading the model refuses a path that names no model file before
        # anything reads it or a directory is made for it.
        int8 = has_fake_quantization_pattern(model) or has_table
        # The directory the provider works in: its engines and the table.
        provider_dir = model_cache_dir
        if model_cache_dir is not None and engine_cache_enable and not isinstance(model, CheckedPath):
            # The provider names engines by the model's file name and graph
            # structure, not by its weights: a directory per digest keeps new
            # weights from meeting an old engine. The file of a cache entry
            # lies in a directory named by its digest already.
            provider_dir = model_cache_dir / model_md5(model)
        if provider_dir is not None and (has_table or engine_cache_enable):
            provider_dir.mkdir(parents=True, exist_ok=True)

        provider_options = {} if provider_options is None else dict(provider_options)

        if engine_cache_enable and provider_dir:
            provider_options["trt_engine_cache_enable"] = "True"
            provider_options["trt_engine_cache_path"] = provider_dir.resolve()

        if enable_fp16:
            # Only FP16 asks the platform, so the module imports without TensorRT.
            from morvane.utils.tensorrt import get_platform_info

            platform = get_platform_info()
            provider_options["trt_fp16_enable"] = str(platform.has_fast_fp16)
            if not platform.has_fp16_flag:
                _LOGGER.warning(
                    "OrtTensorrtBackend: FP16 was asked for, but TensorRT %s has no FP16 flag (it takes each "
                    "layer's precision from the network's own tensor types): the engine is built in the "
                    "model's own precision",
                    platform.version,
                )
            elif not platform.has_fast_fp16:
                _LOGGER.warning(
                    "OrtTensorrtBackend: FP16 was asked for, but the platform (TensorRT %s) has no fast FP16: "
                    "the engine is built without FP16",
                    platform.version,
                )

        if trt_max_workspace_size is not None:
            provider_options["trt_max_workspace_size"] = trt_max_workspace_size

        if int8:
            provider_options["trt_int8_enable"] = "True"

        if has_table:
            destination = provider_dir.joinpath(self._CALIBRATION_TABLE_NAME).resolve()
            if not isinstance(calibration_table, CalibrationTableTensorrt):
                calibration_table = _read_calibration_table(calibration_table)
            # The writer refuses what the provider could not read (names, thresholds).
            calibration_table.to_file_flatbuffers(destination)
            provider_options["trt_int8_calibration_table_name"] = self._CALIBRATION_TABLE_NAME
            # The provider looks the table up relative to its engine cache path.
            provider_options["trt_engine_cache_path"] = provider_dir.resolve()

        session_options = ort.SessionOptions()
        session_options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL

        super().__init__(
            model=model,
            provider_name="TensorrtExecutionProvider",
            provider_options=provider_options,
            session_options=session_options,
            **kwargs,
        )
