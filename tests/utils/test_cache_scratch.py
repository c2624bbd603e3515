"""The cache root's scratch area: what a dead process left goes, a live process's stays."""

import fcntl
import multiprocessing
import os
import secrets
import time
import warnings
from contextlib import ExitStack, contextmanager

import pytest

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
    # Damage no holder could have made: a lock that is a directory, a file and a FIFO alone.
    (area / "odd.lock").mkdir()
    (area / "stray").write_bytes(b"x")
    os.mkfifo(area / "pipe")
    with scratch_directory(tmp_path) as live:
        sweep_scratch(tmp_path)  # another create, meanwhile
        assert sorted(os.listdir(area)) == sorted([live.name, f"{live.name}.lock"])
        assert live.is_dir()
    assert not area.exists()


def test_sweep_of_a_cache_without_scratch_area_does_nothing(tmp_path):
    sweep_scratch(tmp_path)
    sweep_scratch(tmp_path / "missing")
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------- an area that is no directory


def _link_to_a_directory_outside(area, outside):
    (outside / "kept").mkdir()
    (outside / "kept" / "data").write_bytes(b"x")
    (outside / "kept.lock").write_bytes(b"")
    area.symlink_to(outside, target_is_directory=True)


_NOT_A_DIRECTORY = {
    "link-to-directory": _link_to_a_directory_outside,
    "file": lambda area, outside: area.write_bytes(b"x"),
    "fifo": lambda area, outside: os.mkfifo(area),
    "link-to-device": lambda area, outside: area.symlink_to("/dev/zero"),
    "dangling-link": lambda area, outside: area.symlink_to(outside / "missing"),
}


@pytest.mark.parametrize("kind", sorted(_NOT_A_DIRECTORY))
@pytest.mark.parametrize("use", ["sweep", "claim"])
def test_area_that_is_no_directory_is_set_aside_without_following_it(tmp_path, kind, use):
    root, outside = tmp_path / "cache", tmp_path / "outside"
    root.mkdir()
    outside.mkdir()
    area = root / ".scratch"
    _NOT_A_DIRECTORY[kind](area, outside)
    before = sorted(path.relative_to(outside) for path in outside.rglob("*"))
    with pytest.warns(RuntimeWarning, match=f"{area}.*not a directory"):
        if use == "sweep":
            sweep_scratch(root)
        else:
            with scratch_directory(root) as scratch:
                assert scratch.parent == area and not area.is_symlink() and area.is_dir()
    assert not os.path.lexists(area)
    assert sorted(path.relative_to(outside) for path in outside.rglob("*")) == before
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # repaired once: the next use finds nothing amiss
        with scratch_directory(root):
            pass
        sweep_scratch(root)


def test_cache_root_that_is_a_link_is_followed(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "root").symlink_to(real, target_is_directory=True)
    (real / ".scratch").mkdir()
    (real / ".scratch" / "dead").mkdir()
    with scratch_directory(tmp_path / "root") as scratch:
        assert scratch.resolve().parent == real / ".scratch"
        assert not (real / ".scratch" / "dead").exists()
    assert list(real.iterdir()) == []


# --------------------------------------------------------------------------- sweeps beside live holders


def _held_directories(stack: ExitStack, area, count: int) -> list:
    """``count`` live holders' directories in ``area``, each with its lock file, held."""
    area.mkdir(parents=True, exist_ok=True)
    names = []
    for _ in range(count):
        name = secrets.token_hex(8)
        fd = os.open(area / f"{name}.lock", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        stack.callback(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        (area / name).mkdir()
        names.append(name)
    return names


def _use_scratch_until(root, deadline: float, results) -> None:
    """Uses scratch directories until ``deadline``; puts (failed uses, uses)."""
    failed = uses = 0
    while time.monotonic() < deadline:
        uses += 1
        try:
            with scratch_directory(root) as scratch:
                (scratch / "copy").write_bytes(b"x")
                if (scratch / "copy").read_bytes() != b"x":
                    failed += 1
        except OSError:
            failed += 1
    results.put((failed, uses))


def _sweep_until(root, deadline: float, results) -> None:
    failed = sweeps = 0
    while time.monotonic() < deadline:
        sweeps += 1
        try:
            sweep_scratch(root)
        except OSError:
            failed += 1
    results.put((failed, sweeps))


def _run_users(root, users: int, sweepers: int, seconds: float) -> tuple[int, int]:
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    deadline = time.monotonic() + seconds
    children = [context.Process(target=_use_scratch_until, args=(root, deadline, results)) for _ in range(users)]
    children += [context.Process(target=_sweep_until, args=(root, deadline, results)) for _ in range(sweepers)]
    for child in children:
        child.start()
    counts = [results.get(timeout=seconds + 60) for _ in children]
    for child in children:
        child.join(30)
    assert [child.exitcode for child in children] == [0] * len(children)
    return sum(failed for failed, _ in counts), sum(uses for _, uses in counts[:users])


@contextmanager
def _listings_without_locks(area):
    """Listings of the scratch area ``area`` that show its directories but none of its lock
    files, as a listing in several reads does for a holder that claimed meanwhile."""
    real_listdir, real_scandir = os.listdir, os.scandir
    identity = os.stat(area)

    def is_area(path) -> bool:
        return os.path.samestat(os.stat(path), identity)

    def listdir(path="."):
        names = real_listdir(path)
        return [name for name in names if not name.endswith(".lock")] if is_area(path) else names

    def scandir(path="."):
        listing = real_scandir(path)
        return _WithoutLocks(listing) if is_area(path) else listing

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(os, "listdir", listdir)
        patch.setattr(os, "scandir", scandir)
        yield


class _WithoutLocks:
    def __init__(self, listing):
        self._listing = listing

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self._listing.close()

    def __iter__(self):
        return (entry for entry in self._listing if not entry.name.endswith(".lock"))

    def close(self):
        self._listing.close()


def test_sweep_that_misses_a_live_lock_file_keeps_its_directory(tmp_path):
    area = tmp_path / ".scratch"
    with scratch_directory(tmp_path) as live:
        (live / "copy.onnx").write_bytes(b"x")
        (area / "dead").mkdir()
        (area / "dead.lock").write_bytes(b"")
        with _listings_without_locks(area):
            sweep_scratch(tmp_path)
        # The live one's lock is held: it stays; the dead one's is not: it goes, with its lock file.
        assert (live / "copy.onnx").read_bytes() == b"x"
        assert sorted(os.listdir(area)) == sorted([live.name, f"{live.name}.lock"])


def test_sweeps_of_a_long_listing_remove_no_live_directory(tmp_path):
    # Listings of the area take several reads while holders come and go.
    root = tmp_path / "cache"
    area = root / ".scratch"
    with ExitStack() as stack:
        held = _held_directories(stack, area, 1000)
        for index in range(1000):
            (area / f"stray-{index}").mkdir()  # a dead process's, without its lock file
        failed, uses = _run_users(root, users=8, sweepers=4, seconds=2.0)
        assert uses > 100
        assert failed == 0, f"{failed} of {uses} uses failed"
        assert all((area / name).is_dir() for name in held)
        assert not any(area.glob("stray-*"))
    sweep_scratch(root)
    assert not area.exists()


def test_area_made_and_removed_by_many_at_once_never_fails_a_use(tmp_path):
    # No holder stays: the area is made and removed again all the time.
    failed, uses = _run_users(tmp_path / "cache", users=12, sweepers=2, seconds=2.0)
    assert uses > 1000
    assert failed == 0, f"{failed} of {uses} uses failed"
    assert not (tmp_path / "cache" / ".scratch").exists()
