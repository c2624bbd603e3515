"""What a create may never do: run an engine on inputs the caller did not
give, leave the leftovers of a killed or failed create behind, or do all the
work for a provider that is not there."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from support import engine_doubles as doubles

import morvane.backend.engine_assembly as assembly  # noqa: E402  (after the doubles)
from morvane.backend.engine_catalog import BackendFactory  # noqa: E402
from morvane.backend.openvino import OpenvinoBackend  # noqa: E402
from morvane.type import BackendType  # noqa: E402
from morvane.utils.cache_root import cache_root  # noqa: E402

_TESTS = Path(__file__).resolve().parents[1]


def _model(nodes, inputs, outputs, initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def reshape_by_input():
    """y = Reshape(x, shape): zeros are no valid shape of a non-empty x."""
    return _model(
        [helper.make_node("Reshape", ["x", "shape"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 6]),
         helper.make_tensor_value_info("shape", TensorProto.INT64, [2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["rows", "columns"])],
    ), {"x": np.arange(12, dtype=np.float32).reshape(2, 6), "shape": np.array([3, 4], np.int64)}


def integer_division():
    """y = x // d on int32: zeros are no valid divisor."""
    return _model(
        [helper.make_node("Div", ["x", "d"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.INT32, [4]),
         helper.make_tensor_value_info("d", TensorProto.INT32, [4])],
        [helper.make_tensor_value_info("y", TensorProto.INT32, [4])],
    ), {"x": np.array([9, 8, 7, 6], np.int32), "d": np.array([3, 2, 7, 1], np.int32)}


def range_by_step():
    """y = Range(0, 100, step): a zero step has no end (OpenVINO divides by it)."""
    start = numpy_helper.from_array(np.array(0, np.int64), "start")
    limit = numpy_helper.from_array(np.array(100, np.int64), "limit")
    return _model(
        [helper.make_node("Range", ["start", "limit", "step"], ["y"])],
        [helper.make_tensor_value_info("step", TensorProto.INT64, [])],
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["n"])],
        [start, limit],
    ), {"step": np.array(10, np.int64)}


_MODELS = {"reshape": reshape_by_input, "divisor": integer_division, "range": range_by_step}


def _reference(model, feed):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, feed)


# --------------------------------------------------------------------------- only the caller's inputs


@pytest.mark.parametrize("name", sorted(set(_MODELS) - {"range"}))
@pytest.mark.parametrize("backend_type", [BackendType.ORT_CPU, BackendType.OPENVINO, BackendType.AUTO_CPU],
                         ids=lambda t: t.name)
def test_valid_model_that_zeros_break_is_built_without_an_example(name, backend_type):
    model, feed = _MODELS[name]()
    backend = BackendFactory().create(model=model, backend_type=backend_type)
    for got, want in zip(backend(feed), _reference(model, feed)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name", sorted(set(_MODELS) - {"range"}))
def test_openvino_backend_without_an_example_keeps_the_converters_ir(name, tmp_path):
    model, feed = _MODELS[name]()
    backend = OpenvinoBackend(model, tmp_path / "ov")
    for got, want in zip(backend(feed), _reference(model, feed)):
        np.testing.assert_array_equal(got, want)


_RANGE_CREATE = """
import sys
import numpy as np
sys.path.insert(0, {tests!r})
from backend.test_create_faults import range_by_step
from morvane.backend import BackendFactory
from morvane.backend.openvino import OpenvinoBackend
from morvane.type import BackendType

model, feed = range_by_step()
kind = sys.argv[1]
if kind == "OpenvinoBackend":
    backend = OpenvinoBackend(model, sys.argv[2])
else:
    backend = BackendFactory().create(model=model, backend_type=BackendType[kind])
print(backend(feed)[0].tolist())
"""


@pytest.mark.parametrize("kind", ["ORT_CPU", "OPENVINO", "AUTO_CPU", "OpenvinoBackend"])
def test_range_whose_step_is_an_input_is_built_without_running_it(kind, tmp_path):
    # Zeros for the step kill the process in OpenVINO (SIGFPE): run apart.
    env = {**os.environ, "MORVANE_CACHE_DIR": str(tmp_path / "cache")}
    code = _RANGE_CREATE.format(tests=str(_TESTS))
    done = subprocess.run([sys.executable, "-c", code, kind, str(tmp_path / "ov")],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[-2] == str(list(range(0, 100, 10)))


# --------------------------------------------------------------------------- nothing left behind


_KILLED_CREATE = """
import sys, time
sys.path.insert(0, {tests!r})
from morvane.backend import BackendFactory
from morvane.type import BackendType

print("ready", flush=True)
while True:
    BackendFactory().create(model=sys.argv[1], backend_type=BackendType[sys.argv[2]])
    # Each round a miss: the model is replaced (new weights) before the next, by rename.
    import os, onnx, numpy as np
    model = onnx.load(sys.argv[1])
    weights = model.graph.initializer[0]
    weights.raw_data = (np.frombuffer(weights.raw_data, np.float32) + 1).tobytes()
    onnx.save(model, sys.argv[1] + ".new")
    os.replace(sys.argv[1] + ".new", sys.argv[1])
"""


def _leftovers(cache: Path, temp: Path, before: set[str]) -> list[str]:
    """What a killed create may have left: temporary files, scratch, entries without record, lock files alone."""
    found = [f"temp: {p.name}" for p in temp.iterdir() if p.name not in before]
    if not cache.exists():
        return found
    for entry in cache.iterdir():
        names = sorted(p.name for p in entry.iterdir()) if entry.is_dir() else []
        if entry.name.startswith(".") or "model.onnx.record" not in names:
            found.append(f"cache: {entry.name}: {names}")
        found += [f"cache: {entry.name}/{n}" for n in names if ".build-" in n or n.endswith(".tmp")]
    return found


@pytest.mark.slow
@pytest.mark.parametrize("backend_type", ["ORT_CPU", "OPENVINO"])
def test_killed_create_leaves_nothing_after_the_next_create(tmp_path, backend_type):
    from support.model_zoo import mlp_model

    model_path = tmp_path / "model.onnx"
    onnx.save(mlp_model(batch=2, hidden=1 << 16), str(model_path))  # 4 MiB: copies take a while
    cache, temp = tmp_path / "cache", tmp_path / "temp"
    temp.mkdir()
    env = {**os.environ, "MORVANE_CACHE_DIR": str(cache), "TMPDIR": str(temp)}
    # What the engines themselves put there on import (ONNX Runtime's session file) is not a create's.
    subprocess.run([sys.executable, "-c", "import onnxruntime, openvino"], env=env, check=True)
    before = {p.name for p in temp.iterdir()}
    code = _KILLED_CREATE.format(tests=str(_TESTS))
    for delay in (0.02, 0.08, 0.15, 0.3, 0.5, 0.9, 1.4):
        child = subprocess.Popen([sys.executable, "-c", code, str(model_path), backend_type],
                                 env=env, stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        # One more create of the file as the killed one left it.
        after = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import sys
            from morvane.backend import BackendFactory
            from morvane.type import BackendType
            BackendFactory().create(model=sys.argv[1], backend_type=BackendType[sys.argv[2]])
        """), str(model_path), backend_type], env=env, capture_output=True, text=True, timeout=300)
        assert after.returncode == 0, after.stderr[-3000:]
        assert _leftovers(cache, temp, before) == [], f"killed after {delay} s"


_KILLED_BUILD = """
import os, sys, time
real_replace = os.replace


def replace(source, target, *args, **kwargs):
    # A build's files, complete, about to become the entry's: the process dies here.
    source, target = os.fspath(source), os.fspath(target)
    moved = os.path.dirname(source) != os.path.dirname(target)
    if moved and os.path.basename(target) in ("model.onnx", "model.xml", "model.bin"):
        print("built", flush=True)
        time.sleep(600)
    return real_replace(source, target, *args, **kwargs)


os.replace = replace
from morvane.backend import BackendFactory
from morvane.type import BackendType

BackendFactory().create(model=sys.argv[1], backend_type=BackendType[sys.argv[2]])
"""


def _unfinished(root: Path) -> list[str]:
    """What in the cache ``root`` belongs to no complete entry: the scratch area, build
    directories and temporary files, files of an entry without record (lock files aside)."""
    found = []
    for entry in sorted(root.iterdir()):
        names = sorted(p.name for p in entry.iterdir()) if entry.is_dir() else []
        if entry.name.startswith(".") or not entry.is_dir():
            found.append(f"{entry.name}: {names}")
            continue
        complete = "model.onnx.record" in names
        found += [
            f"{entry.name}/{name}"
            for name in names
            if ".build-" in name or name.endswith(".tmp") or not (complete or name.endswith(".lock"))
        ]
    return found


@pytest.mark.parametrize("backend_type", ["ORT_CPU", "OPENVINO"])
def test_killed_build_leaves_nothing_after_a_create_of_another_model(tmp_path, backend_type):
    model_path = tmp_path / "model.onnx"
    onnx.save(doubles.tiny_model(), str(model_path))
    env = {**os.environ, "MORVANE_CACHE_DIR": str(cache_root())}
    child = subprocess.Popen([sys.executable, "-c", _KILLED_BUILD, str(model_path), backend_type],
                             env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "built"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert _unfinished(cache_root()) != []  # the killed build's files
    BackendFactory().create(model=doubles.tiny_model_version(1.0), backend_type=BackendType[backend_type])
    assert _unfinished(cache_root()) == []


# --------------------------------------------------------------------------- damage in the cache


@pytest.mark.parametrize("backend_type", [BackendType.ORT_CPU, BackendType.OPENVINO], ids=lambda t: t.name)
def test_scratch_area_that_links_outside_the_cache_is_set_aside_on_miss_and_hit(tmp_path, backend_type):
    outside = tmp_path / "outside"
    (outside / "kept").mkdir(parents=True)
    (outside / "kept" / "data").write_bytes(b"x")
    root = cache_root()
    root.mkdir(parents=True)
    feed = {"x": np.ones((2, 4), np.float32)}
    for _ in ("miss", "hit"):
        (root / ".scratch").symlink_to(outside, target_is_directory=True)
        with pytest.warns(RuntimeWarning, match=r"\.scratch' was not a directory"):
            backend = BackendFactory().create(model=doubles.tiny_model(), backend_type=backend_type)
        np.testing.assert_allclose(backend(feed)[0], doubles.run_onnxruntime(doubles.tiny_model(), feed)[0], atol=1e-5)
        assert (outside / "kept" / "data").read_bytes() == b"x"
        assert not (root / ".scratch").is_symlink()


@pytest.mark.parametrize("backend_type, lock", [
    (BackendType.ORT_CPU, ".model.onnx.lock"),
    (BackendType.OPENVINO, ".model.onnx.lock"),
    (BackendType.OPENVINO, ".openvino.lock"),
], ids=["ORT_CPU", "OPENVINO-model", "OPENVINO-ir"])
def test_lock_file_made_a_directory_is_replaced_and_its_entry_rebuilt(backend_type, lock):
    model, feed = doubles.tiny_model(), {"x": np.ones((2, 4), np.float32)}
    BackendFactory().create(model=model, backend_type=backend_type)
    (entry,) = cache_root().iterdir()
    (entry / lock).unlink()
    (entry / lock).mkdir()
    with pytest.warns(RuntimeWarning, match=f"has a lock file that is not a regular file: {re.escape(lock)}"):
        backend = BackendFactory().create(model=model, backend_type=backend_type)
    np.testing.assert_allclose(backend(feed)[0], doubles.run_onnxruntime(model, feed)[0], atol=1e-5)
    assert (entry / lock).is_file()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        BackendFactory().create(model=model, backend_type=backend_type)


def test_failed_create_leaves_no_new_directory(monkeypatch):
    monkeypatch.setattr(assembly, "OptimizerFactory", doubles.RecordingOptimizerFactory(fail=ValueError("pass")))
    with pytest.raises(ValueError, match="pass"):
        BackendFactory().create(model=doubles.tiny_model(), backend_type=BackendType.ORT_CPU)
    root = cache_root()
    assert not root.exists() or list(root.iterdir()) == []


# --------------------------------------------------------------------------- absent providers


@pytest.mark.skipif("CUDAExecutionProvider" in ort.get_available_providers(), reason="CUDA can be used here")
def test_absent_provider_is_refused_before_any_work(monkeypatch):
    optimizers = doubles.RecordingOptimizerFactory()
    monkeypatch.setattr(assembly, "OptimizerFactory", optimizers)
    with pytest.raises(RuntimeError, match="^Provider CUDAExecutionProvider is not supported") as raised:
        BackendFactory().create(model=doubles.tiny_model(), backend_type=BackendType.ORT_CUDA)
    (note,) = raised.value.__notes__
    assert str(ort.get_available_providers()) in note
    assert optimizers.runs == [] and not cache_root().exists()

    # With ONNX Runtime's fallback asked for, the session takes the provider it has.
    feed = {"x": np.ones((2, 4), np.float32)}
    backend = BackendFactory().create(model=doubles.tiny_model(), backend_type=BackendType.ORT_CUDA,
                                      disable_fallback=False)
    np.testing.assert_array_equal(backend(feed)[0], doubles.run_onnxruntime(doubles.tiny_model(), feed)[0])


def _bytes_read() -> int:
    """Bytes this process has read through read calls so far."""
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


@pytest.mark.skipif("CUDAExecutionProvider" in ort.get_available_providers(), reason="CUDA can be used here")
def test_absent_provider_is_refused_before_the_model_is_read(monkeypatch, tmp_path):
    path = tmp_path / "model.onnx"
    weights = numpy_helper.from_array(np.zeros(4 << 20, np.float32), "w")  # 16 MiB
    onnx.save(_model([helper.make_node("Identity", ["w"], ["y"])], [],
                     [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4 << 20])], [weights]), path)
    for _ in range(2):  # the second create may take a guess of its entry
        before = _bytes_read()
        with pytest.raises(RuntimeError, match="^Provider CUDAExecutionProvider is not supported"):
            BackendFactory().create(model=path, backend_type=BackendType.ORT_CUDA)
        assert _bytes_read() - before < path.stat().st_size // 4
    assert not cache_root().exists()


@pytest.mark.parametrize("openvino_package, providers, message", [
    (False, ["OpenVINOExecutionProvider", "CPUExecutionProvider"], "^OpenVINO backend is not available$"),
    (True, ["CPUExecutionProvider"], "^Provider OpenVINOExecutionProvider is not supported"),
])
def test_absent_openvino_provider_is_refused_before_any_work(monkeypatch, openvino_package, providers, message):
    optimizers = doubles.RecordingOptimizerFactory()
    monkeypatch.setattr(assembly, "OptimizerFactory", optimizers)
    monkeypatch.setattr(assembly, "is_openvino_available", lambda: openvino_package)
    monkeypatch.setattr(ort, "get_available_providers", lambda: list(providers))
    with pytest.raises(RuntimeError, match=message):
        BackendFactory().create(model=doubles.tiny_model(), backend_type=BackendType.ORT_OPENVINO)
    assert optimizers.runs == []


# --------------------------------------------------------------------------- errors that say what and where


def _saved(tmp_path, model=None):
    path = tmp_path / "caller.onnx"
    onnx.save(doubles.tiny_model() if model is None else model, str(path))
    return path


def test_engine_error_on_the_stored_copy_names_the_callers_model(tmp_path, monkeypatch):
    monkeypatch.setattr(assembly, "OptimizerFactory", doubles.RecordingOptimizerFactory())
    monkeypatch.setattr(assembly, "OrtCpuBackend", doubles.RecordingBackend(fail=RuntimeError("engine")))
    path = _saved(tmp_path)
    with pytest.raises(RuntimeError, match="engine") as raised:
        BackendFactory().create(model=path, backend_type=BackendType.ORT_CPU)
    (note,) = raised.value.__notes__
    assert repr(str(path)) in note and "ORT_CPU-" in note


def test_model_that_fails_to_parse_names_the_callers_file(tmp_path):
    from google.protobuf.message import DecodeError

    from morvane.utils.onnx import maybe_load_model

    # Well-formed top-level fields (what the path check reads), a graph that is no graph.
    path = tmp_path / "caller.onnx"
    path.write_bytes(b"\x08\x08" + b"\x3a\x03\xff\xff\xff")
    for create in (lambda: maybe_load_model(str(path)),
                   lambda: BackendFactory().create(model=path, backend_type=BackendType.ORT_CPU)):
        with pytest.raises(DecodeError) as raised:
            create()
        assert any(repr(str(path)) in note for note in raised.value.__notes__)


@pytest.mark.parametrize("seen_before", [False, True], ids=["first-create", "file-seen-before"])
@pytest.mark.parametrize("backend_type", [BackendType.ORT_CPU, BackendType.OPENVINO], ids=lambda t: t.name)
def test_missing_external_data_names_the_callers_model(tmp_path, backend_type, seen_before):
    path = tmp_path / "caller.onnx"
    weights = numpy_helper.from_array(np.arange(1 << 14, dtype=np.float32), "w")  # 64 KiB: a file slow to digest
    model = _model([helper.make_node("Add", ["x", "w"], ["y"])],
                   [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1 << 14])],
                   [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1 << 14])], [weights])
    onnx.save_model(model, str(path), save_as_external_data=True, location="caller.data", size_threshold=0)
    if seen_before:  # the second create takes its old entry as a guess while the digest runs
        BackendFactory().create(model=path, backend_type=backend_type)
    (tmp_path / "caller.data").unlink()
    with pytest.raises(FileNotFoundError) as raised:
        BackendFactory().create(model=path, backend_type=backend_type)
    assert raised.value.filename == str(tmp_path / "caller.data")
    assert f"The file holds external data of the model file {str(path)!r}" in raised.value.__notes__


def test_failed_write_of_an_entry_names_it(monkeypatch):
    import errno

    def disk_full(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(assembly, "OptimizerFactory", doubles.RecordingOptimizerFactory())
    monkeypatch.setattr(assembly, "_save_model", disk_full)
    with pytest.raises(OSError, match="No space left") as raised:
        BackendFactory().create(model=doubles.tiny_model(), backend_type=BackendType.ORT_CPU)
    assert any("model.onnx.record" in note and "ORT_CPU-" in note for note in raised.value.__notes__)


@pytest.mark.parametrize("given, error, members", [
    ({"backend_type": "ORT_CPU"}, KeyError, "BackendType.ORT_CPU"),
    ({"backend_type": BackendType.ORT_CPU, "model_type": "YOLO_V5"}, AttributeError, "ModelType.YOLO_V5"),
])
def test_enumerations_given_as_text_are_refused_with_the_members_to_pass(given, error, members):
    with pytest.raises(error) as raised:
        BackendFactory().create(model=doubles.tiny_model(), **given)
    (note,) = raised.value.__notes__
    assert members in note and repr(next(v for v in given.values() if isinstance(v, str))) in note
