#pragma once

#include <cstdint>

namespace morvane {

// TensorRT's version as its library `libnvinfer` reports it
// (getInferLibVersion), without TensorRT's Python module. A library the
// process has loaded already is preferred. Throws std::runtime_error when no
// libnvinfer can be loaded or it lacks the entry point.
std::int32_t tensorrt_library_version();

}  // namespace morvane
