// TensorRT text calibration format: see calib_text.hpp.
