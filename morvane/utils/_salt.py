"""Descriptions of builder settings for the salt of a cache key: stable, and free of data."""

import hashlib
import inspect
import json
import re
import sys
from collections.abc import Mapping, Sequence
from enum import Enum

import numpy as np
import onnx
import onnxruntime as ort
from google.protobuf.message import Message

from morvane.utils._digest import _feed_model_proto

_ADDRESS_RE = re.compile(r" at 0x[0-9a-fA-F]+")

# Nesting depth, and number of containers and objects, up to which settings
# are described.
_MAX_SALT_DEPTH = 32
_MAX_SALT_NODES = 1000

# Salts of settings made of plain values, by an exact form of those values:
# a builder asked again with the same settings skips the description.
_KNOWN_SALTS: dict[tuple, bytes] = {}
_KNOWN_SALTS_LIMIT = 256
# Plain values, taken by type and value. A float goes by its repr, as in
# JSON, so that 0.0 and -0.0 stay apart.
_PLAIN_TYPES = frozenset({str, int, bool, bytes, type(None)})
_MAX_PLAIN_ITEMS = 64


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
    plain = _plain_form(objs, [_MAX_PLAIN_ITEMS])
    if plain is not None:
        salt = _KNOWN_SALTS.get(plain)
        if salt is None:
            salt = _glued(objs)
            if len(_KNOWN_SALTS) >= _KNOWN_SALTS_LIMIT:
                _KNOWN_SALTS.clear()
            _KNOWN_SALTS[plain] = salt
        return salt
    return _glued(objs)


def _plain_form(obj, budget: list) -> tuple | None:
    """An exact, hashable form of ``obj`` when it is made of plain values only (numpy
    arrays by shape, which is all the salt takes of them); None for anything else.

    It is read anew on every call, so a list or mapping changed since gives a new form.
    """
    kind = type(obj)
    if kind in _PLAIN_TYPES:
        return kind, obj
    if kind is float:
        return kind, repr(obj)
    if kind is np.ndarray:
        return kind, obj.shape
    if isinstance(obj, Enum):
        return kind, obj.name
    if kind is dict:
        obj = obj.items()
    elif kind is not tuple and kind is not list:
        return None
    budget[0] -= len(obj)
    if budget[0] < 0:
        return None
    items = []
    for item in obj:
        if kind is dict:
            key, value = item
            key_form = (str, key) if type(key) is str else _plain_form(key, budget)
            value_kind = type(value)
            value_form = (value_kind, value) if value_kind in _PLAIN_TYPES else _plain_form(value, budget)
            if key_form is None or value_form is None:
                return None
            items.append((key_form, value_form))
        else:
            item_kind = type(item)
            form = (item_kind, item) if item_kind in _PLAIN_TYPES else _plain_form(item, budget)
            if form is None:
                return None
            items.append(form)
    return kind, tuple(items)


def _glued(objs: tuple) -> bytes:
    chunks = []
    for obj in objs:
        if is_serializable(obj):
            chunks.append(obj)
        elif isinstance(obj, dict):
            for key, value in obj.items():
                chunks.append(_salt_form(key))
                chunks.append(_salt_form(value))
        elif isinstance(obj, Enum):
            chunks.append(str(obj))
        else:
            chunks.append(_salt_form(obj))
    return hashlib.md5(json.dumps(chunks).encode("utf-8")).hexdigest().encode("utf-8")


def _salt_form(obj, _walk: "_Walk | None" = None, _depth: int = 0):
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
