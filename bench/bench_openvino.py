"""OpenVINO backend: call overhead over the raw compiled model, and construction
on a cold and on a warm cache directory, against the same work done by hand.

On a tiny MLP, a mid-size CNN and all-MiniLM-L6-v2 (from the model hub;
skipped with a note when the hub is unreachable), each given as an ONNX file:

- call: ``OpenvinoBackend`` on numpy inputs vs its own compiled model called
  as ``compiled(feed).to_tuple()`` (the cheapest way to call it). "before" is
  the backend's previous call path (``compiled(feed).to_tuple()`` behind the
  input normalisation), "after" the current one (an infer request per calling
  thread, inputs shared, outputs copied). Both run the same compiled model,
  single-threaded (``INFERENCE_NUM_THREADS`` 1), so that thread pools do not
  fight. Rounds alternate, to cancel drift; times are medians over rounds of
  the mean time per call, the ratio the median of the per-round ratios.
- cold construction: ``OpenvinoBackend`` on an empty cache directory vs, by
  hand, ``ov.convert_model`` + ``ov.save_model`` + ``Core.compile_model``.
- warm construction: ``OpenvinoBackend`` on a built cache directory (record
  check and model digest included; the digest runs while the IR is read and
  compiled) vs, by hand, ``Core.read_model`` of the IR + ``Core.compile_model``;
  and vs the same plus one ``model_md5`` of the model (the key of the cache
  entry needs it);
- content check: warm construction vs the same with the cache entry's
  checksums not computed; target at most 1.05 on all-MiniLM-L6-v2.

    python bench/bench_openvino.py [--rounds N] [--profile]
"""

import argparse
import cProfile
import pstats
import statistics
import sys
import tempfile
import time
from pathlib import Path
from collections.abc import Callable

import numpy as np
import onnx
import openvino as ov

from bench_models import cnn_model, minilm_model, tiny_model
from bench_timing import time_rounds
from entry_check import unchecked
from morvane.backend.openvino import OpenvinoBackend
from morvane.utils.cache_keys import model_md5

_CALL_TARGET = 0.8
_COLD_TARGET = 1.2
_WARM_TARGET = 1.1
_CHECK_TARGET = 1.05
_CONFIG = {"EXECUTION_MODE_HINT": "ACCURACY", "INFERENCE_NUM_THREADS": "1"}


def _timed(fn: Callable) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def bench_call(path: str, feed: dict, rounds: int, calls: int, profile: bool) -> dict[str, tuple]:
    with tempfile.TemporaryDirectory(prefix="morvane-bench-ov-") as tmp:
        backend = OpenvinoBackend(path, tmp, cpu_threads_num=1)
        raw = backend._compiled_model
        np.testing.assert_array_equal(backend(feed)[0], raw(feed).to_tuple()[0])

        def before():
            # The previous call path: normalised inputs, the compiled model's own call.
            return list(raw(backend._inputs_ensure_dict(feed)).to_tuple())

        if profile:
            profiler = cProfile.Profile()
            profiler.runcall(lambda: [backend(feed) for _ in range(calls)])
            pstats.Stats(profiler).sort_stats("cumulative").print_stats(15)
        return {
            "before": time_rounds(before, lambda: raw(feed).to_tuple(), calls, rounds),
            "after": time_rounds(lambda: backend(feed), lambda: raw(feed).to_tuple(), calls, rounds),
        }


def bench_construction(path: str, rounds: int, warmup: int = 5) -> dict[str, float]:
    """Median seconds of each construction and of its hand-written counterpart, in alternating rounds.

    The first ``warmup`` rounds are not counted: the engine's first
    conversions and compilations in a process run slower for several rounds.
    """
    times: dict[str, list[float]] = {key: [] for key in ("cold", "by hand cold", "warm", "by hand warm", "digest")}
    with tempfile.TemporaryDirectory(prefix="morvane-bench-ov-") as tmp:
        tmp = Path(tmp)
        warm_dir = tmp / "warm"
        OpenvinoBackend(path, warm_dir, cpu_threads_num=1)
        for r in range(warmup + rounds):
            cold_dir = tmp / f"cold-{r}"
            by_hand_dir = tmp / f"by-hand-{r}"
            by_hand_dir.mkdir()

            def by_hand_cold():
                core = ov.Core()
                model = ov.convert_model(path)
                ov.save_model(model, str(by_hand_dir / "model.xml"), compress_to_fp16=False)
                core.compile_model(model, "CPU", _CONFIG)

            def by_hand_warm():
                core = ov.Core()
                model = core.read_model(by_hand_dir / "model.xml", by_hand_dir / "model.bin")
                core.compile_model(model, "CPU", _CONFIG)

            steps = [
                ("cold", lambda: OpenvinoBackend(path, cold_dir, cpu_threads_num=1)),
                ("by hand cold", by_hand_cold),
                ("warm", lambda: OpenvinoBackend(path, warm_dir, cpu_threads_num=1)),
                ("by hand warm", by_hand_warm),
                ("digest", lambda: model_md5(path)),
            ]
            if r % 2:
                steps = steps[1::-1] + steps[3:1:-1] + steps[4:]
            for key, fn in steps:
                elapsed = _timed(fn)
                if r >= warmup:
                    times[key].append(elapsed)
    return {key: statistics.median(values) for key, values in times.items()}


def _mark(ratio: float, target: float) -> str:
    return f"<= {target}" + ("" if ratio <= target else "  MISSED")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--construction-rounds", type=int, default=11)
    parser.add_argument("--profile", action="store_true", help="print a cProfile of the backend call")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(0)
    work = tempfile.TemporaryDirectory(prefix="morvane-bench-ov-models-")
    models = []
    for name, model, feed, calls in (
        ("tiny [1,16]", tiny_model(rng), {"x": rng.standard_normal((1, 16), dtype=np.float32)}, 2000),
        ("cnn [1,3,64,64]", cnn_model(rng), {"x": rng.standard_normal((1, 3, 64, 64), dtype=np.float32)}, 50),
    ):
        path = f"{work.name}/{name.split()[0]}.onnx"
        onnx.save(model, path)
        models.append((name, path, feed, calls))
    minilm_path, why_not = minilm_model()
    if minilm_path is not None:
        ids = rng.integers(1000, 2000, (1, 128), dtype=np.int64)
        feed = {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": np.zeros_like(ids)}
        models.append(("all-MiniLM-L6-v2 [1,128]", minilm_path, feed, 30))

    print(f"OpenVINO {ov.get_version()}; engine single-threaded on both sides (INFERENCE_NUM_THREADS 1)")
    if why_not:
        print(why_not)
    print()
    print("call: backend vs compiled(feed).to_tuple() on the same compiled model (target on the tiny model)")
    print(f"{'model':<26}{'':<8}{'backend us':>12}{'raw us':>10}{'ratio':>8}  target")
    missed = False
    for name, path, feed, calls in models:
        figures = bench_call(path, feed, args.rounds, calls, args.profile)
        # The target is on the tiny model, where the overhead shows.
        tiny = name.startswith("tiny")
        for label, (backend_t, raw_t, ratio) in figures.items():
            targeted = label == "after" and tiny
            target = _mark(ratio, _CALL_TARGET) if targeted else "-"
            missed |= targeted and ratio > _CALL_TARGET
            print(f"{name:<26}{label:<8}{backend_t * 1e6:>12.1f}{raw_t * 1e6:>10.1f}{ratio:>8.3f}  {target}")
            name = ""

    print()
    print("construction (medians over rounds, ms)")
    print("cold: backend on an empty directory vs convert + save + compile by hand")
    print("warm: backend on a built directory vs read IR + compile by hand, and vs that + one model digest")
    print(
        f"{'model':<26}{'cold':>9}{'by hand':>9}{'ratio':>7}  {'target':<9}"
        f"{'warm':>8}{'by hand':>9}{'ratio':>7}  {'target':<9}{'+digest':>9}{'ratio':>7}"
    )
    for name, path, _, _ in models:
        t = bench_construction(path, args.construction_rounds)
        cold_ratio = t["cold"] / t["by hand cold"]
        warm_ratio = t["warm"] / t["by hand warm"]
        with_digest = t["by hand warm"] + t["digest"]
        digest_ratio = t["warm"] / with_digest
        missed |= cold_ratio > _COLD_TARGET or warm_ratio > _WARM_TARGET
        print(
            f"{name:<26}{t['cold'] * 1e3:>9.1f}{t['by hand cold'] * 1e3:>9.1f}{cold_ratio:>7.2f}  "
            f"{_mark(cold_ratio, _COLD_TARGET):<9}{t['warm'] * 1e3:>8.1f}{t['by hand warm'] * 1e3:>9.1f}"
            f"{warm_ratio:>7.2f}  {_mark(warm_ratio, _WARM_TARGET):<9}{with_digest * 1e3:>9.1f}{digest_ratio:>7.2f}"
        )

    print()
    print("content check: warm construction vs the same without the entry's checksums (medians, ms)")
    print(f"{'model':<26}{'checked':>9}{'unchecked':>11}{'ratio':>7}  target")
    for name, path, _, _ in models:
        with tempfile.TemporaryDirectory(prefix="morvane-bench-ov-") as tmp:
            warm = lambda: OpenvinoBackend(path, tmp, cpu_threads_num=1)  # noqa: E731
            warm()
            checked_t, unchecked_t, ratio = time_rounds(warm, unchecked(warm), 1, args.construction_rounds)
        # The target is on all-MiniLM-L6-v2, whose IR is large enough for the check to show.
        targeted = name.startswith("all-MiniLM")
        missed |= targeted and ratio > _CHECK_TARGET
        target = _mark(ratio, _CHECK_TARGET) if targeted else "-"
        print(f"{name:<26}{checked_t * 1e3:>9.1f}{unchecked_t * 1e3:>11.1f}{ratio:>7.3f}  {target}")
    work.cleanup()
    if missed:
        print("a target was missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
