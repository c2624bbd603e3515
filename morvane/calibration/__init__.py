"""INT8 calibration: tables and the calibration driver."""

from morvane.calibration.scale_ledgers import CalibrationTableTensorrt
from morvane.calibration.range_gathering import calibrate

__all__ = ["CalibrationTableTensorrt", "calibrate"]
