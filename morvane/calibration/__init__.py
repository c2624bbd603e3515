"""INT8 calibration: tables and the calibration driver."""

from morvane.calibration.scale_ledgers import CalibrationTableTensorrt
from morvane.utils.first_use import dir_with_first_use, names_on_first_use

__all__ = ["CalibrationTableTensorrt", "calibrate"]

# The driver loads ONNX Runtime's quantization tools: only on first use, so
# that the backends that read calibration tables stay cheap to import.
_ON_FIRST_USE = {"calibrate": "morvane.calibration.range_gathering"}
__getattr__ = names_on_first_use(__name__, _ON_FIRST_USE)
__dir__ = dir_with_first_use(__name__, _ON_FIRST_USE)
