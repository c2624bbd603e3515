from tempfile import TemporaryDirectory
from typing import Dict, Optional

__all__ = ["TempdirManager"]


class TempdirManager:
    """Singleton manager for temporary directories.

    Creates temporary directories for the package's tasks and takes care of
    removing them. The one instance is obtained by calling ``TempdirManager()``.
    """

    __instance: Optional["TempdirManager"] = None
    _TEMP_DIR_PREFIX = "morvane_"

    _tempdir_registry: Dict[str, TemporaryDirectory]

    def __new__(cls):
        if cls.__instance is None:
            cls.__instance = super().__new__(cls)
            cls.__instance._tempdir_registry = {}
        return cls.__instance

    def __init__(self):
        pass

    def tempdir(self, key: Optional[str] = None) -> TemporaryDirectory:
        """Creates new temporary directory.

        ``key`` is accepted for compatibility and has no effect: every call
        creates a new directory.
        """
        tempdir = TemporaryDirectory(prefix=self._TEMP_DIR_PREFIX)
        self._tempdir_registry[tempdir.name] = tempdir
        return tempdir

    def clear_all(self) -> None:
        """Clears all temporary directories."""
        for tempdir in self._tempdir_registry.values():
            tempdir.cleanup()
        self._tempdir_registry.clear()
