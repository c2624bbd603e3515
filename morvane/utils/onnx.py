import functools
import os
import stat
from collections.abc import Iterator
from itertools import chain
from pathlib import Path
from typing import Any

import onnx
import onnx.parser
import onnx.serialization
from google.protobuf import json_format, text_format
from google.protobuf.message import DecodeError, EncodeError
from onnx import AttributeProto, GraphProto, ModelProto, NodeProto, TensorProto, ValueInfoProto

from morvane import _core
from morvane.utils.cache_entry import CheckedPath
from morvane.utils.file_io import opened_without_waiting
from morvane.utils.scratch_spaces import TempdirManager

__all__ = [
    "TModelOrPath",
    "shape_from_value_info",
    "dim_from_value_info",
    "dynamic_axis_from_onnx_model",
    "map_initializer_names_to_tensor_proto",
    "calc_node_index",
    "IOMapping",
    "discard_node",
    "maybe_load_model",
    "serialize_model",
    "model_inputs_info",
    "has_fake_quantization_pattern",
    "remove_initializers_from_input",
    "uid",
    "uid_node",
    "uid_tensor",
]

TModelOrPath = str | Path | ModelProto

# Raised by protobuf when a message does not fit into one serialization
# (ValueError in older protobuf releases, EncodeError in the upb-based ones).
_SERIALIZATION_LIMIT_ERRORS = (ValueError, EncodeError)

# Protobuf refuses to serialize a message (or a message it holds) longer than this.
_PROTOBUF_LIMIT = 2**31 - 1

# What a model path names when it is not a regular file.
_FILE_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def file_kind(mode: int) -> str:
    """What a file of this ``st_mode`` that is no regular file is, for a message: "a FIFO", "a directory", ..."""
    return next((name for test, name in _FILE_KINDS if test(mode)), "not a regular file")


def not_a_model_file_error(path: str, mode: int) -> ValueError:
    """The refusal of a model path that names a directory, FIFO, device or socket (of ``st_mode`` ``mode``)."""
    return ValueError(f"Model path {path!r} is {file_kind(mode)}, not an ONNX model file")


def not_an_onnx_model_error(path: str, problem: str) -> ValueError:
    """The refusal of a model file that holds no ONNX model, and why (``problem``)."""
    return ValueError(f"Model file {path!r} is not an ONNX model: {problem}")


def is_text_model_path(path: str | bytes) -> bool:
    """Whether onnx reads the model file at ``path`` in a text format (by its name); else as binary protobuf."""
    return _file_format(path) not in (None, "protobuf")


def _file_format(path: str | bytes) -> str | None:
    return _extension_format(os.path.splitext(os.fsdecode(path))[1])


@functools.lru_cache(maxsize=64)
def _extension_format(extension: str) -> str | None:
    return onnx.serialization.registry.get_format_from_file_extension(extension)


# Raised by onnx for bytes that hold no model in the format it reads them in.
_NOT_A_MODEL_ERRORS = (
    DecodeError,
    text_format.ParseError,
    json_format.ParseError,
    onnx.parser.ParseError,
    UnicodeDecodeError,
)


def read_model_file(path: str | bytes) -> bytes:
    """The bytes of the model file at ``path``, read once from one open that never waits.

    ``ValueError`` for a path that names no regular file.
    """
    with opened_without_waiting(path) as (fd, info):
        if not stat.S_ISREG(info.st_mode):
            raise not_a_model_file_error(os.fsdecode(path), info.st_mode)
        with open(fd, "rb", closefd=False) as stream:
            return stream.read()


def parsed_model_file(data: bytes, path: str | bytes) -> tuple[ModelProto | None, str]:
    """The model that ``data``, the bytes of the model file at ``path``, hold, and why it is no ONNX model.

    Parsed as ``onnx.load`` parses them (a text format by the file's name),
    without external data. The model is None for bytes that do not parse;
    the reason is "" for a model with a graph.
    """
    if not data:
        return None, "it is empty"
    file_format = _file_format(path)
    try:
        model = onnx.load_model_from_string(data, format=file_format)
    except _NOT_A_MODEL_ERRORS as error:
        # The first line says where; protobuf lists the fields it knows after it.
        return None, f"it does not parse as {file_format or 'protobuf'}: {str(error).splitlines()[0]}"
    return model, "" if model.HasField("graph") else "it holds no graph"


def text_model(path: str | bytes) -> ModelProto:
    """The model of the text-form model file at ``path``, without its external data; refused as ``_check_model_path`` says."""
    model, problem = parsed_model_file(read_model_file(path), path)
    if problem:
        raise not_an_onnx_model_error(os.fsdecode(path), problem)
    return model


def external_data_note(model_path: str | bytes) -> str:
    """The note on an error about an external-data file: whose data it holds."""
    return f"The file holds external data of the model file {os.fsdecode(model_path)!r}"


def _check_model_path(model: Any) -> None:
    """Refuses a model path that names no ONNX model file; anything but a path passes.

    A missing file raises ``FileNotFoundError``. A directory, FIFO or device
    (looked at, never opened), an empty file and a file that is no ONNX model
    raise ``ValueError``. A file that onnx reads as binary protobuf (any name
    but those of its text formats) must hold a graph among well-formed
    top-level fields; only those fields are read. A file of a text format
    must parse into a model with a graph. The file of a current cache entry
    (a ``CheckedPath``) passes: its entry checks it.
    """
    if not isinstance(model, (str, os.PathLike)) or isinstance(model, CheckedPath):
        return
    path = os.fspath(model)
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise not_a_model_file_error(path, info.st_mode)
    if is_text_model_path(path):
        text_model(path)
        return
    problem = _core.onnx_file_problem(os.fsencode(path))
    if problem:
        raise not_an_onnx_model_error(path, problem)


def shape_from_value_info(value_info: ValueInfoProto, dynamic_axes_as_str: bool = False) -> tuple | None:
    """Extracts shape from onnx value info. Returns None if shape is unknown.

    Axes of fixed size are reported by their size. Dynamic axes are reported by
    their name (``dim_param``) when ``dynamic_axes_as_str`` is true, else as 0.
    """

    def extract_dim_value(dim):
        if dim.HasField("dim_value"):
            return dim.dim_value
        if dynamic_axes_as_str:
            return dim.dim_param
        return 0

    if not value_info.type.HasField("tensor_type"):
        return None
    tensor_type = value_info.type.tensor_type
    if not tensor_type.HasField("shape"):
        return None
    return tuple(extract_dim_value(dim) for dim in tensor_type.shape.dim)


def dim_from_value_info(value_info: ValueInfoProto) -> int | None:
    """Returns number of dimensions of value info tensor.

    None when the shape is unknown or has no dimensions.
    """
    shape = shape_from_value_info(value_info)
    return len(shape) if shape else None


def dynamic_axis_from_onnx_model(model: ModelProto) -> dict[str, tuple[str, ...]]:
    """Extracts names of dynamic axis for every input.

    Inputs without dynamic axes (or without a known shape) are left out.
    """
    dynamic_axes = {}
    for value_info in model.graph.input:
        shape = shape_from_value_info(value_info, dynamic_axes_as_str=True)
        if shape is None:
            continue
        names = tuple(dim for dim in shape if isinstance(dim, str))
        if names:
            dynamic_axes[value_info.name] = names
    return dynamic_axes


def attribute_graphs(attribute: AttributeProto) -> Iterator[GraphProto]:
    """The graphs that ``attribute`` holds (an If branch, a Loop or Scan body):
    its ``g`` when set, then its ``graphs``. Set fields count whatever the
    attribute's declared type, as onnx's own external-data walk counts them."""
    if attribute.HasField("g"):
        yield attribute.g
    yield from attribute.graphs


def node_subgraphs(node: NodeProto) -> Iterator[GraphProto]:
    """The graphs held in the attributes of ``node``, in attribute order (not
    the graphs nested inside those)."""
    for attribute in node.attribute:
        yield from attribute_graphs(attribute)


def map_initializer_names_to_tensor_proto(model: ModelProto) -> dict[str, TensorProto]:
    """Creates mapping from initializer names to model initializer tensors (TensorProto)."""
    return {initializer.name: initializer for initializer in model.graph.initializer}


def calc_node_index(node: NodeProto, model: ModelProto) -> int:
    """Calculates index of node in model.graph.node.

    Raises ``ValueError`` when no node of the graph equals ``node``.
    """
    for index, graph_node in enumerate(model.graph.node):
        if graph_node == node:
            return index
    raise ValueError("Node not found")


class IOMapping:
    """Maps tensors to the nodes that consume (targets) and produce (origins) them.

    ``NodeProto`` is not hashable, so the mapping from tensor to tensor target
    and from tensor to tensor origin goes through an intermediate hashable
    identifier of each node (the name of its first output).
    """

    def __init__(self, model: ModelProto):
        self._inner_mapping: dict[str, NodeProto] = {}
        self._input_mapping: dict[str, set[str]] = {}
        self._output_mapping: dict[str, set[str]] = {}

        for node in model.graph.node:
            node_uid = node.output[0]
            self._inner_mapping[node_uid] = node
            for name in node.input:
                self._input_mapping.setdefault(name, set()).add(node_uid)
            for name in node.output:
                self._output_mapping.setdefault(name, set()).add(node_uid)

    def _nodes_from_mapping(self, name: str, mapping: dict[str, set[str]]) -> list[NodeProto]:
        return [self._inner_mapping[node_uid] for node_uid in mapping[name]]

    def get_tensor_targets(self, tensor_name: str) -> list[NodeProto]:
        """Returns targets (NodeProto) of tensor by its name.

        Raises ``KeyError`` when no node consumes the tensor.
        """
        return self._nodes_from_mapping(tensor_name, self._input_mapping)

    def get_tensor_origin(self, tensor_name: str) -> NodeProto:
        """Returns origin (NodeProto) of tensor by its name.

        Raises ``KeyError`` when no node produces the tensor and ``RuntimeError``
        when several nodes do.
        """
        tensor_origin = self._nodes_from_mapping(tensor_name, self._output_mapping)
        if len(tensor_origin) != 1:
            raise RuntimeError(f"Expected length of tensor_origin is 1, got {len(tensor_origin)} instead")
        return tensor_origin[0]


def discard_node(node: NodeProto, model: ModelProto) -> None:
    """Remove node from model (graph) if possible.

    Only the node is removed; nothing is reconnected.
    """
    if node in model.graph.node:
        model.graph.node.remove(node)


def maybe_load_model(model_or_path: TModelOrPath) -> ModelProto:
    """Check input argument and load model if one is path to the model.

    A path is loaded with its external data; anything else is returned as is.
    A path that names no ONNX model file is refused as ``_check_model_path``
    says; a missing external-data file is ``FileNotFoundError`` with a note
    naming the model file.
    """
    if isinstance(model_or_path, Path):
        model_or_path = str(model_or_path.resolve())
    if not isinstance(model_or_path, str):
        return model_or_path
    if is_text_model_path(model_or_path):
        model = text_model(model_or_path)  # parsed once, for its check and its model
    else:
        _check_model_path(model_or_path)
        try:
            model = onnx.load(model_or_path, load_external_data=False)
        except DecodeError as error:
            error.add_note(f"Model file {model_or_path!r} is not a valid ONNX model")
            raise
    # The one rule for external-data files lives in model_files, which builds on this module.
    from morvane.utils.model_files import load_external_data

    load_external_data(model, model_or_path)
    return model


def serialize_model(model: ModelProto | bytes | str | Path, path: str | None = None) -> bytes | str:
    """Serializes model with care.

    Returns the serialized model, or, when the model is too large to be
    serialized in memory, writes it to disk with its tensors in one external
    data file and returns the path of the model file. The given model is left
    unchanged in both cases.

    Args:
        model: The model, already serialized bytes, or a path to a model file.
        path: The Path where model will be serialized if ``SerializeToString`` fails.
            Includes filename.
    """
    if isinstance(model, Path):
        model = str(model.resolve())
    if isinstance(model, (bytes, str)):
        return model
    if not isinstance(model, ModelProto):
        raise TypeError(f"Expected ModelProto, bytes, str or Path, got {type(model)} instead")

    serialized = _serialized(model)
    if serialized is not None:
        return serialized
    if path is None:
        path = f"{TempdirManager().tempdir().name}/exported_model.onnx"
    _save_with_external_data(model, path)
    return path


def _serialized(model: ModelProto) -> bytes | None:
    """The model as one protobuf message, or None when it is too large for one."""
    try:
        return model.SerializeToString()
    except _SERIALIZATION_LIMIT_ERRORS:
        return None


def _external_data_name(path: str | os.PathLike[str]) -> str:
    """Name of the file beside the model file ``path`` that holds its tensors: "model.onnx" -> "model.data"."""
    return f"{Path(path).stem}.data"


def _save_model(
    model: ModelProto, path: str | os.PathLike[str], external_data: bool = False, location: str | None = None
) -> bytes | None:
    """Saves ``model`` at ``path``; returns the bytes written, or None when its tensors went to a data file beside it.

    The tensors go to the data file ``location`` (by default the one
    ``_external_data_name`` names) when ``external_data`` is set or the model
    is too large for one protobuf message. The given model is left unchanged.
    """
    serialized = None if external_data else _serialized(model)
    if serialized is not None:
        Path(path).write_bytes(serialized)
        return serialized
    _save_with_external_data(model, path, location)
    return None


def _save_with_external_data(model: ModelProto, path: str | os.PathLike[str], location: str | None = None) -> None:
    # Saving with external data strips the tensors of the saved proto: save a
    # copy so that the caller's model keeps its data.
    spilled = ModelProto()
    spilled.CopyFrom(model)
    if location is None:
        location = _external_data_name(path)
    # The saver appends to an existing data file: start it anew.
    data_path = Path(path).parent / location
    if data_path.is_file():
        data_path.unlink()
    onnx.save_model(
        proto=spilled,
        f=os.fspath(path),
        save_as_external_data=True,
        all_tensors_to_one_file=True,
        location=location,
        convert_attribute=False,
    )


def model_inputs_info(model_or_path: TModelOrPath) -> list[onnx.ValueInfoProto]:
    """Returns model input information (names, sizes, types, etc).

    Graph inputs that are initializers are left out.
    """
    model = maybe_load_model(model_or_path)
    initializer_names = [initializer.name for initializer in model.graph.initializer]
    return [value_info for value_info in model.graph.input if value_info.name not in initializer_names]


def has_fake_quantization_pattern(model_or_path: TModelOrPath) -> bool:
    """Returns True if model contains fake quantization pattern (QuantizeLinear + DequantizeLinear),
    False otherwise.

    A pair is a single-output ``QuantizeLinear`` node whose output feeds exactly
    one node, a ``DequantizeLinear`` one.
    """
    model = maybe_load_model(model_or_path)
    io_mapping = IOMapping(model)
    for node in model.graph.node:
        if node.op_type != "QuantizeLinear" or len(node.output) != 1:
            continue
        try:
            targets = io_mapping.get_tensor_targets(node.output[0])
        except KeyError:
            # The output feeds no node (e.g. it is only a graph output).
            continue
        if len(targets) == 1 and targets[0].op_type == "DequantizeLinear":
            return True
    return False


def remove_initializers_from_input(model: ModelProto):
    """Removes initializers from graph input.

    Models with ``ir_version`` below 4 are left unchanged.
    """
    if model.ir_version < 4:
        return

    inputs = model.graph.input
    name_to_input = {value_info.name: value_info for value_info in inputs}
    for initializer in model.graph.initializer:
        if initializer.name in name_to_input:
            inputs.remove(name_to_input[initializer.name])


def uid(names: set, template_name: str) -> str:
    """Generates unique name by template (template_name + '_' + str(n)).

    Takes the first ``n`` from 0 up whose name is not in ``names``.
    """
    counter = 0
    while True:
        candidate = f"{template_name}_{counter}"
        counter += 1
        if candidate not in names:
            return candidate


def uid_node(model: ModelProto, template_name: str) -> str:
    """Generates node unique name by template (template_name + '_' + str(n))."""
    names = {node.name for node in model.graph.node}
    return uid(names, template_name)


def uid_tensor(model: ModelProto, template_name: str) -> str:
    """Generates tensor unique name by template (template_name + '_' + str(n)).

    Node outputs, initializers, graph inputs and graph outputs are taken into account.
    """
    graph = model.graph
    names = set(chain.from_iterable(node.output for node in graph.node))
    names.update(initializer.name for initializer in graph.initializer)
    names.update(value_info.name for value_info in graph.input)
    names.update(value_info.name for value_info in graph.output)
    return uid(names, template_name)
