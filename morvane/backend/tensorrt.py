"""TensorRT backend: runs an ONNX model on a TensorRT engine directly (binding API of TensorRT 8.x)."""

import warnings
from pathlib import Path
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import tensorrt as trt

from morvane.backend.backend import Backend
from morvane.utils.common import TensorInfo, replace_file
from morvane.utils.onnx import TModelOrPath, serialize_model
from morvane.utils.device_views import as_device_views

__all__ = [
    "PrecisionBuilderConfigCallback",
    "TRT_LOGGER",
    "TDynamicShape",
    "TensorrtBackend",
]

_DEFAULT_MEMORY_POOL_SIZE = 1073741824

TRT_LOGGER = trt.Logger(trt.Logger.WARNING)

try:
    _EXPLICIT_BATCH_FLAG = 1 << int(trt.NetworkDefinitionCreationFlag.EXPLICIT_BATCH)
except TypeError:
    _EXPLICIT_BATCH_FLAG = 1


class TDynamicShape(NamedTuple):
    """Minimum, maximum and optimal shape of one dynamic input."""

    min_shape: Tuple[int, ...]
    max_shape: Tuple[int, ...]
    opt_shape: Optional[Tuple[int, ...]]


class PrecisionBuilderConfigCallback:
    """Builder config callback object. Used to set precision flags."""

    def __init__(self, fp16: bool = False, int8: bool = False, tf32: bool = True):
        """
        Parameters
        ----------
        fp16 : bool
            Whether to allow float point 16 precision layers selection or not. False by default.
        int8 : bool
            Whether to use int8 precision layers selection or not. False by default.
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
            config.set_flag(trt.BuilderFlag.FP16)
        if self._int8:
            config.set_flag(trt.BuilderFlag.INT8)
        if not self._tf32:
            config.clear_flag(trt.BuilderFlag.TF32)


class TensorrtBackend(Backend):
    """Pure TensorRT backend without ORT overhead."""

    def __init__(
        self,
        model: TModelOrPath,
        dynamic_shapes: Optional[Dict[str, TDynamicShape]] = None,
        engine_cache_path: Optional[Union[str, Path]] = None,
        builder_config_cb: Optional[Callable[[trt.Builder, trt.IBuilderConfig], None]] = None,
    ):
        """
        Parameters
        ----------
        model : TModelOrPath
            Filename or serialized ``ONNX`` format model in a byte string.
        dynamic_shapes : Optional[Dict[str, TDynamicShape]]
            Minimum, optimal and maximum shape of each dynamic input, by input name.
        engine_cache_path : Optional[Union[str, Path]]
            Path to engine cache file. The engine is loaded from the file when it
            holds a usable engine, otherwise it is built and saved to the file.
        builder_config_cb : Optional[Callable[[trt.Builder, trt.IBuilderConfig], None]]
            Callback function, which invoked to set custom builder config options.
        """
        if dynamic_shapes is None:
            dynamic_shapes = {}
        if engine_cache_path is not None:
            engine_cache_path = Path(engine_cache_path)

        builder = trt.Builder(TRT_LOGGER)
        config = builder.create_builder_config()
        if _hasattr(config, "set_memory_pool_limit"):
            config.set_memory_pool_limit(pool=trt.MemoryPoolType.WORKSPACE, pool_size=_DEFAULT_MEMORY_POOL_SIZE)
        else:
            config.max_workspace_size = _DEFAULT_MEMORY_POOL_SIZE
        if builder_config_cb is not None:
            builder_config_cb(builder, config)

        self._network = self._init_network_definition(builder=builder, model=model)
        self._init_optimization_profile(builder=builder, config=config, dynamic_shapes=dynamic_shapes)
        self._engine = self._init_engine(builder=builder, config=config, engine_cache_path=engine_cache_path)
        self._context = self._engine.create_execution_context()

        # Binding facts that never change, read once.
        engine = self._engine
        self._input_names = tuple(info.name for info in self.get_inputs())
        self._output_names = tuple(info.name for info in self.get_outputs())
        self._binding_indices = {
            name: engine.get_binding_index(name=name) for name in self._input_names + self._output_names
        }
        self._binding_dtypes = {
            name: np.dtype(trt.nptype(engine.get_binding_dtype(index)))
            for name, index in self._binding_indices.items()
        }
        self._num_bindings = engine.num_bindings
        self._input_indices = {name: self._binding_indices[name] for name in self._input_names}
        self._inputs = tuple((name, self._binding_indices[name], self._binding_dtypes[name]) for name in self._input_names)
        self._outputs = tuple(
            (name, self._binding_indices[name], self._binding_dtypes[name]) for name in self._output_names
        )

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
        dynamic_shapes: Optional[Dict[str, TDynamicShape]],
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
            optimization_profile.set_shape(
                input=name,
                min=dynamic_shape.min_shape,
                opt=dynamic_shape.opt_shape,
                max=dynamic_shape.max_shape,
            )
        if not optimization_profile:
            raise ValueError("Invalid dynamic shapes specification")
        config.add_optimization_profile(optimization_profile)

    def _init_engine(
        self,
        builder: trt.Builder,
        config: trt.IBuilderConfig,
        engine_cache_path: Optional[Path],
    ) -> trt.ICudaEngine:
        if engine_cache_path is not None and engine_cache_path.exists():
            with engine_cache_path.open("rb") as engine_file:
                runtime = trt.Runtime(TRT_LOGGER)
                engine = runtime.deserialize_cuda_engine(engine_file.read())
            if engine is not None and self._engine_fits_network(engine):
                return engine
            # A partial write, another TensorRT version or another model: build anew.
            warnings.warn(
                f"Cannot deserialize engine from {engine_cache_path}; building it anew",
                RuntimeWarning,
                stacklevel=3,
            )

        engine = builder.build_engine(self._network, config)
        if engine is None:
            raise RuntimeError("Cannot build engine")
        if not self._engine_fits_network(engine):
            # Some binding would get no buffer: a tensor that is both a network
            # input and output, for example.
            raise ValueError("The engine's bindings do not map one to one onto the network's inputs and outputs")
        if engine_cache_path is not None:
            replace_file(engine_cache_path, engine.serialize())
        return engine

    def _engine_fits_network(self, engine: trt.ICudaEngine) -> bool:
        """True when the engine has exactly one binding per network input and output."""
        names = [info.name for info in self.get_inputs()] + [info.name for info in self.get_outputs()]
        if engine.num_bindings != len(names):
            return False
        return sorted(engine.get_binding_index(name=name) for name in names) == list(range(len(names)))

    @staticmethod
    def _trt_to_morv_tensor_info(trt_tensor: trt.ITensor) -> TensorInfo:
        return TensorInfo(name=trt_tensor.name, shape=tuple(trt_tensor.shape))

    def get_inputs(self) -> List[TensorInfo]:
        network = self._network
        return [self._trt_to_morv_tensor_info(network.get_input(i)) for i in range(network.num_inputs)]

    def get_outputs(self) -> List[TensorInfo]:
        network = self._network
        return [self._trt_to_morv_tensor_info(network.get_output(i)) for i in range(network.num_outputs)]

    def run(self, inputs: Any, outputs: Optional[Union[Dict, List]] = None, **kwargs) -> List[np.ndarray]:
        # Every input, and nothing else, by name (the base checks the names).
        inputs = self._inputs_ensure_dict(inputs)
        input_views = {}
        for name, _, dtype in self._inputs:
            view = as_device_views(inputs[name])
            if view.dtype != dtype:
                raise ValueError(f"input {name!r} binding dtype must be {dtype}, but got {view.dtype}")
            input_views[name] = view
        self._update_shapes(input_shapes={name: tuple(view.shape) for name, view in input_views.items()})

        context = self._context
        bindings: List[Optional[int]] = [None] * self._num_bindings
        for name, index, _ in self._inputs:
            bindings[index] = input_views[name].cuda_ptr

        if outputs is None:
            device_views_cls = type(input_views[self._input_names[0]])
            outputs = []
            for _, index, dtype in self._outputs:
                output = device_views_cls.create_empty(shape=tuple(context.get_binding_shape(index)), dtype=dtype)
                bindings[index] = output.cuda_ptr
                outputs.append(output)
        else:
            # One buffer per network output (the base checks the count).
            outputs = [as_device_views(output) for output in self._outputs_ensure_list(outputs)]
            for (_, index, dtype), output in zip(self._outputs, outputs):
                binding_shape = tuple(context.get_binding_shape(index))
                if binding_shape != tuple(output.shape):
                    raise ValueError(
                        f"output binding shape must be {binding_shape}, but got {tuple(output.shape)}"
                    )
                if dtype != output.dtype:
                    raise ValueError(f"output binding dtype must be {dtype}, but got {output.dtype}")
                bindings[index] = output.cuda_ptr

        if not context.execute_v2(bindings=bindings):
            raise RuntimeError("Tensorrt context execution unexpectedly failed")
        return [output.value for output in outputs]

    def _update_shapes(self, input_shapes: Dict[str, Tuple[int, ...]]) -> None:
        context = self._context
        for name, shape in input_shapes.items():
            binding_index = self._input_indices.get(name)
            if binding_index is None:
                raise ValueError(f"Unknown input name {name!r}; the engine inputs are {list(self._input_names)}")
            shape = tuple(shape)
            if tuple(context.get_binding_shape(binding_index)) != shape:
                if not context.set_binding_shape(binding_index, shape):
                    raise RuntimeError("Cannot update binding shape")


def _hasattr(obj: Any, name: str) -> bool:
    try:
        getattr(obj, name)
    except Exception:  # noqa: BLE001 - any failure of the lookup counts as absent
        return False
    return True
