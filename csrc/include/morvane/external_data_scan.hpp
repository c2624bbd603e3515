#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane {

// Walks the binary protobuf encoding of an onnx ModelProto, fed in pieces, and
// tells whether a tensor of it may keep its data in an external file: a
// TensorProto with data_location EXTERNAL among the graph's initializers and
// sparse initializers, the tensors of node attributes, subgraphs at any depth,
// and the nodes of the model's functions. Only keys, lengths and varint
// values are read; every other payload is passed over without a look.
//
// The walk reads the encoding as protobuf does, whatever valid form it takes
// (overlong varints, fields in any order, repeated or unknown fields, groups).
// Bytes that are no valid encoding stop it with error() set; they are no model
// that protobuf would read.
class ExternalDataScan {
 public:
  // Nesting of messages and groups beyond which the walk gives up.
  static constexpr std::size_t kMaxDepth = 256;

  ExternalDataScan();

  // Walks the next piece of the encoding. Does nothing once found() or
  // error() is set.
  void feed(const unsigned char* data, std::size_t size) noexcept;

  // The encoding ended: sets error() when it ended inside a field.
  void finish() noexcept;

  // Whether a tensor with data_location EXTERNAL was met (its message may
  // still lose that value to a later occurrence of the field: parse to know).
  bool found() const noexcept { return found_; }

  // Why the bytes are no valid encoding, with the offset; empty while they may be one.
  const std::string& error() const noexcept { return error_; }

  // Messages the walk goes into; groups are walked only to find their end.
  enum class Message : std::uint8_t { kModel, kGraph, kFunction, kNode, kAttribute, kSparseTensor, kTensor, kGroup };

 private:
  struct Frame {
    Message message;
    std::uint32_t group_field;  // field number of a group, 0 for a message
    std::uint64_t end;          // offset where a message ends; a group's is its parent's
  };
  enum class Step : std::uint8_t { kKey, kValue, kLength };

  bool done() const noexcept { return found_ || !error_.empty(); }
  void fail(const char* why) noexcept;
  const unsigned char* walk_fields(const unsigned char* p, const unsigned char* end) noexcept;
  void dispatch(std::uint64_t value) noexcept;
  void on_key(std::uint64_t key) noexcept;
  void on_value(std::uint64_t value) noexcept;
  void on_length(std::uint64_t length) noexcept;
  void push(Message message, std::uint32_t group_field, std::uint64_t end) noexcept;
  void pass_over(std::uint64_t size) noexcept;

  std::vector<Frame> stack_;
  std::uint64_t offset_ = 0;
  std::uint64_t skip_ = 0;  // payload bytes still to pass over
  std::uint64_t varint_ = 0;
  unsigned varint_bytes_ = 0;
  Step step_ = Step::kKey;
  std::uint32_t field_ = 0;  // field number of the value or length being read
  bool found_ = false;
  std::string error_;
};

}  // namespace morvane
