"""morvane: inference acceleration for ONNX models.

A model goes in (a path or an ``onnx.ModelProto``), a backend that runs it on
ONNX Runtime, TensorRT or OpenVINO comes out.
"""

from pathlib import Path

from morvane.utils.cache_root import default_cache_dir as _default_cache_dir
from morvane.utils.initializer import init as _init

# The engine caches' root, from the environment at import. ``cache_keys``
# imports it when it loads; later uses read ``cache_keys._MORVANE_CACHE_DIR``.
_MORVANE_CACHE_DIR: Path = _default_cache_dir()

_init()
