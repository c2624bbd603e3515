#include "morvane/onnx_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "fd.hpp"
#include "morvane/errors.hpp"

namespace morvane {
namespace {

// Field number of ModelProto.graph.
constexpr std::uint32_t kGraphField = 7;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

constexpr unsigned kMaxVarint = 10;  // bytes

constexpr const char* kEmpty = "it is empty";
constexpr const char* kTooLarge = "it is larger than one protobuf message can be (2 GiB)";
constexpr const char* kCutShort = "it ends inside a field";
constexpr const char* kNoFields = "its bytes are not protobuf fields";
constexpr const char* kNoGraph = "it holds no graph";
constexpr const char* kModel = "";

// Bytes read at a time by onnx_file_problem, which seeks past field values.
constexpr std::size_t kCheckReadSize = std::size_t{8} << 10;

using detail::Fd;
using detail::open_for_reading;
using detail::throw_file_error;

}  // namespace

OnnxFileCheck::OnnxFileCheck(std::uint64_t size) noexcept : size_(size) {
  if (size == 0) {
    problem_ = kEmpty;
  } else if (size > static_cast<std::uint64_t>(INT_MAX)) {
    problem_ = kTooLarge;
  }
}

void OnnxFileCheck::skipped(std::uint64_t size) noexcept {
  const std::uint64_t n = std::min(size, skip_);
  skip_ -= n;
  offset_ += n;
}

void OnnxFileCheck::fixed(std::uint64_t size) noexcept {
  if (size > size_ - offset_) {
    problem_ = kCutShort;
    return;
  }
  skip_ = size;
}

// A varint ended: a tag, a field's value or a length, as protobuf reads them.
void OnnxFileCheck::on_varint(std::uint64_t value) noexcept {
  switch (step_) {
    case Step::kTag: {
      // Protobuf keeps the low 32 bits of a tag; 0 is no field.
      const auto tag = static_cast<std::uint32_t>(value);
      if (tag == 0) {
        problem_ = kNoFields;
        return;
      }
      switch (tag & 7) {
        case kVarint:
          step_ = Step::kVarint;
          return;
        case kFixed64:
          return fixed(8);
        case kFixed32:
          return fixed(4);
        case kLengthDelimited:
          step_ = Step::kLength;
          field_ = tag >> 3;
          return;
        default:  // groups (no ONNX message has one) and wire types protobuf lacks
          problem_ = kNoFields;
          return;
      }
    }
    case Step::kVarint:
      step_ = Step::kTag;
      return;
    case Step::kLength:
      step_ = Step::kTag;
      if (value > static_cast<std::uint64_t>(INT_MAX)) {  // a length protobuf refuses
        problem_ = kNoFields;
        return;
      }
      if (value > size_ - offset_) {
        problem_ = kCutShort;
        return;
      }
      skip_ = value;
      has_graph_ = has_graph_ || field_ == kGraphField;
      return;
  }
}

void OnnxFileCheck::feed(const unsigned char* data, std::size_t size) noexcept {
  const unsigned char* p = data;
  // Bytes past the size the file had when it was opened are not judged.
  const unsigned char* const end = data + std::min<std::uint64_t>(size, size_ - offset_);
  while (p < end && problem_ == nullptr) {
    if (skip_ != 0) {
      const auto n = std::min<std::uint64_t>(skip_, static_cast<std::uint64_t>(end - p));
      p += n;
      offset_ += n;
      skip_ -= n;
      continue;
    }
    const unsigned char byte = *p++;
    ++offset_;
    varint_ |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * varint_bytes_);
    if (byte & 0x80) {
      if (++varint_bytes_ == kMaxVarint) problem_ = kNoFields;  // longer than protobuf reads
      continue;
    }
    const std::uint64_t value = varint_;
    varint_ = 0;
    varint_bytes_ = 0;
    on_varint(value);
  }
}

std::string OnnxFileCheck::finish() noexcept {
  if (problem_ == nullptr) {
    if (step_ == Step::kTag && skip_ == 0) {
      // A tag cut short is no field at all; protobuf sees no clean end.
      problem_ = varint_bytes_ != 0 ? kNoFields : has_graph_ ? kModel : kNoGraph;
    } else {
      problem_ = kCutShort;
    }
  }
  return problem_;
}

std::string onnx_file_problem(const std::string& path) {
  struct stat info {};
  const Fd fd = open_for_reading(path, info);
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  OnnxFileCheck check(static_cast<std::uint64_t>(info.st_size));
  std::array<unsigned char, kCheckReadSize> buffer;
  while (!check.judged()) {
    // Values are sought past, not read: the graph of a large model is most of it.
    if (const std::uint64_t skip = check.to_skip(); skip != 0) {
      if (::lseek(fd.get(), static_cast<off_t>(skip), SEEK_CUR) < 0) throw_file_error(errno, path);
      check.skipped(skip);
    }
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    if (n == 0) break;
    check.feed(buffer.data(), static_cast<std::size_t>(n));
  }
  return check.finish();
}

}  // namespace morvane
