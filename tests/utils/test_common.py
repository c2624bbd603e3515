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


def _model_with_external_data(directory, location):
    import onnx
    from onnx import numpy_helper

    weights = numpy_helper.from_array(np.arange(4096, dtype=np.float32), "w")
    node = helper.make_node("Add", ["x", "w"], ["y"])
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4096])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4096])], [weights],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    path = directory / "model.onnx"
    onnx.save_model(model, str(path), save_as_external_data=True, location=location, size_threshold=0)
    return path


@pytest.mark.parametrize("location", ["weights.bin", "data/weights.bin"])
def test_copy_model_files_copies_the_model_with_its_external_data(tmp_path, location):
    from morvane.utils.cache_keys import model_md5
    from morvane.utils.common import copy_model_files

    source = tmp_path / "source"
    (source / "data").mkdir(parents=True)
    path = _model_with_external_data(source, location)
    (source / "unrelated.bin").write_bytes(b"not referred to")
    copy = copy_model_files(path, tmp_path / "copy")
    assert copy == tmp_path / "copy" / "model.onnx"
    assert (tmp_path / "copy" / location).read_bytes() == (source / location).read_bytes()
    assert not (tmp_path / "copy" / "unrelated.bin").exists()
    assert model_md5(str(copy)) == model_md5(str(path))
    # The copy stays as it was when the original's data changes.
    (source / location).write_bytes(b"\0" * (source / location).stat().st_size)
    assert model_md5(str(copy)) != model_md5(str(path))


def test_copy_model_files_refuses_data_outside_the_model_directory(tmp_path):
    from morvane.utils.common import copy_model_files

    import onnx

    source = tmp_path / "models" / "m"
    source.mkdir(parents=True)
    path = _model_with_external_data(source, "weights.bin")
    (source / "weights.bin").rename(source.parent / "outside.bin")
    model = onnx.load(str(path), load_external_data=False)
    model.graph.initializer[0].external_data[0].value = "../outside.bin"
    path.write_bytes(model.SerializeToString())
    # As the digest refuses it: the copy never holds less than the digest covers.
    with pytest.raises(ValueError, match="'../outside.bin' of tensor 'w' is not a file inside the model directory"):
        copy_model_files(path, tmp_path / "copy")
    assert sorted(p.name for p in (tmp_path / "copy").rglob("*")) == ["model.onnx"]
