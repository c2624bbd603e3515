pytest_plugins = ["support.fakes.fake_cuda"]

import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from support.cache_root import use_cache_root  # noqa: E402  (after the path)


@pytest.fixture(autouse=True)
def _isolated_cache_root(tmp_path, monkeypatch):
    """Engine caches of a test go under its own temporary directory."""
    use_cache_root(tmp_path / "morvane-cache", monkeypatch)
    yield
