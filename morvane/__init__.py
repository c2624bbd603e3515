"""morvane: inference acceleration for ONNX models.

A model goes in (a path or an ``onnx.ModelProto``), a backend that runs it on
ONNX Runtime, TensorRT or OpenVINO comes out.
"""

from typing import Any

from morvane.utils.initializer import init as _init


def __getattr__(name: str) -> Any:
    # The engine caches' root (``_MORVANE_CACHE_DIR``) has its one home in
    # utils.cache_root; read there, it follows what the tests point it at.
    if name == "_MORVANE_CACHE_DIR":
        from morvane.utils.cache_root import cache_root

        return cache_root()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_init()
