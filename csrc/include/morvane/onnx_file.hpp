#pragma once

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

}  // namespace morvane
