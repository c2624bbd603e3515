"""The root of the engine caches: one directory per model digest and build salt under it.

``MORVANE_CACHE_DIR`` names it; without it, ``$XDG_CACHE_HOME/morvane`` or
``~/.cache/morvane``. It is taken from the environment once, at import, and
read from here at each use.
"""

import os
from pathlib import Path

__all__ = ["cache_root"]


def _default_cache_dir() -> Path:
    override = os.environ.get("MORVANE_CACHE_DIR")
    if override:
        # Made absolute now, so cache paths do not follow later directory changes.
        return Path(override).expanduser().absolute()
    xdg = Path(os.environ.get("XDG_CACHE_HOME", "")).expanduser()
    # A relative XDG_CACHE_HOME is to be ignored.
    base = xdg if xdg.is_absolute() else Path.home() / ".cache"
    return base / "morvane"


_MORVANE_CACHE_DIR: Path = _default_cache_dir()


def cache_root() -> Path:
    """The engine caches' root, as it is now."""
    return _MORVANE_CACHE_DIR
