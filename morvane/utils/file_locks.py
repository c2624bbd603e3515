"""Advisory locks on files in a directory: threads and processes exclude each other alike."""

import errno
import fcntl
import os
from collections.abc import Callable

__all__ = ["directory_lock", "held_lock", "is_linked", "remove_if_unused", "remove_unused_locks"]


def directory_lock(directory: "str | os.PathLike[str]", lock_name: str, operation: int = fcntl.LOCK_EX):
    """Holds the advisory lock ``lock_name`` in ``directory`` (``fcntl.flock`` ``operation``).

    Threads and processes exclude each other alike: each holder opens the lock file anew.
    """
    return held_lock(directory, lock_name, operation)


def held_lock(
    directory: "str | os.PathLike[str]",
    lock_name: str,
    operation: int,
    on_made: Callable[[], None] | None = None,
    missing_ok: bool = False,
) -> "_HeldLock":
    """``directory_lock``; with ``on_made``, a missing directory is made first, and ``on_made`` called;
    with ``missing_ok``, a missing directory gives False and no lock. True while the lock is held.

    A lock file removed (by a failed build that left nothing else) while this
    holder waited for it no longer guards anything: it is opened anew.
    """
    return _HeldLock(os.fspath(directory), lock_name, operation, on_made, missing_ok)


class _HeldLock:
    """The context of ``held_lock``: a plain class, as it is taken on every cache hit."""

    __slots__ = ("_directory", "_path", "_operation", "_on_made", "_missing_ok", "_fd")

    def __init__(self, directory: str, lock_name: str, operation: int, on_made, missing_ok: bool):
        self._directory = directory
        self._path = os.path.join(directory, lock_name)
        self._operation = operation
        self._on_made = on_made
        self._missing_ok = missing_ok
        self._fd = -1

    def __enter__(self) -> bool:
        directory, path = self._directory, self._path
        while True:
            try:
                fd, is_file = _open_lock(directory, path)
            except FileNotFoundError:
                if self._on_made is not None:
                    os.makedirs(directory, exist_ok=True)
                    self._on_made()
                    continue
                if not self._missing_ok:
                    raise
                if not os.path.isdir(directory):
                    return False
                continue  # made meanwhile
            try:
                fcntl.flock(fd, self._operation)
                if not is_file or is_linked(fd, path):
                    self._fd = fd
                    return True
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)

    def __exit__(self, *exc_info) -> None:
        if self._fd >= 0:
            os.close(self._fd)  # releases the lock
            self._fd = -1


def remove_unused_locks(directory: str) -> None:
    """Removes the lock files (".<name>.lock") in ``directory`` that nobody holds,
    such as those of the entries and engines a failed build made in it."""
    try:
        names = [name for name in os.listdir(directory) if name.startswith(".") and name.endswith(".lock")]
    except OSError:
        return
    for name in names:
        remove_if_unused(os.path.join(directory, name))


def remove_if_unused(path: str, prepare: Callable[[], bool] | None = None) -> bool:
    """Removes the lock file ``path`` when nobody holds it; whether it did.

    ``prepare`` runs first, under the lock (what the lock guarded goes, for
    example), and returning False keeps the file. Holders that wait for the
    lock meanwhile find the file gone once they hold it, and open it anew.
    """
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False  # in use
        if not is_linked(fd, path) or (prepare is not None and not prepare()):
            return False
        os.unlink(path)
        return True
    finally:
        os.close(fd)


def _open_lock(directory: "str | os.PathLike[str]", path: str) -> tuple[int, bool]:
    """The lock's descriptor, and whether it is the lock file (not the directory)."""
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666), True
    except OSError as error:
        if error.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
            raise
        # A directory that takes no new file: lock the directory itself.
        return os.open(directory, os.O_RDONLY | os.O_CLOEXEC), False


def is_linked(fd: int, path: str) -> bool:
    """Whether ``path`` still names the file open as ``fd``."""
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)
