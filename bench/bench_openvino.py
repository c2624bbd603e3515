"""OpenVINO backend: call overhead over the raw compiled model, and construction time.

- call: ``OpenvinoBackend`` called on numpy inputs vs its compiled model called
  directly on the same inputs and its output taken (``compiled(feed)[port]``). Rounds of the two alternate, to cancel
  drift; the figure is the median over rounds of the mean time per call.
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
from onnx import TensorProto, helper, numpy_helper

from morvane.backend.openvino import OpenvinoBackend

_OPSET = 17
_TARGET = 1.05


def _finish(graph) -> onnx.ModelProto:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", _OPSET)])
    onnx.checker.check_model(model)
    return model


def tiny_model(rng: np.random.Generator) -> onnx.ModelProto:
    """[1, 16] -> MatMul/Add/Relu/MatMul/Add -> [1, 16]."""
    init = [
        numpy_helper.from_array(rng.standard_normal((16, 16), dtype=np.float32), "w1"),
        numpy_helper.from_array(rng.standard_normal(16, dtype=np.float32), "b1"),
        numpy_helper.from_array(rng.standard_normal((16, 16), dtype=np.float32), "w2"),
        numpy_helper.from_array(rng.standard_normal(16, dtype=np.float32), "b2"),
    ]
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["h1"]),
        helper.make_node("Add", ["h1", "b1"], ["h2"]),
        helper.make_node("Relu", ["h2"], ["h3"]),
        helper.make_node("MatMul", ["h3", "w2"], ["h4"]),
        helper.make_node("Add", ["h4", "b2"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16])],
        init,
    )
    return _finish(graph)


def cnn_model(rng: np.random.Generator) -> onnx.ModelProto:
    """[1, 3, 64, 64] -> 6 x (Conv 3x3 + Relu), 32-64 channels -> [1, 64, 64, 64]."""
    channels = [3, 32, 32, 48, 48, 64, 64]
    nodes, init = [], []
    current = "x"
    for i, (cin, cout) in enumerate(zip(channels, channels[1:])):
        scale = np.float32(np.sqrt(2.0 / (cin * 9)))
        init.append(numpy_helper.from_array(rng.standard_normal((cout, cin, 3, 3), dtype=np.float32) * scale, f"w{i}"))
        init.append(numpy_helper.from_array(np.zeros(cout, dtype=np.float32), f"b{i}"))
        nodes.append(helper.make_node("Conv", [current, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        current = f"r{i}"
    nodes[-1].output[0] = "y"
    graph = helper.make_graph(
        nodes,
        "cnn",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 64, 64])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, channels[-1], 64, 64])],
        init,
    )
    return _finish(graph)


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


def bench_call(model: onnx.ModelProto, feed: Dict[str, np.ndarray], rounds: int, calls: int, profile: bool) -> Tuple[float, float]:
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
        }
        if profile:
            profiler = cProfile.Profile()
            profiler.runcall(lambda: [backend(feed) for _ in range(calls)])
            pstats.Stats(profiler).sort_stats("cumulative").print_stats(15)
        times = _interleaved(fns, rounds, calls)
        return times["backend"], times["raw"]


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
    print(f"{'model':<18}{'backend us':>12}{'raw us':>12}{'ratio':>8}  target")
    missed = False
    for name, model, feed, calls in models:
        backend_t, raw_t = bench_call(model, feed, args.rounds, args.calls or calls, args.profile)
        ratio = backend_t / raw_t
        ok = name.startswith("tiny") is False or ratio <= _TARGET
        missed |= not ok
        target = f"<= {_TARGET}" if name.startswith("tiny") else "-"
        print(f"{name:<18}{backend_t * 1e6:>12.1f}{raw_t * 1e6:>12.1f}{ratio:>8.3f}  {target}{'' if ok else '  MISSED'}")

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
