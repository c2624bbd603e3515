#include <nanobind/stl/string.h>

#include <string>

#include "bindings.hpp"
#include "morvane/external_data_scan.hpp"
#include "morvane/md5.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_md5(nb::module_& m) {
  nb::class_<ExternalDataScan>(
      m, "ExternalDataScan",
      "Walk of a binary onnx model file, made by Md5.update_model_file: whether a tensor of it may keep its "
      "data in an external file.")
      .def_prop_ro("found", &ExternalDataScan::found,
                   "Whether a tensor with data_location EXTERNAL was met; parse the model to know for sure.")
      .def_prop_ro(
          "error",
          [](const ExternalDataScan& self) -> nb::object {
            if (self.error().empty()) return nb::none();
            return nb::str(self.error().c_str());
          },
          "Why the bytes are no protobuf encoding of a model, or None.");
  nb::class_<Md5Digest>(m, "Md5", "An MD5 computation fed with bytes and files.")
      .def(nb::init<>())
      .def(
          "update",
          [](Md5Digest& self, nb::bytes data) {
            if (data.size() < (std::size_t{1} << 16)) return self.update(data.c_str(), data.size());
            nb::gil_scoped_release release;
            self.update(data.c_str(), data.size());
          },
          nb::arg("data"), "Feeds bytes.")
      .def(
          "update_file",
          [](Md5Digest& self, nb::handle path) {
            const std::string file = fs_path(path);
            nb::gil_scoped_release release;
            self.update_file(file);
          },
          nb::arg("path"), "Feeds every byte of the file.")
      .def(
          "update_model_file",
          [](Md5Digest& self, nb::handle path) {
            const std::string file = fs_path(path);
            ExternalDataScan scan;
            {
              nb::gil_scoped_release release;
              self.update_file(file, &scan);
            }
            return scan;
          },
          nb::arg("path"),
          "Feeds every byte of the file and walks them as a binary onnx model; returns the walk.")
      .def("hexdigest", &Md5Digest::hexdigest, "Digest of what was fed so far, as lowercase hex.");
  m.attr("MD5_READ_SIZE") = kMd5ReadSize;
}

}  // namespace morvane::python
