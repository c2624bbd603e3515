"""Package attributes imported on first use, for names whose modules are costly to load."""

import importlib
import sys
from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["names_on_first_use", "dir_with_first_use"]


def names_on_first_use(package: str, sources: Mapping[str, str]) -> Callable[[str], Any]:
    """A module ``__getattr__`` for ``package``: each name of ``sources`` is
    imported from its module when first read and kept in the package."""

    def __getattr__(name: str) -> Any:
        source = sources.get(name)
        if source is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(source), name)
        setattr(sys.modules[package], name, value)
        return value

    return __getattr__


def dir_with_first_use(package: str, sources: Mapping[str, str]) -> Callable[[], list[str]]:
    """A module ``__dir__`` for ``package``: its attributes and the names of
    ``sources``, listed before they are imported (``dir()`` imports nothing)."""

    def __dir__() -> list[str]:
        return sorted(set(vars(sys.modules[package])) | set(sources))

    return __dir__
