"""Doubles for the backend builder and factory tests: a recording optimizer
factory, a recording backend class, the engine modules imported against the
TensorRT stand-in, and small models."""

import importlib
import os
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from morvane.utils.onnx import model_inputs_info
from support import STAND_INS



# Modules that a re-import against the TensorRT stand-in replaces.
_ENGINE_MODULES = (
    "tensorrt",
    "morvane.utils.tensorrt",
    "morvane.backend.tensorrt",
    "morvane.backend.ort_tensorrt",
    "morvane.backend.engine_assembly",
    "morvane.backend.engine_catalog",
)

MARK = "rewritten by the optimizer"


def tiny_model(batch=2) -> onnx.ModelProto:
    """x [batch, 4] -> y = relu(x @ W + b) [batch, 3]."""
    rng = np.random.default_rng(0)
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["x", "W"], ["xw"]),
            helper.make_node("Add", ["xw", "b"], ["s"]),
            helper.make_node("Relu", ["s"], ["y"]),
        ],
        "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [batch, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, 3])],
        [
            numpy_helper.from_array(rng.standard_normal((4, 3)).astype(np.float32), "W"),
            numpy_helper.from_array(rng.standard_normal(3).astype(np.float32), "b"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    onnx.checker.check_model(model)
    return model


def qdq_model() -> onnx.ModelProto:
    """x [1, 4] -> QuantizeLinear -> DequantizeLinear -> Relu -> y."""
    graph = helper.make_graph(
        [
            helper.make_node("QuantizeLinear", ["x", "scale", "zero"], ["q"]),
            helper.make_node("DequantizeLinear", ["q", "scale", "zero"], ["d"]),
            helper.make_node("Relu", ["d"], ["y"]),
        ],
        "qdq",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
        [
            numpy_helper.from_array(np.array(0.1, dtype=np.float32), "scale"),
            numpy_helper.from_array(np.array(0, dtype=np.int8), "zero"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    return model


def run_onnxruntime(model, feed):
    import onnxruntime as ort

    source = model.SerializeToString() if isinstance(model, onnx.ModelProto) else str(model)
    return ort.InferenceSession(source, providers=["CPUExecutionProvider"]).run(None, feed)


class RecordingOptimizerFactory:
    """Stands in for ``OptimizerFactory``: its chain marks the model in place,
    as the graph passes do, and records every call."""

    def __init__(self, fail: Exception = None):
        self.creates = []
        self.runs = []
        self.fail = fail

    def __call__(self):  # used in place of the class: ``OptimizerFactory()``
        return self

    def create(self, backend_type, model_type):
        self.creates.append((backend_type, model_type))

        def optimizer(model, input_example=None, **kwargs):
            self.runs.append({"backend_type": backend_type, "model": model, "input_example": input_example,
                              "kwargs": kwargs, "already_marked": model.doc_string == MARK})
            model.doc_string = MARK
            if self.fail is not None:
                raise self.fail
            return model

        return optimizer


class RecordingBackend:
    """Stands in for a backend class: records how it was constructed and the
    runs of the backends it made (``fail_run``: each run raises it)."""

    def __init__(self, fail: Exception = None, fail_run: Exception = None):
        self.calls = []
        self.runs = []
        self.fail = fail
        self.fail_run = fail_run

    def __call__(self, model, **kwargs):
        self.calls.append({"model": model, **kwargs})
        try:
            info = os.stat(model)
        except (OSError, TypeError):
            pass
        else:
            _MADE_FROM[os.fspath(model)] = (info.st_dev, info.st_ino)
        if self.fail is not None:
            raise self.fail
        return _RecordedBackend(self, [info.name for info in model_inputs_info(str(model))])


class _RecordedBackend:
    def __init__(self, recorder, input_names):
        self._recorder = recorder
        self._input_names = input_names

    def get_inputs(self):
        from morvane.utils.common import TensorInfo

        return [TensorInfo(name=name, shape=None) for name in self._input_names]

    def __call__(self, inputs):
        self._recorder.runs.append(inputs)
        if self._recorder.fail_run is not None:
            raise self._recorder.fail_run
        return []


# The file each recorded backend was made from, by path: a new entry's build
# directory is gone once its files are the entry's.
_MADE_FROM: dict[str, tuple[int, int]] = {}


def entry_dir(model_path) -> Path:
    """The cache directory of the model file a backend was given: the stored
    one, or for a new entry (built in the cache's scratch area) the one its file became."""
    path = Path(model_path)
    scratch_area = path.parent.parent
    if scratch_area.name != ".scratch":
        return path.parent
    made_from = _MADE_FROM[os.fspath(path)]
    for stored in scratch_area.parent.glob(f"*/{path.name}"):
        info = stored.stat()
        if (info.st_dev, info.st_ino) == made_from:
            return stored.parent
    raise AssertionError(f"no cache entry holds the file built at {path}")


def forget_engine_modules():
    saved = {name: sys.modules.pop(name, None) for name in _ENGINE_MODULES}
    return saved


def restore_engine_modules(saved):
    for name in _ENGINE_MODULES:
        sys.modules.pop(name, None)
    for name, module in saved.items():
        if module is not None:
            sys.modules[name] = module
            package, _, attribute = name.rpartition(".")
            if package in sys.modules:
                setattr(sys.modules[package], attribute, module)


def import_with_tensorrt_stand_in(blocked=()):
    """engine_assembly imported afresh with the stand-in ``tensorrt`` on the path;
    ``blocked`` modules fail to import. Returns (assembly, catalog, tensorrt, saved)."""
    saved = forget_engine_modules()
    sys.path.insert(0, STAND_INS)
    for name in blocked:
        sys.modules[name] = None
    try:
        assembly = importlib.import_module("morvane.backend.engine_assembly")
        catalog = importlib.import_module("morvane.backend.engine_catalog")
        trt = importlib.import_module("tensorrt")
    finally:
        sys.path.remove(STAND_INS)
        for name in blocked:
            sys.modules.pop(name, None)
    return assembly, catalog, trt, saved


def tiny_model_version(shift: float, batch=2) -> onnx.ModelProto:
    """``tiny_model`` with ``shift`` added to its weights: same size, other outputs."""
    model = tiny_model(batch)
    weights = model.graph.initializer[0]
    weights.raw_data = (np.frombuffer(weights.raw_data, np.float32) + np.float32(shift)).tobytes()
    return model


def flip_keeping_size_and_time(path, offset: int) -> None:
    """Bit rot: the byte at ``offset`` inverted, size and modification time as they were."""
    import os

    info = os.stat(path)
    with open(path, "r+b") as stream:
        stream.seek(offset)
        byte = stream.read(1)
        stream.seek(offset)
        stream.write(bytes([byte[0] ^ 0xFF]))
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


class RenameSwapper:
    """A deploy script on a thread: puts each version in turn in place by rename, every ``interval`` seconds.

    A version maps file names (relative to ``directory``) to their bytes; its
    files are replaced one after the other. On exit the first version is in place.
    """

    def __init__(self, directory, versions, interval=0.002):
        import threading

        self._directory = Path(directory)
        self._versions = versions
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.swaps = 0
        self._put(versions[0])

    def _put(self, version):
        import os

        for name, data in version.items():
            temporary = self._directory / f".{name}.swap"
            temporary.write_bytes(data)
            os.replace(temporary, self._directory / name)

    def _run(self):
        index = 0
        while not self._stop.wait(self._interval):
            index = (index + 1) % len(self._versions)
            self._put(self._versions[index])
            self.swaps += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._put(self._versions[0])
