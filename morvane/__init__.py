"""morvane: inference acceleration for ONNX models.

A model goes in (a path or an ``onnx.ModelProto``), a backend that runs it on
ONNX Runtime, TensorRT or OpenVINO comes out.
"""

import os
from pathlib import Path


def _default_cache_dir() -> Path:
    override = os.environ.get("MORVANE_CACHE_DIR")
    if override:
        # Made absolute now, so cache paths do not follow later directory changes.
        return Path(override).expanduser().absolute()
    xdg = Path(os.environ.get("XDG_CACHE_HOME", "")).expanduser()
    # A relative XDG_CACHE_HOME is to be ignored.
    base = xdg if xdg.is_absolute() else Path.home() / ".cache"
    return base / "morvane"


# Root of the engine caches: one directory per model hash and build salt.
_MORVANE_CACHE_DIR: Path = _default_cache_dir()

from morvane.utils.initializer import init as _init  # noqa: E402

_init()
