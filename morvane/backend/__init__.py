"""Backends: ONNX Runtime, TensorRT and OpenVINO engines behind one interface."""

# Imported first: every backend module derives from it.
from morvane.backend.backend import Backend

__all__ = ["Backend"]
