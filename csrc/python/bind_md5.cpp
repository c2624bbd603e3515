/*
 * Exposes the incremental MD5 object and the result of its model-file walk to Python. A caller
 * creates an Md5, feeds it bytes or files in the order they should be hashed, and reads hexdigest.
 * Feeding a model file also returns a ModelFileWalk, whose read-only properties tell what was seen
 * in the same bytes. Paths are converted while the GIL is held, and the file reading runs without
 * it.
 */
#include <nanobind/stl/string.h>

#include <string>

#include "bindings.hpp"
#include "morvane/md5.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_md5(nb::module_& m) {
  nb::class_<ModelFileWalk>(
      m, "ModelFileWalk",
      "What Md5.update_model_file found in a model file: whether a tensor of it may keep its data in an "
      "external file, and why it cannot be a binary ONNX model.")
      .def_prop_ro(
          "found", [](const ModelFileWalk& self) { return self.scan.found(); },
          "Whether a tensor with data_location EXTERNAL was met; parse the model to know for sure.")
      .def_prop_ro(
          "error",
          [](const ModelFileWalk& self) -> nb::object {
            // An empty error string in the scan means no error and becomes None, whereas problem
            // below stays an empty string in that case.
            if (self.scan.error().empty()) return nb::none();
            return nb::str(self.scan.error().c_str());
          },
          "Why the bytes are no protobuf encoding of a model, or None.")
      .def_prop_ro(
          "problem", [](const ModelFileWalk& self) { return self.problem; },
          "Why the file cannot be a binary ONNX model, as onnx_file_problem says; empty when it can be.")
      .def_prop_ro(
          "size", [](const ModelFileWalk& self) { return self.size; }, "Bytes read.");
  nb::class_<Md5Digest>(m, "Md5", "An MD5 computation fed with bytes and files.")
      .def(nb::init<>())
      .def(
          "update",
          [](Md5Digest& self, nb::bytes data) {
            // Inputs under 65536 bytes are fed with the GIL held, larger ones without it.
            if (data.size() < (std::size_t{1} << 16)) return self.update(data.c_str(), data.size());
            nb::gil_scoped_release release;
            self.update(data.c_str(), data.size());
          },
          nb::arg("data"), "Feeds bytes.")
      .def(
          "update_file",
          [](Md5Digest& self, nb::handle path) {
            // fs_path needs the GIL, so it has to come before the release.
            const std::string file = fs_path(path);
            nb::gil_scoped_release release;
            return self.update_file(file);
          },
          nb::arg("path"),
          "Feeds every byte of the file and returns how many there were; NotRegularFileError, without waiting, "
          "for a path that names no regular file.")
      .def(
          "update_model_file",
          [](Md5Digest& self, nb::handle path) {
            const std::string file = fs_path(path);
            nb::gil_scoped_release release;
            // The walk is returned as a C++ value; it becomes a Python object only after the
            // release object is destroyed and the GIL is held again.
            return self.update_model_file(file);
          },
          nb::arg("path"),
          "Feeds every byte of the file and walks them as a binary onnx model, in one read; returns the "
          "walk. NotRegularFileError, without waiting, for a path that names no regular file.")
      .def("hexdigest", &Md5Digest::hexdigest, "Digest of what was fed so far, as lowercase hex.");
  // Lets Python code use the same read size constant as the C++ side.
  m.attr("MD5_READ_SIZE") = kMd5ReadSize;
}

}  // namespace morvane::python
