"""State kept per calling thread, for what two threads must never share (an
execution context, an infer request, an I/O binding)."""

import threading
from collections.abc import Callable
from typing import Any

__all__ = ["PerThread"]


class _MadeOnFirstRead:
    """``PerThread.state``: a descriptor without ``__set__``, so that the state a
    thread stores in its own dictionary is read from there like any attribute;
    only a thread without one gets here. (A ``__getattr__`` on a
    ``threading.local`` would slow down every read.)"""

    def __get__(self, instance: "PerThread | None", owner: type | None = None) -> Any:
        if instance is None:
            return self
        instance.state = state = instance._make()
        return state


class PerThread(threading.local):
    """``state`` is ``make()``'s result for the calling thread, made on that
    thread's first read of it. When ``make`` raises, the error reaches the
    reader and the thread's next read tries again."""

    state: Any = _MadeOnFirstRead()

    def __init__(self, make: Callable[[], Any]):
        self._make = make
