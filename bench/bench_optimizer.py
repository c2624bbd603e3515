"""Graph optimizer passes: the general chain against the engine steps by hand,
and the dead-end node pass against the size of the graph.

- general: ``GeneralModelOptimizer()`` on the light ResNet-50 and DenseNet-121
  of the onnx package vs the same engine steps called by hand (onnx-simplifier's
  ``simplify`` with the same options, ONNX Runtime basic optimization to a file
  and back, ``SymbolicShapeInference.infer_shapes``). The models are IR 3, so
  both sides simplify before ONNX Runtime optimizes; the "IR 8" rows lift them
  to IR 8 first (weights out of the graph inputs), where both sides optimize
  before simplifying. Rounds alternate; times are medians, the ratio the
  median of the per-round ratios. Target: the passes, the glue and the
  chain's load check of the simplified model (which has no counterpart by
  hand) add at most 10 %.
- dead-end: ``DeadEndNodesModelOptimizer`` on generated chains of 10^4, 10^5
  and 3 x 10^5 nodes with a dead branch of one to three nodes every ten nodes, and on
  a graph with a dead chain of 1,000 nodes. Time per node must not grow with
  the graph. (Past some 10^4 nodes the pass also pays for full runs of
  Python's cyclic garbage collector over the process, a step that stays flat
  from there on: the 3 x 10^5 row shows it.)

    python bench/bench_optimizer.py [--rounds N] [--profile]
"""

import argparse
import cProfile
import pstats
import statistics
import sys
import tempfile
import time
from pathlib import Path

import onnx
import onnxruntime as ort
from onnx import TensorProto, helper
from onnxruntime.tools.symbolic_shape_infer import SymbolicShapeInference

from morvane.optimizer.graph_tidy import GeneralModelOptimizer
from morvane.optimizer.prune_passes import DeadEndNodesModelOptimizer
from morvane.utils.onnx import remove_initializers_from_input

_LIGHT = Path(onnx.__file__).parent / "backend" / "test" / "data" / "light"
_MODELS = ["light_resnet50", "light_densenet121"]
# Each model as the package has it (IR 3) and lifted to IR 8.
_CASES = [(name, ir_version) for ir_version in (3, 8) for name in _MODELS]
_TARGET = 1.10
# The simplifier options the chain passes, by hand the same.
_SIMPLIFY_OPTIONS = dict(GeneralModelOptimizer()._simplify_kwargs)


def load(path: Path, ir_version: int) -> onnx.ModelProto:
    model = onnx.load(path)
    if ir_version != model.ir_version:
        model.ir_version = ir_version
        remove_initializers_from_input(model)
    return model


def ort_basic(model: onnx.ModelProto) -> onnx.ModelProto:
    with tempfile.TemporaryDirectory() as workdir:
        options = ort.SessionOptions()
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
        options.optimized_model_filepath = str(Path(workdir, "optimized.onnx"))
        ort.InferenceSession(model.SerializeToString(), sess_options=options, providers=["CPUExecutionProvider"])
        return onnx.load(options.optimized_model_filepath)


def by_hand(path: Path, ir_version: int) -> onnx.ModelProto:
    from onnxsim import simplify

    model = load(path, ir_version)
    if ir_version > 3:
        model = ort_basic(model)
    model, _ = simplify(model=model, **_SIMPLIFY_OPTIONS)
    if ir_version <= 3:
        model = ort_basic(model)
    return SymbolicShapeInference.infer_shapes(model)


def with_morvane(path: Path, ir_version: int) -> onnx.ModelProto:
    return GeneralModelOptimizer()(model=load(path, ir_version))


def bench_general(rounds: int, profile: bool) -> list[str]:
    missed = []
    print(f"{'general chain':<26} {'morvane s':>10} {'by hand s':>10} {'ratio':>7}  target")
    for name, ir_version in _CASES:
        label = name if ir_version == 3 else f"{name}, IR {ir_version}"
        path = _LIGHT / f"{name}.onnx"
        with_morvane(path, ir_version), by_hand(path, ir_version)  # warm-up: imports, first sessions
        times = {"morvane": [], "hand": []}
        for r in range(rounds):
            order = [("morvane", with_morvane), ("hand", by_hand)]
            for key, step in order if r % 2 == 0 else order[::-1]:
                start = time.perf_counter()
                step(path, ir_version)
                times[key].append(time.perf_counter() - start)
        ratio = statistics.median(a / b for a, b in zip(times["morvane"], times["hand"]))
        ok = ratio <= _TARGET
        if not ok:
            missed.append(f"{label}: {ratio:.3f}")
        print(
            f"{label:<26} {statistics.median(times['morvane']):>10.3f} {statistics.median(times['hand']):>10.3f} "
            f"{ratio:>7.3f}  <= {_TARGET:.2f} {'ok' if ok else 'MISSED'}"
        )
        if profile:
            profiler = cProfile.Profile()
            profiler.runcall(with_morvane, path, ir_version)
            pstats.Stats(profiler).sort_stats("cumtime").print_stats(12)
    return missed


def branchy_chain(n_nodes: int) -> onnx.ModelProto:
    """A chain of Relu nodes with a dead branch of 1 to 3 nodes every ten nodes."""
    nodes, current, branch = [], "x", 0
    while len(nodes) < n_nodes:
        index = len(nodes)
        nodes.append(helper.make_node("Relu", [current], [f"t{index}"]))
        current = f"t{index}"
        if index % 10 == 5:
            tail = current
            for step in range(branch % 3 + 1):
                nodes.append(helper.make_node("Neg", [tail], [f"d{index}_{step}"]))
                tail = f"d{index}_{step}"
            branch += 1
    graph = helper.make_graph(
        nodes, "branchy", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info(current, TensorProto.FLOAT, [1])],
    )
    return helper.make_model(graph)


def dead_chain(length: int) -> onnx.ModelProto:
    nodes = [helper.make_node("Relu", ["x"], ["y"])]
    previous = "x"
    for index in range(length):
        nodes.append(helper.make_node("Neg", [previous], [f"d{index}"]))
        previous = f"d{index}"
    graph = helper.make_graph(
        nodes, "dead", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
    )
    return helper.make_model(graph)


def read_names(model: onnx.ModelProto) -> None:
    for node in model.graph.node:
        tuple(node.input), tuple(node.output)


def bench_dead_end(rounds: int) -> None:
    # "read us/node": reading every node's input and output names once, the
    # floor of any pass over the graph in Python.
    print(f"\n{'dead-end pass':<28} {'nodes':>8} {'removed':>8} {'ms':>9} {'us/node':>8} {'read us/node':>13}")
    cases = [
        ("dead branches", branchy_chain, 10**4),
        ("dead branches", branchy_chain, 10**5),
        ("dead branches", branchy_chain, 3 * 10**5),
        ("dead chain of 1,000", dead_chain, 1000),
    ]
    for label, make, size in cases:
        times, reads, removed, n_nodes = [], [], 0, 0
        for _ in range(rounds):
            model = make(size)
            n_nodes = len(model.graph.node)
            start = time.perf_counter()
            read_names(model)
            reads.append(time.perf_counter() - start)
            start = time.perf_counter()
            DeadEndNodesModelOptimizer()(model)
            times.append(time.perf_counter() - start)
            removed = n_nodes - len(model.graph.node)
        seconds = statistics.median(times)
        read = statistics.median(reads)
        print(
            f"{label:<28} {n_nodes:>8} {removed:>8} {seconds * 1e3:>9.2f} {seconds / n_nodes * 1e6:>8.2f} "
            f"{read / n_nodes * 1e6:>13.2f}"
        )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--profile", action="store_true", help="profile one general chain per model")
    args = parser.parse_args(argv)
    import onnxsim

    print(f"onnx {onnx.__version__}, onnxruntime {ort.__version__}, onnxsim {onnxsim.__version__}")
    missed = bench_general(args.rounds, args.profile)
    bench_dead_end(args.rounds)
    if missed:
        print("targets missed: " + ", ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
