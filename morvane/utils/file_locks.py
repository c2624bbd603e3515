"""Advisory locks on files in a directory: threads and processes exclude each other alike."""

import errno
import fcntl
import os
import shutil
import stat
from collections.abc import Callable

__all__ = ["directory_lock", "held_lock", "is_linked", "remove_if_unused", "remove_unused_locks"]

# Lock files are opened without following a link and without waiting (a FIFO's open would).
_OPEN_HELD = os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
# What an open of a lock file gives for a directory, a link, a socket in its place.
_OTHER_KIND = (errno.EISDIR, errno.ELOOP, errno.ENXIO)
_READ_ONLY = (errno.EACCES, errno.EPERM, errno.EROFS)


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
    on_damaged: Callable[[], None] | None = None,
    repair: bool = True,
) -> "_HeldLock":
    """``directory_lock``; with ``on_made``, a missing directory is made first, and ``on_made`` called;
    with ``missing_ok``, a missing directory gives False and no lock. True while the lock is held.

    A lock file removed (by a failed build that left nothing else) while this
    holder waited for it no longer guards anything: it is opened anew. A file
    of another kind in the lock file's place (a directory, a FIFO, a device, a
    link) is damage: it is removed without being followed, ``on_damaged`` is
    called and the lock file made anew; without ``repair``, it is left as it
    is and the lock not taken (False).
    """
    return _HeldLock(os.fspath(directory), lock_name, operation, on_made, missing_ok, on_damaged, repair)


class _HeldLock:
    """The context of ``held_lock``: a plain class, as it is taken on every cache hit."""

    __slots__ = ("_directory", "_path", "_operation", "_on_made", "_missing_ok", "_on_damaged", "_repair", "_fd")

    def __init__(self, directory: str, lock_name: str, operation: int, on_made, missing_ok: bool, on_damaged, repair):
        self._directory = directory
        self._path = os.path.join(directory, lock_name)
        self._operation = operation
        self._on_made = on_made
        self._missing_ok = missing_ok
        self._on_damaged = on_damaged
        self._repair = repair
        self._fd = -1

    def __enter__(self) -> bool:
        directory, path = self._directory, self._path
        while True:
            try:
                opened = _open_lock(directory, path)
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
            if opened is None:
                if not self._repair:
                    return False
                opened = self._remove_damage()
                if opened is None:
                    continue
            fd, is_file = opened
            try:
                fcntl.flock(fd, self._operation)
                if not is_file or is_linked(fd, path):
                    self._fd = fd
                    return True
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)

    def _remove_damage(self) -> tuple[int, bool] | None:
        """Removes the file of another kind in the lock file's place; in a directory
        that takes no change, the directory's own lock instead."""
        try:
            removed = _remove_odd_file(self._path)
        except OSError as error:
            if error.errno not in _READ_ONLY:
                raise
            return _directory_lock(self._directory)
        if removed and self._on_damaged is not None:
            self._on_damaged()
        return None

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


def remove_if_unused(path: str, prepare: Callable[[], bool] | None = None, dir_fd: int | None = None) -> bool:
    """Removes the lock file ``path`` (relative to ``dir_fd``, if given) when nobody holds it; whether it did.

    ``prepare`` runs first, under the lock (what the lock guarded goes, for
    example), and returning False keeps the file. Holders that wait for the
    lock meanwhile find the file gone once they hold it, and open it anew.
    Only a regular file is taken for a lock file: nothing else is opened in a
    way that waits, or followed.
    """
    try:
        fd = os.open(path, _OPEN_HELD, dir_fd=dir_fd)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False  # in use
        if not is_linked(fd, path, dir_fd) or (prepare is not None and not prepare()):
            return False
        os.unlink(path, dir_fd=dir_fd)
        return True
    finally:
        os.close(fd)


def _open_lock(directory: str, path: str) -> tuple[int, bool] | None:
    """The lock's descriptor, and whether it is the lock file (not the directory);
    None when a file of another kind stands in the lock file's place."""
    try:
        fd = os.open(path, _OPEN_HELD | os.O_CREAT, 0o666)
    except OSError as error:
        if error.errno in _OTHER_KIND:
            return None
        if error.errno not in _READ_ONLY:
            raise
        return _directory_lock(directory)
    if stat.S_ISREG(os.fstat(fd).st_mode):
        return fd, True
    os.close(fd)
    return None


def _directory_lock(directory: str) -> tuple[int, bool]:
    # A directory that takes no new file: lock the directory itself.
    return os.open(directory, os.O_RDONLY | os.O_CLOEXEC), False


def _remove_odd_file(path: str) -> bool:
    """Removes what stands at ``path`` unless it is a regular file, following no link; whether it did."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return False
    if stat.S_ISREG(info.st_mode):
        return False  # made anew by another holder meanwhile
    try:
        if stat.S_ISDIR(info.st_mode):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        return False
    return True


def is_linked(fd: int, path: str, dir_fd: int | None = None) -> bool:
    """Whether ``path`` (relative to ``dir_fd``, if given) still names the file open as ``fd``."""
    try:
        named = os.stat(path, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)
