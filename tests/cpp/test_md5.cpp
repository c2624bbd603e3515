#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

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

namespace {

// A FIFO nobody writes to: opening it for reading the usual way waits for ever.
struct Fifo {
  fs::path path = fs::temp_directory_path() / ("morvane_md5_test_fifo_" + std::to_string(::getpid()));
  Fifo() {
    fs::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  ~Fifo() { fs::remove(path); }
};

// `call` throws NotRegularFileError for `path`, whose st_mode passes `is_kind`.
template <class Call>
void expect_not_regular(Call call, const std::string& path, bool (*is_kind)(mode_t)) {
  try {
    call();
    ADD_FAILURE() << "expected NotRegularFileError for " << path;
  } catch (const morvane::NotRegularFileError& e) {
    EXPECT_EQ(e.path(), path);
    EXPECT_TRUE(is_kind(static_cast<mode_t>(e.mode()))) << e.mode();
  }
}

bool is_fifo(mode_t mode) { return S_ISFIFO(mode); }
bool is_directory(mode_t mode) { return S_ISDIR(mode); }
bool is_character_device(mode_t mode) { return S_ISCHR(mode); }

}  // namespace

TEST(Md5Digest, NoRegularFileIsReadOrWaitedOn) {
  const Fifo fifo;
  const std::string directory = fs::temp_directory_path().string();
  // /dev/zero never ends: a read of it would not come back.
  for (const auto& [path, is_kind] : {std::pair{fifo.path.string(), &is_fifo}, std::pair{directory, &is_directory},
                                      std::pair{std::string("/dev/zero"), &is_character_device}}) {
    morvane::Md5Digest md5;
    expect_not_regular([&] { md5.update_file(path); }, path, is_kind);
    expect_not_regular([&] { md5.update_model_file(path); }, path, is_kind);
    expect_not_regular([&] { morvane::md5_hex_files({path}, ""); }, path, is_kind);
    EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(""));
  }
}

TEST(Md5Digest, ModelFileReadOnceForDigestWalkAndJudgement) {
  // ir_version, then a graph whose initializer keeps its data in a file.
  const std::string tensor("\x42\x01w\x70\x01", 5);  // name "w", data_location: EXTERNAL
  const std::string graph = std::string("\x2a", 1) + static_cast<char>(tensor.size()) + tensor;
  const std::string model = std::string("\x08\x08\x3a", 3) + static_cast<char>(graph.size()) + graph;
  const auto path = write_temp("external", model);
  morvane::Md5Digest md5;
  const morvane::ModelFileWalk walk = md5.update_model_file(path.string());
  EXPECT_TRUE(walk.scan.found());
  EXPECT_EQ(walk.scan.error(), "");
  EXPECT_EQ(walk.problem, "");
  EXPECT_EQ(walk.size, model.size());
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(model));

  // No model and no file: judged, and still digested whole.
  const std::string notes = "external data: see w.bin\n";
  const auto text = write_temp("notes", notes);
  const morvane::ModelFileWalk text_walk = md5.update_model_file(text.string());
  EXPECT_FALSE(text_walk.scan.found());
  EXPECT_EQ(text_walk.problem, "its bytes are not protobuf fields");
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(model + notes));
  const auto empty = write_temp("empty", "");
  EXPECT_EQ(md5.update_model_file(empty.string()).problem, "it is empty");
  morvane_test::expect_missing_file_error([&] { md5.update_model_file("/nonexistent/morvane/model.onnx"); },
                                          "/nonexistent/morvane/model.onnx");
  fs::remove(path);
  fs::remove(text);
  fs::remove(empty);
}

TEST(Md5Digest, ModelFileLargerThanAReadIsDigestedWholePastItsVerdict) {
  // A graph of one and a half reads whose external tensor comes last, then a
  // field number 0 and more than a read of bytes after it: the judgement
  // skips the graph and stops early, yet every byte is read and digested.
  const std::string tensor("\x2a\x05\x42\x01w\x70\x01", 7);  // initializer "w", data_location: EXTERNAL
  const std::size_t name_size = morvane::kMd5ReadSize + morvane::kMd5ReadSize / 2;
  std::string graph = "\x12";  // name, 3-byte length
  graph += static_cast<char>(0x80 | (name_size & 0x7f));
  graph += static_cast<char>(0x80 | ((name_size >> 7) & 0x7f));
  graph += static_cast<char>(name_size >> 14);
  graph += std::string(name_size, 'n') + tensor;
  std::string content = "\x3a";  // graph, 3-byte length
  content += static_cast<char>(0x80 | (graph.size() & 0x7f));
  content += static_cast<char>(0x80 | ((graph.size() >> 7) & 0x7f));
  content += static_cast<char>(graph.size() >> 14);
  content += graph;
  ASSERT_LT(graph.size(), std::size_t{1} << 21);  // fits the 3-byte lengths
  const std::string model = content;
  content += std::string(1, '\0') + std::string(morvane::kMd5ReadSize + 5, 't');
  const auto path = write_temp("large", content);
  const auto model_path = write_temp("large_model", model);
  morvane::Md5Digest md5;
  const morvane::ModelFileWalk walk = md5.update_model_file(path.string());
  EXPECT_EQ(walk.problem, "its bytes are not protobuf fields");
  EXPECT_TRUE(walk.scan.found());
  EXPECT_EQ(walk.size, content.size());
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(content));
  morvane::Md5Digest model_md5;
  const morvane::ModelFileWalk model_walk = model_md5.update_model_file(model_path.string());
  EXPECT_EQ(model_walk.problem, "");
  EXPECT_TRUE(model_walk.scan.found());
  EXPECT_EQ(model_md5.hexdigest(), morvane::md5_hex(model));
  EXPECT_THROW(md5.update_model_file(path.string(), 0), std::invalid_argument);
  EXPECT_THROW(md5.update_model_file(path.string(), morvane::kMd5ReadSize + 1), std::invalid_argument);
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(content));
  fs::remove(path);
  fs::remove(model_path);
}
