"""State kept per calling thread, for what two threads must never share (an
execution context, an infer request, an I/O binding)."""

import threading
from collections.abc import Callable
from typing import Any

__all__ = ["PerThread"]


class PerThread(threading.local):
    """``state`` is ``make()``'s result for the calling thread, made on that
    thread's first use. When ``make`` raises, the error reaches the caller and
    the thread's next use tries again."""

    state: Any

    def __init__(self, make: Callable[[], Any]):
        self.state = make()
