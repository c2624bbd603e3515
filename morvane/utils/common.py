"""Shared records and element-type helpers."""

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["TensorInfo", "normalize_input_example", "ort_value_dtype_to_np_dtype"]


@dataclass
class TensorInfo:
    """Description of one model input or output."""

    name: str
    shape: Sequence[Any]
    dtype: np.dtype | None = None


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


class InputExampleError(ValueError):
    """An input example that does not fit the model: every engine would refuse it alike."""


def normalize_input_example(input_example: Any, model: Any) -> Mapping[str, Any]:
    """Input example as a mapping from input name to value.

    A mapping is returned as it is; a bare value goes to the model's one input;
    a list or tuple pairs with the model's inputs in order. Initializers listed
    among the graph inputs are not inputs here. A mapping that names no input
    of the model, or a count of values that does not match, is refused with
    ``ValueError`` (an ``InputExampleError``).
    """
    # Imported here: the model helpers pull in onnx.
    from morvane.utils.onnx import model_inputs_info

    if isinstance(input_example, Mapping):
        graph_inputs = {value_info.name for value_info in model.graph.input}
        unknown = [name for name in input_example if name not in graph_inputs]
        if unknown:
            names = [info.name for info in model_inputs_info(model)]
            raise InputExampleError(
                f"Input example names {unknown}, which {'is no input' if len(unknown) == 1 else 'are no inputs'} "
                f"of the model; its inputs are {names}"
            )
        return input_example
    names = [info.name for info in model_inputs_info(model)]
    values = list(input_example) if isinstance(input_example, (list, tuple)) else [input_example]
    if len(values) != len(names):
        given = f"{len(values)} values" if isinstance(input_example, (list, tuple)) else "a single value"
        raise InputExampleError(f"Input example has {given}, but the model has {len(names)} inputs: {names}")
    return dict(zip(names, values))
