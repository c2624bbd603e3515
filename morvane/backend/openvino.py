"""OpenVINO backend: the model is converted to OpenVINO IR once per cache directory."""

import os
import shutil
import tempfile
import traceback
from dataclasses import replace
from datetime import datetime
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import onnx
import openvino as ov
import openvino.properties as ov_props
import openvino.properties.hint as ov_hints

from morvane.backend import Backend
from morvane.utils.array_bridges import NumpyArrayDataConverter, get_array_bridges
from morvane.utils.common import TensorInfo
from morvane.utils.onnx import TModelOrPath, maybe_load_model

__all__ = ["OpenvinoBackend"]

# Configuration key of the number of inference threads.
_THREADS_KEY = ov_props.inference_num_threads()
# Compute in the model's own precision: by default OpenVINO lowers float32 to
# bfloat16 on CPUs that support it, which changes results well beyond float32
# rounding.
_EXECUTION_MODE = {ov_hints.execution_mode(): "ACCURACY"}
# Weights file of a model too large for a single protobuf message.
_EXTERNAL_DATA_NAME = "model.data"


def _save_onnx(model: Any, path: Path) -> None:
    """Writes ``model`` at ``path``; tensors go to one external file when the model exceeds 2 GB."""
    if not isinstance(model, onnx.ModelProto) or model.ByteSize() <= onnx.checker.MAXIMUM_PROTOBUF:
        onnx.save(model, str(path))
        return
    data_path = path.parent / _EXTERNAL_DATA_NAME
    # The saver appends to an existing data file, and it empties the tensors of the
    # model it saves: start from a fresh file and save a copy.
    if data_path.exists():
        data_path.unlink()
    copy = onnx.ModelProto()
    copy.CopyFrom(model)
    onnx.save(
        copy,
        str(path),
        save_as_external_data=True,
        all_tensors_to_one_file=True,
        location=_EXTERNAL_DATA_NAME,
    )


class OpenvinoBackend(Backend):
    """Pure OpenVINO backend without ORT overhead."""

    _XML_NAME = "model.xml"
    _BIN_NAME = "model.bin"
    _ONNX_NAME = "model.onnx"

    def __init__(
        self,
        model: TModelOrPath,
        model_cache_dir: Path,
        device_name: Optional[str] = "CPU",
        cpu_threads_num: Optional[int] = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Filename or serialized ONNX format model in a byte string.
        model_cache_dir : Path
            Cache directory.
        device_name : Optional[str]
            A device name of a target plugin.
        cpu_threads_num : Optional[int]
            Limitation on the number of threads for inference.
            None by default (no limit).
        """
        if device_name is not None and type(device_name) is not str:
            raise TypeError(
                f"device_name must be of type {str}, got {type(device_name)} instead"
            )
        if kwargs:
            raise ValueError(f"Got unknown kwargs: {kwargs}")

        model = maybe_load_model(model)

        xml_path = model_cache_dir / self._XML_NAME
        bin_path = model_cache_dir / self._BIN_NAME
        if not (xml_path.exists() and bin_path.exists()):
            onnx_path = model_cache_dir / self._ONNX_NAME
            _save_onnx(model, onnx_path.resolve())
            self._convert_onnx(onnx_path, model_cache_dir)

        self._config: Dict[str, str] = dict(_EXECUTION_MODE)
        if cpu_threads_num is not None:
            self._config[_THREADS_KEY] = str(cpu_threads_num)

        core = ov.Core()
        self._model = core.read_model(model=xml_path, weights=bin_path)
        self._compiled_model = core.compile_model(
            model=self._model, device_name=device_name, config=self._config
        )
        # A port may carry several tensor names (OpenVINO merges the names of
        # tensors it folds into one, e.g. across an Identity): describe each
        # port by the ONNX model's own input or output name where it has one.
        self._input_names = _port_names(self._compiled_model.inputs, _graph_names(model, "input"))
        self._output_names = _port_names(self._compiled_model.outputs, _graph_names(model, "output"))

    def _convert_onnx(self, path_to_model: Union[str, Path], path_to_out_dir: Union[str, Path]) -> None:
        """Converts the ONNX file into IR files (``_XML_NAME``, ``_BIN_NAME``) in ``path_to_out_dir``.

        The IR is written into a temporary directory and moved into place only when
        the conversion succeeded, weights first, so a present XML file means a
        complete pair. Every conversion writes a log file ``mo_<time stamp>.log``
        into ``path_to_out_dir``; on failure it holds the converter's error.
        """
        path_to_model = Path(path_to_model)
        path_to_out_dir = Path(path_to_out_dir)
        stamp = datetime.now().strftime("%d_%m_%Y_%H_%M_%S_%f")
        log_path = path_to_out_dir / ("mo_" + stamp + ".log")
        xml_path = path_to_out_dir / self._XML_NAME
        bin_path = path_to_out_dir / self._BIN_NAME

        with log_path.open("w") as log_file:
            work_dir = Path(tempfile.mkdtemp(dir=path_to_out_dir, prefix=".convert-"))
            try:
                tmp_xml = work_dir / self._XML_NAME
                tmp_bin = tmp_xml.with_suffix(".bin")
                source = str(path_to_model.resolve())
                log_file.write(f"Converting {source}\n")
                try:
                    ov_model = ov.convert_model(source)
                    ov.save_model(ov_model, str(tmp_xml), compress_to_fp16=False)
                    del ov_model
                    if not (tmp_xml.is_file() and tmp_bin.is_file()):
                        raise RuntimeError(f"The converter wrote no IR files into {work_dir}")
                except Exception as exc:
                    log_file.write(traceback.format_exc())
                    raise RuntimeError(
                        "Cannot convert model to OpenVINO format. "
                        f"See log file ({log_path.resolve()})."
                    ) from exc
                # An old XML file must not pair with the new weights meanwhile.
                if xml_path.exists():
                    xml_path.unlink()
                os.replace(tmp_bin, bin_path)
                os.replace(tmp_xml, xml_path)
                log_file.write(f"Wrote {xml_path.resolve()} and {bin_path.resolve()}\n")
            finally:
                shutil.rmtree(work_dir, ignore_errors=True)

    def run(self, inputs: Any, outputs: Optional[Union[Dict, List]] = None, **kwargs) -> Any:
        inputs = self._inputs_ensure_dict(inputs)
        first = next(iter(inputs.values()))
        if type(first) is np.ndarray or get_array_bridges(first) is NumpyArrayDataConverter:
            # Numpy in, numpy out: nothing to convert. Results come in the
            # compiled model's output order; to_tuple is much cheaper than a
            # lookup by port.
            if kwargs:
                return list(self._compiled_model(inputs, **kwargs).to_tuple())
            return list(self._compiled_model(inputs).to_tuple())
        converter = get_array_bridges(first)
        to_np_array = converter.to_np_array
        inputs = {name: to_np_array(value) for name, value in inputs.items()}
        result = self._compiled_model(inputs=inputs, **kwargs).to_tuple()
        from_np_array = converter.from_np_array
        return [from_np_array(value) for value in result]

    @staticmethod
    def _openvino_to_morv_tensor_info(ov_tensor_info: ov.ConstOutput) -> TensorInfo:
        partial_shape = ov_tensor_info.partial_shape
        if partial_shape.rank.is_dynamic:
            shape = None
        else:
            shape = tuple(dim.get_length() if dim.is_static else -1 for dim in partial_shape)
        return TensorInfo(name=ov_tensor_info.any_name, shape=shape)

    def get_inputs(self) -> List[TensorInfo]:
        return [
            replace(self._openvino_to_morv_tensor_info(port), name=name)
            for port, name in zip(self._compiled_model.inputs, self._input_names)
        ]

    def get_outputs(self) -> List[TensorInfo]:
        return [
            replace(self._openvino_to_morv_tensor_info(port), name=name)
            for port, name in zip(self._compiled_model.outputs, self._output_names)
        ]


def _graph_names(model: Any, field: str) -> frozenset:
    """Names of the ONNX graph's inputs or outputs (none for a model not in memory)."""
    if not isinstance(model, onnx.ModelProto):
        return frozenset()
    return frozenset(value.name for value in getattr(model.graph, field))


def _port_names(ports: Any, preferred: frozenset) -> Tuple[str, ...]:
    """Each port's name: one of its tensor names that the ONNX graph uses, else ``any_name``."""
    names = []
    for port in ports:
        own = sorted(name for name in port.get_names() if name in preferred)
        names.append(own[0] if own else port.any_name)
    return tuple(names)
