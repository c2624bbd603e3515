"""ONNX Runtime's private members that morvane's fast paths use, in one place.

Each accessor returns the private object, or None when this ONNX Runtime does
not have it; the callers then take the public API, with the same results.
Nothing here is read at import time.
"""

import logging
import os
import threading
from pathlib import Path
from typing import Any

import onnxruntime as ort
from onnx import ModelProto


__all__ = [
    "native_session",
    "native_binding",
    "c_device",
    "native_value",
    "has_shape_inference_steps",
    "infer_shapes",
]

_LOGGER = logging.getLogger(__name__)

# The private members, by name: a release that renames one turns its fast path off.
_SESSION = "_sess"
_BINDING = "_iobinding"
_WEBGPU_CAPTURE = "_is_webgpu_graph_capture_enabled"
_GET_C_DEVICE = "_get_c_device"
_VALUE = "_ortvalue"
_SHAPE_STEPS = ("_preprocess", "_infer_impl", "_update_output_from_vi", "run_")
# What the public shape inference writes into the working directory when it gives up.
_SHAPE_DUMP = "sym_shape_infer_temp.onnx"
_INCOMPLETE = "Incomplete symbolic shape inference"


def native_session(session: ort.InferenceSession) -> Any | None:
    """The session's native object, whose ``run`` and ``run_with_iobinding``
    skip the Python checks of the public methods; None without it or while
    WebGPU graph capture is on (whose checks the public methods make)."""
    native = getattr(session, _SESSION, None)
    if not (hasattr(native, "run") and hasattr(native, "run_with_iobinding")):
        return None
    capture = getattr(native, "is_webgpu_graph_capture_enabled", None)
    if capture is not None and capture():
        return None
    return native


def native_binding(io_binding: ort.IOBinding) -> Any | None:
    """The binding's native object, bound with ``c_device`` devices and run by
    the native session; None without it, when WebGPU graph capture is on or
    not known to be off, or without native devices."""
    if type(io_binding) is not getattr(ort, "IOBinding", None):
        return None
    native = getattr(io_binding, _BINDING, None)
    if native is None or getattr(io_binding, _WEBGPU_CAPTURE, True):
        return None
    if c_device("cpu", 0) is None:
        return None
    return native


_C_DEVICES: dict[tuple[str, int], Any] = {}


def c_device(device_type: str, device_id: int) -> Any | None:
    """ONNX Runtime's native device object, made once per device; None when
    ``OrtDevice`` does not give it."""
    key = (device_type, device_id)
    device = _C_DEVICES.get(key)
    if device is None:
        get = getattr(ort.OrtDevice.make(device_type, device_id), _GET_C_DEVICE, None)
        if get is None:
            return None
        device = _C_DEVICES[key] = get()
    return device


def native_value(value: ort.OrtValue) -> Any | None:
    """The ORT value's native object (what ``_core.dlpack_host_copy`` reads), or None."""
    return getattr(value, _VALUE, None)


def has_shape_inference_steps(inference: Any) -> bool:
    """Whether ``SymbolicShapeInference`` has the steps ``infer_shapes`` runs."""
    return all(hasattr(inference, step) for step in _SHAPE_STEPS)


_dump_lock = threading.Lock()


def infer_shapes(model: ModelProto, **settings: Any) -> ModelProto:
    """ONNX Runtime's symbolic shape inference of a model of opset 7 or above.

    Raises RuntimeError "Incomplete symbolic shape inference" where the tool
    gives up. Runs the tool's steps, which leave no file behind; without them,
    its public ``infer_shapes``, whose dump into the working directory on
    failure is removed again.
    """
    from onnxruntime.tools.symbolic_shape_infer import SymbolicShapeInference

    inference = SymbolicShapeInference(**settings)
    if not has_shape_inference_steps(inference):
        return _public_infer_shapes(SymbolicShapeInference, model, settings)
    inference._preprocess(model)
    all_shapes_inferred = False
    while inference.run_:
        all_shapes_inferred = inference._infer_impl()
    inference._update_output_from_vi()
    if not all_shapes_inferred:
        raise RuntimeError(_INCOMPLETE)
    return inference.out_mp_


def _public_infer_shapes(tool: Any, model: ModelProto, settings: dict[str, Any]) -> ModelProto:
    # The dump has one name in the working directory: one call at a time here,
    # so that a dump written during the call is this call's own.
    with _dump_lock:
        dump = Path(os.getcwd(), _SHAPE_DUMP)
        before = _stat(dump)
        try:
            inferred = tool.infer_shapes(model, **settings)
        except Exception as error:
            if str(error) != _INCOMPLETE:
                raise
            raise RuntimeError(_INCOMPLETE) from None
        finally:
            after = _stat(dump)
            if after is not None and after != before:
                _remove_dump(dump)
    if inferred is None:  # what it returns below opset 7
        raise RuntimeError("Symbolic shape inference needs opset 7 or above")
    return inferred


def _stat(path: Path) -> tuple | None:
    try:
        status = path.stat()
    except OSError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


def _remove_dump(dump: Path) -> None:
    """Removes the dump and the data files it names, which the tool writes beside it."""
    # Imported here: only a failed shape inference gets this far.
    from morvane.utils.model_files import external_data_files

    paths = [dump]
    try:
        paths.extend(Path(path) for path in external_data_files(dump))
    except (OSError, ValueError) as error:
        _LOGGER.warning(
            "Removing only %s, left by the shape inference tool: its data files are unknown: %s", dump, error
        )
    for path in paths:
        try:
            path.unlink(missing_ok=True)
        except OSError as error:
            _LOGGER.warning("Cannot remove %s, left by the shape inference tool: %s", path, error)
