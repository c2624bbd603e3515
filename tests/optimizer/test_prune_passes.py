"""Dead-end node removal and empty Concat-input removal."""

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.model_zoo import value_info as vi
from morvane.optimizer.prune_passes import DeadConcatInputsModelOptimizer, DeadEndNodesModelOptimizer

F = TensorProto.FLOAT


def model_of(nodes, inputs, outputs, initializers=(), value_info=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers), value_info=list(value_info))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def node_outputs(model):
    return [node.output[0] for node in model.graph.node]


# --- dead-end nodes -------------------------------------------------------------------------


def test_dead_chains_and_branches_go_the_rest_stays_in_order():
    nodes = [
        helper.make_node("Relu", ["x"], ["a"]),
        helper.make_node("Neg", ["a"], ["dead1"]),  # dead chain of three behind a live node
        helper.make_node("Abs", ["dead1"], ["dead2"]),
        helper.make_node("Exp", ["dead2"], ["dead3"]),
        helper.make_node("Split", ["a"], ["s1", "s2"], axis=0),  # one output read: stays
        helper.make_node("Split", ["a"], ["u1", "u2"], axis=0),  # nothing read: goes
        helper.make_node("Sigmoid", ["s1"], ["y"]),
        helper.make_node("Tanh", ["a"], ["z"]),  # graph output nobody reads: stays
        helper.make_node("Identity", ["w"], ["unread"]),  # reads an initializer
    ]
    model = model_of(
        nodes, [vi("x", [4])], [vi("y", [2]), vi("z", [4])], [numpy_helper.from_array(np.ones(2, np.float32), "w")]
    )
    optimizer = DeadEndNodesModelOptimizer()
    assert optimizer(model, input_example={"x": 1}, option=2) is model
    assert node_outputs(model) == ["a", "s1", "y", "z"]
    assert [init.name for init in model.graph.initializer] == ["w"]  # initializers stay
    assert optimizer._remove_dead_nodes(model) == 0
    onnx.checker.check_model(model, full_check=True)


@pytest.mark.parametrize("nodes", [[], [helper.make_node("Relu", ["x"], ["y"])]])
def test_nothing_dead_is_one_pass_of_zero(nodes):
    model = model_of(nodes, [vi("x", [1])], [vi("y", [1])] if nodes else [])
    before = model.SerializeToString()
    assert DeadEndNodesModelOptimizer._remove_dead_nodes(model) == 0
    assert DeadEndNodesModelOptimizer()(model).SerializeToString() == before


def test_long_dead_chain_goes_in_one_pass():
    nodes = [helper.make_node("Relu", ["x"], ["y"])]
    previous = "x"
    for index in range(1000):
        nodes.append(helper.make_node("Neg", [previous], [f"d{index}"]))
        previous = f"d{index}"
    model = model_of(nodes, [vi("x", [1])], [vi("y", [1])])
    assert DeadEndNodesModelOptimizer._remove_dead_nodes(model) == 1000
    assert node_outputs(model) == ["y"]


def then_branch(node):
    return next(attribute.g for attribute in node.attribute if attribute.name == "then_branch")


def _if_node(then_nodes, then_outputs, cond="c", out="if_out"):
    branch = helper.make_graph(then_nodes, "then", [], then_outputs)
    other = helper.make_graph([helper.make_node("Identity", ["x"], ["e_out"])], "else", [], [vi("e_out", [1])])
    return helper.make_node("If", [cond], [out], then_branch=branch, else_branch=other)


def test_subgraphs_keep_outer_producers_and_lose_their_own_dead_nodes():
    then_nodes = [
        helper.make_node("Neg", ["outer"], ["t_out"]),  # reads a top-level tensor
        helper.make_node("Abs", ["outer"], ["t_dead"]),  # read by nothing: leaves its branch
    ]
    nodes = [
        helper.make_node("Cast", ["x"], ["c"], to=TensorProto.BOOL),
        helper.make_node("Relu", ["x"], ["outer"]),  # read only inside the branch
        _if_node(then_nodes, [vi("t_out", [1])]),
    ]
    model = model_of(nodes, [vi("x", [1])], [vi("if_out", [1])])
    DeadEndNodesModelOptimizer()(model)
    assert node_outputs(model) == ["c", "outer", "if_out"]
    branch = then_branch(model.graph.node[2])
    assert [node.output[0] for node in branch.node] == ["t_out"]
    onnx.checker.check_model(model)


def test_dead_node_with_a_subgraph_goes_with_what_its_branches_read():
    then_nodes = [helper.make_node("Neg", ["outer"], ["t_out"])]
    nodes = [
        helper.make_node("Cast", ["x"], ["c"], to=TensorProto.BOOL),
        helper.make_node("Relu", ["x"], ["outer"]),  # read only by the dead If's branch
        _if_node(then_nodes, [vi("t_out", [1])], out="unread"),
        helper.make_node("Identity", ["x"], ["y"]),
    ]
    model = model_of(nodes, [vi("x", [1])], [vi("y", [1])])
    assert DeadEndNodesModelOptimizer._remove_dead_nodes(model) == 3
    assert node_outputs(model) == ["y"]


def test_left_out_optional_outputs_neither_keep_nor_kill():
    nodes = [
        helper.make_node("Dropout", ["x"], ["unread", ""]),
        helper.make_node("Resize", ["x", "", "scales"], ["y"]),  # left-out input named ""
    ]
    model = model_of(
        nodes, [vi("x", [1, 1, 2, 2])], [vi("y", [1, 1, 4, 4])],
        [numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")],
    )
    DeadEndNodesModelOptimizer()(model)
    assert [node.op_type for node in model.graph.node] == ["Resize"]


# --- dead Concat inputs ---------------------------------------------------------------------


def _constant(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_value"))


def _concat_case(kind, shape, axis=0):
    """A Concat of x [2, 3] (graph input) and an input e of the given kind and shape."""
    nodes, initializers, value_info, inputs = [], [], [], [vi("x", [2, 3])]
    if kind == "constant":
        nodes.append(_constant("e", np.zeros(shape, np.float32)))
    elif kind == "initializer":
        initializers.append(numpy_helper.from_array(np.zeros(shape, np.float32), "e"))
    elif kind == "graph input":
        inputs.append(vi("e", shape))
    elif kind == "value_info":
        nodes.append(helper.make_node("Relu", ["x"], ["e"]))
        if shape is not None:
            value_info.append(vi("e", shape))
    nodes.append(helper.make_node("Concat", ["x", "e"], ["y"], axis=axis))
    return model_of(nodes, inputs, [vi("y", None)], initializers, value_info)


@pytest.mark.parametrize(
    "kind, shape, axis, removed",
    [
        ("constant", [0], 0, True),
        ("constant", [0, 3], 0, True),
        ("constant", [2, 0], 1, True),
        ("constant", [2, 0], 0, False),  # extent 2 along the axis: the output shape needs it
        ("constant", [1, 3], 0, False),
        ("initializer", [0, 3], 0, True),
        ("initializer", [0, 3], -2, True),
        ("initializer", [2, 0], 0, False),
        ("initializer", [1, 3], 0, False),
        ("graph input", [0, 3], 0, False),
        ("value_info", [0], 0, True),
        ("value_info", [0, 3], 0, True),
        ("value_info", [5], 0, False),
        ("value_info", ["n", 3], 0, False),
        ("value_info", None, 0, False),
    ],
)
def test_concat_input_removed_only_when_empty_along_the_axis(kind, shape, axis, removed):
    model = _concat_case(kind, shape, axis)
    producers = [node.op_type for node in model.graph.node if node.op_type != "Concat"]
    optimizer = DeadConcatInputsModelOptimizer()
    assert optimizer(model, input_example={"x": 0}, option=1) is model
    concat = model.graph.node[-1]
    assert list(concat.input) == (["x"] if removed else ["x", "e"])
    assert [node.op_type for node in model.graph.node if node.op_type != "Concat"] == producers


def test_concat_reads_the_value_info_of_the_input_itself():
    nodes = [
        helper.make_node("Split", ["x"], ["first", "second"], axis=0),
        helper.make_node("Concat", ["x", "second", "first"], ["y"], axis=0),
    ]
    model = model_of(nodes, [vi("x", [0, 3])], [vi("y", None)], value_info=[vi("first", [0, 3]), vi("second", [2, 3])])
    DeadConcatInputsModelOptimizer()(model)
    assert list(model.graph.node[1].input) == ["x", "second"]


def test_concat_keeps_its_last_input_and_drops_repeats():
    empty = numpy_helper.from_array(np.zeros((0, 3), np.float32), "e")
    nodes = [
        helper.make_node("Concat", ["e", "x", "e"], ["y"], axis=0),
        helper.make_node("Concat", ["e", "e"], ["z"], axis=0),
    ]
    model = model_of(nodes, [vi("x", [2, 3])], [vi("y", [2, 3]), vi("z", [0, 3])], [empty])
    DeadConcatInputsModelOptimizer()(model)
    assert [list(node.input) for node in model.graph.node] == [["x"], ["e"]]
    onnx.checker.check_model(model, full_check=True)
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    y, z = session.run(None, {"x": x})
    np.testing.assert_array_equal(y, x)
    assert z.shape == (0, 3)


def test_concat_errors_and_scope():
    model = model_of([helper.make_node("Concat", ["x", "ghost"], ["y"], axis=0)], [vi("x", [1])], [vi("y", [1])])
    with pytest.raises(KeyError, match='Cannot find node "ghost"'):
        DeadConcatInputsModelOptimizer()(model)

    # Concat nodes inside subgraphs are not visited.
    inner = helper.make_node("Concat", ["x", "e"], ["t_out"], axis=0)
    model = model_of(
        [helper.make_node("Cast", ["x"], ["c"], to=TensorProto.BOOL), _if_node([inner], [vi("t_out", [1])])],
        [vi("x", [1])], [vi("if_out", [1])],
        [numpy_helper.from_array(np.zeros(0, np.float32), "e")],
    )
    DeadConcatInputsModelOptimizer()(model)
    assert list(then_branch(model.graph.node[1]).node[0].input) == ["x", "e"]
