"""The cache root's scratch area: what a dead process left goes, a live process's stays."""

import os

from morvane.utils.cache_scratch import scratch_directory, sweep_scratch


def test_scratch_directory_is_made_in_the_area_and_removed_with_it(tmp_path):
    with scratch_directory(tmp_path) as scratch:
        assert scratch.parent == tmp_path / ".scratch" and scratch.is_dir()
        (scratch / "copy.onnx").write_bytes(b"x" * 10)
    assert not (tmp_path / ".scratch").exists()  # the root holds entries only


def test_sweep_removes_what_no_live_holder_keeps(tmp_path):
    area = tmp_path / ".scratch"
    area.mkdir()
    # Left by killed processes: a directory with its lock file, a lock file alone, a directory alone.
    (area / "dead").mkdir()
    (area / "dead" / "copy.onnx").write_bytes(b"x")
    (area / "dead.lock").write_bytes(b"")
    (area / "half.lock").write_bytes(b"")
    (area / "orphan").mkdir()
    with scratch_directory(tmp_path) as live:
        sweep_scratch(tmp_path)  # another create, meanwhile
        assert sorted(os.listdir(area)) == sorted([live.name, f"{live.name}.lock"])
        assert live.is_dir()
    assert not area.exists()


def test_sweep_of_a_cache_without_scratch_area_does_nothing(tmp_path):
    sweep_scratch(tmp_path)
    sweep_scratch(tmp_path / "missing")
    assert list(tmp_path.iterdir()) == []
