"""The record of a cache entry: its layout and checksums, and how it is read from disk.

A record is a JSON object: the ``format``, the ``key`` an entry was built
from, each file's size, modification time and XXH3-128 checksum
(``files``), what the build keeps (``extra``) and a checksum of all of it.
"""

import json
import os
import stat
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from morvane import _core

__all__ = [
    "NOT_REGULAR",
    "RECORD_FORMAT",
    "file_checksums",
    "is_flat_record",
    "is_plain_name",
    "read_record_file",
    "record_checksum",
    "record_problem",
    "recorded_stamps",
    "remember_sound_record",
    "sound_record",
]

# The layout of the records written now; one of another layout is built anew.
RECORD_FORMAT = 2


def file_checksums(paths: Sequence[Path]) -> list[str] | None:
    """Each file's XXH3-128 checksum; None when one cannot be read whole."""
    try:
        return _core.xxh3_128_files([os.fspath(path) for path in paths])
    except OSError:
        return None


def record_checksum(record: Mapping[str, Any]) -> str:
    """Checksum of the record's content, the checksum field aside."""
    body = {name: value for name, value in record.items() if name != "checksum"}
    return _core.xxh3_128(json.dumps(body, sort_keys=True, separators=(",", ":")).encode("utf-8"))


# A record is read in one go up to this size.
_RECORD_READ_SIZE = 1 << 16
# A record holds a key and a few stamps: some KiB. A file past this size in
# its place is damage, and is not read into memory whole.
_RECORD_SIZE_LIMIT = 1 << 20
_RECORD_TOO_LARGE = f"has a record larger than {_RECORD_SIZE_LIMIT >> 20} MiB"
# As opened_without_waiting opens (a FIFO's open would wait for a writer), without its context
# manager: a record is read on every cache hit.
_READ_WITHOUT_WAITING = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK


def read_record_file(path: str) -> tuple[bytes | None, str | None]:
    """The bytes of the record file, read with as few system calls as it takes.

    Else None and why not; None twice when there is no record.

    Opened without waiting and read only when it is a regular file of at most
    ``_RECORD_SIZE_LIMIT`` bytes: another file in its place (a FIFO, a device,
    a directory, a large file) is a damaged entry, never a hang. A read of a
    regular file that returns less than asked for has reached its end; a
    record cut short by anything else parses as no record.
    """
    try:
        fd = os.open(path, _READ_WITHOUT_WAITING)
    except FileNotFoundError:
        return None, None
    try:
        info = os.fstat(fd)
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
    finally:
        os.close(fd)


class _NotRegular:
    """The stamp of a file that is no regular file: equal to no recorded stamp."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<not a regular file>"


NOT_REGULAR = _NotRegular()


def recorded_stamps(record: Mapping[str, Any]) -> dict:
    return {name: [stamp["size"], stamp["mtime_ns"]] for name, stamp in record["files"].items()}


def record_problem(record: Any, record_format: int) -> str | None:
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
        or not all(is_plain_name(name) and _is_file_stamp(stamp) for name, stamp in files.items())
    ):
        raise ValueError("unexpected layout")
    if record.get("checksum") != record_checksum(record):
        return "has a damaged record"
    return None


# Records already found sound in this process, parsed, by their bytes: the
# same bytes parse to the same record, so their layout and checksum hold
# again. Shared: a caller that changes one copies it first.
_SOUND_RECORDS: dict[bytes, dict] = {}
_SOUND_RECORDS_LIMIT = 256


def sound_record(text: bytes) -> dict | None:
    """The record these bytes were found to be before in this process, or None."""
    return _SOUND_RECORDS.get(text)


def remember_sound_record(text: bytes, record: dict) -> None:
    if len(_SOUND_RECORDS) >= _SOUND_RECORDS_LIMIT:
        _SOUND_RECORDS.clear()
    _SOUND_RECORDS[text] = record


def is_flat_record(mapping: Mapping[str, Any]) -> bool:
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


def is_plain_name(name: Any) -> bool:
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and os.sep not in name
