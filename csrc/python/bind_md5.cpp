#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "morvane/md5.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_md5(nb::module_& m) {
  m.def(
      "md5_files",
      [](const std::vector<std::string>& paths, nb::bytes salt) {
        std::string salt_copy(salt.c_str(), salt.size());
        nb::gil_scoped_release release;
        return md5_hex_files(paths, salt_copy);
      },
      nb::arg("paths"), nb::arg("salt") = nb::bytes(""),
      "MD5 hex digest of the files' bytes, in order, followed by salt.");
  m.attr("MD5_READ_SIZE") = kMd5ReadSize;
}

}  // namespace morvane::python
