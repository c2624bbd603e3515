"""TensorRT platform information.

TensorRT's Python module is used when it is installed. ONNX Runtime's TensorRT
provider needs only TensorRT's libraries, so without the module the facts come
from the libraries: the version from ``libnvinfer``, fast FP16 from the CUDA
device's compute capability. Without either the import fails with
``ImportError``, which callers use to tell whether TensorRT is there.
"""

import functools
from dataclasses import dataclass

from morvane import _core

__all__ = ["PlatformInfo", "get_platform_info"]

try:
    import tensorrt as trt
except ImportError as module_error:
    trt = None
    try:
        _LIBRARY_VERSION = _core.tensorrt_library_version()
    except RuntimeError as library_error:
        # The import error of the module, of its kind and name, telling of the library too.
        raise type(module_error)(
            f"TensorRT is not available: neither its Python module can be imported ({module_error}) nor its "
            f"library loaded ({library_error})",
            name=module_error.name,
        ) from library_error


@dataclass(frozen=True)
class PlatformInfo:
    """What the TensorRT platform of this process offers.

    ``has_fp16_flag`` is False from TensorRT 11 on, whose builder has no FP16
    flag: the network's own tensor types set the precision.
    """

    version: str
    has_fast_fp16: bool
    has_fp16_flag: bool = True


# Compute capabilities below 7.0 with fast FP16 (6.1, the consumer Pascal
# parts, has slow FP16); every capability from 7.0 on has it.
_FAST_FP16_BEFORE_7 = frozenset({(5, 3), (6, 0), (6, 2)})


def _has_fast_fp16(compute_capability: tuple[int, int]) -> bool:
    """Whether TensorRT counts a GPU of this compute capability as fast at FP16."""
    compute_capability = tuple(compute_capability)
    return compute_capability >= (7, 0) or compute_capability in _FAST_FP16_BEFORE_7


def _library_version_text(number: int) -> str:
    """"major.minor.patch" of a ``getInferLibVersion`` number.

    From 10.0 on the number is major * 10000 + minor * 100 + patch; before,
    major * 1000 + minor * 100 + patch.
    """
    if number >= 100000:
        major, rest = divmod(number, 10000)
    else:
        major, rest = divmod(number, 1000)
    minor, patch = divmod(rest, 100)
    return f"{major}.{minor}.{patch}"


@functools.lru_cache(maxsize=None)
def get_platform_info() -> PlatformInfo:
    """TensorRT's version and whether FP16 can be asked of its builder on a GPU fast at it.

    The platform is queried once (creating a builder initialises CUDA); later
    calls return the same record. From 11.x on, TensorRT has neither the query
    nor an FP16 builder flag (a model runs in the precision of its own
    tensors), so ``has_fast_fp16`` and ``has_fp16_flag`` are False there. Without the Python module
    the version is the library's "major.minor.patch", and a GPU whose compute
    capability cannot be read counts as without fast FP16.
    """
    if trt is None:
        return _library_platform_info()
    if not hasattr(trt.Builder, "platform_has_fast_fp16"):
        return PlatformInfo(version=str(trt.__version__), has_fast_fp16=False, has_fp16_flag=False)
    builder = trt.Builder(trt.Logger(trt.Logger.WARNING))
    return PlatformInfo(
        version=str(trt.__version__),
        has_fast_fp16=bool(builder.platform_has_fast_fp16),
    )


def _library_platform_info() -> PlatformInfo:
    version = _library_version_text(_LIBRARY_VERSION)
    if int(version.split(".")[0]) >= 11:
        return PlatformInfo(version=version, has_fast_fp16=False, has_fp16_flag=False)
    try:
        compute_capability = _core.cuda_compute_capability()
    except RuntimeError:
        return PlatformInfo(version=version, has_fast_fp16=False)
    return PlatformInfo(version=version, has_fast_fp16=_has_fast_fp16(compute_capability))
