// libFuzzer target: the walk of a binary model file on arbitrary bytes. It
// never reads past its input, ends with either a finding, an error or
// neither, and gives the same outcome whatever pieces the bytes arrive in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "morvane/external_data_scan.hpp"

namespace {

struct Outcome {
  bool found;
  std::string error;
};

Outcome walk(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  morvane::ExternalDataScan scan;
  for (std::size_t offset = 0; offset < size; offset += piece) {
    scan.feed(data + offset, std::min(piece, size - offset));
  }
  scan.finish();
  return {scan.found(), scan.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcome whole = walk(data, size, std::max<std::size_t>(size, 1));
  if (whole.found && !whole.error.empty()) std::abort();
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  const Outcome split = walk(data, size, piece);
  if (split.found != whole.found || split.error != whole.error) std::abort();
  return 0;
}
