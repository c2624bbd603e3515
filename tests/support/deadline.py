"""Calls that must end: a hang, or an endless read, fails the test instead of blocking the run.

The call runs in a forked child process, which is killed at the deadline: a
reader stuck on a FIFO goes with it. The child has little memory to spare,
so a reader that keeps what it reads of ``/dev/zero`` fails at once.
"""

import multiprocessing
import resource
from collections.abc import Callable
from typing import Any

import pytest


# Address space a child may take beyond what it has when it starts.
_SPARE_MEMORY = 1 << 30


def within(seconds: float, function: Callable[..., Any], *args: Any) -> Any:
    """``function(*args)`` run in a forked child: its result, or its exception raised here.

    Both must pickle. A child still running after ``seconds`` is killed and the test fails.
    """
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)

    def run() -> None:
        try:
            _limit_memory()
            outcome = (True, function(*args))
        except BaseException as error:  # noqa: BLE001 - raised again in the parent
            outcome = (False, error)
        sender.send(outcome)

    child = context.Process(target=run, daemon=True)
    child.start()
    sender.close()
    try:
        if not receiver.poll(seconds):
            child.kill()
            pytest.fail(f"{getattr(function, '__name__', function)} still running after {seconds} s")
        done, value = receiver.recv()
    finally:
        child.join()
        receiver.close()
    if not done:
        raise value
    return value


def _limit_memory() -> None:
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    limit = _address_space() + _SPARE_MEMORY
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def _address_space() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")
