"""Helpers the test suites share; tests import them from here only.

- ``model_zoo``: small ONNX models and model parts, external data in every place.
- ``engine_doubles``: the recording optimizer factory and backend, the engine
  modules imported against the TensorRT stand-in, a file swapper.
- ``fakes``: the fake CUDA device (the ``fake_cuda`` fixture) and a fake
  ONNX Runtime session.
- ``stand_ins``: the stand-in ``tensorrt`` package (``STAND_INS`` on the path);
  ``tensorrt_stand_in``: the ``trt`` and ``mod`` fixtures and their helpers.
- ``native_stubs``: stub CUDA and TensorRT libraries for fresh processes.
- ``odd_paths``, ``files``: paths that name no model file, path-likes, listings.
- ``threads``: the one harness for code run on several threads at once.
- ``deadline``: a call run in a child process that is killed if it hangs.
- ``cache_root``: the one function that points the engine caches at a directory.
- ``openvino_stress``: processes on one OpenVINO cache (a script as well).
"""

from pathlib import Path

SUPPORT_DIR = Path(__file__).resolve().parent
TESTS_DIR = SUPPORT_DIR.parent
REPO_ROOT = TESTS_DIR.parent
# Put on ``sys.path`` (or ``PYTHONPATH``), this folder makes the stand-in importable as ``tensorrt``.
STAND_INS = str(SUPPORT_DIR / "stand_ins")
