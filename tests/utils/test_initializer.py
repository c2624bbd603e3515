import importlib
import sys
from pathlib import Path

import onnxruntime
import pytest

from morvane.utils import initializer


@pytest.fixture
def recorded(monkeypatch):
    """Severities handed to ONNX Runtime by ``init``."""
    calls = []
    monkeypatch.setattr(onnxruntime, "set_default_logger_severity", calls.append)
    return calls


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, 3),
        ("2", 2),
        (" -1 ", -1),
        ("+4", 4),
        ("abc", 3),
        ("", 3),
        ("1.5", 3),
        ("9", 9),  # out of range: handed over unchanged
    ],
)
def test_severity_from_environment(monkeypatch, recorded, value, expected):
    if value is None:
        monkeypatch.delenv("MV_BACKEND_LOGGER_SEVERITY", raising=False)
    else:
        monkeypatch.setenv("MV_BACKEND_LOGGER_SEVERITY", value)
    assert initializer.init() is None
    assert recorded == [expected]
    assert type(recorded[0]) is int


def test_each_call_reads_environment_again(monkeypatch, recorded):
    monkeypatch.setenv("MV_BACKEND_LOGGER_SEVERITY", "1")
    initializer.init()
    monkeypatch.setenv("MV_BACKEND_LOGGER_SEVERITY", "0")
    initializer.init()
    assert recorded == [1, 0]


def test_rejected_severity_is_discarded(monkeypatch):
    # The real ONNX Runtime refuses 9 with a RuntimeError.
    monkeypatch.setenv("MV_BACKEND_LOGGER_SEVERITY", "9")
    assert initializer.init() is None
    onnxruntime.set_default_logger_severity(3)


def test_without_onnxruntime(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    assert initializer.init() is None
    # Importing the module does not need ONNX Runtime either.
    assert importlib.reload(initializer).init() is None


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        initializer.init(3)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, Path.home() / ".cache" / "morvane"),
        ({"XDG_CACHE_HOME": "/xdg"}, Path("/xdg/morvane")),
        ({"XDG_CACHE_HOME": "relative"}, Path.home() / ".cache" / "morvane"),  # ignored
        ({"MORVANE_CACHE_DIR": "/somewhere/cache", "XDG_CACHE_HOME": "/xdg"}, Path("/somewhere/cache")),
        ({"MORVANE_CACHE_DIR": "rel/cache"}, None),  # made absolute against the working directory
    ],
)
def test_cache_root(monkeypatch, tmp_path, env, expected):
    from morvane.utils import cache_root

    monkeypatch.delenv("MORVANE_CACHE_DIR", raising=False)
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.chdir(tmp_path)
    root = cache_root.default_cache_dir()
    assert root.is_absolute()
    assert root == (expected if expected is not None else tmp_path / "rel" / "cache")

