import os
import threading
from dataclasses import dataclass, field
from contextlib import contextmanager
from tempfile import TemporaryDirectory
from collections.abc import Iterator

from morvane.utils.singletons import process_singleton

__all__ = ["TempdirManager"]


class TempdirManager:
    """Singleton manager for temporary directories.

    Creates temporary directories for the package's tasks and takes care of
    removing them. The one instance is obtained by calling ``TempdirManager()``.
    """

    __instance: "TempdirManager | None" = None
    _TEMP_DIR_PREFIX = "morvane_"

    _tempdir_registry: dict[str, TemporaryDirectory]

    def __new__(cls):
        return process_singleton(cls, "_TempdirManager__instance", _fill)

    def __init__(self):
        pass

    def tempdir(self, key: str | None = None) -> TemporaryDirectory:
        """Creates new temporary directory.

        ``key`` is accepted for compatibility and has no effect: every call
        creates a new directory.
        """
        stack = getattr(self._scopes, "stack", None)
        parent = stack[-1].parent if stack else None
        tempdir = TemporaryDirectory(prefix=self._TEMP_DIR_PREFIX, dir=parent)
        self._tempdir_registry[tempdir.name] = tempdir
        if stack:
            stack[-1].created.append(tempdir)
        return tempdir

    @contextmanager
    def scope(self, directory: "str | os.PathLike[str] | None" = None) -> Iterator[None]:
        """Removes, when the block ends, the directories this thread created inside it.

        Directories of other threads, and those created before the block, stay.
        With ``directory``, this thread's directories of the block are made in
        it (a scratch area that whoever uses it next cleans up after a killed
        process), else where the enclosing scope makes them.
        """
        stack = self._scopes.__dict__.setdefault("stack", [])
        if directory is None and stack:
            directory = stack[-1].parent
        scope = _Scope(parent=None if directory is None else os.fspath(directory))
        stack.append(scope)
        try:
            yield
        finally:
            stack.pop()
            for tempdir in scope.created:
                tempdir.cleanup()
                self._tempdir_registry.pop(tempdir.name, None)

    def clear_all(self) -> None:
        """Clears all temporary directories."""
        for tempdir in list(self._tempdir_registry.values()):
            tempdir.cleanup()
        self._tempdir_registry.clear()


@dataclass
class _Scope:
    """One thread's scope: where its directories go (None: the system's temporary
    directory) and the directories made in it."""

    parent: str | None
    created: list[TemporaryDirectory] = field(default_factory=list)


def _fill(manager: TempdirManager) -> None:
    manager._tempdir_registry = {}
    manager._scopes = threading.local()
