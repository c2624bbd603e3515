"""The model digest: a model file with its external-data files, or a ModelProto.

A model file is read once, natively, for its digest, its external-data
references and the path check's verdict (``checked_model_md5``).

A ``ModelProto`` is fed to the digest piece by piece in the bytes of its
serialization, so that no whole serialization is held, even past the 2 GB
protobuf limit.
"""

import errno
import functools
import hashlib
import math
import os
import stat
import struct
from pathlib import Path
from collections.abc import Iterator
from typing import NamedTuple

import numpy as np
import onnx
from google.protobuf.message import Message
from google.protobuf.unknown_fields import UnknownFieldSet

from morvane import _core
from morvane.utils.cache_entry import CheckedPath
from morvane.utils.model_files import data_file_error, external_data_files, model_tensors
from morvane.utils.onnx import _PROTOBUF_LIMIT as _MAX_SUBMESSAGE_SIZE
from morvane.utils.onnx import (
    _SERIALIZATION_LIMIT_ERRORS,
    external_data_note,
    is_text_model_path,
    not_a_model_file_error,
    not_an_onnx_model_error,
)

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


class FileDigest(NamedTuple):
    """The digest of a model file with its external-data files, and how many bytes it read."""

    hexdigest: str
    size: int


def model_md5(model, salt: bytes | None = None) -> str:
    """Calculates model md5.

    For a path, the digest covers the model file and then every external-data
    file it refers to (each once, in order of first reference, as
    ``model_files`` finds them); for a ``ModelProto``, its serialization. A
    non-empty ``salt`` follows. A path that names a directory raises
    ``IsADirectoryError``, as opening it does; one that names a FIFO or
    device is refused with ``ValueError`` and never waited on.
    """
    if isinstance(model, (str, Path)):
        return file_digest(model, salt).hexdigest
    if isinstance(model, onnx.ModelProto):
        salt = _salt_bytes(salt)
        md5 = hashlib.md5()
        _feed_model_proto(md5, model)
        if salt:
            md5.update(salt)
        return md5.hexdigest()
    raise TypeError(f"Got unexpected model type ({type(model)})")


def file_bytes_md5(data: bytes, salt: bytes | None = None) -> str:
    """``model_md5`` of a binary model file that holds ``data`` and keeps no tensor data in other files."""
    md5 = hashlib.md5(data)
    md5.update(_salt_bytes(salt))
    return md5.hexdigest()


def checked_model_md5(path: "str | os.PathLike[str]", salt: bytes | None = None) -> str:
    """``model_md5`` of a model file, from the same single read that checks it as ``_check_model_path`` does.

    Raises the errors of that check, with its texts: ``FileNotFoundError`` for
    a missing file, ``ValueError`` for a directory, FIFO or device (never
    waited on), an empty file and a file that holds no ONNX model. The file of
    a current cache entry (a ``CheckedPath``) is not judged: its entry checks it.
    """
    return file_digest(path, salt, checked=True).hexdigest


def file_digest(path: "str | os.PathLike[str]", salt: bytes | None = None, checked: bool = False) -> FileDigest:
    """``model_md5`` of a model file (``checked_model_md5`` with ``checked``), and the bytes it read for it."""
    name = os.fspath(path)
    check = checked and not isinstance(path, CheckedPath)
    md5 = _core.Md5()
    # One native read gives the digest, the walk for external-data references
    # and the path check's verdict; it takes any path the file system has,
    # undecodable ones too.
    try:
        walk = md5.update_model_file(name)
    except _core.NotRegularFileError as error:
        if not checked and stat.S_ISDIR(error.mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name) from None
        raise not_a_model_file_error(name, error.mode) from error
    text_form = is_text_model_path(name)
    if check and not text_form and walk.problem:
        raise not_an_onnx_model_error(name, walk.problem)
    size = walk.size
    # Text forms are parsed (and judged so): their escapes can spell any key.
    # Bytes that the walk takes for no protobuf encoding are left to onnx to
    # judge: a model or not.
    if text_form or walk.found or walk.error is not None:
        for data_file in external_data_files(path, judged=check and text_form):
            try:
                size += md5.update_file(data_file)
            except _core.NotRegularFileError as error:
                raise data_file_error(data_file, error.mode) from error
            except FileNotFoundError as error:
                error.add_note(external_data_note(name))
                raise
    md5.update(_salt_bytes(salt))
    return FileDigest(md5.hexdigest(), size)


def _salt_bytes(salt) -> bytes:
    if not salt:
        return b""
    if isinstance(salt, bytes):
        return salt
    try:
        return memoryview(salt).tobytes()
    except TypeError:
        raise TypeError(f"salt must be a bytes-like object, got {type(salt)}") from None


def _feed_model_proto(md5, model: onnx.ModelProto) -> None:
    # Fed piece by piece, so that no whole serialization is ever held: the
    # digest is that of SerializeToString() all the same.
    pieces: list = []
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
    items: list[Message]


def _add_pieces(message: Message, pieces: list) -> int:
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
        run: list[Message] = []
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
    for tensor in model_tensors(skeleton):
        for field, _ in _TENSOR_DATA_FIELDS:
            tensor.ClearField(field)
    md5.update(skeleton.SerializeToString())
    del skeleton

    for tensor in model_tensors(model):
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
