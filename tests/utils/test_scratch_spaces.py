import os
from pathlib import Path

import pytest

from morvane.utils import scratch_spaces
from morvane.utils.scratch_spaces import TempdirManager


@pytest.fixture
def manager(monkeypatch):
    """The process-wide manager with a registry of this test's own."""
    instance = TempdirManager()
    monkeypatch.setattr(instance, "_tempdir_registry", {})
    yield instance
    instance.clear_all()


def test_exports():
    assert scratch_spaces.__all__ == ["TempdirManager"]


def test_singleton_shares_one_registry(manager):
    assert TempdirManager() is manager
    tempdir = manager.tempdir()
    assert TempdirManager()._tempdir_registry == {tempdir.name: tempdir}
    with pytest.raises(TypeError):
        TempdirManager("arg")


@pytest.mark.parametrize("keys", [(None, None), ("a", "a"), ("a", "b")])
def test_tempdir_makes_new_registered_directory_each_call(manager, keys):
    first, second = (manager.tempdir(key) for key in keys)
    assert first is not second and first.name != second.name
    for tempdir in (first, second):
        assert os.path.isdir(tempdir.name)
        assert Path(tempdir.name).name.startswith("morvane_")
        assert manager._tempdir_registry[tempdir.name] is tempdir
    assert list(manager._tempdir_registry) == [first.name, second.name]


def test_clear_all_removes_directories_and_registry(manager):
    assert manager.clear_all() is None  # empty registry
    first, second = manager.tempdir(), manager.tempdir()
    Path(first.name, "file.bin").write_bytes(b"x")
    # A directory its holder already removed stays registered and is cleared again.
    second.cleanup()
    assert second.name in manager._tempdir_registry

    assert manager.clear_all() is None
    assert not os.path.exists(first.name) and not os.path.exists(second.name)
    assert manager._tempdir_registry == {}
    assert Path(first.name).name.startswith("morvane_")  # old name still reported

    third = manager.tempdir()
    assert list(manager._tempdir_registry) == [third.name]
    assert os.path.isdir(third.name)


def test_failed_creation_registers_nothing(manager, monkeypatch):
    def refuse(**kwargs):
        raise PermissionError("no temp space")

    monkeypatch.setattr(scratch_spaces, "TemporaryDirectory", refuse)
    with pytest.raises(PermissionError):
        manager.tempdir()
    assert manager._tempdir_registry == {}


def test_failed_cleanup_keeps_every_entry(manager):
    first, second, third = manager.tempdir(), manager.tempdir(), manager.tempdir()

    def broken_cleanup():
        raise OSError("busy")

    second.cleanup = broken_cleanup
    with pytest.raises(OSError, match="busy"):
        manager.clear_all()
    assert not os.path.exists(first.name)
    assert os.path.isdir(third.name)  # not reached
    assert list(manager._tempdir_registry) == [first.name, second.name, third.name]

    del second.cleanup
    manager.clear_all()
    assert manager._tempdir_registry == {}
    assert not os.path.exists(third.name)


def test_scope_removes_only_what_its_thread_created_inside_it(manager):
    import threading

    before = manager.tempdir()
    other_thread = []
    with manager.scope():
        mine = manager.tempdir()
        with manager.scope():
            inner = manager.tempdir()
        assert not os.path.exists(inner.name) and os.path.isdir(mine.name)
        worker = threading.Thread(target=lambda: other_thread.append(manager.tempdir()))
        worker.start()
        worker.join()
    assert not os.path.exists(mine.name)
    assert os.path.isdir(before.name) and os.path.isdir(other_thread[0].name)
    assert list(manager._tempdir_registry) == [before.name, other_thread[0].name]

    with pytest.raises(OSError):
        with manager.scope():
            failed = manager.tempdir()
            raise OSError("step failed")
    assert not os.path.exists(failed.name)
