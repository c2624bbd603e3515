"""The backend factory against the same work done by hand on the engines.

- warm create: ``BackendFactory().create`` on a warm cache (the optimized model
  is stored) vs a raw ``InferenceSession`` created from the same file plus the
  model digest of that file (what a hand-made cache lookup costs at least),
  both with one engine thread; target at most 1.1 (a small file is digested
  inline; a large file the factory has seen before in the process has its
  backend made from its entry while the cache worker digests it anew);
- cold create: ``create`` on an empty cache root vs the same engine steps called
  by hand (optimizer chain from ``OptimizerFactory``, save, session);
- content check: a warm ``create`` (ORT_CPU and OPENVINO) vs the same with the
  cache entries' checksums not computed; target at most 1.05 on all-MiniLM-L6-v2;
- AUTO_CPU miss: ``create`` with AUTO_CPU on an empty cache root vs ORT_CPU on
  an empty cache root; where the OpenVINO provider is absent, AUTO_CPU skips
  it before any optimization: target at most 1.5;
- per call: a factory-built ORT_CPU backend vs ``InferenceSession.run`` on its
  own session, and a factory-built OPENVINO backend vs its own compiled model,
  both on one engine thread; target at most 1.05.

- large warm create: the warm create on 128 MiB and 256 MiB models whose
  weights are in a data file beside them (the entry keeps them apart too) vs
  the digest of the caller's files on a thread beside an ``InferenceSession``
  of the stored model (what a hand-made lookup that overlaps the two costs at
  least); target at most 1.15.
- model reads: bytes a create reads (``rchar``, memory-mapped files aside)
  over the size of a 64 MiB model: an ORT_CPU miss at most 4 times, an
  OPENVINO miss at most 7 and an OPENVINO hit at most 3.

A row that misses its target says MISSED.

On the tiny MLP (warm create only) and the small CNN of ``bench_models`` and on
all-MiniLM-L6-v2 from the model hub (skipped when the hub cannot be reached);
the large warm create on the large MLP of ``bench_models``. Rounds of the two
sides alternate; times are medians, a ratio is the median of the per-round
ratios. ``--load N`` runs N CPU-burning processes meanwhile, for the figures of
a loaded machine; ``--warm-only`` measures warm create alone.

    python bench/bench_factory.py [--rounds N] [--no-hub] [--load N] [--warm-only]
"""

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from bench_models import cnn_model, large_mlp_model, tiny_model  # noqa: E402
from bench_timing import cpu_load, load_average, time_rounds  # noqa: E402
from entry_check import unchecked  # noqa: E402
from support.cache_root import use_cache_root  # noqa: E402 - the benchmark moves the cache root between phases

_TARGETS = {"warm create": 1.10, "large warm create": 1.15, "content check": 1.05, "AUTO_CPU miss": 1.5, "per call": 1.05}
# Times a create reads the model file, counted in bytes read over its size.
_READ_TARGETS = {("ORT_CPU", "miss"): 4, ("OPENVINO", "miss"): 7, ("OPENVINO", "hit"): 3}
_HUB_MODEL = ("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx")


def _minilm(workdir: Path):
    try:
        from huggingface_hub import hf_hub_download

        path = Path(hf_hub_download(repo_id=_HUB_MODEL[0], filename=_HUB_MODEL[1]))
    except Exception as error:  # no huggingface_hub, or the hub is unreachable
        print(f"all-MiniLM-L6-v2 skipped: {type(error).__name__}: {error}")
        return None
    rng = np.random.default_rng(0)
    feed = {
        "input_ids": rng.integers(0, 30000, (1, 32)).astype(np.int64),
        "attention_mask": np.ones((1, 32), np.int64),
        "token_type_ids": np.zeros((1, 32), np.int64),
    }
    return "all-MiniLM-L6-v2", path, feed


def _mlp(workdir: Path):
    path = workdir / "mlp.onnx"
    onnx.save(tiny_model(np.random.default_rng(0)), str(path))
    return "tiny MLP", path, {"x": np.random.default_rng(1).standard_normal((1, 16)).astype(np.float32)}


def _cnn(workdir: Path):
    path = workdir / "cnn.onnx"
    onnx.save(cnn_model(np.random.default_rng(0)), str(path))
    return "small CNN", path, {"x": np.random.default_rng(1).standard_normal((1, 3, 64, 64)).astype(np.float32)}


def _row(label, model, ours, raw, target=None, sides=("factory", "by hand")):
    verdict = "" if target is None else (f"  <= {target} ok" if ours[2] <= target else f"  <= {target} MISSED")
    unit, scale = ("ms", 1e3) if raw >= 1e-3 else ("us", 1e6)
    print(f"{label:<14} {model:<27} {sides[0]} {ours[0] * scale:9.2f} {unit}  {sides[1]} {raw * scale:9.2f} {unit}"
          f"  ratio {ours[2]:.3f}{verdict}")


def _time_warm_create(factory, path: Path, feed, calls: int, rounds: int) -> tuple[float, float, float]:
    """A create on a warm cache against the digest and an ``InferenceSession`` of ``path``."""
    from morvane.type import BackendType
    from morvane.utils.cache_keys import model_md5

    # The entry is stored once, every create below is a hit. One engine thread
    # on both sides: thread-pool start-up on a busy machine varies more than
    # the whole difference measured here.
    factory.create(model=path, backend_type=BackendType.ORT_CPU, input_example=feed, intra_op_num_threads=1)
    one_thread = ort.SessionOptions()
    one_thread.intra_op_num_threads = 1

    def warm():
        factory.create(model=path, backend_type=BackendType.ORT_CPU, input_example=feed, intra_op_num_threads=1)

    def raw_warm():
        model_md5(str(path))
        ort.InferenceSession(str(path), sess_options=one_thread, providers=["CPUExecutionProvider"])

    return time_rounds(warm, raw_warm, calls, rounds)


def bench_model(name, path, feed, workdir: Path, rounds: int, warm_only: bool = False) -> None:
    from morvane.backend import BackendFactory
    from morvane.optimizer import OptimizerFactory
    from morvane.type import BackendType

    factory = BackendFactory()
    workdir = workdir / name.replace(" ", "-")
    calls_create = 1 if path.stat().st_size > 10_000_000 else 5

    use_cache_root(workdir / "warm")
    ours = _time_warm_create(factory, path, feed, calls_create, rounds)
    _row("warm create", name, ours, ours[1], _TARGETS["warm create"])
    if warm_only:
        return

    # What the content check of the cache entries adds to a warm create.
    for backend_type, options in ((BackendType.ORT_CPU, {"intra_op_num_threads": 1}), (BackendType.OPENVINO, {"cpu_threads_num": 1})):

        def checked(backend_type=backend_type, options=options):
            factory.create(model=path, backend_type=backend_type, input_example=feed, **options)

        checked()
        ours = time_rounds(checked, unchecked(checked), calls_create, rounds)
        # Targeted on all-MiniLM-L6-v2: on the small CNN the check is a fraction of a millisecond.
        target = _TARGETS["content check"] if path.stat().st_size > 10_000_000 else None
        _row("content check", f"{name} {backend_type.name}", ours, ours[1], target)

    # Cold create: a fresh cache root per call.
    counter = iter(range(10**6))

    def cold():
        use_cache_root(workdir / f"cold-{next(counter)}")
        factory.create(model=path, backend_type=BackendType.ORT_CPU, input_example=feed)

    def raw_cold():
        optimizer = OptimizerFactory().create(backend_type=BackendType.ORT_CPU, model_type=None)
        optimized = optimizer(model=onnx.load(str(path)), input_example=feed)
        target = workdir / f"hand-{next(counter)}.onnx"
        onnx.save(optimized, str(target))
        ort.InferenceSession(str(target), providers=["CPUExecutionProvider"])

    ours = time_rounds(cold, raw_cold, 1, max(3, rounds // 3))
    _row("cold create", name, ours, ours[1])

    # AUTO_CPU against ORT_CPU, each on a fresh cache root per call.
    def cold_of(backend_type):
        def create():
            use_cache_root(workdir / f"cold-{next(counter)}")
            factory.create(model=path, backend_type=backend_type, input_example=feed)

        return create

    calls_miss = 1 if path.stat().st_size > 10_000_000 else 3
    ours = time_rounds(cold_of(BackendType.AUTO_CPU), cold_of(BackendType.ORT_CPU), calls_miss, max(5, rounds // 2))
    # The target holds where AUTO_CPU has only ORT_CPU to build.
    openvino_here = "OpenVINOExecutionProvider" in ort.get_available_providers()
    _row("AUTO_CPU miss", name, ours, ours[1], None if openvino_here else _TARGETS["AUTO_CPU miss"],
         sides=("AUTO_CPU", "ORT_CPU"))

    # Per call, on factory-built backends against their raw engines.
    use_cache_root(workdir / "calls")
    # One engine thread: the comparison is of the call path, not of thread scheduling.
    backend = factory.create(model=path, backend_type=BackendType.ORT_CPU, input_example=feed, intra_op_num_threads=1)
    session = backend._session  # the backend's own session, called by hand
    calls = 3 if path.stat().st_size > 10_000_000 else 50
    ours = time_rounds(lambda: backend(feed), lambda: session.run(None, feed), calls, rounds)
    _row("per call", f"{name} ORT_CPU", ours, ours[1], _TARGETS["per call"])

    backend = factory.create(model=path, backend_type=BackendType.OPENVINO, input_example=feed, cpu_threads_num=1)
    compiled = backend._compiled_model  # the backend's own compiled model, called by hand
    ours = time_rounds(lambda: backend(feed), lambda: compiled(feed).to_tuple(), calls, rounds)
    _row("per call", f"{name} OPENVINO", ours, ours[1], _TARGETS["per call"])


def _bytes_read() -> int:
    """Bytes this process has read through read calls so far (memory-mapped files aside)."""
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise RuntimeError("/proc/self/io has no rchar line")


def bench_reads(workdir: Path) -> None:
    """How many times a create reads the model, in bytes over the model's size, on a 64 MiB model."""
    from morvane.backend import BackendFactory
    from morvane.type import BackendType

    path = workdir / "reads" / "model.onnx"
    path.parent.mkdir()
    onnx.save(large_mlp_model(np.random.default_rng(0), megabytes=64), str(path))
    size = path.stat().st_size
    feed = {"x": np.random.default_rng(1).standard_normal((1, 1024)).astype(np.float32)}
    factory = BackendFactory()
    for backend_type in (BackendType.ORT_CPU, BackendType.OPENVINO):
        # Imports and first uses read files too: done before anything is counted.
        use_cache_root(workdir / "reads" / f"warm-up-{backend_type.name}")
        factory.create(model=path, backend_type=backend_type, input_example=feed)
        use_cache_root(workdir / "reads" / backend_type.name)
        for label in ("miss", "hit"):
            before = _bytes_read()
            factory.create(model=path, backend_type=backend_type, input_example=feed)
            times = (_bytes_read() - before) / size
            target = _READ_TARGETS.get((backend_type.name, label))
            verdict = "" if target is None else (f"  <= {target} ok" if times <= target else f"  <= {target} MISSED")
            print(f"{'model reads':<14} {'64 MiB MLP ' + backend_type.name + ' ' + label:<27} "
                  f"{times:5.2f} x the model{verdict}")


def bench_large(workdir: Path, rounds: int) -> None:
    """Warm create of large models whose weights are in a data file beside them, against the
    digest of the caller's files on a thread beside a session of the stored model."""
    import threading

    from morvane.backend import BackendFactory
    from morvane.type import BackendType
    from morvane.utils.cache_keys import model_md5
    from morvane.utils.cache_root import cache_root

    factory = BackendFactory()
    feed = {"x": np.random.default_rng(1).standard_normal((1, 1024)).astype(np.float32)}
    one_thread = ort.SessionOptions()
    one_thread.intra_op_num_threads = 1
    for megabytes in (128, 256):
        directory = workdir / f"large-{megabytes}"
        path = directory / "large.onnx"
        directory.mkdir()
        onnx.save_model(large_mlp_model(np.random.default_rng(0), megabytes=megabytes), str(path),
                        save_as_external_data=True, location="large.data")
        use_cache_root(directory / "cache")
        options = {"input_example": feed, "intra_op_num_threads": 1}
        factory.create(model=path, backend_type=BackendType.ORT_CPU, **options)
        (stored,) = cache_root().glob("ORT_CPU-*/model.onnx")

        def warm():
            factory.create(model=path, backend_type=BackendType.ORT_CPU, **options)

        def by_hand():
            digest = threading.Thread(target=model_md5, args=(str(path),))
            digest.start()
            ort.InferenceSession(str(stored), sess_options=one_thread, providers=["CPUExecutionProvider"])
            digest.join()

        ours = time_rounds(warm, by_hand, 1, rounds)
        _row("large warm create", f"{megabytes} MiB MLP, external data", ours, ours[1], _TARGETS["large warm create"])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--no-hub", action="store_true", help="skip all-MiniLM-L6-v2")
    parser.add_argument("--load", type=int, default=0, help="CPU-burning processes to run meanwhile")
    parser.add_argument("--warm-only", action="store_true", help="measure warm create alone")
    args = parser.parse_args(argv)
    with cpu_load(args.load):
        with tempfile.TemporaryDirectory(prefix="morvane-bench-factory-") as tmp:
            workdir = Path(tmp)
            bench_model(*_mlp(workdir), workdir, args.rounds, warm_only=True)
            models = [_cnn(workdir)]
            if not args.no_hub:
                models.append(_minilm(workdir))
            for model in filter(None, models):
                bench_model(*model, workdir, args.rounds, warm_only=args.warm_only)
            if not args.warm_only:
                bench_large(workdir, args.rounds)
                bench_reads(workdir)
        # What else ran meanwhile: the ratios of a loaded machine differ.
        print(load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
