"""Scratch directories inside a cache root that outlive no process.

Each directory is claimed by an advisory lock held as long as it is in use:
whoever makes a new one first removes those whose lock nobody holds, so what
a killed process left is gone by the next use of the cache.
"""

import fcntl
import functools
import os
import shutil
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from morvane.utils.file_locks import is_linked, remove_if_unused

__all__ = ["scratch_directory", "sweep_scratch"]

# The area's name inside the cache root; a dot keeps it apart from the entries.
_AREA = ".scratch"
_LOCK_SUFFIX = ".lock"


@contextmanager
def scratch_directory(root: "str | os.PathLike[str]") -> Iterator[Path]:
    """A new empty directory in the scratch area of the cache ``root``, removed when the block ends."""
    area = Path(os.fspath(root)) / _AREA
    _sweep(area)
    fd, lock_path = _claim(area)
    directory = Path(lock_path[: -len(_LOCK_SUFFIX)])
    try:
        directory.mkdir()
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        try:
            os.unlink(lock_path)
        except FileNotFoundError:
            pass
        os.close(fd)
        try:
            area.rmdir()  # the last one out: the cache root holds entries only
        except OSError:
            pass


def sweep_scratch(root: "str | os.PathLike[str]") -> None:
    """Removes what killed processes left in the scratch area of the cache ``root``.

    Costs one failed directory listing where nothing was left.
    """
    area = os.path.join(root, _AREA)
    if not os.access(area, os.F_OK):
        return  # nothing left: no error raised and caught on every create
    _sweep(Path(area))
    try:
        os.rmdir(area)
    except OSError:
        pass  # in use


def _claim(area: Path) -> tuple[int, str]:
    """A new lock file in ``area``, held: its name, without the suffix, is the directory's."""
    while True:
        try:
            fd, lock_path = tempfile.mkstemp(prefix="", suffix=_LOCK_SUFFIX, dir=area)
        except FileNotFoundError:
            # Not made yet, or removed by the last one out meanwhile.
            area.mkdir(parents=True, exist_ok=True)
            continue
        fcntl.flock(fd, fcntl.LOCK_EX)
        if is_linked(fd, lock_path):
            return fd, lock_path
        # A sweep took it for a dead one's between its making and the lock.
        os.close(fd)


def _sweep(area: Path) -> None:
    """Removes the directories (and lock files) of the area that no live process holds."""
    try:
        names = os.listdir(area)
    except FileNotFoundError:
        return
    locks = {name for name in names if name.endswith(_LOCK_SUFFIX)}
    for lock_name in locks:
        lock_path = os.path.join(area, lock_name)
        remove_if_unused(lock_path, functools.partial(_remove_directory_of, lock_path))
    # A directory is made after its lock file and removed before it: one
    # without a lock file is a dead process's.
    for name in names:
        if name not in locks and f"{name}{_LOCK_SUFFIX}" not in locks:
            path = area / name
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)


def _remove_directory_of(lock_path: str) -> bool:
    shutil.rmtree(lock_path[: -len(_LOCK_SUFFIX)], ignore_errors=True)
    return True
