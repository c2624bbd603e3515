// libFuzzer target: the TensorRT text-table parser and the hex decoder on
// arbitrary bytes. Every input either parses or throws FormatError; codes of
// parsed entries survive a float_to_hex round trip.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
  try {
    for (const auto& [name, threshold] : morvane::parse_tensorrt_table(text)) {
      const auto single = static_cast<float>(threshold);
      if (std::isnan(single)) continue;
      const double back = morvane::hex_to_float(morvane::float_to_hex(threshold));
      if (bits(static_cast<float>(back)) != bits(single)) std::abort();
    }
  } catch (const morvane::FormatError&) {
  }
  return 0;
}
