"""The stand-in ``tensorrt`` package as the TensorRT tests use it: the ``trt``
fixture (one test per emulated release), the backend module imported against
it, and the helpers the in-process and multi-process tests share."""

import sys
import warnings

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from support import STAND_INS

_MODULES = ("tensorrt", "morvane.backend.tensorrt", "morvane.utils.tensorrt")
RELEASES = ["10", "11"]


def _forget_modules():
    for name in _MODULES:
        sys.modules.pop(name, None)
    for package_name in ("morvane.backend", "morvane.utils"):
        package = sys.modules.get(package_name)
        if package is not None and "tensorrt" in vars(package):
            delattr(package, "tensorrt")


@pytest.fixture(params=RELEASES, ids=[f"trt{r}" for r in RELEASES])
def trt(request):
    """The stand-in ``tensorrt`` module speaking one release, importable for this test only."""
    _forget_modules()
    sys.path.insert(0, STAND_INS)
    try:
        import tensorrt

        tensorrt.emulate_release(request.param)
        tensorrt.reset_calls()
        yield tensorrt
    finally:
        sys.path.remove(STAND_INS)
        _forget_modules()


def is_11(trt) -> bool:
    return trt.__version__.startswith("11.")


def mlp_feed(batch: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    return {
        "x": rng.standard_normal((batch, 16)).astype(np.float32),
        "s": rng.standard_normal((1, 8)).astype(np.float32),
    }


def onnxruntime_outputs(model: onnx.ModelProto, feed):
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1  # no thread pool to start and stop per call
    session = ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
    return session.run(None, feed)


@pytest.fixture
def mod(trt, fake_cuda):
    """``morvane.backend.tensorrt`` imported against the stand-in."""
    import morvane.backend.tensorrt as module

    return module


ENTRY_FILES = [".model.engine.lock", "model.engine", "model.engine.record"]


def construct(mod, model, path, **kwargs):
    """Constructs a backend, returning it with the RuntimeWarnings raised meanwhile."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        backend = mod.TensorrtBackend(model, engine_cache_path=path, **kwargs)
    return backend, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


def shape_values_hook(trt, values):
    """A builder callback whose optimization profile holds the values of shape-tensor inputs:
    ``values`` maps each input name to its minimum, optimum and maximum values."""

    def hook(builder, config):
        profile = builder.create_optimization_profile()
        for name, (low, opt, high) in values.items():
            profile.set_shape_input(name, low, opt, high)
        config.add_optimization_profile(profile)

    return hook


def workspace_hook(trt, size):
    def hook(builder, config):
        config.set_memory_pool_limit(pool=trt.MemoryPoolType.WORKSPACE, pool_size=size)

    return hook


class WrappedFile:
    """A binary file whose ``write`` a subclass changes."""

    def __init__(self, file):
        self._file = file

    def __getattr__(self, name):
        return getattr(self._file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()
