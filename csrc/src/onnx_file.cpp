#include "morvane/onnx_file.hpp"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "fd.hpp"
#include "morvane/errors.hpp"

namespace morvane {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::FileInputStream;

// Field number of ModelProto.graph.
constexpr std::uint32_t kGraphField = 7;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

using detail::Fd;
using detail::throw_file_error;

constexpr const char* kCutShort = "it ends inside a field";
constexpr const char* kNoFields = "its bytes are not protobuf fields";

// Walks the top-level fields of a file of `size` bytes, skipping their values.
std::string walk_fields(CodedInputStream& in, std::uint64_t size) {
  bool has_graph = false;
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    // A skip may seek past the end without failing: the position tells.
    const auto position = static_cast<std::uint64_t>(in.CurrentPosition());
    if (tag == 0) {
      if (!in.ConsumedEntireMessage()) return kNoFields;  // field number 0, or a broken tag
      if (position > size) return kCutShort;
      return has_graph ? "" : "it holds no graph";
    }
    bool ok = false;
    switch (tag & 7) {
      case kVarint: {
        std::uint64_t value;
        ok = in.ReadVarint64(&value);
        break;
      }
      case kFixed64: {
        std::uint64_t value;
        ok = in.ReadLittleEndian64(&value);
        break;
      }
      case kFixed32: {
        std::uint32_t value;
        ok = in.ReadLittleEndian32(&value);
        break;
      }
      case kLengthDelimited: {
        int length = 0;
        if (!in.ReadVarintSizeAsInt(&length)) break;
        const auto end = static_cast<std::uint64_t>(in.CurrentPosition()) + static_cast<std::uint64_t>(length);
        if (end > size) return kCutShort;
        ok = in.Skip(length);
        has_graph = has_graph || (tag >> 3) == kGraphField;
        break;
      }
      default:  // groups (no ONNX message has one) and wire types protobuf lacks
        return kNoFields;
    }
    if (!ok) return static_cast<std::uint64_t>(in.CurrentPosition()) >= size ? kCutShort : kNoFields;
  }
}

}  // namespace

std::string onnx_file_problem(const std::string& path) {
  // Non-blocking: should a FIFO take the file's place, opening it never waits.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw_file_error(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_file_error(errno, path);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return "it is empty";
  if (size > static_cast<std::uint64_t>(INT_MAX)) return "it is larger than one protobuf message can be (2 GiB)";
  // Reads stay blocking for a regular file; the flag only guarded the open.
  FileInputStream raw(fd.get());
  CodedInputStream in(&raw);
  std::string problem = walk_fields(in, size);
  if (raw.GetErrno() != 0) throw_file_error(raw.GetErrno(), path);
  return problem;
}

}  // namespace morvane
