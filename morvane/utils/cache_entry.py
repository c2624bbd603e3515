"""Cache entries: artefacts built once into a directory, served while their record holds.

A ``CacheEntry`` keeps beside its files a record of the key they were built
from and a checksum of each; ``directory_lock`` serialises the builders of
one entry across threads and processes, ``replace_file`` writes a file
atomically, and ``copy_model_files`` takes a consistent copy of a model to
build from.
"""

import errno
import fcntl
import functools
import json
import os
import shutil
import stat
import tempfile
import threading
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, BinaryIO, TypeVar

__all__ = [
    "BackgroundCall",
    "Built",
    "CacheEntry",
    "CheckedPath",
    "GuessedKey",
    "LoadAttempt",
    "copy_model_files",
    "directory_lock",
    "opened_without_waiting",
    "replace_file",
]

_T = TypeVar("_T")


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


class CacheEntry:
    """An artefact built once into a directory, with a record of what it was built from.

    The artefact is a set of regular files in ``directory``; the record
    ``<name>.record`` beside them holds the ``key`` the artefact was built
    from and each file's size, modification time and XXH3-128 checksum, and a
    checksum of the record itself. An entry is served only when its key
    matches, its record lists every file of ``files`` and is intact, and its
    files hold the bytes they were written with: the checksums are computed
    while the artefact loads, and a difference makes the entry a miss.
    Builders of one entry, in threads or processes, serialise on the advisory
    lock ``.<name>.lock``: the first builds, the others wait and reuse what
    it built.

    Parts of the key that take long to compute (a digest of a large file) can
    be given as ``deferred_key``, each with the function that computes it:
    a ``GuessedKey`` whose guess is what the record holds. The cache worker
    computes them while the entry is loaded (when the record matches the rest
    of the key) or built; a load's result is kept only when the completed key
    matches too and the files are still as recorded. Parts that cost less
    than the hand-over (``deferred_inline``) are computed in the caller's
    thread first. A build that reads its input itself can settle those parts
    from what it read (``settle_key``), so the entry is keyed on the very
    bytes it was built from.
    """

    _RECORD_FORMAT = 2
    # Entries up to this size are checked before they load, without a worker.
    _INLINE_CHECK_BYTES = 1 << 22

    def __init__(
        self,
        directory: "str | os.PathLike[str]",
        name: str,
        key: Mapping[str, Any],
        deferred_key: Mapping[str, Callable[[], Any]] | None = None,
        files: Sequence[str] = (),
        deferred_inline: bool = False,
    ):
        if not isinstance(name, str) or not name or os.sep in name or name.startswith("."):
            raise ValueError(f"Cache entry name must be a plain file name, got {name!r}")
        if isinstance(files, str) or not all(_is_plain_name(file) for file in files):
            raise ValueError(f"Cache entry files must be plain file names, got {files!r}")
        deferred = dict(deferred_key) if deferred_key else {}
        if deferred and deferred.keys() & key.keys():
            raise ValueError(f"Key parts given both now and deferred: {sorted(deferred.keys() & key.keys())}")
        self._directory = directory if isinstance(directory, Path) else Path(os.fspath(directory))
        self._directory_name = os.fspath(self._directory)
        self._name = name
        self._files = tuple(files)
        # Normalised through JSON once, so the comparison with a stored record is exact.
        self._known_key = dict(key) if _is_flat_record(key) else json.loads(json.dumps(dict(key), sort_keys=True))
        self._deferred = deferred
        self._settled: dict[str, Any] = {}
        # The full key; None until the deferred parts are computed by ``_pending``.
        self._key = None if deferred else self._known_key
        self._pending: GuessedKey | None = None
        self._deferred_inline = deferred_inline
        self._record_file = os.path.join(self._directory_name, f"{name}.record")
        self._lock_name = f".{name}.lock"
        self._scratch_prefix = f".{name}.build-"
        # Whether this object made the entry's directory (a failed build then removes it).
        self._made_directory = False

    @property
    def directory(self) -> Path:
        return self._directory

    @property
    def record_path(self) -> Path:
        return Path(self._record_file)

    def settle_key(self, parts: Mapping[str, Any]) -> None:
        """Sets deferred key parts from the build's own input, over what the worker computes.

        For a build that reads its input itself (a model file that a deploy
        may replace meanwhile): the entry it installs is keyed on what it read.
        """
        unknown = sorted(parts.keys() - self._deferred.keys())
        if unknown:
            raise ValueError(f"Only deferred key parts can be settled, got {unknown}")
        self._settled.update(parts)
        if self._key is not None:
            self._key = None

    @property
    def key(self) -> dict:
        """The whole key, deferred parts included (computed by ``try_load``, which must come first)."""
        return self._full_key()

    def load_if_current(self, load: Callable[[Path, Mapping[str, Any]], _T]) -> _T | None:
        """Loads the artefact when the entry is current; None when it is not or fails to load.

        Builds nothing and warns of nothing: ``load_or_build`` does that.
        For a ``load`` that never returns None.
        """
        attempt = self.try_load(load)
        return attempt.result if attempt.hit else None

    def try_load(self, load: Callable[[Path, Mapping[str, Any]], _T]) -> "LoadAttempt":
        """One load of the entry, when it is current, under the shared lock; builds, makes and warns of nothing.

        Deferred key parts are computed meanwhile: the entry the record names
        is loaded while they complete, and kept only when they match it. The
        attempt can be handed to ``load_or_build``, which then starts from it.
        """
        if self._key is None and self._pending is None:
            self._pending = GuessedKey(self._deferred_parts, inline=self._deferred_inline)
            guess = self._recorded_parts()
            if guess is not None:
                # The entry the record names is loaded while the key completes.
                tried = self._pending.attempt(guess, functools.partial(self._load_recorded, guess, load))
                if tried.right and tried.result is not None:
                    return tried.result
        return self._load_current(load)

    def load_or_build(
        self,
        build: Callable[[Path], "Built | Mapping[str, Any] | None"],
        load: Callable[[Path, Mapping[str, Any]], _T],
        tried: "LoadAttempt | None" = None,
    ) -> _T:
        """Loads the artefact when the entry is current, else builds, installs and loads it.

        ``build(scratch)`` writes the artefact's files into an empty scratch
        directory and returns a ``Built``: the artefact as it was made from
        those files (or the error of making it), and a JSON-serialisable
        mapping kept in the record (``extra``); a build that returns that
        mapping alone (or None) has its artefact loaded from the installed
        files. ``load(directory, extra)`` opens the artefact of a current
        entry. ``tried``: what this entry's ``try_load`` gave, the first attempt.
        On a hit, any exception from ``load``, and files whose bytes changed,
        make the entry a miss: it is built anew once, with a
        ``RuntimeWarning``, and an exception from loading the new artefact
        propagates. An entry that failed to load right after it was built is
        not built anew for a failure to load: the exception propagates at
        once. An exception from a deferred key part propagates, and nothing
        built is installed. A build that fails leaves no new directory or
        lock file of the entry behind.
        """
        try:
            attempt = tried if tried is not None else self.try_load(load)
            while not attempt.hit:
                if attempt.final:
                    raise attempt.error
                # None when another builder installed a current entry meanwhile:
                # it is loaded under the shared lock, beside other readers.
                attempt = self._build_unless_rebuilt(build, load, attempt) or self._load_current(load)
        except BaseException:
            self._discard_if_unbuilt()
            raise
        return attempt.result

    def _load_current(self, load: Callable[[Path, Mapping[str, Any]], _T]) -> "LoadAttempt":
        """Checks the record under the shared lock, then loads the entry it names; a miss when it is not current.

        The shared lock keeps builders out, so the record stays as read while
        the files load. A missing directory is a miss.
        """
        with self._locked(fcntl.LOCK_SH) as held:
            if not held:
                return _MISS
            record, _ = self._check()
            if record is None:
                return _MISS
            return self._load_checked(record, load)

    def _recorded_parts(self) -> dict | None:
        """The deferred key parts the record holds, when it matches the known part of the key; else None."""
        record, _ = self._read_record()
        if record is None or not self._known_part_matches(record["key"]):
            return None
        return {name: record["key"][name] for name in self._deferred}

    def _load_recorded(self, parts: Mapping[str, Any], load: Callable[[Path, Mapping[str, Any]], _T]):
        """Loads the entry under the shared lock while its record holds the deferred ``parts``.

        None when the record no longer does, and nothing was loaded; a miss
        when the files changed while they loaded.
        """
        with self._locked(fcntl.LOCK_SH) as held:
            record, _ = self._read_record() if held else (None, None)
            if (
                record is None
                or not self._known_part_matches(record["key"])
                or any(record["key"][name] != value for name, value in parts.items())
                or not self._files_as_recorded(record)
            ):
                return None
            attempt = self._load_checked(record, load)
            return attempt if self._files_as_recorded(record) else _MISS

    def _load_checked(self, record: Mapping[str, Any], load: Callable[[Path, Mapping[str, Any]], _T]) -> "LoadAttempt":
        """The result of ``load`` when it succeeds on files that hold their recorded bytes, else the failure.

        A large entry's checksums are computed on the worker while ``load`` reads the files.
        """
        files = record["files"]
        names = sorted(files)
        expected = [files[name]["xxh3_128"] for name in names]
        paths = [os.path.join(self._directory_name, name) for name in names]
        check = None
        if sum(files[name]["size"] for name in names) > self._INLINE_CHECK_BYTES:
            check = BackgroundCall(functools.partial(_checksums, paths))
        elif _checksums(paths) != expected:
            return self._failed(record, _ContentChanged())
        try:
            result = load(self._directory, record["extra"])
        except Exception as error:  # judged with the checksums
            if check is not None and check.result() != expected:
                return self._failed(record, _ContentChanged())
            return self._failed(record, error)
        if check is not None and check.result() != expected:
            return self._failed(record, _ContentChanged())
        return LoadAttempt(hit=True, result=result)

    def _failed(self, record: Mapping[str, Any], error: BaseException) -> "LoadAttempt":
        # An entry that failed to load right after its build too gives the same
        # files when built anew: only a change of its bytes is worth a rebuild.
        final = record.get("failed_when_built") is True and not isinstance(error, _ContentChanged)
        return LoadAttempt(hit=False, error=error, stamps=self._stamps(record["files"]), final=final)

    def _build_unless_rebuilt(
        self,
        build: Callable[[Path], Mapping[str, Any] | None],
        load: Callable[[Path, Mapping[str, Any]], _T],
        attempt: "LoadAttempt",
    ) -> "_Attempt | None":
        """Builds, installs and loads the entry under the exclusive lock, unless another builder did meanwhile.

        None when the entry is current and is not the one that failed in ``attempt``.
        """
        with self._locked(fcntl.LOCK_EX):
            record, reason = self._check()
            if record is not None:
                if attempt.error is None or self._stamps(record["files"]) != attempt.stamps:
                    return None
                # Nobody rebuilt it meanwhile: it is still the entry that failed to load.
                reason = _broken_reason(attempt.error)
            if reason is not None:
                warnings.warn(
                    f"Cache entry {self._record_file!r} {reason}; building it anew",
                    RuntimeWarning,
                    stacklevel=3,
                )
            built = self._build(build, warned=reason is not None)
            if built.made:
                if built.error is not None:
                    self._note_failed_when_built()
                    raise built.error
                return LoadAttempt(hit=True, result=built.result)
            try:
                return LoadAttempt(hit=True, result=load(self._directory, built.extra))
            except Exception:
                self._note_failed_when_built()
                raise

    def _note_failed_when_built(self) -> None:
        """Notes in the record that the entry failed to load right after it was built (under the exclusive lock).

        Its files are checked on every load, so a later failure to load it is
        no sign of damage: building it anew would give the same files.
        """
        record, _ = self._read_record()
        if record is None:
            return
        record["failed_when_built"] = True
        record["checksum"] = _record_checksum(record)
        replace_file(self._record_file, json.dumps(record, sort_keys=True, indent=1).encode("utf-8"))

    def _deferred_parts(self) -> dict:
        # Normalised through JSON, as the record's parts are.
        return json.loads(json.dumps({name: compute() for name, compute in self._deferred.items()}, sort_keys=True))

    def _full_key(self) -> dict:
        """The key, once the worker has computed its deferred parts; settled parts take precedence."""
        if self._key is None:
            # Waited for even when every part is settled: its errors still count.
            parts = self._pending.result()
            self._key = json.loads(json.dumps({**self._known_key, **parts, **self._settled}, sort_keys=True))
        return self._key

    def _known_part_matches(self, stored: Mapping[str, Any]) -> bool:
        deferred = self._deferred
        return deferred.keys() <= stored.keys() and {
            name: value for name, value in stored.items() if name not in deferred
        } == self._known_key

    def _locked(self, operation: int):
        """The entry's lock; an exclusive one makes a missing directory, a shared one
        gives False for it (a failed build of another holder may have removed it)."""
        if operation == fcntl.LOCK_EX:
            return _directory_lock(self._directory_name, self._lock_name, operation, on_made=self._note_made_directory)
        return _directory_lock(self._directory_name, self._lock_name, operation, missing_ok=True)

    def _note_made_directory(self) -> None:
        self._made_directory = True

    def _discard_if_unbuilt(self) -> None:
        """After a failed build: removes the lock file when no entry was installed, and the
        directory when this entry made it and nothing else is in it.

        Only when no other thread or process holds the lock: they find the
        lock file gone once they hold it, and open it anew.
        """
        lock_path = os.path.join(self._directory_name, self._lock_name)
        try:
            fd = os.open(lock_path, os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            return
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return  # in use
            if not _is_linked(fd, lock_path) or os.path.lexists(self._record_file):
                return
            self._remove_leftovers()
            os.unlink(lock_path)
            if self._made_directory:
                _remove_unused_locks(self._directory_name)
                try:
                    os.rmdir(self._directory_name)
                except OSError:
                    pass  # it holds more than lock files
        finally:
            os.close(fd)

    def _read_record(self) -> tuple[dict | None, str | None]:
        text, problem = _read_record_file(self._record_file)
        if text is None:
            return None, problem
        try:
            record = json.loads(text)
            if text not in _SOUND_RECORDS:
                problem = _record_problem(record, self._RECORD_FORMAT)
                if problem is not None:
                    return None, problem
                _remember_sound_record(text)
            files = record["files"]
        except (ValueError, KeyError, TypeError, AttributeError):
            return None, "has an unreadable record"
        if not set(self._files) <= files.keys():
            return None, "has a record that does not list all its files"
        return record, None

    def _check(self) -> tuple[dict | None, str | None]:
        """The record when the entry is current, else None and why it is not (None: there is no entry)."""
        record, problem = self._read_record()
        if record is None:
            return None, problem
        key = record["key"]
        if self._deferred:
            # The known part first: a record that differs there needs no wait for the rest.
            stale = not self._known_part_matches(key) or key != self._full_key()
        else:
            stale = key != self._known_key
        if stale:
            return None, "was built from another model or with other settings"
        stamps = self._stamps(record["files"])
        odd = [name for name, stamp in stamps.items() if stamp is _NOT_REGULAR]
        if odd:
            return None, f"has a file that is not a regular file: {odd[0]}"
        if stamps != _recorded_stamps(record):
            return None, "was changed after it was built"
        return record, None

    def _files_as_recorded(self, record: Mapping[str, Any]) -> bool:
        return self._stamps(record["files"]) == _recorded_stamps(record)

    def _stamps(self, files: Iterable[str]) -> dict:
        """Each file's [size, mtime_ns]: None for a missing file, ``_NOT_REGULAR`` for one that is no regular file.

        No stamp of a directory, FIFO or device matches a record: such a file
        makes the entry a miss before anything is loaded from it.
        """
        stamps = {}
        for name in files:
            try:
                info = os.stat(os.path.join(self._directory_name, name))
            except FileNotFoundError:
                stamps[name] = None
                continue
            stamps[name] = [info.st_size, info.st_mtime_ns] if stat.S_ISREG(info.st_mode) else _NOT_REGULAR
        return stamps

    def _leftover_files(self) -> Iterator[str]:
        """Names in the directory that only an earlier build of this entry could have left."""
        try:
            names = os.listdir(self._directory)
        except FileNotFoundError:
            return
        for name in names:
            if name.startswith(self._scratch_prefix) or name.startswith(f".{os.path.basename(self._record_file)}."):
                yield name

    def _remove_leftovers(self) -> None:
        # Under the exclusive lock: no live builder owns any of these.
        for name in self._leftover_files():
            path = self._directory / name
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    path.unlink()
                except FileNotFoundError:
                    pass

    def _build(self, build: Callable[[Path], "Built | Mapping[str, Any] | None"], warned: bool) -> "Built":
        """Builds into a scratch directory and installs the files with their record."""
        try:
            return self._build_and_install(build, warned)
        except OSError as error:
            # Disk full, a read-only file system: say which entry it was.
            error.add_note(f"while building cache entry {self._record_file!r}")
            raise

    def _build_and_install(self, build: Callable[[Path], "Built | Mapping[str, Any] | None"], warned: bool) -> "Built":
        self._remove_leftovers()
        scratch = Path(tempfile.mkdtemp(prefix=self._scratch_prefix, dir=self._directory))
        try:
            built = build(scratch)
            if not isinstance(built, Built):
                built = Built(extra=built, made=False)
            key = self._full_key()
            extra = json.loads(json.dumps(dict(built.extra or {}), sort_keys=True))
            names = sorted(entry.name for entry in os.scandir(scratch) if entry.is_file(follow_symlinks=False))
            if not names:
                raise RuntimeError(f"Building cache entry {self._record_file!r} wrote no file")
            missing = sorted(set(self._files) - set(names))
            if missing:
                raise RuntimeError(f"Building cache entry {self._record_file!r} did not write {missing}")
            checksums = dict(zip(names, _checksums([scratch / name for name in names])))
            old_record, _ = self._read_record()
            if not warned and old_record is None and any((self._directory / name).exists() for name in names):
                warnings.warn(
                    f"Cache entry {self._record_file!r} holds files but no record of what they were "
                    "built from; replacing them",
                    RuntimeWarning,
                    stacklevel=4,
                )
            # No record while files change: an interrupted install is a miss, never a hit.
            _remove_directory_in_place(self._record_file)
            try:
                os.unlink(self._record_file)
            except FileNotFoundError:
                pass
            for name in names:
                _remove_directory_in_place(self._directory / name)
                os.replace(scratch / name, self._directory / name)
            stale = set(old_record["files"]) if old_record else set()
            for name in stale - set(names):
                _remove_directory_in_place(self._directory / name)
                try:
                    (self._directory / name).unlink()
                except FileNotFoundError:
                    pass
            files = {}
            for name, stamp in self._stamps(names).items():
                if stamp is None:
                    raise FileNotFoundError(errno.ENOENT, "installed file vanished", str(self._directory / name))
                files[name] = {"size": stamp[0], "mtime_ns": stamp[1], "xxh3_128": checksums[name]}
            record = {"format": self._RECORD_FORMAT, "key": key, "files": files, "extra": extra}
            record["checksum"] = _record_checksum(record)
            replace_file(self._record_file, json.dumps(record, sort_keys=True, indent=1).encode("utf-8"))
            return replace(built, extra=extra)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


class CheckedPath(type(Path())):
    """The path of a file of a current cache entry, as its loader gets it.

    The entry's record vouches for the file and its bytes are checked as it
    loads: a model path check passes it without looking at the file again.
    """

    __slots__ = ()


@dataclass(frozen=True)
class LoadAttempt:
    """What one attempt to load an entry gave."""

    hit: bool
    result: Any = None
    # Why a current entry failed to load, and its files' sizes and times then.
    error: BaseException | None = None
    stamps: dict | None = None
    # The entry failed to load right after its build too: the error propagates.
    final: bool = False


@dataclass(frozen=True)
class Built:
    """What a build gave besides its files: the artefact made from them (or the error
    of making it), and what the record keeps of the build (``extra``)."""

    result: Any = None
    error: BaseException | None = None
    extra: Mapping[str, Any] | None = None
    # False for a build that gave only ``extra``: its artefact is loaded from the installed files.
    made: bool = True


_MISS = LoadAttempt(hit=False)


class _ContentChanged(Exception):
    """A file of the entry no longer holds the bytes it was written with."""


def _broken_reason(error: BaseException) -> str:
    if isinstance(error, _ContentChanged):
        return "was changed after it was built"
    return f"cannot be loaded ({type(error).__name__}: {error})"


def _checksums(paths: Sequence[Path]) -> list[str] | None:
    """Each file's XXH3-128 checksum; None when one cannot be read whole."""
    from morvane import _core

    try:
        return _core.xxh3_128_files([os.fspath(path) for path in paths])
    except OSError:
        return None


def _record_checksum(record: Mapping[str, Any]) -> str:
    """Checksum of the record's content, the checksum field aside."""
    from morvane import _core

    body = {name: value for name, value in record.items() if name != "checksum"}
    return _core.xxh3_128(json.dumps(body, sort_keys=True, separators=(",", ":")).encode("utf-8"))


# A record is read in one go up to this size.
_RECORD_READ_SIZE = 1 << 16
# A record holds a key and a few stamps: some KiB. A file past this size in
# its place is damage, and is not read into memory whole.
_RECORD_SIZE_LIMIT = 1 << 20
_RECORD_TOO_LARGE = f"has a record larger than {_RECORD_SIZE_LIMIT >> 20} MiB"


def _read_record_file(path: str) -> tuple[bytes | None, str | None]:
    """The bytes of the record file, read with as few system calls as it takes.

    Else None and why not; None twice when there is no record.

    Opened without waiting and read only when it is a regular file of at most
    ``_RECORD_SIZE_LIMIT`` bytes: another file in its place (a FIFO, a device,
    a directory, a large file) is a damaged entry, never a hang. A read of a
    regular file that returns less than asked for has reached its end; a
    record cut short by anything else parses as no record.
    """
    try:
        with opened_without_waiting(path) as (fd, info):
            if not stat.S_ISREG(info.st_mode):
                return None, "has a record that is not a regular file"
            if info.st_size > _RECORD_SIZE_LIMIT:
                return None, _RECORD_TOO_LARGE
            chunks = []
            size = 0
            while True:
                chunk = os.read(fd, _RECORD_READ_SIZE)
                size += len(chunk)
                if size > _RECORD_SIZE_LIMIT:  # it grew while it was read
                    return None, _RECORD_TOO_LARGE
                if chunk:
                    chunks.append(chunk)
                if len(chunk) < _RECORD_READ_SIZE:
                    return b"".join(chunks), None
    except FileNotFoundError:
        return None, None


class _NotRegular:
    """The stamp of a file that is no regular file: equal to no recorded stamp."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<not a regular file>"


_NOT_REGULAR = _NotRegular()


def _recorded_stamps(record: Mapping[str, Any]) -> dict:
    return {name: [stamp["size"], stamp["mtime_ns"]] for name, stamp in record["files"].items()}


def _remove_directory_in_place(path: "str | os.PathLike[str]") -> None:
    """Removes a directory that took the place of a file of the entry: no file can replace it."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(info.st_mode):
        shutil.rmtree(path)


def _record_problem(record: Any, record_format: int) -> str | None:
    """Why a parsed record cannot be used, or None; raises ``ValueError`` (and the
    like) for one of an unexpected layout."""
    if not isinstance(record, dict):
        raise ValueError("not a mapping")
    if record.get("format") != record_format:
        return "has a record without checksums of its files"
    files = record["files"]
    if (
        not isinstance(record.get("key"), dict)
        or not isinstance(record.get("extra"), dict)
        or not isinstance(files, dict)
        or not files
        or not all(_is_plain_name(name) and _is_file_stamp(stamp) for name, stamp in files.items())
    ):
        raise ValueError("unexpected layout")
    if record.get("checksum") != _record_checksum(record):
        return "has a damaged record"
    return None


# Records (their bytes) already found sound in this process: the same bytes
# parse to the same record, so their layout and checksum hold again.
_SOUND_RECORDS: set[bytes] = set()
_SOUND_RECORDS_LIMIT = 256


def _remember_sound_record(text: bytes) -> None:
    if len(_SOUND_RECORDS) >= _SOUND_RECORDS_LIMIT:
        _SOUND_RECORDS.clear()
    _SOUND_RECORDS.add(text)


def _is_flat_record(mapping: Mapping[str, Any]) -> bool:
    """Whether ``mapping`` is as JSON gives it back: names, each with a plain value."""
    return type(mapping) is dict and all(
        type(name) is str and type(value) in _FLAT_VALUE_TYPES for name, value in mapping.items()
    )


_FLAT_VALUE_TYPES = frozenset({str, int, bool, type(None)})


def _is_file_stamp(stamp: Any) -> bool:
    return (
        isinstance(stamp, dict)
        and type(stamp.get("size")) is int
        and type(stamp.get("mtime_ns")) is int
        and isinstance(stamp.get("xxh3_128"), str)
    )


class BackgroundCall:
    """Calls ``function`` on the process's cache worker; ``result()`` waits for its value or raises its exception.

    A few long-lived worker threads serve every call, so a call starts no
    thread once they run. With ``inline`` true, and on a worker itself, ``function`` runs
    at once in the caller's thread: for work that costs less than handing it
    over.
    """

    def __init__(self, function: Callable[[], _T], inline: bool = False):
        self._future: Future | None = None
        self._outcome: tuple[bool, Any] = (False, None)
        if inline or _on_worker():
            try:
                self._outcome = (True, function())
            except BaseException as error:
                self._outcome = (False, error)
        else:
            self._future = _worker().submit(function)

    @property
    def inline(self) -> bool:
        """Whether ``function`` ran in the caller's thread: ``result`` does not wait."""
        return self._future is None

    def result(self) -> Any:
        if self._future is not None:
            return self._future.result()
        done, value = self._outcome
        if not done:
            raise value
        return value


class GuessedKey:
    """A key that takes long to compute (a digest), and work done on a guess of it while it completes.

    The key is computed from construction on: on the cache worker, or at once
    in the caller's thread with ``inline`` (for a key that costs less than
    handing it over). ``attempt(guess, work)`` runs ``work()`` meanwhile and
    keeps its outcome only when the key turns out to be ``guess``: the result
    of a wrong guess is dropped, and so is the error it raised, which a right
    guess raises. A key computed inline is known at once: ``work`` then runs
    only for a right guess.
    An error of the key's computation propagates from ``result`` and ``attempt``.
    """

    def __init__(self, compute: Callable[[], Any], inline: bool = False):
        self._call = BackgroundCall(compute, inline=inline)

    def result(self) -> Any:
        """The key, once computed."""
        return self._call.result()

    def attempt(self, guess: Any, work: Callable[[], _T]) -> "Guessed":
        if self._call.inline and self.result() != guess:
            return _WRONG_GUESS
        try:
            result, error = work(), None
        except Exception as exc:  # judged once the key is known
            result, error = None, exc
        if self.result() != guess:
            return _WRONG_GUESS
        if error is not None:
            raise error
        return Guessed(right=True, result=result)


@dataclass(frozen=True)
class Guessed:
    """What work done on a guessed key gave: its result when the guess was right."""

    right: bool
    result: Any = None


_WRONG_GUESS = Guessed(right=False)


# Workers of the process: a digest of one create and the checksums of
# another (or of another thread's create) run side by side, not queued.
_WORKER_THREADS = max(2, min(4, os.cpu_count() or 1))
_WORKER: ThreadPoolExecutor | None = None
_WORKER_LOCK = threading.Lock()
_ON_WORKER = threading.local()


def _mark_worker() -> None:
    _ON_WORKER.marked = True


def _worker() -> ThreadPoolExecutor:
    """The cache workers, started on first use and kept for the process."""
    global _WORKER
    with _WORKER_LOCK:
        if _WORKER is None:
            _WORKER = ThreadPoolExecutor(
                max_workers=_WORKER_THREADS, thread_name_prefix="morvane-cache", initializer=_mark_worker
            )
            # All started now: later calls never start one.
            together = threading.Barrier(_WORKER_THREADS)
            for started in [_WORKER.submit(together.wait) for _ in range(_WORKER_THREADS)]:
                started.result()
        return _WORKER


def _on_worker() -> bool:
    return getattr(_ON_WORKER, "marked", False)


def _forget_worker() -> None:
    # A forked child has no copy of the worker threads: it starts its own.
    global _WORKER, _WORKER_LOCK
    _WORKER = None
    _WORKER_LOCK = threading.Lock()


os.register_at_fork(after_in_child=_forget_worker)


def copy_model_files(model_path: "str | os.PathLike[str]", directory: "str | os.PathLike[str]") -> Path:
    """Copies an ONNX file and the external-data files it refers to into ``directory``, in the same layout.

    The files are those the model digest covers, found by the one rule of
    ``model_files``: a digest of the copy equals the digest of the original.
    Each file is opened once, without waiting, and read whole, so each copy
    holds one version of its file even while a deploy replaces the original
    by rename. A location outside the model's directory and a data file that
    is no regular file are refused with ``ValueError``, a missing data file
    is ``FileNotFoundError``. Returns the path of the copied model.
    """
    from morvane.utils.model_files import data_file_error, external_data, model_directory, stored_model
    from morvane.utils.onnx import not_a_model_file_error

    source = os.fspath(model_path)
    target = Path(os.fspath(directory)) / os.path.basename(os.path.abspath(source))
    target.parent.mkdir(parents=True, exist_ok=True)
    _copy_regular_file(source, target, not_a_model_file_error)
    model = stored_model(target)
    if model is None:  # not a model: whoever reads the copy says so
        return target
    for data in external_data(model, model_directory(model_path)):
        first = target.parent / data.locations[0]
        first.parent.mkdir(parents=True, exist_ok=True)
        _copy_regular_file(data.path, first, data_file_error)
        for location in data.locations[1:]:
            _link_alias(target.parent / location, first)
    return target


def _copy_regular_file(source: str, target: Path, refusal: Callable[[str, int], Exception]) -> None:
    """Copies the regular file ``source`` to ``target``; ``refusal(source, st_mode)`` is raised for anything else."""
    with opened_without_waiting(source) as (fd, info):
        if not stat.S_ISREG(info.st_mode):
            raise refusal(source, info.st_mode)
        with open(target, "wb") as copy:
            try:
                _copy_bytes(fd, copy)
            except OSError as error:
                error.filename, error.filename2 = source, os.fspath(target)
                raise


# Bytes handed to one sendfile call.
_SENDFILE_CHUNK = 1 << 30


def _copy_bytes(fd: int, copy: BinaryIO) -> None:
    """Copies the open file ``fd``, from its start, into ``copy``: in the kernel where it can."""
    try:
        while os.sendfile(copy.fileno(), fd, None, _SENDFILE_CHUNK):
            pass
        return
    except OSError as error:
        # Some file systems take no sendfile: read and write then, if nothing was written yet.
        if error.errno not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EXDEV) or copy.tell():
            raise
    os.lseek(fd, 0, os.SEEK_SET)
    with open(fd, "rb", closefd=False) as stream:
        shutil.copyfileobj(stream, copy, 1 << 20)


def _link_alias(alias: Path, first: Path) -> None:
    """Makes ``alias``, another location of the data file copied to ``first``, name that copy, as in the original."""
    if os.path.realpath(alias) == os.path.realpath(first):
        return
    alias.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(os.path.relpath(first, alias.parent), alias)


def directory_lock(directory: "str | os.PathLike[str]", lock_name: str, operation: int = fcntl.LOCK_EX):
    """Holds the advisory lock ``lock_name`` in ``directory`` (``fcntl.flock`` ``operation``).

    Threads and processes exclude each other alike: each holder opens the lock file anew.
    """
    return _directory_lock(directory, lock_name, operation)


@contextmanager
def _directory_lock(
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
            if not is_file or _is_linked(fd, path):
                break
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    try:
        yield True
    finally:
        os.close(fd)  # releases the lock


def _remove_unused_locks(directory: str) -> None:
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
            if _is_linked(fd, path):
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


def _is_linked(fd: int, path: str) -> bool:
    """Whether ``path`` still names the file open as ``fd``."""
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def _is_plain_name(name: Any) -> bool:
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and os.sep not in name
