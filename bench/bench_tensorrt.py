"""TensorRT backend on the test stand-in (tests/support/stand_ins, no GPU here): call
overhead over hand-made ``execute_v2`` calls, and construction time on a cold
against a warm engine cache.

The stand-in engine runs the model on ONNX Runtime's CPU provider and device
buffers are host memory (the fake CUDA layer of tests/support/fakes), so the figures
are the backend's own Python work against the same engine driven by hand,
not TensorRT speeds.

- call: ``TensorrtBackend`` called on a numpy input vs what a user writes by
  hand: copy the input to a device value, allocate the output, ``execute_v2``,
  read the output back; and vs ``execute_v2`` alone on buffers bound once (the
  floor). Rounds alternate; each figure is the median over rounds of the mean
  time per call.
- construction: a cold cache (new directory: parse, build, write the engine
  and its record, load) vs a warm one (parse, model digest, record check,
  load). The model is given as a file, as with a cache; the digest of that
  file is printed apart, since a warm construction costs at most the load
  plus one digest.

    python bench/bench_tensorrt.py [--rounds N] [--calls N]
"""

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support import STAND_INS  # noqa: E402

sys.path.insert(0, STAND_INS)
import tensorrt as trt  # noqa: E402 - the stand-in, from the path above

from bench_models import cnn_model, tiny_model  # noqa: E402
from bench_timing import median_time, time_interleaved  # noqa: E402
from support.fakes import fake_cuda  # noqa: E402
from morvane.backend.tensorrt import TensorrtBackend  # noqa: E402
from morvane.utils.cache_keys import model_md5  # noqa: E402


def bench_call(model: onnx.ModelProto, x: np.ndarray, rounds: int, calls: int) -> dict[str, float]:
    backend = TensorrtBackend(model)
    (expected,) = backend(x)
    # The same engine, driven by hand on a context of its own.
    context = backend._engine.create_execution_context()

    def by_hand():
        x_dev = ort.OrtValue.ortvalue_from_numpy(x, "cuda", 0)
        y_dev = ort.OrtValue.ortvalue_from_shape_and_type(expected.shape, np.float32, "cuda", 0)
        if not context.execute_v2([x_dev.data_ptr(), y_dev.data_ptr()]):
            raise RuntimeError("execute_v2 failed")
        return y_dev.numpy()

    x_bound = ort.OrtValue.ortvalue_from_numpy(x, "cuda", 0)
    y_bound = ort.OrtValue.ortvalue_from_shape_and_type(expected.shape, np.float32, "cuda", 0)
    bound = [x_bound.data_ptr(), y_bound.data_ptr()]
    np.testing.assert_array_equal(by_hand(), expected)
    fns = {
        "backend": lambda: backend(x),
        "by_hand": by_hand,
        "execute_only": lambda: context.execute_v2(bound),
    }
    return time_interleaved(fns, calls, rounds)


def bench_construction(model: onnx.ModelProto, repeats: int) -> dict[str, float]:
    with tempfile.TemporaryDirectory(prefix="morvane-bench-trt-") as tmp:
        model_path = str(Path(tmp) / "model.onnx")
        onnx.save(model, model_path)
        counter = iter(range(1 << 30))

        def cold():
            TensorrtBackend(model_path, engine_cache_path=Path(tmp) / f"cold{next(counter)}" / "model.engine")

        warm_path = Path(tmp) / "warm" / "model.engine"
        TensorrtBackend(model_path, engine_cache_path=warm_path)
        return {
            "cold": median_time(cold, repeats),
            "warm": median_time(lambda: TensorrtBackend(model_path, engine_cache_path=warm_path), repeats),
            "uncached": median_time(lambda: TensorrtBackend(model_path), repeats),
            "digest": median_time(lambda: model_md5(model_path), repeats),
        }


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=0, help="calls per round (default: per model)")
    parser.add_argument("--repeats", type=int, default=15, help="constructions per figure")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(0)
    models = [
        ("tiny [1,16]", tiny_model(rng), rng.standard_normal((1, 16), dtype=np.float32), 2000),
        ("cnn [1,3,64,64]", cnn_model(rng), rng.standard_normal((1, 3, 64, 64), dtype=np.float32), 10),
    ]

    with pytest.MonkeyPatch.context() as patch:
        # Device values in host memory, which the stand-in engine reads and writes.
        patch.setattr(ort.OrtValue, "ortvalue_from_numpy", classmethod(fake_cuda._fake_ortvalue_from_numpy))
        patch.setattr(
            ort.OrtValue, "ortvalue_from_shape_and_type", classmethod(fake_cuda._fake_ortvalue_from_shape_and_type)
        )
        print(f"TensorRT stand-in {trt.__version__}")
        print()
        print("call (median per call over interleaved rounds)")
        print("by hand: device copy in, output allocated, execute_v2, copy out; execute only: bound once")
        print(f"{'model':<18}{'backend us':>12}{'by hand us':>12}{'ratio':>8}{'execute us':>12}{'ratio':>8}")
        for name, model, x, calls in models:
            t = bench_call(model, x, args.rounds, args.calls or calls)
            print(
                f"{name:<18}{t['backend'] * 1e6:>12.1f}{t['by_hand'] * 1e6:>12.1f}"
                f"{t['backend'] / t['by_hand']:>8.3f}{t['execute_only'] * 1e6:>12.1f}"
                f"{t['backend'] / t['execute_only']:>8.3f}"
            )

        print()
        print("construction, model given as a file (median ms)")
        print("cold: new cache dir; warm: same engine file again; uncached: no cache path; digest: model_md5 of the file")
        print(f"{'model':<18}{'cold':>10}{'warm':>10}{'uncached':>10}{'digest':>10}{'warm - uncached':>17}")
        for name, model, _, _ in models:
            t = bench_construction(model, args.repeats)
            print(
                f"{name:<18}{t['cold'] * 1e3:>10.2f}{t['warm'] * 1e3:>10.2f}{t['uncached'] * 1e3:>10.2f}"
                f"{t['digest'] * 1e3:>10.2f}{(t['warm'] - t['uncached']) * 1e3:>17.2f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
