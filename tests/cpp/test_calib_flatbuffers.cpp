#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calibration_table_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "morvane/calib_flatbuffers.hpp"
#include "morvane/errors.hpp"

namespace fbs = CalTableFlatBuffers;
using morvane::CalibrationEntry;
using morvane::FormatError;
using morvane::KeyEncodingError;
using morvane::MissingFieldError;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Little-endian byte image built from 32-bit words, 16-bit halves and text.
class Image {
 public:
  Image& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Image& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Image& u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  Image& text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Image& zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

Bytes worked_example() {
  Image img;
  img.u32(12).zeros(2).u16(6).u16(8).u16(4);             // root offset, pad, TrtTable vtable
  img.i32(6).u32(4);                                     // root table
  img.u32(2).u32(8).u32(44);                             // dict vector
  img.i32(-32).u32(8).u32(16);                           // entry "b"
  img.u32(5).text("1e-05").zeros(3);                     // value string
  img.u32(1).text("b").zeros(3);                         // key string
  img.u16(8).u16(12).u16(8).u16(4);                      // shared KeyValue vtable
  img.i32(8).u32(8).u32(16);                             // entry "a"
  img.u32(4).text("12.0").zeros(4);                      // value string
  img.u32(1).text("a").zeros(3);                         // key string
  return img.bytes();
}

std::vector<CalibrationEntry> read(const Bytes& b) {
  return morvane::read_flatbuffers_table(b.data(), b.size());
}

Bytes finish(flatbuffers::FlatBufferBuilder& builder) {
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Table whose KeyValue elements carry only the given fields.
Bytes with_fields(bool key, bool value) {
  flatbuffers::FlatBufferBuilder builder;
  const auto k = builder.CreateString("name");
  const auto v = builder.CreateString("1.5");
  fbs::KeyValueBuilder kv(builder);
  if (key) kv.add_key(k);
  if (value) kv.add_value(v);
  const auto entry = kv.Finish();
  std::vector<flatbuffers::Offset<fbs::KeyValue>> entries{entry};
  builder.Finish(fbs::CreateTrtTableDirect(builder, &entries));
  return finish(builder);
}

// Table from (key, value) pairs in the given vector order, built with the
// generated helpers (other layout than write_flatbuffers_table).
Bytes foreign(const Pairs& pairs) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<fbs::KeyValue>> entries;
  for (const auto& [k, v] : pairs) {
    entries.push_back(fbs::CreateKeyValueDirect(builder, k.c_str(), v.c_str()));
  }
  builder.Finish(fbs::CreateTrtTableDirect(builder, &entries));
  return finish(builder);
}

}  // namespace

TEST(CalibFlatbuffers, WorkedExampleByteForByte) {
  const Bytes expected = worked_example();
  ASSERT_EQ(expected.size(), 104u);
  EXPECT_EQ(morvane::write_flatbuffers_table({{"a", "12.0"}, {"b", "1e-05"}}), expected);
  // The table's own order does not matter.
  EXPECT_EQ(morvane::write_flatbuffers_table({{"b", "1e-05"}, {"a", "12.0"}}), expected);
}

TEST(CalibFlatbuffers, EmptyTableByteForByte) {
  Image img;
  img.u32(12).zeros(2).u16(6).u16(8).u16(4).i32(6).u32(4).u32(0);
  EXPECT_EQ(morvane::write_flatbuffers_table({}), img.bytes());
  EXPECT_TRUE(read(img.bytes()).empty());
}

TEST(CalibFlatbuffers, ReadsBackInDescendingKeyOrder) {
  const std::vector<CalibrationEntry> expected = {{"b", 1e-05}, {"a", 12.0}};
  EXPECT_EQ(read(worked_example()), expected);
  const auto entries = read(morvane::write_flatbuffers_table(
      {{"a", "1"}, {"c", "3"}, {"b", "2"}, {"\xc3\xa9", "0.5"}}));
  const std::vector<CalibrationEntry> sorted = {{"\xc3\xa9", 0.5}, {"c", 3}, {"b", 2}, {"a", 1}};
  EXPECT_EQ(entries, sorted);
}

TEST(CalibFlatbuffers, LargeTableGrowsPastInitialCapacity) {
  Pairs pairs;
  for (int i = 0; i < 2000; ++i) pairs.emplace_back("tensor_" + std::to_string(10000 + i), "0.25");
  const auto buffer = morvane::write_flatbuffers_table(pairs);
  EXPECT_GT(buffer.size(), morvane::kFlatbuffersInitialSize);
  const auto entries = read(buffer);
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(entries.front().first, "tensor_11999");
  EXPECT_EQ(entries.back().first, "tensor_10000");
}

TEST(CalibFlatbuffers, ReadsOtherWritersLayouts) {
  // Value added before key, ascending vector, spaces around the number, duplicates.
  const auto entries = read(foreign({{"a", " 0.5 "}, {"b", "-inf"}, {"a", "2"}}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (CalibrationEntry{"a", 0.5}));
  EXPECT_EQ(entries[1].second, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(entries[2], (CalibrationEntry{"a", 2.0}));
}

TEST(CalibFlatbuffers, MissingFields) {
  EXPECT_THROW(read(with_fields(true, false)), MissingFieldError);
  EXPECT_THROW(read(with_fields(false, true)), MissingFieldError);
  EXPECT_EQ(read(with_fields(true, true)), (std::vector<CalibrationEntry>{{"name", 1.5}}));
  try {
    read(with_fields(false, false));
    FAIL();
  } catch (const MissingFieldError& e) {
    EXPECT_STREQ(e.what(), "Cannot read FlatBuffers calibration table");
    EXPECT_EQ(e.detail(), "element 0 has no key");
  }
  try {
    read(with_fields(true, false));
    FAIL();
  } catch (const FormatError&) {
    FAIL() << "a missing field is not a FormatError";
  } catch (const MissingFieldError& e) {
    EXPECT_EQ(e.detail(), "element 0 has no value");
  }
  // Root table without dict: an empty table.
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(fbs::CreateTrtTable(builder));
  EXPECT_TRUE(read(finish(builder)).empty());
}

TEST(CalibFlatbuffers, BadValueAndKey) {
  EXPECT_THROW(read(foreign({{"a", "abc"}})), FormatError);
  try {
    read(foreign({{"ok", "1"}, {"bad\xff", "1"}}));
    FAIL();
  } catch (const KeyEncodingError& e) {
    EXPECT_EQ(e.key(), "bad\xff");
  }
  // The number is checked before the key.
  try {
    read(foreign({{"bad\xff", "x"}}));
    FAIL();
  } catch (const KeyEncodingError&) {
    FAIL() << "key checked first";
  } catch (const FormatError&) {
  }
  // Strict UTF-8: surrogates, overlong forms and code points past U+10FFFF.
  for (const char* key : {"\xed\xa0\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\xc3"}) {
    EXPECT_THROW(read(foreign({{key, "1"}})), KeyEncodingError) << key;
  }
  for (const char* key : {"\xed\x9f\xbf", "\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80", "\xe2\x82\xac"}) {
    EXPECT_NO_THROW(read(foreign({{key, "1"}}))) << key;
  }
}

TEST(CalibFlatbuffers, ThresholdTextGrammar) {
  const std::pair<const char*, double> good[] = {
      {"0.5", 0.5},   {" 0.5 ", 0.5},  {"\t+1\n", 1.0},     {"-2.5e3", -2500.0},
      {"1e-05", 1e-05}, {"1E+16", 1e16}, {".5", 0.5},         {"5.", 5.0},
      {"12", 12.0},   {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"+iNf", INFINITY},
      {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"0.0001e-400", 0.0},
      {"1.5e+300", 1.5e300}, {"5e-324", 5e-324}, {"0.3333333333333333", 1.0 / 3},
  };
  for (const auto& [text, value] : good) {
    EXPECT_EQ(morvane::parse_threshold_text(text), value) << text;
  }
  EXPECT_TRUE(std::signbit(morvane::parse_threshold_text("-1e-400")));
  EXPECT_TRUE(std::isnan(morvane::parse_threshold_text("NaN")));
  EXPECT_TRUE(std::isnan(morvane::parse_threshold_text(" -nan ")));
  for (const char* text : {"", " ", "abc", "1e", "+-1", "--1", "0x10", "nan(1)", "1_0", "1 2",
                           "infin", ".", "+", "e5", "1.5f", "\xc2\xa0" "1"}) {
    EXPECT_THROW(morvane::parse_threshold_text(text), FormatError) << "'" << text << "'";
  }
  EXPECT_THROW(morvane::parse_threshold_text(std::string("1\0", 2)), FormatError);
}

// std::stof as ONNX Runtime's TensorRT provider calls it: throws on ERANGE.
bool provider_reads(const std::string& text, float expected) {
  try {
    const float read = std::stof(text);
    return read == expected && std::signbit(read) == std::signbit(expected);
  } catch (const std::out_of_range&) {
    return false;
  }
}

TEST(CalibFlatbuffers, ProviderThresholdText) {
  using morvane::provider_threshold_text;
  struct Case {
    const char* text;
    double value;
    const char* expected;  // nullptr: no text
  };
  const Case cases[] = {
      {"0.1", 0.1, "0.1"},
      {"1e-05", 1e-05, "1e-05"},
      {"3", 3.0, "3"},
      {"-0.0", -0.0, "-0.0"},
      {"3.4028234663852886e+38", 3.4028234663852886e+38, "3.4028234663852886e+38"},
      {"1.1754943508222875e-38", 1.1754943508222875e-38, "1.1754943508222875e-38"},
      // float16 0.1 written at its own precision is another float: the double's text.
      {"0.1", 0.0999755859375, "0.0999755859375"},
      // The midpoint 1 + 2^-24: stof of its shortest text rounds up, the float is 1.
      {"1.0000000596046448", 1.0000000596046448, "1.000000059604644775e+00"},
      // Below the float minimum but rounding to it: only the float's own text is read.
      {"1.1754943e-38", 1.1754943e-38, "1.1754944e-38"},
      {"1e-40", 1e-40, nullptr},
      {"1e-300", 1e-300, nullptr},
      {"-1e-40", -1e-40, nullptr},
      {"1e+39", 1e39, nullptr},
      {"inf", std::numeric_limits<double>::infinity(), nullptr},
      {"nan", std::numeric_limits<double>::quiet_NaN(), nullptr},
  };
  for (const auto& c : cases) {
    const auto text = provider_threshold_text(c.text, c.value);
    if (c.expected == nullptr) {
      EXPECT_FALSE(text.has_value()) << c.text << " gave " << text.value_or("");
      continue;
    }
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.expected) << c.text;
    EXPECT_TRUE(provider_reads(*text, static_cast<float>(c.value))) << *text;
  }
}

TEST(CalibFlatbuffers, ProviderThresholdTextKeepsTheDoubleWherePossible) {
  // Every float in range has a text; away from float minimum and midpoints the
  // double reads back as well.
  std::uint32_t bits = 0x00800000u;  // the float minimum
  for (int i = 0; i < 4000; ++i, bits += 0x00082a5fu) {
    float f;
    std::memcpy(&f, &bits, 4);
    if (!std::isfinite(f)) break;
    const double value = static_cast<double>(f) * (1.0 + 1e-12);
    char shortest[64];
    std::snprintf(shortest, sizeof shortest, "%.17g", value);
    const auto text = morvane::provider_threshold_text(shortest, value);
    ASSERT_TRUE(text.has_value()) << value;
    EXPECT_TRUE(provider_reads(*text, static_cast<float>(value))) << *text;
    EXPECT_EQ(morvane::parse_threshold_text(*text), value) << *text;
  }
}

TEST(CalibFlatbuffers, VerifierRefusesTruncationsAndBadOffsets) {
  const Bytes good = worked_example();
  // Up to the last string's terminating zero (byte 101) every cut fails;
  // only the trailing padding may go.
  for (std::size_t n = 0; n < good.size(); ++n) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    if (n <= 101) {
      EXPECT_THROW(read(cut), FormatError) << n << " bytes";
    } else {
      EXPECT_EQ(read(cut), read(good)) << n << " bytes";
    }
  }
  struct Patch {
    std::size_t at;
    std::uint32_t word;
  };
  const Patch patches[] = {
      {0, 1000},         // root past the end
      {0, 0},            // root at 0
      {0, 13},           // misaligned root
      {12, 0x7fffffff},  // vtable far outside
      {16, 1000},        // dict past the end
      {20, 1000},        // vector longer than the buffer
      {20, 0x40000000},  // vector length overflowing a size computation
      {24, 0xfffffff0},  // element offset wrapping around
      {44, 100},         // string longer than the buffer
      {44, 8},           // string whose terminator is not zero
  };
  for (const auto& p : patches) {
    Bytes bad = good;
    std::memcpy(bad.data() + p.at, &p.word, 4);
    EXPECT_THROW(read(bad), FormatError) << "word " << p.word << " at " << p.at;
  }
}

TEST(CalibFlatbuffers, BitFlipsNeverEscapeTheBuffer) {
  // Under the sanitizers this also proves nothing outside the buffer is read.
  const Bytes good = worked_example();
  for (std::size_t byte = 0; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
      try {
        read(bad);
      } catch (const FormatError&) {
      } catch (const MissingFieldError&) {
      }
    }
  }
}

TEST(CalibFlatbuffers, UnalignedInputIsCopied) {
  const Bytes good = worked_example();
  Bytes shifted(good.size() + 1);
  std::memcpy(shifted.data() + 1, good.data(), good.size());
  const auto entries = morvane::read_flatbuffers_table(shifted.data() + 1, good.size());
  EXPECT_EQ(entries, read(good));
}
