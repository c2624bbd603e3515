import re

import numpy as np
import onnx
import onnxruntime as ort
import openvino as ov
import pytest
import torch
from onnx import TensorProto, helper

from model_zoo import mlp_model
from morvane.backend.openvino import OpenvinoBackend
from morvane.utils.common import TensorInfo


@pytest.fixture
def model():
    return mlp_model()


@pytest.fixture
def feed():
    rng = np.random.default_rng(1)
    return {
        "x": rng.standard_normal((3, 16)).astype(np.float32),
        "s": rng.standard_normal((1, 8)).astype(np.float32),
    }


@pytest.fixture
def cache_dir(tmp_path):
    path = tmp_path / "cache"
    path.mkdir()
    return path


def _ort_outputs(model, feed):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, feed)


def _listing(directory):
    return sorted(p.name for p in directory.iterdir())


def _logs(directory):
    return sorted(directory.glob("mo_*.log"))


@pytest.fixture
def failing_conversion(monkeypatch):
    def fail(*args, **kwargs):
        raise RuntimeError("converter exploded")

    monkeypatch.setattr(ov, "convert_model", fail)


@pytest.mark.parametrize("as_path", [False, True], ids=["proto", "path"])
def test_conversion_writes_ir_and_matches_onnxruntime(model, feed, cache_dir, tmp_path, as_path):
    source = model
    if as_path:
        source = tmp_path / "source.onnx"
        onnx.save(model, str(source))

    backend = OpenvinoBackend(source, cache_dir)

    names = _listing(cache_dir)
    assert {"model.onnx", "model.xml", "model.bin"} <= set(names)
    assert len(_logs(cache_dir)) == 1
    assert not [n for n in names if n.startswith(".convert-")]
    assert re.fullmatch(r"mo_\d{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2}_\d{6}\.log", _logs(cache_dir)[0].name)

    result = backend(feed)
    assert isinstance(result, list) and len(result) == 2
    for got, want in zip(result, _ort_outputs(model, feed)):
        assert isinstance(got, np.ndarray)
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_cache_hit_skips_conversion(model, feed, cache_dir, monkeypatch):
    first = OpenvinoBackend(model, cache_dir)
    expected = first(feed)
    before = _listing(cache_dir)

    monkeypatch.setattr(ov, "convert_model", lambda *a, **k: pytest.fail("converted again"))
    second = OpenvinoBackend(model, cache_dir)

    assert _listing(cache_dir) == before  # no new log, no rewritten model.onnx
    for got, want in zip(second(feed), expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("left_over", ["model.xml", "model.bin"])
def test_incomplete_ir_is_converted_again(model, feed, cache_dir, left_over):
    (cache_dir / left_over).write_text("stale")

    backend = OpenvinoBackend(model, cache_dir)

    assert (cache_dir / "model.xml").read_text() != "stale"
    assert (cache_dir / "model.bin").read_bytes() != b"stale"
    np.testing.assert_allclose(backend(feed)[0], _ort_outputs(model, feed)[0], rtol=1e-5, atol=1e-5)


def _assert_failed_conversion(cache_dir, excinfo, *expected_in_log):
    logs = _logs(cache_dir)
    assert len(logs) == 1
    assert str(excinfo.value) == (
        f"Cannot convert model to OpenVINO format. See log file ({logs[0].resolve()})."
    )
    text = logs[0].read_text()
    assert "Traceback" in text
    for fragment in expected_in_log:
        assert fragment in text
    names = _listing(cache_dir)
    assert "model.xml" not in names and "model.bin" not in names
    assert not [n for n in names if n.startswith(".convert-")]


def test_failed_conversion_logs_the_error(model, cache_dir, failing_conversion):
    with pytest.raises(RuntimeError) as excinfo:
        OpenvinoBackend(model, cache_dir)
    _assert_failed_conversion(cache_dir, excinfo, "converter exploded")
    assert (cache_dir / "model.onnx").exists()


def test_failure_after_ir_written_leaves_no_ir(model, feed, cache_dir, monkeypatch):
    real_save = ov.save_model

    def save_then_fail(ov_model, path, **kwargs):
        real_save(ov_model, path, **kwargs)
        raise RuntimeError("disk full after writing")

    monkeypatch.setattr(ov, "save_model", save_then_fail)
    with pytest.raises(RuntimeError) as excinfo:
        OpenvinoBackend(model, cache_dir)
    _assert_failed_conversion(cache_dir, excinfo, "disk full after writing")

    # The next construction converts for real instead of trusting half-made files.
    monkeypatch.undo()
    backend = OpenvinoBackend(model, cache_dir)
    np.testing.assert_allclose(backend(feed)[1], _ort_outputs(model, feed)[1], rtol=1e-5, atol=1e-5)


def test_model_over_protobuf_limit_is_saved_with_external_data(cache_dir, monkeypatch):
    model = mlp_model(hidden=32)  # W: 2 KiB, above the saver's inline threshold
    feed = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 32), 0.5, np.float32)}
    weights_before = model.graph.initializer[0].raw_data
    (cache_dir / "model.data").write_bytes(b"old bytes of an earlier conversion")
    monkeypatch.setattr(onnx.checker, "MAXIMUM_PROTOBUF", 100)

    backend = OpenvinoBackend(model, cache_dir)

    saved = onnx.load(str(cache_dir / "model.onnx"), load_external_data=False)
    assert saved.graph.initializer[0].external_data[0].value == "model.data"
    assert (cache_dir / "model.data").stat().st_size == len(weights_before)  # not appended to
    assert model.graph.initializer[0].raw_data == weights_before  # caller's model untouched
    for got, want in zip(backend(feed), _ort_outputs(model, feed)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


@pytest.fixture
def compile_calls(monkeypatch):
    calls = []
    real = ov.Core.compile_model

    def spy(self, *args, **kwargs):
        calls.append(kwargs)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(ov.Core, "compile_model", spy)
    return calls


@pytest.mark.parametrize(
    "threads, config",
    [
        (None, {"EXECUTION_MODE_HINT": "ACCURACY"}),
        (3, {"EXECUTION_MODE_HINT": "ACCURACY", "INFERENCE_NUM_THREADS": "3"}),
        (0, {"EXECUTION_MODE_HINT": "ACCURACY", "INFERENCE_NUM_THREADS": "0"}),
    ],
)
def test_thread_limit_reaches_compilation(model, cache_dir, compile_calls, threads, config):
    backend = OpenvinoBackend(model, cache_dir, cpu_threads_num=threads)

    assert compile_calls[-1]["config"] == config
    assert compile_calls[-1]["device_name"] == "CPU"
    if threads:
        assert backend._compiled_model.get_property("INFERENCE_NUM_THREADS") == threads


def test_device_name_none_is_handed_on(model, cache_dir, compile_calls):
    OpenvinoBackend(model, cache_dir, device_name=None)
    assert compile_calls[-1]["device_name"] is None


class _Text(str):
    pass


@pytest.mark.parametrize("device_name", [0, b"CPU", _Text("CPU")], ids=["int", "bytes", "str-subclass"])
def test_device_name_type_is_checked_first(model, cache_dir, device_name):
    with pytest.raises(TypeError, match="device_name"):
        OpenvinoBackend(model, cache_dir, device_name=device_name, unknown=1)
    assert _listing(cache_dir) == []


def test_unknown_kwargs_are_refused(model, cache_dir):
    with pytest.raises(ValueError, match=re.escape("Got unknown kwargs: {'inter_op_num_threads': 2}")):
        OpenvinoBackend(model, cache_dir, inter_op_num_threads=2)
    assert _listing(cache_dir) == []


def test_description_reports_dynamic_dims_as_minus_one(model, cache_dir):
    backend = OpenvinoBackend(model, cache_dir)

    assert backend.get_inputs() == [TensorInfo(name="x", shape=(-1, 16)), TensorInfo(name="s", shape=(1, 8))]
    assert backend.get_outputs() == [TensorInfo(name="y", shape=(-1, 8)), TensorInfo(name="z", shape=(-1, 8))]
    assert backend.get_outputs() is not backend.get_outputs()


@pytest.mark.parametrize("reuse_ir", [False, True], ids=["converted", "cached IR"])
def test_ports_are_named_as_in_the_onnx_graph(cache_dir, reuse_ir):
    # Across an Identity OpenVINO gives the input port both names, "z" and "a";
    # its any_name is "a", a name the caller never saw.
    graph = helper.make_graph(
        [helper.make_node("Identity", ["z"], ["a"]), helper.make_node("Neg", ["a"], ["n"])],
        "identity",
        [helper.make_tensor_value_info("z", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("n", TensorProto.FLOAT, [2])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    if reuse_ir:
        OpenvinoBackend(model, cache_dir)
    backend = OpenvinoBackend(model, cache_dir)

    assert [info.name for info in backend.get_inputs()] == ["z"]
    assert [info.name for info in backend.get_outputs()] == ["n"]
    np.testing.assert_array_equal(backend({"z": np.array([1, -2], np.float32)})[0], [-1, 2])


@pytest.mark.parametrize(
    "wrap, kind",
    [
        (lambda a: a, np.ndarray),
        (torch.from_numpy, torch.Tensor),
        (ort.OrtValue.ortvalue_from_numpy, ort.OrtValue),
    ],
    ids=["numpy", "torch", "ortvalue"],
)
def test_outputs_come_back_as_the_input_kind(model, feed, cache_dir, wrap, kind):
    backend = OpenvinoBackend(model, cache_dir)
    expected = _ort_outputs(model, feed)

    # By name, as a sequence in model order, and with supplied outputs (ignored).
    for inputs in ({k: wrap(v) for k, v in feed.items()}, [wrap(feed["x"]), wrap(feed["s"])]):
        result = backend.run(inputs, outputs=[np.empty(1), np.empty(1)])
        assert len(result) == 2
        for got, want in zip(result, expected):
            assert isinstance(got, kind)
            host = got.numpy() if kind is not np.ndarray else got
            np.testing.assert_allclose(host, want, rtol=1e-5, atol=1e-5)
    if kind is ort.OrtValue:
        assert all(v.device_name().lower() == "cpu" for v in result)
    if kind is torch.Tensor:
        assert all(v.device.type == "cpu" for v in result)


def test_torch_input_with_grad_is_detached(model, feed, cache_dir):
    backend = OpenvinoBackend(model, cache_dir)
    x = torch.from_numpy(feed["x"]).requires_grad_()
    result = backend({"x": x, "s": torch.from_numpy(feed["s"])})
    np.testing.assert_allclose(result[0].numpy(), _ort_outputs(model, feed)[0], rtol=1e-5, atol=1e-5)


def test_run_errors(model, feed, cache_dir):
    backend = OpenvinoBackend(model, cache_dir)

    with pytest.raises(NotImplementedError, match="Data converter for <class 'float'> is not implemented"):
        backend({"x": 1.0, "s": feed["s"]})
    # Extra keywords go to the compiled model's call, which refuses this one.
    with pytest.raises(TypeError, match="no_such_option"):
        backend(feed, no_such_option=True)
    # ...and accepts its own.
    np.testing.assert_array_equal(backend(feed, share_outputs=False)[0], backend(feed)[0])
