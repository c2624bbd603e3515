"""A recording stand-in for ``onnxruntime.InferenceSession``.

It records what it is constructed with and every run/bind call, and really
computes: the model runs on a real CPU session. On the I/O binding route it
reads inputs at the bound addresses and writes supplied outputs at theirs, so
host memory that poses as "cuda" (the ``fake_cuda`` fixture) works too.

For the TensorRT provider it does what the provider does with its engine
cache and calibration table: an engine is named by a fingerprint of the
model's file name (for a model file; not its directory), the graph's input
names and ordered node outputs only (not its weights), and a cached engine is
used in place of the model; with
"trt_int8_use_native_calibration_table" true the table file's first line
must hold "TRT-".

    recorder = install_fake_session(monkeypatch)
    backend = OrtTensorrtBackend(model, ...)
    recorder.last.provider_options  # what the backend handed to the session
"""

import ctypes
import hashlib
from pathlib import Path
from typing import Any

import numpy as np
import onnx
import onnxruntime as ort

from morvane.utils.common import ort_value_dtype_to_np_dtype

# Captured before any test replaces it.
_REAL_SESSION = ort.InferenceSession


def _host_view(ptr: int, shape, dtype) -> np.ndarray:
    """numpy view of ``shape``/``dtype`` data at a raw host address."""
    dtype = np.dtype(dtype)
    shape = tuple(int(d) for d in shape)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    if nbytes == 0:
        return np.empty(shape, dtype)
    buffer = (ctypes.c_ubyte * nbytes).from_address(int(ptr))
    return np.frombuffer(buffer, dtype=dtype).reshape(shape)


class FakeIOBinding:
    """Records ``bind_input``/``bind_output`` keywords, in call order."""

    def __init__(self, session: "FakeInferenceSession"):
        self.session = session
        self.inputs: list[dict[str, Any]] = []
        self.outputs: list[dict[str, Any]] = []
        self._results: list[Any] | None = None
        self._keep: dict[Any, Any] = {}  # bound objects, alive as long as the binding
        self.bind_calls = 0  # of every bind method

    def bind_input(self, **kwargs):
        self.bind_calls += 1
        self._bind(self.inputs, kwargs)

    def bind_output(self, **kwargs):
        self.bind_calls += 1
        self._bind(self.outputs, kwargs)

    def clear_binding_inputs(self):
        self.inputs.clear()

    def clear_binding_outputs(self):
        self.outputs.clear()

    # The numpy and OrtValue forms are recorded as the address form they stand for.
    def bind_cpu_input(self, name, arr_on_cpu):
        self.bind_calls += 1
        self._keep[("in", name)] = arr_on_cpu
        self._bind(self.inputs, dict(name=name, device_type="cpu", device_id=0, shape=arr_on_cpu.shape,
                                     element_type=arr_on_cpu.dtype, buffer_ptr=arr_on_cpu.ctypes.data))

    def bind_ortvalue_output(self, name, ortvalue):
        self.bind_calls += 1
        self._keep[("out", name)] = ortvalue
        self._bind(self.outputs, dict(name=name, device_type=ortvalue.device_name(),
                                      device_id=ortvalue.__dlpack_device__()[1], shape=ortvalue.shape(),
                                      element_type=ort_value_dtype_to_np_dtype(ortvalue.data_type()),
                                      buffer_ptr=ortvalue.data_ptr()))

    @staticmethod
    def _bind(bound: list[dict[str, Any]], kwargs: dict[str, Any]):
        # As ONNX Runtime does, binding a name again replaces it in place.
        for i, entry in enumerate(bound):
            if entry["name"] == kwargs["name"]:
                bound[i] = kwargs
                return
        bound.append(kwargs)

    def get_outputs(self) -> list[Any]:
        if self._results is None:
            raise RuntimeError("get_outputs() before run_with_iobinding()")
        return list(self._results)

    def _run(self):
        feed = {
            b["name"]: _host_view(b["buffer_ptr"], b["shape"], b["element_type"]).copy()
            for b in self.inputs
        }
        computed = self.session.compute(feed)
        results = []
        for b in self.outputs:
            value = computed[b["name"]]
            if "buffer_ptr" in b:
                target = _host_view(b["buffer_ptr"], b["shape"], b["element_type"])
                if target.shape != value.shape or target.dtype != value.dtype:
                    raise RuntimeError(
                        f"output {b['name']}: bound {target.shape} {target.dtype}, "
                        f"model gives {value.shape} {value.dtype}"
                    )
                target[...] = value
            results.append(ort.OrtValue.ortvalue_from_numpy(value, b["device_type"], b["device_id"]))
        self._results = results


def _is_true(value: Any) -> bool:
    return str(value) in ("1", "True", "true")


def _tensorrt_provider(model: bytes, origin: str | None, options: dict[str, Any]) -> bytes:
    """The model the TensorRT provider runs: a cached engine's, when one exists."""
    cache_path = options.get("trt_engine_cache_path")
    table_name = options.get("trt_int8_calibration_table_name")
    if _is_true(options.get("trt_int8_enable")) and table_name:
        table = Path(cache_path or ".") / table_name
        if _is_true(options.get("trt_int8_use_native_calibration_table")):
            with table.open("rb") as table_file:
                if b"TRT-" not in table_file.readline():
                    raise RuntimeError(f"This is not a TensorRT generated calibration table {table}")
    if not (_is_true(options.get("trt_engine_cache_enable")) and cache_path):
        return model
    proto = onnx.load_from_string(model)
    fingerprint = hashlib.md5()
    for name in [i.name for i in proto.graph.input] + [o for n in proto.graph.node for o in n.output]:
        fingerprint.update(name.encode())
    if origin is not None:
        fingerprint.update(Path(origin).name.encode())  # a model file: its name too
    engine = Path(cache_path) / f"TensorrtExecutionProvider_{fingerprint.hexdigest()}.engine"
    if engine.exists():
        return engine.read_bytes()
    engine.write_bytes(model)
    return model


class FakeInferenceSession:
    """Records its construction and calls; computes on a real CPU session."""

    def __init__(self, recorder: "SessionRecorder", path_or_bytes, sess_options=None,
                 providers=None, provider_options=None, **kwargs):
        self.path_or_bytes = path_or_bytes
        self.sess_options = sess_options
        self.providers = providers
        # Snapshot of the mappings as handed over: later changes by anyone show up as a difference.
        self.provider_options = provider_options
        self.provider_options_at_creation = [dict(o) for o in provider_options or []]
        self.kwargs = kwargs
        self.fallback_disabled = False
        self.runs: list[dict[str, Any]] = []
        self.bindings: list[FakeIOBinding] = []
        self.binding_runs: list[dict[str, Any]] = []
        self._reported_providers = recorder.reported_providers
        model = path_or_bytes if isinstance(path_or_bytes, bytes) else onnx.load(path_or_bytes).SerializeToString()
        if providers and providers[0] == "TensorrtExecutionProvider":
            origin = None if isinstance(path_or_bytes, bytes) else str(path_or_bytes)
            model = _tensorrt_provider(model, origin, (provider_options or [{}])[0])
        self._real = _REAL_SESSION(model, providers=["CPUExecutionProvider"])
        recorder.sessions.append(self)

    # -- description ---------------------------------------------------------
    def get_inputs(self):
        return self._real.get_inputs()

    def get_outputs(self):
        return self._real.get_outputs()

    def get_providers(self):
        if self._reported_providers is not None:
            return list(self._reported_providers)
        return list(self.providers) + ["CPUExecutionProvider"]

    def disable_fallback(self):
        self.fallback_disabled = True

    # -- running -------------------------------------------------------------
    def compute(self, feed: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        names = [o.name for o in self._real.get_outputs()]
        return dict(zip(names, self._real.run(None, feed)))

    def run(self, output_names, input_feed, run_options=None, **kwargs):
        self.runs.append(dict(output_names=output_names, input_feed=input_feed,
                              run_options=run_options, kwargs=kwargs))
        return self._real.run(output_names, input_feed, run_options)

    def io_binding(self) -> FakeIOBinding:
        binding = FakeIOBinding(self)
        self.bindings.append(binding)
        return binding

    def run_with_iobinding(self, iobinding, run_options=None, **kwargs):
        self.binding_runs.append(dict(binding=iobinding, run_options=run_options, kwargs=kwargs))
        iobinding._run()


class SessionRecorder:
    """Sessions created while the fake is installed, oldest first."""

    def __init__(self, reported_providers=None):
        self.sessions: list[FakeInferenceSession] = []
        self.reported_providers = reported_providers

    @property
    def last(self) -> FakeInferenceSession:
        return self.sessions[-1]

    def __call__(self, *args, **kwargs) -> FakeInferenceSession:
        return FakeInferenceSession(self, *args, **kwargs)


def install_fake_session(monkeypatch, reported_providers=None) -> SessionRecorder:
    """Replaces ``onnxruntime.InferenceSession`` with the recording fake.

    ``reported_providers``: what ``get_providers()`` answers; by default the
    requested providers come first, as when ONNX Runtime honours the request.
    """
    recorder = SessionRecorder(reported_providers)
    monkeypatch.setattr(ort, "InferenceSession", recorder)
    return recorder
