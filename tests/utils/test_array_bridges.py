import numpy as np
import onnxruntime as ort
import pytest
import torch

from morvane.utils.array_bridges import (
    DataConverter,
    NumpyArrayDataConverter,
    OrtValueDataConverter,
    TorchTensorDataConverter,
    get_array_bridges,
)


def test_numpy_converter_is_identity():
    a = np.arange(3)
    assert NumpyArrayDataConverter.to_np_array(a) is a
    assert NumpyArrayDataConverter.from_np_array(a) is a


@pytest.mark.parametrize(
    "make_value, kind",
    [
        (lambda: np.arange(6.0).reshape(2, 3), np.ndarray),
        (lambda: torch.arange(6.0).reshape(2, 3), torch.Tensor),
        (lambda: ort.OrtValue.ortvalue_from_numpy(np.arange(6.0).reshape(2, 3)), ort.OrtValue),
    ],
    ids=["ndarray", "tensor", "ortvalue"],
)
def test_round_trip_gives_the_same_kind(make_value, kind):
    value = make_value()
    converter = get_array_bridges(value)
    array = converter.to_np_array(value)
    assert isinstance(array, np.ndarray)
    np.testing.assert_array_equal(array, np.arange(6.0).reshape(2, 3))
    back = converter.from_np_array(array)
    assert isinstance(back, kind)
    np.testing.assert_array_equal(get_array_bridges(back).to_np_array(back), array)


def test_torch_to_numpy_detaches_and_leaves_device(fake_cuda):
    grad = torch.ones(2, requires_grad=True) * 2
    np.testing.assert_array_equal(TorchTensorDataConverter.to_np_array(grad), [2, 2])
    device = fake_cuda.tensor(torch.arange(3.0))
    array = TorchTensorDataConverter.to_np_array(device)
    np.testing.assert_array_equal(array, [0, 1, 2])
    # A host copy, not the device buffer.
    assert array.ctypes.data != device.data_ptr()


def test_torch_from_numpy_shares_memory():
    a = np.zeros(3, np.float32)
    t = TorchTensorDataConverter.from_np_array(a)
    assert t.device.type == "cpu" and t.dtype is torch.float32
    a[1] = 5
    assert t[1].item() == 5


def test_torch_from_numpy_without_torch(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError):
        TorchTensorDataConverter.from_np_array(np.zeros(1))


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.int64).reshape(2, 3),
        np.arange(6, dtype=np.float32).reshape(3, 2).T,  # not contiguous
        np.arange(4, dtype=">f4"),  # foreign byte order
        np.arange(4, dtype=">i8").reshape(2, 2)[:, ::-1],
    ],
    ids=["int64", "transposed", "big-endian", "big-endian-strided"],
)
def test_ort_value_from_numpy_keeps_values(array):
    value = OrtValueDataConverter.from_np_array(array)
    assert value.device_name() == "cpu"
    assert value.shape() == list(array.shape)
    np.testing.assert_array_equal(value.numpy(), array)
    assert OrtValueDataConverter.to_np_array(value).dtype == array.dtype.newbyteorder("=")


def test_ort_value_from_native_array_shares_memory():
    a = np.arange(4, dtype=np.float32)
    assert OrtValueDataConverter.from_np_array(a).data_ptr() == a.ctypes.data


def test_converters_do_not_check_kinds():
    with pytest.raises(AttributeError):
        TorchTensorDataConverter.to_np_array(np.zeros(1))
    with pytest.raises(AttributeError):
        OrtValueDataConverter.to_np_array(np.zeros(1))


def test_abstract_interface():
    assert DataConverter.__abstractmethods__ == frozenset({"to_np_array", "from_np_array"})
    with pytest.raises(TypeError):
        DataConverter()
    assert DataConverter.to_np_array(1) is None
    assert DataConverter.from_np_array(1) is None
    assert DataConverter.to_np_array.__doc__.startswith("Converts input data to numpy array.")
