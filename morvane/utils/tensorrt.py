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
    """TensorRT's version and whether FP16 can be asked of its builder on a GPU fast at it.

    The platform is queried once (creating a builder initialises CUDA); later
    calls return the same record. From 11.x on, TensorRT has neither the query
    nor an FP16 builder flag (a model runs in the precision of its own
    tensors), so ``has_fast_fp16`` is False there.
    """
    if not hasattr(trt.Builder, "platform_has_fast_fp16"):
        return PlatformInfo(version=str(trt.__version__), has_fast_fp16=False)
    builder = trt.Builder(trt.Logger(trt.Logger.WARNING))
    return PlatformInfo(
        version=str(trt.__version__),
        has_fast_fp16=bool(builder.platform_has_fast_fp16),
    )
