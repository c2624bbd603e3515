"""Backends: ONNX Runtime, TensorRT and OpenVINO engines behind one interface."""

# Imported first: every backend module derives from it.
from morvane.backend.backend import Backend
from morvane.utils.first_use import names_on_first_use

__all__ = ["Backend", "BackendFactory"]

# The factory loads every engine module and the optimizers: only on first use,
# so that importing one backend module stays cheap.
__getattr__ = names_on_first_use(__name__, {"BackendFactory": "morvane.backend.engine_catalog"})
