"""Backends from the factory, side by side with the raw engines.

For each backend type (ORT_CPU, OPENVINO, AUTO_CPU) the model goes through
``BackendFactory().create`` in several processes of their own: each on an empty
cache root for the cache miss (the graph optimizers run and the engine is
built), then each on the root the first miss warmed for the hit. Both times are
medians, each create the first of a new process, as when a program starts. The
table shows them, the median time per call of the backend against the raw
engine (ONNX Runtime's ``InferenceSession`` or OpenVINO's compiled model) over
interleaved rounds, and the largest difference of the outputs from plain ONNX
Runtime relative to the output's scale: max |ours - ORT| / max |ORT| for each
output (absolute, and marked, for an output that ONNX Runtime gives as all
zeros). A model holding random operators (RandomNormal, RandomUniform and their
Like forms, Multinomial, Bernoulli) has no difference to show: it is marked
not comparable.

    python examples/factory_demo.py                      # a small CNN made here
    python examples/factory_demo.py --model model.onnx   # your ONNX file
    python examples/factory_demo.py --model Xenova/all-MiniLM-L6-v2   # a hub model

A hub id is downloaded with huggingface_hub (file ``onnx/model.onnx`` unless
``--hub-file`` says otherwise, ``HUB_FILE=`` with make). Dynamic axes get size
1 (the first) and 16 (the others). Integer inputs that index an embedding
table get random ids within its rows, masks are ones, token types zeros, other
integer inputs small values (1 to 3). A backend type that fails is a row with
its error, and the demo goes on with the next. What the factory logs (cache
hits and misses, engines that cannot be used here) goes to stderr, each line
once.
"""

import argparse
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

_BACKEND_TYPES = ("ORT_CPU", "OPENVINO", "AUTO_CPU")
# Creates timed for each of the miss and the hit, and rounds of the per-call timing.
_RUNS = 5
_ROUNDS = 7
# Operators whose outputs are drawn at random: two engines cannot agree on them.
_RANDOM_OPERATORS = frozenset(
    {"RandomNormal", "RandomNormalLike", "RandomUniform", "RandomUniformLike", "Multinomial", "Bernoulli"}
)


def small_cnn() -> onnx.ModelProto:
    """[1, 3, 32, 32] -> 3 x (Conv 3x3, BatchNorm, Relu, MaxPool) -> Gemm -> [1, 10], random weights."""
    rng = np.random.default_rng(0)
    nodes, weights, current = [], [], "image"
    channels = [3, 16, 32, 64]
    for i, (cin, cout) in enumerate(zip(channels, channels[1:])):
        std = np.sqrt(2.0 / (cin * 9))
        weights += [
            numpy_helper.from_array((rng.standard_normal((cout, cin, 3, 3)) * std).astype(np.float32), f"w{i}"),
            numpy_helper.from_array(np.zeros(cout, np.float32), f"b{i}"),
            numpy_helper.from_array(rng.uniform(0.5, 1.5, cout).astype(np.float32), f"gamma{i}"),
            numpy_helper.from_array(rng.uniform(-0.1, 0.1, cout).astype(np.float32), f"beta{i}"),
            numpy_helper.from_array(rng.uniform(-0.1, 0.1, cout).astype(np.float32), f"mean{i}"),
            numpy_helper.from_array(rng.uniform(0.5, 1.5, cout).astype(np.float32), f"var{i}"),
        ]
        nodes += [
            helper.make_node("Conv", [current, f"w{i}", f"b{i}"], [f"conv{i}"], pads=[1, 1, 1, 1]),
            helper.make_node("BatchNormalization", [f"conv{i}", f"gamma{i}", f"beta{i}", f"mean{i}", f"var{i}"],
                             [f"bn{i}"]),
            helper.make_node("Relu", [f"bn{i}"], [f"relu{i}"]),
            helper.make_node("MaxPool", [f"relu{i}"], [f"pool{i}"], kernel_shape=[2, 2], strides=[2, 2]),
        ]
        current = f"pool{i}"
    weights += [
        numpy_helper.from_array((rng.standard_normal((64 * 4 * 4, 10)) * 0.02).astype(np.float32), "fc_w"),
        numpy_helper.from_array(np.zeros(10, np.float32), "fc_b"),
    ]
    nodes += [
        helper.make_node("Flatten", [current], ["flat"]),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "small_cnn",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 32, 32])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 10])],
        weights,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    onnx.checker.check_model(model)
    return model


def resolve_model(model: str, hub_file: str, workdir: Path) -> Path:
    """Path of the ONNX file: the small CNN, a local file, or a hub download."""
    if not model:
        path = workdir / "small_cnn.onnx"
        onnx.save(small_cnn(), str(path))
        return path
    if Path(model).expanduser().is_file():
        return Path(model).expanduser().resolve()
    try:
        from huggingface_hub import HfApi, hf_hub_download
    except ImportError:
        sys.exit(f"{model!r} is not a file, and huggingface_hub is not installed to fetch it from the hub")
    try:
        return Path(hf_hub_download(repo_id=model, filename=hub_file))
    except Exception as error:
        # The client reports a file missing from the repository like a lost
        # connection; the repository's file list tells the two apart.
        try:
            files = HfApi().list_repo_files(model)
        except Exception:
            sys.exit(f"Cannot download {hub_file!r} of {model!r} from the hub: {type(error).__name__}: {error}")
        if hub_file in files:
            sys.exit(f"Cannot download {hub_file!r} of {model!r} from the hub: {type(error).__name__}: {error}")
        onnx_files = [name for name in files if name.endswith(".onnx")]
        sys.exit(
            f"The hub repository {model!r} has no file {hub_file!r}. Its ONNX files: "
            f"{', '.join(onnx_files) or 'none'}. Name one with HUB_FILE=<file> (make) or --hub-file <file>."
        )


# Operators that hand an integer input on to an index unchanged in value.
_PASS_THROUGH = {"Cast", "Identity", "Unsqueeze", "Squeeze", "Reshape", "Flatten", "Expand", "Transpose"}


def embedding_rows(model: onnx.ModelProto) -> dict:
    """For each graph input that indexes a table of weights (a Gather whose data
    is an initializer, reached from the input through operators such as Cast),
    the number of rows of the smallest such table."""
    tables = {init.name: init.dims for init in model.graph.initializer}
    readers = {}
    for node in model.graph.node:
        for position, name in enumerate(node.input):
            readers.setdefault(name, []).append((node, position))
    rows = {}
    for value_info in model.graph.input:
        pending, seen = [value_info.name], set()
        while pending:
            value = pending.pop()
            if value in seen:
                continue
            seen.add(value)
            for node, position in readers.get(value, []):
                if node.op_type in _PASS_THROUGH and position == 0:
                    pending.extend(node.output)
                elif node.op_type == "Gather" and position == 1 and node.input[0] in tables:
                    axis = next((attr.i for attr in node.attribute if attr.name == "axis"), 0)
                    dims = tables[node.input[0]]
                    if dims:
                        size = dims[axis]
                        rows[value_info.name] = min(size, rows.get(value_info.name, size))
    return rows


def example_feed(path: Path) -> dict:
    """Random inputs of the model's input shapes and element types."""
    from morvane.utils.onnx import model_inputs_info

    rng = np.random.default_rng(0)
    model = onnx.load(str(path), load_external_data=False)
    rows = embedding_rows(model)
    feed = {}
    for info in model_inputs_info(model):
        tensor_type = info.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") else (1 if i == 0 else 16)
                 for i, d in enumerate(tensor_type.shape.dim)]
        dtype = helper.tensor_dtype_to_np_dtype(tensor_type.elem_type)
        if np.issubdtype(dtype, np.integer):
            if "mask" in info.name:
                value = np.ones(shape, dtype)
            elif "type" in info.name:
                value = np.zeros(shape, dtype)
            elif info.name in rows:
                value = rng.integers(0, rows[info.name], shape).astype(dtype)
            else:
                value = rng.integers(1, 4, shape).astype(dtype)
        elif dtype == np.bool_:
            value = np.ones(shape, dtype)
        else:
            value = rng.standard_normal(shape).astype(dtype)
        feed[info.name] = value
    return feed


def random_operators(model: onnx.ModelProto) -> list[str]:
    """The random operators (``_RANDOM_OPERATORS``) that ``model`` holds, in its
    graph, in the graphs its nodes hold and in its functions; sorted, each once."""
    from morvane.utils.onnx import node_subgraphs

    found = set()
    pending = [model.graph.node, *(function.node for function in model.functions)]
    while pending:
        for node in pending.pop():
            if node.domain in ("", "ai.onnx") and node.op_type in _RANDOM_OPERATORS:
                found.add(node.op_type)
            pending.extend(graph.node for graph in node_subgraphs(node))
    return sorted(found)


def output_difference(ours, reference) -> tuple[float, bool]:
    """The largest difference of ``ours`` from ``reference`` over the outputs,
    each relative to its reference's scale (max |ours - reference| / max
    |reference|), and whether that largest one is absolute instead: an output
    whose reference is all zeros has no scale."""
    differences = []
    for index, (got, want) in enumerate(zip(ours, reference, strict=True)):
        got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
        if got.shape != want.shape:
            raise ValueError(f"output {index} has the shape {got.shape}, ONNX Runtime's {want.shape}")
        if want.size == 0:
            continue
        difference = float(np.max(np.abs(got - want)))
        scale = float(np.max(np.abs(want)))
        differences.append((difference / scale, False) if scale else (difference, True))
    # A NaN is the largest: it must show, not lose every comparison.
    return max(differences, key=lambda item: np.inf if np.isnan(item[0]) else item[0], default=(0.0, False))


def per_call(ours, raw, budget: float = 1.0) -> tuple:
    """Median seconds per call of ``ours`` and ``raw``, and the median ratio of
    the two, over rounds that alternate between them."""
    for _ in range(5):  # warm-up
        for fn in (ours, raw):
            fn()
    start = time.perf_counter()
    raw()
    once = max(time.perf_counter() - start, 1e-6)
    calls = max(1, min(500, int(budget / (2 * _ROUNDS) / once)))
    samples = {"ours": [], "raw": []}
    for round_index in range(_ROUNDS):
        order = [("ours", ours), ("raw", raw)]
        for name, fn in order if round_index % 2 == 0 else order[::-1]:
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            samples[name].append((time.perf_counter() - start) / calls)
    ratio = statistics.median(a / b for a, b in zip(samples["ours"], samples["raw"]))
    return statistics.median(samples["ours"]), statistics.median(samples["raw"]), ratio


def raw_engine(backend_type: str, path: Path):
    """What a user would write by hand for the engine the factory picked."""
    if backend_type == "OPENVINO":
        import openvino as ov
        import openvino.properties.hint as ov_hints

        compiled = ov.Core().compile_model(str(path), "CPU", {ov_hints.execution_mode(): "ACCURACY"})
        return lambda feed: compiled(feed).to_tuple()
    import onnxruntime as ort

    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return lambda feed: session.run(None, feed)


def run_create(backend_type: str, path: Path, measure: bool) -> dict:
    """One create, timed, in a process of its own; with ``measure``, the backend's
    difference from plain ONNX Runtime and its time per call too."""
    import onnxruntime as ort

    from morvane.backend import BackendFactory
    from morvane.type import BackendType

    feed = example_feed(path)
    start = time.perf_counter()
    backend = BackendFactory().create(model=path, backend_type=BackendType[backend_type], input_example=feed)
    run = {"backend": f"{backend_type} ({type(backend).__name__})", "create": time.perf_counter() - start}
    if not measure:
        return run

    randoms = random_operators(onnx.load(str(path), load_external_data=False))
    if randoms:
        run["random"] = randoms
    else:
        plain = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, feed)
        run["difference"], run["absolute"] = output_difference(backend(feed), plain)
    engine = "OPENVINO" if type(backend).__name__ == "OpenvinoBackend" else "ORT"
    raw = raw_engine(engine, path)
    run["call"], run["raw"], run["ratio"] = per_call(lambda: backend(feed), lambda: raw(feed))
    return run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=os.environ.get("MODEL", ""), help="ONNX file or hub id (default: a small CNN)")
    parser.add_argument("--hub-file", default=os.environ.get("HUB_FILE") or "onnx/model.onnx",
                        help="ONNX file inside a hub repository (default: onnx/model.onnx)")
    parser.add_argument("--row", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--log", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.row:
        # What the factory does goes to stderr: cache hits and misses, discarded
        # attempts; told by the first miss and the first hit of a row only, as
        # the others would tell the same.
        logging.basicConfig(level=logging.WARNING, format="%(message)s")
        if args.log:
            logging.getLogger("morvane.backend.engine_assembly").setLevel(logging.INFO)
        warnings.filterwarnings("ignore", category=UserWarning, module="onnxruntime")
        try:
            run = run_create(args.row, Path(args.path), args.measure)
        except Exception as error:
            run = {"backend": args.row, "error": describe(error)}
        print(json.dumps(run))
        return

    with tempfile.TemporaryDirectory(prefix="morvane_demo_") as workdir:
        path = resolve_model(args.model, args.hub_file, Path(workdir))
        print(f"Model: {args.model or 'small CNN with random weights'} ({path.name}, "
              f"{path.stat().st_size / 1e6:.1f} MB)")
        # Flushed, to stand before the log lines of the rows on stderr.
        print(f"Cache miss and hit: medians of {_RUNS} creates, each the first of a new process, on empty cache "
              f"roots and on a warm one; per call: medians of {_ROUNDS} interleaved rounds.", flush=True)
        shown = set()
        rows = [table_row(backend_type, path, Path(workdir), shown=shown) for backend_type in _BACKEND_TYPES]
    print_table(rows)


def describe(error: BaseException) -> str:
    """The error on one line: its type, its message and its notes."""
    parts = [f"{type(error).__name__}: {error}", *getattr(error, "__notes__", ())]
    return " ".join(" | ".join(parts).split())


def table_row(backend_type: str, path: Path, workdir: Path, runs: int = _RUNS, shown: set | None = None) -> dict:
    """The row of one backend type: ``runs`` creates on empty cache roots (real
    misses), then ``runs`` on the root the first of them warmed (hits), each in
    a process of its own; the first failure is the row. ``shown`` holds the log
    lines already shown, by this row or earlier ones."""
    shown = set() if shown is None else shown
    warm = workdir / f"cache-{backend_type}-0"
    misses, hits = [], []
    for index in range(runs):
        root = workdir / f"cache-{backend_type}-{index}"
        run = create_in_process(backend_type, path, root, shown, log=index == 0)
        if index:
            shutil.rmtree(root, ignore_errors=True)  # only the warm root is read again
        if "error" in run:
            return run
        misses.append(run)
    for index in range(runs):
        run = create_in_process(backend_type, path, warm, shown, log=index == 0, measure=index == 0)
        if "error" in run:
            return run
        hits.append(run)
    return summary_row(misses, hits)


def summary_row(misses: list[dict], hits: list[dict]) -> dict:
    """The row of the runs of one backend type: the medians of the miss and of
    the hit create times, with what the measuring hit run found."""
    (measured,) = [run for run in hits if "call" in run]
    row = {name: value for name, value in measured.items() if name != "create"}
    row["miss"] = statistics.median(run["create"] for run in misses)
    row["hit"] = statistics.median(run["create"] for run in hits)
    return row


def create_in_process(backend_type: str, path: Path, cache_root: Path, shown: set, log: bool = False,
                      measure: bool = False) -> dict:
    """The run of one create in a new process on ``cache_root``; a failure is a
    run with its error. Its log lines go to stderr."""
    argv = [sys.executable, __file__, "--row", backend_type, "--path", str(path)]
    argv += ["--log"] * log + ["--measure"] * measure
    done = subprocess.run(argv, env=dict(os.environ, MORVANE_CACHE_DIR=str(cache_root)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = done.stdout.strip().splitlines()
    try:
        run = json.loads(lines[-1])
    except (IndexError, ValueError):
        # All of a crash's output is shown, in case two crashes share lines.
        forward_log(done.stderr, backend_type, set())
        return {"backend": backend_type, "error": f"its process ended with status {done.returncode}, giving no row"}
    forward_log(done.stderr, backend_type, shown)
    return run


def forward_log(text: str, backend_type: str, shown: set) -> None:
    """The lines of ``text`` not in ``shown`` to stderr, tagged with their
    backend type, and into ``shown``: every process reports the same engines
    absent here, and each is told once."""
    for line in text.splitlines():
        if line not in shown:
            shown.add(line)
            print(f"  [{backend_type}] {line}", file=sys.stderr)


def difference_cell(row: dict) -> str:
    if row.get("random"):
        return f"not comparable (random operators: {', '.join(row['random'])})"
    return f"{row['difference']:.2e}" + (" *" if row.get("absolute") else "")


def print_table(rows: list) -> None:
    header = ["backend type", "cache miss", "cache hit", "per call", "raw engine", "ratio",
              "max |ours - ORT| / max |ORT|"]
    table = [
        [row["backend"], f"{row['miss'] * 1e3:.1f} ms", f"{row['hit'] * 1e3:.1f} ms", f"{row['call'] * 1e6:.1f} us",
         f"{row['raw'] * 1e6:.1f} us", f"{row['ratio']:.3f}", difference_cell(row)]
        if "error" not in row else [row["backend"], f"failed: {row['error']}"]
        for row in rows
    ]
    widths = [max(len(line[i]) for line in [header] + table if len(line) == len(header)) for i in range(len(header))]
    for line in [header, ["-" * w for w in widths]] + table:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    if any(row.get("absolute") for row in rows if "error" not in row):
        print("* max |ours - ORT| itself: that output of ONNX Runtime is all zeros, so has no scale")


if __name__ == "__main__":
    main()
