"""Test stand-in for the TensorRT Python API: the name-based tensor API of 10.x.

Only what the TensorRT backend touches, and none of the names that 10.0
removed (``build_engine``, binding indices, ``get_profile_shape``,
``set_binding_shape``, ``max_workspace_size``). ``emulate_release("11")``
then removes what 11.x removed: the weak-typing builder flags (FP16, INT8),
``IBuilderConfig.int8_calibrator``, ``Builder.platform_has_fast_fp16`` and
the ``EXPLICIT_BATCH`` network-creation flag. Call it right after importing
the module, before the code under test reads it.

Engines really compute: building one records the parsed ONNX model, the
optimization profile and the builder flags; ``execute_v2`` reads the inputs
at the bound addresses (its list in I/O tensor order), runs the model on
ONNX Runtime's CPU provider and writes the outputs at their addresses. Like
the real one, an execution context must not be used by two threads at once:
the stand-in raises when it sees that happen.

Each I/O tensor lives where ``get_tensor_location`` says: shape tensors (an
integer input of rank 0 or 1 read as a shape, by Reshape, Expand, Tile or
ConstantOfShape; an output made by Shape) on the host, the others on the
device. The real library reads an address as memory of that side, and
misreads (or crashes on) one of the other side; the stand-in refuses it,
telling the sides apart as the fake CUDA device does
(``support.fakes.fake_cuda.is_device_address``). As in the real library, a
network with shape-tensor inputs builds only with their values in the
optimization profile (``set_shape_input``), and the output shapes that
depend on their values are known once their host addresses are set
(``set_tensor_address``); the values are not checked against the profile.

``calls`` counts the interesting calls (builds, deserialisations, shape
updates, executions) so tests can assert them; ``reset_calls()`` clears it.
"""

import collections
import ctypes
import enum
import json
import struct
import threading
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
import onnx

__version__ = "10.13.0.35"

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
    FP8 = 6
    BF16 = 7
    INT64 = 8


float32 = DataType.FLOAT
float16 = DataType.HALF
int8 = DataType.INT8
int32 = DataType.INT32
int64 = DataType.INT64
uint8 = DataType.UINT8

_NP_TYPES = {
    DataType.FLOAT: np.float32,
    DataType.HALF: np.float16,
    DataType.INT8: np.int8,
    DataType.INT32: np.int32,
    DataType.BOOL: np.bool_,
    DataType.UINT8: np.uint8,
    DataType.INT64: np.int64,
}

# ONNX element type -> engine I/O type. INT64 stays INT64 (an I/O type since 9.x).
_ONNX_TO_TRT = {
    onnx.TensorProto.FLOAT: DataType.FLOAT,
    onnx.TensorProto.FLOAT16: DataType.HALF,
    onnx.TensorProto.INT8: DataType.INT8,
    onnx.TensorProto.INT32: DataType.INT32,
    onnx.TensorProto.INT64: DataType.INT64,
    onnx.TensorProto.BOOL: DataType.BOOL,
    onnx.TensorProto.UINT8: DataType.UINT8,
    onnx.TensorProto.BFLOAT16: DataType.BF16,
}


def nptype(trt_type: DataType) -> type:
    try:
        return _NP_TYPES[DataType(trt_type)]
    except KeyError:
        raise TypeError("Could not resolve TensorRT datatype to an equivalent numpy datatype.") from None


class TensorIOMode(enum.IntEnum):
    NONE = 0
    INPUT = 1
    OUTPUT = 2


class TensorLocation(enum.IntEnum):
    DEVICE = 0
    HOST = 1


class NetworkDefinitionCreationFlag(enum.IntEnum):
    EXPLICIT_BATCH = 0  # deprecated and ignored: every network is explicit batch
    STRONGLY_TYPED = 1


class MemoryPoolType(enum.IntEnum):
    WORKSPACE = 0
    DLA_MANAGED_SRAM = 1


class BuilderFlag(enum.IntEnum):
    FP16 = 0
    INT8 = 1
    DEBUG = 2
    GPU_FALLBACK = 3
    REFIT = 4
    TF32 = 6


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
        self.messages: list[tuple[Logger.Severity, str]] = []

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
        self.is_shape_tensor = False


class INetworkDefinition:
    def __init__(self, flags: int):
        self.flags = flags
        self.model: onnx.ModelProto | None = None
        self._inputs: list[ITensor] = []
        self._outputs: list[ITensor] = []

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
        self._errors: list[ParserError] = []

    @property
    def num_errors(self) -> int:
        return len(self._errors)

    def get_error(self, index: int) -> ParserError:
        return self._errors[index]

    def clear_errors(self) -> None:
        self._errors.clear()

    def parse(self, model: bytes, path: str | None = None) -> bool:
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
        _mark_shape_tensors(model, inputs, outputs)
        network.model = model
        network._inputs = inputs
        network._outputs = outputs
        return True


# The operand that each of these operations reads as a shape: a network input
# read there is a shape tensor.
_SHAPE_OPERANDS = {"Reshape": 1, "Expand": 1, "Tile": 1, "ConstantOfShape": 0}


def _mark_shape_tensors(model: onnx.ModelProto, inputs: list[ITensor], outputs: list[ITensor]) -> None:
    read_as_shapes = set()
    for node in model.graph.node:
        operand = _SHAPE_OPERANDS.get(node.op_type)
        if operand is not None and operand < len(node.input):
            read_as_shapes.add(node.input[operand])
    for tensor in inputs:
        tensor.is_shape_tensor = (
            tensor.name in read_as_shapes
            and tensor.dtype in (DataType.INT32, DataType.INT64)
            and len(tensor.shape) <= 1
        )
    made_by_shape = {node.output[0] for node in model.graph.node if node.op_type == "Shape"}
    for tensor in outputs:
        tensor.is_shape_tensor = tensor.name in made_by_shape


# --------------------------------------------------------------------------- builder


class IOptimizationProfile:
    def __init__(self):
        self.shapes: dict[str, tuple[Dims, Dims, Dims]] = {}
        # Values of shape-tensor inputs: min, opt, max.
        self.shape_values: dict[str, tuple[Dims, Dims, Dims]] = {}

    def set_shape(self, input: str, min: Sequence[int], opt: Sequence[int], max: Sequence[int]) -> None:  # noqa: A002
        for dims in (min, opt, max):
            if dims is None:
                raise TypeError("set_shape(): incompatible function arguments (None is not a Dims)")
        # As the binding does: each of min, opt and max is set in turn, and one
        # that contradicts those already set raises at once.
        selected: dict[str, Dims] = {}
        for selector, dims in (("min", Dims(min)), ("opt", Dims(opt)), ("max", Dims(max))):
            if not _consistent(selector, dims, selected):
                raise RuntimeError(f"Shape provided for {selector} is inconsistent with other shapes.")
            selected[selector] = dims
        self.shapes[input] = (selected["min"], selected["opt"], selected["max"])

    def get_shape(self, input: str) -> list[Dims]:  # noqa: A002
        return list(self.shapes[input])

    def set_shape_input(self, input: str, min: Sequence[int], opt: Sequence[int], max: Sequence[int]) -> None:  # noqa: A002
        low, middle, high = (Dims(values) for values in (min, opt, max))
        if not len(low) == len(middle) == len(high) or any(
            not a <= b <= c for a, b, c in zip(low, middle, high)
        ):
            raise RuntimeError(f"Shape input values of {input!r} are inconsistent: {low}, {middle}, {high}")
        self.shape_values[input] = (low, middle, high)

    def get_shape_input(self, input: str) -> list[Dims]:  # noqa: A002
        return list(self.shape_values[input])

    def __bool__(self) -> bool:
        for low, opt, high in self.shapes.values():
            if not len(low) == len(opt) == len(high):
                return False
            if any(not 0 <= a <= b <= c for a, b, c in zip(low, opt, high)):
                return False
        return True


_SELECTOR_ORDER = ("min", "opt", "max")


def _consistent(selector: str, dims: Dims, selected: dict[str, Dims]) -> bool:
    """Whether ``dims`` for ``selector`` agrees with the shapes already selected:
    no negative dimension, one rank, and min <= opt <= max in every dimension."""
    if any(d < 0 for d in dims):
        return False
    position = _SELECTOR_ORDER.index(selector)
    for other, other_dims in selected.items():
        if len(other_dims) != len(dims):
            return False
        low, high = (other_dims, dims) if _SELECTOR_ORDER.index(other) < position else (dims, other_dims)
        if any(a > b for a, b in zip(low, high)):
            return False
    return True


class IBuilderConfig:
    int8_calibrator = None

    def __init__(self):
        self._flags = {BuilderFlag.TF32}
        self._pools = {MemoryPoolType.WORKSPACE: 1 << 32}
        self.profiles: list[IOptimizationProfile] = []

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
    def num_optimization_profiles(self) -> int:
        return len(self.profiles)

    def add_optimization_profile(self, profile: IOptimizationProfile) -> int:
        if not profile:
            return -1
        self.profiles.append(profile)
        return len(self.profiles) - 1


class IHostMemory(bytearray):
    """Serialised engine: a buffer (not ``bytes``), as the real one."""

    @property
    def nbytes(self) -> int:
        return len(self)


class Builder:
    def __init__(self, logger: Logger):
        self.logger = logger

    @property
    def platform_has_fast_fp16(self) -> bool:
        return True

    def create_builder_config(self) -> IBuilderConfig:
        return IBuilderConfig()

    def create_network(self, flags: int = 0) -> INetworkDefinition:
        known = 0
        for flag in NetworkDefinitionCreationFlag:
            known |= 1 << int(flag)
        if flags & ~known:
            raise ValueError(f"create_network(): unknown network creation flags {flags:#x}")
        return INetworkDefinition(flags)

    def create_optimization_profile(self) -> IOptimizationProfile:
        return IOptimizationProfile()

    def build_serialized_network(self, network: INetworkDefinition, config: IBuilderConfig) -> IHostMemory | None:
        calls["build_serialized_network"] += 1
        if network.model is None:
            self.logger.log(Logger.ERROR, "Network has no layers")
            return None
        profile = config.profiles[0].shapes if config.profiles else {}
        shape_values = config.profiles[0].shape_values if config.profiles else {}
        for tensor in network._inputs:
            if tensor.is_shape_tensor and len(shape_values.get(tensor.name, [()])[0]) != _count(tensor.shape):
                self.logger.log(
                    Logger.ERROR, f"Optimization profile is missing values for shape input tensor {tensor.name!r}"
                )
                return None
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
        # One I/O tensor per name, inputs first (the real order is the builder's own).
        io = {t.name: (t, TensorIOMode.INPUT) for t in network._inputs}
        for tensor in network._outputs:
            io.setdefault(tensor.name, (tensor, TensorIOMode.OUTPUT))
        engine = ICudaEngine(
            model_bytes=network.model.SerializeToString(),
            io=[
                (t.name, t.shape, t.dtype, mode, TensorLocation.HOST if t.is_shape_tensor else TensorLocation.DEVICE)
                for t, mode in io.values()
            ],
            profile={name: [list(d) for d in dims] for name, dims in profile.items()},
            flags=sorted(f.name for f in config._flags),
            workspace=config.get_memory_pool_limit(MemoryPoolType.WORKSPACE),
            shape_values={name: [list(v) for v in values] for name, values in shape_values.items()},
        )
        return engine.serialize()


def _count(shape: Sequence[int]) -> int:
    return int(np.prod(shape, dtype=np.int64))


# --------------------------------------------------------------------------- engine

_MAGIC = b"TRTSTAND"
_HEADER = struct.Struct("<8sIQ")  # magic, json length, model length


class _IOTensor(NamedTuple):
    name: str
    shape: Dims
    dtype: DataType
    mode: TensorIOMode
    location: TensorLocation


class ICudaEngine:
    def __init__(self, model_bytes: bytes, io, profile, flags, workspace, shape_values):
        self.model_bytes = model_bytes
        self.profile = {name: [Dims(d) for d in dims] for name, dims in profile.items()}
        self.shape_values = {name: [Dims(v) for v in values] for name, values in shape_values.items()}
        self.flags = list(flags)
        self.workspace = workspace
        self._io = [
            _IOTensor(n, Dims(s), DataType(t), TensorIOMode(m), TensorLocation(loc)) for n, s, t, m, loc in io
        ]
        self._by_name = {entry.name: entry for entry in self._io}
        self._lock = threading.Lock()
        self._session = None
        self._output_shapes: dict[tuple, list[Dims]] = {}

    # serialisation
    def serialize(self) -> IHostMemory:
        meta = json.dumps(
            {
                "version": __version__,
                "io": [[t.name, list(t.shape), int(t.dtype), int(t.mode), int(t.location)] for t in self._io],
                "profile": {name: [list(d) for d in dims] for name, dims in self.profile.items()},
                "shape_values": {name: [list(v) for v in values] for name, values in self.shape_values.items()},
                "flags": self.flags,
                "workspace": self.workspace,
            }
        ).encode()
        return IHostMemory(_HEADER.pack(_MAGIC, len(meta), len(self.model_bytes)) + meta + self.model_bytes)

    @classmethod
    def _deserialize(cls, data: bytes) -> "ICudaEngine | None":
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
        return cls(
            model_bytes=bytes(data[_HEADER.size + meta_len:]),
            io=meta["io"],
            profile=meta["profile"],
            flags=meta["flags"],
            workspace=meta["workspace"],
            shape_values=meta["shape_values"],
        )

    # I/O tensors by name
    @property
    def num_io_tensors(self) -> int:
        return len(self._io)

    @property
    def num_optimization_profiles(self) -> int:
        return 1

    def get_tensor_name(self, index: int) -> str:
        return self._io[index].name

    def _tensor(self, name: str):
        try:
            return self._by_name[name]
        except KeyError:
            raise RuntimeError(f"no I/O tensor named {name!r}") from None

    def get_tensor_mode(self, name: str) -> TensorIOMode:
        entry = self._by_name.get(name)
        return TensorIOMode.NONE if entry is None else entry.mode

    def get_tensor_shape(self, name: str) -> Dims:
        return self._tensor(name).shape

    def get_tensor_dtype(self, name: str) -> DataType:
        return self._tensor(name).dtype

    def get_tensor_location(self, name: str) -> TensorLocation:
        return self._tensor(name).location

    def get_tensor_profile_shape(self, name: str, profile_index: int) -> list[Dims]:
        if profile_index != 0:
            raise RuntimeError(f"profile index {profile_index} out of range")
        _, shape, _, mode, _ = self._tensor(name)
        if mode != TensorIOMode.INPUT:
            raise RuntimeError(f"{name!r} is not an input")
        return list(self.profile.get(name, [shape, shape, shape]))

    def create_execution_context(self) -> "IExecutionContext":
        return IExecutionContext(self)

    # computation
    def _run(self, feeds: dict[str, np.ndarray]) -> list[np.ndarray]:
        with self._lock:
            if self._session is None:
                import onnxruntime

                options = onnxruntime.SessionOptions()
                options.intra_op_num_threads = 1  # cheap to create and drop, like the small test models
                self._session = onnxruntime.InferenceSession(
                    self.model_bytes, options, providers=["CPUExecutionProvider"]
                )
        outputs = [t.name for t in self._io if t.mode == TensorIOMode.OUTPUT]
        return self._session.run(outputs, feeds)

    def _outputs_for(self, input_shapes: tuple[Dims, ...], host_values: dict[str, np.ndarray]) -> list[Dims]:
        """Output shapes for these input shapes and values of the host (shape-tensor) inputs."""
        key = (input_shapes, tuple((name, values.tobytes()) for name, values in sorted(host_values.items())))
        with self._lock:
            shapes = self._output_shapes.get(key)
        if shapes is None:
            inputs = [entry for entry in self._io if entry.mode == TensorIOMode.INPUT]
            runs = []
            for fill in (np.zeros, np.ones):
                feeds = {
                    t.name: host_values[t.name] if t.name in host_values else fill(shape, dtype=nptype(t.dtype))
                    for t, shape in zip(inputs, input_shapes)
                }
                try:
                    runs.append([out.shape for out in self._run(feeds)])
                except Exception:  # noqa: BLE001 - ones may be no valid input; zeros were
                    if not runs:
                        raise
            # A dimension that the input values change is unknown from the
            # shapes alone (NonZero's, for example): TensorRT reports it as -1.
            shapes = [
                Dims(a if a == b else -1 for a, b in zip(*pair)) for pair in zip(runs[0], runs[-1])
            ]
            with self._lock:
                self._output_shapes[key] = shapes
        return shapes


class Runtime:
    def __init__(self, logger: Logger):
        self.logger = logger

    def deserialize_cuda_engine(self, serialized_engine) -> ICudaEngine | None:
        calls["deserialize_cuda_engine"] += 1
        engine = ICudaEngine._deserialize(bytes(serialized_engine))
        if engine is None:
            self.logger.log(Logger.ERROR, "Serialization assertion failed: magic tag or version mismatch")
        return engine


class IExecutionContext:
    def __init__(self, engine: ICudaEngine):
        self.engine = engine
        # Dynamic input dimensions stay unspecified (-1) until they are set.
        self._input_shapes = {t.name: t.shape for t in engine._io if t.mode == TensorIOMode.INPUT}
        self._addresses: dict[str, int] = {}
        self._user: int | None = None

    def _enter(self) -> None:
        me = threading.get_ident()
        user = self._user
        if user is not None and user != me:
            raise RuntimeError("IExecutionContext used by two threads at once")
        self._user = me

    def _leave(self) -> None:
        self._user = None

    def _all_specified(self) -> bool:
        return all(-1 not in s for s in self._input_shapes.values())

    def _host_inputs(self) -> list[_IOTensor]:
        return [t for t in self.engine._io if t.mode == TensorIOMode.INPUT and t.location == TensorLocation.HOST]

    def _host_values(self) -> dict[str, np.ndarray] | None:
        """The values of the host inputs at their addresses; None while one has none."""
        values = {}
        for tensor in self._host_inputs():
            address = self._addresses.get(tensor.name)
            if not address:
                return None
            values[tensor.name] = _read(address, self._input_shapes[tensor.name], np.dtype(nptype(tensor.dtype)))
        return values

    def get_tensor_shape(self, name: str) -> Dims:
        if name in self._input_shapes:
            return self._input_shapes[name]
        shape = self.engine._tensor(name).shape
        host_values = self._host_values()
        if not self._all_specified() or host_values is None:
            return shape
        outputs = [t.name for t in self.engine._io if t.mode == TensorIOMode.OUTPUT]
        return self.engine._outputs_for(tuple(self._input_shapes.values()), host_values)[outputs.index(name)]

    def set_tensor_address(self, name: str, memory: int) -> bool:
        tensor = self.engine._by_name.get(name)
        if tensor is None:
            return False
        _check_side(tensor, int(memory), "set_tensor_address")
        self._addresses[name] = int(memory)
        return True

    def get_tensor_address(self, name: str) -> int:
        return self._addresses.get(name, 0)

    def set_input_shape(self, name: str, shape: Sequence[int]) -> bool:
        calls["set_input_shape"] += 1
        self._enter()
        try:
            if name not in self._input_shapes:
                return False
            network_shape = self.engine._by_name[name].shape
            shape = Dims(shape)
            if len(shape) != len(network_shape):
                return False
            if name in self.engine.profile:
                low, _, high = self.engine.profile[name]
                if any(not a <= d <= b for a, d, b in zip(low, shape, high)):
                    return False
            elif shape != network_shape:
                return False
            self._input_shapes[name] = shape
            return True
        finally:
            self._leave()

    def infer_shapes(self) -> list[str]:
        unspecified = [name for name, shape in self._input_shapes.items() if -1 in shape]
        return unspecified + [t.name for t in self._host_inputs() if not self._addresses.get(t.name)]

    def execute_v2(self, bindings: Sequence[int]) -> bool:
        calls["execute_v2"] += 1
        self._enter()
        try:
            return self._execute(bindings)
        finally:
            self._leave()

    def _execute(self, bindings: Sequence[int]) -> bool:
        engine = self.engine
        if len(bindings) != engine.num_io_tensors:
            raise RuntimeError(f"execute_v2: expected {engine.num_io_tensors} bindings, got {len(bindings)}")
        for index, (tensor, address) in enumerate(zip(engine._io, bindings)):
            if not address:
                raise RuntimeError(f"execute_v2: binding {index} has no address ({address!r})")
            _check_side(tensor, int(address), "execute_v2")
        if not self._all_specified():
            return False
        addresses = {tensor.name: int(address) for tensor, address in zip(engine._io, bindings)}
        feeds = {}
        for name, shape in self._input_shapes.items():
            dtype = np.dtype(nptype(engine._by_name[name].dtype))
            feeds[name] = _read(addresses[name], shape, dtype)
        outputs = [entry for entry in engine._io if entry.mode == TensorIOMode.OUTPUT]
        # The host inputs in the list give the output shapes.
        host_values = {t.name: feeds[t.name] for t in self._host_inputs()}
        shapes = engine._outputs_for(tuple(self._input_shapes.values()), host_values)
        if any(-1 in shape for shape in shapes):
            # Value-dependent output shapes need an output allocator and enqueueV3.
            return False
        for tensor, shape in zip(outputs, shapes):
            if shape != self.get_tensor_shape(tensor.name):
                # The buffers were sized for other shapes: TensorRT would write past them.
                raise RuntimeError(
                    f"execute_v2: output {tensor.name!r} has the shape {shape} for the bound host inputs, "
                    f"but {self.get_tensor_shape(tensor.name)} for those set by set_tensor_address"
                )
        results = engine._run(feeds)
        for tensor, result, shape in zip(outputs, results, shapes):
            result = np.ascontiguousarray(result, dtype=np.dtype(nptype(tensor.dtype)))
            assert tuple(result.shape) == tuple(shape)
            ctypes.memmove(addresses[tensor.name], result.ctypes.data, result.nbytes)
        return True


def _check_side(tensor: _IOTensor, address: int, call: str) -> None:
    """Refuses an address of the other side than the tensor's: TensorRT would misread it."""
    # The test helpers' fake CUDA device knows its own addresses (and is
    # loaded only by a run, which needs it for device buffers anyway).
    from support.fakes.fake_cuda import is_device_address

    on_device = is_device_address(address)
    if on_device != (tensor.location == TensorLocation.DEVICE):
        lives, given = ("device", "host") if tensor.location == TensorLocation.DEVICE else ("host", "device")
        raise RuntimeError(f"{call}: {tensor.name!r} lives in {lives} memory, but {address:#x} is {given} memory")


def _read(address: int, shape: Sequence[int], dtype: np.dtype) -> np.ndarray:
    count = int(np.prod(shape, dtype=np.int64))
    buffer = (ctypes.c_char * (count * dtype.itemsize)).from_address(int(address))
    return np.frombuffer(buffer, dtype=dtype, count=count).reshape(tuple(shape)).copy()


# --------------------------------------------------------------------------- releases


def emulate_release(major: str) -> None:
    """Makes this module speak release ``major`` ("10" or "11") of the API."""
    global __version__, BuilderFlag, NetworkDefinitionCreationFlag
    if major == "10":
        return
    if major != "11":
        raise ValueError(f"unknown release {major!r}")
    __version__ = "11.4.0.106"
    kept = {f.name: f.value for f in BuilderFlag if f.name not in ("FP16", "INT8")}
    BuilderFlag = enum.IntEnum("BuilderFlag", kept)
    NetworkDefinitionCreationFlag = enum.IntEnum("NetworkDefinitionCreationFlag", {"STRONGLY_TYPED": 1})
    del Builder.platform_has_fast_fp16
    del IBuilderConfig.int8_calibrator
