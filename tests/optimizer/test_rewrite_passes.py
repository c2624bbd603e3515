"""The NMS score-threshold rewrite, FP16 range clipping and graph-input clean-up."""

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.model_zoo import value_info as vi
from morvane.optimizer.feed_pass import InputModelOptimizer
from morvane.optimizer.half_float_pass import FP16ModelOptimizer
from morvane.optimizer.suppress_pass import TensorrtNmsOptimizer

F = TensorProto.FLOAT


def nms_model(thresholds, extra_nodes=(), initializers=(), inputs=()):
    """One NonMaxSuppression node per entry of ``thresholds`` (its inputs from position 2 on)."""
    nodes = list(extra_nodes)
    outputs = []
    for index, tail in enumerate(thresholds):
        nodes.append(helper.make_node("NonMaxSuppression", ["boxes", "scores", *tail], [f"sel{index}"]))
        outputs.append(helper.make_tensor_value_info(f"sel{index}", TensorProto.INT64, [None, 3]))
    graph = helper.make_graph(
        nodes,
        "nms",
        [vi("boxes", [1, 4, 4]), vi("scores", [1, 1, 4]), *inputs],
        outputs,
        [
            numpy_helper.from_array(np.array([3], np.int64), "max"),
            numpy_helper.from_array(np.array([0.5], np.float32), "iou"),
            *initializers,
        ],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def scalar(name, value, dtype=np.float32, shape=(1,)):
    return numpy_helper.from_array(np.full(shape, value, dtype), name)


def nms_inputs(model):
    return [list(node.input) for node in model.graph.node if node.op_type == "NonMaxSuppression"]


@pytest.mark.parametrize(
    "threshold, rewritten",
    [
        (scalar("t", 0.0), False),
        (scalar("t", 0, np.int64, ()), False),
        (scalar("t", -0.0), False),
        (scalar("t", 0.05), True),
        (scalar("t", np.nan), True),
        (scalar("t", 0.0, shape=(2,)), True),  # not a single value
    ],
)
def test_nms_threshold_initializer(threshold, rewritten):
    model = nms_model([["max", "iou", "t"]], initializers=[threshold])
    assert TensorrtNmsOptimizer()(model, input_example={"boxes": 1}, option=2) is model
    names = [init.name for init in model.graph.initializer]
    if rewritten:
        assert nms_inputs(model) == [["boxes", "scores", "max", "iou", "score_threshold_0"]]
        assert names == ["max", "iou", "t", "score_threshold_0"]
        added = model.graph.initializer[-1]
        assert added.data_type == F and list(added.dims) == [1]
        assert numpy_helper.to_array(added).tolist() == [0.0]
    else:
        assert nms_inputs(model) == [["boxes", "scores", "max", "iou", "t"]]
        assert names == ["max", "iou", "t"]


def test_nms_rewrites_every_node_with_its_own_fresh_name():
    constant = helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.array([0.0], np.float32)))
    taken = helper.make_node("Identity", ["iou"], ["score_threshold_0"])
    model = nms_model(
        [
            ["max", "iou", "t", "extra"],  # sixth input keeps its place
            ["max", "iou", "t"],
            ["max", "iou", ""],  # left-out threshold
            ["max", "iou", "c"],  # a Constant node's zero is not an initializer
            ["max", "iou"],  # no threshold given: unchanged
        ],
        extra_nodes=[constant, taken],
        initializers=[scalar("t", 0.3)],
        inputs=[vi("extra", [1])],
    )
    # A case-variant op type is not touched.
    model.graph.node.append(helper.make_node("nonmaxsuppression", ["boxes", "scores", "max", "iou", "t"], ["other"]))
    TensorrtNmsOptimizer()(model)
    assert nms_inputs(model) == [
        ["boxes", "scores", "max", "iou", "score_threshold_1", "extra"],
        ["boxes", "scores", "max", "iou", "score_threshold_2"],
        ["boxes", "scores", "max", "iou", "score_threshold_3"],
        ["boxes", "scores", "max", "iou", "score_threshold_4"],
        ["boxes", "scores", "max", "iou"],
    ]
    assert list(model.graph.node[-1].input)[-1] == "t"
    assert [init.name for init in model.graph.initializer][-4:] == [f"score_threshold_{n}" for n in range(1, 5)]
    assert "t" in {init.name for init in model.graph.initializer}
    before = model.SerializeToString()
    assert TensorrtNmsOptimizer()(model).SerializeToString() == before  # a second pass changes nothing


def test_nms_zero_test_refuses_non_text_names():
    model = nms_model([])
    assert TensorrtNmsOptimizer._is_zero_initializer(model, None) is False
    with pytest.raises(TypeError):
        TensorrtNmsOptimizer._is_zero_initializer(model, 4)


def fp16_model(initializers):
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(np.array([1e5], np.float32)))],
        "fp16",
        [],
        [vi("c", [1])],
        initializers,
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_fp16_clips_float_and_double_initializers_and_keeps_their_types():
    inits = [
        numpy_helper.from_array(np.array([1e5, -1e5, 3.5], np.float32), "f"),
        numpy_helper.from_array(np.array([[np.inf, -np.inf], [np.nan, 1.0]], np.float64), "d"),
        numpy_helper.from_array(np.array([1e5], np.float32), "twice"),  # shared name: the later one is clipped
        numpy_helper.from_array(np.array([2e5], np.float32), "twice"),
        numpy_helper.from_array(np.array([1.5], np.float16), "h"),
        numpy_helper.from_array(np.array([10**6], np.int64), "i"),
    ]
    model = fp16_model(inits)
    assert FP16ModelOptimizer()(model, input_example={"x": 1}, option=3) is model
    arrays = [numpy_helper.to_array(init) for init in model.graph.initializer]
    assert [init.name for init in model.graph.initializer] == ["f", "d", "twice", "twice", "h", "i"]
    assert arrays[0].dtype == np.float32 and arrays[0].tolist() == [65504, -65504, 3.5]
    assert arrays[1].dtype == np.float64 and arrays[1].shape == (2, 2)
    assert arrays[1][0].tolist() == [65504, -65504] and np.isnan(arrays[1][1, 0]) and arrays[1][1, 1] == 1.0
    assert arrays[2].tolist() == [1e5] and arrays[3].tolist() == [65504]
    assert arrays[4].dtype == np.float16 and arrays[5].tolist() == [10**6]
    constant = model.graph.node[0].attribute[0].t
    assert numpy_helper.to_array(constant).tolist() == [1e5]


def test_fp16_without_float_initializers_changes_nothing():
    model = fp16_model([numpy_helper.from_array(np.array([7], np.int32), "i")])
    before = model.SerializeToString()
    assert FP16ModelOptimizer()(model).SerializeToString() == before


def input_model(ir_version, weight_in_inputs=True):
    weight = numpy_helper.from_array(np.ones((2, 2), np.float32), "w")
    inputs = [vi("x", [1, 2])] + ([vi("w", [2, 2])] if weight_in_inputs else [])
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "io", inputs, [vi("y", [1, 2])], [weight])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 9)])
    model.ir_version = ir_version
    return model


@pytest.mark.parametrize(
    "ir_version, weight_in_inputs, kept",
    [(3, True, ["x", "w"]), (4, True, ["x"]), (9, True, ["x"]), (9, False, ["x"])],
)
def test_input_optimizer_takes_initializers_out_of_the_inputs(ir_version, weight_in_inputs, kept):
    model = input_model(ir_version, weight_in_inputs)
    assert InputModelOptimizer()(model, input_example={"x": 0}, option=1) is model
    assert [value_info.name for value_info in model.graph.input] == kept
    assert [init.name for init in model.graph.initializer] == ["w"]
