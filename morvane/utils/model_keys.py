"""The name of a model's cache directory, and the names given lately to model files.

A name is a prefix and the model's digest (salted). A model file whose digest
reads more than is quick to digest (its external-data files counted) is
remembered by its identity (path, device, inode, size, modification time),
salt and prefix: the name it got last is a guess of the next, which a fresh
digest always checks.
"""

import os
import threading
from collections import OrderedDict
from pathlib import Path
from typing import Any

import onnx

from morvane.utils._digest import _SERIALIZATION_LIMIT_ERRORS, file_digest, model_md5

__all__ = ["digested_name", "file_identity", "model_digest", "name_of", "quick_to_digest", "recalled_name"]

# Models up to this size are digested in the caller's thread: there the
# digest (about 0.08 ms) costs no more than handing it to the live cache
# worker and waking the caller again (0.03-0.08 ms, measured on a loaded machine).
_INLINE_DIGEST_BYTES = 1 << 15

_RECENT_NAMES: "OrderedDict[tuple, str]" = OrderedDict()
_RECENT_NAMES_LIMIT = 64
# Identities of the model files whose last digest read more than _INLINE_DIGEST_BYTES.
_SLOW_FILES: "OrderedDict[tuple, None]" = OrderedDict()
_RECENT_LOCK = threading.Lock()


def file_identity(model: Any) -> tuple | None:
    """The identity of a model file (one stat); None for anything else: a model in memory, a missing file."""
    if not isinstance(model, (str, Path)):
        return None
    try:
        info = os.stat(model)
    except (OSError, ValueError):
        return None
    return _identity(model, info)


def _identity(model: "str | os.PathLike[str]", info: os.stat_result) -> tuple:
    return os.path.abspath(model), info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def recalled_name(identity: tuple, salt: bytes | None, prefix: str | None) -> str | None:
    """The name ``digested_name`` gave last for the file of this identity, salt and prefix."""
    with _RECENT_LOCK:
        return _RECENT_NAMES.get((identity, salt, prefix))


def model_digest(model: Any, salt: bytes | None = None, identity: tuple | None = None, checked: bool = False) -> str:
    """``model_md5`` of ``model``; with ``checked``, a model file is refused as the model
    path check refuses it, from the same read as its digest.

    A file whose digest read more than is quick to digest, its external data
    included, is noted under ``identity``: ``quick_to_digest`` says so of it then.
    """
    if not isinstance(model, (str, os.PathLike)):
        return model_md5(model, salt)
    digest = file_digest(model, salt, checked)
    if identity is not None:
        with _RECENT_LOCK:
            if digest.size > _INLINE_DIGEST_BYTES:
                _SLOW_FILES[identity] = None
                _SLOW_FILES.move_to_end(identity)
                if len(_SLOW_FILES) > _RECENT_NAMES_LIMIT:
                    _SLOW_FILES.popitem(last=False)
            else:
                _SLOW_FILES.pop(identity, None)
    return digest.hexdigest


def digested_name(
    model: Any, salt: bytes | None, prefix: str | None, identity: tuple | None = None, checked: bool = False
) -> str:
    """``prefix``-digest of ``model`` (the digest alone without a prefix), as ``model_digest``
    gives it; remembered under ``identity`` for a file slow to digest."""
    name = name_of(model_digest(model, salt, identity, checked), prefix)
    if identity is not None:
        with _RECENT_LOCK:
            key = (identity, salt, prefix)
            if identity not in _SLOW_FILES:
                _RECENT_NAMES.pop(key, None)  # digested at once: no guess
                return name
            _RECENT_NAMES[key] = name
            _RECENT_NAMES.move_to_end(key)
            if len(_RECENT_NAMES) > _RECENT_NAMES_LIMIT:
                _RECENT_NAMES.popitem(last=False)
    return name


def name_of(digest: str, prefix: str | None) -> str:
    """The cache directory name of a model of this digest: the digest, after ``prefix`` and "-"."""
    return f"{prefix}-{digest}" if prefix else digest


def quick_to_digest(model: Any) -> bool:
    """Whether the digest of ``model`` costs less than handing it to another thread.

    True for a model file or a ``ModelProto`` up to a small size; a model
    file counts the external-data files its last ``model_digest`` read.
    """
    if isinstance(model, onnx.ModelProto):
        try:
            return model.ByteSize() <= _INLINE_DIGEST_BYTES
        except _SERIALIZATION_LIMIT_ERRORS:
            return False  # past the protobuf limit
    if isinstance(model, (bytes, bytearray, memoryview)):
        return len(model) <= _INLINE_DIGEST_BYTES  # a serialized model, not a path
    try:
        info = os.stat(model)
    except (OSError, TypeError, ValueError):
        return True  # the digest reports it at once
    if info.st_size > _INLINE_DIGEST_BYTES:
        return False
    with _RECENT_LOCK:
        return _identity(model, info) not in _SLOW_FILES
