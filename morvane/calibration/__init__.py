"""INT8 calibration: tables and the calibration driver."""

from morvane.calibration.scale_ledgers import CalibrationTableTensorrt

__all__ = ["CalibrationTableTensorrt", "calibrate"]


def __getattr__(name):
    # The driver loads ONNX Runtime's quantization tools: only on first use, so
    # that the backends that read calibration tables stay cheap to import.
    if name == "calibrate":
        from morvane.calibration.range_gathering import calibrate

        globals()[name] = calibrate
        return calibrate
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
