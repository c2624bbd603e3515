"""OpenVINO backend: the model is converted to OpenVINO IR once per cache directory."""

import functools
import io
import logging
import mmap
import os
import shutil
import stat
import traceback
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import replace
from datetime import datetime
from pathlib import Path
from typing import Any

import numpy as np
import onnx
import openvino as ov
import openvino.properties as ov_props
import openvino.properties.hint as ov_hints

from morvane import _core
from morvane.backend import Backend
from morvane.utils.array_bridges import NumpyArrayDataConverter, get_array_bridges
from morvane.utils.cache_dirs import cache_dir_path
from morvane.utils.cache_keys import model_md5
from morvane.utils.model_keys import file_identity, model_digest, quick_to_digest
from morvane.utils.cache_entry import Built, CacheEntry, CheckedPath, ContentChanged
from morvane.utils.cache_workers import BackgroundCall
from morvane.utils.common import TensorInfo
from morvane.utils.file_io import opened_without_waiting
from morvane.utils.model_files import copy_model_files
from morvane.utils.onnx import TModelOrPath, _check_model_path, serialize_model
from morvane.utils.per_thread import PerThread

__all__ = ["OpenvinoBackend"]

_LOGGER = logging.getLogger(__name__)

_Tensor = ov.Tensor

# Configuration key of the number of inference threads.
_THREADS_KEY = ov_props.inference_num_threads()
# Compute in the model's own precision: by default OpenVINO lowers float32 to
# bfloat16 on CPUs that support it, which changes results well beyond float32
# rounding.
_EXECUTION_MODE = {ov_hints.execution_mode(): "ACCURACY"}
# Name of the IR's cache entry in the cache directory.
_ENTRY_NAME = "openvino"
# Settings of the conversion that shape the IR files; part of the entry's key.
_IR_SETTINGS = {"compress_to_fp16": False}
# The frontends that can make the IR: OpenVINO's converter, and the ONNX
# reader of its Core, used where only its model runs.
_CONVERTER = "convert_model"
_READER = "read_model"
# The rule that chose the frontend; part of the entry's key.
_FRONTEND_CHOICE = f"{_CONVERTER}, else {_READER} where only its model runs"
# IRs up to this size are checksummed before OpenVINO reads them; larger ones
# on a cache worker while it does.
_INLINE_CHECK_BYTES = 1 << 22
# Element types whose tensors map one to one onto a numpy dtype.
_DIRECT_TYPES = frozenset(
    {
        ov.Type.f16, ov.Type.f32, ov.Type.f64,
        ov.Type.i8, ov.Type.i16, ov.Type.i32, ov.Type.i64,
        ov.Type.u8, ov.Type.u16, ov.Type.u32, ov.Type.u64,
        ov.Type.boolean,
    }
)  # fmt: skip


def _first_numpy_use() -> None:
    """Makes OpenVINO's first numpy conversions on one thread.

    OpenVINO's bindings set up their numpy support on first use, and threads
    that make that first use at once can deadlock: a thread in a static
    initialiser holding the GIL while another waits for it to finish. Once
    done here, under the import lock, later conversions only read it.
    """
    for element_type in _DIRECT_TYPES:
        element_type.to_dtype()
    _Tensor(np.zeros(1, dtype=np.float32), shared_memory=True).data


_first_numpy_use()


class OpenvinoBackend(Backend):
    """Pure OpenVINO backend without ORT overhead."""

    _XML_NAME = "model.xml"
    _BIN_NAME = "model.bin"

    def __init__(
        self,
        model: TModelOrPath,
        model_cache_dir: str | os.PathLike,
        device_name: str | None = "CPU",
        cpu_threads_num: int | None = None,
        *,
        input_example: Mapping[str, Any] | None = None,
        **kwargs,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Path to an ONNX file, an ``onnx.ModelProto``, or a serialized ONNX model in a byte string.
        model_cache_dir : str or path-like
            Cache directory (created when missing). It holds the IR files
            ``model.xml`` and ``model.bin`` and their record ``openvino.record``;
            an IR built from another model, with other settings or by another
            OpenVINO version, or changed after it was written, is rebuilt.
        device_name : str | None
            A device name of a target plugin.
        cpu_threads_num : int | None
            Limitation on the number of threads for inference.
            None by default (no limit).
        input_example : mapping, optional
            Input values by input name (numpy arrays, torch tensors or ONNX
            Runtime values). When the IR is built, the model converted by
            ``openvino.convert_model`` is run on them once; should the run
            fail, the model of OpenVINO's own ONNX reader (``Core.read_model``)
            is tried, and the IR is kept from whichever runs. When neither
            runs, the converted model's error is raised and no IR is kept.
            Without an example nothing is run: the converter's IR is kept.
        """
        _check_model_path(model)
        if device_name is not None and type(device_name) is not str:
            raise TypeError(
                f"device_name must be of type {str}, got {type(device_name)} instead"
            )
        if kwargs:
            raise ValueError(f"Got unknown kwargs: {kwargs}")
        if input_example is not None and not isinstance(input_example, Mapping):
            raise TypeError(
                f"input_example must be a mapping from input name to value, got {type(input_example)} instead"
            )
        cache_dir = cache_dir_path(model_cache_dir)
        source = _ModelSource(model)

        self._config: dict[str, str] = dict(_EXECUTION_MODE)
        if cpu_threads_num is not None:
            self._config[_THREADS_KEY] = str(cpu_threads_num)

        core = ov.Core()
        xml_name, bin_name = self._XML_NAME, self._BIN_NAME
        key = {
            "openvino": ov.get_version(),
            # Empty constant outputs are shaped since this revision of the IRs.
            "ir": dict(_IR_SETTINGS, files=[xml_name, bin_name], revision=2),
            "frontend": _FRONTEND_CHOICE,
        }

        def compile_model(ov_model: ov.Model) -> ov.CompiledModel:
            return core.compile_model(model=ov_model, device_name=device_name, config=self._config)

        def build(scratch: Path) -> Built:
            # The model just built is kept as it is (with its compiled form, or
            # the error of its compilation) instead of read back from its IR.
            with source.for_converter(scratch, entry) as converter_input:
                ov_model = self._convert_onnx(converter_input, scratch, cache_dir, source.empty_constants)
                names = {
                    "inputs": _port_names(ov_model.inputs, lambda: source.graph_names("input")),
                    "outputs": _port_names(ov_model.outputs, lambda: source.graph_names("output")),
                }
                try:
                    compiled, error = compile_model(ov_model), None
                except Exception as failure:
                    # Refused settings or device, or a model beyond the engine:
                    # the IR itself may serve another construction.
                    compiled, error = None, failure
                frontend = _CONVERTER
                trial_inputs = _trial_inputs(names["inputs"], input_example)
                if compiled is not None and trial_inputs is not None:
                    def read() -> ov.Model:
                        return _shape_empty_outputs(core.read_model(_readable(converter_input)), source.empty_constants)

                    ov_model, compiled, frontend = self._runnable_model(ov_model, compiled, read, trial_inputs, compile_model)
            if frontend != _CONVERTER:
                ov.save_model(ov_model, str(scratch / xml_name), **_IR_SETTINGS)
            _remove_old_scratch(cache_dir)
            extra = dict(names, frontend=frontend)
            if error is not None:
                return Built(error=error, extra=extra)
            return Built(result=(ov_model, compiled, tuple(names["inputs"]), tuple(names["outputs"]), None), extra=extra)

        def load(directory: Path, extra: Mapping[str, Any]) -> tuple:
            # OpenVINO gets the very bytes that are checked: a file replaced meanwhile is never read.
            # An IR that reads but does not compile is a broken entry too.
            model, compiled, weights = _load_checked_ir(
                core, directory / xml_name, directory / bin_name, entry.recorded_checksums(), compile_model
            )
            inputs, outputs = list(extra["inputs"]), list(extra["outputs"])
            if len(inputs) != len(model.inputs) or len(outputs) != len(model.outputs):
                raise ValueError("the record's port names do not match the IR")
            return model, compiled, tuple(inputs), tuple(outputs), weights

        if source.content_key is not None:
            # A file vouched for by the cache entry that holds it: keyed on what its record holds.
            entry = CacheEntry(
                cache_dir,
                _ENTRY_NAME,
                {**key, "model": source.content_key},
                files=(xml_name, bin_name),
                checked_by_loader=True,
            )
        else:
            # The model's digest is computed while a cached IR is read and compiled.
            entry = CacheEntry(
                cache_dir,
                _ENTRY_NAME,
                key,
                deferred_key={"model": source.digest},
                files=(xml_name, bin_name),
                deferred_inline=quick_to_digest(source.path if source.path is not None else source.proto),
                checked_by_loader=True,
            )
        # The weights read from a cached IR: OpenVINO's model reads them where they lie, and does not keep them.
        self._model, self._compiled_model, self._input_names, self._output_names, self._weights = entry.load_or_build(
            build, load
        )
        self._prepare_requests()

    def _convert_onnx(
        self,
        source: str | io.BytesIO,
        path_to_out_dir: Path,
        log_dir: Path,
        empty_constants: Callable[[], Mapping[str, list[int]]] = dict,
    ) -> ov.Model:
        """Converts the ONNX model into IR files (``_XML_NAME``, ``_BIN_NAME``) in ``path_to_out_dir``.

        ``source`` is a path the converter does not split, or the serialized
        model; ``empty_constants`` gives the shapes of its constants without
        elements, by name (read only when an output may be one). On failure the converter's error is the
        cause of the ``RuntimeError`` raised, and its traceback goes to a log file ``mo_<time stamp>.log``
        in ``log_dir``, the only file a failure leaves.
        """
        xml_path = path_to_out_dir / self._XML_NAME
        bin_path = path_to_out_dir / self._BIN_NAME
        try:
            ov_model = ov.convert_model(source)
            _shape_empty_outputs(ov_model, empty_constants)
            ov.save_model(ov_model, str(xml_path), **_IR_SETTINGS)
            if not (xml_path.is_file() and bin_path.is_file()):
                raise RuntimeError(f"The converter wrote no IR files into {path_to_out_dir}")
        except Exception as exc:
            stamp = datetime.now().strftime("%d_%m_%Y_%H_%M_%S_%f")
            log_path = log_dir / ("mo_" + stamp + ".log")
            # The converter's input is a copy that goes with the build: the log names the IR's directory.
            log_path.write_text(f"Converting an ONNX model to OpenVINO IR for {log_dir}\n{traceback.format_exc()}")
            raise RuntimeError(
                f"Cannot convert model to OpenVINO format. See log file ({log_path.resolve()})."
            ) from exc
        return ov_model

    @staticmethod
    def _runnable_model(
        converted: ov.Model,
        compiled: ov.CompiledModel,
        read: Callable[[], ov.Model],
        trial_inputs: dict[str, np.ndarray],
        compile_model: Callable[[ov.Model], ov.CompiledModel],
    ) -> tuple[ov.Model, ov.CompiledModel, str]:
        """The converted model if it runs ``trial_inputs``, else the model of OpenVINO's ONNX reader if that one does.

        Returns the model, its compiled form and the frontend that made it.
        When neither runs, the converted model's error is raised.
        """
        try:
            compiled.create_infer_request().infer(trial_inputs)
            return converted, compiled, _CONVERTER
        except Exception as error:
            failure = error
        try:
            model = read()
            compiled = compile_model(model)
            compiled.create_infer_request().infer(trial_inputs)
        except Exception as error:
            failure.add_note(
                "The model of openvino.convert_model failed a trial run on the input example, "
                "and that of OpenVINO's ONNX reader (Core.read_model) failed too "
                f"({type(error).__name__}: {error}); no IR was kept"
            )
            raise failure from None
        _LOGGER.info(
            "OpenVINO backend: the model of openvino.convert_model fails a trial run (%s: %s); "
            "keeping the model of OpenVINO's ONNX reader (Core.read_model), which runs it",
            type(failure).__name__, failure,
        )
        return model, compiled, _READER

    def _prepare_requests(self) -> None:
        compiled = self._compiled_model
        # This thread's infer request: concurrent callers never share one.
        self._requests = PerThread(compiled.create_infer_request)
        # Numpy inputs of their port's dtype are handed over as shared
        # tensors; anything else takes OpenVINO's own input dispatch.
        self._input_dtypes = tuple(
            np.dtype(t.to_dtype()) if t in _DIRECT_TYPES else None
            for t in (port.get_element_type() for port in compiled.inputs)
        )
        self._input_count = len(self._input_dtypes)

    def run(self, inputs: Any, outputs: dict | list | None = None, **kwargs) -> Any:
        if type(inputs) is not dict or tuple(inputs) != self._input_names:
            inputs = self._inputs_ensure_dict(inputs)
        request = self._requests.state
        converter = None
        if inputs:
            first = next(iter(inputs.values()))
            if type(first) is not np.ndarray:
                converter = get_array_bridges(first)
                if converter is NumpyArrayDataConverter:
                    converter = None
                else:
                    to_np_array = converter.to_np_array
                    inputs = {name: to_np_array(value) for name, value in inputs.items()}
        try:
            if kwargs:
                result = self._dispatched_infer(request, inputs, kwargs)
            else:
                set_input = request.set_input_tensor
                index = 0
                for value, dtype in zip(inputs.values(), self._input_dtypes):
                    if type(value) is not np.ndarray or value.dtype is not dtype:
                        break
                    try:
                        tensor = _Tensor(value, shared_memory=True)
                    except (RuntimeError, ValueError):  # not C-contiguous, or read-only
                        break
                    set_input(index, tensor)
                    index += 1
                if index == self._input_count:
                    # The request's results are copies of its output tensors.
                    result = list(request.infer().to_tuple())
                else:
                    result = self._dispatched_infer(request, inputs, {})
        except RuntimeError:
            self._check_input_shapes(inputs)
            raise
        if converter is None:
            return result
        from_np_array = converter.from_np_array
        return [from_np_array(value) for value in result]

    @staticmethod
    def _dispatched_infer(request: ov.InferRequest, inputs: dict[str, Any], kwargs: dict) -> list:
        # OpenVINO converts dtypes (byte order included), copies what cannot be
        # shared and decodes strings; outputs are copies unless asked otherwise.
        options = {"share_inputs": True}
        options.update(kwargs)
        return list(request.infer(inputs, **options).to_tuple())

    def _check_input_shapes(self, inputs: dict[str, Any]) -> None:
        """Raises ``ValueError`` naming the first input whose shape the model cannot take."""
        for (name, value), port in zip(inputs.items(), self._compiled_model.inputs):
            shape = getattr(value, "shape", None)
            expected = port.partial_shape
            if shape is None or expected.rank.is_dynamic:
                continue
            shape = tuple(shape)
            if not expected.compatible(ov.PartialShape(list(shape))):
                model_shape = self._openvino_to_morv_tensor_info(port).shape
                raise ValueError(
                    f"Input {name!r} has shape {shape}, but the model takes shape {model_shape} "
                    "(-1: any size)"
                )

    @staticmethod
    def _openvino_to_morv_tensor_info(ov_tensor_info: ov.ConstOutput) -> TensorInfo:
        partial_shape = ov_tensor_info.partial_shape
        if partial_shape.rank.is_dynamic:
            shape = None
        else:
            shape = tuple(dim.get_length() if dim.is_static else -1 for dim in partial_shape)
        return TensorInfo(name=ov_tensor_info.any_name, shape=shape)

    def get_inputs(self) -> list[TensorInfo]:
        return [
            replace(self._openvino_to_morv_tensor_info(port), name=name)
            for port, name in zip(self._compiled_model.inputs, self._input_names)
        ]

    def get_outputs(self) -> list[TensorInfo]:
        return [
            replace(self._openvino_to_morv_tensor_info(port), name=name)
            for port, name in zip(self._compiled_model.outputs, self._output_names)
        ]


class _ModelSource:
    """The caller's model as the cache key and the converter need it.

    A file is digested where it lies and converted from a copy of it (its
    external data beside it), whose digest then keys what is built; a model
    in memory is serialized for the converter, or spilled to a scratch
    directory with external data when it exceeds protobuf's limit.
    """

    def __init__(self, model: Any):
        self.path: str | None = None
        self.proto: onnx.ModelProto | None = None
        # The file of a cache entry, what its record holds for it: the file is not copied.
        self.checked: CheckedPath | None = None
        self.content_key: str | None = None
        # The copy being converted, while it exists.
        self._copy: str | None = None
        if isinstance(model, (str, os.PathLike)):
            self.path = os.path.abspath(os.fspath(model))
            if isinstance(model, CheckedPath) and model.content_key is not None:
                self.checked, self.content_key = model, model.content_key
        elif isinstance(model, onnx.ModelProto):
            self.proto = model
        elif isinstance(model, (bytes, bytearray, memoryview)):
            self.proto = onnx.load_model_from_string(bytes(model))
        else:
            raise TypeError(f"model must be a path, an onnx.ModelProto or bytes, got {type(model)} instead")

    def digest(self) -> str:
        if self.path is None:
            return model_md5(self.proto)
        return model_digest(self.path, identity=file_identity(self.path))

    @contextmanager
    def for_converter(self, scratch: Path, entry: CacheEntry) -> Iterator[str | io.BytesIO]:
        """The converter's input; a copy of a file, on whose digest the ``entry`` is keyed then.

        The file of a cache entry is converted where it lies, once its bytes
        are found to be those its record holds.
        """
        spill_dir = scratch / "onnx"
        spill_dir.mkdir()
        digest = None
        try:
            proto = self.proto
            if self.checked is not None:
                self.checked.verify()
                converted = self.path
            elif self.path is not None:
                copy = copy_model_files(self.path, spill_dir / "source")
                # Digested on a cache worker while it is converted.
                digest = BackgroundCall(functools.partial(model_md5, str(copy)))
                converted = self._copy = str(copy)
            if self.path is not None and "," in os.path.basename(converted):
                # The converter splits its path on commas: such a file goes in memory.
                proto = onnx.load(converted)
            if proto is None:
                with _unsplit_path(converted) as path:
                    yield path
            else:
                serialized = serialize_model(proto, str(spill_dir / "model.onnx"))
                if isinstance(serialized, bytes):
                    yield io.BytesIO(serialized)
                else:
                    with _unsplit_path(serialized) as path:
                        yield path
            if digest is not None:
                entry.settle_key({"model": digest.result()})
        finally:
            self._copy = None
            shutil.rmtree(spill_dir, ignore_errors=True)

    def graph_names(self, field: str) -> frozenset:
        """Names of the ONNX graph's inputs or outputs."""
        model = self.proto
        if model is None:
            model = onnx.load(self._copy or self.path, load_external_data=False)
        return frozenset(value.name for value in getattr(model.graph, field))

    def empty_constants(self) -> dict[str, list[int]]:
        """Shapes of the ONNX graph's constants that hold no element, by tensor name."""
        model = self.proto
        if model is None:
            model = onnx.load(self._copy or self.path, load_external_data=False)
        shapes = {tensor.name: list(tensor.dims) for tensor in model.graph.initializer if 0 in tensor.dims}
        for node in model.graph.node:
            if node.op_type == "Constant" and node.output:
                for attribute in node.attribute:
                    if attribute.name == "value" and 0 in attribute.t.dims:
                        shapes[node.output[0]] = list(attribute.t.dims)
        return shapes


@contextmanager
def _unsplit_path(path: str) -> Iterator[str]:
    """``path`` in a form without commas in its directories (the file name must have none).

    OpenVINO's converter takes a comma in its path argument as a separator of
    several paths; the directory then goes through an open descriptor.
    """
    directory, name = os.path.split(path)
    if "," not in directory:
        yield path
        return
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        yield f"/proc/self/fd/{fd}/{name}"
    finally:
        os.close(fd)


def _trial_inputs(names: list[str], input_example: Mapping[str, Any] | None) -> dict[str, np.ndarray] | None:
    """The inputs a new IR is tried on: the caller's example as numpy arrays; None without one."""
    if input_example is None:
        return None
    return {name: get_array_bridges(value).to_np_array(value) for name, value in input_example.items() if name in names}


def _load_checked_ir(
    core: ov.Core,
    xml_path: Path,
    bin_path: Path,
    checksums: Mapping[str, str],
    compile_model: Callable[[ov.Model], ov.CompiledModel],
) -> tuple[ov.Model, ov.CompiledModel, np.ndarray]:
    """The model of the IR files, read once each and handed to OpenVINO as the bytes that were checked,
    its compiled form, and the weights it was given: the model uses them in place, so they must outlive it.

    ``checksums``: the files' recorded ones, by name; bytes that differ raise
    ``ContentChanged``. A large IR is checksummed on a cache worker while
    OpenVINO reads and compiles it.
    """
    xml, weights = _regular_file_bytes(xml_path), _regular_file_bytes(bin_path)
    check = functools.partial(
        _check_ir, xml, weights, [checksums.get(xml_path.name), checksums.get(bin_path.name)], xml_path.parent
    )

    def read_and_compile() -> tuple[ov.Model, ov.CompiledModel]:
        # The tensor shares the array's memory: no copy of the weights.
        model = core.read_model(model=xml.tobytes().decode("utf-8"), weights=_Tensor(weights, shared_memory=True))
        return model, compile_model(model)

    if xml.size + weights.size <= _INLINE_CHECK_BYTES:
        check()
        return *read_and_compile(), weights
    checked = BackgroundCall(check)
    try:
        model, compiled = read_and_compile()
    except Exception:
        checked.result()  # bytes that changed are why it failed
        raise
    checked.result()
    return model, compiled, weights


def _check_ir(xml: np.ndarray, weights: np.ndarray, expected: list[str | None], directory: Path) -> None:
    """Raises ``ContentChanged`` unless the IR's bytes have the ``expected`` checksums."""
    if [_core.xxh3_128(xml), _core.xxh3_128(weights)] != expected:
        raise ContentChanged(f"the IR files in {str(directory)!r} no longer hold the bytes recorded for them")


def _regular_file_bytes(path: Path) -> np.ndarray:
    """The bytes of the regular file at ``path`` as a writable uint8 array, opened once, without waiting.

    The file is mapped copy-on-write: its pages are read where they lie in
    the page cache, and a file that replaces it by rename later is not seen.
    ``ContentChanged`` for a path that names no regular file.
    """
    with opened_without_waiting(path) as (fd, info):
        if not stat.S_ISREG(info.st_mode):
            raise ContentChanged(f"{str(path)!r} is no longer a regular file")
        if info.st_size == 0:
            return np.empty(0, dtype=np.uint8)
        mapped = mmap.mmap(fd, info.st_size, access=mmap.ACCESS_COPY)
    return np.frombuffer(mapped, dtype=np.uint8)


def _readable(converter_input: str | io.BytesIO) -> str | bytes:
    """The converter's input in the form ``Core.read_model`` takes."""
    return converter_input.getvalue() if isinstance(converter_input, io.BytesIO) else converter_input


def _remove_old_scratch(cache_dir: Path) -> None:
    """Removes the work directories that conversions of earlier releases could leave behind."""
    for entry in os.scandir(cache_dir):
        if entry.name.startswith(".convert-") and entry.is_dir(follow_symlinks=False):
            shutil.rmtree(entry.path, ignore_errors=True)


def _shape_empty_outputs(ov_model: ov.Model, empty_constants: Callable[[], Mapping[str, list[int]]]) -> ov.Model:
    """Gives the outputs that are constants without elements their shape; returns ``ov_model``.

    OpenVINO's ONNX frontend reads such a constant, a (0,) or (3, 0) tensor,
    as the scalar 0.
    """
    shapes = None
    for result in ov_model.get_results():
        source = result.input_value(0)
        if source.get_node().get_type_name() != "Constant" or len(source.get_shape()) != 0:
            continue
        if shapes is None:
            shapes = empty_constants()
        names = source.get_names()
        dims = next((shapes[name] for name in sorted(names) if name in shapes), None)
        if dims is None:
            continue
        shaped = ov.op.Constant(source.get_element_type(), ov.Shape(dims), [])
        source.get_tensor().set_names(set())
        shaped.output(0).get_tensor().set_names(names)
        result.input(0).replace_source_output(shaped.output(0))
        result.validate_and_infer_types()
    return ov_model


def _port_names(ports: Any, graph_names: Callable[[], frozenset]) -> list[str]:
    """Each port's name: one of its tensor names that the ONNX graph uses, else ``any_name``.

    OpenVINO may give a port several tensor names (it merges the names of
    tensors it folds into one, e.g. across an Identity); only then is the
    ONNX graph consulted.
    """
    preferred = None
    names = []
    for port in ports:
        candidates = port.get_names()
        if len(candidates) <= 1:
            names.append(port.any_name)
            continue
        if preferred is None:
            preferred = graph_names()
        own = sorted(name for name in candidates if name in preferred)
        names.append(own[0] if own else port.any_name)
    return names
