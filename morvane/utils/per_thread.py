"""State kept per calling thread, for what two threads must never share (an
execution context, an infer request, an I/O binding)."""

import threading
from collections.abc import Callable
from typing import Any

__all__ = ["PerThread"]


class PerThread(threading.local):
    """``state`` is ``make()``'s result for the calling thread, made on that
    thread's first read of it. When ``make`` raises, the error reaches the
    reader and the thread's next read tries again."""

    state: Any

    def __init__(self, make: Callable[[], Any]):
        self._make = make

    def __getattr__(self, name: str) -> Any:
        # Reached only while this thread has no such attribute.
        if name != "state":
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        self.state = state = self._make()
        return state
