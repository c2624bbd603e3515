import functools
import hashlib
import inspect
import json
import math
import os
import re
import struct
import sys
import threading
from collections import OrderedDict
from collections.abc import Mapping, Sequence
from enum import Enum
from pathlib import Path
from typing import Dict, Iterator, List, NamedTuple, Optional

import numpy as np
import onnx
import onnx.parser
import onnxruntime as ort
from google.protobuf import json_format, text_format
from google.protobuf.message import DecodeError, EncodeError, Message
from google.protobuf.unknown_fields import UnknownFieldSet

from morvane import _MORVANE_CACHE_DIR
from morvane import _core

__all__ = ["model_md5", "model_cache_dir", "is_serializable", "glue_salt"]

# Raised by protobuf when a message does not fit into one serialization
# (ValueError in older protobuf releases, EncodeError in the upb-based ones).
_SERIALIZATION_LIMIT_ERRORS = (ValueError, EncodeError)

# Protobuf refuses to serialize a message that holds a message longer than this.
_MAX_SUBMESSAGE_SIZE = 2**31 - 1

# Messages that hold graphs, nodes and tensors; their encoding is streamed.
_CONTAINER_TYPES = (
    onnx.ModelProto.DESCRIPTOR,
    onnx.GraphProto.DESCRIPTOR,
    onnx.FunctionProto.DESCRIPTOR,
    onnx.TrainingInfoProto.DESCRIPTOR,
)
_GRAPH_ATTRIBUTE_TYPES = (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS)

# Tensors of at least this many items have their data read on its own.
_STREAMED_TENSOR_ITEMS = 1 << 18

# Small pieces of an encoding are gathered up to this size before they are fed.
_FEED_BLOCK = 1 << 20

# Raised by onnx.load for a file that holds no model in any of its formats.
_NOT_A_MODEL_ERRORS = (
    DecodeError,
    text_format.ParseError,
    json_format.ParseError,
    onnx.parser.ParseError,
    UnicodeDecodeError,
)

# Data fields of a TensorProto with the numpy type of their items; string_data
# holds bytes items and is handled apart.
_TENSOR_DATA_FIELDS = (
    ("raw_data", None),
    ("float_data", np.float32),
    ("int32_data", np.int32),
    ("string_data", None),
    ("int64_data", np.int64),
    ("double_data", np.float64),
    ("uint64_data", np.uint64),
)

_ADDRESS_RE = re.compile(r" at 0x[0-9a-fA-F]+")

# Nesting depth, and number of containers and objects, up to which settings
# are described.
_MAX_SALT_DEPTH = 32
_MAX_SALT_NODES = 1000

# Cache directory names computed lately for model files, by file identity
# (path, device, inode, size, modification time), salt and prefix: a guess of
# the next name, always checked against a fresh digest.
_RECENT_NAMES: "OrderedDict[tuple, str]" = OrderedDict()
_RECENT_NAMES_LIMIT = 64
_RECENT_NAMES_LOCK = threading.Lock()

# Model files up to this size are digested in the caller's thread: the digest
# (about 0.5 ms at this size) costs no more than handing it to a worker
# thread and waking the caller again on a loaded machine.
_INLINE_DIGEST_BYTES = 1 << 18


def model_md5(model, salt: Optional[bytes] = None) -> str:
    """Calculates model md5.

    For a path, the digest covers the model file and then every external-data
    file it refers to (each once, in order of first reference); for a
    ``ModelProto``, its serialization. A non-empty ``salt`` follows.
    """
    if isinstance(model, Path):
        model = str(model.resolve())
    if isinstance(model, str):
        salt = _salt_bytes(salt)
        md5 = _core.Md5()
        # The native reader takes any path the file system has, undecodable ones
        # too, and walks a binary model for external-data references while it hashes.
        if _may_refer_to_external_data(md5, model):
            for data_file in _external_data_files(model):
                md5.update_file(data_file)
        md5.update(salt)
        return md5.hexdigest()
    if isinstance(model, onnx.ModelProto):
        salt = _salt_bytes(salt)
        md5 = hashlib.md5()
        _feed_model_proto(md5, model)
        if salt:
            md5.update(salt)
        return md5.hexdigest()
    raise TypeError(f"Got unexpected model type ({type(model)})")


def model_cache_dir(model, salt: Optional[bytes] = None, prefix: Optional[str] = None) -> Path:
    """Returns unique cache directory for model.

    The directory is neither created nor checked.
    """
    recent = _recent_key(model, salt, prefix)
    if prefix:
        cache_dir_name = f"{prefix}-{model_md5(model, salt)}"
    else:
        cache_dir_name = model_md5(model, salt)
    if recent is not None:
        with _RECENT_NAMES_LOCK:
            _RECENT_NAMES[recent] = cache_dir_name
            _RECENT_NAMES.move_to_end(recent)
            if len(_RECENT_NAMES) > _RECENT_NAMES_LIMIT:
                _RECENT_NAMES.popitem(last=False)
    return _MORVANE_CACHE_DIR / cache_dir_name


def recent_model_cache_dir(model, salt: Optional[bytes] = None, prefix: Optional[str] = None) -> Optional[Path]:
    """The directory ``model_cache_dir`` gave last for this model file, if the file looks unchanged since.

    A guess, for work that can start before the digest is known: only
    ``model_cache_dir`` says which directory is the model's. None for a model
    in memory or a file not seen before.
    """
    recent = _recent_key(model, salt, prefix)
    if recent is None:
        return None
    with _RECENT_NAMES_LOCK:
        name = _RECENT_NAMES.get(recent)
    return None if name is None else _MORVANE_CACHE_DIR / name


def quick_to_digest(model) -> bool:
    """Whether the digest of ``model`` is cheaper than handing it to another thread.

    True for a model in memory (it has no file to be seen before) and for a
    model file up to a small size; its external-data files are not counted.
    """
    if not isinstance(model, (str, Path)):
        return True
    try:
        return os.stat(model).st_size <= _INLINE_DIGEST_BYTES
    except (OSError, ValueError):
        return True


def _recent_key(model, salt: Optional[bytes], prefix: Optional[str]) -> Optional[tuple]:
    if not isinstance(model, (str, Path)):
        return None
    try:
        stat = os.stat(model)
    except (OSError, ValueError):
        return None
    return (os.path.abspath(model), stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns, salt, prefix)


def is_serializable(obj):
    """Whether ``obj`` is serializable or not."""
    try:
        json.dumps(obj)
    except Exception:
        return False
    return True


def glue_salt(*objs) -> bytes:
    """Slices objects into serializable chunks, glues them and returns bytes-salt.

    JSON-encodable arguments are taken as they are; a mapping that cannot be
    encoded as a whole adds each key followed by its value; arrays, tensors and
    ONNX Runtime values add their shape, never their data; anything else adds a
    stable description of its content.
    """
    chunks = []
    for obj in objs:
        if is_serializable(obj):
            chunks.append(obj)
        elif isinstance(obj, Dict):
            for key, value in obj.items():
                chunks.append(_salt_form(key))
                chunks.append(_salt_form(value))
        elif isinstance(obj, Enum):
            chunks.append(str(obj))
        else:
            chunks.append(_salt_form(obj))
    return hashlib.md5(json.dumps(chunks).encode("utf-8")).hexdigest().encode("utf-8")


def _salt_bytes(salt) -> bytes:
    if not salt:
        return b""
    if isinstance(salt, bytes):
        return salt
    try:
        return memoryview(salt).tobytes()
    except TypeError:
        raise TypeError(f"salt must be a bytes-like object, got {type(salt)}") from None


def _iter_graph_tensors(graph) -> Iterator[onnx.TensorProto]:
    yield from graph.initializer
    for sparse in graph.sparse_initializer:
        yield sparse.values
        yield sparse.indices
    for node in graph.node:
        yield from _iter_node_tensors(node)


def _iter_node_tensors(node) -> Iterator[onnx.TensorProto]:
    for attribute in node.attribute:
        if attribute.HasField("t"):
            yield attribute.t
        yield from attribute.tensors
        sparse_tensors = list(attribute.sparse_tensors)
        if attribute.HasField("sparse_tensor"):
            sparse_tensors.insert(0, attribute.sparse_tensor)
        for sparse in sparse_tensors:
            yield sparse.values
            yield sparse.indices
        if attribute.HasField("g"):
            yield from _iter_graph_tensors(attribute.g)
        for graph in attribute.graphs:
            yield from _iter_graph_tensors(graph)


def _iter_model_tensors(model: onnx.ModelProto) -> Iterator[onnx.TensorProto]:
    """Every tensor of the model, subgraphs and functions included, in a fixed order."""
    yield from _iter_graph_tensors(model.graph)
    for function in model.functions:
        for node in function.node:
            yield from _iter_node_tensors(node)


def _may_refer_to_external_data(md5, path: str) -> bool:
    """Feeds the model file to ``md5``; whether it needs parsing to find its external-data references."""
    file_format = onnx.serialization.registry.get_format_from_file_extension(os.path.splitext(path)[1])
    if file_format not in (None, "protobuf"):
        # Text forms are parsed: their escapes can spell any key.
        md5.update_file(path)
        return True
    scan = md5.update_model_file(path)
    # Bytes that the walk takes for no protobuf encoding are left to onnx.load
    # to judge: a model or not.
    return scan.found or scan.error is not None


def _external_data_files(model_path: str) -> List[str]:
    """Resolved paths of the external-data files that the model file refers to."""
    try:
        model = onnx.load(model_path, load_external_data=False)
    except _NOT_A_MODEL_ERRORS:
        # Not a model: only the file's own bytes count.
        return []

    base_dir = os.path.realpath(os.path.dirname(model_path) or os.curdir)
    files: Dict[str, None] = {}
    for tensor in _iter_model_tensors(model):
        if tensor.data_location != onnx.TensorProto.EXTERNAL:
            continue
        location = ""
        for entry in tensor.external_data:
            if entry.key == "location":
                location = entry.value
        files.setdefault(_resolve_location(base_dir, location, tensor.name), None)
    return list(files)


def _resolve_location(base_dir: str, location: str, tensor_name: str) -> str:
    if not location:
        raise ValueError(f"Tensor {tensor_name!r} refers to external data without a location")
    resolved = os.path.realpath(os.path.join(base_dir, location))
    if (
        os.path.isabs(location)
        or resolved == base_dir
        or os.path.commonpath([base_dir, resolved]) != base_dir
    ):
        raise ValueError(
            f"External data location {location!r} of tensor {tensor_name!r} "
            f"is not a file inside the model directory {base_dir!r}"
        )
    return resolved


def _feed_model_proto(md5, model: onnx.ModelProto) -> None:
    # Fed piece by piece, so that no whole serialization is ever held: the
    # digest is that of SerializeToString() all the same.
    pieces: List = []
    try:
        _add_pieces(model, pieces)
    except (_TooLarge, *_SERIALIZATION_LIMIT_ERRORS):
        del pieces
        _feed_large_model_proto(md5, model)
        return
    block = bytearray()
    for piece in pieces:
        if isinstance(piece, _Run):
            part = piece.owner()
            getattr(part, piece.field).extend(piece.items)
            piece = part.SerializeToString()
        elif isinstance(piece, _Field):
            piece = getattr(piece.message, piece.name)
        elif not isinstance(piece, bytes):
            piece = piece.SerializeToString()
        if len(piece) >= _FEED_BLOCK:
            md5.update(block)
            block.clear()
            md5.update(piece)
        else:
            block += piece
            if len(block) >= _FEED_BLOCK:
                md5.update(block)
                block.clear()
    md5.update(block)


class _TooLarge(Exception):
    """The model holds a message too long for protobuf to serialize it."""


class _Field(NamedTuple):
    """A bytes field of a message, read when it is fed."""

    message: Message
    name: str


class _Run(NamedTuple):
    """Consecutive items of a repeated message field, encoded together."""

    owner: type
    field: str
    items: List[Message]


def _add_pieces(message: Message, pieces: List) -> int:
    """Appends to ``pieces`` the parts of the message's encoding, in order, and
    returns its length. A part is bytes, a message serialized whole when it is
    fed, or a run of small items of a repeated field.

    A message's encoding is the concatenation of its fields' encodings in field
    number order: runs of scalar fields are serialized together in a message of
    their own, a message field is its tag, its length and its own encoding, and
    a repeated one the concatenation of its items'.
    """
    if not _is_streamed(message):
        pieces.append(message)
        return message.ByteSize()
    size = 0
    scalars = None
    for field, value in _present_fields(message):
        if field.kind == _SCALAR:
            if scalars is None:
                scalars = type(message)()
            if field.repeated:
                getattr(scalars, field.name).extend(value)
            else:
                setattr(scalars, field.name, value)
            continue
        if scalars is not None:
            pieces.append(scalars.SerializeToString())
            size += len(pieces[-1])
            scalars = None
        if field.kind == _BYTES:  # read only when fed
            length = len(getattr(message, field.name))
            pieces.append(field.tag + _varint(length))
            pieces.append(_Field(message, field.name))
            size += len(pieces[-2]) + length
            continue
        run: List[Message] = []
        run_size = 0
        for item in value if field.repeated else (value,):
            inner = None
            if _is_streamed(item):
                inner = []
                length = _add_pieces(item, inner)
            else:
                length = item.ByteSize()
            if length > _MAX_SUBMESSAGE_SIZE:
                raise _TooLarge
            encoded = len(field.tag) + (length.bit_length() + 6) // 7 + (length == 0) + length
            size += encoded
            if inner is None and field.repeated and encoded < _FEED_BLOCK:
                if run_size + encoded > _FEED_BLOCK:
                    pieces.append(_Run(type(message), field.name, run))
                    run, run_size = [], 0
                run.append(item)
                run_size += encoded
                continue
            if run:
                pieces.append(_Run(type(message), field.name, run))
                run, run_size = [], 0
            pieces.append(field.tag + _varint(length))
            if inner is None:
                pieces.append(item)
            else:
                pieces.extend(inner)
        if run:
            pieces.append(_Run(type(message), field.name, run))
    if scalars is not None:
        pieces.append(scalars.SerializeToString())
        size += len(pieces[-1])
    return size


def _is_streamed(message: Message) -> bool:
    """Whether the message is encoded field by field rather than whole: the
    ones that hold the others. Either way gives the same bytes."""
    descriptor = message.DESCRIPTOR
    if descriptor is onnx.NodeProto.DESCRIPTOR:
        attributes = message.attribute
        streamed = bool(attributes) and any(attribute.type in _GRAPH_ATTRIBUTE_TYPES for attribute in attributes)
    elif descriptor is onnx.AttributeProto.DESCRIPTOR:
        streamed = message.type in _GRAPH_ATTRIBUTE_TYPES
    elif descriptor is onnx.TensorProto.DESCRIPTOR:
        # Whole, its data would be copied twice: by protobuf, then into bytes.
        streamed = message.HasField("raw_data") and math.prod(message.dims) >= _STREAMED_TENSOR_ITEMS
    else:
        streamed = descriptor in _CONTAINER_TYPES
    # Unknown fields are left to protobuf, which knows where they go.
    return streamed and len(UnknownFieldSet(message)) == 0


def _present_fields(message: Message) -> Iterator[tuple]:
    """(field, value) of each field set, in field number order, as ListFields()
    gives them; but a bytes field's value is not read: reading it copies it."""
    for field in _fields_by_number(message.DESCRIPTOR):
        if field.repeated:
            value = getattr(message, field.name)
            if len(value):
                yield field, value
        elif message.HasField(field.name):
            yield field, None if field.kind == _BYTES else getattr(message, field.name)


_SCALAR, _BYTES, _MESSAGE = range(3)


class _FieldInfo(NamedTuple):
    name: str
    repeated: bool
    kind: int  # _SCALAR, _BYTES (not repeated) or _MESSAGE
    tag: bytes  # key of the field as a length-delimited entry


@functools.cache
def _fields_by_number(descriptor) -> tuple:
    infos = []
    for field in sorted(descriptor.fields, key=lambda field: field.number):
        # Older protobuf releases have FieldDescriptor.label only.
        repeated = field.is_repeated if hasattr(field, "is_repeated") else field.label == field.LABEL_REPEATED
        if field.message_type is not None:
            kind = _MESSAGE
        elif field.type == field.TYPE_BYTES and not repeated:
            kind = _BYTES
        else:
            kind = _SCALAR
        infos.append(_FieldInfo(field.name, repeated, kind, _varint(field.number << 3 | 2)))
    return tuple(infos)


def _varint(value: int) -> bytes:
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _feed_large_model_proto(md5, model: onnx.ModelProto) -> None:
    # The model is too large for one serialization: hash it without its tensor
    # data, then the data of every tensor in a fixed order.
    skeleton = onnx.ModelProto()
    skeleton.CopyFrom(model)
    for tensor in _iter_model_tensors(skeleton):
        for field, _ in _TENSOR_DATA_FIELDS:
            tensor.ClearField(field)
    md5.update(skeleton.SerializeToString())
    del skeleton

    for tensor in _iter_model_tensors(model):
        _feed_chunk(md5, tensor.name.encode("utf-8"))
        for field, dtype in _TENSOR_DATA_FIELDS:
            if field == "raw_data":
                _feed_chunk(md5, tensor.raw_data)
            elif field == "string_data":
                md5.update(struct.pack("<Q", len(tensor.string_data)))
                for item in tensor.string_data:
                    _feed_chunk(md5, item)
            else:
                _feed_chunk(md5, np.asarray(getattr(tensor, field), dtype=dtype).tobytes())


def _feed_chunk(md5, data: bytes) -> None:
    md5.update(struct.pack("<Q", len(data)))
    md5.update(data)


def _salt_form(obj, _walk: Optional["_Walk"] = None, _depth: int = 0):
    """JSON-encodable form of ``obj`` that depends on its content only."""
    if is_serializable(obj):
        return obj
    if isinstance(obj, Enum):
        return str(obj)
    if isinstance(obj, type):
        return f"{obj.__module__}.{obj.__qualname__}"
    if isinstance(obj, np.dtype):
        return str(obj)
    if isinstance(obj, np.generic):
        return _salt_form(obj.item(), _walk, _depth)
    if isinstance(obj, (bytes, bytearray, memoryview)):
        return bytes(obj).hex()
    if isinstance(obj, Message):
        return {"type": _qualified_name(type(obj)), "md5": _message_md5(obj)}
    if _is_array_like(obj):
        shape = obj.shape() if callable(obj.shape) else obj.shape
        return _salt_form(list(shape), _walk, _depth)
    if inspect.isroutine(obj):
        return f"{getattr(obj, '__module__', None)}.{getattr(obj, '__qualname__', repr(obj))}"

    # Containers and objects may refer to themselves, directly or through
    # properties that make new objects on every access: the walk stops at
    # cycles, at a depth and after a number of nodes.
    walk = _Walk() if _walk is None else _walk
    if id(obj) in walk.seen:
        return "<cycle>"
    if _depth >= _MAX_SALT_DEPTH or walk.nodes >= _MAX_SALT_NODES:
        return "<...>"
    walk.nodes += 1
    depth = _depth + 1
    walk.seen.add(id(obj))
    try:
        if isinstance(obj, Mapping):
            return [[_salt_form(key, walk, depth), _salt_form(value, walk, depth)] for key, value in obj.items()]
        if isinstance(obj, (set, frozenset)):
            return sorted((_salt_form(item, walk, depth) for item in obj), key=json.dumps)
        if isinstance(obj, Sequence) and not isinstance(obj, str):
            return [_salt_form(item, walk, depth) for item in obj]
        return _object_form(obj, walk, depth)
    finally:
        walk.seen.discard(id(obj))


class _Walk:
    """State of one description walk: the objects on the current path, and
    how many containers and objects it has described."""

    __slots__ = ("seen", "nodes")

    def __init__(self):
        self.seen: set = set()
        self.nodes = 0


def _qualified_name(cls: type) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def _message_md5(message: Message) -> str:
    md5 = hashlib.md5()
    if isinstance(message, onnx.ModelProto):
        _feed_model_proto(md5, message)
    else:
        md5.update(message.SerializeToString(deterministic=True))
    return md5.hexdigest()


def _is_array_like(obj) -> bool:
    """Arrays, tensors and ONNX Runtime values: they count by shape, never by data."""
    if isinstance(obj, (np.ndarray, ort.OrtValue)):
        return True
    torch = sys.modules.get("torch")  # a tensor exists only once torch is imported
    if torch is not None and isinstance(obj, torch.Tensor):
        return True
    return (
        hasattr(obj, "shape")
        and hasattr(obj, "dtype")
        and any(hasattr(obj, name) for name in ("__array__", "__array_interface__", "__dlpack__"))
    )


def _object_form(obj, walk: _Walk, depth: int):
    cls = type(obj)
    form = {"type": _qualified_name(cls)}
    state = getattr(obj, "__dict__", None)
    if not (isinstance(state, dict) and state):
        if cls.__repr__ is not object.__repr__:
            form["repr"] = _ADDRESS_RE.sub("", repr(obj))
            return form
        state = _public_attributes(obj)
    form["state"] = {str(key): _salt_form(state[key], walk, depth) for key in sorted(state, key=str)}
    return form


def _public_attributes(obj) -> dict:
    """Public slots and properties of an object without instance dictionary."""
    cls = type(obj)
    names = set()
    for klass in cls.__mro__:
        slots = getattr(klass, "__slots__", ())
        names.update((slots,) if isinstance(slots, str) else slots)
    for name in dir(cls):
        if isinstance(inspect.getattr_static(cls, name, None), property):
            names.add(name)
    attributes = {}
    for name in names:
        if name.startswith("_"):
            continue
        try:
            attributes[name] = getattr(obj, name)
        except Exception:
            continue
    return attributes
