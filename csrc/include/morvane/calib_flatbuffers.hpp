#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/errors.hpp"

namespace morvane {

// One calibration-table entry: tensor name and threshold.
using CalibrationEntry = std::pair<std::string, double>;

// Initial capacity of the FlatBuffers builder; it grows as needed.
inline constexpr std::size_t kFlatbuffersInitialSize = 1024;

// A KeyValue element of the table lacks its key or its value. ONNX Runtime's
// reader fails on it with "Cannot read FlatBuffers calibration table", so this
// is not a FormatError but that runtime error; detail() names the element.
class MissingFieldError : public std::runtime_error {
 public:
  MissingFieldError(std::size_t element, const char* field)
      : std::runtime_error("Cannot read FlatBuffers calibration table"),
        detail_("element " + std::to_string(element) + " has no " + field) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// A key that is not valid UTF-8; carries the key's bytes.
class KeyEncodingError : public FormatError {
 public:
  KeyEncodingError(const std::string& what, std::string key)
      : FormatError(what), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// FlatBuffers buffer of ONNX Runtime's TensorRT calibration-table schema
// (CalTableFlatBuffers.TrtTable), from (key, threshold text) pairs. Entries are
// ordered by key bytes, so element 0 of the dict vector holds the greatest key.
// Throws std::length_error when the table does not fit in one buffer.
std::vector<std::uint8_t> write_flatbuffers_table(
    std::vector<std::pair<std::string, std::string>> entries);

// Entries of a FlatBuffers calibration table, in vector order. The buffer is
// verified before any field is read (FormatError when it fails). Per element:
// MissingFieldError for an absent key or value, FormatError for a value text
// that is not a number, KeyEncodingError for a key that is not UTF-8.
std::vector<CalibrationEntry> read_flatbuffers_table(const std::uint8_t* data, std::size_t size);

// A threshold text: optional ASCII whitespace around an optionally signed
// decimal number (digits, optional fraction, optional exponent) or inf,
// infinity or nan in any case. Out-of-range values become +-inf or +-0.
// Not locale-dependent. Throws FormatError.
double parse_threshold_text(std::string_view text);

// Threshold text that ONNX Runtime's TensorRT provider, which parses each value
// with std::stof, reads without error as static_cast<float>(value): `text`
// itself when it does; else the shortest text of the double, or one with more
// digits, so that the double reads back too; else the float's shortest text.
// nullopt when value's float is subnormal, or zero for a nonzero value: stof
// fails with ERANGE on every text of it.
std::optional<std::string> provider_threshold_text(std::string_view text, double value);

}  // namespace morvane
