"""Interleaved timing of two callables, shared by the benchmarks."""

import statistics
import time
from typing import Callable


def time_rounds(a: Callable, b: Callable, calls: int, rounds: int) -> tuple[float, float, float]:
    """Median seconds per call of ``a`` and of ``b``, and the median of the
    per-round ratios a/b (each round times both, back to back, in alternating
    order)."""
    for _ in range(max(calls // 10, 5)):  # warm-up
        a()
        b()
    times: dict[str, list[float]] = {"a": [], "b": []}
    for r in range(rounds):
        order = (("a", a), ("b", b)) if r % 2 == 0 else (("b", b), ("a", a))
        for key, fn in order:
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            times[key].append((time.perf_counter() - start) / calls)
    ratios = [ta / tb for ta, tb in zip(times["a"], times["b"])]
    return statistics.median(times["a"]), statistics.median(times["b"]), statistics.median(ratios)
