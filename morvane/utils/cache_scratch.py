"""Scratch directories inside a cache root that outlive no process.

Each directory is claimed by an advisory lock held as long as it is in use:
whoever makes a new one first removes those whose lock nobody holds, so what
a killed process left is gone by the next use of the cache.

Everything in the area is reached through the area's own descriptor, opened
without following a link: no sweep leaves the cache root. A scratch area that
is no directory is set aside (the name unlinked, never followed) and made anew.
"""

import errno
import fcntl
import functools
import os
import secrets
import shutil
import stat
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from morvane.utils.file_locks import is_linked, remove_if_unused

__all__ = ["scratch_directory", "sweep_scratch"]

# The area's name inside the cache root; a dot keeps it apart from the entries.
_AREA = ".scratch"
_LOCK_SUFFIX = ".lock"
_OPEN_AREA = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_NEW_LOCK = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


@contextmanager
def scratch_directory(root: "str | os.PathLike[str]") -> Iterator[Path]:
    """A new empty directory in the scratch area of the cache ``root``, removed when the block ends."""
    area = os.path.join(os.fspath(root), _AREA)
    area_fd, lock_fd, name = _claim(area)
    try:
        yield Path(area, name)
    finally:
        try:
            _remove_entry(area_fd, name)
            try:
                os.unlink(f"{name}{_LOCK_SUFFIX}", dir_fd=area_fd)
            except FileNotFoundError:
                pass
        finally:
            os.close(lock_fd)
            os.close(area_fd)
        _remove_area(area)  # the last one out: the cache root holds entries only


def sweep_scratch(root: "str | os.PathLike[str]") -> None:
    """Removes what killed processes left in the scratch area of the cache ``root``.

    Costs one failed status call where nothing was left.
    """
    area = os.path.join(root, _AREA)
    if not os.access(area, os.F_OK, follow_symlinks=False):
        return  # nothing left: no error raised and caught on every create
    area_fd = _open_area(area, make=False)
    if area_fd is None:
        return
    try:
        _sweep(area_fd)
    finally:
        os.close(area_fd)
    _remove_area(area)


def _open_area(area: str, make: bool) -> int | None:
    """The area's descriptor; with ``make``, a missing area is made first, else None for it.

    Whatever stands at the area's name and is no directory is set aside.
    """
    while True:
        try:
            return os.open(area, _OPEN_AREA)
        except FileNotFoundError:
            if not make:
                return None
            _make_area(area)
        except OSError as error:
            if error.errno not in (errno.ENOTDIR, errno.ELOOP):
                raise
            try:
                _set_aside(area)
            except OSError:
                if make:
                    raise
                return None  # a cache root that takes no change: nothing to sweep either


def _make_area(area: str) -> None:
    try:
        os.mkdir(area)
    except FileExistsError:
        pass  # another process's, or one about to go: opened (or made) again
    except FileNotFoundError:
        os.makedirs(os.path.dirname(area), exist_ok=True)


def _set_aside(area: str) -> None:
    """Unlinks what stands at the area's name in place of a directory (a link is not followed)."""
    try:
        os.unlink(area)
    except (FileNotFoundError, IsADirectoryError):
        return  # set aside, and made anew, by another process meanwhile
    warnings.warn(
        f"Cache scratch area {area!r} was not a directory; it was removed and is made anew",
        RuntimeWarning,
        stacklevel=4,
    )


def _remove_area(area: str) -> None:
    try:
        os.rmdir(area)
    except OSError:
        pass  # in use, gone already, or no directory (set aside by the next one in)


def _claim(area: str) -> tuple[int, int, str]:
    """The area's descriptor, a new lock file in it, held, and its name less the suffix: the new directory's."""
    area_fd = _open_area(area, make=True)
    try:
        _sweep(area_fd)
        while True:
            name = secrets.token_hex(8)
            lock_name = f"{name}{_LOCK_SUFFIX}"
            try:
                lock_fd = os.open(lock_name, _NEW_LOCK, 0o600, dir_fd=area_fd)
            except FileExistsError:
                continue
            except FileNotFoundError:
                # Removed by the last one out since it was opened: open it anew.
                os.close(area_fd)
                area_fd = -1
                area_fd = _open_area(area, make=True)
                continue
            fcntl.flock(lock_fd, fcntl.LOCK_EX)
            if is_linked(lock_fd, lock_name, dir_fd=area_fd):
                try:
                    os.mkdir(name, dir_fd=area_fd)
                except BaseException:
                    os.unlink(lock_name, dir_fd=area_fd)
                    os.close(lock_fd)
                    raise
                return area_fd, lock_fd, name
            # A sweep took it for a dead one's between its making and the lock.
            os.close(lock_fd)
    except BaseException:
        if area_fd >= 0:
            os.close(area_fd)
        raise


def _sweep(area_fd: int) -> None:
    """Removes the directories (and lock files) of the area that no live process holds.

    A directory goes only while its own lock file is held by the sweep: one
    whose lock file the listing did not show (made while it was read, or
    never made) has its lock claimed first.
    """
    with os.scandir(area_fd) as listing:
        entries = [(entry.name, entry.is_file(follow_symlinks=False)) for entry in listing]
    locks = {name for name, _ in entries if name.endswith(_LOCK_SUFFIX)}
    for name, regular in entries:
        if name in locks:
            if regular:
                remove_if_unused(name, functools.partial(_remove_entry, area_fd, name[: -len(_LOCK_SUFFIX)]), area_fd)
            else:
                _remove_odd_lock(area_fd, name)  # no holder takes a lock of another kind
        elif f"{name}{_LOCK_SUFFIX}" not in locks:
            _remove_unlocked(area_fd, name)


def _remove_unlocked(area_fd: int, name: str) -> None:
    """Removes ``name`` of the area under its lock: claimed anew, or taken from a holder that is gone."""
    lock_name = f"{name}{_LOCK_SUFFIX}"
    try:
        fd = os.open(lock_name, _NEW_LOCK, 0o600, dir_fd=area_fd)
    except FileExistsError:
        # Made since the listing: gone with its directory when nobody holds it.
        remove_if_unused(lock_name, functools.partial(_remove_entry, area_fd, name), area_fd)
        return
    except FileNotFoundError:
        return  # the area went meanwhile
    except OSError:
        return  # an area that takes no new file: nothing in it can be removed either
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # another sweep took it: that one removes it
        if is_linked(fd, lock_name, dir_fd=area_fd):
            _remove_entry(area_fd, name)
            os.unlink(lock_name, dir_fd=area_fd)
    finally:
        os.close(fd)


def _remove_odd_lock(area_fd: int, name: str) -> None:
    try:
        info = os.stat(name, dir_fd=area_fd, follow_symlinks=False)
    except FileNotFoundError:
        return
    if not stat.S_ISREG(info.st_mode):
        _remove_entry(area_fd, name)


def _remove_entry(area_fd: int, name: str) -> bool:
    """Removes ``name`` of the area, a directory with its contents or anything else, following no link."""
    try:
        info = os.stat(name, dir_fd=area_fd, follow_symlinks=False)
    except FileNotFoundError:
        return True
    if stat.S_ISDIR(info.st_mode):
        shutil.rmtree(name, dir_fd=area_fd, ignore_errors=True)
    else:
        try:
            os.unlink(name, dir_fd=area_fd)
        except FileNotFoundError:
            pass
    return True
