pytest_plugins = ["fakes.fake_cuda"]

import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))


@pytest.fixture(autouse=True)
def _isolated_cache_root(tmp_path, monkeypatch):
    """Engine caches of a test go under its own temporary directory."""
    import morvane

    root = tmp_path / "morvane-cache"
    monkeypatch.setattr(morvane, "_MORVANE_CACHE_DIR", root)
    cache_keys = sys.modules.get("morvane.utils.cache_keys")
    if cache_keys is not None:
        monkeypatch.setattr(cache_keys, "_MORVANE_CACHE_DIR", root, raising=False)
    yield
