"""Helpers the test suites share: models, engine doubles, fakes of CUDA and of
ONNX Runtime sessions, the TensorRT stand-in, native library stubs, odd paths,
a thread harness and the cache root every test runs under."""

from pathlib import Path

SUPPORT_DIR = Path(__file__).resolve().parent
TESTS_DIR = SUPPORT_DIR.parent
REPO_ROOT = TESTS_DIR.parent
# Put on ``sys.path`` (or ``PYTHONPATH``), this folder makes the stand-in importable as ``tensorrt``.
STAND_INS = str(SUPPORT_DIR / "stand_ins")
