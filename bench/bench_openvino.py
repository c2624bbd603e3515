"""OpenVINO backend: call overhead over the raw compiled model, and construction time.

- call: ``OpenvinoBackend`` called on numpy inputs vs its compiled model called
  directly on the same inputs, its output taken by port (``compiled(feed)[port]``)
  and as a tuple (``compiled(feed).to_tuple()``, the cheapest way). Rounds
  alternate, to cancel drift; each figure is the median over rounds of the
  mean time per call.
- construction: the first construction on a fresh cache directory (ONNX
  written, converted to IR, compiled) vs a second one on the same directory
  (IR read and compiled, no conversion).

    python bench/bench_openvino.py [--rounds N] [--calls N] [--profile]
"""

import argparse
import cProfile
import pstats
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import numpy as np
import onnx
import openvino as ov

from bench_models import cnn_model, tiny_model
from morvane.backend.openvino import OpenvinoBackend

_TARGET = 1.05


def _mean_call_time(fn: Callable[[], object], calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def _interleaved(fns: Dict[str, Callable[[], object]], rounds: int, calls: int) -> Dict[str, float]:
    samples: Dict[str, List[float]] = {name: [] for name in fns}
    names = list(fns)
    for name in names:  # warm-up
        _mean_call_time(fns[name], max(calls // 4, 10))
    for r in range(rounds):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            samples[name].append(_mean_call_time(fns[name], calls))
    return {name: statistics.median(values) for name, values in samples.items()}


def bench_call(
    model: onnx.ModelProto, feed: Dict[str, np.ndarray], rounds: int, calls: int, profile: bool
) -> Dict[str, float]:
    with tempfile.TemporaryDirectory(prefix="morvane-bench-ov-") as tmp:
        cache_dir = Path(tmp)
        backend = OpenvinoBackend(model, cache_dir)
        # The backend's own compiled model, called directly: the difference is
        # the backend's work alone.
        raw = backend._compiled_model
        port = raw.outputs[0]

        expected = raw(feed)[port]
        np.testing.assert_array_equal(backend(feed)[0], expected)

        fns = {
            "backend": lambda: backend(feed),
            "raw": lambda: raw(feed)[port],
            # The cheapest way to take the results from the compiled model.
            "raw_tuple": lambda: raw(feed).to_tuple(),
        }
        if profile:
            profiler = cProfile.Profile()
            profiler.runcall(lambda: [backend(feed) for _ in range(calls)])
            pstats.Stats(profiler).sort_stats("cumulative").print_stats(15)
        return _interleaved(fns, rounds, calls)


def bench_construction(model: onnx.ModelProto) -> Tuple[float, float]:
    with tempfile.TemporaryDirectory(prefix="morvane-bench-ov-") as tmp:
        cache_dir = Path(tmp)
        start = time.perf_counter()
        OpenvinoBackend(model, cache_dir)
        first = time.perf_counter() - start
        start = time.perf_counter()
        OpenvinoBackend(model, cache_dir)
        second = time.perf_counter() - start
        return first, second


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=0, help="calls per round (default: per model)")
    parser.add_argument("--profile", action="store_true", help="print a cProfile of the backend call")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(0)
    models = [
        ("tiny [1,16]", tiny_model(rng), {"x": rng.standard_normal((1, 16), dtype=np.float32)}, 2000),
        ("cnn [1,3,64,64]", cnn_model(rng), {"x": rng.standard_normal((1, 3, 64, 64), dtype=np.float32)}, 50),
    ]

    print(f"OpenVINO {ov.get_version()}")
    print()
    print("call (median per call over interleaved rounds)")
    print("raw: compiled(feed)[port]; raw tuple: compiled(feed).to_tuple()")
    print(f"{'model':<18}{'backend us':>12}{'raw us':>10}{'ratio':>8}{'raw tuple us':>14}{'ratio':>8}  target")
    missed = False
    for name, model, feed, calls in models:
        times = bench_call(model, feed, args.rounds, args.calls or calls, args.profile)
        backend_t, raw_t, tuple_t = times["backend"], times["raw"], times["raw_tuple"]
        ratio, tuple_ratio = backend_t / raw_t, backend_t / tuple_t
        tiny = name.startswith("tiny")
        ok = not tiny or max(ratio, tuple_ratio) <= _TARGET
        missed |= not ok
        target = f"<= {_TARGET}" if tiny else "-"
        print(
            f"{name:<18}{backend_t * 1e6:>12.1f}{raw_t * 1e6:>10.1f}{ratio:>8.3f}"
            f"{tuple_t * 1e6:>14.1f}{tuple_ratio:>8.3f}  {target}{'' if ok else '  MISSED'}"
        )

    print()
    print("construction (fresh cache dir: convert + compile; same dir again: compile only)")
    print(f"{'model':<18}{'first ms':>12}{'second ms':>12}{'ratio':>8}")
    for name, model, _, _ in models:
        first, second = bench_construction(model)
        print(f"{name:<18}{first * 1e3:>12.1f}{second * 1e3:>12.1f}{first / second:>8.2f}")
    if missed:
        print(f"target missed: tiny call ratio above {_TARGET}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
