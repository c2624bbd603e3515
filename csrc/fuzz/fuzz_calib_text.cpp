// libFuzzer target: the TensorRT text-table parser and the hex decoder on
// arbitrary bytes. Every input either parses or throws FormatError; codes of
// parsed entries survive a float_to_hex round trip; every prefix of a table
// that parses either fails or gives a prefix of its entries, bit for bit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "morvane/calib_text.hpp"
#include "morvane/errors.hpp"

namespace {

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    morvane::hex_to_float(text);
  } catch (const morvane::FormatError&) {
  }
  std::vector<morvane::CalibrationEntry> entries;
  try {
    entries = morvane::parse_tensorrt_table(text);
    for (const auto& [name, threshold] : entries) {
      const auto single = static_cast<float>(threshold);
      if (std::isnan(single)) continue;
      const double back = morvane::hex_to_float(morvane::float_to_hex(threshold));
      if (bits(static_cast<float>(back)) != bits(single)) std::abort();
    }
  } catch (const morvane::FormatError&) {
    return 0;
  }
  if (size > 512) return 0;  // the prefix check is quadratic
  for (std::size_t n = 0; n < size; ++n) {
    std::vector<morvane::CalibrationEntry> prefix;
    try {
      prefix = morvane::parse_tensorrt_table(text.substr(0, n));
    } catch (const morvane::FormatError&) {
      continue;
    }
    if (prefix.size() > entries.size()) std::abort();
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (prefix[i].first != entries[i].first ||
          bits(static_cast<float>(prefix[i].second)) != bits(static_cast<float>(entries[i].second))) {
        std::abort();
      }
    }
  }
  return 0;
}
