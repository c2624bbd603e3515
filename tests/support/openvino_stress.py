"""Processes against one OpenVINO cache directory: builders killed at random
moments, several processes building one entry at once, and fresh processes
whose threads all make their first use of OpenVINO at once.

The tests in test_openvino_processes.py run them on a tiny model; run this file
to print the figures:

    python tests/support/openvino_stress.py [--kills N] [--rounds N] [--fresh N]
"""

import argparse
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import onnx

TESTS_DIR = Path(__file__).resolve().parents[1]  # run as a script, the support package is found from here
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

import openvino as ov  # noqa: E402

from support.model_zoo import mlp_model  # noqa: E402
from support.threads import run_in_threads  # noqa: E402
from morvane.backend.openvino import OpenvinoBackend  # noqa: E402

# What a successful build leaves in the cache directory.
ENTRY_FILES = [".openvino.lock", "model.bin", "model.xml", "openvino.record"]

# Exit codes of a worker.
_OK, _WRONG_OUTPUT = 0, 3


def feed() -> dict:
    rng = np.random.default_rng(11)
    return {"x": rng.standard_normal((2, 16)).astype(np.float32), "s": rng.standard_normal((1, 8)).astype(np.float32)}


def expected_outputs(model: onnx.ModelProto) -> list:
    import onnxruntime as ort

    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, feed())


def write_models(directory: Path, count: int) -> list[tuple[Path, list]]:
    """``count`` model files that differ in their weights, each with its expected outputs."""
    models = []
    for index in range(count):
        model = mlp_model()
        weights = onnx.numpy_helper.to_array(model.graph.initializer[0])
        model.graph.initializer[0].CopyFrom(onnx.numpy_helper.from_array(weights + index, "W"))
        path = directory / f"model_{index}.onnx"
        onnx.save(model, str(path))
        models.append((path, expected_outputs(model)))
    return models


def _construct_and_check(cache_dir, model_path, expected, started, go, conversions):
    """Worker: waits for ``go`` (if any), builds or loads the entry, checks the outputs."""
    real_convert = ov.convert_model

    def counting_convert(*args, **kwargs):
        with conversions.get_lock():
            conversions.value += 1
        return real_convert(*args, **kwargs)

    ov.convert_model = counting_convert
    warnings.simplefilter("ignore", RuntimeWarning)
    if go is not None:
        go.wait()
    if started is not None:
        started.set()
    backend = OpenvinoBackend(model_path, cache_dir, cpu_threads_num=1)
    for got, want in zip(backend(feed()), expected):
        if not np.allclose(got, want, rtol=1e-5, atol=1e-5):
            os._exit(_WRONG_OUTPUT)


def _start_worker(context, cache_dir, model_path, expected, conversions, started=None, go=None):
    """A started process running ``_construct_and_check``."""
    worker = context.Process(
        target=_construct_and_check, args=(cache_dir, model_path, expected, started, go, conversions)
    )
    worker.start()
    return worker


def _context():
    context = multiprocessing.get_context("forkserver")
    # Children fork from a server that has imported OpenVINO but run nothing:
    # no engine threads to inherit, and no import per child. (The server does
    # not see this directory on its path: preload installed modules only.)
    context.set_forkserver_preload(["morvane.backend.openvino", "openvino.tools.ovc", "onnxruntime"])
    return context


@dataclass
class KillFigures:
    kills: int = 0
    killed_mid_construction: int = 0
    finished_before_kill: int = 0
    left_scratch: int = 0
    wrong_outputs: int = 0
    final_ok: int = 0
    final_listings: list = field(default_factory=list)
    build_seconds: float = 0.0


def kill_builders(work_dir: Path, kills: int = 24, sequences: int = 3, seed: int = 0) -> KillFigures:
    """SIGKILLs builders at random moments, then builds normally.

    ``sequences`` cache directories, each with its own series of builders
    (``kills`` in all), run side by side. Two models alternate, so every
    builder finds an entry of the other model, or a dead builder's remains,
    and must rebuild; the final build is of a third model, so it is a build
    too (a hit leaves a dead builder's remains to the next build).
    """
    context = _context()
    models = write_models(work_dir, 3)
    figures = KillFigures()
    conversions = context.Value("i", 0)
    lock = threading.Lock()

    # One unhindered construction into another directory sets the window.
    started = context.Event()
    probe = _start_worker(context, work_dir / "probe", *models[0], conversions, started=started)
    started.wait(60)
    start = time.perf_counter()
    probe.join()
    figures.build_seconds = window = time.perf_counter() - start

    def sequence(number: int, count: int) -> None:
        rng = random.Random(seed + number)
        cache_dir = work_dir / f"cache-{number}"
        for index in range(count):
            path, expected = models[index % 2]
            started = context.Event()
            worker = _start_worker(context, cache_dir, path, expected, conversions, started=started)
            started.wait(60)
            # Within the first three quarters of an unhindered build, so that
            # most kills land inside the construction even when the probe ran slow.
            time.sleep(rng.uniform(0, 0.75 * window))
            try:
                os.kill(worker.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            worker.join()
            names = os.listdir(cache_dir) if cache_dir.exists() else []
            with lock:
                figures.kills += 1
                if worker.exitcode == -signal.SIGKILL:
                    figures.killed_mid_construction += 1
                else:
                    figures.finished_before_kill += 1
                    figures.wrong_outputs += worker.exitcode == _WRONG_OUTPUT
                figures.left_scratch += any(name.startswith(".openvino.build-") for name in names)

        path, expected = models[2]
        final = _start_worker(context, cache_dir, path, expected, conversions)
        final.join()
        with lock:
            figures.final_ok += final.exitcode == _OK
            figures.final_listings.append(sorted(os.listdir(cache_dir)))

    counts = [kills // sequences + (i < kills % sequences) for i in range(sequences)]
    run_in_threads(sequence, list(enumerate(counts)), timeout=900)
    return figures


@dataclass
class RaceFigures:
    rounds: int = 0
    constructions: int = 0
    failures: int = 0
    wrong_outputs: int = 0
    conversions: int = 0
    listings_ok: int = 0


def race_builders(work_dir: Path, rounds: int = 10, processes: int = 4) -> RaceFigures:
    """``processes`` processes construct one backend on one fresh cache directory at once."""
    context = _context()
    (path, expected), = write_models(work_dir, 1)
    figures = RaceFigures()
    conversions = context.Value("i", 0)
    for index in range(rounds):
        cache_dir = work_dir / f"cache-{index}"
        go = context.Event()
        workers = [_start_worker(context, cache_dir, path, expected, conversions, go=go) for _ in range(processes)]
        time.sleep(0.05)
        go.set()
        for worker in workers:
            worker.join()
            figures.constructions += 1
            if worker.exitcode == _WRONG_OUTPUT:
                figures.wrong_outputs += 1
            elif worker.exitcode != _OK:
                figures.failures += 1
        figures.rounds += 1
        if sorted(os.listdir(cache_dir)) == ENTRY_FILES:
            figures.listings_ok += 1
    figures.conversions = conversions.value
    return figures


# A fresh process: its threads start together, then each makes the dtype
# conversion the backend makes when it prepares its requests, constructs a
# backend from the cache entry and checks its outputs.
_FIRST_USE_CHILD = """
import sys
sys.path.insert(0, sys.argv[4])
import numpy as np
from morvane.backend.openvino import OpenvinoBackend
import openvino as ov
from support.threads import run_in_threads

model_path, cache_dir, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
feed = {"x": np.ones((2, 16), np.float32), "s": np.ones((1, 8), np.float32)}

def first_use():
    ov.Type.f32.to_dtype()
    backend = OpenvinoBackend(model_path, cache_dir, cpu_threads_num=1)
    return [np.asarray(value).tolist() for value in backend(feed)]

results = run_in_threads(first_use, [()] * threads)
sys.exit(0 if all(r == results[0] for r in results) else 3)
"""


@dataclass
class FirstUseFigures:
    processes: int = 0
    hung: int = 0
    failed: int = 0
    seconds: float = 0.0
    errors: list = field(default_factory=list)


def first_use_in_fresh_processes(
    work_dir: Path, processes: int = 32, threads: int = 8, parallel: int = 8, timeout: float = 30.0
) -> FirstUseFigures:
    """``processes`` fresh interpreters, ``parallel`` at a time, each with ``threads``
    threads making their first use of OpenVINO together; a process still running
    after ``timeout`` seconds counts as hung and is killed."""
    (path, _), = write_models(work_dir, 1)
    cache_dir = work_dir / "cache"
    OpenvinoBackend(path, cache_dir)  # the entry the children load
    figures = FirstUseFigures(processes=processes)
    lock = threading.Lock()

    def one(_: int) -> None:
        command = [sys.executable, "-c", _FIRST_USE_CHILD, str(path), str(cache_dir), str(threads), str(TESTS_DIR)]
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            with lock:
                figures.hung += 1
            return
        if done.returncode != 0:
            with lock:
                figures.failed += 1
                figures.errors.append(done.stderr[-2000:])

    start = time.perf_counter()
    with ThreadPoolExecutor(parallel) as pool:
        list(pool.map(one, range(processes)))
    figures.seconds = time.perf_counter() - start
    return figures


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=24)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--fresh", type=int, default=32, help="fresh processes of the first-use test")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="morvane-ov-stress-") as tmp:
        for name in ("kill", "race", "fresh"):
            (Path(tmp) / name).mkdir()
        kill = kill_builders(Path(tmp) / "kill", args.kills)
        print(f"kill test: {kill}")
        race = race_builders(Path(tmp) / "race", args.rounds)
        print(f"race test: {race}")
        fresh = first_use_in_fresh_processes(Path(tmp) / "fresh", args.fresh)
        print(f"first-use test: {fresh}")
    ok = (
        kill.final_ok == len(kill.final_listings)
        and all(listing == ENTRY_FILES for listing in kill.final_listings)
        and kill.wrong_outputs == 0
        and race.failures == 0 and race.wrong_outputs == 0 and race.conversions == race.rounds
        and fresh.hung == 0 and fresh.failed == 0
    )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
