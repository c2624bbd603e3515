"""Small ONNX models shared by the backend tests."""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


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
