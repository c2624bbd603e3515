"""One way to run the same code on several threads at once."""

import sys
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any


class ThreadsTimedOut(AssertionError):
    """Threads still running when the harness stopped waiting: a failed test, not a hung one."""


def run_in_threads(
    fn: Callable[..., Any],
    args_list: Sequence[tuple],
    *,
    timeout: float = 120.0,
    return_exceptions: bool = False,
) -> list:
    """Runs ``fn(*args)`` for each ``args`` on a thread of its own; the threads
    start together at a barrier. Returns the results in the order of
    ``args_list``.

    The first exception raised (in time) is re-raised with a note naming the
    thread's index; with ``return_exceptions`` every exception takes its
    thread's place in the results instead. Threads still running after
    ``timeout`` seconds (one deadline for all) raise ``ThreadsTimedOut``."""
    count = len(args_list)
    barrier = threading.Barrier(count)
    results: list = [None] * count
    failures: list[tuple[int, BaseException]] = []
    lock = threading.Lock()

    def call(index: int, args: tuple) -> None:
        try:
            barrier.wait(timeout)
            results[index] = fn(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the caller below
            with lock:
                failures.append((index, error))

    threads = [
        threading.Thread(target=call, args=(index, tuple(args)), name=f"harness-{index}", daemon=True)
        for index, args in enumerate(args_list)
    ]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    running = [index for index, thread in enumerate(threads) if thread.is_alive()]
    if running:
        raise ThreadsTimedOut(f"threads {running} of {count} still running after {timeout} s")
    if return_exceptions:
        for index, error in failures:
            results[index] = error
        return results
    if failures:
        index, error = failures[0]
        note = f"raised in thread {index} of {count}"
        if sys.version_info >= (3, 11):
            error.add_note(note)
            raise error
        raise AssertionError(f"{note}: {type(error).__name__}: {error}") from error
    return results

