#include <gtest/gtest.h>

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
