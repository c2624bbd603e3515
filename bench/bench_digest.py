"""Cost of the model digest (``model_md5``) against what a user would write by hand.

Figures, each a ratio with its reference, measured in one run:

- a 1 GiB model file: ``model_md5(path)`` vs ``hashlib.md5`` fed in 1 MiB chunks
  (best of the rounds, the two alternating; the file is in the page cache);
- a graph-heavy model file (300 000 nodes with attributes, no weights), the
  same two: the walk for external-data references reads every field of its
  nodes, where the weights of the 1 GiB file are passed over unread;
- 4 threads on 4 files of 256 MiB: time of the 4 digests one after another over
  the time of the 4 digests on 4 threads at once (the speed-up);
- an in-memory ``ModelProto``, one of 256 MiB in 64 tensors and all-MiniLM-L6-v2
  (from the model hub; skipped with a note when the hub is unreachable): peak
  resident memory while its digest is taken over the memory the model needs,
  its serialized size; measured in a fresh process whose large blocks go back
  to the system when freed, so that every copy shows. Protobuf copies a
  tensor's data whenever Python reads it: the floor is the model and its
  largest tensor.

The files live in a temporary directory, removed at the end.

    python bench/bench_digest.py [--rounds N]
"""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from bench_models import minilm_model
from morvane.utils.cache_keys import model_md5

_MIB = 1 << 20
_TARGETS = {"file": 1.05, "threads": 3.5, "memory": 1.1}


def _verdict(met: bool) -> str:
    return "ok" if met else "MISSED"


def _model(total_bytes: int, tensors: int, seed: int) -> onnx.ModelProto:
    """A chain of Add nodes over ``tensors`` random float32 initializers."""
    rng = np.random.default_rng(seed)
    count = total_bytes // tensors // 4
    init = [numpy_helper.from_array(rng.standard_normal(count, dtype=np.float32), f"w{i}") for i in range(tensors)]
    nodes = [
        helper.make_node("Add", ["x" if i == 0 else f"h{i - 1}", f"w{i}"], ["y" if i == tensors - 1 else f"h{i}"])
        for i in range(tensors)
    ]
    graph = helper.make_graph(
        nodes,
        "digest",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [count])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [count])],
        init,
    )
    return helper.make_model(graph)


def _hashlib_md5(path: Path) -> str:
    md5 = hashlib.md5()
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(_MIB), b""):
            md5.update(chunk)
    return md5.hexdigest()


def _timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def _file_ratio(directory: Path, rounds: int) -> tuple[float, float, float]:
    path = directory / "big.onnx"
    onnx.save(_model(1 << 30, 16, seed=1), path)
    assert model_md5(path) == _hashlib_md5(path)
    ours, reference = [], []
    for _ in range(rounds):
        reference.append(_timed(lambda: _hashlib_md5(path)))
        ours.append(_timed(lambda: model_md5(path)))
    path.unlink()
    return min(ours), min(reference), min(ours) / min(reference)


def _graph_model(nodes: int) -> onnx.ModelProto:
    """Nodes with scalar, list and tensor attributes, and no initializer."""
    made = [
        helper.make_node(
            "Custom", [f"a{i}"], [f"b{i}"], domain="bench", name=f"n{i}", alpha=1.5, k=i, mode="m", ints=[1, 2, 3],
            t=helper.make_tensor("c", TensorProto.FLOAT, [2], [1.0, 2.0]),
        )
        for i in range(nodes)
    ]
    return helper.make_model(helper.make_graph(made, "graph", [], []))


def _graph_ratio(directory: Path, rounds: int) -> tuple[float, float, float, int]:
    path = directory / "graph.onnx"
    onnx.save(_graph_model(300_000), path)
    assert model_md5(path) == _hashlib_md5(path)
    ours, reference = [], []
    for _ in range(rounds):
        reference.append(_timed(lambda: _hashlib_md5(path)))
        ours.append(_timed(lambda: model_md5(path)))
    size = path.stat().st_size
    path.unlink()
    return min(ours), min(reference), min(ours) / min(reference), size


def _thread_speedup(directory: Path, rounds: int) -> tuple[float, float, float]:
    paths = []
    for i in range(4):
        paths.append(directory / f"part{i}.onnx")
        onnx.save(_model(256 * _MIB, 4, seed=10 + i), paths[-1])

    def parallel():
        threads = [threading.Thread(target=model_md5, args=(path,)) for path in paths]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    sequential_times, parallel_times = [], []
    for _ in range(rounds):
        sequential_times.append(_timed(lambda: [model_md5(path) for path in paths]))
        parallel_times.append(_timed(parallel))
    for path in paths:
        path.unlink()
    return min(sequential_times), min(parallel_times), min(sequential_times) / min(parallel_times)


def _resident(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} missing from /proc/self/status")


def _peak_child(path: str | None) -> None:
    """Runs in a fresh process: prints the model's size, its largest tensor's and
    the peak memory of its digest."""
    model = onnx.load(path) if path else _model(256 * _MIB, 64, seed=2)
    size = model.ByteSize()
    largest = max(tensor.ByteSize() for tensor in model.graph.initializer)
    model_md5(model)  # warm-up: first-call allocations do not count
    base = _resident("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak to the current resident size
    model_md5(model)
    print(size, largest, _resident("VmHWM") - base)


def _memory_row(name: str, path: str | None) -> None:
    # Large blocks are mapped and unmapped, not kept in the heap, so every copy shows.
    env = {**os.environ, "MALLOC_MMAP_THRESHOLD_": str(128 * 1024)}
    command = [sys.executable, __file__, "--peak-child"] + ([path] if path else [])
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    size, largest, extra = (int(word) for word in out.split())
    ratio = (size + extra) / size
    print(
        f"  in-memory ModelProto, {name} ({size / _MIB:.0f} MiB, largest tensor {largest / _MIB:.0f} MiB):"
        f" peak {(size + extra) / _MIB:.0f} MiB = {ratio:.2f} x the model"
        f" (target <= {_TARGETS['memory']}; the model and its largest tensor: {(size + largest) / size:.2f})"
        f" {_verdict(ratio <= _TARGETS['memory'])}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peak-child", nargs="?", const="", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_child is not None:
        _peak_child(args.peak_child or None)
        return

    print("model digest (model_md5), best of", args.rounds, "rounds")
    with tempfile.TemporaryDirectory(prefix="morvane_bench_digest_") as scratch:
        directory = Path(scratch)
        ours, reference, ratio = _file_ratio(directory, args.rounds)
        print(
            f"  1 GiB file vs hashlib.md5 in 1 MiB chunks: {ours:.3f} s vs {reference:.3f} s"
            f" = {ratio:.3f} (target <= {_TARGETS['file']}) {_verdict(ratio <= _TARGETS['file'])}"
        )
        ours, reference, ratio, size = _graph_ratio(directory, args.rounds)
        print(
            f"  graph-heavy file ({size / _MIB:.0f} MiB, 300 000 nodes) vs hashlib.md5: {ours:.3f} s vs {reference:.3f} s"
            f" = {ratio:.3f} (no target: every field of the nodes is walked)"
        )
        sequential, parallel, speedup = _thread_speedup(directory, args.rounds)
        print(
            f"  4 files of 256 MiB, one after another vs 4 threads: {sequential:.3f} s vs {parallel:.3f} s"
            f" = {speedup:.2f}x faster (target >= {_TARGETS['threads']}x) {_verdict(speedup >= _TARGETS['threads'])}"
        )
    _memory_row("64 tensors", None)
    path, note = minilm_model()
    if path is None:
        print("  " + note)
    else:
        _memory_row("all-MiniLM-L6-v2", path)


if __name__ == "__main__":
    main()
