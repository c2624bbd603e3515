/*
 * Checks the judgement of whether a file looks like a model, which comes back as a problem text
 * that is empty for an acceptable file. One table of byte strings runs through three tests: the
 * plain check, the judgement made while digesting, and the same with tiny reads, so the two routes
 * cannot drift apart. Separate tests cover paths that are not regular files or do not exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_helpers.hpp"
#include "morvane/errors.hpp"
#include "morvane/md5.hpp"
#include "morvane/onnx_file.hpp"

namespace fs = std::filesystem;

namespace {

fs::path write_temp(const std::string& name, const std::string& content) {
  return morvane_test::write_temp("onnx_file", name, content);
}

struct Case {
  const char* name;
  std::string bytes;
  // Compared as exact text, so rewording a message means changing this table too.
  const char* problem;
};

// ir_version 8, then a graph of three bytes, then an opset import.
const std::string kModel = std::string("\x08\x08", 2) + std::string("\x3a\x03", 2) + "abc" + std::string("\x42\x02\x10\x11", 4);

class OnnxFileProblem : public ::testing::TestWithParam<Case> {};

TEST_P(OnnxFileProblem, JudgesTopLevelFields) {
  const Case& c = GetParam();
  const fs::path path = write_temp(c.name, c.bytes);
  EXPECT_EQ(morvane::onnx_file_problem(path.string()), c.problem);
  fs::remove(path);
}

// Size and digest must cover the whole file even when the judgement is settled early, as with a
// bad tag in the first bytes.
TEST_P(OnnxFileProblem, DigestReadGivesTheSameJudgement) {
  const Case& c = GetParam();
  const fs::path path = write_temp(c.name, c.bytes);
  morvane::Md5Digest md5;
  const morvane::ModelFileWalk walk = md5.update_model_file(path.string());
  EXPECT_EQ(walk.problem, c.problem);
  EXPECT_EQ(walk.size, c.bytes.size());
  EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(c.bytes));
  fs::remove(path);
}

TEST_P(OnnxFileProblem, ReadsOfAnySizeGiveTheSameJudgementAndDigest) {
  const Case& c = GetParam();
  const fs::path path = write_temp(c.name, c.bytes);
  // Reads of one byte split every tag, length and value longer than that, while reads of 7 end
  // exactly where the graph of kModel does. The digest accumulates over files, so each size starts
  // a new one.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    morvane::Md5Digest md5;
    const morvane::ModelFileWalk walk = md5.update_model_file(path.string(), piece);
    EXPECT_EQ(walk.problem, c.problem) << "reads of " << piece;
    EXPECT_EQ(walk.size, c.bytes.size()) << "reads of " << piece;
    EXPECT_EQ(md5.hexdigest(), morvane::md5_hex(c.bytes)) << "reads of " << piece;
  }
  fs::remove(path);
}

// In text, 'h' is a varint field with 'e' as its value, and 'l' (0x6c) is then an end-group tag,
// which is refused. In tag_over_32_bits the tag is 2^32 + 0x3a, which keeps 0x3a. In
// length_over_int_max the length is 8 << 28 = 2^31, one more than an int holds. A cut tag counts
// as bytes that are not fields, but a cut value or length as an end inside a field.
INSTANTIATE_TEST_SUITE_P(
    Files, OnnxFileProblem,
    ::testing::Values(
        Case{"model", kModel, ""},
        // Fields of every wire type a message has: fixed64 and fixed32 too.
        Case{"fixed", kModel + std::string("\x49", 1) + std::string(8, '\x01') + std::string("\x55", 1) + std::string(4, '\x02'), ""},
        Case{"empty", "", "it is empty"},
        Case{"no_graph", std::string("\x08\x08", 2), "it holds no graph"},
        Case{"graph_cut_short", kModel.substr(0, 5), "it ends inside a field"},
        Case{"length_past_end", std::string("\x3a\x7f", 2) + "abc", "it ends inside a field"},
        Case{"varint_cut_short", std::string("\x3a\x01x\x08\x80", 5), "it ends inside a field"},
        Case{"fixed64_cut_short", kModel + std::string("\x49\x01\x02", 3), "it ends inside a field"},
        Case{"tag_zero", kModel + std::string("\x00", 1), "its bytes are not protobuf fields"},
        Case{"group", kModel + std::string("\x4b", 1), "its bytes are not protobuf fields"},
        Case{"text", "hello, this is no model\n", "its bytes are not protobuf fields"},
        Case{"overlong_varint", std::string("\x08", 1) + std::string(11, '\xff') + kModel, "its bytes are not protobuf fields"},
        // A tag keeps its low 32 bits, as protobuf reads it: here the graph's.
        Case{"tag_over_32_bits", std::string("\xba\x80\x80\x80\x10\x03", 6) + "abc", ""},
        Case{"tag_cut_short", kModel + std::string("\x80", 1), "its bytes are not protobuf fields"},
        Case{"length_over_int_max", kModel + std::string("\x12\x80\x80\x80\x80\x08", 6), "its bytes are not protobuf fields"},
        Case{"no_value_after_tag", kModel + std::string("\x10", 1), "it ends inside a field"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
// regression would hang this test rather than fail it.
TEST(OnnxFile, NotARegularFileIsNeverWaitedOn) {
  const fs::path fifo = fs::temp_directory_path() / ("morvane_onnx_file_test_fifo_" + std::to_string(::getpid()));
  // A leftover of the same name would make mkfifo fail; removing a path that does not exist is no
  // error.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(morvane::onnx_file_problem(fifo.string()), "it is not a regular file");
  fs::remove(fifo);
  EXPECT_EQ(morvane::onnx_file_problem(fs::temp_directory_path().string()), "it is not a regular file");
}

TEST(OnnxFile, MissingFileCarriesErrno) {
  morvane_test::expect_missing_file_error([] { morvane::onnx_file_problem("/nonexistent/morvane/model.onnx"); },
                                          "/nonexistent/morvane/model.onnx");
}

}  // namespace
