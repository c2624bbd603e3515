// FlatBuffers calibration format: see calib_flatbuffers.hpp.
