"""Backends: ONNX Runtime, TensorRT and OpenVINO engines behind one interface."""

# Imported first: every backend module derives from it.
from morvane.backend.backend import Backend
from morvane.utils.first_use import dir_with_first_use, names_on_first_use

__all__ = ["Backend", "BackendFactory"]

# The factory loads every engine module and the optimizers: only on first use,
# so that importing one backend module stays cheap.
_ON_FIRST_USE = {"BackendFactory": "morvane.backend.engine_catalog"}
__getattr__ = names_on_first_use(__name__, _ON_FIRST_USE)
__dir__ = dir_with_first_use(__name__, _ON_FIRST_USE)
