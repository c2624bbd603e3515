"""Process-wide singletons: one instance per class, made on first use and never freed."""

import threading
from collections.abc import Callable
from typing import TypeVar

__all__ = ["process_singleton"]

_T = TypeVar("_T")

# Held while an instance is filled: other threads wait for the whole of it.
_LOCK = threading.RLock()
# The instances being filled, by class; only the thread holding the lock reads it.
_FILLING: dict[type, object] = {}


def process_singleton(cls: type[_T], slot: str, fill: Callable[[_T], None]) -> _T:
    """The one instance of ``cls``, kept in its class attribute ``slot``.

    The first call makes a bare instance, hands it to ``fill`` and only then
    stores it, so no thread meets a half-filled instance; a call from inside
    ``fill`` on the same thread gets the instance being filled. When ``fill``
    raises, nothing is stored and the next call starts again.
    """
    instance = getattr(cls, slot)
    if instance is not None:
        return instance
    with _LOCK:
        instance = getattr(cls, slot)
        if instance is not None:
            return instance
        instance = _FILLING.get(cls)
        if instance is not None:
            return instance
        instance = object.__new__(cls)
        _FILLING[cls] = instance
        try:
            fill(instance)
        finally:
            del _FILLING[cls]
        setattr(cls, slot, instance)
        return instance
