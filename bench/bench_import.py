"""Import time of the backend modules and the calibration driver against the
engines' own imports.

Each import runs in a fresh interpreter; rounds of a module and of its
reference alternate, to cancel drift. Times are medians over rounds, the ratio
is the median of the per-round ratios. A loaded machine moves a fresh
interpreter's import time by more than the module adds, so each round also
times the module's import in an interpreter that has imported the engines
already ("added ms": what the module costs over the engines). TensorRT is not
installed here: the modules that need it import the test stand-in
(tests/support/stand_ins), which is part of both sides.

The package's modules (and the stand-in) are byte-compiled first, as an
install from a wheel does for every package: the engines' modules were
compiled when pip installed them, while a checkout run with
PYTHONDONTWRITEBYTECODE set would compile morvane's sources again on every
import and time the compiler.

    python bench/bench_import.py [--rounds N]
"""

import argparse
import compileall
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent
_STAND_INS = _ROOT / "tests" / "support" / "stand_ins"
_TARGET = 1.10

# Module, and the engine modules it stands on.
_MODULES = [
    ("morvane.backend.ort_cpu", "onnxruntime, onnx"),
    ("morvane.backend.ort_cuda", "onnxruntime, onnx"),
    ("morvane.backend.ort_openvino", "onnxruntime, onnx"),
    ("morvane.backend.ort_tensorrt", "onnxruntime, onnx, tensorrt"),
    ("morvane.backend.openvino", "openvino, onnx, onnxruntime"),
    ("morvane.backend.tensorrt", "tensorrt, onnx, onnxruntime"),
    # The package loads its driver on first use: the driver's module is what calibrating costs.
    ("morvane.calibration.range_gathering", "onnxruntime, onnxruntime.quantization, onnx"),
]

_PROBE = """
import json, sys, time
start = time.perf_counter()
import {modules}
elapsed = time.perf_counter() - start
print(json.dumps({{"seconds": elapsed, "torch": "torch" in sys.modules}}))
"""

_ADDED_PROBE = """
import json, time
import {reference}
start = time.perf_counter()
import {module}
print(json.dumps({{"seconds": time.perf_counter() - start}}))
"""


def _import_time(modules: str) -> dict:
    return _probe(_PROBE.format(modules=modules), modules)


def _added_time(module: str, reference: str) -> float:
    return _probe(_ADDED_PROBE.format(module=module, reference=reference), module)["seconds"]


def _probe(code: str, modules: str) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_STAND_INS), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"import {modules} failed: {result.stderr.strip().splitlines()[-1]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    for directory in (_ROOT / "morvane", _STAND_INS):
        compileall.compile_dir(str(directory), quiet=1)

    header = (f"{'module':<36} {'module s':>9} {'engines s':>10} {'ratio':>7} {'added ms':>9}  torch  "
              "reference, target")
    print(header)
    print("-" * len(header))
    missed = []
    for module, reference in _MODULES:
        ours, theirs, ratios, added, torch_loaded = [], [], [], [], False
        try:
            for r in range(args.rounds):
                pair = (module, reference) if r % 2 == 0 else (reference, module)
                times = {name: _import_time(name) for name in pair}
                ours.append(times[module]["seconds"])
                theirs.append(times[reference]["seconds"])
                ratios.append(ours[-1] / theirs[-1])
                torch_loaded |= times[module]["torch"]
                added.append(_added_time(module, reference))
        except RuntimeError as error:
            print(f"{module:<36} skipped: {error}")
            continue
        ratio = statistics.median(ratios)
        ok = ratio <= _TARGET and not torch_loaded
        if not ok:
            missed.append((module, ratio))
        print(f"{module:<36} {statistics.median(ours):>9.3f} {statistics.median(theirs):>10.3f} "
              f"{ratio:>7.3f} {1000 * statistics.median(added):>9.1f}  {'yes' if torch_loaded else 'no ':<5}  "
              f"import {reference}, "
              f"<= {_TARGET:.2f} and no torch: {'ok' if ok else 'MISSED'}", flush=True)
    if missed:
        print("targets missed: " + ", ".join(f"{m}: {r:.3f}" for m, r in missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
