"""Timers shared by the benchmarks: interleaved rounds of several callables, the
median of single calls, and CPU load to measure under."""

import contextlib
import multiprocessing
import os
import statistics
import time
from collections.abc import Callable, Iterator


def round_times(fns: dict[str, Callable], calls: int, rounds: int) -> dict[str, list[float]]:
    """Seconds per call of each callable in every round: each round times them
    all, back to back, in their order and in reverse order on alternate rounds."""
    for _ in range(max(calls // 10, 5)):  # warm-up
        for fn in fns.values():
            fn()
    times: dict[str, list[float]] = {name: [] for name in fns}
    names = list(fns)
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            fn = fns[name]
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            times[name].append((time.perf_counter() - start) / calls)
    return times


def time_interleaved(fns: dict[str, Callable], calls: int, rounds: int) -> dict[str, float]:
    """Median seconds per call of each callable over interleaved rounds."""
    return {name: statistics.median(times) for name, times in round_times(fns, calls, rounds).items()}


def time_rounds(a: Callable, b: Callable, calls: int, rounds: int) -> tuple[float, float, float]:
    """Median seconds per call of ``a`` and of ``b``, and the median of the
    per-round ratios a/b (each round times both, back to back, in alternating
    order)."""
    times = round_times({"a": a, "b": b}, calls, rounds)
    ratios = [ta / tb for ta, tb in zip(times["a"], times["b"])]
    return statistics.median(times["a"]), statistics.median(times["b"]), statistics.median(ratios)


def median_time(fn: Callable, repeats: int) -> float:
    """Median seconds of one call of ``fn`` over ``repeats`` calls."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _burn() -> None:
    while True:
        pass


@contextlib.contextmanager
def cpu_load(processes: int) -> Iterator[None]:
    """Runs ``processes`` CPU-burning processes while the block runs."""
    burners = [multiprocessing.Process(target=_burn, daemon=True) for _ in range(processes)]
    for burner in burners:
        burner.start()
    try:
        yield
    finally:
        for burner in burners:
            burner.terminate()
            burner.join()


def load_average() -> str:
    """The load average line the benchmarks print: what else ran meanwhile."""
    return "load average (1, 5, 15 min): {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())
