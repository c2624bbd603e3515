"""Files written whole and read without waiting."""

import errno
import os
import shutil
import stat
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

__all__ = ["opened_without_waiting", "remove_directory_in_place", "replace_file"]


def _current_umask() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    # Not thread-safe, so only where /proc gives no answer.
    mask = os.umask(0)
    os.umask(mask)
    return mask


def replace_file(filename: str | Path, content: bytes | bytearray) -> None:
    """Replaces the contents of ``filename`` with ``content`` atomically.

    The content goes to a temporary file in the target's directory, which then
    replaces the target, so a failure leaves an existing file untouched. A new
    file gets the usual permissions (0o666 less the umask), a replaced one
    keeps its mode. Symbolic links are followed; devices and pipes, and an
    existing file whose directory takes no new file, are written in place.
    """
    name = os.fspath(filename)
    path = os.path.realpath(name)
    try:
        existing = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is not None:
        if stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if not os.access(path, os.W_OK):
            # Replacing would get around the file's own write protection.
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), name)
        if not stat.S_ISREG(existing.st_mode):
            with open(path, "wb") as stream:
                stream.write(content)
            return

    directory, base = os.path.split(path)
    try:
        fd, temp_path = tempfile.mkstemp(prefix=f".{base[:64]}.", suffix=".tmp", dir=directory)
    except OSError as error:
        if existing is not None and error.errno in (errno.EACCES, errno.EPERM):
            # The directory takes no new file but the file itself is writable:
            # the content is complete, so write it over the file in place.
            with open(path, "wb") as stream:
                stream.write(content)
            return
        raise type(error)(error.errno, error.strerror, name) from None
    try:
        with os.fdopen(fd, "wb") as stream:
            stream.write(content)
            stream.flush()
            os.fsync(stream.fileno())
            mode = stat.S_IMODE(existing.st_mode) if existing is not None else 0o666 & ~_current_umask()
            os.fchmod(stream.fileno(), mode)
        os.replace(temp_path, path)
    except BaseException:
        try:
            os.unlink(temp_path)
        except OSError:
            pass
        raise


@contextmanager
def opened_without_waiting(path: "str | os.PathLike[str]") -> Iterator[tuple[int, os.stat_result]]:
    """The file at ``path`` opened for reading, and its status taken from the open descriptor.

    The open never waits (a FIFO's would, for a writer), and what the status
    describes is what is read, whatever takes the path's place meanwhile:
    the caller reads only a regular file. Reads of one block as usual.
    """
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    try:
        yield fd, os.fstat(fd)
    finally:
        os.close(fd)



def remove_directory_in_place(path: "str | os.PathLike[str]") -> None:
    """Removes a directory that took the place of a file: no file can replace it."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(info.st_mode):
        shutil.rmtree(path)
