"""Cache entries: artefacts built once into a directory, served while their record holds.

A ``CacheEntry`` keeps beside its files a record of the key they were built
from and a checksum of each (``cache_records``); builders of one entry, in
threads and processes, take turns on its lock (``file_locks``), and the
checksums of a large entry are computed on the cache workers
(``cache_workers``) while it loads.
"""

import errno
import fcntl
import functools
import json
import os
import shutil
import stat
import tempfile
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any, NamedTuple, TypeVar

from morvane.utils.cache_records import (
    NOT_REGULAR,
    RECORD_FORMAT,
    file_checksums,
    is_flat_record,
    is_plain_name,
    read_record_file,
    record_checksum,
    record_problem,
    recorded_stamps,
    remember_sound_record,
    sound_record,
)
from morvane.utils.cache_root import cache_root
from morvane.utils.cache_scratch import scratch_directory
from morvane.utils.cache_workers import BackgroundCall, GuessedKey
from morvane.utils.file_io import remove_directory_in_place, replace_file
from morvane.utils.file_locks import held_lock, remove_if_unused, remove_unused_locks

__all__ = ["Built", "CacheEntry", "CheckedPath", "ContentChanged", "LoadAttempt"]

_T = TypeVar("_T")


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

    An entry ``checked_by_loader`` is loaded without its checksums computed:
    its loader gets the recorded ones (``recorded_checksums``) and checks
    what it reads of the files itself, raising ``ContentChanged`` for bytes
    that differ, which makes the entry a miss.
    """

    _RECORD_FORMAT = RECORD_FORMAT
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
        checked_by_loader: bool = False,
    ):
        if not isinstance(name, str) or not name or os.sep in name or name.startswith("."):
            raise ValueError(f"Cache entry name must be a plain file name, got {name!r}")
        if isinstance(files, str) or not all(is_plain_name(file) for file in files):
            raise ValueError(f"Cache entry files must be plain file names, got {files!r}")
        deferred = dict(deferred_key) if deferred_key else {}
        if deferred and deferred.keys() & key.keys():
            raise ValueError(f"Key parts given both now and deferred: {sorted(deferred.keys() & key.keys())}")
        self._directory = directory if isinstance(directory, Path) else Path(os.fspath(directory))
        self._directory_name = os.fspath(self._directory)
        self._name = name
        self._files = tuple(files)
        # Normalised through JSON once, so the comparison with a stored record is exact.
        self._known_key = dict(key) if is_flat_record(key) else json.loads(json.dumps(dict(key), sort_keys=True))
        self._deferred = deferred
        self._settled: dict[str, Any] = {}
        # The full key; None until the deferred parts are computed by ``_pending``.
        self._key = None if deferred else self._known_key
        self._pending: GuessedKey | None = None
        self._deferred_inline = deferred_inline
        self._record_file = os.path.join(self._directory_name, f"{name}.record")
        self._lock_name = f".{name}.lock"
        self._paths: dict[str, str] = {}
        self._scratch_prefix = f".{name}.build-"
        # Whether this object made the entry's directory (a failed build then removes it).
        self._made_directory = False
        # Whether the exclusive lock found a file of another kind in its lock file's place.
        self._damaged_lock = False
        self._checked_by_loader = checked_by_loader
        # The recorded checksums of the entry being loaded or just built.
        self._loading: dict[str, str] = {}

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
                if tried.right and tried.result is not _MISS:
                    return tried.result
        # No guess, a wrong one, or a miss: the record is looked at anew, under the whole key.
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

    def _load_recorded(self, parts: Mapping[str, Any], load: Callable[[Path, Mapping[str, Any]], _T]) -> "LoadAttempt":
        """Loads the entry under the shared lock while its record holds the deferred ``parts``.

        A miss when the record no longer does (nothing was loaded) or the
        files changed while they loaded.
        """
        with self._locked(fcntl.LOCK_SH) as held:
            record, _ = self._read_record() if held else (None, None)
            if (
                record is None
                or not self._known_part_matches(record["key"])
                or any(record["key"][name] != value for name, value in parts.items())
                or not self._files_as_recorded(record)
            ):
                return _MISS
            attempt = self._load_checked(record, load)
            return attempt if self._files_as_recorded(record) else _MISS

    def _load_checked(self, record: Mapping[str, Any], load: Callable[[Path, Mapping[str, Any]], _T]) -> "LoadAttempt":
        """The result of ``load`` when it succeeds on files that hold their recorded bytes, else the failure.

        A large entry's checksums are computed on the worker while ``load`` reads the files.
        """
        files = record["files"]
        names = sorted(files)
        expected = [files[name]["xxh3_128"] for name in names]
        self._loading = dict(zip(names, expected))
        check = None
        if self._checked_by_loader:
            pass  # the loader checks what it reads (``CheckedPath.verify``)
        elif sum(files[name]["size"] for name in names) > self._INLINE_CHECK_BYTES:
            check = BackgroundCall(functools.partial(file_checksums, [self._path(name) for name in names]))
        elif file_checksums([self._path(name) for name in names]) != expected:
            return self._failed(record, ContentChanged())
        try:
            result = load(self._directory, record["extra"])
        except Exception as error:  # judged with the checksums
            if check is not None and check.result() != expected:
                return self._failed(record, ContentChanged())
            return self._failed(record, error)
        if check is not None and check.result() != expected:
            return self._failed(record, ContentChanged())
        return LoadAttempt(hit=True, result=result)

    def recorded_checksums(self) -> dict[str, str]:
        """The checksums the record holds for the entry's files, by name: while ``load`` runs, and after a build."""
        return dict(self._loading)

    def _failed(self, record: Mapping[str, Any], error: BaseException) -> "LoadAttempt":
        # An entry that failed to load right after its build too gives the same
        # files when built anew: only a change of its bytes is worth a rebuild.
        final = record.get("failed_when_built") is True and not isinstance(error, ContentChanged)
        return LoadAttempt(hit=False, error=error, stamps=self._stamps(record["files"]), final=final)

    def _build_unless_rebuilt(
        self,
        build: Callable[[Path], "Built | Mapping[str, Any] | None"],
        load: Callable[[Path, Mapping[str, Any]], _T],
        attempt: "LoadAttempt",
    ) -> "LoadAttempt | None":
        """Builds, installs and loads the entry under the exclusive lock, unless another builder did meanwhile.

        None when the entry is current and is not the one that failed in ``attempt``.
        """
        with self._locked(fcntl.LOCK_EX):
            record, reason = self._check()
            if self._damaged_lock:
                # Whatever replaced the lock file may have changed the rest: nothing of it is trusted.
                self._damaged_lock = False
                record, reason = None, f"has a lock file that is not a regular file: {self._lock_name}"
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
        record = dict(record)  # the one read may be the process's shared copy
        record["failed_when_built"] = True
        record["checksum"] = record_checksum(record)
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

    def _path(self, name: str) -> str:
        """The path of the entry's file ``name``, joined once per entry object."""
        path = self._paths.get(name)
        if path is None:
            path = self._paths[name] = os.path.join(self._directory_name, name)
        return path

    def _locked(self, operation: int):
        """The entry's lock; an exclusive one makes a missing directory, a shared one
        gives False for it (a failed build of another holder may have removed it)."""
        if operation == fcntl.LOCK_EX:
            return held_lock(
                self._directory_name,
                self._lock_name,
                operation,
                on_made=self._note_made_directory,
                on_damaged=self._note_damaged_lock,
            )
        # A lock file of another kind is a miss here: the exclusive lock replaces it, and the entry is rebuilt.
        return held_lock(self._directory_name, self._lock_name, operation, missing_ok=True, repair=False)

    def _note_made_directory(self) -> None:
        self._made_directory = True

    def _note_damaged_lock(self) -> None:
        self._damaged_lock = True

    def _discard_if_unbuilt(self) -> None:
        """After a failed build: removes the lock file when no entry was installed, and the
        directory when this entry made it and nothing else is in it.

        Only when no other thread or process holds the lock: they find the
        lock file gone once they hold it, and open it anew.
        """
        if remove_if_unused(os.path.join(self._directory_name, self._lock_name), self._nothing_installed):
            if self._made_directory:
                remove_unused_locks(self._directory_name)
                try:
                    os.rmdir(self._directory_name)
                except OSError:
                    pass  # it holds more than lock files

    def _nothing_installed(self) -> bool:
        """Under the entry's exclusive lock: whether no entry is installed; what builds left goes."""
        if os.path.lexists(self._record_file):
            return False
        self._remove_leftovers()
        return True

    def _read_record(self) -> tuple[dict | None, str | None]:
        text, problem = read_record_file(self._record_file)
        if text is None:
            return None, problem
        record = sound_record(text)
        try:
            if record is None:
                record = json.loads(text)
                problem = record_problem(record, self._RECORD_FORMAT)
                if problem is not None:
                    return None, problem
                remember_sound_record(text, record)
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
        odd = [name for name, stamp in stamps.items() if stamp is NOT_REGULAR]
        if odd:
            return None, f"has a file that is not a regular file: {odd[0]}"
        if stamps != recorded_stamps(record):
            return None, "was changed after it was built"
        return record, None

    def _files_as_recorded(self, record: Mapping[str, Any]) -> bool:
        return self._stamps(record["files"]) == recorded_stamps(record)

    def _stamps(self, files: Iterable[str]) -> dict:
        """Each file's [size, mtime_ns]: None for a missing file, ``NOT_REGULAR`` for one that is no regular file.

        No stamp of a directory, FIFO or device matches a record: such a file
        makes the entry a miss before anything is loaded from it.
        """
        stamps = {}
        for name in files:
            try:
                info = os.stat(self._path(name))
            except FileNotFoundError:
                stamps[name] = None
                continue
            stamps[name] = [info.st_size, info.st_mtime_ns] if stat.S_ISREG(info.st_mode) else NOT_REGULAR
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

    @contextmanager
    def _build_directory(self) -> Iterator[Path]:
        """An empty directory for a build, on the entry's file system.

        For an entry directly in the cache root, a directory of the root's
        scratch area, which every later create sweeps of what a killed build
        left; for one elsewhere (or on another device than the area), a
        directory beside the entry, which its next build removes.
        """
        root = cache_root()
        with ExitStack() as stack:
            scratch = None
            if _directly_in(self._directory_name, root):
                shared = stack.enter_context(scratch_directory(root))
                if os.stat(shared).st_dev == os.stat(self._directory_name).st_dev:
                    scratch = shared
            if scratch is None:
                scratch = Path(tempfile.mkdtemp(prefix=self._scratch_prefix, dir=self._directory))
                stack.callback(shutil.rmtree, scratch, ignore_errors=True)
            yield scratch

    def _build_and_install(self, build: Callable[[Path], "Built | Mapping[str, Any] | None"], warned: bool) -> "Built":
        self._remove_leftovers()
        with self._build_directory() as scratch:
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
            # What the build checksummed as it wrote (from the bytes it had) is not read again.
            given = {name: checksum for name, checksum in (built.checksums or {}).items() if name in names}
            unknown = [name for name in names if name not in given]
            checksums = {**given, **dict(zip(unknown, file_checksums([scratch / name for name in unknown]) or ()))}
            if len(checksums) != len(names):
                raise OSError(errno.EIO, "cannot read the files built", str(scratch))
            old_record, _ = self._read_record()
            if not warned and old_record is None and any((self._directory / name).exists() for name in names):
                warnings.warn(
                    f"Cache entry {self._record_file!r} holds files but no record of what they were "
                    "built from; replacing them",
                    RuntimeWarning,
                    stacklevel=4,
                )
            # No record while files change: an interrupted install is a miss, never a hit.
            remove_directory_in_place(self._record_file)
            try:
                os.unlink(self._record_file)
            except FileNotFoundError:
                pass
            for name in names:
                remove_directory_in_place(self._directory / name)
                os.replace(scratch / name, self._directory / name)
            stale = set(old_record["files"]) if old_record else set()
            for name in stale - set(names):
                remove_directory_in_place(self._directory / name)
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
            self._loading = {name: stamp["xxh3_128"] for name, stamp in files.items()}
            record["checksum"] = record_checksum(record)
            replace_file(self._record_file, json.dumps(record, sort_keys=True, indent=1).encode("utf-8"))
            return built._replace(extra=extra)


class CheckedPath(type(Path())):
    """The path of a file of a current cache entry, as its loader gets it.

    The entry's record vouches for the file: a model path check passes it
    without looking at the file again. ``content_key`` names the bytes the
    record holds for the entry's files (None where nobody gave it): a backend
    can key what it derives from the file on it instead of digesting the file.
    Unless ``verified``, the entry did not check the bytes as it loaded (its
    loader reads the file only when it must), and ``verify`` checks them
    before the file is read.
    """

    __slots__ = ("_content_key", "_checksums", "_verified")

    @classmethod
    def of(cls, path: "str | os.PathLike[str]", checksums: Mapping[str, str] | None = None, verified: bool = True):
        """``path``, vouched for; ``checksums``: the entry's files (by name, beside ``path``) as recorded."""
        checked = cls(path)
        checked._checksums = dict(checksums) if checksums else None
        checked._content_key = None if not checksums else "xxh3:" + "+".join(
            f"{name}={checksum}" for name, checksum in sorted(checksums.items())
        )
        checked._verified = verified
        return checked

    @property
    def content_key(self) -> str | None:
        return getattr(self, "_content_key", None)

    @property
    def verified(self) -> bool:
        return getattr(self, "_verified", True)

    def verify(self) -> None:
        """Raises ``ContentChanged`` unless the entry's files hold the bytes recorded for them."""
        checksums = getattr(self, "_checksums", None)
        if self.verified or not checksums:
            return
        names = sorted(checksums)
        found = file_checksums([os.path.join(os.path.dirname(self), name) for name in names])
        if found != [checksums[name] for name in names]:
            raise ContentChanged(f"cache entry file {os.fspath(self)!r} no longer holds the bytes recorded for it")
        self._verified = True


class LoadAttempt(NamedTuple):
    """What one attempt to load an entry gave."""

    hit: bool
    result: Any = None
    # Why a current entry failed to load, and its files' sizes and times then.
    error: BaseException | None = None
    stamps: dict | None = None
    # The entry failed to load right after its build too: the error propagates.
    final: bool = False


class Built(NamedTuple):
    """What a build gave besides its files: the artefact made from them (or the error
    of making it), and what the record keeps of the build (``extra``)."""

    result: Any = None
    error: BaseException | None = None
    extra: Mapping[str, Any] | None = None
    # False for a build that gave only ``extra``: its artefact is loaded from the installed files.
    made: bool = True
    # Checksums of files the build computed from the bytes it wrote, by name: not read again.
    checksums: Mapping[str, str] | None = None


_MISS = LoadAttempt(hit=False)


class ContentChanged(Exception):
    """A file of the entry no longer holds the bytes it was written with."""


def _directly_in(directory: str, root: Path) -> bool:
    """Whether ``directory`` lies directly in the cache ``root``."""
    parent = os.path.dirname(os.path.normpath(directory))
    if parent == os.path.normpath(root):
        return True
    try:
        return os.path.samestat(os.stat(parent), os.stat(root))
    except OSError:
        return False


def _broken_reason(error: BaseException) -> str:
    if isinstance(error, ContentChanged):
        return "was changed after it was built"
    return f"cannot be loaded ({type(error).__name__}: {error})"
