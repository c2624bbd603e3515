"""Cache keys: the model digest, the salt of the builder settings, and the cache directory they name.

The work is done in modules of its own, one per job: the digest of a model
(``_digest``), describing settings for the salt (``_salt``); which
external-data files a model file refers to is ``model_files``' rule. This
module names the cache directories and keeps the public API.
"""

import os
import threading
from collections import OrderedDict
from pathlib import Path

import onnx

from morvane.utils.cache_root import cache_root
from morvane.utils._digest import _SERIALIZATION_LIMIT_ERRORS, model_md5
from morvane.utils._salt import glue_salt, is_serializable

__all__ = ["model_md5", "model_cache_dir", "is_serializable", "glue_salt"]

# Cache directory names computed lately for model files, by file identity
# (path, device, inode, size, modification time), salt and prefix: a guess of
# the next name, always checked against a fresh digest.
_RECENT_NAMES: "OrderedDict[tuple, str]" = OrderedDict()
_RECENT_NAMES_LIMIT = 64
_RECENT_NAMES_LOCK = threading.Lock()

# Models up to this size are digested in the caller's thread: there the
# digest (about 0.08 ms) costs no more than handing it to the live cache
# worker and waking the caller again (0.03-0.08 ms, measured on a loaded machine).
_INLINE_DIGEST_BYTES = 1 << 15


def model_cache_dir(model, salt: bytes | None = None, prefix: str | None = None) -> Path:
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
    return cache_root() / cache_dir_name


def recent_model_cache_dir(model, salt: bytes | None = None, prefix: str | None = None) -> Path | None:
    """The directory ``model_cache_dir`` gave last for this model file, if the file looks unchanged since.

    A guess, for work that can start before the digest is known: only
    ``model_cache_dir`` says which directory is the model's. None for a model
    in memory, a file not seen before and a file quick to digest.
    """
    recent = _recent_key(model, salt, prefix)
    if recent is None:
        return None
    with _RECENT_NAMES_LOCK:
        name = _RECENT_NAMES.get(recent)
    return None if name is None else cache_root() / name


def quick_to_digest(model) -> bool:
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


def _recent_key(model, salt: bytes | None, prefix: str | None) -> tuple | None:
    """The identity of a model file whose digest is worth a guess, with the salt and prefix; else None."""
    if not isinstance(model, (str, Path)):
        return None
    try:
        stat = os.stat(model)
    except (OSError, ValueError):
        return None
    if stat.st_size <= _INLINE_DIGEST_BYTES:
        return None  # digested at once, in the caller's thread
    return (os.path.abspath(model), stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtime_ns, salt, prefix)
