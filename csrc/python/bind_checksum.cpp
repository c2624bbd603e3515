/*
 * Registers the XXH3-128 functions for Python: one name with overloads for bytes and for uint8
 * arrays, and another for lists of files. Both overloads hand a view of the caller's memory to
 * checksum_hex, without a copy.
 */
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "morvane/checksum.hpp"

namespace nb = nanobind;

namespace morvane::python {

namespace {

// The GIL is let go for all but small inputs.
std::string checksum_hex(std::string_view data) {
  // An input of 65535 bytes is hashed with the GIL held, one of 65536 bytes without it.
  if (data.size() < (std::size_t{1} << 16)) return xxh3_128_hex(data);
  nb::gil_scoped_release release;
  return xxh3_128_hex(data);
}

}  // namespace

void bind_checksum(nb::module_& m) {
  m.def(
      "xxh3_128", [](nb::bytes data) { return checksum_hex(std::string_view(data.c_str(), data.size())); },
      nb::arg("data"), "XXH3-128 checksum of bytes, as 32 lowercase hex characters.");
  m.def(
      "xxh3_128",
      [](nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> data) {
        // One-byte elements and C order make size() equal to the number of consecutive bytes at
        // data().
        return checksum_hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
      },
      nb::arg("data"), "XXH3-128 checksum of a contiguous uint8 array's bytes, as 32 lowercase hex characters.");
  m.def(
      "xxh3_128_files",
      [](nb::iterable paths) {
        std::vector<std::string> files;
        // Converts each path before the GIL goes, because fs_path calls into Python; a bad path
        // therefore fails before a file is opened.
        for (nb::handle path : paths) files.push_back(fs_path(path));
        std::vector<std::string> sums;
        sums.reserve(files.size());
        nb::gil_scoped_release release;
        // Sums follow the order of the paths; the first file that throws ends the call without a
        // partial list.
        for (const auto& file : files) sums.push_back(xxh3_128_file_hex(file));
        return sums;
      },
      nb::arg("paths"),
      "XXH3-128 checksum of each file's bytes, as 32 lowercase hex characters each; "
      "OSError when a file cannot be read whole, NotRegularFileError (an OSError) without waiting or reading "
      "for a path that names no regular file.");
}

}  // namespace morvane::python
