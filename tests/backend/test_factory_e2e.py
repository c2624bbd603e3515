"""End to end on a real model from the hub: all-MiniLM-L6-v2 through
``BackendFactory().create`` on ORT_CPU, OPENVINO and AUTO_CPU, with the real
graph optimizers, against plain ONNX Runtime."""

import logging
import warnings

import numpy as np
import onnxruntime as ort
import pytest

from support import REPO_ROOT
from morvane.type import BackendType
from morvane.utils.cache_root import cache_root

_REPO, _FILE = "Xenova/all-MiniLM-L6-v2", "onnx/model.onnx"


@pytest.fixture(scope="module")
def minilm():
    hub = pytest.importorskip("huggingface_hub")
    try:
        path = hub.hf_hub_download(repo_id=_REPO, filename=_FILE)
    except Exception as error:  # offline, or the hub refuses
        pytest.skip(f"model hub unreachable for {_REPO}: {type(error).__name__}: {error}")
    rng = np.random.default_rng(0)
    feed = {
        "input_ids": rng.integers(0, 30000, (2, 12)).astype(np.int64),
        "attention_mask": np.ones((2, 12), np.int64),
        "token_type_ids": np.zeros((2, 12), np.int64),
    }
    expected = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, feed)
    return path, feed, expected


def create_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "morvane.backend.engine_assembly"
            and " backend: optimized model cache " in r.getMessage()]


@pytest.mark.parametrize(
    "backend_type, changed_option",
    [
        (BackendType.ORT_CPU, {"intra_op_num_threads": 2}),
        (BackendType.OPENVINO, {"cpu_threads_num": 2}),
        (BackendType.AUTO_CPU, {"intra_op_num_threads": 2}),
    ],
    ids=["ORT_CPU", "OPENVINO", "AUTO_CPU"],
)
def test_minilm_through_the_factory(minilm, caplog, backend_type, changed_option):
    from morvane.backend import BackendFactory

    path, feed, expected = minilm
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")

    backend = BackendFactory().create(model=path, backend_type=backend_type, input_example=feed)
    outputs = backend(feed)
    assert len(outputs) == len(expected)
    for got, want in zip(outputs, expected):
        if type(backend).__name__ == "OrtCpuBackend":
            np.testing.assert_array_equal(got, want)
        else:
            np.testing.assert_allclose(got, want, atol=1e-4, rtol=0)

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # a damaged or rebuilt entry would warn
        again = BackendFactory().create(model=path, backend_type=backend_type, input_example=feed)
    for got, want in zip(again(feed), outputs):
        np.testing.assert_array_equal(got, want)

    BackendFactory().create(model=path, backend_type=backend_type, input_example=feed, **changed_option)
    lines = create_lines(caplog)
    assert [(" cache miss " in line, " cache hit " in line) for line in lines] == [
        (True, False), (False, True), (True, False)], lines


def _readme_snippets() -> list[str]:
    usage = (REPO_ROOT / "README.md").read_text(encoding="utf-8").split("## Usage", 1)[1].split("\n## ", 1)[0]
    return [block.split("```", 1)[0] for block in usage.split("```python\n")[1:]]


def _image_model_file(path):
    """"model.onnx" as the README's snippets take it: one input "input" of [1, 3, 224, 224]."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    weights = numpy_helper.from_array(np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["input", "w"], ["c"]), helper.make_node("Relu", ["c"], ["output"])],
        "image",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 4, 222, 222])],
        [weights],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    onnx.save(model, str(path))


@pytest.mark.parametrize("topic", ["OrtCpuBackend", "OpenvinoBackend", "TensorrtBackend", "calibrate"])
def test_readme_snippets_of_the_backends_run_as_written(tmp_path, monkeypatch, topic):
    (snippet,) = [code for code in _readme_snippets() if f"import {topic}" in code]
    if topic == "TensorrtBackend":
        pytest.importorskip("tensorrt")  # its own snippet, so the others run without TensorRT
    assert "tensorrt" not in snippet or topic == "TensorrtBackend"
    monkeypatch.chdir(tmp_path)
    _image_model_file(tmp_path / "model.onnx")
    exec(compile(snippet, "README.md", "exec"), {})


def test_readme_usage_example_runs_as_written(minilm, capsys):
    readme = (REPO_ROOT / "README.md").read_text(encoding="utf-8")
    usage = readme.split("## Usage", 1)[1]
    code = usage.split("```python\n", 1)[1].split("```", 1)[0]
    assert "BackendFactory().create(" in code
    exec(compile(code, "README.md", "exec"), {})
    assert capsys.readouterr().out.strip().startswith("(1, 4, 384)")


@pytest.mark.parametrize("backend_type", [BackendType.ORT_CPU, BackendType.OPENVINO, BackendType.AUTO_CPU])
def test_engine_follows_external_weights_of_any_encoding(tmp_path, backend_type):
    # A model file whose keys are written with needless continuation bytes:
    # valid protobuf, read by onnx and ONNX Runtime alike.
    import onnx

    from support.model_zoo import mlp_model, overlong_encoding
    from morvane.backend import BackendFactory

    def save(scale, directory):
        # The same layout for every scale: only the data file differs.
        model = mlp_model(batch=2)
        for tensor in model.graph.initializer:
            tensor.raw_data = (np.frombuffer(tensor.raw_data, np.float32) * scale).tobytes()
        directory.mkdir()
        onnx.save_model(model, directory / "m.onnx", save_as_external_data=True, location="w.bin", size_threshold=0)
        return onnx.load(directory / "m.onnx", load_external_data=False)

    (tmp_path / "m.onnx").write_bytes(overlong_encoding(save(1.0, tmp_path / "first"), keys=1))
    feed = {"x": np.ones((2, 16), np.float32), "s": np.ones((1, 8), np.float32)}
    for scale in (1.0, -3.0):
        save(scale, tmp_path / f"weights{scale}")
        (tmp_path / "w.bin").write_bytes((tmp_path / f"weights{scale}" / "w.bin").read_bytes())
        expected = ort.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"]).run(None, feed)
        backend = BackendFactory().create(model=str(tmp_path / "m.onnx"), backend_type=backend_type, input_example=feed)
        for got, want in zip(backend(feed), expected):
            np.testing.assert_allclose(got, want, atol=1e-4, rtol=0)


_KOKORO = "onnx-community/Kokoro-82M-v1.0-ONNX"


@pytest.fixture(scope="module")
def kokoro():
    hub = pytest.importorskip("huggingface_hub")
    try:
        path = hub.hf_hub_download(repo_id=_KOKORO, filename="onnx/model.onnx")
    except Exception as error:  # offline, or the hub refuses
        pytest.skip(f"model hub unreachable for {_KOKORO}: {type(error).__name__}: {error}")
    rng = np.random.default_rng(0)
    tokens = np.concatenate([[0], rng.integers(1, 178, 14), [0]]).astype(np.int64)
    return path, {
        "input_ids": tokens[None],
        "style": (rng.standard_normal((1, 256)) * 0.1).astype(np.float32),
        "speed": np.ones(1, np.float32),
    }


@pytest.mark.slow
def test_kokoro_on_openvino_runs_what_openvino_itself_reads(kokoro):
    # openvino.convert_model gives this model a broadcast that fails on every
    # call; the backend keeps the model of OpenVINO's ONNX reader instead.
    import json

    import openvino as ov

    from morvane.backend import BackendFactory

    path, feed = kokoro
    backend = BackendFactory().create(model=path, backend_type=BackendType.OPENVINO, input_example=feed)
    (audio,) = backend(feed)
    (reference,) = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, feed)
    assert audio.shape == reference.shape and np.isfinite(audio).all()

    (cache_dir,) = cache_root().glob("OPENVINO-*")
    assert json.loads((cache_dir / "openvino.record").read_text())["extra"]["frontend"] == "read_model"
    # The same numbers as OpenVINO's own reading of the stored model.
    own = ov.Core().compile_model(str(cache_dir / "model.onnx"), "CPU", {"EXECUTION_MODE_HINT": "ACCURACY"})
    np.testing.assert_allclose(audio, own(feed)[0], rtol=1e-5, atol=1e-6)


@pytest.mark.slow
def test_kokoro_openvino_chain_keeps_what_the_model_computes_on_every_length(kokoro):
    # With random styles this model moves its waveform by more than its own
    # amplitude when the style moves by one ulp, so the engines' fused kernels
    # disagree with each other by as much. Run op by op, the optimized model
    # gives bit for bit what ONNX Runtime gives for the original, also on a
    # length other than the example's.
    import onnx

    from morvane.optimizer import OptimizerFactory

    path, feed = kokoro
    optimized = OptimizerFactory().create(BackendType.OPENVINO, None)(model=onnx.load(path), input_example=feed)
    op_by_op = ort.SessionOptions()
    op_by_op.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    stored = ort.InferenceSession(optimized.SerializeToString(), op_by_op, providers=["CPUExecutionProvider"])
    basic = ort.SessionOptions()
    basic.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
    original = ort.InferenceSession(path, basic, providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(1)
    longer = dict(feed, input_ids=np.concatenate([[0], rng.integers(1, 178, 40), [0]]).astype(np.int64)[None])
    for inputs in (feed, longer):
        (want,) = original.run(None, inputs)
        np.testing.assert_array_equal(stored.run(None, inputs)[0], want)
