#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace morvane {

// Why the file at `path` cannot be a binary ONNX model, judged from its
// top-level protobuf fields alone (the graph and other messages are skipped,
// not read): a field cut short by the end of the file, bytes that are no
// protobuf field, no graph field, more bytes than one protobuf message may
// have, or a path that is not a regular file. Empty when none applies.
// Never waits on a FIFO or device. Throws FileError when the file cannot be
// opened or read.
std::string onnx_file_problem(const std::string& path);

// The judgement of onnx_file_problem, made on the bytes of a file fed in
// pieces: for a reader that reads every byte anyway (the model digest) and
// for onnx_file_problem itself, which seeks past what the walk skips.
class OnnxFileCheck {
 public:
  // `size`: the file's size, from the status of the open file. The walk
  // judges that many bytes; a file that grows meanwhile is judged by them.
  explicit OnnxFileCheck(std::uint64_t size) noexcept;

  // Walks the next piece of the file. Does nothing once judged().
  void feed(const unsigned char* data, std::size_t size) noexcept;

  // Bytes of a field's value that the walk passes over next: a reader that
  // has no other use for them may seek past them and report it to skipped().
  std::uint64_t to_skip() const noexcept { return skip_; }
  void skipped(std::uint64_t size) noexcept;

  // Whether the judgement is made before the end: the rest of the file cannot change it.
  bool judged() const noexcept { return problem_ != nullptr; }

  // The file ended: why it cannot be a binary ONNX model, or empty.
  std::string finish() noexcept;

 private:
  enum class Step : std::uint8_t { kTag, kVarint, kLength };

  void on_varint(std::uint64_t value) noexcept;
  void fixed(std::uint64_t size) noexcept;

  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::uint64_t skip_ = 0;
  std::uint64_t varint_ = 0;
  unsigned varint_bytes_ = 0;
  Step step_ = Step::kTag;
  std::uint32_t field_ = 0;  // field number of the length being read
  bool has_graph_ = false;
  const char* problem_ = nullptr;
};

}  // namespace morvane
