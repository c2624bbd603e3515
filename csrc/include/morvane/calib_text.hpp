#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane {

// One calibration-table entry: tensor name and threshold.
using CalibrationEntry = std::pair<std::string, double>;

// Code of a threshold in TensorRT's text table: the bit pattern of the nearest
// single-precision value (ties to even) as lowercase hex without leading
// zeros. Throws std::overflow_error when the value rounds beyond the single
// range (NaN and infinities are encoded as they are).
std::string float_to_hex(double value);

// Threshold of a hex code: hex digits in either case, a single underscore
// allowed before any digit, nothing else (no sign, prefix or spaces).
// Throws FormatError for a malformed code or one above 0xffffffff.
double hex_to_float(std::string_view code);

// One entry line of a TensorRT text table: its 1-based line number, the name
// and the (still undecoded) code.
struct TensorrtLine {
  std::size_t line;
  std::string name;
  std::string code;
};

// Entry lines of a TensorRT text calibration table (UTF-8). The first line
// (the header) is skipped; lines end at "\n", "\r" or "\r\n", the last one
// included. Every further line is "name:code", split at its last colon; the
// name is kept exactly as it is (spaces included), the code is stripped of
// whitespace at both ends (as Python's str.strip). Lines come in file order,
// repeated names included. Throws FormatError for an empty text, a text whose
// last line has no line break (a cut file) or a line without a colon.
std::vector<TensorrtLine> split_tensorrt_table(std::string_view text);

// split_tensorrt_table with every code decoded by hex_to_float; a bad code
// throws FormatError naming its line.
std::vector<CalibrationEntry> parse_tensorrt_table(std::string_view text);

}  // namespace morvane
