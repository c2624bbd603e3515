"""Shared records and element-type helpers."""

from dataclasses import dataclass
from typing import Any, Optional, Sequence

import numpy as np

__all__ = ["TensorInfo", "ort_value_dtype_to_np_dtype"]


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
