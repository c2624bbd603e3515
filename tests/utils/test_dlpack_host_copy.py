import ctypes
import sys

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto

from morvane._core import dlpack_host_copy
from support.threads import run_in_threads


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_NAME = b"dltensor"


class _Exporter:
    """Exports the bytes of ``buffer`` through DLPack as described (float32
    unless told otherwise); everything stays alive with the exporter."""

    def __init__(self, buffer, shape, *, strides=None, byte_offset=0, device_type=1,
                 dtype=(2, 32, 1)):
        self.buffer = buffer
        self.shape = (ctypes.c_int64 * len(shape))(*shape)
        self.strides = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
        self.managed = _DLManagedTensor()
        t = self.managed.dl_tensor
        t.data = buffer.ctypes.data
        t.device = _DLDevice(device_type, 0)
        t.ndim = len(shape)
        t.dtype = _DLDataType(*dtype)
        t.shape = self.shape
        if self.strides is not None:
            t.strides = self.strides
        t.byte_offset = byte_offset

    def __dlpack__(self):
        return _capsule_new(ctypes.addressof(self.managed), _NAME, None)


_DATA = np.arange(12, dtype=np.float32)


@pytest.mark.parametrize(
    "exporter, expected",
    [
        (_Exporter(_DATA, (3, 4)), _DATA.reshape(3, 4)),
        (_Exporter(_DATA, (2, 5), byte_offset=8), _DATA[2:].reshape(2, 5)),
        # Strides of a dimension of one element, or of an empty tensor, say nothing.
        (_Exporter(_DATA, (1, 4), strides=(99, 1)), _DATA[:4].reshape(1, 4)),
        (_Exporter(_DATA, (0, 3), strides=(5, 7)), np.zeros((0, 3), np.float32)),
        (_Exporter(_DATA, (2, 2), strides=(2, 1)), _DATA[:4].reshape(2, 2)),
        (_Exporter(_DATA, ()), np.array(0, np.float32)),
    ],
    ids=["dense", "byte-offset", "size-one-dim", "empty", "explicit-row-major", "scalar"],
)
def test_host_tensor_is_copied_into_an_array_of_its_own(exporter, expected):
    array = dlpack_host_copy(exporter)
    assert type(array) is np.ndarray and array.dtype == expected.dtype
    assert array.shape == expected.shape and array.flags.c_contiguous and array.flags.owndata
    np.testing.assert_array_equal(array, expected)
    if array.size:
        assert array.ctypes.data != exporter.buffer.ctypes.data


@pytest.mark.parametrize(
    "exporter",
    [
        _Exporter(_DATA, (3, 4), device_type=2),  # CUDA
        _Exporter(_DATA, (3, 4), device_type=3),  # pinned host memory: the device path's
        _Exporter(_DATA, (2, 3), strides=(1, 2)),  # column-major
        _Exporter(_DATA, (3, 2), strides=(4, 1)),  # rows with gaps
        _Exporter(_DATA, (3,), dtype=(2, 32, 4)),  # vector lanes
        _Exporter(_DATA, (3,), dtype=(4, 16, 1)),  # bfloat16
        _Exporter(_DATA, (3,), dtype=(10, 8, 1)),  # float8
        _Exporter(_DATA, (3,), dtype=(0, 4, 1)),  # int4
        _Exporter(_DATA, (3,), dtype=(6, 32, 1)),  # a bool that is not a byte
    ],
    ids=["cuda", "pinned", "column-major", "gaps", "lanes", "bfloat16", "float8", "int4", "bool32"],
)
def test_tensors_an_array_cannot_copy_as_they_are_give_none(exporter):
    assert dlpack_host_copy(exporter) is None


@pytest.mark.parametrize(
    "array",
    [
        np.arange(6, dtype=np.float32).reshape(2, 3),
        np.arange(-3, 3, dtype=np.int8),
        np.arange(4, dtype=np.uint16),
        np.arange(4, dtype=np.int64).reshape(1, 2, 2),
        np.arange(4, dtype=np.uint64),
        np.array([True, False, True]),
        np.arange(5, dtype=np.float16),
        np.array(2.5, dtype=np.float64),
        np.arange(256 * 128, dtype=np.float32).reshape(256, 128),  # copied without the GIL
    ],
    ids=["f32", "i8", "u16", "i64-3d", "u64", "bool", "f16", "scalar-f64", "large"],
)
def test_onnx_runtime_values_keep_their_element_type(array):
    value = ort.OrtValue.ortvalue_from_numpy(array.copy())  # it would share the array
    copy = dlpack_host_copy(value._ortvalue)
    assert copy.dtype == array.dtype and copy.shape == array.shape
    np.testing.assert_array_equal(copy, array)
    assert copy.ctypes.data != value.data_ptr()
    value.numpy()[...] = 0  # the copy does not follow the value
    np.testing.assert_array_equal(copy, array)


@pytest.mark.parametrize("element_type", [TensorProto.BFLOAT16, TensorProto.FLOAT8E4M3FN,
                                          TensorProto.FLOAT4E2M1, TensorProto.INT4])
def test_onnx_runtime_types_numpy_lacks_give_none(element_type):
    value = ort.OrtValue.ortvalue_from_shape_and_type([2], element_type)
    assert dlpack_host_copy(value._ortvalue) is None


def test_complex_and_the_capsule_is_released():
    # numpy exports through DLPack too; its capsule holds a reference to the array.
    array = np.array([1 + 2j, 3 - 4j], dtype=np.complex64)
    before = sys.getrefcount(array)
    for _ in range(3):
        copy = dlpack_host_copy(array)
    assert sys.getrefcount(array) == before
    assert copy.dtype == np.complex64
    np.testing.assert_array_equal(copy, array)


def test_exporter_errors_propagate_and_other_results_give_none():
    class Failing:
        def __dlpack__(self):
            raise RuntimeError("no export: test")

    class NotACapsule:
        def __dlpack__(self):
            return 42

    with pytest.raises(RuntimeError, match="no export: test"):
        dlpack_host_copy(Failing())
    with pytest.raises(AttributeError):
        dlpack_host_copy(object())
    assert dlpack_host_copy(NotACapsule()) is None


def test_threads_copying_at_once_each_get_their_own_values():
    values = [ort.OrtValue.ortvalue_from_numpy(np.full((512, 64), i, np.float32)) for i in range(4)]

    def copy_many(index):
        for _ in range(50):
            copy = dlpack_host_copy(values[index]._ortvalue)
            if not (copy == index).all():
                return False
        return True

    assert all(run_in_threads(copy_many, [(index,) for index in range(4)]))
