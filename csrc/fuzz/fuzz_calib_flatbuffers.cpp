// libFuzzer target: the FlatBuffers calibration-table reader on arbitrary bytes.
// Every input either decodes or throws one of the reader's errors; a decoded
// table written again decodes to the same entries.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "morvane/calib_flatbuffers.hpp"
#include "morvane/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<morvane::CalibrationEntry> entries;
  try {
    entries = morvane::read_flatbuffers_table(data, size);
  } catch (const morvane::FormatError&) {
    return 0;
  } catch (const morvane::MissingFieldError&) {
    return 0;
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, threshold] : entries) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", threshold);
    pairs.emplace_back(name, text);
    // A text given for the provider reads back as the threshold's float.
    if (const auto given = morvane::provider_threshold_text(text, threshold)) {
      if (std::strtof(given->c_str(), nullptr) != static_cast<float>(threshold)) std::abort();
    }
  }
  const auto buffer = morvane::write_flatbuffers_table(pairs);
  const auto again = morvane::read_flatbuffers_table(buffer.data(), buffer.size());
  if (again.size() != entries.size()) std::abort();
  for (const auto& entry : again) {
    if (std::isnan(entry.second)) continue;
    bool found = false;
    for (const auto& original : entries) {
      found = found || (original.first == entry.first && original.second == entry.second);
    }
    if (!found) std::abort();
  }
  return 0;
}
