#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_helpers.hpp"
#include "morvane/errors.hpp"
#include "morvane/external_data_scan.hpp"
#include "morvane/md5.hpp"

namespace fs = std::filesystem;

namespace {

fs::path write_temp(const std::string& name, const std::string& content) {
  return morvane_test::write_temp("md5", name, content);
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
  morvane_test::expect_missing_file_error([] { morvane::md5_hex_files({"/nonexistent/morvane/file"}, ""); },
                                          "/nonexistent/morvane/file");
}

TEST(Md5Digest, FileWalkAcrossReadsAndDigestThatGoesOn) {
  // A model whose only field, a graph, holds padding and then an external
  // tensor that straddles the boundary between the first two reads.
  const std::string tensor("\x70\x01", 2);  // data_location: EXTERNAL
  std::string graph = "\x12";                // name, 3-byte length
  const std::size_t name_size = morvane::kMd5ReadSize - 11;
  graph += static_cast<char>(0x80 | (name_size & 0x7f));
  graph += static_cast<char>(0x80 | ((name_size >> 7) & 0x7f));
  graph += static_cast<char>(name_size >> 14);
  graph += std::string(name_size, 'n');
  graph += std::string("\x2a\x02", 2) + tensor;  // initializer
  std::string content = "\x3a";                   // graph, 3-byte length
  content += static_cast<char>(0x80 | (graph.size() & 0x7f));
  content += static_cast<char>(0x80 | ((graph.size() >> 7) & 0x7f));
  content += static_cast<char>(graph.size() >> 14);
  content += graph;
  ASSERT_GT(content.size(), morvane::kMd5ReadSize);
  ASSERT_LT(content.size() - tensor.size(), morvane::kMd5ReadSize);
  const auto path = write_temp("walk", content);
  morvane::Md5Digest md5;
  morvane::ExternalDataScan scan;
  md5.update_file(path.string(), &scan);
  EXPECT_TRUE(scan.found());
  EXPECT_EQ(scan.error(), "");
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(content));
  md5.update_file(path.string());
  md5.update("salt", 4);
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(content + content + "salt"));

  // Cut short, the same bytes are no encoding.
  const auto cut = write_temp("walk_cut", content.substr(0, content.size() - 3));
  morvane::ExternalDataScan cut_scan;
  md5.update_file(cut.string(), &cut_scan);
  EXPECT_FALSE(cut_scan.found());
  EXPECT_NE(cut_scan.error(), "");
  fs::remove(path);
  fs::remove(cut);
}
