#pragma once

#include <google/protobuf/io/zero_copy_stream.h>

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

// The judgement of onnx_file_problem on the bytes of a regular file of `size`
// bytes (its size from the status of the open file), read from `input`. Only
// the first `size` bytes are judged: a file that grows meanwhile is judged by
// the bytes it had. Field values are passed over with input.Skip(), which a
// reader may turn into a seek; reads may go ahead of what the walk takes.
std::string onnx_stream_problem(google::protobuf::io::ZeroCopyInputStream& input, std::uint64_t size);

}  // namespace morvane
