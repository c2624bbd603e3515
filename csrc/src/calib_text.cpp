// TensorRT text calibration format: see calib_text.hpp.
#include "morvane/calib_text.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "morvane/errors.hpp"
#include "quote.hpp"

namespace morvane {
namespace {

using detail::quote;

// Whitespace as Python's str.isspace() sees it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Code point of the UTF-8 sequence text[pos, pos + len); U+FFFF... sentinel
// (not a space) for anything malformed.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t len) {
  constexpr char32_t kBad = 0xffffffff;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (len == 1) return b0 < 0x80 ? b0 : kBad;
  // The caller must ensure that pos + len stays within text; strip does so at both ends.
  for (std::size_t i = 1; i < len; ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return kBad;
  }
  char32_t c;
  // The lead byte has to announce exactly len bytes. This matters when strip works from the end,
  // where len comes from counting continuation bytes.
  if (len == 2 && (b0 & 0xe0) == 0xc0) {
    c = b0 & 0x1f;
  } else if (len == 3 && (b0 & 0xf0) == 0xe0) {
    c = b0 & 0x0f;
  } else if (len == 4 && (b0 & 0xf8) == 0xf0) {
    c = b0 & 0x07;
  } else {
    return kBad;
  }
  for (std::size_t i = 1; i < len; ++i) {
    // Each continuation byte adds six bits: e3 80 80 starts as 0x3, becomes 0xc0 and then 0x3000,
    // which is_space accepts.
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  }
  return c;
}

// Judges by the lead byte alone. A byte that cannot lead counts as length 1, which decode_at then
// reports as malformed, so stripping stops there.
std::size_t sequence_length(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xe0) == 0xc0) return 2;
  if ((b0 & 0xf0) == 0xe0) return 3;
  if ((b0 & 0xf8) == 0xf0) return 4;
  return 1;
}

// `text` without Python whitespace at either end (str.strip()).
std::string_view strip(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text[0]));
    // The length test comes first, so that a sequence cut off at the end is not read past the
    // view.
    if (len > text.size() || !is_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Start of the last code point: back over at most three continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    // With a trailing no-break space (c2 a0) start has moved back by one and len is 2, so both
    // bytes go together.
    const std::size_t len = text.size() - start;
    if (!is_space(decode_at(text, start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

// Returns -1 for anything but a hex digit, so 0 remains a valid result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hex digits into 32 bits and takes those as a float: "40e00000" gives 7.0. The where text
// goes in front of error messages. Whitespace and an "0x" prefix are refused.
double decode_code(std::string_view code, const std::string& where) {
  std::uint64_t bits = 0;
  bool too_large = false;
  bool ok = !code.empty();
  for (std::size_t i = 0; ok && i < code.size(); ++i) {
    if (code[i] == '_') ++i;  // one underscore, then a digit
    // An underscore at the end leaves i past the last character, and a second one in a row is no
    // digit; both give -1.
    const int d = i < code.size() ? hex_digit(code[i]) : -1;
    if (d < 0) {
      ok = false;
      break;
    }
    bits = (bits << 4) | static_cast<std::uint64_t>(d);
    // Goes by the value, not the digit count, so leading zeros are allowed. Masking keeps the next
    // shift within 64 bits while the loop goes on, so a bad digit further along is still reported
    // as such.
    if (bits > 0xffffffffu) {
      too_large = true;
      bits &= 0xffffffffu;
    }
  }
  if (!ok) {
    throw FormatError(where + "invalid threshold code " + quote(code) +
                      ": expected hexadecimal digits");
  }
  if (too_large) {
    throw FormatError(where + "threshold code " + quote(code) + " is larger than 32 bits");
  }
  // Widening float to double is exact, so no threshold is altered here.
  return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
}

}  // namespace

std::string float_to_hex(double value) {
  const auto single = static_cast<float>(value);
  // A finite value such as 1e39 becomes infinite as a float and is refused, while an infinite
  // input passes and gives "7f800000".
  if (std::isinf(single) && !std::isinf(value)) {
    throw std::overflow_error("float too large to pack with f format");
  }
  const auto bits = std::bit_cast<std::uint32_t>(single);
  char buf[9];
  // Writes no leading zeros: 7.0 gives "40e00000", but 0.0 gives just "0". Eight digits and the
  // terminator fill buf exactly.
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(bits));
  return buf;
}

double hex_to_float(std::string_view code) { return decode_code(code, ""); }

// Cuts the text into lines and each line into name and code, leaving the code undecoded. A table
// with only a header line gives an empty list.
std::vector<TensorrtLine> split_tensorrt_table(std::string_view text) {
  if (text.empty()) {
    throw FormatError("TensorRT calibration table is empty: expected a header line");
  }
  std::vector<TensorrtLine> lines;
  std::size_t pos = 0;
  std::size_t line_number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    std::size_t next;
    if (end == std::string_view::npos) {
      end = text.size();
      next = end;
    } else {
      next = end + 1;
      // Treats "\r\n" as one break, so it does not count as an extra empty line; a lone "\r" or
      // "\n" ends a line too.
      if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    }
    const std::string_view line = text.substr(pos, end - pos);
    pos = next;
    // A break that was found lies before text.size(), so equality means that none was left.
    if (end == text.size()) {
      // Every line the writers produce ends with a line break: without one the
      // last code may be cut short ("40e00000" cut to "40e0" is another value).
      throw FormatError("line " + std::to_string(line_number + 1) +
                        " ends without a line break: the table is truncated");
    }
    if (++line_number == 1) continue;  // header

    // Splits at the last colon, since names may contain colons: "a:0: 40e00000" gives the name
    // "a:0". An empty line has no colon and is an error.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) {
      throw FormatError("line " + std::to_string(line_number) + ": expected 'name: code', got " +
                        quote(line));
    }
    // Only the code is stripped; spaces in the name are part of it.
    lines.push_back(TensorrtLine{line_number, std::string(line.substr(0, colon)),
                                 std::string(strip(line.substr(colon + 1)))});
  }
  return lines;
}

// Decodes the code of each split line and keeps file order and duplicate names. An error in a code
// carries its line number, and no entries are returned then.
std::vector<CalibrationEntry> parse_tensorrt_table(std::string_view text) {
  std::vector<CalibrationEntry> entries;
  for (auto& line : split_tensorrt_table(text)) {
    const double threshold = decode_code(line.code, "line " + std::to_string(line.line) + ": ");
    entries.emplace_back(std::move(line.name), threshold);
  }
  return entries;
}

}  // namespace morvane
