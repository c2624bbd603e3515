#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvane/calib_text.hpp"
#include "morvane/errors.hpp"

using morvane::CalibrationEntry;
using morvane::FormatError;

namespace {

std::uint32_t bits_of(double value) {
  const auto single = static_cast<float>(value);
  std::uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  return bits;
}

struct HexCase {
  double value;
  const char* code;
};

}  // namespace

TEST(CalibText, FloatToHexTable) {
  const HexCase cases[] = {
      {1.0, "3f800000"},
      {2.5, "40200000"},
      {0.5, "3f000000"},
      {-1.0, "bf800000"},
      {0.1, "3dcccccd"},
      {0.0, "0"},
      {-0.0, "80000000"},
      {std::numeric_limits<double>::infinity(), "7f800000"},
      {12.0, "41400000"},
      {1e-30, "da24260"},
      {1e-5, "3727c5ac"},
      // Halfway between two floats: ties go to the even mantissa.
      {1.0 + std::ldexp(1.0, -24), "3f800000"},
      {1.0 + 3 * std::ldexp(1.0, -24), "3f800002"},
      // Below the rounding boundary above FLT_MAX.
      {3.4028235e38, "7f7fffff"},
      {std::numeric_limits<double>::quiet_NaN(), "7fc00000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(morvane::float_to_hex(c.value), c.code) << c.value;
  }
}

TEST(CalibText, FloatToHexOverflow) {
  EXPECT_THROW(morvane::float_to_hex(1e39), std::overflow_error);
  EXPECT_THROW(morvane::float_to_hex(-1e39), std::overflow_error);
  EXPECT_THROW(morvane::float_to_hex(std::numeric_limits<double>::max()), std::overflow_error);
  // Exactly halfway between FLT_MAX and 2^128: ties to even give infinity.
  EXPECT_THROW(morvane::float_to_hex(3.4028235677973366e38), std::overflow_error);
}

TEST(CalibText, HexToFloatAcceptsPythonIntGrammar) {
  for (const char* code : {"3f800000", "3F800000", "03f800000", "3f80_0000", "_3f800000",
                           "3_f_8_0_0_0_0_0", "00000000000000000000003f800000"}) {
    EXPECT_EQ(morvane::hex_to_float(code), 1.0) << code;
  }
  EXPECT_EQ(morvane::hex_to_float("0"), 0.0);
  EXPECT_TRUE(std::signbit(morvane::hex_to_float("80000000")));
  EXPECT_EQ(morvane::hex_to_float("3dcccccd"), static_cast<double>(0.1f));
  EXPECT_TRUE(std::isnan(morvane::hex_to_float("ffffffff")));
  EXPECT_EQ(morvane::hex_to_float("7f800000"), std::numeric_limits<double>::infinity());
}

TEST(CalibText, HexToFloatRejects) {
  for (const char* code : {"", "_", "-3f800000", "+3f800000", "0x3f800000", "3f__800000",
                           "3f800000_", " 3f800000", "3f800000 ", "3f 800000", "3g800000",
                           "1ffffffff", "100000000", "ffffffffffffffffffff"}) {
    EXPECT_THROW(morvane::hex_to_float(code), FormatError) << "'" << code << "'";
  }
}

TEST(CalibText, RoundTripOfFloatBits) {
  for (double v : {1.0, 0.1, 1e-30, 3.4e38, -7.25, 0.0}) {
    EXPECT_EQ(bits_of(morvane::hex_to_float(morvane::float_to_hex(v))), bits_of(v));
  }
}

TEST(CalibText, ParsesWorkedExample) {
  const std::string text = "TRT-8000-EntropyCalibration2\ninput: 3f800000\nconv1_out: 40200000\n";
  ASSERT_EQ(text.size(), 65u);
  const std::vector<CalibrationEntry> expected = {{"input", 1.0}, {"conv1_out", 2.5}};
  EXPECT_EQ(morvane::parse_tensorrt_table(text), expected);
}

TEST(CalibText, LineHandling) {
  struct Case {
    std::string text;
    std::vector<CalibrationEntry> entries;
  };
  const Case cases[] = {
      // Names holding colons: split at the last one.
      {"h\nx:0: 3f800000\na:b:c:0\n", {{"x:0", 1.0}, {"a:b:c", 0.0}}},
      // Header only; the header's text never matters.
      {"h\n", {}},
      {"input: 3f800000\n", {}},
      // CRLF and CR line ends.
      {"h\r\na: 3f800000\r\nb: 40200000\r\n", {{"a", 1.0}, {"b", 2.5}}},
      {"h\ra: 3f800000\rb: 40200000\r", {{"a", 1.0}, {"b", 2.5}}},
      // The name keeps its spaces; the code is stripped (Python whitespace,
      // Unicode included).
      {"h\n  x : 3f800000  \n", {{"  x ", 1.0}}},
      {"h\n\u3000x:\t3F800000\xc2\xa0\n", {{"\u3000x", 1.0}}},
      {"h\n\tx\t: 0\n", {{"\tx\t", 0.0}}},
      // Name kept as it is, non-ASCII too; repeats are all reported in order.
      {"h\n\xc3\xa9:0\na: 3f800000\na: 40200000\n", {{"\xc3\xa9", 0.0}, {"a", 1.0}, {"a", 2.5}}},
      // Empty name.
      {"h\n: 3f800000\n", {{"", 1.0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(morvane::parse_tensorrt_table(c.text), c.entries) << c.text;
  }
}

TEST(CalibText, SplitKeepsLineNumbersAndCodes) {
  const auto lines = morvane::split_tensorrt_table("h\r\nx:0 : 03F8_00000 \n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, 2u);
  EXPECT_EQ(lines[0].name, "x:0 ");
  EXPECT_EQ(lines[0].code, "03F8_00000");
}

TEST(CalibText, ParseErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const Case cases[] = {
      {"", "empty"},
      {"h", "line 1 ends without a line break"},
      {"h\na: 3f800000", "line 2 ends without a line break"},
      {"h\r\na: 3f800000\r\nb: 40200000", "line 3 ends without a line break"},
      {"h\na: 3f800000\n\n", "line 3"},
      {"h\nno colon here\n", "line 2"},
      {"h\na: 3f800000\nb: 0x3f800000\n", "line 3"},
      {"h\na: -1\n", "line 2"},
      {"h\na: 1ffffffff\n", "larger than 32 bits"},
      {"h\na:\n", "line 2"},
  };
  for (const auto& c : cases) {
    try {
      morvane::parse_tensorrt_table(c.text);
      ADD_FAILURE() << "expected FormatError for " << c.text;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(CalibText, MalformedUtf8NeverCrashes) {
  // Broken sequences at line ends are not whitespace: they stay in the name,
  // and in a code they make it invalid.
  const auto entries = morvane::parse_tensorrt_table("h\n\xe3\x80x:0\n\xff:0\n");
  const std::vector<CalibrationEntry> expected = {{"\xe3\x80x", 0.0}, {"\xff", 0.0}};
  EXPECT_EQ(entries, expected);
  EXPECT_THROW(morvane::parse_tensorrt_table("h\n\xe3:0\xe3\x80\n"), FormatError);
  const std::string base = "TRT\nab:c: 3f800000\r\n\xe2\x80\xa8x: 0\n";
  for (std::size_t n = 0; n <= base.size(); ++n) {
    try {
      morvane::parse_tensorrt_table(base.substr(0, n));
    } catch (const FormatError&) {
    }
  }
}

// A table cut at any byte either fails or gives the entries of the lines that
// are whole, each with its exact value: never a shortened code read as another
// number (a cut "40e00000" would read as 2.3e-41).
TEST(CalibText, TruncatedTableIsRefusedOrAnExactPrefix) {
  const std::string table =
      "TRT-8000-EntropyCalibration2\r\ninput.1: 3f800000\nconv1/Conv:0 : 40e00000\n"
      "zero: 0\r\ntiny: da24260\n\xc3\xa9 x: 3dcccccd\n";
  const auto full = morvane::parse_tensorrt_table(table);
  ASSERT_EQ(full.size(), 5u);
  std::size_t read = 0;
  for (std::size_t n = 0; n < table.size(); ++n) {
    std::vector<CalibrationEntry> entries;
    try {
      entries = morvane::parse_tensorrt_table(table.substr(0, n));
    } catch (const FormatError&) {
      continue;
    }
    ++read;
    ASSERT_LT(entries.size(), full.size()) << n;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i], full[i]) << "cut at " << n;
    }
  }
  // Read are exactly the cuts just after a line break (or after the "\r" of a "\r\n").
  std::size_t breaks = 0;
  for (std::size_t n = 1; n < table.size(); ++n) breaks += table[n - 1] == '\n' || table[n - 1] == '\r';
  EXPECT_EQ(read, breaks);
}
