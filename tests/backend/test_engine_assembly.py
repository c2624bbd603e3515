"""The building scheme: cache key and directory, the optimized model as a cache
entry (miss, hit, broken entries, concurrent builders), what is no model file,
the input example, the stored model's fallback save, on the ONNX Runtime CPU
builder."""

import json
import logging
import multiprocessing
import os
import re
import threading
import warnings


import numpy as np
import onnx
import pytest
import torch
from google.protobuf.message import EncodeError

from support import engine_doubles as doubles
from support.cache_root import use_cache_root
from support.odd_paths import ODD_PATHS, odd_path
from support.threads import run_in_threads
from morvane.type import BackendType, ModelType
from morvane.utils import onnx as onnx_utils
from morvane.utils.common import normalize_input_example

import morvane.backend.engine_assembly as assembly  # noqa: E402  (after the doubles)
import morvane.backend.engine_catalog as catalog  # noqa: E402
import morvane.utils.model_keys as model_keys  # noqa: E402
from morvane.utils.cache_root import cache_root


@pytest.fixture
def optimizers(monkeypatch):
    factory = doubles.RecordingOptimizerFactory()
    monkeypatch.setattr(assembly, "OptimizerFactory", factory)
    return factory


@pytest.fixture
def every_builder(fake_cuda, monkeypatch):
    """A fresh factory of the builders imported against the TensorRT stand-in:
    every backend type is registered."""
    _, stand_in_catalog, _, saved = doubles.import_with_tensorrt_stand_in()
    try:
        yield stand_in_catalog.BackendFactory()
    finally:
        doubles.restore_engine_modules(saved)


def build(model, model_type=None, input_example=None, builder=None, **kwargs):
    builder = builder or assembly.OrtCpuBackendBuilder()
    return builder(model=model, model_type=model_type, input_example=input_example, **kwargs)


def cache_dirs():
    root = cache_root()
    return sorted(p for p in root.iterdir()) if root.exists() else []


def feed(batch=2, seed=3):
    return {"x": np.random.default_rng(seed).standard_normal((batch, 4)).astype(np.float32)}


# --------------------------------------------------------------------------- miss and hit


@pytest.mark.parametrize("given", ["proto", "path", "str"])
def test_miss_optimizes_and_stores_then_hit_reuses(optimizers, tmp_path, given):
    model = doubles.tiny_model()
    path = tmp_path / "tiny.onnx"
    onnx.save(model, str(path))
    source = {"proto": model, "path": path, "str": str(path)}[given]

    first = build(source)
    (cache_dir,) = cache_dirs()
    assert re.fullmatch(r"ORT_CPU-[0-9a-f]{32}", cache_dir.name)
    stored = onnx.load(str(cache_dir / "model.onnx"))
    assert stored.doc_string == doubles.MARK  # what the optimizer returned
    assert len(optimizers.runs) == 1 and optimizers.creates == [(BackendType.ORT_CPU, None)]

    second = build(source)
    assert len(optimizers.runs) == 1 and len(optimizers.creates) == 1  # no optimizer on a hit
    assert cache_dirs() == [cache_dir]
    for backend in (first, second):
        np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0])


def test_model_type_joins_the_prefix(optimizers):
    build(doubles.tiny_model(), model_type=ModelType.YOLO_V5)
    (cache_dir,) = cache_dirs()
    assert re.fullmatch(r"ORT_CPU-YOLO_V5-[0-9a-f]{32}", cache_dir.name)
    assert optimizers.creates == [(BackendType.ORT_CPU, ModelType.YOLO_V5)]


def test_salt_counts_example_shapes_and_options_not_example_data(optimizers):
    model = doubles.tiny_model(batch="N")
    build(model, input_example=np.zeros((2, 4), np.float32))
    build(model, input_example=np.ones((2, 4), np.float32))  # other data: same entry
    assert len(cache_dirs()) == 1 and len(optimizers.runs) == 1
    build(model, input_example=np.ones((3, 4), np.float32))  # other shape
    build(model, input_example=np.ones((3, 4), np.float32), intra_op_num_threads=1)  # an option
    build(model, input_example=np.ones((3, 4), np.float32), intra_op_num_threads=2)  # its value
    assert len(cache_dirs()) == 4 and len(optimizers.runs) == 4


def test_library_versions_are_part_of_the_entry_key(optimizers, monkeypatch):
    model = doubles.tiny_model()
    build(model)
    versions = dict(assembly._library_versions(), onnxruntime="0.0.1")
    monkeypatch.setattr(assembly, "_library_versions", lambda: versions)
    with pytest.warns(RuntimeWarning, match="other settings"):
        build(model)
    assert len(optimizers.runs) == 2


def test_create_line_logged_per_create(optimizers, caplog):
    caplog.set_level(logging.INFO, logger="morvane.backend.engine_assembly")
    build(doubles.tiny_model())
    build(doubles.tiny_model())
    lines = [r.getMessage() for r in caplog.records if r.name == "morvane.backend.engine_assembly"]
    assert len(lines) == 2
    assert re.match(r"ORT_CPU backend: optimized model cache miss in .*, optimization [0-9.]+ s, "
                    r"backend build [0-9.]+ s$", lines[0])
    assert re.match(r"ORT_CPU backend: optimized model cache hit in .*, optimization skipped, "
                    r"backend build [0-9.]+ s$", lines[1])


# --------------------------------------------------------------------------- the caller's model


def test_callers_model_proto_is_not_rewritten(optimizers):
    model = doubles.tiny_model()
    before = model.SerializeToString()
    build(model)
    assert model.SerializeToString() == before
    assert optimizers.runs[0]["model"] is not model


def test_optimizer_gets_options_and_example_as_named_numpy_arrays(optimizers):
    model = doubles.tiny_model()
    build(model, input_example=torch.ones(2, 4), intra_op_num_threads=1)
    (run,) = optimizers.runs
    assert run["kwargs"] == {"intra_op_num_threads": 1}
    assert list(run["input_example"]) == ["x"]
    assert type(run["input_example"]["x"]) is np.ndarray
    np.testing.assert_array_equal(run["input_example"]["x"], np.ones((2, 4), np.float32))


def test_backend_receives_the_stored_model_and_options(optimizers, monkeypatch):
    backend_class = doubles.RecordingBackend()
    monkeypatch.setattr(assembly, "OrtCpuBackend", backend_class)
    build(doubles.tiny_model(), intra_op_num_threads=3)
    build(doubles.tiny_model(), intra_op_num_threads=3)
    (cache_dir,) = cache_dirs()
    # A new entry's backend is made from the model in the build directory, in the cache's scratch
    # area, whose files then become the entry.
    new, hit = backend_class.calls
    assert new.pop("model").parent.parent == cache_root() / ".scratch"
    assert new == {"intra_op_num_threads": 3}
    assert hit == {"model": cache_dir / "model.onnx", "intra_op_num_threads": 3}


# --------------------------------------------------------------------------- broken and interrupted entries


def _truncate(path):
    path.write_bytes(path.read_bytes()[:10])


@pytest.mark.parametrize(
    "damage",
    [
        _truncate,
        lambda path: path.write_bytes(b"not a model"),
        lambda path: path.unlink(),
        lambda path: (path.parent / "model.onnx.record").unlink(),  # a directory of files without record
    ],
    ids=["truncated", "garbage", "removed", "no record"],
)
def test_damaged_entry_is_rebuilt_with_one_warning(optimizers, damage):
    model = doubles.tiny_model()
    build(model)
    (cache_dir,) = cache_dirs()
    damage(cache_dir / "model.onnx")

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        backend = build(model)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(messages) == 1, messages
    assert len(optimizers.runs) == 2
    np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        build(model)  # a hit again, silently
    assert len(optimizers.runs) == 2


def _rewrite_in_place_keeping_size(path, model, keep_mtime=True):
    before = os.stat(path)
    data = model.SerializeToString()
    assert len(data) == before.st_size
    with open(path, "r+b") as f:
        f.write(data)
    if keep_mtime:
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_ino, after.st_size) == (before.st_ino, before.st_size)
    assert (after.st_mtime_ns == before.st_mtime_ns) == keep_mtime


@pytest.mark.parametrize("keep_mtime", [True, False], ids=["mtime-kept", "mtime-new"])
@pytest.mark.parametrize("inline", [True, False], ids=["digest-inline", "digest-on-worker"])
def test_model_file_rewritten_in_place_is_still_digested(optimizers, monkeypatch, tmp_path, inline, keep_mtime):
    # A large file seen before is tried on its old entry while its digest is
    # computed; the digest alone decides which entry is the file's.
    if not inline:
        monkeypatch.setattr(model_keys, "_INLINE_DIGEST_BYTES", -1)
    old, new = doubles.tiny_model(), doubles.tiny_model()
    new.graph.initializer[1].raw_data = (np.frombuffer(old.graph.initializer[1].raw_data, np.float32) + 5).tobytes()
    path = tmp_path / "model.onnx"
    onnx.save(old, str(path))
    build(path)
    _rewrite_in_place_keeping_size(path, new, keep_mtime)

    backend = build(path)
    assert len(optimizers.runs) == 2 and len(cache_dirs()) == 2
    np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(new, feed())[0])
    build(path)
    assert len(optimizers.runs) == 2


@pytest.mark.parametrize("inline", [True, False], ids=["digest-inline", "digest-on-worker"])
def test_warm_create_starts_no_thread(optimizers, monkeypatch, tmp_path, inline):
    if not inline:
        monkeypatch.setattr(model_keys, "_INLINE_DIGEST_BYTES", -1)
    path = tmp_path / "model.onnx"
    onnx.save(doubles.tiny_model(), str(path))
    build(path)
    build(path)  # the worker, when used, is started by now
    started = []
    real_start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda thread: (started.append(thread), real_start(thread))[1])
    for _ in range(3):
        build(path)
    assert started == [] and len(optimizers.runs) == 1


def _external_data_model(path, items):
    weights = onnx.numpy_helper.from_array(np.arange(items, dtype=np.float32), "w")
    model = onnx.helper.make_model(
        onnx.helper.make_graph(
            [onnx.helper.make_node("Add", ["x", "w"], ["y"])], "g",
            [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [items])],
            [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [items])], [weights],
        ),
        opset_imports=[onnx.helper.make_opsetid("", 17)],
    )
    onnx.save_model(model, str(path), save_as_external_data=True, location=path.stem + ".data", size_threshold=0)


class _ThreadsOfDigests:
    """The native digest, with the name of the thread each model file is digested on."""

    threads: list = []

    def __init__(self):
        from morvane import _core

        self._md5 = _core.Md5()

    def update_model_file(self, path):
        self.threads.append(threading.current_thread().name)
        return self._md5.update_model_file(path)

    def __getattr__(self, name):
        return getattr(self._md5, name)


@pytest.mark.parametrize("layout, items, on_worker", [
    ("external-data", 1 << 14, True),  # a small model file, 64 KiB of weights beside it
    ("one-file", 16, False),  # tiny: digested at once
])
def test_warm_create_of_a_model_slow_to_digest_digests_it_beside_the_load(
    optimizers, monkeypatch, tmp_path, layout, items, on_worker
):
    from types import SimpleNamespace

    from morvane import _core
    from morvane.utils import _digest

    path = tmp_path / "model.onnx"
    if layout == "external-data":
        _external_data_model(path, items)
        assert path.stat().st_size < model_keys._INLINE_DIGEST_BYTES
    else:
        onnx.save(doubles.tiny_model(), str(path))
    monkeypatch.setattr(_digest, "_core", SimpleNamespace(Md5=_ThreadsOfDigests, NotRegularFileError=_core.NotRegularFileError))
    monkeypatch.setattr(_ThreadsOfDigests, "threads", [])
    build(path)
    del _ThreadsOfDigests.threads[1:]  # a miss digests a copy of a model with external data too
    build(path)
    first, warm = _ThreadsOfDigests.threads
    assert first == threading.current_thread().name
    assert (warm != first) == on_worker and len(optimizers.runs) == 1


@pytest.mark.parametrize("builder_class, checks, digests", [
    (assembly.OrtCpuBackendBuilder, 0, 1),  # the digest's read checks the file
    (assembly.AutoCpuBackendBuilder, 1, 1),  # checked once for all its builders
])
def test_warm_create_reads_the_model_file_once_for_its_check(optimizers, monkeypatch, tmp_path, builder_class,
                                                              checks, digests):
    # The stored model is vouched for by its entry, and an automatic builder's choice is not checked again.
    path = tmp_path / "model.onnx"
    onnx.save(doubles.tiny_model(), str(path))
    builder = builder_class()
    build(path, builder=builder)
    checked, digested = [], []
    real_check = onnx_utils._core.onnx_file_problem
    monkeypatch.setattr(onnx_utils._core, "onnx_file_problem", lambda name: checked.append(name) or real_check(name))
    real_digest = model_keys.file_digest
    monkeypatch.setattr(model_keys, "file_digest", lambda *args: digested.append(args) or real_digest(*args))
    build(path, builder=builder)
    assert checked == [os.fsencode(path)] * checks and len(digested) == digests and len(optimizers.runs) == 1


@pytest.mark.parametrize("seen_before", [False, True], ids=["new-process", "file-seen-before"])
def test_backend_error_on_a_current_entry_rebuilds_it_once_then_is_raised(
    optimizers, monkeypatch, tmp_path, seen_before
):
    path = tmp_path / "model.onnx"
    onnx.save(doubles.tiny_model(), str(path))
    build(path)
    if seen_before:
        # Tried on the entry it had while the worker digests it, as a large file is.
        monkeypatch.setattr(model_keys, "_INLINE_DIGEST_BYTES", -1)
    else:
        monkeypatch.setattr(assembly, "recalled_name", lambda *args: None)
    failing = doubles.RecordingBackend(fail=RuntimeError("engine"))
    monkeypatch.setattr(assembly, "OrtCpuBackend", failing)
    with pytest.warns(RuntimeWarning, match="cannot be loaded.*engine") as caught:
        with pytest.raises(RuntimeError, match="engine"):
            build(path)
    # One try on the entry, one on the entry built anew.
    assert (len(caught), len(failing.calls), len(optimizers.runs)) == (1, 2, 2)
    # The entry as built fails too: later creates raise at once, without building it again.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="engine"):
            build(path)
    assert (len(failing.calls), len(optimizers.runs)) == (3, 2)
    working = doubles.RecordingBackend()
    monkeypatch.setattr(assembly, "OrtCpuBackend", working)
    build(path)
    assert (len(working.calls), len(optimizers.runs)) == (1, 2)


def test_failed_optimization_leaves_no_entry(optimizers):
    model = doubles.tiny_model()
    optimizers.fail = ValueError("pass failed")
    with pytest.raises(ValueError, match="pass failed"):
        build(model)
    assert cache_dirs() == []  # not even the directory and its lock file

    optimizers.fail = None
    build(model)
    assert len(optimizers.runs) == 2


def test_failed_backend_keeps_the_stored_model(optimizers, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(assembly, "OrtCpuBackend", doubles.RecordingBackend(fail=RuntimeError("engine")))
        with pytest.raises(RuntimeError, match="engine"):
            build(doubles.tiny_model())
        # An engine that refuses the model as built refuses it again, without a rebuild or a warning.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeError, match="engine"):
                build(doubles.tiny_model())
    build(doubles.tiny_model())
    assert len(optimizers.runs) == 1


@pytest.mark.parametrize("error", [ValueError("too large"), EncodeError("too large")], ids=["ValueError", "EncodeError"])
def test_model_too_large_for_one_message_goes_to_a_data_file(optimizers, monkeypatch, error):
    from support.model_zoo import mlp_model

    model = mlp_model(hidden=64)  # W holds 4 KiB: large enough to leave the model file
    feeds = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 64), 0.5, np.float32)}

    real_serialized = onnx_utils._serialized

    def refusing_serialize(self, **kwargs):
        raise error

    def too_large(model):
        # The stored model does not fit into one message: protobuf refuses it.
        with monkeypatch.context() as patch:
            patch.setattr(onnx.ModelProto, "SerializeToString", refusing_serialize)
            return real_serialized(model)

    with monkeypatch.context() as patch:
        patch.setattr(onnx_utils, "_serialized", too_large)
        backend = build(model)
    (cache_dir,) = cache_dirs()
    assert {"model.onnx", "model.data"} <= {p.name for p in cache_dir.iterdir()}
    stored = onnx.load(str(cache_dir / "model.onnx"), load_external_data=False)
    assert any(t.data_location == onnx.TensorProto.EXTERNAL for t in stored.graph.initializer)
    for got, want in zip(backend(feeds), doubles.run_onnxruntime(model, feeds)):
        np.testing.assert_array_equal(got, want)
    record = json.loads((cache_dir / "model.onnx.record").read_text())
    assert set(record["files"]) == {"model.onnx", "model.data"}

    build(model)  # both files are the entry: a hit
    assert len(optimizers.runs) == 1


def _mlp_source(tmp_path, layout):
    """The 4 KiB MLP as given to the factory: in memory, or a file with its weights inline or apart."""
    from support.model_zoo import mlp_model

    model = mlp_model(hidden=64)
    if layout == "proto":
        return model, model
    path = tmp_path / "source" / "mlp.onnx"
    path.parent.mkdir()
    copy = onnx.ModelProto()
    copy.CopyFrom(model)  # saving with external data strips the tensors of the proto saved
    onnx.save_model(copy, str(path), save_as_external_data=layout == "external file", location="weights.bin")
    return model, path


@pytest.mark.parametrize(
    "layout, threshold, external",
    [
        ("proto", 1000, True),  # above the size for large models
        ("inline file", 1000, True),
        ("external file", None, True),  # the source kept its weights apart
        ("inline file", None, False),
        ("proto", None, False),
    ],
)
def test_large_model_entry_keeps_its_weights_in_a_data_file(optimizers, monkeypatch, tmp_path, layout, threshold, external):
    if threshold is not None:
        monkeypatch.setattr(assembly, "_LARGE_MODEL_BYTES", threshold)
    model, source = _mlp_source(tmp_path, layout)
    feeds = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 64), 0.5, np.float32)}
    want = doubles.run_onnxruntime(model, feeds)

    backend = build(source)
    (cache_dir,) = cache_dirs()
    files = {"model.onnx", "model.data"} if external else {"model.onnx"}
    assert {p.name for p in cache_dir.iterdir() if not p.name.startswith(".")} == files | {"model.onnx.record"}
    assert set(json.loads((cache_dir / "model.onnx.record").read_text())["files"]) == files
    stored = onnx.load(str(cache_dir / "model.onnx"), load_external_data=False)
    locations = {
        entry.value for t in stored.graph.initializer for entry in t.external_data if entry.key == "location"
    }
    assert locations == ({"model.data"} if external else set())
    for got, expected in zip(backend(feeds), want):
        np.testing.assert_array_equal(got, expected)
    assert build(source) is not None and len(optimizers.runs) == 1  # a hit


def test_data_file_of_an_entry_is_named_by_the_builder(optimizers, monkeypatch, tmp_path):
    assert (assembly.BaseBackendBuilder._MODEL_FILENAME, assembly.BaseBackendBuilder._MODEL_DATA_FILENAME) == (
        "model.onnx", "model.data")

    class Renamed(assembly.OrtCpuBackendBuilder):
        _MODEL_DATA_FILENAME = "weights.bin"

    model, source = _mlp_source(tmp_path, "external file")
    feeds = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 64), 0.5, np.float32)}
    backend = build(source, builder=Renamed())
    (cache_dir,) = cache_dirs()
    assert set(json.loads((cache_dir / "model.onnx.record").read_text())["files"]) == {"model.onnx", "weights.bin"}
    for got, expected in zip(backend(feeds), doubles.run_onnxruntime(model, feeds)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "damage",
    [
        lambda path: doubles.flip_keeping_size_and_time(path, 100),
        _truncate,
        lambda path: path.unlink(),
    ],
    ids=["bit flip", "truncated", "removed"],
)
def test_damaged_data_file_of_a_large_entry_is_rebuilt(optimizers, monkeypatch, tmp_path, damage):
    monkeypatch.setattr(assembly, "_LARGE_MODEL_BYTES", 1000)
    model, source = _mlp_source(tmp_path, "inline file")
    feeds = {"x": np.ones((2, 16), np.float32), "s": np.full((1, 64), 0.5, np.float32)}
    build(source)
    (cache_dir,) = cache_dirs()
    damage(cache_dir / "model.data")

    with pytest.warns(RuntimeWarning) as caught:
        backend = build(source)
    assert len(caught) == 1 and len(optimizers.runs) == 2
    for got, expected in zip(backend(feeds), doubles.run_onnxruntime(model, feeds)):
        np.testing.assert_array_equal(got, expected)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        build(source)
    assert len(optimizers.runs) == 2


# --------------------------------------------------------------------------- the trial run of a new entry


def reshape_model(batch="N") -> onnx.ModelProto:
    """x [batch, 4] -> y = reshape(x, [3, -1]): runs for a batch divisible by 3 only."""
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node("Reshape", ["x", "shape"], ["y"])],
        "reshape",
        [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [batch, 4])],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
        [onnx.numpy_helper.from_array(np.array([3, -1], np.int64), "shape")],
    )
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 17)])
    model.ir_version = 9
    return model


@pytest.mark.parametrize(
    "kind, builder",
    [
        ("mapping", "OrtCpuBackendBuilder"),
        ("bare array", "OrtCpuBackendBuilder"),
        ("torch tensor", "OrtCpuBackendBuilder"),
        ("mapping", "OpenvinoBackendBuilder"),
    ],
    ids=["mapping", "bare array", "torch tensor", "OpenVINO"],
)
def test_example_the_engine_fails_on_fails_the_create_and_keeps_no_entry(optimizers, kind, builder):
    builder = getattr(assembly, builder)()
    bad = np.ones((2, 4), np.float32)
    example = {"mapping": {"x": bad}, "bare array": bad, "torch tensor": torch.ones(2, 4)}[kind]
    with pytest.raises(Exception, match="reshape|Reshape") as excinfo:
        build(reshape_model(), input_example=example, builder=builder)
    assert any("trial run" in note and "kept" in note for note in excinfo.value.__notes__)
    # No note names the entry as kept: it went with the error.
    assert not any("kept in the cache entry" in note for note in excinfo.value.__notes__)
    assert cache_dirs() == []  # no entry, no directory, no lock file

    # The same example again: built and tried anew, never served from a kept entry.
    with pytest.raises(Exception, match="reshape|Reshape"):
        build(reshape_model(), input_example=example, builder=builder)
    assert len(optimizers.runs) == 2

    good = np.ones((3, 4), np.float32)
    backend = build(reshape_model(), input_example=good, builder=builder)
    assert backend(good)[0].shape == (3, 4)


def _int_input_model():
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node("Gather", ["table", "ids"], ["y"])],
        "lookup",
        [onnx.helper.make_tensor_value_info("ids", onnx.TensorProto.INT64, [1, 5])],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 5, 2])],
        [onnx.numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(3, 2), "table")],
    )
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 17)])
    model.ir_version = 9
    return model


@pytest.mark.parametrize(
    "model, example, tried",
    [
        (doubles.tiny_model(), None, None),  # no made-up inputs, not even for fixed shapes
        (_int_input_model(), None, None),
        (doubles.tiny_model(batch="N"), torch.full((5, 4), 2.0), {"x": np.full((5, 4), 2.0, np.float32)}),
        (_int_input_model(), np.array([[2, 1, 0, 1, 2]]), {"ids": np.array([[2, 1, 0, 1, 2]])}),
        (doubles.tiny_model(batch="N"), None, None),
    ],
    ids=["static float", "static int64", "example", "int64 example", "dynamic, no example"],
)
def test_new_entry_is_tried_once_on_the_callers_example_only(optimizers, monkeypatch, model, example, tried):
    recorder = doubles.RecordingBackend()
    monkeypatch.setattr(assembly, "OrtCpuBackend", recorder)
    build(model, input_example=example)
    build(model, input_example=example)  # a hit: not tried again
    assert len(recorder.calls) == 2
    if tried is None:
        assert recorder.runs == []
        return
    (run,) = recorder.runs
    assert list(run) == list(tried)
    for name, want in tried.items():
        assert type(run[name]) is np.ndarray and run[name].dtype == want.dtype
        np.testing.assert_array_equal(run[name], want)


def test_trial_failure_of_a_monkeypatched_engine_is_the_creates_error(optimizers, monkeypatch):
    recorder = doubles.RecordingBackend(fail_run=RuntimeError("kernel crashed"))
    monkeypatch.setattr(assembly, "OrtCpuBackend", recorder)
    with pytest.raises(RuntimeError) as excinfo:
        build(doubles.tiny_model(), input_example=np.ones((2, 4), np.float32))
    assert str(excinfo.value) == "kernel crashed"  # the engine's own error, the reason in a note
    assert len(excinfo.value.__notes__) == 1
    assert cache_dirs() == []
    # Without an example nothing is run: the entry is kept as built.
    build(doubles.tiny_model())
    assert len(recorder.runs) == 1 and (cache_dirs()[0] / "model.onnx").exists()


# --------------------------------------------------------------------------- concurrent builders


def test_threads_building_one_entry_all_succeed_and_optimize_once(optimizers):
    model = doubles.tiny_model()

    def worker():
        return build(model)(feed())[0]

    results = run_in_threads(worker, [()] * 8)
    assert len(results) == 8 and len(optimizers.runs) == 1
    expected = doubles.run_onnxruntime(model, feed())[0]
    for result in results:
        np.testing.assert_array_equal(result, expected)


def _process_worker(cache_root, model_bytes, runs_file, barrier):
    use_cache_root(cache_root)
    factory = doubles.RecordingOptimizerFactory()
    assembly.OptimizerFactory = factory
    barrier.wait()
    backend = build(onnx.load_from_string(model_bytes))
    out = backend(feed())[0]
    with open(runs_file, "a") as stream:
        stream.write(f"{len(factory.runs)}\n")
    return out


def test_processes_building_one_entry_all_succeed_and_optimize_once(tmp_path):
    model = doubles.tiny_model()
    runs_file = tmp_path / "runs.txt"
    context = multiprocessing.get_context("spawn")
    with context.Manager() as manager:
        barrier = manager.Barrier(4)
        with context.Pool(4) as pool:
            outs = pool.starmap(
                _process_worker,
                [(cache_root(), model.SerializeToString(), runs_file, barrier)] * 4,
            )
    expected = doubles.run_onnxruntime(model, feed())[0]
    for out in outs:
        np.testing.assert_array_equal(out, expected)
    assert sorted(runs_file.read_text().split()) == ["0", "0", "0", "1"]


# --------------------------------------------------------------------------- interface errors


def test_interface_errors(optimizers):
    with pytest.raises(TypeError):
        assembly.OrtCpuBackendBuilder()(model=doubles.tiny_model())  # model_type and input_example required
    with pytest.raises(TypeError):
        assembly.BaseBackendBuilder()
    with pytest.raises(TypeError, match="unexpected model type"):
        build(b"not a model or path")
    with pytest.raises(RuntimeError, match="StubBackendBuilder cannot be used as real builder"):
        assembly.StubBackendBuilder()(model=doubles.tiny_model(), model_type=None, input_example=None)
    assert cache_dirs() == [] and optimizers.runs == []


def test_salt_must_be_bytes(optimizers):
    class TextSalt(assembly.OrtCpuBackendBuilder):
        def _salt(self, *objs):
            return "text"

    with pytest.raises(TypeError, match="bytes"):
        build(doubles.tiny_model(), builder=TextSalt())


# --------------------------------------------------------------------------- model paths


@pytest.mark.parametrize("backend_type", list(BackendType), ids=lambda t: t.name)
@pytest.mark.parametrize("kind, error, text", ODD_PATHS)
def test_what_is_no_model_file_is_refused_before_its_digest(
    every_builder, tmp_path, monkeypatch, backend_type, kind, error, text
):
    # Every provider here: an absent one is refused before the model is looked at.
    monkeypatch.setattr(
        assembly.ort, "get_available_providers",
        lambda: ["TensorrtExecutionProvider", "CUDAExecutionProvider", "OpenVINOExecutionProvider", "CPUExecutionProvider"],
    )
    with odd_path(kind, tmp_path) as path:
        with pytest.raises(error) as caught:
            every_builder.create(path, backend_type, input_example=np.ones((2, 4), np.float32))
    assert text in str(caught.value) and path in str(caught.value)
    assert not cache_root().exists()  # no cache directory made


@pytest.mark.parametrize("backend_type", [BackendType.ORT_CPU, BackendType.OPENVINO], ids=lambda t: t.name)
def test_symlink_to_a_model_file_is_taken(tmp_path, backend_type):
    model = doubles.tiny_model()
    onnx.save(model, tmp_path / "model.onnx")
    (tmp_path / "link.onnx").symlink_to("model.onnx")
    feed = {"x": np.ones((2, 4), np.float32)}

    backend = catalog.BackendFactory().create(str(tmp_path / "link.onnx"), backend_type)

    np.testing.assert_allclose(backend(feed)[0], doubles.run_onnxruntime(model, feed)[0], rtol=1e-5, atol=1e-5)


# --------------------------------------------------------------------------- input examples


def two_input_model():
    from support.model_zoo import mlp_model

    return mlp_model()  # inputs x and s, initializers W and b


@pytest.mark.parametrize(
    "example, expected_keys",
    [
        ({"s": 1, "x": 2}, ["s", "x"]),  # a mapping passes as it is
        ([1, 2], ["x", "s"]),
        ((1, 2), ["x", "s"]),
    ],
)
def test_normalize_input_example(example, expected_keys):
    result = normalize_input_example(example, two_input_model())
    assert list(result) == expected_keys
    if isinstance(example, dict):
        assert result is example


def test_normalize_bare_value_goes_to_the_only_real_input():
    model = doubles.tiny_model()
    model.graph.input.append(onnx.helper.make_tensor_value_info("W", onnx.TensorProto.FLOAT, [4, 3]))
    value = np.ones((2, 4))
    assert normalize_input_example(value, model) == {"x": value}


@pytest.mark.parametrize(
    "example, model, message",
    [
        (np.ones(3), two_input_model(), r"a single value, but the model has 2 inputs: \['x', 's'\]"),
        ([1, 2, 3], two_input_model(), r"3 values, but the model has 2 inputs: \['x', 's'\]"),
        ([1, 2], doubles.tiny_model(), r"2 values, but the model has 1 inputs: \['x'\]"),
        ({"x": 1, "ids": 2}, two_input_model(), r"names \['ids'\], which is no input of the model; its inputs are \['x', 's'\]"),
        ({"a": 1, "b": 2}, doubles.tiny_model(), r"names \['a', 'b'\], which are no inputs of the model; its inputs are \['x'\]"),
    ],
)
def test_normalize_count_mismatch_names_the_inputs(example, model, message):
    with pytest.raises(ValueError, match=message):
        normalize_input_example(example, model)


# The types whose engines build here (TensorRT's on its stand-in).
_BUILT_HERE = [BackendType.ORT_CPU, BackendType.OPENVINO, BackendType.AUTO_CPU, BackendType.TENSORRT, BackendType.TENSORRT_FP16]


@pytest.mark.parametrize("backend_type", _BUILT_HERE, ids=lambda t: t.name)
def test_example_that_names_no_input_is_refused_with_the_names(every_builder, backend_type):
    # tiny_model's one input is x: "ids" would leave it unfed.
    example = {"ids": np.ones((2, 4), np.float32)}
    with pytest.raises(ValueError) as caught:
        every_builder.create(doubles.tiny_model(), backend_type, input_example=example)
    assert "['ids']" in str(caught.value) and "['x']" in str(caught.value)
    assert cache_dirs() == []


@pytest.mark.parametrize("backend_type", list(BackendType), ids=lambda t: t.name)
def test_model_in_memory_without_its_external_data_is_refused_before_any_work(every_builder, tmp_path, backend_type):
    model = doubles.tiny_model()
    onnx.save_model(model, str(tmp_path / "model.onnx"), save_as_external_data=True, location="weights", size_threshold=0)
    unloaded = onnx.load(str(tmp_path / "model.onnx"), load_external_data=False)
    with pytest.raises(ValueError, match="loaded without its external data") as caught:
        every_builder.create(unloaded, backend_type)
    assert "'weights'" in str(caught.value) and "onnx.load" in str(caught.value)
    assert not cache_root().exists()


# --------------------------------------------------------------------------- content checks and model versions


def _weights_offset(path):
    data = path.read_bytes()
    weights = onnx.load(str(path)).graph.initializer[0].raw_data
    return data.index(weights) + 5


@pytest.mark.parametrize(
    "damage",
    [
        lambda path: doubles.flip_keeping_size_and_time(path, _weights_offset(path)),
        lambda path: doubles.flip_keeping_size_and_time(path, 0),
    ],
    ids=["weights", "structure"],
)
def test_entry_whose_bytes_changed_with_size_and_time_kept_is_rebuilt(optimizers, damage):
    model = doubles.tiny_model()
    build(model)
    (cache_dir,) = cache_dirs()
    damage(cache_dir / "model.onnx")

    with pytest.warns(RuntimeWarning, match="changed after it was built") as caught:
        backend = build(model)
    assert len(caught) == 1 and len(optimizers.runs) == 2
    np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        build(model)
    assert len(optimizers.runs) == 2


def test_record_that_lists_no_file_is_a_miss(optimizers):
    model = doubles.tiny_model()
    build(model)
    (cache_dir,) = cache_dirs()
    record_path = cache_dir / "model.onnx.record"
    record = json.loads(record_path.read_text())
    record["files"] = {}
    record_path.write_text(json.dumps(record))
    doubles.flip_keeping_size_and_time(cache_dir / "model.onnx", _weights_offset(cache_dir / "model.onnx"))

    with pytest.warns(RuntimeWarning, match="record"):
        backend = build(model)
    assert len(optimizers.runs) == 2
    np.testing.assert_array_equal(backend(feed())[0], doubles.run_onnxruntime(model, feed())[0])


class _SlowToCreate(doubles.RecordingOptimizerFactory):
    """Takes a moment to choose the passes, as the real factory's first call does."""

    def create(self, backend_type, model_type):
        import time

        time.sleep(0.004)
        return super().create(backend_type, model_type)


def test_model_file_replaced_while_an_entry_is_built_gives_an_entry_of_one_version(monkeypatch, tmp_path):
    import morvane.utils.cache_keys as cache_keys

    monkeypatch.setattr(assembly, "OptimizerFactory", _SlowToCreate())
    directory = tmp_path / "deploy"
    directory.mkdir()
    path = directory / "model.onnx"
    x = feed()
    builder = assembly.OrtCpuBackendBuilder()
    salt = builder._salt(builder.BACKEND_TYPE, None, None, {})
    swaps = 0
    for round_ in range(12):
        versions = [doubles.tiny_model_version(round_ + shift) for shift in (0.25, 0.5)]
        expected = {}
        for version in versions:
            onnx.save(version, str(path))
            name = cache_keys.model_cache_dir(model=path, salt=salt, prefix="ORT_CPU").name
            expected[name] = doubles.run_onnxruntime(version, x)[0]
        swapper = doubles.RenameSwapper(directory, [{"model.onnx": v.SerializeToString()} for v in versions], 0.001)
        with swapper:
            backend = build(path, builder=builder)
        swaps += swapper.swaps
        assert any(np.array_equal(backend(x)[0], out) for out in expected.values())
        # Every entry holds the version its directory is named after.
        for cache_dir in cache_dirs():
            if cache_dir.name in expected and (cache_dir / "model.onnx").exists():
                stored = doubles.run_onnxruntime(cache_dir / "model.onnx", x)[0]
                np.testing.assert_array_equal(stored, expected[cache_dir.name], err_msg=cache_dir.name)
        # With the first version in place, its own outputs.
        first = cache_keys.model_cache_dir(model=path, salt=salt, prefix="ORT_CPU").name
        np.testing.assert_array_equal(build(path, builder=builder)(x)[0], expected[first])
    assert swaps > 0
