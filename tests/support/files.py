"""What the tests see of files: a directory's listing, and a path given as an
``os.PathLike`` that is neither ``str`` nor ``Path``."""

from pathlib import Path


class PathLike:
    def __init__(self, path):
        self._path = str(path)

    def __fspath__(self):
        return self._path


def listing(directory: Path) -> list[str]:
    return sorted(path.name for path in directory.iterdir())
