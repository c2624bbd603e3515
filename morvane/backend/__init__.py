"""Backends: ONNX Runtime, TensorRT and OpenVINO engines behind one interface."""

# Imported first: every backend module derives from it.
from morvane.backend.backend import Backend

__all__ = ["Backend", "BackendFactory"]


def __getattr__(name):
    # The factory loads every engine module and the optimizers: only on first use,
    # so that importing one backend module stays cheap.
    if name == "BackendFactory":
        from morvane.backend.engine_catalog import BackendFactory

        globals()[name] = BackendFactory
        return BackendFactory
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
