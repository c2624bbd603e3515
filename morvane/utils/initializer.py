import os


def init():
    """Sets ONNX Runtime's default logger severity from MV_BACKEND_LOGGER_SEVERITY."""
    try:
        import onnxruntime

        default_backend_logger_severity = 3
        level = os.getenv("MV_BACKEND_LOGGER_SEVERITY", default_backend_logger_severity)
        try:
            level = int(level)
        except Exception:
            level = default_backend_logger_severity
        onnxruntime.set_default_logger_severity(level)
    except Exception:
        pass
