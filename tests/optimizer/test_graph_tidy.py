"""The general clean-up chain, its simplification under patched library
functions, and the ONNX Runtime steps it runs."""

import logging
import os
import sys
import threading
import types
from pathlib import Path

import numpy as np
import onnx
import onnx.checker
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.model_zoo import value_info as vi
from support.engine_doubles import run_onnxruntime as run
from morvane.optimizer import common, graph_tidy
from morvane.optimizer.graph_tidy import GeneralModelOptimizer
from morvane.utils.scratch_spaces import TempdirManager

F = TensorProto.FLOAT
BASIC = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
DISABLE_ALL = ort.GraphOptimizationLevel.ORT_DISABLE_ALL


def small_model(batch=2, ir_version=8, weights_in_inputs=True):
    """y = relu(x @ (w + w)) with a dead branch, an empty Concat input and an
    unread initializer; below IR 4 every initializer is a graph input too."""
    nodes = [
        helper.make_node("Add", ["w", "w"], ["w2"]),
        helper.make_node("MatMul", ["x", "w2"], ["xw"]),
        helper.make_node("Concat", ["xw", "empty"], ["cat"], axis=1),
        helper.make_node("Relu", ["cat"], ["y"]),
        helper.make_node("Neg", ["xw"], ["unread"]),
    ]
    initializers = [
        numpy_helper.from_array(np.arange(9, dtype=np.float32).reshape(3, 3) / 10, "w"),
        numpy_helper.from_array(np.zeros((batch if isinstance(batch, int) else 1, 0), np.float32), "empty"),
        numpy_helper.from_array(np.ones(4, np.float32), "unused"),
    ]
    inputs = [vi("x", [batch, 3])]
    if ir_version < 4:
        inputs += [helper.make_tensor_value_info(i.name, F, i.dims) for i in initializers]
    elif weights_in_inputs:
        inputs.append(vi("w", [3, 3]))
    graph = helper.make_graph(nodes, "small", inputs, [vi("y", [batch, 3])], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = ir_version
    return model


@pytest.fixture
def steps(monkeypatch):
    """Replaces the engine steps of the chain by recorders; returns the call log."""
    log = []

    def ort_optimize(model, opt_level, disabled_optimizers):
        log.append(("ort_optimize", opt_level, disabled_optimizers))
        return model

    def simplify(self, model, input_example=None):
        log.append(("simplify", dict(self._simplify_kwargs)))
        return model

    def infer(model):
        log.append(("infer",))
        return model

    def cleanup(model):
        log.append(("cleanup",))
        return model

    monkeypatch.setattr(graph_tidy, "ort_optimize", ort_optimize)
    monkeypatch.setattr(GeneralModelOptimizer, "_simplify", simplify)
    monkeypatch.setattr(graph_tidy, "infer_symbolic_shapes", infer)
    monkeypatch.setattr(graph_tidy, "ort_cleanup", cleanup)
    return log


@pytest.mark.parametrize(
    "ir_version, level, order",
    [
        (3, BASIC, ["simplify", "ort_optimize"]),
        (4, BASIC, ["ort_optimize", "simplify"]),
        (8, None, ["ort_optimize", "simplify"]),  # None counts as enabled
        (8, DISABLE_ALL, ["simplify"]),
        (3, DISABLE_ALL, ["simplify"]),
    ],
)
def test_ort_optimization_runs_once_before_or_after_simplifying(steps, ir_version, level, order):
    optimizer = GeneralModelOptimizer(ort_optimization_level=level, ort_disabled_optimizers=["ConstantFolding"])
    optimizer(small_model(ir_version=ir_version), backend_option=1)
    assert [entry[0] for entry in steps] == order + ["infer", "cleanup"]
    for entry in steps:
        if entry[0] == "ort_optimize":
            assert entry[1:] == (level, ["ConstantFolding"])


def test_default_settings_and_simplifier_options(steps):
    assert GeneralModelOptimizer.__init__.__defaults__ == (BASIC, None, None)
    caller_options = {"check_n": 3, "input_data": "never passed", "extra": True}
    optimizer = GeneralModelOptimizer(simplify_kwargs=caller_options)
    first, second = {"x": np.zeros((2, 3), np.float32)}, {"x": np.ones((2, 3), np.float32)}
    optimizer(small_model(), input_example=first)
    optimizer(small_model())
    optimizer(small_model(), input_example=second)
    options = [entry[1] for entry in steps if entry[0] == "simplify"]
    assert [o["input_data"] for o in options] == [first, None, second]
    assert options[0] == {
        "check_n": 3, "perform_optimization": False, "skip_fuse_bn": False, "input_shapes": None,
        "skipped_optimizers": None, "skip_shape_inference": False, "input_data": first,
        "dynamic_input_shape": False, "custom_lib": None, "extra": True,
    }
    assert caller_options["input_data"] == "never passed"


def test_dynamic_axes_need_an_example_before_anything_changes(steps):
    model = small_model(batch="N")
    before = model.SerializeToString()
    with pytest.raises(ValueError, match="input_example parameter is required for models with dynamic axis"):
        GeneralModelOptimizer()(model)
    assert model.SerializeToString() == before and steps == []
    GeneralModelOptimizer()(model, input_example={"x": np.zeros((1, 3), np.float32)})
    assert [entry[0] for entry in steps] == ["ort_optimize", "simplify", "infer", "cleanup"]


def test_failed_shape_inference_warns_once_and_the_chain_goes_on(steps, monkeypatch, caplog):
    def refuse(model):
        raise RuntimeError("Incomplete symbolic shape inference")

    monkeypatch.setattr(graph_tidy, "infer_symbolic_shapes", refuse)
    model = small_model()
    with caplog.at_level(logging.WARNING, logger="morvane.optimizer.graph_tidy"):
        result = GeneralModelOptimizer()(model)
    assert caplog.messages == [
        "Symbolic shape inference cannot be applied to graph 'small' "
        "(RuntimeError: Incomplete symbolic shape inference); GeneralModelOptimizer goes on with the shapes it has"
    ]
    # The Concat and dead-end passes ran on the model.
    assert [node.op_type for node in model.graph.node] == ["Add", "MatMul", "Concat", "Relu"]
    assert list(model.graph.node[2].input) == ["xw"]
    assert steps[-1] == ("cleanup",) and result is model


# --- the whole chain on the real engines ----------------------------------------------------------


@pytest.mark.parametrize("with_onnxsim", [True, False])
@pytest.mark.parametrize("ir_version", [3, 8])
def test_whole_chain_keeps_the_outputs(monkeypatch, with_onnxsim, ir_version):
    if with_onnxsim:
        pytest.importorskip("onnxsim")
    else:
        monkeypatch.setitem(sys.modules, "onnxsim", None)
    model = small_model(ir_version=ir_version)
    x = np.random.default_rng(0).standard_normal((2, 3)).astype(np.float32)
    expected = run(model, {"x": x})[0] if ir_version == 3 else None
    w = numpy_helper.to_array(model.graph.initializer[0])
    check_model = onnx.checker.check_model
    optimized = GeneralModelOptimizer()(model=model, input_example=None)
    assert onnx.checker.check_model is check_model
    onnx.checker.check_model(optimized, full_check=True)
    assert [value_info.name for value_info in optimized.graph.input] == ["x"]
    assert "unused" not in {init.name for init in optimized.graph.initializer}
    assert optimized.ir_version >= 4
    np.testing.assert_allclose(run(optimized, {"x": x})[0], np.maximum(x @ (w + w), 0), rtol=1e-6)
    if expected is not None:
        np.testing.assert_allclose(run(optimized, {"x": x})[0], expected, rtol=1e-6)


def sequence_model():
    """x [1, "seq", 8] -> y [1, "seq", 2]: the shape arithmetic of an exported
    attention block. The batch and feature sizes are fixed and fold to
    constants (a reshape target, a 1 / sqrt(8) scale); the sequence length
    reaches the Reshape and the Range from the input's shape at run time."""
    i64 = lambda name, values: numpy_helper.from_array(np.array(values, np.int64), name)  # noqa: E731
    initializers = [
        i64("zero", 0), i64("one", 1), i64("axes0", [0]), i64("last", [-1]), i64("end", [2**62]),
        i64("heads", [2, 4]), numpy_helper.from_array(np.array(1.0, np.float32), "unit"),
    ]
    nodes = [
        helper.make_node("Shape", ["x"], ["shape"]),
        helper.make_node("Gather", ["shape", "zero"], ["batch"]),
        helper.make_node("Unsqueeze", ["batch", "axes0"], ["batch1"]),
        helper.make_node("Gather", ["shape", "one"], ["seq"]),
        helper.make_node("Unsqueeze", ["seq", "axes0"], ["seq1"]),
        helper.make_node("Concat", ["batch1", "seq1", "heads"], ["target"], axis=0),
        helper.make_node("Reshape", ["x", "target"], ["split"]),
        helper.make_node("Slice", ["shape", "last", "end"], ["width"]),
        helper.make_node("Cast", ["width"], ["widthf"], to=F),
        helper.make_node("Sqrt", ["widthf"], ["root"]),
        helper.make_node("Div", ["unit", "root"], ["scale"]),
        helper.make_node("Mul", ["split", "scale"], ["scaled"]),
        helper.make_node("ReduceSum", ["scaled", "last"], ["summed"], keepdims=0),
        helper.make_node("Range", ["zero", "seq", "one"], ["positions"]),
        helper.make_node("Cast", ["positions"], ["positionsf"], to=F),
        helper.make_node("Unsqueeze", ["positionsf", "last"], ["column"]),
        helper.make_node("Add", ["summed", "column"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "sequence", [vi("x", [1, "seq", 8])], [vi("y", [1, "seq", 2])], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_chain_fitted_on_one_length_computes_the_same_on_every_length():
    # Run op by op, the optimized model must give bit for bit what ONNX
    # Runtime gives for the original: the folds are exact and no size is
    # taken from the example. Differences past that are rounding of the
    # engines' fused kernels, not of the chain.
    pytest.importorskip("onnxsim")
    model = sequence_model()
    rng = np.random.default_rng(0)
    example = {"x": rng.standard_normal((1, 5, 8)).astype(np.float32)}
    optimized = GeneralModelOptimizer()(model=sequence_model(), input_example=example)
    assert not {"Sqrt", "Slice", "Concat"} & {node.op_type for node in optimized.graph.node}  # folded
    (x_input,) = optimized.graph.input
    assert [dim.dim_param or dim.dim_value for dim in x_input.type.tensor_type.shape.dim] == [1, "seq", 8]
    as_stored = ort.SessionOptions()
    as_stored.graph_optimization_level = DISABLE_ALL
    stored = ort.InferenceSession(optimized.SerializeToString(), as_stored, providers=["CPUExecutionProvider"])
    for length in (5, 1, 12):
        x = rng.standard_normal((1, length, 8)).astype(np.float32)
        (want,) = run(model, {"x": x})
        np.testing.assert_allclose(want, x.reshape(1, length, 2, 4).sum(-1) / np.sqrt(8) + np.arange(length)[:, None], rtol=1e-6)
        np.testing.assert_array_equal(stored.run(None, {"x": x})[0], want)


# --- simplification under patched library functions ----------------------------------------------


@pytest.fixture
def fake_onnxsim(monkeypatch):
    """An onnxsim of the test's own: ``fake.behaviour(model, kwargs)`` gives simplify's result."""
    package = types.ModuleType("onnxsim")
    simplifier = types.ModuleType("onnxsim.onnx_simplifier")
    package.onnx_simplifier = simplifier
    package.calls = []

    def simplify(model, **kwargs):
        package.calls.append(kwargs)
        return package.behaviour(model, kwargs)

    package.simplify = simplify
    monkeypatch.setitem(sys.modules, "onnxsim", package)
    monkeypatch.setitem(sys.modules, "onnxsim.onnx_simplifier", simplifier)
    return package


def invalid_model():
    model = small_model()
    model.graph.node[0].op_type = "NoSuchOp"
    return model


def test_checker_accepts_everything_only_on_the_simplifying_thread(fake_onnxsim):
    seen = {}

    def behaviour(model, kwargs):
        seen["here"] = onnx.checker.check_model(invalid_model(), full_check=True)
        seen["bytes"] = onnx.checker.check_model(b"not a model")

        def elsewhere():
            try:
                onnx.checker.check_model(invalid_model())
                seen["other thread"] = "accepted"
            except onnx.checker.ValidationError:
                seen["other thread"] = "refused"

        thread = threading.Thread(target=elsewhere)
        thread.start()
        thread.join()
        return onnx.ModelProto(), True

    fake_onnxsim.behaviour = behaviour
    check_model = onnx.checker.check_model
    GeneralModelOptimizer()._simplify(model=small_model())
    assert seen == {"here": True, "bytes": True, "other thread": "refused"}
    assert onnx.checker.check_model is check_model
    assert fake_onnxsim.calls[0]["check_n"] == 0


@pytest.mark.parametrize("error", [OSError("simplifier crashed"), ImportError("lazy import inside simplify")])
def test_failing_simplifier_puts_everything_back(fake_onnxsim, error):
    def forward(model, input_data, input_shapes, outputs, custom_lib):
        return "forwarded"

    fake_onnxsim.onnx_simplifier.forward = forward
    created = []

    def behaviour(model, kwargs):
        created.append(TempdirManager().tempdir().name)
        raise error

    fake_onnxsim.behaviour = behaviour
    check_model = onnx.checker.check_model
    with pytest.raises(type(error), match=str(error)):
        GeneralModelOptimizer()._simplify(model=small_model())
    assert onnx.checker.check_model is check_model
    assert fake_onnxsim.onnx_simplifier.forward is forward
    assert not os.path.exists(created[0])
    with pytest.raises(onnx.checker.ValidationError):
        onnx.checker.check_model(invalid_model())


def test_failed_check_is_no_success(fake_onnxsim, caplog):
    model, other = small_model(), small_model(batch=4)
    fake_onnxsim.behaviour = lambda m, kwargs: (other, False)
    with caplog.at_level(logging.WARNING, logger="morvane.optimizer.graph_tidy"):
        assert GeneralModelOptimizer()._simplify(model=model) is model
    assert len(caplog.messages) == 1 and "check" in caplog.messages[0]
    with pytest.raises(RuntimeError, match="Cannot infer shape"):
        GeneralModelOptimizer()._simplify(model=model, input_example={"x": np.zeros((2, 3), np.float32)})
    fake_onnxsim.behaviour = lambda m, kwargs: (other, True)
    assert GeneralModelOptimizer()._simplify(model=model, input_example={"x": 0}) is other


def test_forward_step_gets_a_stub_of_the_serialized_model(fake_onnxsim):
    received = []

    def forward(model, input_data, input_shapes, outputs, custom_lib):
        received.append((model, input_data, input_shapes, outputs, custom_lib))
        return "forwarded"

    simplifier = fake_onnxsim.onnx_simplifier
    simplifier.forward = forward
    real = small_model()

    def behaviour(model, kwargs):
        result = simplifier.forward(real, {"x": 1}, None, ["y"], None)
        return (model, result == "forwarded")

    fake_onnxsim.behaviour = behaviour
    GeneralModelOptimizer()._simplify(model=real)
    stub, *rest = received[0]
    assert rest == [{"x": 1}, None, ["y"], None]
    assert stub.SerializeToString() == real.SerializeToString()
    assert stub.graph.input is real.graph.input or stub.graph.input == real.graph.input
    assert list(stub.graph.initializer) == list(real.graph.initializer)
    assert simplifier.forward is forward
    # Outside a simplification the replacement is gone and forward sees the model itself.
    simplifier.forward(real, None, None, [], None)
    assert received[-1][0] is real


def test_large_model_spills_into_directories_of_this_call_only(fake_onnxsim, monkeypatch):
    other_callers_dir = TempdirManager().tempdir()
    spilled = []

    def forward(model, input_data, input_shapes, outputs, custom_lib):
        path = model.SerializeToString()
        spilled.append(path)
        assert os.path.isfile(path)
        return "forwarded"

    fake_onnxsim.onnx_simplifier.forward = forward
    original_serialize = onnx.ModelProto.SerializeToString

    def too_large(model):
        from google.protobuf.message import EncodeError

        # The first serialization fails; the copy written with external data serializes.
        monkeypatch.setattr(onnx.ModelProto, "SerializeToString", original_serialize)
        raise EncodeError("Message larger than 2GiB")

    def behaviour(model, kwargs):
        monkeypatch.setattr(onnx.ModelProto, "SerializeToString", too_large)
        try:
            fake_onnxsim.onnx_simplifier.forward(model, None, None, [], None)
        finally:
            monkeypatch.setattr(onnx.ModelProto, "SerializeToString", original_serialize)
        return model, True

    fake_onnxsim.behaviour = behaviour
    try:
        GeneralModelOptimizer()._simplify(model=small_model())
        assert Path(spilled[0]).name == "exported_model.onnx"
        assert not os.path.exists(spilled[0])
        assert os.path.isdir(other_callers_dir.name)
    finally:
        other_callers_dir.cleanup()


def test_without_onnxsim_the_model_comes_back_untouched(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "onnxsim", None)
    model = small_model()
    check_model = onnx.checker.check_model
    with caplog.at_level(logging.WARNING):
        assert GeneralModelOptimizer()._simplify(model=model) is model
    assert onnx.checker.check_model is check_model and caplog.messages == []


def test_real_onnxsim_folds_constants_and_restores_the_checker():
    pytest.importorskip("onnxsim")
    import onnxsim.onnx_simplifier

    model = small_model(ir_version=8, weights_in_inputs=False)
    forward = getattr(onnxsim.onnx_simplifier, "forward", None)
    check_model = onnx.checker.check_model
    simplified = GeneralModelOptimizer()._simplify(model=model)
    assert "Add" not in [node.op_type for node in simplified.graph.node]  # w + w folded
    assert onnx.checker.check_model is check_model
    assert getattr(onnxsim.onnx_simplifier, "forward", None) is forward


def range_model(limit_kind, ir_version=None):
    """y = x + [0, 1, 2, 3, 4] with the bound of the Range computed by a node:
    "scalar" as the operator requires, "vector" a one-element vector as a
    faulty fold leaves it, which ONNX's checks pass and ONNX Runtime's
    constant folding refuses. Below IR 4 the initializers are graph inputs too."""
    limit = np.array([5], np.int64) if limit_kind == "vector" else np.array(5, np.int64)
    initializers = [
        numpy_helper.from_array(np.array(0, np.int64), "start"),
        numpy_helper.from_array(limit, "limit_in"),
        numpy_helper.from_array(np.zeros_like(limit), "zero"),
        numpy_helper.from_array(np.array(1, np.int64), "delta"),
    ]
    nodes = [
        helper.make_node("Add", ["limit_in", "zero"], ["limit"]),
        helper.make_node("Range", ["start", "limit", "delta"], ["r"]),
        helper.make_node("Cast", ["r"], ["rf"], to=F),
        helper.make_node("Add", ["x", "rf"], ["y"]),
    ]
    inputs = [vi("x", [5])]
    if ir_version is not None and ir_version < 4:
        inputs += [helper.make_tensor_value_info(i.name, TensorProto.INT64, i.dims) for i in initializers]
    graph = helper.make_graph(nodes, f"range_{limit_kind}", inputs, [vi("y", [5])], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    if ir_version is not None:
        model.ir_version = ir_version
    return model


def loads_in_ort(model, level=None):
    options = ort.SessionOptions()
    if level is not None:
        options.graph_optimization_level = level
    try:
        ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
    except Exception:
        return False
    return True


def test_range_fixture_passes_the_checks_but_not_onnxruntime():
    model = range_model("vector")
    onnx.checker.check_model(model, full_check=True)
    onnx.shape_inference.infer_shapes(model, check_type=True, strict_mode=True, data_prop=True)
    assert loads_in_ort(model, DISABLE_ALL) and not loads_in_ort(model)
    assert loads_in_ort(range_model("scalar"))


@pytest.mark.parametrize(
    "before, simplified, kept",
    [
        ("scalar", "scalar", "simplified"),
        ("scalar", "vector", "before"),  # ONNX Runtime loads the model only as it was
        ("vector", "vector", "simplified"),  # nothing to lose
    ],
)
def test_simplification_is_kept_only_where_onnxruntime_still_loads_the_model(
    fake_onnxsim, caplog, before, simplified, kept
):
    model, result = range_model(before), range_model(simplified)
    fake_onnxsim.behaviour = lambda m, kwargs: (result, True)
    with caplog.at_level(logging.WARNING, logger="morvane.optimizer.graph_tidy"):
        returned = GeneralModelOptimizer()._simplify(model=model, input_example={"x": np.zeros(5, np.float32)})
    assert returned is (result if kept == "simplified" else model)
    if kept == "before":
        assert len(caplog.messages) == 1
        assert "'range_scalar'" in caplog.messages[0]
        assert "Input to 'Range' op should be scalars" in caplog.messages[0]
    else:
        assert caplog.messages == []


def test_whole_chain_result_loads_when_the_simplifier_breaks_the_model(fake_onnxsim, caplog):
    fake_onnxsim.behaviour = lambda m, kwargs: (range_model("vector"), True)
    with caplog.at_level(logging.WARNING, logger="morvane.optimizer.graph_tidy"):
        optimized = GeneralModelOptimizer()(range_model("scalar"))
    assert len(caplog.messages) == 1
    x = np.arange(5, dtype=np.float32)
    np.testing.assert_array_equal(run(optimized, {"x": x})[0], x + np.arange(5))


@pytest.fixture
def sessions(monkeypatch):
    """Records every ONNX Runtime session made from here on."""
    made = []
    session_class = ort.InferenceSession

    def recorded(*args, **kwargs):
        made.append(args)
        return session_class(*args, **kwargs)

    monkeypatch.setattr(ort, "InferenceSession", recorded)
    return made


@pytest.mark.parametrize("ir_version", [3, 8])
@pytest.mark.parametrize(
    "before, simplified, outcome",
    [
        ("scalar", "scalar", "simplified"),
        ("scalar", "vector", "before"),
        ("vector", "vector", "refused"),
    ],
)
def test_chain_loads_the_simplified_model_once_and_keeps_it_only_where_onnxruntime_does(
    fake_onnxsim, sessions, caplog, ir_version, before, simplified, outcome
):
    # Below IR 4 the chain's own optimization of the simplified model is its
    # load check; from IR 4 on, ONNX Runtime has optimized the model before
    # simplifying, and one session of its own loads the simplified model.
    marked = range_model(simplified, ir_version)
    marked.graph.name = "simplified"
    fake_onnxsim.behaviour = lambda m, kwargs: (marked, True)
    model = range_model(before, ir_version)
    with caplog.at_level(logging.WARNING, logger="morvane.optimizer.graph_tidy"):
        if outcome == "refused":
            with pytest.raises(Exception, match="Input to 'Range' op should be scalars") as refusal:
                GeneralModelOptimizer()(model)
            if ir_version < 4:  # refused after simplifying, with the model before simplifying
                assert "range_vector' as it was before simplifying too" in "".join(refusal.value.__notes__)
            return
        optimized = GeneralModelOptimizer()(model)
    loads = len(sessions)
    x = np.arange(5, dtype=np.float32)
    np.testing.assert_array_equal(run(optimized, {"x": x})[0], x + np.arange(5))
    if outcome == "simplified":
        assert optimized.graph.name == "simplified" and caplog.messages == []
        assert loads == (1 if ir_version < 4 else 2)
    else:
        assert optimized.graph.name == "range_scalar"
        (message,) = caplog.messages
        assert message.startswith("The simplification of graph 'range_scalar' is not kept, ONNX Runtime cannot load")
        assert "Input to 'Range' op should be scalars" in message


def constants_as_nodes(model):
    """``model`` with Constant nodes in place of its initializers."""
    constants = [helper.make_node("Constant", [], [tensor.name], value=tensor) for tensor in model.graph.initializer]
    names = {tensor.name for tensor in model.graph.initializer}
    kept_inputs = [value_info for value_info in model.graph.input if value_info.name not in names]
    nodes = constants + list(model.graph.node)
    del model.graph.initializer[:], model.graph.input[:], model.graph.node[:]
    model.graph.input.extend(kept_inputs)
    model.graph.node.extend(nodes)
    return model


@pytest.mark.parametrize(
    "settings",
    [{"ort_optimization_level": DISABLE_ALL}, {"ort_disabled_optimizers": ["ConstantFolding"]}],
    ids=["no optimization", "no constant folding"],
)
def test_chain_checks_the_simplified_model_itself_where_its_optimization_would_not_refuse_it(
    fake_onnxsim, caplog, settings
):
    # Below IR 4, weights are graph inputs, which sessions do not fold: the
    # Range's bound is folded from Constant nodes here.
    model, simplified = (constants_as_nodes(range_model(kind, ir_version=3)) for kind in ("scalar", "vector"))
    fake_onnxsim.behaviour = lambda m, kwargs: (simplified, True)
    with caplog.at_level(logging.WARNING, logger="morvane.optimizer.graph_tidy"):
        optimized = GeneralModelOptimizer(**settings)(model)
    assert len(caplog.messages) == 1 and "Input to 'Range' op should be scalars" in caplog.messages[0]
    x = np.arange(5, dtype=np.float32)
    np.testing.assert_array_equal(run(optimized, {"x": x})[0], x + np.arange(5))


def reduced_range_model(keepdims):
    """y = x + [0, 1, 2, 3, 4], the Range's bound the maximum of a 2 KiB
    weight: with ``keepdims`` a one-element vector, which constant folding
    refuses, else a scalar."""
    bound = np.zeros(256, np.int64)
    bound[7] = 5
    initializers = [
        numpy_helper.from_array(bound, "bound"),
        numpy_helper.from_array(np.array(0, np.int64), "start"),
        numpy_helper.from_array(np.array(1, np.int64), "delta"),
    ]
    nodes = [
        helper.make_node("ReduceMax", ["bound"], ["limit"], keepdims=keepdims),
        helper.make_node("Range", ["start", "limit", "delta"], ["r"]),
        helper.make_node("Cast", ["r"], ["rf"], to=F),
        helper.make_node("Add", ["x", "rf"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "reduced_range", [vi("x", [5])], [vi("y", [5])], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def expand_model():
    """x expanded to rank 130: shape inference reads the data of a 1 KiB tensor."""
    shape = numpy_helper.from_array(np.ones(130, np.int64), "shape")
    graph = helper.make_graph(
        [helper.make_node("Expand", ["x", "shape"], ["y"])], "expand", [vi("x", [1])], [vi("y", None)], [shape]
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def typed_weights_model():
    """Weights of every tensor type that ONNX Runtime takes as an array, 2 KiB
    and more each, and a bfloat16 and a string one, each cast to float."""
    import ml_dtypes

    initializers = [
        numpy_helper.from_array(np.ones(2048, helper.tensor_dtype_to_np_dtype(data_type)), f"w{data_type}")
        for data_type in sorted(graph_tidy._ARRAY_TYPES)
    ]
    initializers.append(numpy_helper.from_array(np.ones(2048, ml_dtypes.bfloat16), "bfloat16"))
    initializers.append(numpy_helper.from_array(np.array([b"1.5"] * 2048, dtype=object), "string"))
    nodes = [helper.make_node("Cast", [i.name], [f"{i.name}_f"], to=F) for i in initializers]
    graph = helper.make_graph(nodes, "typed", [], [vi(f"{i.name}_f", [2048]) for i in initializers], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize(
    "make, error, session_count",
    [
        (lambda: reduced_range_model(keepdims=1), "Input to 'Range' op should be scalars", 2),
        (lambda: reduced_range_model(keepdims=0), None, 1),  # folded over the weight handed over in memory
        (expand_model, None, 2),  # refused without the shape's data: the model as it is loads
        (typed_weights_model, None, 1),
    ],
    ids=["refused fold of a weight", "fold of a weight", "shape data of a large tensor", "every weight type"],
)
def test_load_check_judges_as_a_session_of_the_whole_model(sessions, make, error, session_count):
    model = make()
    before = model.SerializeToString()
    found = graph_tidy._ort_load_error(model)
    if error is None:
        assert found is None
    else:
        assert error in found
    assert len(sessions) == session_count
    assert model.SerializeToString() == before
    assert loads_in_ort(model, BASIC) == (error is None)


def test_load_check_hands_over_only_the_weights_that_sessions_take_as_arrays():
    model = typed_weights_model()
    model.graph.initializer.append(numpy_helper.from_array(np.ones(255, np.float32), "small"))
    skeleton, weights = graph_tidy._weights_apart(model)
    assert sorted(weights) == sorted(f"w{data_type}" for data_type in graph_tidy._ARRAY_TYPES)
    inline = [tensor.name for tensor in skeleton.graph.initializer if tensor.data_location != TensorProto.EXTERNAL]
    assert inline == ["bfloat16", "string", "small"]
    assert [node.name for node in skeleton.graph.node] == [node.name for node in model.graph.node]
    assert skeleton.opset_import == model.opset_import and skeleton.ir_version == model.ir_version


# --- ONNX Runtime steps ---------------------------------------------------------------------------


def test_ort_optimize_levels_and_disabled_optimizers():
    model = small_model(ir_version=8, weights_in_inputs=False)
    before = model.SerializeToString()
    folded = common.ort_optimize(model=model, opt_level=BASIC, disabled_optimizers=None)
    assert "Add" not in [node.op_type for node in folded.graph.node]
    kept = common.ort_optimize(model=model, opt_level=BASIC, disabled_optimizers=["ConstantFolding"])
    assert "Add" in [node.op_type for node in kept.graph.node]
    default = common.ort_optimize(model=model, opt_level=None, disabled_optimizers=None)
    assert "Add" not in [node.op_type for node in default.graph.node]  # the session's default level
    assert model.SerializeToString() == before


def test_ort_optimize_lifts_old_models_whose_weights_are_inputs():
    model = small_model(ir_version=3)
    x = np.ones((2, 3), np.float32)
    expected = run(model, {"x": x})
    optimized = common.ort_optimize(model=model, opt_level=BASIC)
    assert model.ir_version == 3 and len(model.graph.input) == 4
    assert optimized.ir_version == 4 and [value_info.name for value_info in optimized.graph.input] == ["x"]
    onnx.checker.check_model(optimized)
    np.testing.assert_allclose(run(optimized, {"x": x})[0], expected[0])


def test_ort_cleanup_drops_unread_initializers_only():
    model = small_model(ir_version=3)
    cond = numpy_helper.from_array(np.array(True), "cond")
    branch = helper.make_graph([helper.make_node("Identity", ["in_branch"], ["b_out"])], "b", [], [vi("b_out", [1])])
    model.graph.node.append(
        helper.make_node("If", ["cond"], ["if_out"], then_branch=branch, else_branch=branch)
    )
    model.graph.initializer.extend([cond, numpy_helper.from_array(np.ones(1, np.float32), "in_branch")])
    model.graph.input.append(vi("data", [4]))  # a data input nothing reads: stays
    assert common.ort_cleanup(model) is model
    assert [init.name for init in model.graph.initializer] == ["w", "empty", "cond", "in_branch"]
    assert [value_info.name for value_info in model.graph.input] == ["x", "w", "empty", "data"]
    # Initializers a pass added outside the inputs of an IR 3 model need IR 4.
    assert model.ir_version == 4
    onnx.checker.check_model(model)


def test_shape_inference_failure_leaves_no_file(tmp_path, monkeypatch):
    graph = helper.make_graph(
        [helper.make_node("Foo", ["x"], ["y"], domain="custom.ops"), helper.make_node("Relu", ["y"], ["z"])],
        "custom",
        [vi("x", [1])],
        [vi("z", None)],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("custom.ops", 1)])
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="Incomplete symbolic shape inference"):
        common.infer_symbolic_shapes(model)
    old = helper.make_model(helper.make_graph([], "old", [], []), opset_imports=[helper.make_opsetid("", 6)])
    with pytest.raises(RuntimeError, match="opset 7"):
        common.infer_symbolic_shapes(old)
    assert list(tmp_path.iterdir()) == []
    inferred = common.infer_symbolic_shapes(small_model(ir_version=8))
    assert "xw" in {value_info.name for value_info in inferred.graph.value_info}


def test_overlapping_simplifications_each_see_their_own_example_and_restore_the_checker(fake_onnxsim):
    barrier = threading.Barrier(2, timeout=10)
    seen = {}

    def behaviour(model, kwargs):
        barrier.wait()  # both threads are inside a simplification now
        accepted = onnx.checker.check_model(invalid_model())
        barrier.wait()
        seen[threading.current_thread().name] = (kwargs["input_data"], accepted)
        return model, True

    fake_onnxsim.behaviour = behaviour
    optimizer = GeneralModelOptimizer()
    check_model = onnx.checker.check_model
    threads = [
        threading.Thread(target=optimizer, name=name, kwargs={"model": small_model(), "input_example": {"x": name}})
        for name in ("first", "second")
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {"first": ({"x": "first"}, True), "second": ({"x": "second"}, True)}
    assert onnx.checker.check_model is check_model
    with pytest.raises(onnx.checker.ValidationError):
        onnx.checker.check_model(invalid_model())


def test_ort_optimize_of_a_model_past_the_serialization_limit(monkeypatch):
    from google.protobuf.message import EncodeError

    original_serialize = onnx.ModelProto.SerializeToString
    failed = []

    def too_large(model):
        # Only the first serialization, the caller's model, is too large.
        monkeypatch.setattr(onnx.ModelProto, "SerializeToString", original_serialize)
        failed.append(True)
        raise EncodeError("Message larger than 2GiB")

    model = small_model(ir_version=8, weights_in_inputs=False)
    registry = dict(TempdirManager()._tempdir_registry)
    monkeypatch.setattr(onnx.ModelProto, "SerializeToString", too_large)
    optimized = common.ort_optimize(model=model, opt_level=BASIC)
    assert failed and "Add" not in [node.op_type for node in optimized.graph.node]
    x = np.ones((2, 3), np.float32)
    w = numpy_helper.to_array(model.graph.initializer[0])
    np.testing.assert_allclose(run(optimized, {"x": x})[0], np.maximum(x @ (w + w), 0), rtol=1e-6)
    assert TempdirManager()._tempdir_registry == registry  # its working directory is gone
