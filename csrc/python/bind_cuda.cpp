#include <cstdint>

#include "bindings.hpp"
#include "morvane/cuda_copy.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_cuda(nb::module_& m) {
  m.def(
      "cuda_memcpy",
      [](std::uintptr_t dst, std::uintptr_t src, std::size_t count) {
        nb::gil_scoped_release release;
        cuda_memcpy(dst, src, count);
      },
      nb::arg("dst"), nb::arg("src"), nb::arg("count"),
      "Synchronous copy of count bytes between host or CUDA device addresses.");
}

}  // namespace morvane::python
