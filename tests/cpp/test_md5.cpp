#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvane/errors.hpp"
#include "morvane/md5.hpp"

namespace fs = std::filesystem;

namespace {

fs::path write_temp(const std::string& name, const std::string& content) {
  fs::path path = fs::temp_directory_path() / ("morvane_md5_test_" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TEST(Md5, KnownDigests) {
  EXPECT_EQ(morvane::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(morvane::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FilesThenSaltEqualsConcatenation) {
  const std::string a(morvane::kMd5ReadSize + 7, 'a');
  const auto pa = write_temp("a", a);
  const auto pb = write_temp("b", "bb");
  EXPECT_EQ(morvane::md5_hex_files({pa.string(), pb.string()}, "salt"),
            morvane::md5_hex(a + "bb" + "salt"));
  EXPECT_EQ(morvane::md5_hex_files({}, ""), morvane::md5_hex(""));
  fs::remove(pa);
  fs::remove(pb);
}

TEST(Md5, MissingFileCarriesErrno) {
  try {
    morvane::md5_hex_files({"/nonexistent/morvane/file"}, "");
    FAIL() << "expected FileError";
  } catch (const morvane::FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), "/nonexistent/morvane/file");
  }
}

namespace {

// Whether `pattern` occurs in `stream` fed to a StreamSearch in pieces of `piece` bytes.
bool found_in_pieces(const std::string& stream, const std::string& pattern, std::size_t piece) {
  morvane::StreamSearch search(pattern);
  const auto* data = reinterpret_cast<const unsigned char*>(stream.data());
  for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
    search.feed(data + offset, std::min(piece, stream.size() - offset));
  }
  return search.found();
}

}  // namespace

TEST(StreamSearch, FindsThePatternAtEveryPositionAndSplit) {
  const std::string pattern("\x0a\x08location", 10);
  // Near misses (first and last bytes right, middle wrong; a truncated pattern),
  // long enough for the vector loops and their tails.
  std::string filler;
  for (int i = 0; i < 6; ++i) filler += std::string("\x0a\x08locaTion\x0a\x08loc", 15) + std::string(i * 7, 'x');
  for (std::size_t at = 0; at <= filler.size(); ++at) {
    std::string stream = filler;
    stream.insert(at, pattern);
    for (std::size_t piece : {1, 2, 3, 9, 10, 11, 16, 17, 33, 1000}) {
      EXPECT_TRUE(found_in_pieces(stream, pattern, piece)) << "at " << at << ", pieces of " << piece;
    }
  }
  for (std::size_t piece : {1, 4, 9, 16, 1000}) {
    EXPECT_FALSE(found_in_pieces(filler + filler, pattern, piece)) << "pieces of " << piece;
  }
}

TEST(StreamSearch, ShortAndEmptyPatterns) {
  EXPECT_TRUE(found_in_pieces("abc", "c", 1));
  EXPECT_FALSE(found_in_pieces("abc", "d", 2));
  EXPECT_TRUE(found_in_pieces("abc", "bc", 1));
  EXPECT_FALSE(found_in_pieces("abc", "", 1));
  EXPECT_FALSE(found_in_pieces("ab", "abc", 1));
}

TEST(Md5Digest, FileScanAcrossReadsAndDigestThatGoesOn) {
  const std::string pattern = "location";
  // The pattern straddles the boundary between the first two reads.
  std::string content(morvane::kMd5ReadSize + 100, 'z');
  content.replace(morvane::kMd5ReadSize - 3, pattern.size(), pattern);
  const auto path = write_temp("scan", content);
  morvane::Md5Digest md5;
  EXPECT_TRUE(md5.update_file(path.string(), pattern));
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(content));
  EXPECT_FALSE(md5.update_file(path.string(), "absent"));
  EXPECT_FALSE(md5.update_file(path.string()));
  md5.update("salt", 4);
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(content + content + content + "salt"));
  fs::remove(path);
}
