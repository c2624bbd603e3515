#include <nanobind/stl/string.h>

#include <string>

#include "bindings.hpp"
#include "morvane/md5.hpp"

namespace nb = nanobind;

namespace morvane::python {
namespace {

// A str, bytes or os.PathLike as the file system's bytes (undecodable names too).
std::string fs_path(nb::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
  nb::bytes bytes = nb::steal<nb::bytes>(encoded);
  return std::string(bytes.c_str(), bytes.size());
}

}  // namespace

void bind_md5(nb::module_& m) {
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
          [](Md5Digest& self, nb::handle path, nb::bytes pattern) {
            const std::string file = fs_path(path);
            const std::string pattern_copy(pattern.c_str(), pattern.size());
            nb::gil_scoped_release release;
            return self.update_file(file, pattern_copy);
          },
          nb::arg("path"), nb::arg("pattern") = nb::bytes(""),
          "Feeds every byte of the file; returns whether pattern (when not empty) occurs in them.")
      .def("hexdigest", &Md5Digest::hexdigest, "Digest of what was fed so far, as lowercase hex.");
  m.attr("MD5_READ_SIZE") = kMd5ReadSize;
}

}  // namespace morvane::python
