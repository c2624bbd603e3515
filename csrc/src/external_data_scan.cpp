#include "morvane/external_data_scan.hpp"

#include <algorithm>
#include <limits>
#include <array>

namespace morvane {
namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned kMaxVarint = 10;  // bytes

// onnx.proto field numbers on the way from a model to its tensors.
constexpr std::uint32_t kTensorDataLocation = 14;
constexpr std::uint64_t kDataLocationExternal = 1;

enum WireType : unsigned { kVarint = 0, kFixed64 = 1, kDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

}  // namespace

ExternalDataScan::ExternalDataScan() { stack_.push_back({Message::kModel, 0, kNoEnd}); }

namespace {

using Message = ExternalDataScan::Message;

constexpr std::uint32_t kChildFields = 32;  // the fields below lead to tensors
constexpr auto kNoChild = static_cast<std::uint8_t>(0xff);

// The message held by each length-delimited field that leads to tensors, by
// parent and field number; kNoChild for the others, whose payload is passed over.
constexpr auto kChild = [] {
  std::array<std::array<std::uint8_t, kChildFields>, 8> table{};
  for (auto& row : table) row.fill(kNoChild);
  auto set = [&](Message parent, std::uint32_t field, Message message) {
    table[static_cast<std::size_t>(parent)][field] = static_cast<std::uint8_t>(message);
  };
  set(Message::kModel, 7, Message::kGraph);  // graph
  set(Message::kModel, 25, Message::kFunction);  // functions
  set(Message::kGraph, 1, Message::kNode);  // node
  set(Message::kGraph, 5, Message::kTensor);  // initializer
  set(Message::kGraph, 15, Message::kSparseTensor);  // sparse_initializer
  set(Message::kFunction, 7, Message::kNode);  // node
  set(Message::kNode, 5, Message::kAttribute);  // attribute
  set(Message::kAttribute, 5, Message::kTensor);  // t
  set(Message::kAttribute, 10, Message::kTensor);  // tensors
  set(Message::kAttribute, 6, Message::kGraph);  // g
  set(Message::kAttribute, 11, Message::kGraph);  // graphs
  set(Message::kAttribute, 22, Message::kSparseTensor);  // sparse_tensor
  set(Message::kAttribute, 23, Message::kSparseTensor);  // sparse_tensors
  set(Message::kSparseTensor, 1, Message::kTensor);  // values
  set(Message::kSparseTensor, 2, Message::kTensor);  // indices
  return table;
}();

std::uint8_t child(Message parent, std::uint32_t field) {
  return field < kChildFields ? kChild[static_cast<std::size_t>(parent)][field] : kNoChild;
}

bool is_external(Message message, std::uint32_t field, std::uint64_t value) {
  // Protobuf reads an enum as int32, from the low 32 bits of the varint.
  return message == Message::kTensor && field == kTensorDataLocation && (value & 0xffffffffu) == kDataLocationExternal;
}

// Reads a varint from p, which has `limit` (at most kMaxVarint) bytes to
// read; returns its size, 0 when it does not end within them.
[[gnu::always_inline]] inline unsigned read_varint(const unsigned char* p, std::uint64_t limit, std::uint64_t& value) {
  std::uint64_t v = 0;
  for (unsigned n = 0; n < limit; ++n) {
    v |= static_cast<std::uint64_t>(p[n] & 0x7f) << (7 * n);
    if (!(p[n] & 0x80)) {
      value = v;
      return n + 1;
    }
  }
  return 0;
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
  if (is_external(stack_.back().message, field_, value)) found_ = true;
}

void ExternalDataScan::on_length(std::uint64_t length) noexcept {
  step_ = Step::kKey;
  const Frame& parent = stack_.back();
  if (length > parent.end - offset_) return fail("field runs past the end of its message");
  const std::uint8_t message = child(parent.message, field_);
  if (message != kNoChild) return push(static_cast<Message>(message), 0, offset_ + length);
  pass_over(length);
}

void ExternalDataScan::dispatch(std::uint64_t value) noexcept {
  switch (step_) {
    case Step::kKey:
      return on_key(value);
    case Step::kValue:
      return on_value(value);
    case Step::kLength:
      return on_length(value);
  }
}

const unsigned char* ExternalDataScan::walk_fields(const unsigned char* p, const unsigned char* const end) noexcept {
  // A field whose key and value or length lie within the piece and within its
  // message is walked here whole; anything out of the common (groups, errors,
  // nesting too deep) is left to the byte-wise walk, from the field's start.
  std::uint64_t offset = offset_;
  Frame top = stack_.back();
  while (static_cast<std::size_t>(end - p) >= 2 * kMaxVarint) {
    while (top.message != Message::kGroup && top.end == offset) {
      stack_.pop_back();
      top = stack_.back();
    }
    const std::uint64_t room = top.end - offset;
    if (room == 0) break;
    std::uint64_t key = p[0];
    unsigned key_size = 1;
    if (key & 0x80) {
      key_size = read_varint(p, std::min<std::uint64_t>(room, kMaxVarint), key);
      if (key_size == 0 || key > std::numeric_limits<std::uint32_t>::max()) break;
    }
    if (key >> 3 == 0) break;
    const auto field = static_cast<std::uint32_t>(key >> 3);
    const unsigned wire = key & 7;
    if (wire == kVarint || wire == kDelimited) {
      if (key_size == room) break;
      std::uint64_t value = p[key_size];
      unsigned value_size = 1;
      if (value & 0x80) {
        value_size = read_varint(p + key_size, std::min<std::uint64_t>(room - key_size, kMaxVarint), value);
        if (value_size == 0) break;
      }
      const std::uint64_t size = key_size + value_size;
      p += size;
      offset += size;
      if (wire == kVarint) {
        if (is_external(top.message, field, value)) {
          found_ = true;
          break;
        }
        continue;
      }
      const std::uint8_t message = child(top.message, field);
      if (value > room - size || (message != kNoChild && stack_.size() >= kMaxDepth)) {
        p -= size;  // left to the byte-wise walk
        offset -= size;
        break;
      }
      if (message != kNoChild) {
        offset_ = offset;  // the offset of an error push reports
        push(static_cast<Message>(message), 0, offset + value);
        if (done()) break;
        top = stack_.back();
        continue;
      }
      const auto available = static_cast<std::uint64_t>(end - p);
      if (value > available) {
        skip_ = value - available;
        offset += available;
        p = end;
        break;
      }
      p += value;
      offset += value;
    } else if (wire == kFixed32 || wire == kFixed64) {
      const std::uint64_t size = key_size + (wire == kFixed32 ? 4 : 8);
      if (size > room) break;
      p += size;
      offset += size;
    } else {
      break;
    }
  }
  offset_ = offset;
  return p;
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
      const unsigned char* const walked = walk_fields(p, end);
      if (walked != p) {
        p = walked;
        continue;
      }
      // Between two fields: leave the messages that end here.
      while (stack_.back().message != Message::kGroup && stack_.back().end == offset_) stack_.pop_back();
    }
    if (offset_ >= stack_.back().end) return fail("field runs past the end of its message");
    const unsigned char byte = *p++;
    ++offset_;
    varint_ |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * varint_bytes_);
    if (byte & 0x80) {
      if (++varint_bytes_ == kMaxVarint) return fail("varint longer than 10 bytes");
      continue;
    }
    const std::uint64_t value = varint_;
    varint_ = 0;
    varint_bytes_ = 0;
    dispatch(value);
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
