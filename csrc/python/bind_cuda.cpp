/*
 * Makes the CUDA copy and the two device and TensorRT queries callable from Python, each running
 * without the GIL so that other Python threads can go on meanwhile.
 */
#include <cstdint>

#include <nanobind/stl/pair.h>

#include "bindings.hpp"
#include "morvane/cuda_copy.hpp"
#include "morvane/tensorrt_library.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_cuda(nb::module_& m) {
  m.def(
      "cuda_memcpy",
      [](std::uintptr_t dst, std::uintptr_t src, std::size_t count) {
        // Both addresses are plain integers that hold no reference, so the caller must keep the
        // buffers alive until the call returns.
        nb::gil_scoped_release release;
        cuda_memcpy(dst, src, count);
      },
      nb::arg("dst"), nb::arg("src"), nb::arg("count"),
      "Synchronous copy of count bytes between host or CUDA device addresses.");
  m.def(
      "cuda_compute_capability",
      [] {
        nb::gil_scoped_release release;
        return cuda_compute_capability();
      },
      "Compute capability (major, minor) of the current CUDA device.");
  m.def(
      "tensorrt_library_version",
      [] {
        nb::gil_scoped_release release;
        return tensorrt_library_version();
      },
      "TensorRT's version number as libnvinfer's getInferLibVersion gives it.");
}

}  // namespace morvane::python
