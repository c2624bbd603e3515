"""Which kind a value is, and the class each chooser (converters, session views,
device views) takes for it: one table for the three."""

import numpy as np
import onnxruntime as ort
import pytest
import torch

import morvane.utils.torch as mt
from morvane.utils.array_bridges import (
    NumpyArrayDataConverter,
    OrtValueDataConverter,
    TorchTensorDataConverter,
    get_array_bridges,
)
from morvane.utils.device_views import NumpyArrayTrtBinding, OrtValueTrtBinding, TorchTensorTrtBinding, as_device_views
from morvane.utils.session_views import NumpyArrayOrtBinding, OrtValueOrtBinding, TorchTensorOrtBinding, as_session_views
from morvane.utils.value_kinds import ValueKind, value_kind


class _SubArray(np.ndarray):
    pass


def _ort_value():
    return ort.OrtValue.ortvalue_from_numpy(np.zeros(2, np.float32))


_VALUES = [
    # id, value maker, kind
    ("ndarray", lambda: np.zeros(2, np.float32), ValueKind.NUMPY),
    ("ndarray-subclass", lambda: np.zeros(2, np.float32).view(_SubArray), ValueKind.NUMPY),
    ("ortvalue", _ort_value, ValueKind.ORT_VALUE),
    ("tensor", lambda: torch.zeros(2), ValueKind.TORCH),
    ("parameter", lambda: torch.nn.Parameter(torch.zeros(2)), ValueKind.TORCH),
]
_OTHERS = [[1, 2], np.float32(1.0), None, 3, 1.5, "x"]



def _per_kind(numpy_class, ort_value_class, torch_class) -> dict:
    return {ValueKind.NUMPY: numpy_class, ValueKind.ORT_VALUE: ort_value_class, ValueKind.TORCH: torch_class}


# chooser id: (chooser, what its refusal names, class per kind, whether it needs a CUDA device)
_CHOOSERS = {
    "converter": (lambda value: get_array_bridges(value), "Data converter",
                  _per_kind(NumpyArrayDataConverter, OrtValueDataConverter, TorchTensorDataConverter), False),
    "session-view": (lambda value: type(as_session_views(value)), "Ort binding",
                     _per_kind(NumpyArrayOrtBinding, OrtValueOrtBinding, TorchTensorOrtBinding), False),
    "device-view": (lambda value: type(as_device_views(value)), "Trt binding",
                    _per_kind(NumpyArrayTrtBinding, OrtValueTrtBinding, TorchTensorTrtBinding), True),
}


@pytest.fixture(params=list(_CHOOSERS), ids=list(_CHOOSERS))
def chooser(request):
    choose, what, classes, needs_device = _CHOOSERS[request.param]
    if needs_device:
        request.getfixturevalue("fake_cuda")
    return choose, what, classes


@pytest.mark.parametrize("make_value, kind", [row[1:] for row in _VALUES], ids=[row[0] for row in _VALUES])
def test_each_kind_gets_its_class(chooser, make_value, kind):
    choose, _, classes = chooser
    value = make_value()
    assert value_kind(value) is kind
    assert choose(value) is classes[kind]


@pytest.mark.parametrize("value", _OTHERS, ids=repr)
def test_other_values_are_refused_with_their_type(chooser, value):
    choose, what, _ = chooser
    assert value_kind(value) is None
    with pytest.raises(NotImplementedError) as info:
        choose(value)
    assert str(info.value) == f"{what} for {type(value)} is not implemented"


@pytest.mark.parametrize(
    "cls, value, text",
    [
        (NumpyArrayOrtBinding, [1, 2], "Expected type of value is ndarray, got <class 'list'> instead"),
        (OrtValueOrtBinding, np.zeros(1), "Expected type of value is OrtValue, got <class 'numpy.ndarray'> instead"),
        (TorchTensorOrtBinding, np.zeros(1), "Expected type of value is torch tensor, got <class 'numpy.ndarray'> instead"),
        (OrtValueTrtBinding, np.zeros(1), "Expected type of value is OrtValue, got <class 'numpy.ndarray'> instead"),
        (NumpyArrayTrtBinding, [1], "Expected types of value are ndarray or OrtValue, got <class 'list'> instead"),
        (TorchTensorTrtBinding, np.zeros(1), "Expected type of value is torch tensor, got <class 'numpy.ndarray'> instead"),
    ],
    ids=["session-view-numpy", "session-view-ortvalue", "session-view-torch",
         "device-view-ortvalue", "device-view-numpy", "device-view-torch"],
)
def test_constructors_check_kind(cls, value, text):
    with pytest.raises(TypeError) as info:
        cls(value)
    assert str(info.value) == text


def test_without_torch_a_tensor_is_no_kind(chooser, monkeypatch):
    choose, what, classes = chooser
    monkeypatch.setattr(mt, "torch", None)
    assert value_kind(torch.zeros(1)) is None
    with pytest.raises(NotImplementedError, match=f"{what} for <class 'torch.Tensor'>"):
        choose(torch.zeros(1))
    assert choose(np.zeros(1, np.float32)) is classes[ValueKind.NUMPY]
    assert choose(_ort_value()) is classes[ValueKind.ORT_VALUE]
