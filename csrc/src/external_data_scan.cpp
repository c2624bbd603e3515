#include "morvane/external_data_scan.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace morvane {
namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// onnx.proto field numbers on the way from a model to its tensors.
constexpr std::uint32_t kTensorDataLocation = 14;
constexpr std::uint64_t kDataLocationExternal = 1;

enum WireType : unsigned { kVarint = 0, kFixed64 = 1, kDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

}  // namespace

ExternalDataScan::ExternalDataScan() { stack_.push_back({Message::kModel, 0, kNoEnd}); }

namespace {

// The message held by a length-delimited field that leads to tensors; none
// for the others, whose payload is passed over.
std::optional<ExternalDataScan::Message> child(ExternalDataScan::Message parent, std::uint32_t field) {
  using M = ExternalDataScan::Message;
  switch (parent) {
    case M::kModel:  // graph, functions
      if (field == 7) return M::kGraph;
      if (field == 25) return M::kFunction;
      break;
    case M::kGraph:  // node, initializer, sparse_initializer
      if (field == 1) return M::kNode;
      if (field == 5) return M::kTensor;
      if (field == 15) return M::kSparseTensor;
      break;
    case M::kFunction:  // node
      if (field == 7) return M::kNode;
      break;
    case M::kNode:  // attribute
      if (field == 5) return M::kAttribute;
      break;
    case M::kAttribute:  // t, tensors; g, graphs; sparse_tensor, sparse_tensors
      if (field == 5 || field == 10) return M::kTensor;
      if (field == 6 || field == 11) return M::kGraph;
      if (field == 22 || field == 23) return M::kSparseTensor;
      break;
    case M::kSparseTensor:  // values, indices
      if (field == 1 || field == 2) return M::kTensor;
      break;
    case M::kTensor:
    case M::kGroup:
      break;
  }
  return std::nullopt;
}

}  // namespace

void ExternalDataScan::fail(const char* why) noexcept {
  try {
    error_ = std::string(why) + " at byte " + std::to_string(offset_);
  } catch (...) {
    error_ = "malformed";  // short enough to need no allocation
  }
}

void ExternalDataScan::push(Message message, std::uint32_t group_field, std::uint64_t end) noexcept {
  if (stack_.size() >= kMaxDepth) return fail("messages nested too deep");
  try {
    stack_.push_back({message, group_field, end});
  } catch (...) {
    fail("out of memory");
  }
}

void ExternalDataScan::pass_over(std::uint64_t size) noexcept {
  if (size > stack_.back().end - offset_) return fail("field runs past the end of its message");
  skip_ = size;
}

void ExternalDataScan::on_key(std::uint64_t key) noexcept {
  if (key > std::numeric_limits<std::uint32_t>::max()) return fail("field key out of range");
  const auto field = static_cast<std::uint32_t>(key >> 3);
  if (field == 0) return fail("field number 0");
  field_ = field;
  switch (static_cast<unsigned>(key & 7)) {
    case kVarint:
      step_ = Step::kValue;
      return;
    case kFixed64:
      return pass_over(8);
    case kDelimited:
      step_ = Step::kLength;
      return;
    case kStartGroup:
      // Protobuf keeps a group under a message field as an unknown field:
      // its content is walked only to find its end.
      return push(Message::kGroup, field, stack_.back().end);
    case kEndGroup:
      if (stack_.back().message != Message::kGroup || stack_.back().group_field != field) {
        return fail("end of a group that was not started");
      }
      stack_.pop_back();
      return;
    case kFixed32:
      return pass_over(4);
    default:
      return fail("invalid wire type");
  }
}

void ExternalDataScan::on_value(std::uint64_t value) noexcept {
  step_ = Step::kKey;
  // Protobuf reads an enum as int32, from the low 32 bits of the varint.
  if (stack_.back().message == Message::kTensor && field_ == kTensorDataLocation &&
      (value & 0xffffffffu) == kDataLocationExternal) {
    found_ = true;
  }
}

void ExternalDataScan::on_length(std::uint64_t length) noexcept {
  step_ = Step::kKey;
  const Frame& parent = stack_.back();
  if (length > parent.end - offset_) return fail("field runs past the end of its message");
  if (const auto message = child(parent.message, field_)) return push(*message, 0, offset_ + length);
  pass_over(length);
}

void ExternalDataScan::feed(const unsigned char* data, std::size_t size) noexcept {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  while (p < end && !done()) {
    if (skip_ != 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, static_cast<std::uint64_t>(end - p)));
      p += n;
      offset_ += n;
      skip_ -= n;
      continue;
    }
    if (step_ == Step::kKey && varint_bytes_ == 0) {
      // Between two fields: leave the messages that end here.
      while (stack_.back().message != Message::kGroup && stack_.back().end == offset_) stack_.pop_back();
    }
    if (offset_ >= stack_.back().end) return fail("field runs past the end of its message");
    const unsigned char byte = *p++;
    ++offset_;
    varint_ |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * varint_bytes_);
    if (byte & 0x80) {
      if (++varint_bytes_ == 10) return fail("varint longer than 10 bytes");
      continue;
    }
    const std::uint64_t value = varint_;
    varint_ = 0;
    varint_bytes_ = 0;
    switch (step_) {
      case Step::kKey:
        on_key(value);
        break;
      case Step::kValue:
        on_value(value);
        break;
      case Step::kLength:
        on_length(value);
        break;
    }
  }
}

void ExternalDataScan::finish() noexcept {
  if (done()) return;
  if (skip_ != 0 || varint_bytes_ != 0 || step_ != Step::kKey) return fail("the data ends inside a field");
  while (stack_.size() > 1 && stack_.back().message != Message::kGroup && stack_.back().end == offset_) {
    stack_.pop_back();
  }
  if (stack_.size() > 1) {
    fail(stack_.back().message == Message::kGroup ? "the data ends inside a group" : "the data ends inside a message");
  }
}

}  // namespace morvane
