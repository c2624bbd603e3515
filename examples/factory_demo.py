"""Backends from the factory, side by side with the raw engines.

For each backend type (ORT_CPU, OPENVINO, AUTO_CPU) the model goes through
``BackendFactory().create`` twice, on a fresh cache root: the first create is a
cache miss (the graph optimizers run and the engine is built), the second a hit.
The table shows both times, the time per call of the backend against the raw
engine (ONNX Runtime's ``InferenceSession`` or OpenVINO's compiled model) on the
given model, and the largest difference of the outputs from plain ONNX Runtime.

    python examples/factory_demo.py                      # a small CNN made here
    python examples/factory_demo.py --model model.onnx   # your ONNX file
    python examples/factory_demo.py --model Xenova/all-MiniLM-L6-v2   # a hub model

A hub id is downloaded with huggingface_hub (file ``onnx/model.onnx`` unless
``--hub-file`` says otherwise). Dynamic axes get size 1 (the first) and 16 (the
others); integer inputs get random token ids, masks are ones.
"""

import argparse
import json
import logging
import os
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
        from huggingface_hub import hf_hub_download
    except ImportError:
        sys.exit(f"{model!r} is not a file, and huggingface_hub is not installed to fetch it from the hub")
    return Path(hf_hub_download(repo_id=model, filename=hub_file))


def example_feed(path: Path) -> dict:
    """Random inputs of the model's input shapes and element types."""
    from morvane.utils.onnx import model_inputs_info

    rng = np.random.default_rng(0)
    feed = {}
    for info in model_inputs_info(onnx.load(str(path), load_external_data=False)):
        tensor_type = info.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") else (1 if i == 0 else 16)
                 for i, d in enumerate(tensor_type.shape.dim)]
        dtype = helper.tensor_dtype_to_np_dtype(tensor_type.elem_type)
        if np.issubdtype(dtype, np.integer):
            if "mask" in info.name:
                value = np.ones(shape, dtype)
            elif "type" in info.name:
                value = np.zeros(shape, dtype)
            else:
                value = rng.integers(0, 1000, shape).astype(dtype)
        elif dtype == np.bool_:
            value = np.ones(shape, dtype)
        else:
            value = rng.standard_normal(shape).astype(dtype)
        feed[info.name] = value
    return feed


def per_call(ours, raw, budget: float = 1.0) -> tuple:
    """Median seconds per call of ``ours`` and ``raw``, and the median ratio of
    the two, over rounds that alternate between them."""
    for fn in (ours, raw):
        fn()
    start = time.perf_counter()
    raw()
    once = max(time.perf_counter() - start, 1e-6)
    calls = max(1, min(500, int(budget / 14 / once)))
    samples = {"ours": [], "raw": []}
    for round_index in range(7):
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


def run_row(backend_type: str, path: Path) -> dict:
    """One table row; runs in a process of its own, with its own cache root."""
    import onnxruntime as ort

    from morvane.backend import BackendFactory
    from morvane.type import BackendType

    feed = example_feed(path)
    times, backends = [], []
    for _ in range(2):  # a miss, then a hit
        start = time.perf_counter()
        backends.append(BackendFactory().create(model=path, backend_type=BackendType[backend_type], input_example=feed))
        times.append(time.perf_counter() - start)
    backend = backends[-1]

    plain = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(None, feed)
    outputs = backend(feed)
    difference = max(float(np.max(np.abs(np.asarray(got, np.float64) - want))) for got, want in zip(outputs, plain))
    engine = "OPENVINO" if type(backend).__name__ == "OpenvinoBackend" else "ORT"
    raw = raw_engine(engine, path)
    call, raw_call, ratio = per_call(lambda: backend(feed), lambda: raw(feed))
    return {
        "backend": f"{backend_type} ({type(backend).__name__})",
        "miss": times[0],
        "hit": times[1],
        "call": call,
        "raw": raw_call,
        "ratio": ratio,
        "difference": difference,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default=os.environ.get("MODEL", ""), help="ONNX file or hub id (default: a small CNN)")
    parser.add_argument("--hub-file", default="onnx/model.onnx", help="ONNX file inside a hub repository")
    parser.add_argument("--row", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.row:
        # What the factory does goes to stderr: cache hits and misses, discarded attempts.
        logging.basicConfig(level=logging.WARNING, format=f"  [{args.row}] %(message)s")
        logging.getLogger("morvane.backend.engine_assembly").setLevel(logging.INFO)
        warnings.filterwarnings("ignore", category=UserWarning, module="onnxruntime")
        print(json.dumps(run_row(args.row, Path(args.path))))
        return

    with tempfile.TemporaryDirectory(prefix="morvane_demo_") as workdir:
        path = resolve_model(args.model, args.hub_file, Path(workdir))
        print(f"Model: {args.model or 'small CNN with random weights'} ({path.name}, "
              f"{path.stat().st_size / 1e6:.1f} MB)")
        rows = []
        for backend_type in _BACKEND_TYPES:
            # Each row starts on an empty cache root, so its first create is a real miss.
            env = dict(os.environ, MORVANE_CACHE_DIR=str(Path(workdir) / f"cache-{backend_type}"))
            done = subprocess.run(
                [sys.executable, __file__, "--row", backend_type, "--path", str(path)],
                env=env, stdout=subprocess.PIPE, text=True, check=True,
            )
            rows.append(json.loads(done.stdout.strip().splitlines()[-1]))

    header = ["backend type", "cache miss", "cache hit", "per call", "raw engine", "ratio", "max |diff| vs ORT"]
    table = [
        [row["backend"], f"{row['miss'] * 1e3:.1f} ms", f"{row['hit'] * 1e3:.1f} ms", f"{row['call'] * 1e6:.1f} us",
         f"{row['raw'] * 1e6:.1f} us", f"{row['ratio']:.3f}", f"{row['difference']:.2e}"]
        for row in rows
    ]
    widths = [max(len(line[i]) for line in [header] + table) for i in range(len(header))]
    for line in [header, ["-" * w for w in widths]] + table:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)))


if __name__ == "__main__":
    main()
