"""OpenVINO availability."""

import importlib.util

__all__ = ["is_openvino_available"]


def is_openvino_available() -> bool:
    """True when the ``openvino`` package can be imported (it is not imported here)."""
    try:
        return importlib.util.find_spec("openvino") is not None
    except (ImportError, ValueError):
        # ValueError: a module registered in sys.modules without a spec.
        return False
