"""The one place that points the engine caches at a directory."""

from pathlib import Path


def use_cache_root(root: str | Path, monkeypatch=None) -> Path:
    """Makes ``root`` the cache root (``morvane.utils.cache_keys._MORVANE_CACHE_DIR``,
    which every cache path is read from).

    With ``monkeypatch`` the change is undone after the test; without it (a
    fresh process, a benchmark) it stays. Returns the root as a ``Path``."""
    from morvane.utils import cache_keys

    root = Path(root)
    if monkeypatch is None:
        cache_keys._MORVANE_CACHE_DIR = root
    else:
        monkeypatch.setattr(cache_keys, "_MORVANE_CACHE_DIR", root)
    return root
