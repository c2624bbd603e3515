"""The name of a model's cache directory, and the names given lately to model files.

A name is a prefix and the model's digest (salted). A model file larger than
a digest is quick to compute is remembered by its identity (path, device,
inode, size, modification time), salt and prefix: the name it got last is a
guess of the next, which a fresh digest always checks.
"""

import os
import threading
from collections import OrderedDict
from pathlib import Path
from typing import Any

import onnx

from morvane.utils._digest import _SERIALIZATION_LIMIT_ERRORS, checked_model_md5, model_md5

__all__ = ["digested_name", "file_identity", "name_of", "quick_to_digest", "recalled_name"]

# Models up to this size are digested in the caller's thread: there the
# digest (about 0.08 ms) costs no more than handing it to the live cache
# worker and waking the caller again (0.03-0.08 ms, measured on a loaded machine).
_INLINE_DIGEST_BYTES = 1 << 15

_RECENT_NAMES: "OrderedDict[tuple, str]" = OrderedDict()
_RECENT_NAMES_LIMIT = 64
_RECENT_NAMES_LOCK = threading.Lock()


def file_identity(model: Any) -> tuple | None:
    """The identity of a model file worth a guess of its name (one stat); None for
    anything else: a model in memory, a missing file, a file quick to digest."""
    if not isinstance(model, (str, Path)):
        return None
    try:
        info = os.stat(model)
    except (OSError, ValueError):
        return None
    if info.st_size <= _INLINE_DIGEST_BYTES:
        return None  # digested at once, in the caller's thread
    return os.path.abspath(model), info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def recalled_name(identity: tuple, salt: bytes | None, prefix: str | None) -> str | None:
    """The name ``digested_name`` gave last for the file of this identity, salt and prefix."""
    with _RECENT_NAMES_LOCK:
        return _RECENT_NAMES.get((identity, salt, prefix))


def digested_name(
    model: Any, salt: bytes | None, prefix: str | None, identity: tuple | None = None, checked: bool = False
) -> str:
    """``prefix``-digest of ``model`` (the digest alone without a prefix); remembered
    under ``identity`` when given. With ``checked``, a model file is refused as the
    model path check refuses it, from the same read as its digest."""
    digest = checked_model_md5(model, salt) if checked and isinstance(model, (str, os.PathLike)) else model_md5(model, salt)
    name = name_of(digest, prefix)
    if identity is not None:
        with _RECENT_NAMES_LOCK:
            key = (identity, salt, prefix)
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

    True for a model file or a ``ModelProto`` up to a small size; the
    external-data files a model file refers to are not counted.
    """
    if isinstance(model, onnx.ModelProto):
        try:
            return model.ByteSize() <= _INLINE_DIGEST_BYTES
        except _SERIALIZATION_LIMIT_ERRORS:
            return False  # past the protobuf limit
    if isinstance(model, (bytes, bytearray, memoryview)):
        return len(model) <= _INLINE_DIGEST_BYTES  # a serialized model, not a path
    try:
        return os.stat(model).st_size <= _INLINE_DIGEST_BYTES
    except (OSError, TypeError, ValueError):
        return True  # the digest reports it at once
