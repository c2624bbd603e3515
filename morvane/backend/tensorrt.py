"""TensorRT backend: runs an ONNX model on a TensorRT engine directly.

It speaks TensorRT's name-based tensor API only, so one code path serves
TensorRT 8.5 and later, 10.x and 11.x. What the release offers is read once,
when the module is imported. Each I/O tensor is bound where the engine keeps
it: shape tensors in host memory, the others in device memory.
"""

import functools
import hashlib
import logging
import os
import threading
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import tensorrt as trt

from morvane.backend.backend import Backend
from morvane.utils.cache_keys import model_md5
from morvane.utils.model_keys import quick_to_digest
from morvane.utils.cache_entry import CacheEntry, CheckedPath
from morvane.utils.common import TensorInfo
from morvane.utils.model_files import copy_model_files
from morvane.utils.onnx import TModelOrPath, _check_model_path, serialize_model
from morvane.utils.device_views import TrtBinding, TrtHostBinding, as_device_views, as_host_views, device_views_class
from morvane.utils.per_thread import PerThread

__all__ = [
    "PrecisionBuilderConfigCallback",
    "TRT_LOGGER",
    "TDynamicShape",
    "TensorrtBackend",
]

_LOGGER = logging.getLogger(__name__)

_DEFAULT_MEMORY_POOL_SIZE = 1073741824

TRT_LOGGER = trt.Logger(trt.Logger.WARNING)

# Networks are explicit batch on every supported release; 8.x still needs the
# flag to say so, 10.x ignores it and 11.x no longer has it.
_EXPLICIT_BATCH = getattr(trt.NetworkDefinitionCreationFlag, "EXPLICIT_BATCH", None)
if _EXPLICIT_BATCH is None:
    _EXPLICIT_BATCH_FLAG = 0
else:
    try:
        _EXPLICIT_BATCH_FLAG = 1 << int(_EXPLICIT_BATCH)
    except TypeError:
        _EXPLICIT_BATCH_FLAG = 1

_TENSORRT_VERSION = str(trt.__version__)
# The weak-typing precision flags are gone from 11.x on.
_FP16_FLAG = getattr(trt.BuilderFlag, "FP16", None)
_INT8_FLAG = getattr(trt.BuilderFlag, "INT8", None)
_BUILDER_FLAGS = tuple(trt.BuilderFlag.__members__.items())

_INPUT = trt.TensorIOMode.INPUT
_OUTPUT = trt.TensorIOMode.OUTPUT
_HOST = trt.TensorLocation.HOST
# Size of the buffer bound for tensors without elements (their own buffers
# have no address), enough for TensorRT's alignment.
_PLACEHOLDER_BYTES = 256


class TDynamicShape(NamedTuple):
    """Minimum, maximum and optimal shape of one dynamic input."""

    min_shape: tuple[int, ...]
    max_shape: tuple[int, ...]
    opt_shape: tuple[int, ...] | None


class PrecisionBuilderConfigCallback:
    """Builder config callback object. Used to set precision flags."""

    def __init__(self, fp16: bool = False, int8: bool = False, tf32: bool = True):
        """
        Parameters
        ----------
        fp16 : bool
            Whether to allow float point 16 precision layers selection or not. False by default.
            TensorRT 11 and later have no such switch: there the model itself must be in FP16,
            and True is refused.
        int8 : bool
            Whether to use int8 precision layers selection or not. False by default.
            TensorRT 11 and later take INT8 from the model's QuantizeLinear/DequantizeLinear
            nodes alone, so there this sets nothing.
        tf32 : bool
            Allow (but not require) computations on tensors of type DataType.FLOAT to use TF32.
            TF32 computes inner products by rounding the inputs to 10-bit mantissas before
            multiplying, but accumulates the sum using 23-bit mantissas. True by default.
        """
        self._fp16 = fp16
        self._int8 = int8
        self._tf32 = tf32

    def __call__(self, builder: trt.Builder, config: trt.IBuilderConfig) -> None:
        if self._fp16:
            if _FP16_FLAG is None:
                raise ValueError(
                    f"TensorRT {_TENSORRT_VERSION} has no FP16 builder flag: it builds each layer in the "
                    "precision of the model's own tensors, so the model must already be in FP16 there "
                    "(and built with fp16=False)"
                )
            config.set_flag(_FP16_FLAG)
        if self._int8 and _INT8_FLAG is not None:
            config.set_flag(_INT8_FLAG)
        if not self._tf32:
            config.clear_flag(trt.BuilderFlag.TF32)


class _IOTensor(NamedTuple):
    """What the run needs of an I/O tensor: its name, its slot in execute_v2's list
    (I/O tensor order), its numpy dtype and whether it lives in host memory."""

    name: str
    slot: int
    dtype: np.dtype
    on_host: bool


def _io_tensor(engine: trt.ICudaEngine, name: str, slots: Mapping[str, int]) -> _IOTensor:
    return _IOTensor(name, slots[name], _io_dtype(engine, name), engine.get_tensor_location(name) == _HOST)


class _CallerState:
    """An execution context and the shapes set on it, for one calling thread."""

    __slots__ = ("context", "input_shapes", "output_shapes")

    def __init__(self, context: Any, input_names: tuple[str, ...]):
        self.context = context
        self.input_shapes = {name: tuple(context.get_tensor_shape(name)) for name in input_names}
        # Output shapes for the input shapes above; None until read.
        self.output_shapes: list[tuple[int, ...]] | None = None


def _caller_state(engine: Any, input_names: tuple[str, ...], lock: threading.Lock) -> _CallerState:
    """A new execution context of its own for a calling thread: a context must not run on two at once."""
    with lock:
        context = engine.create_execution_context()
    if context is None:
        raise RuntimeError("Cannot create an execution context for the engine")
    return _CallerState(context, input_names)


class TensorrtBackend(Backend):
    """Pure TensorRT backend without ORT overhead."""

    def __init__(
        self,
        model: TModelOrPath,
        dynamic_shapes: dict[str, TDynamicShape] | None = None,
        engine_cache_path: str | Path | None = None,
        builder_config_cb: Callable[[trt.Builder, trt.IBuilderConfig], None] | None = None,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Filename or serialized ``ONNX`` format model in a byte string.
        dynamic_shapes : dict[str, TDynamicShape] | None
            Minimum, optimal and maximum shape of each dynamic input, by input name.
        engine_cache_path : str | Path | None
            Path to engine cache file (any path-like). The engine is loaded from the file when
            it was built from the same model with the same settings and TensorRT release,
            otherwise it is built and saved to the file; a record of what it was built from
            sits beside it. A missing directory is created.
        builder_config_cb : Callable[[trt.Builder, trt.IBuilderConfig], None] | None
            Callback function, which invoked to set custom builder config options.
        """
        _check_model_path(model)
        if isinstance(model, CheckedPath):
            model.verify()  # the network is parsed from it whether the engine is cached or not
        if dynamic_shapes is None:
            dynamic_shapes = {}
        if engine_cache_path is not None:
            engine_cache_path = Path(engine_cache_path)

        builder = trt.Builder(TRT_LOGGER)
        config = builder.create_builder_config()
        config.set_memory_pool_limit(pool=trt.MemoryPoolType.WORKSPACE, pool_size=_DEFAULT_MEMORY_POOL_SIZE)
        if builder_config_cb is not None:
            builder_config_cb(builder, config)

        self._network = self._init_network_definition(builder=builder, model=model)
        self._init_optimization_profile(builder=builder, config=config, dynamic_shapes=dynamic_shapes)
        cache_key = None
        if engine_cache_path is not None:
            cache_key = self._engine_cache_key(config=config, dynamic_shapes=dynamic_shapes)
        self._engine = self._init_engine(
            builder=builder, config=config, engine_cache_path=engine_cache_path, cache_key=cache_key, model=model
        )

        # I/O facts that never change, read once, in network order.
        engine = self._engine
        slots = {engine.get_tensor_name(i): i for i in range(engine.num_io_tensors)}
        self._num_io_tensors = len(slots)
        self._input_names = tuple(info.name for info in self.get_inputs())
        self._inputs = tuple(_io_tensor(engine, name, slots) for name in self._input_names)
        self._outputs = tuple(_io_tensor(engine, info.name, slots) for info in self.get_outputs())
        # The values of host inputs (shape tensors) take part in the output shapes.
        self._has_host_inputs = any(tensor.on_host for tensor in self._inputs)

        lock, input_names = threading.Lock(), self._input_names
        self._per_thread = PerThread(lambda: _caller_state(engine, input_names, lock))
        self._context = self._per_thread.state.context
        self._placeholders: dict[type, Any] = {}
        self._host_placeholder = np.empty(_PLACEHOLDER_BYTES, np.uint8)

    @staticmethod
    def _init_network_definition(builder: trt.Builder, model: TModelOrPath) -> trt.INetworkDefinition:
        network = builder.create_network(_EXPLICIT_BATCH_FLAG)
        parser = trt.OnnxParser(network, TRT_LOGGER)
        serialized_model = serialize_model(model)
        if isinstance(serialized_model, bytes):
            is_model_parsed = parser.parse(serialized_model)
        else:
            is_model_parsed = parser.parse_from_file(serialized_model)
        if not is_model_parsed:
            err_msg = "Failed to parse the ONNX.\n"
            err_msg += "\n".join(str(parser.get_error(i)) for i in range(parser.num_errors))
            raise RuntimeError(err_msg)
        return network

    def _init_optimization_profile(
        self,
        builder: trt.Builder,
        config: trt.IBuilderConfig,
        dynamic_shapes: dict[str, TDynamicShape] | None,
    ) -> None:
        if not dynamic_shapes:
            return
        # Network input order, so the profile is filled the same way every time.
        dynamic_inputs = [info.name for info in self.get_inputs() if any(dim < 0 for dim in info.shape)]
        inputs_with_dynamic_shape = set(dynamic_inputs)

        missing_dynamic_shapes = inputs_with_dynamic_shape - set(dynamic_shapes.keys())
        if missing_dynamic_shapes:
            raise ValueError(f"Missing names in dynamic shapes specification: {missing_dynamic_shapes}")
        unknown_dynamic_shapes = set(dynamic_shapes.keys()) - inputs_with_dynamic_shape
        if unknown_dynamic_shapes:
            raise ValueError(f"Got unknown names in dynamic shapes specification: {unknown_dynamic_shapes}")
        for name in dynamic_inputs:
            if dynamic_shapes[name].opt_shape is None:
                raise ValueError(f"Dynamic shape of input {name!r} has no opt_shape")

        optimization_profile = builder.create_optimization_profile()
        for name in dynamic_inputs:
            dynamic_shape = dynamic_shapes[name]
            try:
                optimization_profile.set_shape(
                    input=name,
                    min=dynamic_shape.min_shape,
                    opt=dynamic_shape.opt_shape,
                    max=dynamic_shape.max_shape,
                )
            except RuntimeError as error:
                # TensorRT refuses inconsistent shapes here, before any validity check.
                raise ValueError("Invalid dynamic shapes specification") from error
        if not optimization_profile:
            raise ValueError("Invalid dynamic shapes specification")
        config.add_optimization_profile(optimization_profile)

    def _engine_cache_key(
        self, config: trt.IBuilderConfig, dynamic_shapes: Mapping[str, TDynamicShape]
    ) -> dict[str, Any]:
        """What the engine is built from besides the model: every build setting that changes it, the release."""
        return {
            "tensorrt": _TENSORRT_VERSION,
            # Flags as the builder will see them, after the caller's callback ran.
            "flags": sorted(name for name, flag in _BUILDER_FLAGS if config.get_flag(flag)),
            "workspace": int(config.get_memory_pool_limit(trt.MemoryPoolType.WORKSPACE)),
            "profile": {
                name: [[int(dim) for dim in dims] for dims in (shape.min_shape, shape.opt_shape, shape.max_shape)]
                for name, shape in sorted(dynamic_shapes.items())
            },
        }

    def _init_engine(
        self,
        builder: trt.Builder,
        config: trt.IBuilderConfig,
        engine_cache_path: Path | None,
        cache_key: Mapping[str, Any] | None = None,
        model: TModelOrPath | None = None,
    ) -> trt.ICudaEngine:
        """The engine, loaded from ``engine_cache_path`` when its entry is current, else built (and saved there).

        The entry's key is ``cache_key`` and the digest of ``model`` ("model_md5"),
        computed while a cached engine deserializes. A model file is built
        from a copy of it, parsed anew, and the entry keyed on the copy's digest.
        """
        names = [info.name for info in self.get_inputs()] + [info.name for info in self.get_outputs()]
        if len(set(names)) != len(names):
            # A tensor that is both a network input and output, for example:
            # one I/O tensor name for two network tensors.
            repeated = sorted({name for name in names if names.count(name) > 1})
            raise ValueError(
                f"The network's inputs and outputs repeat the names {repeated}, so the engine's I/O "
                "tensors would not map one to one onto them"
            )
        if engine_cache_path is None:
            return self._deserialize_engine(self._build_serialized_engine(builder, config))
        if cache_key is None:
            raise ValueError("An engine cache file needs the key of what the engine is built from")

        file_name = engine_cache_path.name
        deferred = None
        if isinstance(model, CheckedPath) and model.content_key is not None:
            # A file vouched for by the cache entry that holds it: keyed on what its record holds.
            cache_key = {**cache_key, "model_md5": model.content_key}
        elif model is not None and "model_md5" not in cache_key:
            deferred = {"model_md5": functools.partial(_model_digest, model)}
        entry = CacheEntry(
            engine_cache_path.parent,
            file_name,
            cache_key,
            deferred_key=deferred,
            files=(file_name,),
            deferred_inline=model is not None and quick_to_digest(model),
        )

        def build(scratch: Path) -> None:
            if deferred is not None and isinstance(model, (str, os.PathLike)):
                # One version of the file: the engine is built from what its key names.
                copy = copy_model_files(model, scratch / "source")
                entry.settle_key({"model_md5": model_md5(str(copy))})
                self._network = self._init_network_definition(builder=builder, model=str(copy))
            serialized = self._build_serialized_engine(builder, config)
            with (scratch / file_name).open("wb") as engine_file:
                engine_file.write(serialized)

        def load(directory: Path, extra: Mapping[str, Any]) -> trt.ICudaEngine:
            with (directory / file_name).open("rb") as engine_file:
                return self._deserialize_engine(engine_file.read())

        return entry.load_or_build(build, load)

    def _build_serialized_engine(self, builder: trt.Builder, config: trt.IBuilderConfig) -> Any:
        start = time.perf_counter()
        serialized = builder.build_serialized_network(self._network, config)
        if serialized is None:
            raise RuntimeError("Cannot build engine")
        _LOGGER.info("Finished engine building in %.3f seconds", time.perf_counter() - start)
        return serialized

    def _deserialize_engine(self, serialized: Any) -> trt.ICudaEngine:
        runtime = trt.Runtime(TRT_LOGGER)
        engine = runtime.deserialize_cuda_engine(serialized)
        if engine is None:
            raise RuntimeError("Cannot deserialize engine")
        # The runtime outlives the engine it made.
        self._runtime = runtime
        expected = {info.name: _INPUT for info in self.get_inputs()}
        expected.update((info.name, _OUTPUT) for info in self.get_outputs())
        names = [engine.get_tensor_name(i) for i in range(engine.num_io_tensors)]
        found = {name: engine.get_tensor_mode(name) for name in names}
        if len(names) != len(expected) or found != expected:
            raise ValueError(
                f"The engine's I/O tensors {names} do not map one to one onto the network's inputs and "
                f"outputs {list(expected)}"
            )
        return engine

    @staticmethod
    def _trt_to_morv_tensor_info(trt_tensor: trt.ITensor) -> TensorInfo:
        return TensorInfo(name=trt_tensor.name, shape=tuple(trt_tensor.shape))

    def get_inputs(self) -> list[TensorInfo]:
        network = self._network
        return [self._trt_to_morv_tensor_info(network.get_input(i)) for i in range(network.num_inputs)]

    def get_outputs(self) -> list[TensorInfo]:
        network = self._network
        return [self._trt_to_morv_tensor_info(network.get_output(i)) for i in range(network.num_outputs)]

    def run(self, inputs: Any, outputs: dict | list | None = None, **kwargs) -> list[np.ndarray]:
        # Every input, and nothing else, by name (the base checks the names).
        inputs = self._inputs_ensure_dict(inputs)
        state = self._per_thread.state
        bindings: list[int | None] = [None] * self._num_io_tensors
        # The views live until the run is over: the engine reads their memory.
        input_views = []
        input_shapes = {}
        for tensor in self._inputs:
            value = inputs[tensor.name]
            view = as_host_views(value) if tensor.on_host else as_device_views(value)
            if view.dtype != tensor.dtype:
                raise ValueError(f"input {tensor.name!r} binding dtype must be {tensor.dtype}, but got {view.dtype}")
            input_views.append(view)
            input_shapes[tensor.name] = tuple(view.shape)
            bindings[tensor.slot] = self._address(view, tensor.on_host)
        if input_shapes != state.input_shapes:
            self._update_shapes(input_shapes=input_shapes)
        if self._has_host_inputs:
            self._set_host_inputs(state, bindings)
        output_shapes = state.output_shapes
        if output_shapes is None:
            output_shapes = state.output_shapes = self._read_output_shapes(state.context)

        # Host buffers of the host outputs, each copied to its output's view after the run.
        staged: list[tuple[np.ndarray, TrtBinding]] = []
        if outputs is None:
            if not self._inputs:
                raise ValueError("Cannot choose the kind of the outputs of a model without inputs: supply outputs")
            device_views_cls = device_views_class(inputs[self._inputs[0].name])
            outputs = []
            for tensor, shape in zip(self._outputs, output_shapes):
                output = device_views_cls.create_empty(shape=shape, dtype=tensor.dtype)
                bindings[tensor.slot] = self._output_address(output, tensor, staged)
                outputs.append(output)
        else:
            # One buffer per network output (the base checks the count).
            outputs = [as_device_views(output) for output in self._outputs_ensure_list(outputs)]
            for tensor, shape, output in zip(self._outputs, output_shapes, outputs):
                if shape != tuple(output.shape):
                    raise ValueError(f"output binding shape must be {shape}, but got {tuple(output.shape)}")
                if tensor.dtype != output.dtype:
                    raise ValueError(f"output binding dtype must be {tensor.dtype}, but got {output.dtype}")
                bindings[tensor.slot] = self._output_address(output, tensor, staged)

        if not state.context.execute_v2(bindings=bindings):
            raise RuntimeError("Tensorrt context execution unexpectedly failed")
        for host_buffer, output in staged:
            output.copy_from_host(host_buffer)
        return [output.value for output in outputs]

    def _address(self, view: TrtBinding | TrtHostBinding, on_host: bool) -> int:
        """Where the engine finds ``view``'s data: host memory for a host tensor, device memory otherwise."""
        if on_host:
            return view.host_ptr or self._host_placeholder.ctypes.data
        return view.cuda_ptr or self._placeholder_address(type(view))

    def _output_address(
        self, output: TrtBinding, tensor: _IOTensor, staged: list[tuple[np.ndarray, TrtBinding]]
    ) -> int:
        """The address bound for an output: its view's memory, or for a host tensor a host buffer
        (put in ``staged`` with the view it is copied to after the run)."""
        if not tensor.on_host:
            return self._address(output, on_host=False)
        host_buffer = np.empty(tuple(output.shape), tensor.dtype)
        staged.append((host_buffer, output))
        return host_buffer.ctypes.data or self._host_placeholder.ctypes.data

    def _set_host_inputs(self, state: _CallerState, bindings: list[int | None]) -> None:
        """Gives the calling thread's context the addresses of the host inputs, whose values (not only
        their shapes) decide the output shapes: the shapes are read anew."""
        for tensor in self._inputs:
            if tensor.on_host and not state.context.set_tensor_address(tensor.name, bindings[tensor.slot]):
                raise RuntimeError(f"Cannot set the address of the host input {tensor.name!r}")
        state.output_shapes = None

    def _placeholder_address(self, views_cls: type) -> int:
        """A device address for a tensor without elements, whose buffer has none:
        a small buffer of the backend's own, of the kind (and device) of ``views_cls``."""
        placeholder = self._placeholders.get(views_cls)
        if placeholder is None:
            placeholder = views_cls.create_empty(shape=(_PLACEHOLDER_BYTES,), dtype=np.uint8)
            placeholder = self._placeholders.setdefault(views_cls, placeholder)
        return placeholder.cuda_ptr

    def _update_shapes(self, input_shapes: dict[str, tuple[int, ...]]) -> None:
        """Sets on the calling thread's context each input shape that differs from the one it has."""
        state = self._per_thread.state
        current = state.input_shapes
        for name, shape in input_shapes.items():
            if name not in current:
                raise ValueError(f"Unknown input name {name!r}; the engine inputs are {list(self._input_names)}")
            shape = tuple(shape)
            if current[name] != shape:
                state.output_shapes = None
                if not state.context.set_input_shape(name, shape):
                    raise RuntimeError(self._shape_refusal(name, shape))
                current[name] = shape

    def _shape_refusal(self, name: str, shape: tuple[int, ...]) -> str:
        engine_shape = tuple(self._engine.get_tensor_shape(name))
        if any(dim < 0 for dim in engine_shape):
            low, _, high = self._engine.get_tensor_profile_shape(name, 0)
            expected = f"shapes from {tuple(low)} to {tuple(high)} (its optimization profile)"
        else:
            expected = f"the shape {engine_shape} only"
        return f"Cannot update binding shape of input {name!r} to {shape}: the engine takes {expected}"

    def _read_output_shapes(self, context: Any) -> list[tuple[int, ...]]:
        shapes = []
        for tensor in self._outputs:
            name = tensor.name
            shape = tuple(context.get_tensor_shape(name))
            if any(dim < 0 for dim in shape):
                raise RuntimeError(
                    f"The shape of output {name!r} is not known from the input shapes: {shape}; it depends on "
                    "the input values (as NonZero's does), and such outputs cannot be bound before the run"
                )
            shapes.append(shape)
        return shapes


def _model_digest(model: TModelOrPath) -> str:
    if isinstance(model, (bytes, bytearray, memoryview)):
        return hashlib.md5(model).hexdigest()
    return model_md5(model)


def _io_dtype(engine: trt.ICudaEngine, name: str) -> np.dtype:
    trt_dtype = engine.get_tensor_dtype(name)
    try:
        return np.dtype(trt.nptype(trt_dtype))
    except TypeError:
        raise TypeError(f"I/O tensor {name!r} has the TensorRT type {trt_dtype}, which numpy has no type for") from None
