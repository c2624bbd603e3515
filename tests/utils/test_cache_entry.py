import functools
import json
import multiprocessing
import os
import signal
import threading
import time
import warnings
from pathlib import Path

import pytest

from support.deadline import within
from support.files import PathLike, listing
from morvane import _core
from morvane.utils.cache_entry import CacheEntry


class _Artefact:
    """A builder that writes ``payload`` into the files named by ``names`` and counts its calls."""

    def __init__(self, payload: bytes = b"engine", names=("model.bin",), extra=None):
        self.payload = payload
        self.names = names
        self.extra = extra
        self.builds = 0

    def build(self, scratch: Path):
        self.builds += 1
        assert list(scratch.iterdir()) == []
        for name in self.names:
            (scratch / name).write_bytes(self.payload)
        return self.extra

    @staticmethod
    def load(directory: Path, extra):
        return (directory / "model.bin").read_bytes(), dict(extra)


def _entry(directory, key=None, name="engine"):
    return CacheEntry(directory, name, key if key is not None else {"md5": "abc", "fp16": False})


@pytest.mark.parametrize("as_path", [str, Path, PathLike], ids=["str", "Path", "PathLike"])
def test_miss_builds_then_hit_loads_without_building(tmp_path, as_path):
    directory = tmp_path / "missing" / "dir"
    artefact = _Artefact(extra={"ports": ["x", "y"]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a first build is no stale entry
        assert _entry(as_path(directory)).load_or_build(artefact.build, artefact.load) == (
            b"engine",
            {"ports": ["x", "y"]},
        )
        assert _entry(as_path(directory)).load_or_build(artefact.build, artefact.load) == (
            b"engine",
            {"ports": ["x", "y"]},
        )
    assert artefact.builds == 1
    # Only the artefact, its record and the lock.
    assert listing(directory) == [".engine.lock", "engine.record", "model.bin"]
    record = json.loads((directory / "engine.record").read_text())
    assert record["key"] == {"fp16": False, "md5": "abc"}
    assert set(record["files"]) == {"model.bin"}


def _tamper_same_size(directory: Path):
    path = directory / "model.bin"
    stamp = path.stat().st_mtime_ns
    path.write_bytes(b"ENGINE")
    os.utime(path, ns=(stamp + 10**9, stamp + 10**9))


def _remove_artefact(directory: Path):
    (directory / "model.bin").unlink()


def _garble_record(directory: Path):
    (directory / "engine.record").write_text("{not json")


@pytest.mark.parametrize(
    "change, reason",
    [
        (lambda d: None, "another model or with other settings"),
        (_tamper_same_size, "changed after it was built"),
        (_remove_artefact, "changed after it was built"),
        (_garble_record, "unreadable record"),
    ],
    ids=["other-key", "altered", "file-missing", "garbled-record"],
)
def test_stale_or_altered_entry_is_rebuilt_with_one_warning(tmp_path, change, reason):
    _entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    change(tmp_path)
    key = {"md5": "def", "fp16": False} if reason.startswith("another") else None
    fresh = _Artefact(b"new")
    with pytest.warns(RuntimeWarning, match=reason) as caught:
        assert _entry(tmp_path, key).load_or_build(fresh.build, fresh.load)[0] == b"new"
    assert len(caught) == 1
    assert fresh.builds == 1
    # Now current again.
    assert _entry(tmp_path, key).load_or_build(fresh.build, fresh.load)[0] == b"new"
    assert fresh.builds == 1


def _failing_load(directory, extra):
    raise ValueError("truncated engine")


@pytest.mark.parametrize(
    "change, key, load, loaded",
    [
        (lambda d: None, None, _Artefact.load, (b"old", {})),
        (lambda d: None, {"md5": "def", "fp16": False}, _Artefact.load, None),
        (_tamper_same_size, None, _Artefact.load, None),
        (_remove_artefact, None, _Artefact.load, None),
        (_garble_record, None, _Artefact.load, None),
        (lambda d: None, None, _failing_load, None),
    ],
    ids=["current", "other-key", "altered", "file-missing", "garbled-record", "fails-to-load"],
)
def test_load_if_current_loads_only_a_current_entry_and_changes_nothing(tmp_path, change, key, load, loaded):
    _entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    change(tmp_path)
    before = {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _entry(tmp_path, key).load_if_current(load) == loaded
    assert {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)} == before
    assert _entry(tmp_path / "none").load_if_current(_Artefact.load) is None
    assert not (tmp_path / "none").exists()


def test_entry_that_fails_to_load_is_rebuilt(tmp_path):
    _entry(tmp_path).load_or_build(_Artefact(b"bad").build, _Artefact.load)

    def load(directory, extra):
        data = (directory / "model.bin").read_bytes()
        if data == b"bad":
            raise ValueError("truncated engine")
        return data

    fresh = _Artefact(b"good")
    with pytest.warns(RuntimeWarning, match="cannot be loaded.*truncated engine"):
        assert _entry(tmp_path).load_or_build(fresh.build, load) == b"good"
    assert fresh.builds == 1


def test_files_without_record_are_replaced_with_a_warning(tmp_path):
    (tmp_path / "model.bin").write_bytes(b"from an older release")
    with pytest.warns(RuntimeWarning, match="no record"):
        assert _entry(tmp_path).load_or_build(_Artefact().build, _Artefact.load)[0] == b"engine"


def test_failed_build_propagates_and_leaves_entry_as_it_was(tmp_path):
    _entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    before = {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)}

    def build(scratch):
        (scratch / "model.bin").write_bytes(b"half")
        raise RuntimeError("converter failed")

    with pytest.warns(RuntimeWarning), pytest.raises(RuntimeError, match="converter failed"):
        _entry(tmp_path, {"md5": "other"}).load_or_build(build, _Artefact.load)
    assert {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)} == before


def test_build_that_writes_nothing_is_an_error(tmp_path):
    with pytest.raises(RuntimeError, match="wrote no file"):
        _entry(tmp_path).load_or_build(lambda scratch: None, _Artefact.load)
    assert not (tmp_path / "engine.record").exists()


def test_files_the_new_build_no_longer_writes_are_removed(tmp_path):
    _entry(tmp_path).load_or_build(_Artefact(names=("model.bin", "model.data")).build, _Artefact.load)
    (tmp_path / "unrelated.txt").write_text("keep me")
    with pytest.warns(RuntimeWarning):
        _entry(tmp_path, {"md5": "small"}).load_or_build(_Artefact().build, _Artefact.load)
    assert listing(tmp_path) == [".engine.lock", "engine.record", "model.bin", "unrelated.txt"]


def test_entries_sharing_a_directory_are_independent(tmp_path):
    first = _Artefact(b"a", names=("model.bin",))
    second = _Artefact(b"b", names=("other.bin",))
    _entry(tmp_path, name="one").load_or_build(first.build, _Artefact.load)

    def load_other(directory, extra):
        return (directory / "other.bin").read_bytes()

    assert _entry(tmp_path, name="two").load_or_build(second.build, load_other) == b"b"
    assert _entry(tmp_path, name="one").load_or_build(first.build, _Artefact.load)[0] == b"a"
    assert first.builds == second.builds == 1


@pytest.mark.parametrize("name", ["", ".hidden", "a/b", 3])
def test_entry_name_must_be_a_plain_file_name(tmp_path, name):
    with pytest.raises(ValueError, match="plain file name"):
        CacheEntry(tmp_path, name, {})


def _build_in_child(directory: str, payload: bytes, started, delay: float, counter, deferred=False):
    def build(scratch):
        with counter.get_lock():
            counter.value += 1
        started.set()
        (scratch / "model.bin").write_bytes(payload[: len(payload) // 2])
        time.sleep(delay)
        (scratch / "model.bin").write_bytes(payload)

    entry = _deferred_entry(directory, "abc") if deferred else _entry(directory)
    warnings.simplefilter("ignore", RuntimeWarning)
    data, _ = entry.load_or_build(build, _Artefact.load)
    assert data == payload


@pytest.mark.parametrize("deferred", [False, True], ids=["key", "deferred-key"])
@pytest.mark.parametrize("stale", [False, True], ids=["empty", "stale-entry"])
def test_concurrent_builders_in_processes_build_once(tmp_path, deferred, stale):
    if stale:
        _entry(tmp_path, {"md5": "old", "fp16": False}).load_or_build(_Artefact(b"old").build, _Artefact.load)
    context = multiprocessing.get_context("fork")
    counter = context.Value("i", 0)
    started = context.Event()
    children = [
        context.Process(target=_build_in_child, args=(str(tmp_path), b"x" * 4096, started, 0.3, counter, deferred))
        for _ in range(4)
    ]
    for child in children:
        child.start()
    for child in children:
        child.join(30)
    assert [child.exitcode for child in children] == [0, 0, 0, 0]
    assert counter.value == 1
    assert listing(tmp_path) == [".engine.lock", "engine.record", "model.bin"]


def test_builder_killed_mid_build_leaves_nothing_the_next_build_keeps(tmp_path):
    context = multiprocessing.get_context("fork")
    counter = context.Value("i", 0)
    for delay in (0.0, 0.01, 0.05):
        started = context.Event()
        child = context.Process(target=_build_in_child, args=(str(tmp_path), b"y" * 4096, started, 30, counter))
        child.start()
        assert started.wait(10)
        time.sleep(delay)
        os.kill(child.pid, signal.SIGKILL)
        child.join(10)
    # A killed build never installs a record, and its scratch directory is cleared by the next builder.
    assert not (tmp_path / "engine.record").exists()
    artefact = _Artefact(b"complete")
    assert _entry(tmp_path).load_or_build(artefact.build, artefact.load)[0] == b"complete"
    assert listing(tmp_path) == [".engine.lock", "engine.record", "model.bin"]


def test_record_is_json_with_each_files_size_time_and_checksum(tmp_path):
    _entry(tmp_path).load_or_build(_Artefact().build, _Artefact.load)
    record = json.loads((tmp_path / "engine.record").read_text())
    stamp = record["files"]["model.bin"]
    info = (tmp_path / "model.bin").stat()
    assert (stamp["size"], stamp["mtime_ns"]) == (info.st_size, info.st_mtime_ns)
    assert stamp["xxh3_128"] == _core.xxh3_128(b"engine")


def _deferred_entry(directory, md5, name="engine"):
    """The entry of ``_entry(directory)`` with its digest computed by ``md5()`` (or given as a string)."""
    compute = md5 if callable(md5) else (lambda: md5)
    return CacheEntry(directory, name, {"fp16": False}, deferred_key={"md5": compute})


class _Loads:
    """``_Artefact.load`` that counts its calls and runs ``during(directory)`` inside each."""

    def __init__(self, during=None):
        self.calls = 0
        self.during = during

    def __call__(self, directory, extra):
        self.calls += 1
        if self.during is not None:
            self.during(directory)
        return _Artefact.load(directory, extra)


def test_deferred_key_part_is_computed_while_the_entry_loads(tmp_path):
    # Built with the whole key at once: the same entry as one with a deferred part.
    _entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    loading = threading.Event()
    overlapped = []

    def md5():
        overlapped.append(loading.wait(10))
        return "abc"

    load = _Loads(during=lambda directory: loading.set() or time.sleep(0.05))
    fresh = _Artefact(b"new")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _deferred_entry(tmp_path, md5).load_or_build(fresh.build, load)[0] == b"old"
    assert overlapped == [True]
    assert (load.calls, fresh.builds) == (1, 0)


@pytest.mark.parametrize("stale", [False, True], ids=["no-entry", "other-settings"])
def test_deferred_key_part_is_computed_while_the_entry_builds(tmp_path, stale):
    if stale:
        _entry(tmp_path, {"md5": "abc", "fp16": True}).load_or_build(_Artefact(b"old").build, _Artefact.load)
    building = threading.Event()
    overlapped = []

    def md5():
        overlapped.append(building.wait(10))
        return "abc"

    class Slow(_Artefact):
        def build(self, scratch):
            building.set()
            time.sleep(0.05)
            return super().build(scratch)

    fresh = Slow(b"new")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        assert _deferred_entry(tmp_path, md5).load_or_build(fresh.build, _Artefact.load)[0] == b"new"
    assert (overlapped, fresh.builds) == ([True], 1)
    assert json.loads((tmp_path / "engine.record").read_text())["key"] == {"fp16": False, "md5": "abc"}


def _fail_on_old(directory):
    if (directory / "model.bin").read_bytes() == b"old":
        raise ValueError("truncated engine")


@pytest.mark.parametrize(
    "md5, during, reason",
    [
        ("def", None, "another model"),
        ("abc", _fail_on_old, "cannot be loaded.*truncated engine"),
        ("def", _fail_on_old, "another model"),
        ("abc", _tamper_same_size, "changed after it was built"),
        ("abc", _remove_artefact, "changed after it was built"),
    ],
    ids=["other-digest", "fails-to-load", "fails-and-other-digest", "altered-while-loading", "removed-while-loading"],
)
def test_entry_loaded_while_the_key_completes_is_still_checked(tmp_path, md5, during, reason):
    _entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    load = _Loads(during=lambda directory: during(directory) if load.calls == 1 and during else None)
    fresh = _Artefact(b"new")
    with pytest.warns(RuntimeWarning, match=reason) as caught:
        assert _deferred_entry(tmp_path, md5).load_or_build(fresh.build, load)[0] == b"new"
    assert len(caught) == 1
    # Loaded once speculatively, once after the build.
    assert (load.calls, fresh.builds) == (2, 1)
    assert json.loads((tmp_path / "engine.record").read_text())["key"] == {"fp16": False, "md5": md5}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _deferred_entry(tmp_path, md5).load_or_build(fresh.build, load)[0] == b"new"
    assert fresh.builds == 1


def test_entry_that_differs_in_a_known_part_is_not_loaded_first(tmp_path):
    _entry(tmp_path, {"md5": "abc", "fp16": True}).load_or_build(_Artefact(b"old").build, _Artefact.load)
    load = _Loads()
    with pytest.warns(RuntimeWarning, match="another model"):
        assert _deferred_entry(tmp_path, "abc").load_or_build(_Artefact(b"new").build, load)[0] == b"new"
    assert load.calls == 1  # only what was built


@pytest.mark.parametrize("built", [False, True], ids=["no-entry", "entry"])
def test_error_of_a_deferred_key_part_propagates(tmp_path, built):
    directory = tmp_path / "cache"
    if built:
        _entry(directory).load_or_build(_Artefact(b"old").build, _Artefact.load)
    before = {name: (directory / name).read_bytes() for name in listing(directory)} if built else None

    def md5():
        raise FileNotFoundError("model.onnx")

    fresh = _Artefact(b"new")
    with pytest.raises(FileNotFoundError, match="model.onnx"):
        _deferred_entry(directory, md5).load_or_build(fresh.build, _Loads())
    if built:
        assert fresh.builds == 0
        assert {name: (directory / name).read_bytes() for name in listing(directory)} == before
    else:
        # Built while the key was computed, but never installed: nothing of it is left.
        assert fresh.builds == 1
        assert not directory.exists()


def test_key_part_cannot_be_both_given_and_deferred(tmp_path):
    with pytest.raises(ValueError, match="both now and deferred.*md5"):
        CacheEntry(tmp_path, "engine", {"md5": "abc"}, deferred_key={"md5": lambda: "abc"})


def _flip_keeping_size_and_time(path: Path, offset: int = 0):
    """Bit rot: one byte changed, size and modification time as they were."""
    info = path.stat()
    with path.open("r+b") as stream:
        stream.seek(offset)
        byte = stream.read(1)
        stream.seek(offset)
        stream.write(bytes([byte[0] ^ 0xFF]))
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
    assert (path.stat().st_size, path.stat().st_mtime_ns) == (info.st_size, info.st_mtime_ns)


# Below and above the size up to which an entry is checked before it loads.
_SIZES = pytest.mark.parametrize("size", [64, CacheEntry._INLINE_CHECK_BYTES + 4096], ids=["small", "large"])


@_SIZES
@pytest.mark.parametrize("deferred", [False, True], ids=["key", "deferred-key"])
def test_entry_whose_bytes_changed_is_rebuilt_though_size_and_time_are_kept(tmp_path, size, deferred):
    old, new = b"o" * size, b"n" * size
    _entry(tmp_path).load_or_build(_Artefact(old).build, _Artefact.load)
    _flip_keeping_size_and_time(tmp_path / "model.bin", offset=size - 1)
    load = _Loads()
    entry = _deferred_entry(tmp_path, "abc") if deferred else _entry(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _entry(tmp_path).load_if_current(load) is None
    fresh = _Artefact(new)
    with pytest.warns(RuntimeWarning, match="changed after it was built") as caught:
        assert entry.load_or_build(fresh.build, load)[0] == new
    assert len(caught) == 1
    assert fresh.builds == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _entry(tmp_path).load_or_build(fresh.build, _Artefact.load)[0] == new
    assert fresh.builds == 1


def _edit_record(change):
    """Rewrites the record through ``change(record)``, its own checksum recomputed unless ``change`` returns False."""

    def edit(directory: Path):
        path = directory / "engine.record"
        record = json.loads(path.read_text())
        if change(record) is not False:
            body = {name: value for name, value in record.items() if name != "checksum"}
            record["checksum"] = _core.xxh3_128(json.dumps(body, sort_keys=True, separators=(",", ":")).encode())
        path.write_text(json.dumps(record))

    return edit


def _as_older_release(directory: Path):
    # The layout of records written before files were checksummed.
    info = (directory / "model.bin").stat()
    record = json.loads((directory / "engine.record").read_text())
    old = {"format": 1, "key": record["key"], "files": {"model.bin": [info.st_size, info.st_mtime_ns]}, "extra": {}}
    (directory / "engine.record").write_text(json.dumps(old))


@pytest.mark.parametrize(
    "change, reason",
    [
        (_edit_record(lambda record: record.update(files={})), "unreadable record"),
        (_edit_record(lambda record: record["files"].pop("model.data")), "does not list all its files"),
        (_edit_record(lambda record: record["extra"].update(ports=["z"]) or False), "damaged record"),
        (_edit_record(lambda record: record["files"]["model.bin"].update(xxh3_128=0)), "unreadable record"),
        (_as_older_release, "without checksums"),
    ],
    ids=["no-files", "file-unlisted", "edited-unsealed", "checksum-not-text", "older-release"],
)
def test_record_that_does_not_vouch_for_every_file_is_a_miss(tmp_path, change, reason):
    names = ("model.bin", "model.data")
    entry = CacheEntry(tmp_path, "engine", {"md5": "abc", "fp16": False}, files=names)
    entry.load_or_build(_Artefact(b"old", names=names).build, _Artefact.load)
    change(tmp_path)
    entry = CacheEntry(tmp_path, "engine", {"md5": "abc", "fp16": False}, files=names)
    assert entry.load_if_current(_Artefact.load) is None
    fresh = _Artefact(b"new", names=names)
    with pytest.warns(RuntimeWarning, match=reason) as caught:
        assert entry.load_or_build(fresh.build, _Artefact.load)[0] == b"new"
    assert len(caught) == 1
    assert set(json.loads((tmp_path / "engine.record").read_text())["files"]) == set(names)


def test_build_must_write_every_file_of_the_entry(tmp_path):
    entry = CacheEntry(tmp_path, "engine", {"md5": "abc"}, files=("model.xml", "model.bin"))
    with pytest.raises(RuntimeError, match=r"did not write \['model.xml'\]"):
        entry.load_or_build(_Artefact().build, _Artefact.load)
    assert not (tmp_path / "engine.record").exists()


def test_entry_that_fails_to_load_after_its_rebuild_raises_after_one_rebuild(tmp_path):
    _entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    fresh = _Artefact(b"new")
    with pytest.warns(RuntimeWarning, match="cannot be loaded") as caught, pytest.raises(ValueError, match="truncated"):
        _entry(tmp_path).load_or_build(fresh.build, _failing_load)
    assert len(caught) == 1
    assert fresh.builds == 1


@pytest.mark.parametrize("worker", ["abc", "stale"], ids=["worker-agrees", "worker-read-another-version"])
def test_build_settles_the_deferred_key_from_its_own_input(tmp_path, worker):
    entry = _deferred_entry(tmp_path, worker)

    def build(scratch):
        entry.settle_key({"md5": "abc"})
        (scratch / "model.bin").write_bytes(b"built from abc")

    assert entry.load_or_build(build, _Artefact.load)[0] == b"built from abc"
    assert json.loads((tmp_path / "engine.record").read_text())["key"] == {"fp16": False, "md5": "abc"}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert _entry(tmp_path).load_if_current(_Artefact.load)[0] == b"built from abc"
    with pytest.raises(ValueError, match="Only deferred key parts"):
        entry.settle_key({"fp16": True})


def test_settled_key_still_waits_for_the_workers_error(tmp_path):
    def md5():
        raise ValueError("external data outside the model directory")

    entry = _deferred_entry(tmp_path, md5)

    def build(scratch):
        entry.settle_key({"md5": "abc"})
        (scratch / "model.bin").write_bytes(b"x")

    with pytest.raises(ValueError, match="outside the model directory"):
        entry.load_or_build(build, _Artefact.load)
    assert not (tmp_path / "engine.record").exists()


@pytest.mark.parametrize("deferred", [False, True], ids=["key", "deferred-key"])
def test_entry_that_failed_to_load_when_built_is_not_rebuilt_for_failing_again(tmp_path, deferred):
    first = _Artefact(b"old")
    with pytest.raises(ValueError, match="truncated"):
        _entry(tmp_path).load_or_build(first.build, _failing_load)
    entry = _deferred_entry(tmp_path, "abc") if deferred else _entry(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="truncated"):
            entry.load_or_build(first.build, _failing_load)
        assert _entry(tmp_path).load_or_build(first.build, _Artefact.load)[0] == b"old"
    assert first.builds == 1
    # Damage is still found by the checksums, and the entry built anew.
    _flip_keeping_size_and_time(tmp_path / "model.bin")
    fresh = _Artefact(b"new")
    with pytest.warns(RuntimeWarning, match="changed after it was built"):
        assert _entry(tmp_path).load_or_build(fresh.build, _Artefact.load)[0] == b"new"


def _fifo(path: Path, stamp: int) -> None:
    os.mkfifo(path)
    # Size and time as recorded: only the kind of file tells it apart.
    os.utime(path, ns=(stamp, stamp))


def _endless_device(path: Path, stamp: int) -> None:
    path.symlink_to("/dev/zero")


def _directory(path: Path, stamp: int) -> None:
    path.mkdir()
    (path / "inside").write_bytes(b"x")


def _padded_record(path: Path, stamp: int) -> None:
    # A sound record but for its size: it would parse as before.
    path.write_bytes(Path(f"{path}.sound").read_bytes() + b" " * (1 << 20))


NOT_REGULAR = {"fifo": _fifo, "symlink-to-dev-zero": _endless_device, "directory": _directory}


ENTRIES = {"key": _entry, "deferred-key": functools.partial(_deferred_entry, md5="abc")}


def _load_or_build_anew(make_entry, directory: Path):
    """What a create in another process meets: the payload loaded, the RuntimeWarnings, the builds."""
    fresh = _Artefact(b"new")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        payload = make_entry(directory).load_or_build(fresh.build, fresh.load)[0]
    return payload, [str(warning.message) for warning in caught if warning.category is RuntimeWarning], fresh.builds


def _load_if_current(directory: Path):
    return _entry(directory).load_if_current(_Artefact.load)


def _rebuilt_once(make_entry, directory: Path, warning: str) -> None:
    """What the next creates meet after damage: no current entry, one build that warns, then a hit."""
    assert within(20, _load_if_current, directory) is None
    assert within(20, _load_or_build_anew, make_entry, directory) == (b"new", [warning], 1)
    assert make_entry(directory).load_or_build(_failing_build, _Artefact.load)[0] == b"new"


def _damage(directory: Path, name: str, damage) -> None:
    path = directory / name
    stamp = path.stat().st_mtime_ns
    os.replace(path, f"{path}.sound")
    damage(path, stamp)


@pytest.mark.parametrize("make_entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize(
    "damage, reason",
    [
        *[(damage, "has a record that is not a regular file") for damage in NOT_REGULAR.values()],
        (_padded_record, "has a record larger than 1 MiB"),
    ],
    ids=[*NOT_REGULAR, "oversized"],
)
def test_record_that_is_no_small_regular_file_is_rebuilt_never_waited_on(tmp_path, make_entry, damage, reason):
    make_entry(tmp_path).load_or_build(_Artefact(b"old").build, _Artefact.load)
    _damage(tmp_path, "engine.record", damage)
    record = tmp_path / "engine.record"
    _rebuilt_once(make_entry, tmp_path, f"Cache entry '{record}' {reason}; building it anew")
    assert record.is_file() and not record.is_symlink()


@pytest.mark.parametrize("make_entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("damage", NOT_REGULAR.values(), ids=NOT_REGULAR.keys())
def test_entry_file_that_is_no_regular_file_is_rebuilt_never_loaded(tmp_path, make_entry, damage):
    # An empty file, whose stamp a FIFO can take: a checksum of the FIFO would wait for ever.
    make_entry(tmp_path).load_or_build(_Artefact(b"").build, _Artefact.load)
    _damage(tmp_path, "model.bin", damage)
    record = tmp_path / "engine.record"
    warning = f"Cache entry '{record}' has a file that is not a regular file: model.bin; building it anew"
    _rebuilt_once(make_entry, tmp_path, warning)
    artefact = tmp_path / "model.bin"
    assert artefact.is_file() and not artefact.is_symlink()


def _failing_build(scratch: Path):
    raise AssertionError("a current entry was built anew")


def _link_outside(path: Path, stamp: int) -> None:
    path.symlink_to(path.parent.parent / "outside.lock")


@pytest.mark.parametrize("make_entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize(
    "damage", [*NOT_REGULAR.values(), _link_outside], ids=[*NOT_REGULAR, "symlink-to-a-file-outside"]
)
def test_lock_file_of_another_kind_is_made_anew_and_the_entry_rebuilt(tmp_path, make_entry, damage):
    directory = tmp_path / "entry"
    outside = tmp_path / "outside.lock"
    outside.write_bytes(b"kept")
    make_entry(directory).load_or_build(_Artefact(b"old").build, _Artefact.load)
    lock = directory / ".engine.lock"
    lock.unlink()
    damage(lock, 0)
    record = directory / "engine.record"
    warning = f"Cache entry '{record}' has a lock file that is not a regular file: .engine.lock; building it anew"
    _rebuilt_once(make_entry, directory, warning)
    assert lock.is_file() and not lock.is_symlink()
    assert outside.read_bytes() == b"kept"
