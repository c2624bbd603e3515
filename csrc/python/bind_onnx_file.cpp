/*
 * Offers onnx_file_problem to Python, copying the already encoded path into a string before the
 * GIL is released; unlike fs_path, it takes bytes and neither str nor PathLike objects.
 */
#include <nanobind/stl/string.h>

#include <string>

#include "bindings.hpp"
#include "morvane/onnx_file.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_onnx_file(nb::module_& m) {
  m.def(
      "onnx_file_problem",
      [](nb::bytes path) {
        const std::string file(path.c_str(), path.size());
        nb::gil_scoped_release release;
        return onnx_file_problem(file);
      },
      nb::arg("path"),
      "Why the file (path as the file system's bytes) cannot be a binary ONNX model, judged "
      "from its top-level fields; empty when it can be.");
}

}  // namespace morvane::python
