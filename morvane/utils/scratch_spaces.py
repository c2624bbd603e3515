import threading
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
        tempdir = TemporaryDirectory(prefix=self._TEMP_DIR_PREFIX)
        self._tempdir_registry[tempdir.name] = tempdir
        stack = getattr(self._scopes, "stack", None)
        if stack:
            stack[-1].append(tempdir)
        return tempdir

    @contextmanager
    def scope(self) -> Iterator[None]:
        """Removes, when the block ends, the directories this thread created inside it.

        Directories of other threads, and those created before the block, stay.
        """
        stack = self._scopes.__dict__.setdefault("stack", [])
        created: list[TemporaryDirectory] = []
        stack.append(created)
        try:
            yield
        finally:
            stack.pop()
            for tempdir in created:
                tempdir.cleanup()
                self._tempdir_registry.pop(tempdir.name, None)

    def clear_all(self) -> None:
        """Clears all temporary directories."""
        for tempdir in list(self._tempdir_registry.values()):
            tempdir.cleanup()
        self._tempdir_registry.clear()


def _fill(manager: TempdirManager) -> None:
    manager._tempdir_registry = {}
    manager._scopes = threading.local()
