import os
import re
from pathlib import Path

import numpy as np
import onnx
import pytest
from google.protobuf.message import EncodeError
from onnx import TensorProto, helper, numpy_helper

from morvane.utils import onnx as onnx_utils
from morvane.utils.onnx import (
    IOMapping,
    calc_node_index,
    dim_from_value_info,
    discard_node,
    dynamic_axis_from_onnx_model,
    has_fake_quantization_pattern,
    map_initializer_names_to_tensor_proto,
    maybe_load_model,
    model_inputs_info,
    remove_initializers_from_input,
    serialize_model,
    shape_from_value_info,
    uid,
    uid_node,
    uid_tensor,
)
from morvane.utils.scratch_spaces import TempdirManager
from support.odd_paths import ODD_PATHS, odd_path


def make_model(nodes, inputs=(), outputs=(), initializers=(), ir_version=None):
    graph = helper.make_graph(list(nodes), "g", list(inputs), list(outputs), initializer=list(initializers))
    model = helper.make_model(graph)
    if ir_version is not None:
        model.ir_version = ir_version
    return model


def float_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


@pytest.fixture
def weighted_model():
    """x @ w + b with a weight large enough to go to external data."""
    weight = numpy_helper.from_array(np.arange(64 * 32, dtype=np.float32).reshape(64, 32), "w")
    bias = numpy_helper.from_array(np.ones(32, dtype=np.float32), "b")
    return make_model(
        [helper.make_node("MatMul", ["x", "w"], ["xw"]), helper.make_node("Add", ["xw", "b"], ["y"])],
        [float_info("x", ["batch", 64])],
        [float_info("y", ["batch", 32])],
        [weight, bias],
    )


@pytest.fixture
def tempdirs(monkeypatch):
    """Registry of the directories the temporary-directory manager makes in a test."""
    manager = TempdirManager()
    monkeypatch.setattr(manager, "_tempdir_registry", {})
    yield manager._tempdir_registry
    manager.clear_all()


@pytest.fixture
def too_large_once(monkeypatch):
    """The first ``SerializeToString`` of a model raises like protobuf's size limit."""

    def install(error=ValueError):
        original = onnx.ModelProto.SerializeToString
        calls = []

        def serialize(self, **kwargs):
            calls.append(self)
            if len(calls) == 1:
                raise error("Message too large")
            return original(self, **kwargs)

        monkeypatch.setattr(onnx.ModelProto, "SerializeToString", serialize)
        return calls

    return install


def load_inline(path):
    """The model at ``path`` with its external data read back inline."""
    model = maybe_load_model(path)
    for tensor in model.graph.initializer:
        tensor.ClearField("data_location")
    return model


def test_exports():
    assert onnx_utils.__all__ == [
        "TModelOrPath",
        "shape_from_value_info",
        "dim_from_value_info",
        "dynamic_axis_from_onnx_model",
        "map_initializer_names_to_tensor_proto",
        "calc_node_index",
        "IOMapping",
        "discard_node",
        "maybe_load_model",
        "serialize_model",
        "model_inputs_info",
        "has_fake_quantization_pattern",
        "remove_initializers_from_input",
        "uid",
        "uid_node",
        "uid_tensor",
    ]


# Loading and serialisation


@pytest.mark.parametrize("value", [b"\x08\x07", None, 42])
def test_maybe_load_model_hands_back_non_paths(value):
    assert maybe_load_model(value) is value


def test_maybe_load_model_reads_paths(weighted_model, tmp_path, monkeypatch):
    assert maybe_load_model(weighted_model) is weighted_model
    onnx.save(weighted_model, tmp_path / "model.onnx")
    monkeypatch.chdir(tmp_path)
    for path in (Path("model.onnx"), "model.onnx", str(tmp_path / "model.onnx")):
        assert maybe_load_model(path) == weighted_model
    with pytest.raises(FileNotFoundError):
        maybe_load_model(Path("missing.onnx"))


@pytest.mark.parametrize("form", [str, Path])
@pytest.mark.parametrize("kind, error, text", ODD_PATHS)
def test_maybe_load_model_refuses_what_is_no_model_file(tmp_path, kind, error, text, form):
    with odd_path(kind, tmp_path) as path:
        with pytest.raises(error) as caught:
            maybe_load_model(form(path))
    assert text in str(caught.value)
    assert str(Path(path).resolve()) in str(caught.value) or path in str(caught.value)


def _symlink(model, path):
    onnx.save(model, path.with_name("target.onnx"))
    path.symlink_to("target.onnx")


def _json(model, path):
    path = path.with_suffix(".json")
    onnx.save(model, path, format="json")
    return path


def _serialized_then(cut):
    def write(model, path):
        path.write_bytes(cut(model.SerializeToString()))

    return write


@pytest.mark.parametrize(
    "write, problem",
    [
        (_symlink, None),
        # onnx reads its text formats by their file names; only binary files are walked.
        (_json, None),
        (_serialized_then(lambda data: data[:-3]), "it ends inside a field"),
        (_serialized_then(lambda data: data + b"\x00"), "its bytes are not protobuf fields"),
        (_serialized_then(lambda data: onnx.ModelProto(ir_version=8).SerializeToString()), "it holds no graph"),
    ],
    ids=["symlink", "json", "cut_short", "trailing_zero", "no_graph"],
)
def test_maybe_load_model_judges_the_file_it_is_given(weighted_model, tmp_path, write, problem):
    path = write(weighted_model, tmp_path / "model.onnx") or tmp_path / "model.onnx"
    if problem is None:
        assert maybe_load_model(path) == weighted_model
    else:
        with pytest.raises(ValueError, match=f"{re.escape(str(path))}' is not an ONNX model: {problem}"):
            maybe_load_model(str(path))


def test_serialize_model_passes_serialized_forms_through(tmp_path, monkeypatch, tempdirs):
    data = b"\x08\x07"
    assert serialize_model(data) is data
    assert serialize_model("no/such/model.onnx") == "no/such/model.onnx"
    monkeypatch.chdir(tmp_path)
    assert serialize_model(Path("rel.onnx")) == str(tmp_path.resolve() / "rel.onnx")
    assert not os.listdir(tmp_path) and tempdirs == {}


def test_serialize_model_small_model_stays_in_memory(weighted_model, tempdirs):
    before = weighted_model.SerializeToString()
    assert serialize_model(weighted_model) == before
    assert weighted_model.SerializeToString() == before
    assert tempdirs == {}


@pytest.mark.parametrize("value", [None, 3, onnx.GraphProto()])
def test_serialize_model_refuses_other_types(value):
    with pytest.raises(TypeError, match="Expected ModelProto, bytes, str or Path"):
        serialize_model(value)


@pytest.mark.parametrize("error", [ValueError, EncodeError])
def test_serialize_model_spills_to_tempdir_and_keeps_model(weighted_model, too_large_once, tempdirs, error):
    expected = onnx.ModelProto()
    expected.CopyFrom(weighted_model)
    too_large_once(error)

    path = serialize_model(weighted_model)

    directory = os.path.dirname(path)
    assert path == f"{directory}/exported_model.onnx"
    assert list(tempdirs) == [directory]
    assert sorted(os.listdir(directory)) == ["exported_model.data", "exported_model.onnx"]
    assert weighted_model == expected  # the caller's model keeps its tensor data
    assert weighted_model.graph.initializer[0].raw_data
    spilled = onnx.load(path, load_external_data=False)
    assert spilled.graph.initializer[0].data_location == TensorProto.EXTERNAL
    assert load_inline(path) == expected

    too_large_once(error)
    assert os.path.dirname(serialize_model(weighted_model)) != directory


@pytest.mark.parametrize("as_path", [str, Path])
def test_serialize_model_spills_to_given_path(weighted_model, too_large_once, tempdirs, tmp_path, as_path):
    too_large_once()
    target = as_path(tmp_path / "out" / "big.onnx")
    os.makedirs(tmp_path / "out")

    assert serialize_model(weighted_model, path=target) is target
    assert sorted(os.listdir(tmp_path / "out")) == ["big.data", "big.onnx"]
    assert tempdirs == {}
    assert load_inline(str(target)) == weighted_model

    # Spilling again to the same place rewrites the data file, it does not grow it.
    size = os.path.getsize(tmp_path / "out" / "big.data")
    too_large_once()
    serialize_model(weighted_model, path=target)
    assert os.path.getsize(tmp_path / "out" / "big.data") == size
    assert load_inline(str(target)) == weighted_model


def test_serialize_model_spills_two_models_into_one_directory(too_large_once, tempdirs, tmp_path):
    # Each model file keeps its own data file: a shared name would let the
    # second model overwrite the first one's weights.
    import onnxruntime as ort

    rng = np.random.default_rng(3)
    weights = {name: (rng.standard_normal((64, 32), dtype=np.float32), rng.standard_normal(32, dtype=np.float32))
               for name in ("first", "second")}
    paths = {}
    for name, (weight, bias) in weights.items():
        graph = helper.make_graph(
            [helper.make_node("MatMul", ["x", "w"], ["xw"]), helper.make_node("Add", ["xw", "b"], ["y"])],
            name,
            [float_info("x", ["batch", 64])],
            [float_info("y", ["batch", 32])],
            initializer=[numpy_helper.from_array(weight, "w"), numpy_helper.from_array(bias, "b")],
        )
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
        too_large_once()
        paths[name] = serialize_model(model, path=str(tmp_path / f"{name}.onnx"))

    assert sorted(os.listdir(tmp_path)) == ["first.data", "first.onnx", "second.data", "second.onnx"]
    x = rng.standard_normal((5, 64), dtype=np.float32)
    for name, (weight, bias) in weights.items():
        session = ort.InferenceSession(paths[name], providers=["CPUExecutionProvider"])
        (y,) = session.run(None, {"x": x})
        np.testing.assert_allclose(y, x @ weight + bias, rtol=1e-5, atol=1e-5)


def test_serialize_model_other_errors_propagate(weighted_model, monkeypatch, tempdirs):
    def broken(self, **kwargs):
        raise RuntimeError("broken")

    monkeypatch.setattr(onnx.ModelProto, "SerializeToString", broken)
    with pytest.raises(RuntimeError, match="broken"):
        serialize_model(weighted_model)
    assert tempdirs == {}


# Value-info shapes and model inputs


def mixed_value_info():
    return float_info("x", [3, "n", None])


@pytest.mark.parametrize("as_str, expected", [(False, (3, 0, 0)), (True, (3, "n", ""))])
def test_shape_from_value_info_modes(as_str, expected):
    assert shape_from_value_info(mixed_value_info(), dynamic_axes_as_str=as_str) == expected
    assert dim_from_value_info(mixed_value_info()) == 3


def test_explicit_zero_dim_is_fixed():
    info = float_info("x", [0, 2])
    assert shape_from_value_info(info, True) == (0, 2)
    assert dynamic_axis_from_onnx_model(make_model([], [info])) == {}


@pytest.mark.parametrize(
    "info",
    [
        helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [2]),
        helper.make_value_info("m", helper.make_map_type_proto(TensorProto.INT64, helper.make_tensor_type_proto(1, [1]))),
        float_info("unknown", None),
        onnx.ValueInfoProto(name="untyped"),
    ],
    ids=["sequence", "map", "no-shape", "no-type"],
)
def test_unknown_shapes(info):
    assert shape_from_value_info(info) is None
    assert dim_from_value_info(info) is None
    assert dynamic_axis_from_onnx_model(make_model([], [info])) == {}


def test_scalar_shape():
    info = float_info("s", [])
    assert shape_from_value_info(info) == ()
    assert dim_from_value_info(info) is None
    assert dynamic_axis_from_onnx_model(make_model([], [info])) == {}


def test_dynamic_axis_from_onnx_model():
    inputs = [
        float_info("fixed", [1, 2]),
        float_info("twice", ["n", 4, "n"]),
        float_info("anonymous", [None, 2]),
        float_info("w", ["k"]),
    ]
    w = helper.make_tensor("w", TensorProto.FLOAT, [1], [1.0])
    model = make_model([], inputs, initializers=[w])
    assert dynamic_axis_from_onnx_model(model) == {"twice": ("n", "n"), "anonymous": ("",), "w": ("k",)}
    assert list(dynamic_axis_from_onnx_model(model)) == ["twice", "anonymous", "w"]


def test_model_inputs_info_skips_initializers(weighted_model, tmp_path):
    weighted_model.graph.input.extend([float_info("w", [64, 32]), float_info("z", [1])])
    inputs = model_inputs_info(weighted_model)
    assert [info.name for info in inputs] == ["x", "z"]
    assert inputs[0] is weighted_model.graph.input[0]  # the model's own records

    onnx.save(weighted_model, tmp_path / "m.onnx")
    assert [info.name for info in model_inputs_info(tmp_path / "m.onnx")] == ["x", "z"]
    assert model_inputs_info(make_model([], [float_info("a", [1]), float_info("b", [1])]))[1].name == "b"


# Graph topology and node editing


def node(op, inputs, outputs, name=""):
    return helper.make_node(op, inputs, outputs, name=name)


def test_io_mapping_origins_and_targets():
    p, q, r = node("Relu", ["in"], ["x"]), node("Neg", ["x", "x"], ["q"]), node("Abs", ["x", "in"], ["r"])
    mapping = IOMapping(make_model([p, q, r], outputs=[float_info("r", [1])]))
    assert mapping.get_tensor_origin("x") is mapping._inner_mapping["x"]
    assert mapping.get_tensor_origin("x") == p
    assert sorted(n.op_type for n in mapping.get_tensor_targets("x")) == ["Abs", "Neg"]  # Neg once
    assert sorted(n.op_type for n in mapping.get_tensor_targets("in")) == ["Abs", "Relu"]
    for missing, lookup in [("in", mapping.get_tensor_origin), ("r", mapping.get_tensor_targets), ("nope", mapping.get_tensor_targets)]:
        with pytest.raises(KeyError, match=missing):
            lookup(missing)


def test_io_mapping_several_origins():
    model = make_model([node("Split", ["a"], ["x", "y"]), node("Split", ["a"], ["z", "y"])])
    with pytest.raises(RuntimeError, match="^Expected length of tensor_origin is 1, got 2 instead$"):
        IOMapping(model).get_tensor_origin("y")

    same_uid = make_model([node("Relu", ["a"], ["x"]), node("Neg", ["a"], ["x"])])
    assert IOMapping(same_uid).get_tensor_origin("x").op_type == "Neg"


def test_calc_node_index_and_discard_node():
    nodes = [node("Relu", ["a"], ["b"]), node("Neg", ["b"], ["c"]), node("Abs", ["c"], ["d"])]
    model = make_model(nodes)
    assert calc_node_index(model.graph.node[0], model) == 0
    assert calc_node_index(node("Abs", ["c"], ["d"]), model) == 2  # an equal copy is found
    stranger = node("Abs", ["c"], ["e"])
    with pytest.raises(ValueError, match="^Node not found$"):
        calc_node_index(stranger, model)

    assert discard_node(stranger, model) is None
    assert len(model.graph.node) == 3
    discard_node(node("Neg", ["b"], ["c"]), model)
    assert [n.op_type for n in model.graph.node] == ["Relu", "Abs"]


# Unique names


@pytest.mark.parametrize(
    "names, template, expected",
    [
        (set(), "x", "x_0"),
        ({"x_0", "x_1"}, "x", "x_2"),
        ({"x_1", "x_2"}, "x", "x_0"),
        (set(), "x_0", "x_0_0"),
        (["x_0"], "x", "x_1"),
    ],
)
def test_uid(names, template, expected):
    assert uid(names, template) == expected


def test_uid_node_and_uid_tensor_name_spaces():
    model = make_model([node("Relu", ["x_0"], ["t"], name="x_0")])
    assert uid_node(model, "x") == "x_1"
    assert uid_tensor(model, "x") == "x_0"  # a node name and a dangling input do not count
    assert uid_tensor(model, "x") == "x_0"
    assert uid_node(make_model([node("Relu", ["a"], ["x_0"])]), "x") == "x_0"


@pytest.mark.parametrize("where", ["input", "initializer", "output", "node"])
def test_uid_tensor_skips_used_tensor_names(where):
    model = make_model([node("Relu", ["a"], ["b"])])
    if where == "input":
        model.graph.input.append(float_info("x_0", [1]))
    elif where == "initializer":
        model.graph.initializer.append(helper.make_tensor("x_0", TensorProto.FLOAT, [1], [1.0]))
    elif where == "output":
        model.graph.output.append(float_info("x_0", [1]))
    else:
        model.graph.node.append(node("Neg", ["b"], ["x_0"]))
    assert uid_tensor(model, "x") == "x_1"


# Initializers and fake quantization


def test_map_initializer_names_to_tensor_proto(weighted_model):
    assert map_initializer_names_to_tensor_proto(make_model([])) == {}
    mapping = map_initializer_names_to_tensor_proto(weighted_model)
    assert list(mapping) == ["w", "b"]
    mapping["b"].name = "renamed"
    assert weighted_model.graph.initializer[1].name == "renamed"


@pytest.mark.parametrize("ir_version, expected", [(3, ["a", "w", "b", "c"]), (4, ["a", "c"])])
def test_remove_initializers_from_input(ir_version, expected):
    inits = [helper.make_tensor(n, TensorProto.FLOAT, [1], [1.0]) for n in ("w", "b")]
    inputs = [float_info(n, [1]) for n in ("a", "w", "b", "c")]
    model = make_model([], inputs, initializers=inits, ir_version=ir_version)
    assert remove_initializers_from_input(model) is None
    assert [i.name for i in model.graph.input] == expected
    assert len(model.graph.initializer) == 2


def test_remove_initializers_not_listed_as_inputs(weighted_model):
    before = weighted_model.SerializeToString()
    remove_initializers_from_input(weighted_model)
    assert weighted_model.SerializeToString() == before


def q(inp, out):
    return node("QuantizeLinear", [inp, "s", "z"], [out])


def dq(inp, out):
    return node("DequantizeLinear", [inp, "s", "z"], [out])


@pytest.mark.parametrize(
    "nodes, outputs, expected",
    [
        ([q("x", "a"), dq("a", "y")], [], True),
        ([q("x", "a"), dq("a", "y")], ["a"], True),  # also a graph output
        ([q("x", "u"), node("Relu", ["u"], ["v"]), q("v", "a"), dq("a", "y")], [], True),
        ([q("x", "a"), dq("a", "y"), node("Relu", ["a"], ["r"])], [], False),
        ([q("x", "a"), dq("a", "y"), dq("a", "y2")], [], False),
        ([q("x", "a"), node("Identity", ["a"], ["b"]), dq("b", "y")], [], False),
        ([node("Relu", ["x"], ["a"]), dq("a", "y")], [], False),
        ([node("QuantizeLinear", ["x", "s", "z"], ["a", "extra"]), dq("a", "y")], [], False),
        ([], [], False),
        # A quantized output that feeds no node is skipped, not an error.
        ([q("x", "graph_out"), q("x", "a"), dq("a", "y")], ["graph_out"], True),
        ([q("x", "graph_out")], ["graph_out"], False),
    ],
)
def test_has_fake_quantization_pattern(nodes, outputs, expected, tmp_path):
    model = make_model(nodes, outputs=[float_info(o, [1]) for o in outputs])
    assert has_fake_quantization_pattern(model) is expected
    onnx.save(model, tmp_path / "m.onnx")
    assert has_fake_quantization_pattern(tmp_path / "m.onnx") is expected


def test_targets_of_unconsumed_tensor_still_raise():
    mapping = IOMapping(make_model([q("x", "graph_out")]))
    with pytest.raises(KeyError, match="graph_out"):
        mapping.get_tensor_targets("graph_out")


def test_node_subgraphs_gives_the_graphs_of_every_attribute_in_order_not_the_nested_ones():
    from onnx import AttributeProto, helper

    from morvane.utils.onnx import node_subgraphs

    def graph(name, nodes=()):
        return helper.make_graph(list(nodes), name, [], [])

    inner = helper.make_node("If", ["c"], [], then_branch=graph("deep"), else_branch=graph("deep2"))
    node = helper.make_node("If", ["c"], [], then_branch=graph("then", [inner]), else_branch=graph("else"))
    many = helper.make_attribute("bodies", [graph("b1"), graph("b2")])
    assert many.type == AttributeProto.GRAPHS
    # A set graph counts whatever the attribute's declared type.
    odd = AttributeProto(name="odd", type=AttributeProto.INT, i=1)
    odd.g.CopyFrom(graph("odd"))
    node.attribute.extend([helper.make_attribute("n", 3), many, odd])
    assert [g.name for g in node_subgraphs(node)] == ["else", "then", "b1", "b2", "odd"]  # make_node sorts by name
    assert list(node_subgraphs(helper.make_node("Relu", ["x"], ["y"]))) == []
