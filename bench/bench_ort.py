"""Call overhead of the ONNX Runtime CPU backend over raw ONNX Runtime.

Runs, side by side on one session, the backend and the same work done by hand
on ONNX Runtime, on a tiny MLP, a mid-size CNN and all-MiniLM-L6-v2 (from the
model hub; skipped with a note when the hub is unreachable):

- plain path: ``OrtCpuBackend.run`` vs ``InferenceSession.run``;
- binding path: numpy inputs with supplied numpy outputs, torch inputs with
  supplied torch outputs, and torch inputs with outputs left to ONNX Runtime,
  each vs the fastest hand form: one ``IOBinding`` made once and reused.
  "new buffers" alternates two sets of buffers, so that no call sees the
  buffers of the call before; by hand each call binds its buffers
  (``bind_cpu_input`` for a numpy input, ``bind_input`` by pointer for a
  tensor, ``bind_output`` by pointer) and runs. "same buffers" passes one set
  again and again (a serving loop with preallocated buffers); by hand the
  buffers are bound once and each call only runs. With outputs left to ONNX
  Runtime, each call binds the outputs to the device anew (else a run would
  reuse the previous call's output buffers, or fail where an output's shape
  changes) and converts them;
- ``ort_value_to_torch_tensor`` of an allocated output vs
  ``torch.from_numpy(value.numpy().copy())``.

Both sides run on the backend's own session, single-threaded (one intra-op
and one inter-op thread), so that thread pools do not fight. Rounds of the two
alternate, to cancel drift: times are medians over rounds of the mean time per
call, the ratio is the median of the per-round ratios. Targets apply to the
tiny MLP, where the overhead shows. ``--load N`` runs N CPU-burning processes
meanwhile, for the figures of a loaded machine.

    python bench/bench_ort.py [--rounds N] [--models tiny,cnn,minilm] [--load N] [--profile]
"""

import argparse
import cProfile
import itertools
import pstats
import sys

import numpy as np
import onnxruntime as ort

from bench_models import cnn_model, minilm_model, tiny_model
from bench_timing import cpu_load, load_average, time_rounds
from morvane.backend.ort_cpu import OrtCpuBackend

try:
    import torch
except ImportError:  # the torch rows are skipped
    torch = None

# Targets on the tiny model: the backend's time over the hand form's.
_TARGETS = {
    "plain": 1.0,
    "binding, new buffers": 1.1,
    "binding, same buffers": 1.2,
    "torch allocated": 1.1,
    "to torch": None,
}
_CONVERSION_TARGET_US = 2.0


_TORCH_TO_NP = {}


def _bind_numpy(binding, input_names, output_names, inputs, outputs):
    for name, value in zip(input_names, inputs):
        binding.bind_cpu_input(name, value)
    for name, value in zip(output_names, outputs):
        binding.bind_output(name, "cpu", 0, value.dtype, value.shape, value.ctypes.data)


def _bind_torch(binding, input_names, output_names, inputs, outputs):
    for name, value in zip(input_names, inputs):
        binding.bind_input(name, "cpu", 0, _TORCH_TO_NP[value.dtype], value.shape, value.data_ptr())
    for name, value in zip(output_names, outputs):
        binding.bind_output(name, "cpu", 0, _TORCH_TO_NP[value.dtype], value.shape, value.data_ptr())


def _by_hand_new_buffers(session, bind, names, feeds, outs):
    """Binds each call's buffers on one reused IOBinding and runs, cycling
    through ``feeds`` (lists of input values) and ``outs`` (lists of output
    buffers)."""
    binding = session.io_binding()
    pairs = itertools.cycle(list(zip(feeds, outs)))
    run = session.run_with_iobinding

    def call():
        inputs, outputs = next(pairs)
        bind(binding, *names, inputs, outputs)
        run(binding)
        return outputs

    return call


def _by_hand_same_buffers(session, bind, names, inputs, outputs):
    """Binds the buffers once; each call only runs."""
    binding = session.io_binding()
    bind(binding, *names, inputs, outputs)
    run = session.run_with_iobinding

    def call():
        run(binding)
        return outputs

    return call


def _by_hand_allocated(session, names, inputs, to_result):
    """Binds the inputs once; each call binds the outputs to the host anew
    (so that ONNX Runtime allocates them), runs and converts them."""
    input_names, output_names = names
    binding = session.io_binding()
    _bind_torch(binding, input_names, (), inputs, ())
    run = session.run_with_iobinding

    def call():
        for name in output_names:
            binding.bind_output(name, "cpu", 0)
        run(binding)
        return [to_result(v) for v in binding.get_outputs()]

    return call


def _ours(backend, feeds, outs):
    pairs = itertools.cycle(list(zip(feeds, outs)))

    def call():
        inputs, outputs = next(pairs)
        return backend.run(inputs, outputs=outputs)

    return call


def _model_inputs(session, rng, sets: int) -> list[list[np.ndarray]]:
    """``sets`` distinct input lists for the session (dynamic axes: batch 1, length 128)."""
    result = []
    for _ in range(sets):
        values = []
        for node in session.get_inputs():
            shape = [d if isinstance(d, int) else (1 if i == 0 else 128) for i, d in enumerate(node.shape)]
            if node.type == "tensor(int64)":
                high = 30000 if "ids" in node.name and "type" not in node.name else 2
                value = rng.integers(0, high, size=shape, dtype=np.int64)
                if "mask" in node.name:
                    value[...] = 1
            else:
                value = rng.standard_normal(shape, dtype=np.float32)
            values.append(value)
        result.append(values)
    return result


def _cases(model, rng: np.random.Generator):
    """(name, kind, backend call, raw call, check) for one model."""
    backend = OrtCpuBackend(model, inter_op_num_threads=1, intra_op_num_threads=1)
    # The raw calls go to the backend's own session: same settings, same
    # thread pool, same memory.
    session = backend._session
    in_names = [n.name for n in session.get_inputs()]
    out_names = [n.name for n in session.get_outputs()]

    feeds = _model_inputs(session, rng, 2)
    expected = [session.run(None, dict(zip(in_names, feed))) for feed in feeds]
    outs = [[np.empty_like(e) for e in exp] for exp in expected]
    dict_feed = dict(zip(in_names, feeds[0]))

    cases = [
        ("plain, dict input", "plain",
         lambda: backend.run(dict_feed), lambda: session.run(None, dict_feed), expected[0]),
        ("plain, called with list", "plain",
         lambda: backend(feeds[0]), lambda: session.run(None, dict_feed), expected[0]),
    ]
    names = (in_names, out_names)
    cases.append(("numpy in+out, new buffers", "binding, new buffers",
                  _ours(backend, feeds, outs),
                  _by_hand_new_buffers(session, _bind_numpy, names, feeds, outs), expected[0]))
    cases.append(("numpy in+out, same buffers", "binding, same buffers",
                  _ours(backend, feeds[:1], outs[:1]),
                  _by_hand_same_buffers(session, _bind_numpy, names, feeds[0], outs[0]), expected[0]))

    if torch is not None:
        from morvane.utils.torch import ort_value_to_torch_tensor

        for np_type in (np.float32, np.int64):
            _TORCH_TO_NP[torch.from_numpy(np.zeros(1, np_type)).dtype] = np.dtype(np_type)
        tfeeds = [[torch.from_numpy(v.copy()) for v in feed] for feed in feeds]
        touts = [[torch.from_numpy(np.empty_like(e)) for e in exp] for exp in expected]
        cases.append(("torch in+out, new buffers", "binding, new buffers",
                      _ours(backend, tfeeds, touts),
                      _by_hand_new_buffers(session, _bind_torch, names, tfeeds, touts), expected[0]))
        cases.append(("torch in+out, same buffers", "binding, same buffers",
                      _ours(backend, tfeeds[:1], touts[:1]),
                      _by_hand_same_buffers(session, _bind_torch, names, tfeeds[0], touts[0]),
                      expected[0]))
        cases.append(("torch in, outputs allocated", "torch allocated",
                      _ours(backend, tfeeds[:1], [None]),
                      _by_hand_allocated(session, names, tfeeds[0], ort_value_to_torch_tensor),
                      expected[0]))
        # One allocated output, as the binding path gets it.
        binding = session.io_binding()
        for name, value in zip(in_names, feeds[0]):
            binding.bind_cpu_input(name, value)
        binding.bind_output(out_names[0], "cpu", 0)
        session.run_with_iobinding(binding)
        value = binding.get_outputs()[0]
        cases.append((
            "ort_value_to_torch_tensor", "to torch",
            lambda: [ort_value_to_torch_tensor(value)],
            lambda: [torch.from_numpy(value.numpy().copy())],
            expected[0][:1],
        ))

    # Both sides must compute the same thing (the first set comes first).
    for name, _, ours, raw, want in cases:
        for fn in (ours, raw):
            result = fn()
            for got, exp in zip(result, want):
                got = got.numpy() if hasattr(got, "numpy") else got
                np.testing.assert_allclose(np.asarray(got), exp, rtol=1e-4, atol=1e-4, err_msg=name)
    return [(name, kind, ours, raw) for name, kind, ours, raw, _ in cases]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--models", default="tiny,cnn,minilm",
                        help="comma-separated subset of tiny, cnn, minilm")
    parser.add_argument("--load", type=int, default=0, help="CPU-burning processes to run meanwhile")
    parser.add_argument("--profile", action="store_true",
                        help="profile the backend's calls on the tiny model with cProfile")
    args = parser.parse_args(argv)
    with cpu_load(args.load):
        _bench(args)
        # What else ran meanwhile: the ratios of a loaded machine differ.
        print(load_average() + (f", with {args.load} CPU-burning processes" if args.load else ""))
    return 0


def _bench(args: argparse.Namespace) -> None:
    rng = np.random.default_rng(20240601)
    wanted = set(args.models.split(","))
    models, note = [], ""
    if "tiny" in wanted:
        models.append(("tiny MLP [1,16]", tiny_model(rng), 2000, args.rounds))
    if "cnn" in wanted:
        models.append(("CNN [1,3,64,64]", cnn_model(rng), 10, max(args.rounds // 2, 3)))
    if "minilm" in wanted:
        minilm, note = minilm_model()
        if minilm is not None:
            models.append(("MiniLM-L6 [1,128]", minilm, 20, max(args.rounds // 2, 3)))

    print(f"onnxruntime {ort.__version__}, numpy {np.__version__}"
          + (f", torch {torch.__version__}" if torch is not None else ", no torch")
          + "; both sides single-threaded (1 intra-op, 1 inter-op thread)")
    if note:
        print(note)
    header = f"{'model':<18} {'case':<30} {'backend us':>11} {'raw us':>10} {'ratio':>7}  target"
    print(header)
    print("-" * len(header))
    missed = []
    for model_name, model, calls, rounds in models:
        for case_name, kind, ours, raw in _cases(model, rng):
            t_ours, t_raw, ratio = time_rounds(ours, raw, calls, rounds)
            verdict = ""
            if model_name.startswith("tiny"):
                if kind == "to torch":
                    ok = t_ours * 1e6 <= _CONVERSION_TARGET_US
                    verdict = f"<= {_CONVERSION_TARGET_US:.1f} us " + ("ok" if ok else "MISSED")
                else:
                    ok = ratio <= _TARGETS[kind]
                    verdict = f"<= {_TARGETS[kind]:.2f} " + ("ok" if ok else "MISSED")
                if not ok:
                    missed.append((model_name, case_name, ratio))
            print(f"{model_name:<18} {case_name:<30} {t_ours * 1e6:>11.2f} {t_raw * 1e6:>10.2f} "
                  f"{ratio:>7.3f}  {verdict}", flush=True)
            if args.profile and model_name.startswith("tiny"):
                profiler = cProfile.Profile()
                profiler.enable()
                for _ in range(calls):
                    ours()
                profiler.disable()
                pstats.Stats(profiler).sort_stats("tottime").print_stats(8)
    if missed:
        print("targets missed: " + ", ".join(f"{m} / {c}: {r:.3f}" for m, c, r in missed))


if __name__ == "__main__":
    sys.exit(main())
