import io
import json
import os
import re
import shutil
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import openvino as ov
import pytest
import torch
from google.protobuf.message import EncodeError
from onnx import TensorProto, helper, numpy_helper

from support.files import PathLike, listing
from support import engine_doubles as doubles
from support.engine_doubles import run_onnxruntime as _ort_outputs
from support.model_zoo import EMPTY_CONSTANT_OUTPUTS, empty_constants_model, mlp_model
from support.odd_paths import ODD_PATHS, odd_path
from support.threads import run_in_threads
from morvane import _core
from morvane.backend.openvino import OpenvinoBackend, _ModelSource
from morvane.utils.common import TensorInfo

# What a successful build leaves in the cache directory, and nothing else.
_ENTRY_FILES = [".openvino.lock", "model.bin", "model.xml", "openvino.record"]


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


def _assert_matches(outputs, expected):
    assert len(outputs) == len(expected)
    for got, want in zip(outputs, expected):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def _logs(directory):
    return sorted(directory.glob("mo_*.log"))


@pytest.fixture
def conversions(monkeypatch):
    """Counts the converter's runs."""
    calls = []
    real = ov.convert_model

    def spy(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(ov, "convert_model", spy)
    return calls


@pytest.fixture
def failing_conversion(monkeypatch):
    def fail(*args, **kwargs):
        raise RuntimeError("converter exploded")

    monkeypatch.setattr(ov, "convert_model", fail)


@pytest.mark.parametrize(
    "form, dir_form",
    [("proto", Path), ("Path", str), ("str", PathLike), ("path-like", Path), ("bytes", str), ("symlink", str)],
    ids=["proto", "Path", "str", "path-like", "bytes", "symlink"],
)
def test_build_leaves_only_the_ir_and_its_record(model, feed, tmp_path, form, dir_form, conversions):
    source_path = tmp_path / "source.onnx"
    onnx.save(model, str(source_path))
    (tmp_path / "link.onnx").symlink_to(source_path)
    source = {
        "proto": model,
        "Path": source_path,
        "str": str(source_path),
        "path-like": PathLike(source_path),
        "bytes": model.SerializeToString(),
        "symlink": str(tmp_path / "link.onnx"),
    }[form]
    cache_dir = tmp_path / "missing" / "cache"  # created with its parents

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a first build is no stale entry
        backend = OpenvinoBackend(source, dir_form(cache_dir))

    assert len(conversions) == 1
    # No ONNX copy, no log, no work directory: the IR, its record and the lock.
    assert listing(cache_dir) == _ENTRY_FILES
    result = backend(feed)
    assert isinstance(result, list) and all(isinstance(v, np.ndarray) for v in result)
    _assert_matches(result, _ort_outputs(model, feed))


@pytest.mark.parametrize("form", [str, PathLike], ids=["str", "path-like"])
@pytest.mark.parametrize("kind, error, text", ODD_PATHS)
def test_what_is_no_model_file_is_refused_before_conversion(tmp_path, cache_dir, conversions, kind, error, text, form):
    with odd_path(kind, tmp_path) as path:
        with pytest.raises(error) as caught:
            OpenvinoBackend(form(path), cache_dir)
    assert text in str(caught.value) and path in str(caught.value)
    # Nothing converted, no converter log written.
    assert conversions == [] and listing(cache_dir) == []


@pytest.mark.parametrize("as_path", [False, True], ids=["proto", "path"])
def test_cache_hit_converts_nothing_and_parses_no_onnx(model, feed, cache_dir, tmp_path, monkeypatch, as_path):
    source = model
    if as_path:
        source = tmp_path / "source.onnx"
        onnx.save(model, str(source))
    expected = OpenvinoBackend(source, cache_dir)(feed)
    before = {p.name: p.stat().st_mtime_ns for p in cache_dir.iterdir()}

    monkeypatch.setattr(ov, "convert_model", lambda *a, **k: pytest.fail("converted again"))
    monkeypatch.setattr(onnx, "load", lambda *a, **k: pytest.fail("parsed the ONNX model"))
    monkeypatch.setattr(onnx, "load_model", lambda *a, **k: pytest.fail("parsed the ONNX model"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        second = OpenvinoBackend(source, cache_dir)

    assert {p.name: p.stat().st_mtime_ns for p in cache_dir.iterdir()} == before
    assert [i.name for i in second.get_inputs()] == ["x", "s"]
    for got, want in zip(second(feed), expected):
        np.testing.assert_array_equal(got, want)


def _retrained(model):
    changed = onnx.ModelProto()
    changed.CopyFrom(model)
    weights = numpy_helper.to_array(changed.graph.initializer[0])
    changed.graph.initializer[0].CopyFrom(numpy_helper.from_array(weights * 3 + 1, "W"))
    return changed


@pytest.mark.parametrize("change", ["other model", "file rewritten", "other OpenVINO"])
def test_stale_entry_is_rebuilt_with_one_warning(model, feed, tmp_path, cache_dir, monkeypatch, conversions, change):
    source = tmp_path / "source.onnx"
    onnx.save(model, str(source))
    OpenvinoBackend(source, cache_dir)

    expected_model = model
    if change == "other model":
        expected_model = _retrained(model)
        source = expected_model
    elif change == "file rewritten":  # same path, new weights
        expected_model = _retrained(model)
        onnx.save(expected_model, str(source))
    else:
        monkeypatch.setattr(ov, "get_version", lambda: "2099.1.0-test")
    with pytest.warns(RuntimeWarning, match="other model or with other settings") as record:
        backend = OpenvinoBackend(source, cache_dir)

    assert len([w for w in record if issubclass(w.category, RuntimeWarning)]) == 1
    assert len(conversions) == 2
    assert listing(cache_dir) == _ENTRY_FILES
    _assert_matches(backend(feed), _ort_outputs(expected_model, feed))


def _truncate_bin(directory):
    with open(directory / "model.bin", "r+b") as stream:
        stream.truncate(100)


def _same_size_noise_in_bin(directory):
    path = directory / "model.bin"
    path.write_bytes(np.random.default_rng(5).bytes(path.stat().st_size))


def _garbage_xml_with_old_stamp(directory):
    # Same size and modification time as recorded: only reading the IR finds it broken.
    path = directory / "model.xml"
    info = path.stat()
    path.write_bytes(b"<" * info.st_size)
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


@pytest.mark.parametrize(
    "damage, reason",
    [
        (_truncate_bin, "changed after it was built"),
        (_same_size_noise_in_bin, "changed after it was built"),
        (lambda d: (d / "model.xml").write_text("garbage"), "changed after it was built"),
        (lambda d: (d / "model.xml").unlink(), "changed after it was built"),
        (lambda d: (d / "model.bin").unlink(), "changed after it was built"),
        (_garbage_xml_with_old_stamp, "changed after it was built"),
        (lambda d: (d / "openvino.record").write_text("{"), "unreadable record"),
    ],
    ids=["truncated bin", "same-size noise", "garbage xml", "no xml", "no bin", "unreadable xml", "bad record"],
)
def test_broken_entry_is_rebuilt_with_one_warning(model, feed, cache_dir, conversions, damage, reason):
    OpenvinoBackend(model, cache_dir)
    damage(cache_dir)

    with pytest.warns(RuntimeWarning, match=reason) as record:
        backend = OpenvinoBackend(model, cache_dir)

    assert len(record) == 1
    assert len(conversions) == 2
    assert listing(cache_dir) == _ENTRY_FILES
    _assert_matches(backend(feed), _ort_outputs(model, feed))


def _record_for_other_model(directory):
    # The IR files and their stamps stay as they are.
    path = directory / "openvino.record"
    record = json.loads(path.read_text())
    record["key"]["model"] = "0" * 32
    path.write_text(json.dumps(_sealed(record)))


def _sealed(record):
    """The record with its own checksum, as the cache writes it."""
    body = {name: value for name, value in record.items() if name != "checksum"}
    return {**body, "checksum": _core.xxh3_128(json.dumps(body, sort_keys=True, separators=(",", ":")).encode())}


def _hold_digest_until_read(monkeypatch):
    """Holds the model's digest back until an IR read has begun; lists, per digest, whether one had."""
    reading = threading.Event()
    overlapped = []
    real_read, real_digest = ov.Core.read_model, _ModelSource.digest

    def read_model(self, *args, **kwargs):
        reading.set()
        return real_read(self, *args, **kwargs)

    def digest(self):
        overlapped.append(reading.wait(10))
        return real_digest(self)

    monkeypatch.setattr(ov.Core, "read_model", read_model)
    monkeypatch.setattr(_ModelSource, "digest", digest)
    return overlapped


@pytest.mark.parametrize(
    "change, reason",
    [
        (lambda d: None, None),
        (_record_for_other_model, "other model or with other settings"),
    ],
    ids=["current", "other model digest"],
)
def test_cached_ir_is_read_while_the_model_is_digested(model, feed, tmp_path, cache_dir, conversions, monkeypatch, change, reason):
    import morvane.utils.model_keys as model_keys

    monkeypatch.setattr(model_keys, "_INLINE_DIGEST_BYTES", -1)  # digested on the worker, as a large model is
    source = tmp_path / "source.onnx"
    onnx.save(model, str(source))
    OpenvinoBackend(source, cache_dir)
    change(cache_dir)
    overlapped = _hold_digest_until_read(monkeypatch)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        backend = OpenvinoBackend(source, cache_dir)

    assert overlapped == [True]  # one digest, taken while the IR was read
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    if reason is None:
        assert (messages, len(conversions)) == ([], 1)
    else:
        assert len(messages) == 1 and reason in messages[0]
        assert len(conversions) == 2
    assert listing(cache_dir) == _ENTRY_FILES
    _assert_matches(backend(feed), _ort_outputs(model, feed))


def test_ir_that_reads_but_does_not_compile_is_rebuilt(model, feed, cache_dir, conversions, monkeypatch):
    OpenvinoBackend(model, cache_dir)
    real = ov.Core.compile_model
    failures = []

    def compile_model(self, *args, **kwargs):
        if not failures:
            failures.append(1)
            raise RuntimeError("blob does not compile")
        return real(self, *args, **kwargs)

    monkeypatch.setattr(ov.Core, "compile_model", compile_model)
    with pytest.warns(RuntimeWarning, match="cannot be loaded.*blob does not compile") as caught:
        backend = OpenvinoBackend(model, cache_dir)

    assert (len(caught), len(conversions)) == (1, 2)
    assert listing(cache_dir) == _ENTRY_FILES
    _assert_matches(backend(feed), _ort_outputs(model, feed))


@pytest.mark.parametrize(
    "settings", [{"device_name": "NO_SUCH_DEVICE"}, {"cpu_threads_num": -3}], ids=["unknown device", "negative threads"]
)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_compile_error_of_a_fresh_ir_propagates(model, cache_dir, conversions, settings, warm):
    if warm:
        OpenvinoBackend(model, cache_dir)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="NO_SUCH_DEVICE|INFERENCE_NUM_THREADS"):
            OpenvinoBackend(model, cache_dir, **settings)

    # A cached IR that does not compile is rebuilt once; the new one's error is the caller's.
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(messages) == (1 if warm else 0)
    assert len(conversions) == (2 if warm else 1)
    assert listing(cache_dir) == _ENTRY_FILES
    # What was built stays a valid entry for settings that compile.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        OpenvinoBackend(model, cache_dir)
    assert len(conversions) == (2 if warm else 1)


@pytest.mark.parametrize("left_over", [["model.xml"], ["model.bin"], ["model.xml", "model.bin"]])
def test_files_of_an_earlier_layout_are_replaced(model, feed, cache_dir, left_over):
    # Earlier releases kept an IR without a record, and a killed conversion
    # left its work directory behind.
    for name in left_over:
        (cache_dir / name).write_text("stale")
    (cache_dir / ".convert-k2j3").mkdir()
    (cache_dir / ".convert-k2j3" / "model.bin").write_bytes(b"half")

    with pytest.warns(RuntimeWarning, match="no record"):
        backend = OpenvinoBackend(model, cache_dir)

    assert listing(cache_dir) == _ENTRY_FILES
    _assert_matches(backend(feed), _ort_outputs(model, feed))


def _assert_failed_conversion(cache_dir, excinfo, *expected_in_log):
    logs = _logs(cache_dir)
    assert len(logs) == 1
    assert re.fullmatch(r"mo_\d{2}_\d{2}_\d{4}_\d{2}_\d{2}_\d{2}_\d{6}\.log", logs[0].name)
    assert str(excinfo.value) == f"Cannot convert model to OpenVINO format. See log file ({logs[0].resolve()})."
    text = logs[0].read_text()
    assert "Traceback" in text
    for fragment in expected_in_log:
        assert fragment in text
    # The log alone: no IR, no record, no work directory, no lock file.
    assert listing(cache_dir) == [logs[0].name]


def test_failed_conversion_logs_the_error(model, cache_dir, failing_conversion):
    with pytest.raises(RuntimeError) as excinfo:
        OpenvinoBackend(model, cache_dir)
    _assert_failed_conversion(cache_dir, excinfo, "converter exploded")
    # The converter's own error is the cause; the log names what is there, the IR's directory.
    assert "converter exploded" in str(excinfo.value.__cause__)
    assert str(cache_dir) in _logs(cache_dir)[0].read_text().splitlines()[0]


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
    _assert_matches(backend(feed), _ort_outputs(model, feed))


def _save_with_external_data(model, path, location):
    copy = onnx.ModelProto()
    copy.CopyFrom(model)  # the saver moves the tensors out of the model it saves
    onnx.save(copy, str(path), save_as_external_data=True, location=location, size_threshold=0)


def _external_data_model(directory, file_name, location="weights.bin"):
    model = mlp_model(hidden=64)  # W: 4 KiB, saved apart
    directory.mkdir(parents=True, exist_ok=True)
    _save_with_external_data(model, directory / file_name, location)
    return model, directory / file_name


@pytest.mark.parametrize(
    "model_dir, file_name, cache_name",
    [
        ("models,v2", "model.onnx", "cache"),
        ("models", "model,v2.onnx", "cache"),
        ("models", "model.onnx", "cache,fp32"),
        ("a,b", "c,d.onnx", "e,f"),
    ],
)
def test_paths_with_commas(tmp_path, model_dir, file_name, cache_name):
    model, path = _external_data_model(tmp_path / model_dir, file_name, location="w,eights.bin")
    feed = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 64), 0.5, np.float32)}

    backend = OpenvinoBackend(str(path), tmp_path / cache_name)

    _assert_matches(backend(feed), _ort_outputs(model, feed))
    assert listing(tmp_path / cache_name) == _ENTRY_FILES


def test_new_external_data_is_a_miss(tmp_path, cache_dir):
    model, path = _external_data_model(tmp_path / "models", "model.onnx")
    feed = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 64), 0.5, np.float32)}
    OpenvinoBackend(path, cache_dir)

    retrained = _retrained(model)
    (tmp_path / "models" / "weights.bin").unlink()
    _save_with_external_data(retrained, path, "weights.bin")
    with pytest.warns(RuntimeWarning, match="other model"):
        backend = OpenvinoBackend(path, cache_dir)
    _assert_matches(backend(feed), _ort_outputs(retrained, feed))


_LIMIT = onnx.checker.MAXIMUM_PROTOBUF


def _free_bytes(path):
    return shutil.disk_usage(path).free


@pytest.mark.slow
def test_model_over_the_protobuf_limit(tmp_path):
    if _free_bytes(tmp_path) < 3 * _LIMIT:
        pytest.skip(f"needs {3 * _LIMIT >> 30} GiB free in {tmp_path}")
    # Two tables of rows 0..999 repeated, together just over 2 GiB (each under
    # it: OpenVINO's CPU plugin cannot gather from a larger constant); the
    # model takes three rows of each.
    period = 1000
    rows = -(-((_LIMIT >> 3) + 64) // period) * period
    graph = helper.make_graph(
        [
            helper.make_node("Gather", ["a", "i"], ["ga"], axis=0),
            helper.make_node("Gather", ["b", "i"], ["gb"], axis=0),
            helper.make_node("Concat", ["ga", "gb"], ["y"], axis=1),
        ],
        "huge",
        [helper.make_tensor_value_info("i", TensorProto.INT64, [3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3, 2])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    for name, offset in (("a", 0), ("b", 5000)):
        # Filled in place: protobuf copies a message by serializing it.
        table = model.graph.initializer.add()
        table.name, table.data_type = name, TensorProto.FLOAT
        table.dims.extend([rows, 1])
        table.raw_data = np.arange(offset, offset + period, dtype=np.float32).tobytes() * (rows // period)
        del table
    with pytest.raises(EncodeError):
        model.SerializeToString()
    cache_dir = tmp_path / "cache"
    try:
        backend = OpenvinoBackend(model, cache_dir)
        index = np.array([0, 1234567, rows - 1], np.int64)
        (y,) = backend({"i": index})
        np.testing.assert_array_equal(y, np.stack([index % period, 5000 + index % period], axis=1))
        assert listing(cache_dir) == _ENTRY_FILES  # the spilled ONNX copy is gone
        assert len(model.graph.initializer[1].raw_data) == rows * 4  # the caller's model keeps its data
    finally:
        del model
        shutil.rmtree(cache_dir, ignore_errors=True)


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


def test_compile_settings_share_one_ir(model, cache_dir, conversions):
    OpenvinoBackend(model, cache_dir, cpu_threads_num=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        OpenvinoBackend(model, cache_dir, cpu_threads_num=2)
    assert len(conversions) == 1


def test_device_name_none_is_handed_on(model, cache_dir, compile_calls):
    OpenvinoBackend(model, cache_dir, device_name=None)
    assert compile_calls[-1]["device_name"] is None


class _Text(str):
    pass


@pytest.mark.parametrize("device_name", [0, b"CPU", _Text("CPU")], ids=["int", "bytes", "str-subclass"])
def test_device_name_type_is_checked_first(model, cache_dir, device_name):
    with pytest.raises(TypeError, match="device_name"):
        OpenvinoBackend(model, cache_dir, device_name=device_name, unknown=1)
    assert listing(cache_dir) == []


def test_unknown_kwargs_are_refused(model, cache_dir):
    with pytest.raises(ValueError, match=re.escape("Got unknown kwargs: {'inter_op_num_threads': 2}")):
        OpenvinoBackend(model, cache_dir, inter_op_num_threads=2)
    assert listing(cache_dir) == []


@pytest.mark.parametrize(
    "kwargs, match",
    [({"model_cache_dir": 3}, "model_cache_dir"), ({"model": 3.5}, "model must be")],
)
def test_argument_kinds_are_checked(model, cache_dir, kwargs, match):
    arguments = {"model": model, "model_cache_dir": cache_dir, **kwargs}
    with pytest.raises(TypeError, match=match):
        OpenvinoBackend(**arguments)


def test_description_reports_dynamic_dims_as_minus_one(model, cache_dir):
    backend = OpenvinoBackend(model, cache_dir)

    assert backend.get_inputs() == [TensorInfo(name="x", shape=(-1, 16)), TensorInfo(name="s", shape=(1, 8))]
    assert backend.get_outputs() == [TensorInfo(name="y", shape=(-1, 8)), TensorInfo(name="z", shape=(-1, 8))]
    assert backend.get_outputs() is not backend.get_outputs()


@pytest.mark.parametrize("as_path", [False, True], ids=["proto", "path"])
@pytest.mark.parametrize("reuse_ir", [False, True], ids=["converted", "cached IR"])
def test_ports_are_named_as_in_the_onnx_graph(cache_dir, tmp_path, monkeypatch, reuse_ir, as_path):
    # OpenVINO may give one port several tensor names ("z" and "a" across an
    # Identity); its any_name can then be a name the caller never saw.
    graph = helper.make_graph(
        [helper.make_node("Identity", ["z"], ["a"]), helper.make_node("Neg", ["a"], ["n"])],
        "identity",
        [helper.make_tensor_value_info("z", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("n", TensorProto.FLOAT, [2])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    source = model
    if as_path:
        source = tmp_path / "identity.onnx"
        onnx.save(model, str(source))
    real_convert = ov.convert_model

    def merging_convert(*args, **kwargs):
        converted = real_convert(*args, **kwargs)
        converted.inputs[0].get_tensor().add_names({"a"})
        return converted

    monkeypatch.setattr(ov, "convert_model", merging_convert)
    if reuse_ir:
        OpenvinoBackend(source, cache_dir)
    backend = OpenvinoBackend(source, cache_dir)

    assert sorted(backend._compiled_model.inputs[0].get_names()) == ["a", "z"]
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


def _read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(a.dtype.newbyteorder(">")),
        np.asfortranarray,
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a.astype(np.float64),
        _read_only,
    ],
    ids=["big-endian", "fortran order", "strided", "float64", "read-only"],
)
def test_inputs_that_cannot_be_shared_are_converted(model, feed, cache_dir, convert):
    backend = OpenvinoBackend(model, cache_dir)
    inputs = {name: convert(value) for name, value in feed.items()}
    _assert_matches(backend(inputs), _ort_outputs(model, feed))


def test_results_are_not_overwritten_by_later_calls(model, feed, cache_dir):
    backend = OpenvinoBackend(model, cache_dir)
    first = backend(feed)
    kept = [value.copy() for value in first]
    x = feed["x"]
    x_before = x.copy()
    backend({"x": x * 2, "s": feed["s"]})
    for value, copy in zip(first, kept):
        np.testing.assert_array_equal(value, copy)
    np.testing.assert_array_equal(x, x_before)


def test_concurrent_callers_get_their_own_results(model, cache_dir):
    backend = OpenvinoBackend(model, cache_dir, cpu_threads_num=1)
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    threads_count, calls = 8, 150
    rng = np.random.default_rng(7)
    feeds = [
        {
            "x": rng.standard_normal((1 + t % 3, 16)).astype(np.float32),
            "s": rng.standard_normal((1, 8)).astype(np.float32),
        }
        for t in range(threads_count)
    ]
    expected = [session.run(None, f) for f in feeds]
    wrong = []

    def caller(index):
        feed = feeds[index]
        for _ in range(calls):
            result = backend(feed)
            for got, want in zip(result, expected[index]):
                if got.shape != want.shape or not np.allclose(got, want, rtol=1e-5, atol=1e-5):
                    wrong.append(index)

    run_in_threads(caller, [(i,) for i in range(threads_count)])
    assert wrong == []


def test_model_without_inputs_runs(cache_dir):
    value = np.arange(6, dtype=np.float32).reshape(2, 3)
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(value, "v"))],
        "constant",
        [],
        [helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, 3])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    backend = OpenvinoBackend(model, cache_dir)

    assert backend.get_inputs() == []
    for inputs in ({}, []):
        (result,) = backend(inputs)
        np.testing.assert_array_equal(result, value)


@pytest.mark.parametrize(
    "x, message",
    [
        (np.ones((3, 16, 1), np.float32), "Input 'x' has shape (3, 16, 1), but the model takes shape (-1, 16)"),
        (np.ones(16, np.float32), "Input 'x' has shape (16,), but the model takes shape (-1, 16)"),
        (np.ones((3, 15), np.float32), "Input 'x' has shape (3, 15), but the model takes shape (-1, 16)"),
        (torch.ones(3, 15), "Input 'x' has shape (3, 15), but the model takes shape (-1, 16)"),
    ],
    ids=["rank 3", "rank 1", "wrong size", "torch"],
)
def test_input_of_wrong_shape_names_input_and_model_shape(model, feed, cache_dir, x, message):
    backend = OpenvinoBackend(model, cache_dir)
    s = feed["s"] if isinstance(x, np.ndarray) else torch.from_numpy(feed["s"])
    with pytest.raises(ValueError, match=re.escape(message)):
        backend({"x": x, "s": s})


def test_run_errors(model, feed, cache_dir):
    backend = OpenvinoBackend(model, cache_dir)

    with pytest.raises(NotImplementedError, match="Data converter for <class 'float'> is not implemented"):
        backend({"x": 1.0, "s": feed["s"]})
    # Extra keywords go to the infer request, which refuses this one.
    with pytest.raises(TypeError, match="no_such_option"):
        backend(feed, no_such_option=True)
    # ...and accepts its own.
    np.testing.assert_array_equal(backend(feed, share_outputs=False)[0], backend(feed)[0])


# --------------------------------------------------------------------------- content checks and model versions


def _mlp_version(shift):
    model = mlp_model()
    weights = model.graph.initializer[0]
    weights.raw_data = (np.frombuffer(weights.raw_data, np.float32) + np.float32(shift)).tobytes()
    return model


@pytest.mark.parametrize("name", ["model.bin", "model.xml"])
def test_ir_whose_bytes_changed_with_size_and_time_kept_is_rebuilt(model, feed, cache_dir, conversions, name):
    OpenvinoBackend(model, cache_dir)
    path = cache_dir / name
    # Inside the weights, or inside the network's text.
    doubles.flip_keeping_size_and_time(path, path.stat().st_size // 2)

    with pytest.warns(RuntimeWarning, match="changed after it was built") as caught:
        backend = OpenvinoBackend(model, cache_dir)
    assert len(caught) == 1 and len(conversions) == 2
    _assert_matches(backend(feed), _ort_outputs(model, feed))


def _replace_keeping_size_and_time(path: Path, data: bytes) -> None:
    """A deploy's rename over ``path``: other bytes of the same size, its modification time kept."""
    info = os.stat(path)
    assert len(data) == info.st_size
    staged = path.with_name(path.name + ".new")
    staged.write_bytes(data)
    os.utime(staged, ns=(info.st_atime_ns, info.st_mtime_ns))
    os.replace(staged, path)


@pytest.mark.parametrize("checksum", ["inline", "on-worker"])
def test_ir_replaced_as_openvino_reads_it_serves_the_bytes_that_were_checked(
    model, feed, cache_dir, conversions, monkeypatch, checksum
):
    from morvane.backend import openvino as openvino_backend

    OpenvinoBackend(model, cache_dir)
    bin_path = cache_dir / "model.bin"
    shifted = (np.frombuffer(bin_path.read_bytes(), np.float32) + np.float32(1.5)).tobytes()
    if checksum == "on-worker":
        monkeypatch.setattr(openvino_backend, "_INLINE_CHECK_BYTES", -1)
    replaced = []

    class ReplacingCore(ov.Core):
        # The weights replaced after the entry's check, right before OpenVINO reads the IR.
        def read_model(self, *args, **kwargs):
            if not replaced:
                _replace_keeping_size_and_time(bin_path, shifted)
                replaced.append(True)
            return super().read_model(*args, **kwargs)

    with monkeypatch.context() as patch:
        patch.setattr(openvino_backend.ov, "Core", ReplacingCore)
        backend = OpenvinoBackend(model, cache_dir)
    assert replaced and len(conversions) == 1
    _assert_matches(backend(feed), _ort_outputs(model, feed))

    # The next construction finds the IR changed and builds it anew.
    with pytest.warns(RuntimeWarning, match="changed after it was built"):
        backend = OpenvinoBackend(model, cache_dir)
    assert len(conversions) == 2
    _assert_matches(backend(feed), _ort_outputs(model, feed))


def test_model_file_replaced_while_the_ir_is_built_gives_an_entry_of_one_version(tmp_path, feed):
    from morvane.utils.cache_keys import model_md5

    deploy = tmp_path / "deploy"
    deploy.mkdir()
    path = deploy / "model.onnx"
    deadline = time.monotonic() + 3
    rounds = 0
    while rounds < 5 or (rounds < 20 and time.monotonic() < deadline):
        versions = [_mlp_version(rounds + shift) for shift in (0.5, 1.0)]
        outputs = {}
        for version in versions:
            onnx.save(version, str(path))
            outputs[model_md5(str(path))] = _ort_outputs(version, feed)
        cache = tmp_path / f"cache-{rounds}"
        swapper = doubles.RenameSwapper(deploy, [{"model.onnx": v.SerializeToString()} for v in versions], 0.001)
        with swapper:
            backend = OpenvinoBackend(path, cache)
        key = json.loads((cache / "openvino.record").read_text())["key"]["model"]
        assert key in outputs
        # The backend and the entry compute the version the entry's key names.
        _assert_matches(backend(feed), outputs[key])
        onnx.save(versions[list(outputs).index(key)], str(path))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            _assert_matches(OpenvinoBackend(path, cache)(feed), outputs[key])
        rounds += 1


def test_external_data_replaced_while_the_ir_is_built_gives_an_entry_of_one_version(tmp_path, feed):
    from morvane.utils.cache_keys import model_md5

    deploy = tmp_path / "deploy"
    deploy.mkdir()
    path = deploy / "model.onnx"
    deadline = time.monotonic() + 3
    rounds = 0
    while rounds < 5 or (rounds < 15 and time.monotonic() < deadline):
        # Versions that differ in their external data only.
        versions, outputs = [], {}
        for shift in (0.5, 1.0):
            version = _mlp_version(rounds + shift)
            (deploy / "weights.bin").unlink(missing_ok=True)  # saving appends to it
            onnx.save_model(version, str(path), save_as_external_data=True, location="weights.bin", size_threshold=0)
            outputs[model_md5(str(path))] = _ort_outputs(_mlp_version(rounds + shift), feed)
            versions.append({"weights.bin": (deploy / "weights.bin").read_bytes()})
        cache = tmp_path / f"cache-{rounds}"
        with doubles.RenameSwapper(deploy, versions, 0.001):
            backend = OpenvinoBackend(path, cache)
        key = json.loads((cache / "openvino.record").read_text())["key"]["model"]
        assert key in outputs
        _assert_matches(backend(feed), outputs[key])
        rounds += 1


# Outputs that are constants without elements: OpenVINO's ONNX frontend reads
# such a constant as the scalar 0.


def _assert_empty_outputs(outputs, infos):
    assert [(o.shape, o.dtype) for o in outputs[1:]] == [(s, np.dtype(d)) for s, d in EMPTY_CONSTANT_OUTPUTS]
    assert [tuple(info.shape) for info in infos[1:]] == [s for s, _ in EMPTY_CONSTANT_OUTPUTS]


@pytest.mark.parametrize("as_path", [False, True], ids=["proto", "path"])
def test_empty_constant_outputs_keep_shape_and_dtype(tmp_path, cache_dir, as_path):
    model = empty_constants_model()
    if as_path:
        onnx.save(model, tmp_path / "m.onnx")
        model = tmp_path / "m.onnx"
    x = np.ones((2, 3), np.float32)
    for _ in ("converted", "read back from its IR"):
        backend = OpenvinoBackend(model, cache_dir)
        outputs = backend({"x": x})
        np.testing.assert_array_equal(outputs[0], x)
        _assert_empty_outputs(outputs, backend.get_outputs())


@pytest.mark.parametrize("backend_type", ["OPENVINO", "ORT_CPU", "AUTO_CPU"])
def test_empty_constant_outputs_through_the_factory(backend_type):
    from morvane.backend import BackendFactory
    from morvane.type import BackendType

    backend = BackendFactory().create(model=empty_constants_model(), backend_type=BackendType[backend_type])
    _assert_empty_outputs(backend({"x": np.ones((2, 3), np.float32)}), backend.get_outputs())


# --------------------------------------------------------------------------- converter or ONNX reader


def _broken_variant(model):
    """``model`` (of ``mlp_model``) with y reshaped through [3, -1] and back: the
    same results for a batch divisible by 3, an error at run time for any other.

    The shape [3, -1] is computed from the input s (times 0), so no converter
    can check it before the model runs, whatever the input shapes.
    """
    broken = onnx.ModelProto()
    broken.CopyFrom(model)
    for node in broken.graph.node:
        node.input[:] = ["y0" if name == "y" else name for name in node.input]
        node.output[:] = ["y0" if name == "y" else name for name in node.output]
    broken.graph.node.extend(
        [
            helper.make_node("ReduceSum", ["s"], ["s_sum"], keepdims=0),
            helper.make_node("Mul", ["s_sum", "zero"], ["s_zero"]),
            helper.make_node("Cast", ["s_zero"], ["offset"], to=TensorProto.INT64),
            helper.make_node("Add", ["by3", "offset"], ["by3_at_run"]),
            helper.make_node("Reshape", ["y0", "by3_at_run"], ["y1"]),
            helper.make_node("Reshape", ["y1", "rows"], ["y"]),
        ]
    )
    broken.graph.initializer.extend(
        [
            numpy_helper.from_array(np.array(0, np.float32), "zero"),
            numpy_helper.from_array(np.array([3, -1], np.int64), "by3"),
            numpy_helper.from_array(np.array([-1, 8], np.int64), "rows"),
        ]
    )
    return broken


@pytest.fixture
def breaking_converter(monkeypatch):
    """``ov.convert_model`` gives a model that fails on a batch of 2, while
    ``Core.read_model`` reads the model itself; records the converter's calls."""
    real = ov.convert_model
    calls = []

    def convert(source, **kwargs):
        calls.append(source)
        model = onnx.load_model_from_string(source.getvalue()) if isinstance(source, io.BytesIO) else onnx.load(source)
        return real(io.BytesIO(_broken_variant(model).SerializeToString()), **kwargs)

    monkeypatch.setattr(ov, "convert_model", convert)
    return calls


def _batch_of(rows):
    rng = np.random.default_rng(rows)
    return {
        "x": rng.standard_normal((rows, 16)).astype(np.float32),
        "s": rng.standard_normal((1, 8)).astype(np.float32),
    }


def _frontend(cache_dir):
    return json.loads((cache_dir / "openvino.record").read_text())["extra"]["frontend"]


@pytest.mark.parametrize(
    "batch, example",
    [("N", "mapping"), ("N", "torch"), (2, "mapping")],
    ids=["example", "torch example", "fixed shapes"],
)
def test_reader_model_is_kept_where_only_it_runs(breaking_converter, cache_dir, caplog, batch, example):
    import logging

    caplog.set_level(logging.INFO, logger="morvane.backend.openvino")
    model = mlp_model(batch=batch)
    feed = _batch_of(2)
    given = {"mapping": feed, "torch": {k: torch.from_numpy(v) for k, v in feed.items()}, None: None}[example]

    backend = OpenvinoBackend(model, cache_dir, input_example=given)
    _assert_matches(backend(feed), _ort_outputs(model, feed))
    assert _frontend(cache_dir) == "read_model"
    assert listing(cache_dir) == _ENTRY_FILES
    assert any("Core.read_model" in r.getMessage() for r in caplog.records)

    # The kept IR is the reader's: a later construction reads it, converts nothing, and runs.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        again = OpenvinoBackend(model, cache_dir)
    assert len(breaking_converter) == 1
    _assert_matches(again(feed), _ort_outputs(model, feed))


def test_converter_model_is_kept_where_it_runs(breaking_converter, cache_dir):
    model = mlp_model()
    feed = _batch_of(3)  # the converter's model runs a batch of 3
    OpenvinoBackend(model, cache_dir, input_example=feed)
    assert _frontend(cache_dir) == "convert_model"


@pytest.mark.parametrize("batch", ["N", 2], ids=["dynamic", "fixed shapes"])
def test_without_inputs_to_try_the_converter_model_is_kept(breaking_converter, cache_dir, batch):
    # No example: nothing runs before the IR is kept, not even on made-up inputs of fixed shape.
    backend = OpenvinoBackend(mlp_model(batch=batch), cache_dir)
    assert _frontend(cache_dir) == "convert_model"
    with pytest.raises(RuntimeError, match="Reshape|reshape"):
        backend(_batch_of(2))


def test_no_model_that_runs_is_the_constructions_error(breaking_converter, cache_dir, monkeypatch):
    real_read = ov.Core.read_model

    def read_broken(self, model, *args, **kwargs):
        if isinstance(model, (str, bytes)) and not str(model).endswith(".xml"):
            onnx_model = onnx.load_model_from_string(model) if isinstance(model, bytes) else onnx.load(model)
            model = _broken_variant(onnx_model).SerializeToString()
        return real_read(self, model, *args, **kwargs)

    monkeypatch.setattr(ov.Core, "read_model", read_broken)
    with pytest.raises(RuntimeError, match="Reshape|reshape") as excinfo:
        OpenvinoBackend(mlp_model(), cache_dir, input_example=_batch_of(2))
    notes = excinfo.value.__notes__
    assert len(notes) == 1 and "Core.read_model" in notes[0] and "no IR was kept" in notes[0]
    assert listing(cache_dir) == []

    monkeypatch.undo()
    backend = OpenvinoBackend(mlp_model(), cache_dir, input_example=_batch_of(2))
    assert _frontend(cache_dir) == "convert_model"
    _assert_matches(backend(_batch_of(2)), _ort_outputs(mlp_model(), _batch_of(2)))


def test_input_example_must_be_a_mapping(model, cache_dir):
    with pytest.raises(TypeError, match="input_example must be a mapping"):
        OpenvinoBackend(model, cache_dir, input_example=[np.zeros((1, 16), np.float32)])
    assert listing(cache_dir) == []
