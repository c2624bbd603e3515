"""The one place that points the engine caches at a directory."""

import sys
from pathlib import Path


def use_cache_root(root: str | Path, monkeypatch=None) -> Path:
    """Makes ``root`` the cache root: ``morvane._MORVANE_CACHE_DIR``, which the
    package defines, and ``morvane.utils.cache_keys._MORVANE_CACHE_DIR``, which
    it reads at each call (a ``cache_keys`` imported later takes the former).

    With ``monkeypatch`` the change is undone after the test; without it (a
    fresh process, a benchmark) it stays. Returns the root as a ``Path``."""
    import morvane

    root = Path(root)
    targets = [morvane]
    cache_keys = sys.modules.get("morvane.utils.cache_keys")
    if cache_keys is not None:
        targets.append(cache_keys)
    for module in targets:
        if monkeypatch is None:
            module._MORVANE_CACHE_DIR = root
        else:
            monkeypatch.setattr(module, "_MORVANE_CACHE_DIR", root)
    return root
