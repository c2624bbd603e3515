"""Call overhead of the ONNX Runtime CPU backend over raw ONNX Runtime.

Runs, side by side on the same session settings, the backend and the same work
done by hand on ONNX Runtime, on a tiny MLP and on a mid-size CNN:

- plain path: ``OrtCpuBackend.run`` vs ``InferenceSession.run``;
- binding path: supplied numpy outputs, torch inputs with supplied torch
  outputs, and torch inputs with outputs left to ONNX Runtime, vs the same
  binds on a raw ``IOBinding``.

Both sides run on the backend's own session. Rounds of the two alternate, to
cancel drift: times are medians over rounds of the mean time per call, the
ratio is the median of the per-round ratios.

    python bench/bench_ort.py [--rounds N] [--profile]
"""

import argparse
import cProfile
import pstats
import statistics
import sys
import time
from typing import Callable, Dict, List, Tuple

import numpy as np
import onnx
import onnxruntime as ort

from bench_models import cnn_model, tiny_model
from morvane.backend.ort_cpu import OrtCpuBackend

try:
    import torch
except ImportError:  # the torch rows are skipped
    torch = None

_TARGETS = {"plain": 1.05, "binding": 1.10}


def _time_rounds(a: Callable, b: Callable, calls: int, rounds: int) -> Tuple[float, float, float]:
    """Median seconds per call of ``a`` and of ``b``, and the median of the
    per-round ratios a/b (each round times both, back to back, in alternating
    order)."""
    for _ in range(max(calls // 10, 20)):  # warm-up
        a()
        b()
    times: Dict[str, List[float]] = {"a": [], "b": []}
    for r in range(rounds):
        order = (("a", a), ("b", b)) if r % 2 == 0 else (("b", b), ("a", a))
        for key, fn in order:
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            times[key].append((time.perf_counter() - start) / calls)
    ratios = [ta / tb for ta, tb in zip(times["a"], times["b"])]
    return statistics.median(times["a"]), statistics.median(times["b"]), statistics.median(ratios)


def _raw_iobinding(session, input_name: str, output_name: str, x, out, to_result=None):
    """The binds the backend does, done by hand on a raw IOBinding.

    Like the backend, it reads each buffer's address, shape and element type
    per call, as a function handed the arrays would.
    """
    if isinstance(x, np.ndarray):
        def describe(a):
            return a.dtype, a.shape, a.ctypes.data
    else:
        np_dtypes = {torch.float32: np.float32}

        def describe(t):
            return np_dtypes[t.dtype], tuple(t.shape), t.data_ptr()

    if out is not None:
        def call():
            binding = session.io_binding()
            dtype, shape, ptr = describe(x)
            binding.bind_input(input_name, "cpu", 0, dtype, shape, ptr)
            dtype, shape, ptr = describe(out)
            binding.bind_output(output_name, "cpu", 0, dtype, shape, ptr)
            session.run_with_iobinding(binding)
            return [out]
    else:
        def call():
            binding = session.io_binding()
            dtype, shape, ptr = describe(x)
            binding.bind_input(input_name, "cpu", 0, dtype, shape, ptr)
            binding.bind_output(output_name, "cpu", 0)
            session.run_with_iobinding(binding)
            return [to_result(v) for v in binding.get_outputs()]
    return call


def _cases(model: onnx.ModelProto, rng: np.random.Generator):
    """(name, kind, backend call, raw call, check) for one model."""
    backend = OrtCpuBackend(model)
    # The raw calls go to the backend's own session: same settings, same
    # thread pool, same memory.
    session = backend._session
    in_name = session.get_inputs()[0].name
    out_name = session.get_outputs()[0].name
    out_shape = session.get_outputs()[0].shape

    x = rng.standard_normal(session.get_inputs()[0].shape, dtype=np.float32)
    feed = {in_name: x}
    expected = session.run(None, feed)[0]

    cases = [
        ("plain, dict input", "plain", lambda: backend.run(feed), lambda: session.run(None, feed)),
        ("plain, called with list", "plain", lambda: backend([x]), lambda: session.run(None, feed)),
    ]

    out_np = np.empty(out_shape, np.float32)
    cases.append((
        "numpy in, numpy out supplied", "binding",
        lambda: backend.run(feed, outputs=[out_np]),
        _raw_iobinding(session, in_name, out_name, x, out_np),
    ))

    if torch is not None:
        from morvane.utils.torch import ort_value_to_torch_tensor

        xt = torch.from_numpy(x.copy())
        out_t = torch.empty(tuple(out_shape), dtype=torch.float32)
        tfeed = {in_name: xt}
        cases.append((
            "torch in, torch out supplied", "binding",
            lambda: backend.run(tfeed, outputs=[out_t]),
            _raw_iobinding(session, in_name, out_name, xt, out_t),
        ))
        cases.append((
            "torch in, outputs allocated", "binding",
            lambda: backend.run(tfeed),
            _raw_iobinding(session, in_name, out_name, xt, None, to_result=ort_value_to_torch_tensor),
        ))

    # Both sides must compute the same thing.
    for name, _, ours, raw in cases:
        for fn in (ours, raw):
            result = fn()
            value = result[0] if isinstance(result, list) else result
            value = value.numpy() if hasattr(value, "numpy") else value
            np.testing.assert_allclose(np.asarray(value), expected, rtol=1e-5, atol=1e-5, err_msg=name)
    return cases


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--profile", action="store_true",
                        help="profile the backend's calls on the tiny model with cProfile")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(20240601)
    models = [("tiny MLP [1,16]", tiny_model(rng), 2000), ("CNN [1,3,64,64]", cnn_model(rng), 200)]

    print(f"onnxruntime {ort.__version__}, numpy {np.__version__}"
          + (f", torch {torch.__version__}" if torch is not None else ", no torch"))
    header = f"{'model':<17} {'case':<30} {'backend us':>11} {'raw us':>10} {'ratio':>7}  target"
    print(header)
    print("-" * len(header))
    missed = []
    for model_name, model, calls in models:
        for case_name, kind, ours, raw in _cases(model, rng):
            t_ours, t_raw, ratio = _time_rounds(ours, raw, calls, args.rounds)
            target = _TARGETS[kind] if model_name.startswith("tiny") else None
            verdict = ""
            if target is not None:
                verdict = f"<= {target:.2f} " + ("ok" if ratio <= target else "MISSED")
                if ratio > target:
                    missed.append((model_name, case_name, ratio))
            print(f"{model_name:<17} {case_name:<30} {t_ours * 1e6:>11.2f} {t_raw * 1e6:>10.2f} "
                  f"{ratio:>7.3f}  {verdict}")
            if args.profile and model_name.startswith("tiny"):
                profiler = cProfile.Profile()
                profiler.enable()
                for _ in range(calls):
                    ours()
                profiler.disable()
                pstats.Stats(profiler).sort_stats("tottime").print_stats(8)
    if missed:
        print("targets missed: " + ", ".join(f"{m} / {c}: {r:.3f}" for m, c, r in missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
