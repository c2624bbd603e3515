"""examples/factory_demo.py: the inputs it makes, the rows of backend types that
fail, the hub file it is asked for, make's way of naming that file, the random
operators it finds, its differences, medians and log lines."""

import importlib.util
import os
import subprocess
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from support import REPO_ROOT

_ROOT = REPO_ROOT
_DEMO = _ROOT / "examples" / "factory_demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("factory_demo", _DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _table(name, rows, columns=4):
    return numpy_helper.from_array(np.zeros((rows, columns), np.float32), name)


def _model(nodes, inputs, initializers):
    graph = helper.make_graph(nodes, "embeddings", inputs, [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)],
                              initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def _ids(name="ids", shape=(1, "seq"), elem_type=TensorProto.INT64):
    return helper.make_tensor_value_info(name, elem_type, list(shape))


@pytest.mark.parametrize("nodes, initializers, rows", [
    # Through a Cast, as exported text encoders do.
    ([helper.make_node("Cast", ["ids"], ["ids32"], to=TensorProto.INT32),
      helper.make_node("Gather", ["emb", "ids32"], ["out"])], [_table("emb", 178)], {"ids": 178}),
    # An index along axis 1 counts that axis.
    ([helper.make_node("Unsqueeze", ["ids", "zero"], ["u"]), helper.make_node("Gather", ["emb", "u"], ["out"], axis=1)],
     [_table("emb", 4, columns=30), numpy_helper.from_array(np.array([0], np.int64), "zero")], {"ids": 30}),
    # Two tables read by the same ids: the smaller bounds them.
    ([helper.make_node("Gather", ["big", "ids"], ["a"]), helper.make_node("Gather", ["small", "ids"], ["b"]),
      helper.make_node("Add", ["a", "b"], ["out"])], [_table("big", 500), _table("small", 40)], {"ids": 40}),
    # Ids that reach a table only after arithmetic: no bound.
    ([helper.make_node("Add", ["ids", "ids"], ["twice"]), helper.make_node("Gather", ["emb", "twice"], ["out"])],
     [_table("emb", 10)], {}),
])
def test_embedding_rows_follow_the_input_to_its_table(demo, nodes, initializers, rows):
    assert demo.embedding_rows(_model(nodes, [_ids()], initializers)) == rows


def test_example_feed_is_one_the_model_takes(demo, tmp_path):
    """A text-encoder-like model with a small vocabulary: random ids up to 1000 fail it."""
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids32"], to=TensorProto.INT32),
        helper.make_node("Gather", ["word_embeddings", "ids32"], ["words"]),  # [1, seq, 4]
        helper.make_node("Cast", ["attention_mask"], ["mask"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask", "last"], ["mask3"]),
        helper.make_node("Mul", ["words", "mask3"], ["masked"]),
        # lengths index a Slice, which takes any value: small ones suffice.
        helper.make_node("Slice", ["masked", "zero", "input_lengths", "one"], ["out"]),
    ]
    initializers = [
        _table("word_embeddings", 178),
        numpy_helper.from_array(np.array([2], np.int64), "last"),
        numpy_helper.from_array(np.array([0], np.int64), "zero"),
        numpy_helper.from_array(np.array([1], np.int64), "one"),
    ]
    inputs = [_ids("input_ids"), _ids("attention_mask"), _ids("input_lengths", shape=["batch"])]
    path = tmp_path / "model.onnx"
    onnx.save(_model(nodes, inputs, initializers), str(path))

    feed = demo.example_feed(path)
    assert feed["input_ids"].shape == (1, 16) and feed["input_ids"].dtype == np.int64
    assert 0 <= feed["input_ids"].min() and feed["input_ids"].max() < 178
    assert feed["attention_mask"].tolist() == [[1] * 16]
    assert feed["input_lengths"].shape == (1,) and 1 <= feed["input_lengths"][0] <= 3
    ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, feed)


def test_a_failing_backend_type_is_a_row_with_its_error(demo, tmp_path, capsys):
    onnx.save(demo.small_cnn(), str(tmp_path / "cnn.onnx"))
    failed = demo.table_row("TENSORRT", tmp_path / "cnn.onnx", tmp_path)
    assert failed["backend"] == "TENSORRT"
    assert failed["error"].startswith("KeyError: 'No builder found for BackendType.TENSORRT' | TENSORRT cannot be built here")
    assert "No module named 'tensorrt'" in failed["error"]

    built = {"backend": "ORT_CPU (OrtCpuBackend)", "miss": 0.5, "hit": 0.1, "call": 2e-5, "raw": 1e-5, "ratio": 2.0,
             "difference": 0.0}
    demo.print_table([built, failed, built])
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 5 and lines[0].startswith("backend type")
    assert lines[2].split()[:3] == ["ORT_CPU", "(OrtCpuBackend)", "500.0"] and lines[4] == lines[2]
    assert lines[3].split()[:3] == ["TENSORRT", "failed:", "KeyError:"]


def test_demo_runs_to_its_table_on_the_small_cnn():
    done = subprocess.run([sys.executable, str(_DEMO)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "MODEL": "", "HUB_FILE": ""})
    assert done.returncode == 0, done.stderr
    table = done.stdout.splitlines()[-3:]
    assert [line.split()[0] for line in table] == ["ORT_CPU", "OPENVINO", "AUTO_CPU"]
    assert all("failed:" not in line for line in table)


def test_a_file_the_hub_repository_lacks_is_named_with_the_files_it_has(demo, tmp_path):
    huggingface_hub = pytest.importorskip("huggingface_hub")
    try:
        huggingface_hub.HfApi().list_repo_files("rhasspy/piper-voices")
    except (OSError, huggingface_hub.errors.HfHubHTTPError) as error:
        pytest.skip(f"the hub cannot be reached: {error}")
    with pytest.raises(SystemExit) as raised:
        demo.resolve_model("rhasspy/piper-voices", "onnx/model.onnx", tmp_path)
    message = str(raised.value.code)
    assert message.startswith("The hub repository 'rhasspy/piper-voices' has no file 'onnx/model.onnx'.")
    assert "en/en_US/john/medium/en_US-john-medium.onnx" in message and "HUB_FILE=" in message


def test_make_demo_hands_on_the_model_and_the_hub_file():
    done = subprocess.run(["make", "-n", "-C", str(_ROOT), "demo", "MODEL=some/repo", "HUB_FILE=dir/voice.onnx"],
                          capture_output=True, text=True, check=True)
    (line,) = [line for line in done.stdout.splitlines() if "factory_demo.py" in line]
    assert line.endswith('examples/factory_demo.py --model "some/repo" --hub-file "dir/voice.onnx"')


def _graph(nodes, name="g"):
    return helper.make_graph(nodes, name, [], [])


def _node(op_type, domain=""):
    return helper.make_node(op_type, [], ["out"], domain=domain)


def _holding(model_nodes, functions=()):
    model = helper.make_model(_graph(model_nodes), opset_imports=[helper.make_opsetid("", 17)])
    model.functions.extend(functions)
    return model


_TRUE = numpy_helper.from_array(np.array(True), "training")


@pytest.mark.parametrize("model, found", [
    (_holding([_node("Relu"), _node("RandomNormalLike"), _node("RandomNormal"), _node("RandomNormalLike")]),
     ["RandomNormal", "RandomNormalLike"]),
    # In a branch of an If.
    (_holding([helper.make_node("If", ["c"], ["out"], then_branch=_graph([_node("RandomUniform")]),
                                else_branch=_graph([_node("Relu")]))]), ["RandomUniform"]),
    # In an If inside a Loop body.
    (_holding([helper.make_node("Loop", ["n", "c"], ["out"], body=_graph([helper.make_node(
        "If", ["c"], ["out"], then_branch=_graph([_node("Bernoulli")]), else_branch=_graph([_node("Relu")]))]))]),
     ["Bernoulli"]),
    # In a function the graph calls.
    (_holding([_node("Noisy", "local")], [helper.make_function(
        "local", "Noisy", [], ["out"], [_node("Multinomial"), _node("RandomUniformLike")],
        [helper.make_opsetid("", 17)])]), ["Multinomial", "RandomUniformLike"]),
    # Dropout, even in training mode, and an operator of another domain that shares a name, are not.
    (_holding([helper.make_node("Dropout", ["x", "ratio", "training"], ["out"]), _node("RandomNormal", "custom")]),
     []),
])
def test_random_operators_are_found_wherever_the_model_holds_them(demo, model, found):
    assert demo.random_operators(model) == found


@pytest.mark.parametrize("ours, reference, expected", [
    # Large outputs: what counts is the difference against their scale.
    ([np.array([1e6 + 1.0, -2e6 - 0.5])], [np.array([1e6, -2e6])], (5e-7, False)),
    # Each output against its own scale; the largest of them.
    ([np.array([1.001]), np.array([1e3 + 1e-3])], [np.array([1.0]), np.array([1e3])], (1e-3, False)),
    # A reference of zeros has no scale: the absolute difference, said so.
    ([np.array([0.0, 2e-7])], [np.zeros(2)], (2e-7, True)),
    ([np.array([2e-7]), np.array([1.5])], [np.zeros(1), np.array([1.0])], (0.5, False)),
    # Integer outputs compare as numbers; an empty output has nothing to compare.
    ([np.array([3, 5], np.int64), np.zeros((0, 4), np.float32)],
     [np.array([3, 4], np.int64), np.zeros((0, 4), np.float32)], (0.25, False)),
])
def test_output_difference_is_relative_to_the_outputs_scale(demo, ours, reference, expected):
    value, absolute = demo.output_difference(ours, reference)
    assert value == pytest.approx(expected[0], rel=1e-6) and absolute is expected[1]


def test_output_difference_shows_a_nan_and_refuses_outputs_that_do_not_match(demo):
    value, _ = demo.output_difference([np.array([np.nan]), np.array([2.0])], [np.array([1.0]), np.array([1.0])])
    assert np.isnan(value)
    with pytest.raises(ValueError, match=r"output 0 has the shape \(1, 2\), ONNX Runtime's \(2,\)"):
        demo.output_difference([np.zeros((1, 2))], [np.zeros(2)])
    with pytest.raises(ValueError):
        demo.output_difference([np.zeros(2)], [np.zeros(2), np.zeros(2)])


def _runs(times, measured=False):
    runs = [{"backend": "ORT_CPU (OrtCpuBackend)", "create": seconds} for seconds in times]
    if measured:
        runs[0].update(call=2e-5, raw=1e-5, ratio=2.0, difference=0.0, absolute=False)
    return runs


@pytest.mark.parametrize("misses, hits, miss, hit", [
    # A new process's first hit pays what later ones do not: one slow run moves no median.
    ([0.020, 0.030, 0.015, 0.016, 0.017], [0.040, 0.007, 0.008, 0.006, 0.009], 0.017, 0.008),
    ([0.5, 0.1], [0.03, 0.01], 0.3, 0.02),
    ([0.2], [0.01], 0.2, 0.01),
])
def test_a_row_reports_the_medians_of_its_runs(demo, misses, hits, miss, hit):
    row = demo.summary_row(_runs(misses), _runs(hits, measured=True))
    assert row == {"backend": "ORT_CPU (OrtCpuBackend)", "miss": pytest.approx(miss), "hit": pytest.approx(hit),
                   "call": 2e-5, "raw": 1e-5, "ratio": 2.0, "difference": 0.0, "absolute": False}


def test_a_model_with_random_operators_is_not_compared_and_each_absence_is_told_once(demo, tmp_path, capsys):
    nodes = [helper.make_node("RandomNormalLike", ["x"], ["noise"], seed=1.0),
             helper.make_node("Add", ["x", "noise"], ["out"])]
    graph = helper.make_graph(nodes, "noisy", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 8])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    onnx.save(model, str(tmp_path / "noisy.onnx"))

    shown = set()
    rows = [demo.table_row(backend_type, tmp_path / "noisy.onnx", tmp_path, runs=1, shown=shown)
            for backend_type in ("ORT_CPU", "AUTO_CPU")]
    demo.print_table(rows)
    captured = capsys.readouterr()
    header, _, *table = captured.out.splitlines()
    column = header.index("max |ours - ORT| / max |ORT|")
    assert [line[column:] for line in table] == ["not comparable (random operators: RandomNormalLike)"] * 2

    logged = [line.split("] ", 1)[1] for line in captured.err.splitlines()]
    # Every process tells of the same engines absent here, each miss and hit
    # of AUTO_CPU of the same provider it skips.
    assert len(logged) == len(set(logged))
    assert any("cannot be used here" in line for line in logged)
    assert sum("OrtOpenvinoBackendBuilder could not build a backend" in line for line in logged) == 1


def test_large_outputs_show_a_small_difference_from_openvino(demo, tmp_path):
    pytest.importorskip("openvino")
    model = demo.small_cnn()
    model.graph.initializer.append(numpy_helper.from_array(np.array(1e6, np.float32), "million"))
    model.graph.node.append(helper.make_node("Mul", ["logits", "million"], ["scaled"]))
    model.graph.output[0].name = "scaled"
    onnx.save(model, str(tmp_path / "scaled.onnx"))

    row = demo.table_row("OPENVINO", tmp_path / "scaled.onnx", tmp_path, runs=1)
    # Its absolute difference is of the order of 1.
    assert row["backend"] == "OPENVINO (OpenvinoBackend)" and row["absolute"] is False
    assert row["difference"] < 1e-4
