"""The TensorRT engine cache under several processes: builders racing on one
engine file, and builders killed (SIGKILL) at random moments while they build
and write it."""

import io
import multiprocessing
import os
import random
import signal
import time
import warnings

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from support.model_zoo import _finish
from support.model_zoo import mlp_model
from support.files import listing
from support.tensorrt_stand_in import (  # noqa: F401 - fixtures
    ENTRY_FILES,
    WrappedFile,
    construct,
    mlp_feed,
    mod,
    onnxruntime_outputs,
    trt,
    workspace_hook,
)

_FORK = multiprocessing.get_context("fork")


def wide_model() -> "onnx.ModelProto":  # noqa: F821
    """x [2, 256] @ W [256, 2048]: an engine of about 2 MB, so writing it takes a while."""
    rng = np.random.default_rng(3)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["y"])],
        "wide",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 256])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 2048])],
        [numpy_helper.from_array(rng.standard_normal((256, 2048)).astype(np.float32), "W")],
    )
    return _finish(graph)


def _construct_in_child(mod, trt, model, path, started, builds):
    warnings.simplefilter("ignore")
    trt.reset_calls()
    started.wait()
    mod.TensorrtBackend(model, engine_cache_path=path)
    with builds.get_lock():
        builds.value += trt.calls["build_serialized_network"]


def test_concurrent_builders_in_processes_build_once(mod, trt, tmp_path, monkeypatch):
    real_build = trt.Builder.build_serialized_network

    def slow_build(self, network, config):
        time.sleep(0.2)  # long enough for every builder to be waiting on the entry
        return real_build(self, network, config)

    monkeypatch.setattr(trt.Builder, "build_serialized_network", slow_build)
    path = tmp_path / "cache" / "model.engine"
    model = mlp_model(batch=2)
    started, builds = _FORK.Event(), _FORK.Value("i", 0)
    children = [
        _FORK.Process(target=_construct_in_child, args=(mod, trt, model, path, started, builds)) for _ in range(4)
    ]
    for child in children:
        child.start()
    started.set()
    for child in children:
        child.join(30)
    assert [child.exitcode for child in children] == [0] * 4
    assert builds.value == 1

    trt.reset_calls()
    backend, warned = construct(mod, model, path)
    assert warned == [] and trt.calls["build_serialized_network"] == 0
    feed = mlp_feed(2)
    for got, want in zip(backend(feed), onnxruntime_outputs(model, feed)):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
    assert listing(path.parent) == ENTRY_FILES


class _SlowDisk(WrappedFile):
    """A binary file written in small chunks with pauses: a slow disk, so that kills land mid-write."""

    def write(self, data):
        view = memoryview(data).cast("B")
        for start in range(0, len(view), 1 << 16):
            self._file.write(view[start:start + (1 << 16)])
            self._file.flush()
            time.sleep(0.0005)
        return len(view)


def _build_forever(mod, trt, model, path, started):
    warnings.simplefilter("ignore")
    real_open = io.open
    io.open = lambda file, mode="r", *a, **k: (
        _SlowDisk(real_open(file, mode, *a, **k)) if mode == "wb" else real_open(file, mode, *a, **k)
    )
    started.set()
    sizes = (1 << 20, (1 << 20) + 1)
    i = 0
    while True:  # every construction is a miss: the settings alternate
        mod.TensorrtBackend(model, engine_cache_path=path, builder_config_cb=workspace_hook(trt, sizes[i % 2]))
        i += 1


# The cache path is the same on every release: one release keeps the suite fast.
@pytest.mark.parametrize("trt", ["10"], indirect=True)
def test_builders_killed_at_random_moments_leave_nothing_broken(mod, trt, tmp_path):
    rounds = 24
    rng = random.Random(20261231)
    model = wide_model()
    feed = {"x": np.random.default_rng(4).standard_normal((2, 256)).astype(np.float32)}
    (expected,) = onnxruntime_outputs(model, feed)
    path = tmp_path / "model.engine"
    seen = {"building": 0, "writing": 0, "installing": 0, "elsewhere": 0}
    runtime = trt.Runtime(trt.Logger())

    for _ in range(rounds):
        started = _FORK.Event()
        child = _FORK.Process(target=_build_forever, args=(mod, trt, model, path, started))
        child.start()
        assert started.wait(10)
        time.sleep(rng.uniform(0.0, 0.06))
        os.kill(child.pid, signal.SIGKILL)
        child.join(10)
        assert child.exitcode == -signal.SIGKILL

        # Where the kill landed, told from what it left.
        scratch = [p for p in tmp_path.iterdir() if p.name.startswith(".model.engine.build-")]
        written = [p / "model.engine" for p in scratch if (p / "model.engine").exists()]
        if written and runtime.deserialize_cuda_engine(written[0].read_bytes()) is None:
            seen["writing"] += 1
        elif scratch and not written:
            seen["building"] += 1
        elif scratch or not (tmp_path / "model.engine.record").exists():
            seen["installing"] += 1
        else:
            seen["elsewhere"] += 1

        # Whatever the kill left, an entry the dead builder was making is a hit
        # only when complete, and a normal build succeeds.
        backend, _ = construct(mod, model, path, builder_config_cb=workspace_hook(trt, 1 << 20))
        np.testing.assert_allclose(backend(feed)[0], expected, rtol=1e-5, atol=1e-5)
        backend, warned = construct(mod, model, path)  # other settings: always a build
        assert len(warned) <= 1
        assert listing(tmp_path) == ENTRY_FILES  # the dead builder's scratch is gone
        np.testing.assert_allclose(backend(feed)[0], expected, rtol=1e-5, atol=1e-5)

    print(f"\n{rounds} SIGKILLs of engine builders, by where they landed: {seen}")
    assert sum(seen.values()) == rounds
