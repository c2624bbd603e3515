"""The cache's worker threads: work on another thread while a cached artefact loads.

A few long-lived workers serve every call (``BackgroundCall``), started
together on first use; ``GuessedKey`` is work done on a guess of a key while
the key is computed.
"""

import os
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar

if TYPE_CHECKING:
    from concurrent.futures import Future, ThreadPoolExecutor

__all__ = ["BackgroundCall", "Guessed", "GuessedKey"]

_T = TypeVar("_T")


class BackgroundCall:
    """Calls ``function`` on the process's cache worker; ``result()`` waits for its value or raises its exception.

    A few long-lived worker threads serve every call, so a call starts no
    thread once they run. With ``inline`` true, and on a worker itself, ``function`` runs
    at once in the caller's thread: for work that costs less than handing it
    over.
    """

    def __init__(self, function: Callable[[], _T], inline: bool = False):
        self._future: "Future | None" = None
        self._done: _Outcome | None = None
        if inline or _on_worker():
            try:
                self._done = _Outcome(value=function())
            except BaseException as error:
                self._done = _Outcome(error=error)
        else:
            self._future = _worker().submit(function)

    @property
    def inline(self) -> bool:
        """Whether ``function`` ran in the caller's thread: ``result`` does not wait."""
        return self._future is None

    def result(self) -> Any:
        if self._future is not None:
            return self._future.result()
        if self._done.error is not None:
            raise self._done.error
        return self._done.value


class _Outcome(NamedTuple):
    """What a call made in the caller's thread gave: its value, or its error."""

    value: Any = None
    error: BaseException | None = None


class GuessedKey:
    """A key that takes long to compute (a digest), and work done on a guess of it while it completes.

    The key is computed from construction on: on the cache worker, or at once
    in the caller's thread with ``inline`` (for a key that costs less than
    handing it over). ``attempt(guess, work)`` runs ``work()`` meanwhile and
    keeps its outcome only when the key turns out to be ``guess``: the result
    of a wrong guess is dropped, and so is the error it raised, which a right
    guess raises. A key computed inline is known at once: ``work`` then runs
    only for a right guess.
    An error of the key's computation propagates from ``result`` and ``attempt``.
    """

    def __init__(self, compute: Callable[[], Any], inline: bool = False):
        self._call = BackgroundCall(compute, inline=inline)

    def result(self) -> Any:
        """The key, once computed."""
        return self._call.result()

    def attempt(self, guess: Any, work: Callable[[], _T]) -> "Guessed":
        if self._call.inline and self.result() != guess:
            return _WRONG_GUESS
        try:
            result, error = work(), None
        except Exception as exc:  # judged once the key is known
            result, error = None, exc
        if self.result() != guess:
            return _WRONG_GUESS
        if error is not None:
            raise error
        return Guessed(right=True, result=result)


class Guessed(NamedTuple):
    """What work done on a guessed key gave: its result when the guess was right."""

    right: bool
    result: Any = None


_WRONG_GUESS = Guessed(right=False)


# Workers of the process: a digest of one create and the checksums of
# another (or of another thread's create) run side by side, not queued.
_WORKER_THREADS = max(2, min(4, os.cpu_count() or 1))
_WORKER: "ThreadPoolExecutor | None" = None
_WORKER_LOCK = threading.Lock()
_ON_WORKER = threading.local()


def _mark_worker() -> None:
    _ON_WORKER.marked = True


def _worker() -> "ThreadPoolExecutor":
    """The cache workers, started on first use and kept for the process."""
    # Imported here: a process that never hands work over never loads it.
    from concurrent.futures import ThreadPoolExecutor

    global _WORKER
    with _WORKER_LOCK:
        if _WORKER is None:
            _WORKER = ThreadPoolExecutor(
                max_workers=_WORKER_THREADS, thread_name_prefix="morvane-cache", initializer=_mark_worker
            )
            # All started now: later calls never start one.
            together = threading.Barrier(_WORKER_THREADS)
            for started in [_WORKER.submit(together.wait) for _ in range(_WORKER_THREADS)]:
                started.result()
        return _WORKER


def _on_worker() -> bool:
    return getattr(_ON_WORKER, "marked", False)


def _forget_worker() -> None:
    # A forked child has no copy of the worker threads: it starts its own.
    global _WORKER, _WORKER_LOCK
    _WORKER = None
    _WORKER_LOCK = threading.Lock()


os.register_at_fork(after_in_child=_forget_worker)
