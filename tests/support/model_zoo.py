"""Small ONNX models and model parts shared by the tests."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def value_info(name, shape, elem_type=TensorProto.FLOAT) -> onnx.ValueInfoProto:
    return helper.make_tensor_value_info(name, elem_type, shape)


def _finish(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    onnx.checker.check_model(model)
    return model


def mlp_model(batch="N", hidden: int = 8) -> onnx.ModelProto:
    """Inputs x [batch, 16] and s [1, hidden]; outputs y = x @ W + b and z = relu(y) * s."""
    rng = np.random.default_rng(0)
    init = [
        numpy_helper.from_array(rng.standard_normal((16, hidden)).astype(np.float32), "W"),
        numpy_helper.from_array(rng.standard_normal(hidden).astype(np.float32), "b"),
    ]
    nodes = [
        helper.make_node("MatMul", ["x", "W"], ["xw"]),
        helper.make_node("Add", ["xw", "b"], ["y"]),
        helper.make_node("Relu", ["y"], ["r"]),
        helper.make_node("Mul", ["r", "s"], ["z"]),
    ]
    graph = helper.make_graph(
        nodes,
        "mlp",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 16]),
            helper.make_tensor_value_info("s", TensorProto.FLOAT, [1, hidden]),
        ],
        [
            helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, hidden]),
            helper.make_tensor_value_info("z", TensorProto.FLOAT, [batch, hidden]),
        ],
        init,
    )
    return _finish(graph)


def _varint(value: int) -> bytes:
    out = bytearray()
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _read_varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def _overlong(value: int, pad: int) -> bytes:
    """``value`` as a varint with ``pad`` needless continuation bytes."""
    out = bytearray(_varint(value))
    for _ in range(pad):
        out[-1] |= 0x80
        out.append(0)
    return bytes(out)


def reencode(data: bytes, descriptor, keys=0, lengths=0, values=0) -> bytes:
    """The message ``data`` encodes, its keys, lengths and varint values written
    with the given numbers of needless continuation bytes, at every depth."""
    out = bytearray()
    pos = 0
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        number, wire = key >> 3, key & 7
        out += _overlong(key, keys)
        if wire == 0:
            value, pos = _read_varint(data, pos)
            out += _overlong(value, values)
        elif wire in (1, 5):
            size = 8 if wire == 1 else 4
            out += data[pos : pos + size]
            pos += size
        else:
            assert wire == 2
            length, pos = _read_varint(data, pos)
            payload = data[pos : pos + length]
            pos += length
            field = descriptor.fields_by_number.get(number)
            if field is not None and field.message_type is not None:
                payload = reencode(payload, field.message_type, keys, lengths, values)
            out += _overlong(len(payload), lengths) + payload
    return bytes(out)


def overlong_encoding(model: onnx.ModelProto, keys: int = 0, lengths: int = 0, values: int = 0) -> bytes:
    """A valid binary encoding of the model in which keys, lengths and varint
    values take the given numbers of needless continuation bytes."""
    return reencode(model.SerializeToString(), onnx.ModelProto.DESCRIPTOR, keys, lengths, values)


# Outputs of empty_constants_model after y: shape and dtype.
EMPTY_CONSTANT_OUTPUTS = [
    ((0,), np.float32),
    ((3, 0), np.int64),
    ((2, 0, 4), np.bool_),
    ((0, 5), np.float16),
    ((0,), np.float32),
]


def empty_constants_model() -> onnx.ModelProto:
    """Input x [2, 3]; outputs y = relu(x), then constants without elements
    (EMPTY_CONSTANT_OUTPUTS): two initializers, a Constant node, an Identity
    of an initializer, and a Slice of a constant that folds to one."""
    empty = [((0,), np.float32, "e0"), ((3, 0), np.int64, "e1"), ((0, 5), np.float16, "e3_in")]
    init = [numpy_helper.from_array(np.zeros(shape, dtype), name) for shape, dtype, name in empty]
    init += [
        numpy_helper.from_array(np.arange(4, dtype=np.float32), "c"),
        numpy_helper.from_array(np.array([2], np.int64), "two"),
    ]
    nodes = [
        helper.make_node("Relu", ["x"], ["y"]),
        helper.make_node("Constant", [], ["e2"], value=numpy_helper.from_array(np.zeros((2, 0, 4), np.bool_))),
        helper.make_node("Identity", ["e3_in"], ["e3"]),
        helper.make_node("Slice", ["c", "two", "two"], ["e4"]),
    ]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])]
    outputs += [
        helper.make_tensor_value_info(f"e{i}", helper.np_dtype_to_tensor_dtype(np.dtype(dtype)), shape)
        for i, (shape, dtype) in enumerate(EMPTY_CONSTANT_OUTPUTS)
    ]
    graph = helper.make_graph(
        nodes, "empty_constants", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])], outputs, init
    )
    return _finish(graph)


def reshape_by_input_model() -> onnx.ModelProto:
    """Inputs dims [2] int64 and x [6]; outputs y = x reshaped to dims and shape = Shape(y) [2] int64.

    TensorRT takes "dims" and "shape" as shape tensors, which live on the host.
    """
    graph = helper.make_graph(
        [helper.make_node("Reshape", ["x", "dims"], ["y"]), helper.make_node("Shape", ["y"], ["shape"])],
        "reshape_by_input",
        [value_info("dims", [2], TensorProto.INT64), value_info("x", [6])],
        [value_info("y", ["rows", "columns"]), value_info("shape", [2], TensorProto.INT64)],
    )
    return _finish(graph)


# Models with tensors whose data lives in another file


def identity_model(initializers=(), nodes=None):
    """Input x [1], output y = x (or what ``nodes`` make), with ``initializers``."""
    nodes = nodes if nodes is not None else [helper.make_node("Identity", ["x"], ["y"])]
    graph = helper.make_graph(
        nodes,
        "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
        initializer=list(initializers),
    )
    return helper.make_model(graph)


def external_tensor(name, location, data=b"\0" * 16):
    """A tensor whose data lives in ``location``; ``data`` is what that file holds."""
    tensor = numpy_helper.from_array(np.frombuffer(data, dtype=np.uint8), name)
    tensor.ClearField("raw_data")
    tensor.data_location = TensorProto.EXTERNAL
    tensor.external_data.add(key="location", value=location)
    tensor.external_data.add(key="offset", value="0")
    tensor.external_data.add(key="length", value=str(len(data)))
    return tensor


def _external_in_initializer():
    return identity_model([external_tensor("w", "w.bin")])


def _external_in_constant():
    return identity_model(nodes=[helper.make_node("Constant", [], ["y"], value=external_tensor("c", "w.bin"))])


def _external_in_attribute_tensors():
    node = helper.make_node("Pack", [], ["y"], domain="local", items=[external_tensor("a", "w.bin")])
    return identity_model(nodes=[node])


def _branch(tensor):
    return helper.make_graph(
        [helper.make_node("Identity", [tensor.name], ["out"])],
        "branch",
        [],
        [helper.make_tensor_value_info("out", TensorProto.UINT8, [16])],
        initializer=[tensor],
    )


def _external_in_nested_subgraph():
    inner = helper.make_node("If", ["cond"], ["out"], then_branch=_branch(external_tensor("bw", "w.bin")),
                             else_branch=_branch(numpy_helper.from_array(np.zeros(16, np.uint8), "bw")))
    outer = helper.make_graph([inner], "outer", [], [helper.make_tensor_value_info("out", TensorProto.UINT8, [16])])
    return identity_model(nodes=[helper.make_node("If", ["cond"], ["y"], then_branch=outer, else_branch=outer)])


def _external_in_subgraph_list():
    node = helper.make_node("Switch", ["i"], ["y"], domain="local", cases=[_branch(external_tensor("bw", "w.bin"))])
    return identity_model(nodes=[node])


def _sparse(values):
    return helper.make_sparse_tensor(values, numpy_helper.from_array(np.arange(16, dtype=np.int64), "i"), [32])


def _external_in_sparse_initializer():
    model = identity_model()
    model.graph.sparse_initializer.append(_sparse(external_tensor("v", "w.bin")))
    return model


def _external_in_sparse_attribute():
    node = helper.make_node("Constant", [], ["y"], sparse_value=_sparse(external_tensor("v", "w.bin")))
    return identity_model(nodes=[node])


def _external_in_function():
    model = identity_model()
    function = onnx.FunctionProto(name="F", domain="local", output=["o"])
    function.node.append(helper.make_node("Constant", [], ["o"], value=external_tensor("fc", "w.bin")))
    model.functions.append(function)
    return model


# Models whose one external tensor, with its data in "w.bin", lies in each place a model keeps tensors.
EXTERNAL_PLACES = {
    "initializer": _external_in_initializer,
    "constant": _external_in_constant,
    "attribute-tensors": _external_in_attribute_tensors,
    "nested-subgraph": _external_in_nested_subgraph,
    "subgraph-list": _external_in_subgraph_list,
    "sparse-initializer": _external_in_sparse_initializer,
    "sparse-attribute": _external_in_sparse_attribute,
    "function": _external_in_function,
}
