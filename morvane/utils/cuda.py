"""Byte copies between host and CUDA device memory.

The CUDA runtime is loaded on the first non-empty copy, so importing this
module works on hosts without CUDA.
"""

from morvane import _core

__all__ = ["cuda_memcpy"]


def cuda_memcpy(dst: int, src: int, count: int) -> None:
    """Copies ``count`` bytes from address ``src`` to address ``dst``.

    Either address may lie in host memory or in CUDA device memory; the copy
    is synchronous, a device-to-device one too, so the bytes are in place
    when the call returns. A CUDA runtime that the process has loaded already
    (torch's, ONNX Runtime's) is the one used. A count of 0 copies nothing and
    needs no CUDA runtime.

    Parameters
    ----------
    dst : int
        Destination address.
    src : int
        Source address.
    count : int
        Number of bytes to copy.

    Raises
    ------
    RuntimeError
        When no CUDA runtime or device is available, or the copy fails.
    """
    _core.cuda_memcpy(dst=dst, src=src, count=count)
