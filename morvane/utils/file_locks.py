"""Advisory locks on files in a directory: threads and processes exclude each other alike."""

import errno
import fcntl
import os
from collections.abc import Callable, Iterator
from contextlib import contextmanager

__all__ = ["directory_lock", "held_lock", "is_linked", "remove_unused_locks"]


def directory_lock(directory: "str | os.PathLike[str]", lock_name: str, operation: int = fcntl.LOCK_EX):
    """Holds the advisory lock ``lock_name`` in ``directory`` (``fcntl.flock`` ``operation``).

    Threads and processes exclude each other alike: each holder opens the lock file anew.
    """
    return held_lock(directory, lock_name, operation)


@contextmanager
def held_lock(
    directory: "str | os.PathLike[str]",
    lock_name: str,
    operation: int,
    on_made: Callable[[], None] | None = None,
    missing_ok: bool = False,
) -> Iterator[bool]:
    """``directory_lock``; with ``on_made``, a missing directory is made first, and ``on_made`` called;
    with ``missing_ok``, a missing directory gives False and no lock. True while the lock is held.

    A lock file removed (by a failed build that left nothing else) while this
    holder waited for it no longer guards anything: it is opened anew.
    """
    path = os.path.join(directory, lock_name)
    while True:
        try:
            fd, is_file = _open_lock(directory, path)
        except FileNotFoundError:
            if on_made is not None:
                os.makedirs(directory, exist_ok=True)
                on_made()
                continue
            if not missing_ok:
                raise
            if not os.path.isdir(directory):
                yield False
                return
            continue  # made meanwhile
        try:
            fcntl.flock(fd, operation)
            if not is_file or is_linked(fd, path):
                break
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    try:
        yield True
    finally:
        os.close(fd)  # releases the lock


def remove_unused_locks(directory: str) -> None:
    """Removes the lock files (".<name>.lock") in ``directory`` that nobody holds,
    such as those of the entries and engines a failed build made in it."""
    try:
        names = [name for name in os.listdir(directory) if name.startswith(".") and name.endswith(".lock")]
    except OSError:
        return
    for name in names:
        path = os.path.join(directory, name)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if is_linked(fd, path):
                os.unlink(path)
        except OSError:
            pass  # in use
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
