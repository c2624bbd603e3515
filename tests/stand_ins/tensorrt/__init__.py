"""Test stand-in for the TensorRT 8.x Python API (binding API).

Only what the TensorRT backend touches. Engines really compute: building one
records the parsed ONNX model, the optimization profile and the builder flags;
``execute_v2`` reads the inputs at the bound host addresses, runs the model on
ONNX Runtime's CPU provider and writes the outputs at their addresses.

``calls`` counts the interesting calls (builds, deserialisations, shape
updates, executions) so tests can assert them; ``reset_calls()`` clears it.
"""

import collections
import ctypes
import enum
import json
import struct
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import onnx

__version__ = "8.6.1"

calls: collections.Counter = collections.Counter()


def reset_calls() -> None:
    calls.clear()


# --------------------------------------------------------------------------- enums


class DataType(enum.IntEnum):
    FLOAT = 0
    HALF = 1
    INT8 = 2
    INT32 = 3
    BOOL = 4
    UINT8 = 5


float32 = DataType.FLOAT
float16 = DataType.HALF
int8 = DataType.INT8
int32 = DataType.INT32
uint8 = DataType.UINT8

_NP_TYPES = {
    DataType.FLOAT: np.float32,
    DataType.HALF: np.float16,
    DataType.INT8: np.int8,
    DataType.INT32: np.int32,
    DataType.BOOL: np.bool_,
    DataType.UINT8: np.uint8,
}

# ONNX element type -> binding type. Like the real parser, INT64 becomes INT32.
_ONNX_TO_TRT = {
    onnx.TensorProto.FLOAT: DataType.FLOAT,
    onnx.TensorProto.FLOAT16: DataType.HALF,
    onnx.TensorProto.INT8: DataType.INT8,
    onnx.TensorProto.INT32: DataType.INT32,
    onnx.TensorProto.INT64: DataType.INT32,
    onnx.TensorProto.BOOL: DataType.BOOL,
    onnx.TensorProto.UINT8: DataType.UINT8,
}


def nptype(trt_type: DataType) -> type:
    return _NP_TYPES[DataType(trt_type)]


class NetworkDefinitionCreationFlag(enum.IntEnum):
    EXPLICIT_BATCH = 0
    EXPLICIT_PRECISION = 1


class MemoryPoolType(enum.IntEnum):
    WORKSPACE = 0
    DLA_MANAGED_SRAM = 1


class BuilderFlag(enum.IntEnum):
    FP16 = 0
    INT8 = 1
    DEBUG = 2
    GPU_FALLBACK = 3
    REFIT = 5
    TF32 = 7


class Logger:
    class Severity(enum.IntEnum):
        INTERNAL_ERROR = 0
        ERROR = 1
        WARNING = 2
        INFO = 3
        VERBOSE = 4

    INTERNAL_ERROR = Severity.INTERNAL_ERROR
    ERROR = Severity.ERROR
    WARNING = Severity.WARNING
    INFO = Severity.INFO
    VERBOSE = Severity.VERBOSE

    def __init__(self, min_severity: "Logger.Severity" = Severity.WARNING):
        self.min_severity = Logger.Severity(min_severity)
        self.messages: List[Tuple["Logger.Severity", str]] = []

    def log(self, severity: "Logger.Severity", msg: str) -> None:
        if severity <= self.min_severity:
            self.messages.append((Logger.Severity(severity), msg))


# --------------------------------------------------------------------------- network


class Dims(tuple):
    """Shape with -1 for a dynamic dimension."""

    def __new__(cls, dims=()):
        return super().__new__(cls, (int(d) for d in dims))


class ITensor:
    def __init__(self, name: str, shape: Sequence[int], dtype: DataType):
        self.name = name
        self.shape = Dims(shape)
        self.dtype = dtype


class INetworkDefinition:
    def __init__(self, flags: int):
        self.flags = flags
        self.model: Optional[onnx.ModelProto] = None
        self._inputs: List[ITensor] = []
        self._outputs: List[ITensor] = []

    @property
    def num_inputs(self) -> int:
        return len(self._inputs)

    @property
    def num_outputs(self) -> int:
        return len(self._outputs)

    def get_input(self, index: int) -> ITensor:
        return self._inputs[index]

    def get_output(self, index: int) -> ITensor:
        return self._outputs[index]


def _value_info_tensor(value_info: onnx.ValueInfoProto) -> ITensor:
    tensor_type = value_info.type.tensor_type
    if tensor_type.elem_type not in _ONNX_TO_TRT:
        raise ValueError(f"unsupported data type {tensor_type.elem_type} of {value_info.name!r}")
    if not tensor_type.HasField("shape"):
        raise ValueError(f"tensor {value_info.name!r} has no known rank")
    shape = [d.dim_value if d.HasField("dim_value") else -1 for d in tensor_type.shape.dim]
    return ITensor(value_info.name, shape, _ONNX_TO_TRT[tensor_type.elem_type])


class ParserError:
    def __init__(self, desc: str, node: int = -1):
        self._desc = desc
        self._node = node

    def desc(self) -> str:
        return self._desc

    def node(self) -> int:
        return self._node

    def __str__(self) -> str:
        return f"In node {self._node}: {self._desc}"


class OnnxParser:
    def __init__(self, network: INetworkDefinition, logger: Logger):
        self._network = network
        self._logger = logger
        self._errors: List[ParserError] = []

    @property
    def num_errors(self) -> int:
        return len(self._errors)

    def get_error(self, index: int) -> ParserError:
        return self._errors[index]

    def clear_errors(self) -> None:
        self._errors.clear()

    def parse(self, model: bytes, path: Optional[str] = None) -> bool:
        calls["parse"] += 1
        try:
            proto = onnx.load_from_string(bytes(model))
        except Exception as exc:  # noqa: BLE001 - reported like the real parser
            return self._fail(f"Failed to parse ONNX model from bytes: {exc}")
        return self._fill(proto)

    def parse_from_file(self, model: str) -> bool:
        calls["parse_from_file"] += 1
        try:
            proto = onnx.load(model)
        except Exception as exc:  # noqa: BLE001
            return self._fail(f"Failed to parse ONNX model from file {model}: {exc}")
        return self._fill(proto)

    def _fail(self, desc: str, node: int = -1) -> bool:
        self._errors.append(ParserError(desc, node))
        self._logger.log(Logger.ERROR, desc)
        return False

    def _fill(self, model: onnx.ModelProto) -> bool:
        network = self._network
        if not network.flags & (1 << int(NetworkDefinitionCreationFlag.EXPLICIT_BATCH)):
            return self._fail("The ONNX parser supports explicit batch networks only")
        for index, node in enumerate(model.graph.node):
            if node.domain not in ("", "ai.onnx"):
                return self._fail(f"No importer registered for op: {node.op_type}", index)
        try:
            inferred = onnx.shape_inference.infer_shapes(model)
            initializers = {init.name for init in model.graph.initializer}
            inputs = [_value_info_tensor(v) for v in model.graph.input if v.name not in initializers]
            outputs = [_value_info_tensor(v) for v in inferred.graph.output]
        except Exception as exc:  # noqa: BLE001
            return self._fail(str(exc))
        network.model = model
        network._inputs = inputs
        network._outputs = outputs
        return True


# --------------------------------------------------------------------------- builder


class IOptimizationProfile:
    def __init__(self):
        self.shapes: Dict[str, Tuple[Tuple[int, ...], Tuple[int, ...], Tuple[int, ...]]] = {}

    def set_shape(self, input: str, min: Sequence[int], opt: Sequence[int], max: Sequence[int]) -> None:  # noqa: A002
        for dims in (min, opt, max):
            if dims is None:
                raise TypeError("set_shape(): incompatible function arguments (None is not a Dims)")
        self.shapes[input] = (Dims(min), Dims(opt), Dims(max))

    def get_shape(self, input: str) -> List[Dims]:  # noqa: A002
        return list(self.shapes[input])

    def __bool__(self) -> bool:
        for low, opt, high in self.shapes.values():
            if not len(low) == len(opt) == len(high):
                return False
            if any(not 0 <= a <= b <= c for a, b, c in zip(low, opt, high)):
                return False
        return True


class IBuilderConfig:
    def __init__(self):
        self._flags = {BuilderFlag.TF32}
        self._pools = {MemoryPoolType.WORKSPACE: 1 << 32}
        self.profiles: List[IOptimizationProfile] = []

    def set_flag(self, flag: BuilderFlag) -> None:
        self._flags.add(BuilderFlag(flag))

    def clear_flag(self, flag: BuilderFlag) -> None:
        self._flags.discard(BuilderFlag(flag))

    def get_flag(self, flag: BuilderFlag) -> bool:
        return BuilderFlag(flag) in self._flags

    def set_memory_pool_limit(self, pool: MemoryPoolType, pool_size: int) -> None:
        self._pools[MemoryPoolType(pool)] = int(pool_size)

    def get_memory_pool_limit(self, pool: MemoryPoolType) -> int:
        return self._pools[MemoryPoolType(pool)]

    @property
    def max_workspace_size(self) -> int:
        return self._pools[MemoryPoolType.WORKSPACE]

    @max_workspace_size.setter
    def max_workspace_size(self, size: int) -> None:
        self._pools[MemoryPoolType.WORKSPACE] = int(size)

    @property
    def num_optimization_profiles(self) -> int:
        return len(self.profiles)

    def add_optimization_profile(self, profile: IOptimizationProfile) -> int:
        if not profile:
            return -1
        self.profiles.append(profile)
        return len(self.profiles) - 1


class Builder:
    def __init__(self, logger: Logger):
        self.logger = logger

    @property
    def platform_has_fast_fp16(self) -> bool:
        return False

    def create_builder_config(self) -> IBuilderConfig:
        return IBuilderConfig()

    def create_network(self, flags: int = 0) -> INetworkDefinition:
        return INetworkDefinition(flags)

    def create_optimization_profile(self) -> IOptimizationProfile:
        return IOptimizationProfile()

    def build_engine(self, network: INetworkDefinition, config: IBuilderConfig) -> Optional["ICudaEngine"]:
        calls["build_engine"] += 1
        if network.model is None:
            self.logger.log(Logger.ERROR, "Network has no layers")
            return None
        profile = config.profiles[0].shapes if config.profiles else {}
        for tensor in network._inputs:
            if -1 not in tensor.shape:
                continue
            if tensor.name not in profile:
                self.logger.log(Logger.ERROR, f"Network has dynamic input {tensor.name!r} without a profile")
                return None
            for dims in profile[tensor.name]:
                fits = len(dims) == len(tensor.shape) and all(
                    n == -1 or n == d for n, d in zip(tensor.shape, dims)
                )
                if not fits:
                    self.logger.log(Logger.ERROR, f"Profile of {tensor.name!r} does not fit {tensor.shape}")
                    return None
        return ICudaEngine(
            model_bytes=network.model.SerializeToString(),
            inputs=[(t.name, t.shape, t.dtype) for t in network._inputs],
            outputs=[(t.name, t.shape, t.dtype) for t in network._outputs],
            profile={name: [list(d) for d in dims] for name, dims in profile.items()},
            flags=sorted(f.name for f in config._flags),
            workspace=config.get_memory_pool_limit(MemoryPoolType.WORKSPACE),
        )


# --------------------------------------------------------------------------- engine

_MAGIC = b"TRTSTAND"
_HEADER = struct.Struct("<8sIQ")  # magic, json length, model length


class ICudaEngine:
    def __init__(self, model_bytes: bytes, inputs, outputs, profile, flags, workspace):
        self.model_bytes = model_bytes
        self.profile = {name: [Dims(d) for d in dims] for name, dims in profile.items()}
        self.flags = list(flags)
        self.workspace = workspace
        self._bindings = [(n, Dims(s), DataType(t), True) for n, s, t in inputs]
        self._bindings += [(n, Dims(s), DataType(t), False) for n, s, t in outputs]
        self._index = {b[0]: i for i, b in enumerate(self._bindings)}
        self._session = None
        self._output_shapes: Dict[tuple, List[Dims]] = {}

    # serialisation
    def serialize(self) -> bytes:
        meta = json.dumps(
            {
                "version": __version__,
                "bindings": [[n, list(s), int(t), is_in] for n, s, t, is_in in self._bindings],
                "profile": {name: [list(d) for d in dims] for name, dims in self.profile.items()},
                "flags": self.flags,
                "workspace": self.workspace,
            }
        ).encode()
        return _HEADER.pack(_MAGIC, len(meta), len(self.model_bytes)) + meta + self.model_bytes

    @classmethod
    def _deserialize(cls, data: bytes) -> Optional["ICudaEngine"]:
        if len(data) < _HEADER.size:
            return None
        magic, meta_len, model_len = _HEADER.unpack_from(data)
        if magic != _MAGIC or len(data) != _HEADER.size + meta_len + model_len:
            return None
        try:
            meta = json.loads(data[_HEADER.size:_HEADER.size + meta_len])
        except ValueError:
            return None
        if meta.get("version") != __version__:
            return None
        bindings = meta["bindings"]
        return cls(
            model_bytes=bytes(data[_HEADER.size + meta_len:]),
            inputs=[(n, s, t) for n, s, t, is_in in bindings if is_in],
            outputs=[(n, s, t) for n, s, t, is_in in bindings if not is_in],
            profile=meta["profile"],
            flags=meta["flags"],
            workspace=meta["workspace"],
        )

    # binding description
    @property
    def num_bindings(self) -> int:
        return len(self._bindings)

    @property
    def num_optimization_profiles(self) -> int:
        return 1 if self.profile else 0

    @property
    def has_implicit_batch_dimension(self) -> bool:
        return False

    def get_binding_index(self, name: str) -> int:
        return self._index.get(name, -1)

    def get_binding_name(self, index: int) -> str:
        return self._bindings[index][0]

    def binding_is_input(self, index: int) -> bool:
        return self._bindings[index][3]

    def get_binding_shape(self, index: int) -> Dims:
        return self._bindings[index][1]

    def get_binding_dtype(self, index: int) -> DataType:
        return self._bindings[index][2]

    def get_profile_shape(self, profile_index: int, binding: int) -> List[Dims]:
        return list(self.profile[self._bindings[binding][0]])

    def create_execution_context(self) -> "IExecutionContext":
        return IExecutionContext(self)

    # computation
    def _run(self, feeds: Dict[str, np.ndarray]) -> List[np.ndarray]:
        if self._session is None:
            import onnxruntime

            self._session = onnxruntime.InferenceSession(self.model_bytes, providers=["CPUExecutionProvider"])
        onnx_types = {i.name: i.type for i in self._session.get_inputs()}
        feeds = {
            name: value.astype(np.int64) if onnx_types[name] == "tensor(int64)" else value
            for name, value in feeds.items()
        }
        return self._session.run([b[0] for b in self._bindings if not b[3]], feeds)

    def _outputs_for(self, input_shapes: Tuple[Dims, ...]) -> List[Dims]:
        shapes = self._output_shapes.get(input_shapes)
        if shapes is None:
            feeds = {
                b[0]: np.zeros(shape, dtype=nptype(b[2]))
                for b, shape in zip(self._bindings, input_shapes)
            }
            shapes = [Dims(out.shape) for out in self._run(feeds)]
            self._output_shapes[input_shapes] = shapes
        return shapes


class Runtime:
    def __init__(self, logger: Logger):
        self.logger = logger

    def deserialize_cuda_engine(self, serialized_engine: bytes) -> Optional[ICudaEngine]:
        calls["deserialize_cuda_engine"] += 1
        engine = ICudaEngine._deserialize(bytes(serialized_engine))
        if engine is None:
            self.logger.log(Logger.ERROR, "Serialization assertion failed: magic tag or version mismatch")
        return engine


class IExecutionContext:
    def __init__(self, engine: ICudaEngine):
        self.engine = engine
        # Dynamic input dimensions stay unspecified (-1) until they are set.
        self._input_shapes = {
            i: shape for i, (_, shape, _, is_input) in enumerate(engine._bindings) if is_input
        }

    @property
    def all_binding_shapes_specified(self) -> bool:
        return all(-1 not in s for s in self._input_shapes.values())

    def get_binding_shape(self, index: int) -> Dims:
        if index in self._input_shapes:
            return self._input_shapes[index]
        if not 0 <= index < self.engine.num_bindings:
            raise IndexError(f"binding index {index} out of range")
        if not self.all_binding_shapes_specified:
            return self.engine.get_binding_shape(index)
        shapes = self.engine._outputs_for(tuple(self._input_shapes.values()))
        return shapes[index - len(self._input_shapes)]

    def set_binding_shape(self, binding: int, shape: Sequence[int]) -> bool:
        calls["set_binding_shape"] += 1
        if binding not in self._input_shapes:
            return False
        name, network_shape, _, _ = self.engine._bindings[binding]
        shape = Dims(shape)
        if len(shape) != len(network_shape):
            return False
        if name in self.engine.profile:
            low, _, high = self.engine.profile[name]
            if any(not a <= d <= b for a, d, b in zip(low, shape, high)):
                return False
        elif shape != network_shape:
            return False
        self._input_shapes[binding] = shape
        return True

    def execute_v2(self, bindings: Sequence[int]) -> bool:
        calls["execute_v2"] += 1
        engine = self.engine
        if len(bindings) != engine.num_bindings:
            raise RuntimeError(f"execute_v2: expected {engine.num_bindings} bindings, got {len(bindings)}")
        for index, address in enumerate(bindings):
            if not address:
                raise RuntimeError(f"execute_v2: binding {index} has no address ({address!r})")
        if not self.all_binding_shapes_specified:
            return False
        feeds = {}
        for index, shape in self._input_shapes.items():
            name, _, dtype, _ = engine._bindings[index]
            feeds[name] = _read(bindings[index], shape, np.dtype(nptype(dtype)))
        results = engine._run(feeds)
        first_output = len(self._input_shapes)
        for offset, result in enumerate(results):
            index = first_output + offset
            dtype = np.dtype(nptype(engine._bindings[index][2]))
            result = np.ascontiguousarray(result, dtype=dtype)
            assert tuple(result.shape) == tuple(self.get_binding_shape(index))
            ctypes.memmove(int(bindings[index]), result.ctypes.data, result.nbytes)
        return True


def _read(address: int, shape: Sequence[int], dtype: np.dtype) -> np.ndarray:
    count = int(np.prod(shape, dtype=np.int64))
    buffer = (ctypes.c_char * (count * dtype.itemsize)).from_address(int(address))
    return np.frombuffer(buffer, dtype=dtype, count=count).reshape(tuple(shape)).copy()
