#include "morvane/onnx_file.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>

#include "fd.hpp"
#include "morvane/errors.hpp"

namespace morvane {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::FileInputStream;
using google::protobuf::io::ZeroCopyInputStream;

// Field number of ModelProto.graph.
constexpr std::uint32_t kGraphField = 7;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Bytes of the longest varint protobuf reads.
constexpr std::uint64_t kMaxVarintBytes = 10;

constexpr const char* kEmpty = "it is empty";
constexpr const char* kTooLarge = "it is larger than one protobuf message can be (2 GiB)";
constexpr const char* kCutShort = "it ends inside a field";
constexpr const char* kNoFields = "its bytes are not protobuf fields";
constexpr const char* kNoGraph = "it holds no graph";
constexpr const char* kModel = "";

using detail::Fd;
using detail::open_for_reading;
using detail::throw_file_error;

// Bytes of the file after the walk's position.
std::uint64_t bytes_left(const CodedInputStream& in, std::uint64_t size) {
  return size - static_cast<std::uint64_t>(in.CurrentPosition());
}

// Why a varint that had `left` bytes before the end of the file could not be
// read: the end came first, or it ran on past the longest varint. Protobuf's
// reader tells the two apart by where it stops, which depends on its buffers.
const char* varint_problem(std::uint64_t left) { return left < kMaxVarintBytes ? kCutShort : kNoFields; }

// Reads or skips the value of the field `tag` began; null when it is whole.
const char* pass_value(CodedInputStream& in, std::uint32_t tag, std::uint64_t size, bool& has_graph) {
  const std::uint64_t left = bytes_left(in, size);
  switch (tag & 7) {
    case kVarint: {
      std::uint64_t value;
      return in.ReadVarint64(&value) ? nullptr : varint_problem(left);
    }
    case kFixed64: {
      std::uint64_t value;
      return in.ReadLittleEndian64(&value) ? nullptr : kCutShort;
    }
    case kFixed32: {
      std::uint32_t value;
      return in.ReadLittleEndian32(&value) ? nullptr : kCutShort;
    }
    case kLengthDelimited: {
      // Read whole: ReadVarint32 would keep the low 32 bits of a length of 4 GiB or more.
      std::uint64_t length;
      if (!in.ReadVarint64(&length)) return varint_problem(left);
      if (length > static_cast<std::uint64_t>(INT_MAX)) return kNoFields;  // a length protobuf refuses
      if (length > bytes_left(in, size)) return kCutShort;
      // Skip fails only when the file turns out shorter than its status said.
      if (!in.Skip(static_cast<int>(length))) return kCutShort;
      has_graph = has_graph || (tag >> 3) == kGraphField;
      return nullptr;
    }
    default:  // groups (no ONNX message has one) and wire types protobuf lacks
      return kNoFields;
  }
}

// Walks the top-level fields of a file of `size` bytes, skipping their values.
const char* walk_fields(CodedInputStream& in, std::uint64_t size) {
  bool has_graph = false;
  for (;;) {
    // Protobuf keeps the low 32 bits of a tag; 0 is the end, or no field.
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (!in.ConsumedEntireMessage()) return kNoFields;  // field number 0, or a broken tag
      return has_graph ? kModel : kNoGraph;
    }
    if (const char* problem = pass_value(in, tag, size, has_graph)) return problem;
  }
}

}  // namespace

std::string onnx_stream_problem(ZeroCopyInputStream& input, std::uint64_t size) {
  if (size == 0) return kEmpty;
  if (size > static_cast<std::uint64_t>(INT_MAX)) return kTooLarge;
  CodedInputStream in(&input);
  // The end of the judged bytes is a clean end for protobuf, as the end of the input is.
  in.PushLimit(static_cast<int>(size));
  return walk_fields(in, size);
}

std::string onnx_file_problem(const std::string& path) {
  struct stat info {};
  const Fd fd = open_for_reading(path, info);
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  // Values are sought past, not read: the graph of a large model is most of it.
  FileInputStream input(fd.get());
  std::string problem = onnx_stream_problem(input, static_cast<std::uint64_t>(info.st_size));
  if (input.GetErrno() != 0) throw_file_error(input.GetErrno(), path);
  return problem;
}

}  // namespace morvane
