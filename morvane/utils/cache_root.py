"""The root of the engine caches: one directory per model digest and build salt under it.

``MORVANE_CACHE_DIR`` names it; without it, ``$XDG_CACHE_HOME/morvane`` or
``~/.cache/morvane``. The package root takes it from the environment once,
at import, as ``morvane._MORVANE_CACHE_DIR``; ``morvane.utils.cache_keys``
imports it from there, and every use reads ``cache_keys._MORVANE_CACHE_DIR``
anew, so rebinding that attribute moves every later create.
"""

import os
from pathlib import Path

__all__ = ["cache_root", "default_cache_dir"]


def default_cache_dir() -> Path:
    """The cache root the environment names now."""
    override = os.environ.get("MORVANE_CACHE_DIR")
    if override:
        # Made absolute now, so cache paths do not follow later directory changes.
        return Path(override).expanduser().absolute()
    xdg = Path(os.environ.get("XDG_CACHE_HOME", "")).expanduser()
    # A relative XDG_CACHE_HOME is to be ignored.
    base = xdg if xdg.is_absolute() else Path.home() / ".cache"
    return base / "morvane"


def cache_root() -> Path:
    """The engine caches' root, as it is now: ``cache_keys._MORVANE_CACHE_DIR``."""
    from morvane.utils import cache_keys  # at call time: cache_keys' own imports lead back here

    return cache_keys._MORVANE_CACHE_DIR
