import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from morvane.utils.common import ort_value_dtype_to_np_dtype

# Every numpy dtype that ONNX Runtime can hold as a tensor element.
_ORT_NUMPY_DTYPES = [
    np.float32, np.float64, np.float16,
    np.int8, np.int16, np.int32, np.int64,
    np.uint8, np.uint16, np.uint32, np.uint64,
    np.bool_,
]


@pytest.mark.parametrize("dtype", _ORT_NUMPY_DTYPES, ids=lambda d: np.dtype(d).name)
def test_element_type_text_round_trips(dtype):
    value = ort.OrtValue.ortvalue_from_numpy(np.zeros((2, 3), dtype=dtype))
    result = ort_value_dtype_to_np_dtype(value.data_type())
    assert result == np.dtype(dtype)
    # The element size must match the value's buffer: copies are sized from it.
    assert np.empty([], dtype=result).itemsize * 6 == value.tensor_size_in_bytes()


def test_string_tensor_maps_to_object():
    # ONNX Runtime cannot build a string value from numpy; a model output can.
    const = helper.make_node(
        "Constant", [], ["y"], value=helper.make_tensor("c", TensorProto.STRING, [2], [b"a", b"bc"])
    )
    graph = helper.make_graph(
        [const], "g", [], [helper.make_tensor_value_info("y", TensorProto.STRING, [2])]
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    value = session.run_with_ort_values(["y"], {})[0]
    assert ort_value_dtype_to_np_dtype(value.data_type()) == value.numpy().dtype == np.dtype(object)


@pytest.mark.parametrize(
    "onnx_type", [TensorProto.BFLOAT16, TensorProto.FLOAT8E4M3FN, TensorProto.INT4]
)
def test_types_without_numpy_counterpart_raise(onnx_type):
    text = ort.OrtValue.ortvalue_from_shape_and_type([2], onnx_type).data_type()
    with pytest.raises(ValueError, match=r"tensor\(") as info:
        ort_value_dtype_to_np_dtype(text)
    assert text in str(info.value)


@pytest.mark.parametrize("bad", ["float", "seq(tensor(float))", "", None, ["tensor(float)"]])
def test_unknown_type_text_raises_value_error(bad):
    with pytest.raises(ValueError, match="Unsupported ONNX Runtime element type"):
        ort_value_dtype_to_np_dtype(bad)
