#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "morvane/checksum.hpp"

namespace nb = nanobind;

namespace morvane::python {

void bind_checksum(nb::module_& m) {
  m.def(
      "xxh3_128",
      [](nb::bytes data) {
        std::string_view view(data.c_str(), data.size());
        if (view.size() < (std::size_t{1} << 16)) return xxh3_128_hex(view);
        nb::gil_scoped_release release;
        return xxh3_128_hex(view);
      },
      nb::arg("data"), "XXH3-128 checksum of bytes, as 32 lowercase hex characters.");
  m.def(
      "xxh3_128_files",
      [](nb::iterable paths) {
        std::vector<std::string> files;
        for (nb::handle path : paths) files.push_back(fs_path(path));
        std::vector<std::string> sums;
        sums.reserve(files.size());
        nb::gil_scoped_release release;
        for (const auto& file : files) sums.push_back(xxh3_128_file_hex(file));
        return sums;
      },
      nb::arg("paths"),
      "XXH3-128 checksum of each file's bytes, as 32 lowercase hex characters each; "
      "OSError when a file cannot be read whole, NotRegularFileError (an OSError) without waiting or reading "
      "for a path that names no regular file.");
}

}  // namespace morvane::python
