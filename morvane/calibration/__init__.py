"""INT8 calibration: tables and the calibration driver."""
