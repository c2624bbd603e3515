"""Shared records and element-type helpers."""

import errno
import os
import stat
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Sequence, Union

import numpy as np

__all__ = ["TensorInfo", "ort_value_dtype_to_np_dtype", "replace_file"]


@dataclass
class TensorInfo:
    """Description of one model input or output."""

    name: str
    shape: Sequence[Any]
    dtype: Optional[np.dtype] = None


# ONNX Runtime element-type texts that have a numpy counterpart.
_ORT_TYPE_TO_NP_DTYPE = {
    "tensor(float)": np.dtype(np.float32),
    "tensor(double)": np.dtype(np.float64),
    "tensor(float16)": np.dtype(np.float16),
    "tensor(int8)": np.dtype(np.int8),
    "tensor(int16)": np.dtype(np.int16),
    "tensor(int32)": np.dtype(np.int32),
    "tensor(int64)": np.dtype(np.int64),
    "tensor(uint8)": np.dtype(np.uint8),
    "tensor(uint16)": np.dtype(np.uint16),
    "tensor(uint32)": np.dtype(np.uint32),
    "tensor(uint64)": np.dtype(np.uint64),
    "tensor(bool)": np.dtype(np.bool_),
    "tensor(complex64)": np.dtype(np.complex64),
    "tensor(complex128)": np.dtype(np.complex128),
    "tensor(string)": np.dtype(np.object_),
}


def ort_value_dtype_to_np_dtype(ort_dtype: str) -> np.dtype:
    """Numpy dtype of an ONNX Runtime element-type text such as ``tensor(float)``."""
    try:
        return _ORT_TYPE_TO_NP_DTYPE[ort_dtype]
    except (KeyError, TypeError):
        raise ValueError(f"Unsupported ONNX Runtime element type: {ort_dtype!r}") from None


def _current_umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    # Not thread-safe, so only where /proc gives no answer.
    mask = os.umask(0)
    os.umask(mask)
    return mask


def replace_file(filename: Union[str, Path], content: Union[bytes, bytearray]) -> None:
    """Replaces the contents of ``filename`` with ``content`` atomically.

    The content goes to a temporary file in the target's directory, which then
    replaces the target, so a failure leaves an existing file untouched. A new
    file gets the usual permissions (0o666 less the umask), a replaced one
    keeps its mode. Symbolic links are followed; devices and pipes, and an
    existing file whose directory takes no new file, are written in place.
    """
    name = os.fspath(filename)
    path = os.path.realpath(name)
    try:
        existing = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is not None:
        if stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if not os.access(path, os.W_OK):
            # Replacing would get around the file's own write protection.
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)
        if not stat.S_ISREG(existing.st_mode):
            with open(path, "wb") as stream:
                stream.write(content)
            return

    directory, base = os.path.split(path)
    try:
        fd, temp_path = tempfile.mkstemp(prefix=f".{base[:64]}.", suffix=".tmp", dir=directory)
    except OSError as error:
        if existing is not None and error.errno in (errno.EACCES, errno.EPERM):
            # The directory takes no new file but the file itself is writable:
            # the content is complete, so write it over the file in place.
            with open(path, "wb") as stream:
                stream.write(content)
            return
        raise type(error)(error.errno, error.strerror, name) from None
    try:
        with os.fdopen(fd, "wb") as stream:
            stream.write(content)
            stream.flush()
            os.fsync(stream.fileno())
            mode = stat.S_IMODE(existing.st_mode) if existing is not None else 0o666 & ~_current_umask()
            os.fchmod(stream.fileno(), mode)
        os.replace(temp_path, path)
    except BaseException:
        try:
            os.unlink(temp_path)
        except OSError:
            pass
        raise
