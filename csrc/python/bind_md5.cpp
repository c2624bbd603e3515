#include <nanobind/stl/string.h>

#include <string>
#include <vector>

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
  m.def(
      "md5_files",
      [](nb::sequence paths, nb::bytes salt) {
        std::vector<std::string> files;
        for (nb::handle path : paths) files.push_back(fs_path(path));
        std::string salt_copy(salt.c_str(), salt.size());
        nb::gil_scoped_release release;
        return md5_hex_files(files, salt_copy);
      },
      nb::arg("paths"), nb::arg("salt") = nb::bytes(""),
      "MD5 hex digest of the files' bytes, in order, followed by salt.");
  m.attr("MD5_READ_SIZE") = kMd5ReadSize;
}

}  // namespace morvane::python
