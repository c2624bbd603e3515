/*
 * Looks up getInferLibVersion in the TensorRT library at run time and calls it, so that a missing
 * library becomes an exception.
 */
#include "morvane/tensorrt_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "morvane/shared_library.hpp"

namespace morvane {
namespace {

using GetInferLibVersionFn = std::int32_t (*)();

GetInferLibVersionFn load_entry_point(std::string& error) {
  void* handle = open_shared_library({"libnvinfer.so.11", "libnvinfer.so.10", "libnvinfer.so.8"}, "libnvinfer.so",
                                     error);
  if (!handle) {
    error = "TensorRT library (libnvinfer) could not be loaded: " + error;
    return nullptr;
  }
  auto fn = reinterpret_cast<GetInferLibVersionFn>(::dlsym(handle, "getInferLibVersion"));
  if (!fn) error = "TensorRT library (libnvinfer) lacks getInferLibVersion";
  return fn;
}

}  // namespace

std::int32_t tensorrt_library_version() {
  // The statics initialise once and in this order: error must exist before load_entry_point writes
  // to it. A failed lookup is kept too, so later calls throw the same text without retrying.
  static std::string error;
  static const GetInferLibVersionFn fn = load_entry_point(error);
  if (!fn) throw std::runtime_error(error);
  return fn();
}

}  // namespace morvane
