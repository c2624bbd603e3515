"""TensorRT platform information.

Importing this module needs TensorRT: without it the import fails with
``ImportError``, which callers use to tell whether TensorRT is there.
"""

import functools
from dataclasses import dataclass

import tensorrt as trt

__all__ = ["PlatformInfo", "get_platform_info"]


@dataclass(frozen=True)
class PlatformInfo:
    """What the TensorRT platform of this process offers."""

    version: str
    has_fast_fp16: bool


@functools.lru_cache(maxsize=None)
def get_platform_info() -> PlatformInfo:
    """TensorRT's version and whether the GPU has fast FP16 arithmetic.

    The platform is queried once (creating a builder initialises CUDA); later
    calls return the same record.
    """
    builder = trt.Builder(trt.Logger(trt.Logger.WARNING))
    return PlatformInfo(
        version=str(trt.__version__),
        has_fast_fp16=bool(builder.platform_has_fast_fp16),
    )
