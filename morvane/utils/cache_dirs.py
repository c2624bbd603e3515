"""The check of a cache directory handed to a backend."""

import os
from pathlib import Path
from typing import Any

__all__ = ["cache_dir_path"]


def cache_dir_path(model_cache_dir: Any) -> Path:
    """``model_cache_dir`` as a ``Path``; ``TypeError`` unless it is a str or a
    path-like that gives one."""
    if isinstance(model_cache_dir, (str, os.PathLike)):
        path = os.fspath(model_cache_dir)
        if isinstance(path, str):
            return Path(path)
    raise TypeError(f"model_cache_dir must be a str or path-like, got {type(model_cache_dir).__name__}")
