// FlatBuffers calibration format: see calib_flatbuffers.hpp.
#include "morvane/calib_flatbuffers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <locale.h>

#include "calibration_table_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "quote.hpp"

namespace morvane {
namespace {

using detail::quote;

namespace fbs = CalTableFlatBuffers;

// Fixed ASCII set, so the process locale has no say in what gets trimmed.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only text to lower case, so word has to be given in lower case: "INF" matches "inf".
bool equals_ignore_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Sign of the decimal exponent of a number that from_chars found out of
// range: true when it is too large (overflow), false when too small.
bool overflows(std::string_view number) {
  // Integer digits count from the first nonzero one on, and zeros between the point and the first
  // nonzero digit count down: "123.4" gives 3 and "0.001" gives -2.
  long long magnitude = 0;  // value ~ 0.d1d2... * 10^magnitude
  bool seen_nonzero = false;
  bool after_point = false;
  std::size_t i = 0;
  for (; i < number.size(); ++i) {
    const char c = number[i];
    if (c == '.') {
      after_point = true;
    } else if (is_digit(c)) {
      if (!seen_nonzero && c != '0') seen_nonzero = true;
      if (!after_point && seen_nonzero) {
        // The caps here and in the exponent loop keep very long digit strings from overflowing
        // long long, and still leave the sign of the sum right for ordinary lengths.
        if (magnitude < 1'000'000'000) ++magnitude;
      } else if (after_point && !seen_nonzero) {
        if (magnitude > -1'000'000'000) --magnitude;
      }
    } else {
      break;
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For "1e400" this is 1 + 400, hence too large; for "1e-400" it is 1 - 400, hence too small.
  // Numbers near 1 do not get here, so the sign is enough.
  return magnitude + exponent > 0;
}

// A key that Python's strict UTF-8 decoder accepts.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Only the second byte has a range that depends on the lead byte; later ones merely have to be
    // continuation bytes.
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms. Stray continuation
    // bytes and leads above 0xf4 end in the last branch.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3;
      if (b0 == 0xe0) lo = 0xa0;        // no overlong forms
      if (b0 == 0xed) hi = 0x9f;        // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4;
      if (b0 == 0xf0) lo = 0x90;        // no overlong forms
      if (b0 == 0xf4) hi = 0x8f;        // nothing above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the key is refused here, before the bytes after the lead
    // are read.
    if (s.size() - i < len) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Uses the stored length, so a NUL inside the string does not shorten the view. The view is valid
// only as long as the buffer.
std::string_view as_view(const flatbuffers::String* s) {
  return std::string_view(s->c_str(), s->size());
}

// std::stof on a whole text, in the "C" locale: the float it gives, or nullopt
// where stof throws (no number, ERANGE) or leaves characters unread.
std::optional<float> stof_reading(const std::string& text) {
  // Created once on first use and kept for the life of the process, so later calls share it. With
  // it a decimal comma in the process locale cannot change the reading.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) throw std::runtime_error("cannot create the C locale");
  char* end = nullptr;
  // strtof_l sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a new one.
  errno = 0;
  const float value = strtof_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return value;
}

// The sign test tells 0.0 from -0.0, which compare equal. NaN equals nothing, itself included.
bool same_float(float a, float b) { return a == b && std::signbit(a) == std::signbit(b); }

// Without format arguments to_chars gives the shortest text that reads back as the same T, so a
// float and a double of equal value can give different texts. The longest request here, 160
// significant digits in scientific form, fits the buffer.
template <typename T, typename... Format>
std::string to_text(T value, Format... format) {
  char buffer[256];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format...);
  if (result.ec != std::errc()) throw std::logic_error("threshold text does not fit");
  return std::string(buffer, result.ptr);
}

}  // namespace

// Trims ASCII whitespace, takes off one sign and reads the rest as a word or a decimal number, so
// " -1.5e2\n" gives -150. Numbers beyond the range of double become infinity or zero instead of
// failing.
double parse_threshold_text(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double value = 0.0;
  bool ok = false;
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    value = std::numeric_limits<double>::infinity();
    ok = true;
  } else if (equals_ignore_case(s, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    ok = true;
  } else if (!s.empty() && (is_digit(s.front()) || s.front() == '.')) {
    // from_chars takes a minus sign of its own; the test on the first character keeps "+-5" from
    // passing after the plus has been removed.
    const char* end = s.data() + s.size();
    const auto result = std::from_chars(s.data(), end, value, std::chars_format::general);
    // The number must reach to the end of the text, so "1.5x" is refused.
    if (result.ptr == end) {
      if (result.ec == std::errc()) {
        ok = true;
      } else if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves value untouched when out of range and does not say in which direction,
        // so overflows works that out from the digits.
        value = overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
        ok = true;
      }
    }
  }
  if (!ok) {
    throw FormatError("could not convert threshold text to a number: " + quote(text));
  }
  // The sign is applied last, so "-inf" gives negative infinity and "-0" gives -0.0.
  return negative ? -value : value;
}

// Tries candidate texts in order of preference and returns the first that reads as the target
// float. A text can miss it because reading straight to float rounds once, while going through
// double rounds twice.
std::optional<std::string> provider_threshold_text(std::string_view text, double value) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  // Comes before the cast, so NaN, infinities and magnitudes above the largest float do not reach
  // it.
  if (!std::isfinite(value) || std::fabs(value) > kFloatMax) return std::nullopt;
  const float target = static_cast<float>(value);
  // Below the smallest normal float stof may report ERANGE, so such targets have no usable text.
  // Exact zeros pass, but a value such as 1e-60, which merely rounds to zero, does not.
  if (std::fabs(target) < std::numeric_limits<float>::min() && (target != 0.0f || value != 0.0)) {
    return std::nullopt;
  }
  const auto reads_as_target = [&](const std::string& candidate) {
    const auto read = stof_reading(candidate);
    return read.has_value() && same_float(*read, target);
  };
  if (std::string given(text); reads_as_target(given)) return given;
  if (std::string shortest = to_text(value); reads_as_target(shortest)) return shortest;
  // A double next to the midpoint of two floats: more digits, up to the exact
  // decimal expansion (at most about 141 digits at and above the float minimum).
  for (int digits = 17; digits <= 160; ++digits) {
    // Scientific form has one digit before the point, so 17 significant digits need a precision of
    // 16.
    std::string longer = to_text(value, std::chars_format::scientific, digits - 1);
    if (reads_as_target(longer)) return longer;
  }
  // Last resort: the float's own shortest text, which gives up the digits of value.
  if (std::string own = to_text(target); reads_as_target(own)) return own;
  return std::nullopt;
}

// Sorts the entries by key, writes the strings and a table for each, then the vector and the root.
// FlatBuffers builders cannot be nested, so strings are finished before their table starts, and
// the vector before the root table.
std::vector<std::uint8_t> write_flatbuffers_table(
    std::vector<std::pair<std::string, std::string>> entries) {
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
    // Stable, so entries with equal keys keep their order relative to each other; nothing is
    // dropped.
    std::stable_sort(entries.begin(), entries.end(), by_key);
  }

  // Upper bound of the finished size: per entry a 12-byte table, a vector
  // slot and two strings with length, terminator and padding; plus vtables,
  // root and alignment.
  std::size_t bound = 64;
  for (const auto& [key, value] : entries) {
    // A 5-byte key with a 3-byte value adds 12 + 4 + 16 + 8 = 40. The 8 per string covers 4 bytes
    // of length, the terminator and up to 3 of padding.
    bound += 12 + 4 + 2 * 8 + key.size() + value.size();
    // Checked per entry and before the builder exists, so an oversized table throws here rather
    // than hitting the builder's own size limit.
    if (bound >= FLATBUFFERS_MAX_BUFFER_SIZE) {
      throw std::length_error("calibration table too large for a FlatBuffers buffer (2 GiB)");
    }
  }

  flatbuffers::FlatBufferBuilder builder(kFlatbuffersInitialSize);
  std::vector<flatbuffers::Offset<fbs::KeyValue>> key_values;
  key_values.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    const auto flat_key = builder.CreateString(key.data(), key.size());
    const auto flat_value = builder.CreateString(value.data(), value.size());
    // Built by hand: CreateKeyValue would add value before key.
    fbs::KeyValueBuilder key_value(builder);
    // The builder grows downwards, so the order of these two calls decides the byte layout of the
    // table, though not its meaning.
    key_value.add_key(flat_key);
    key_value.add_value(flat_value);
    key_values.push_back(key_value.Finish());
  }
  // Prepended in ascending order: element 0 ends up the greatest key.
  builder.StartVector(key_values.size(), sizeof(flatbuffers::uoffset_t));
  // Keys pushed as a, b, c are read back as c, b, a; equal keys come out reversed as well.
  for (const auto& key_value : key_values) builder.PushElement(key_value);
  const flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>> main_dict(
      builder.EndVector(key_values.size()));

  fbs::TrtTableBuilder table(builder);
  table.add_dict(main_dict);
  builder.Finish(table.Finish());

  const std::uint8_t* data = builder.GetBufferPointer();
  // The pointer leads into memory that the builder owns, so the bytes are copied before it is
  // destroyed.
  return std::vector<std::uint8_t>(data, data + builder.GetSize());
}

// Verifies the whole buffer first and only then follows its offsets. Entries come back in vector
// order with duplicates kept, and the first bad element throws, so there is no partial result.
std::vector<CalibrationEntry> read_flatbuffers_table(const std::uint8_t* data, std::size_t size) {
  // The buffer begins with the offset of the root table, so anything shorter cannot hold even
  // that.
  if (size < sizeof(flatbuffers::uoffset_t)) {
    throw FormatError("FlatBuffers calibration table is too short (" + std::to_string(size) +
                      " bytes)");
  }
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    throw FormatError("FlatBuffers calibration table is too large (" + std::to_string(size) +
                      " bytes)");
  }
  // Field reads assume the buffer start is aligned like its offsets.
  std::vector<flatbuffers::uoffset_t> aligned;
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(flatbuffers::uoffset_t) != 0) {
    // Rounds up to whole words: 10 bytes need 3 words of 4. The vector is declared outside the
    // block because data points into it until the function returns.
    aligned.resize((size + sizeof(flatbuffers::uoffset_t) - 1) / sizeof(flatbuffers::uoffset_t));
    std::memcpy(aligned.data(), data, size);
    data = reinterpret_cast<const std::uint8_t*>(aligned.data());
  }

  // The limit grows with the input instead of staying at the library's fixed default; a 4096-byte
  // buffer may hold 1040 tables.
  flatbuffers::Verifier::Options options;
  // A table needs at least 4 bytes, so this never refuses a genuine buffer.
  options.max_tables = static_cast<flatbuffers::uoffset_t>(size / 4 + 16);
  flatbuffers::Verifier verifier(data, size, options);
  if (!fbs::VerifyTrtTableBuffer(verifier)) {
    throw FormatError("not a valid FlatBuffers calibration table: buffer of " +
                      std::to_string(size) + " bytes fails verification");
  }

  std::vector<CalibrationEntry> entries;
  const auto* dict = fbs::GetTrtTable(data)->dict();
  // Verification accepts a table without the dict field; it reads as an empty list.
  if (dict == nullptr) return entries;
  entries.reserve(dict->size());
  for (flatbuffers::uoffset_t row = 0; row < dict->size(); ++row) {
    const auto* key_value = dict->Get(row);
    const auto* key = key_value->key();
    const auto* value = key_value->value();
    // Both fields are optional to the verifier, so they are tested before use. When both are
    // absent, the key is the one reported.
    if (key == nullptr || value == nullptr) {
      throw MissingFieldError(row, key == nullptr ? "key" : "value");
    }
    // The threshold is parsed before the key is checked, so an element with both bad reports its
    // threshold text.
    const double threshold = parse_threshold_text(as_view(value));
    const std::string_view name = as_view(key);
    if (!is_valid_utf8(name)) {
      throw KeyEncodingError("key of element " + std::to_string(row) +
                                 " is not valid UTF-8: " + quote(name),
                             std::string(name));
    }
    entries.emplace_back(std::string(name), threshold);
  }
  return entries;
}

}  // namespace morvane
