// libFuzzer target: the judgement of a model file's top-level fields on
// arbitrary bytes. It never reads past its input and gives the same verdict
// whatever pieces the bytes arrive in, and when the walk seeks past what it skips.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "morvane/onnx_file.hpp"

namespace {

std::string judge(const std::uint8_t* data, std::size_t size, std::size_t piece, bool seek) {
  morvane::OnnxFileCheck check(size);
  std::size_t offset = 0;
  while (offset < size && !check.judged()) {
    if (seek && check.to_skip() != 0) {
      const std::uint64_t skip = check.to_skip();
      check.skipped(skip);
      offset += static_cast<std::size_t>(skip);
      continue;
    }
    const std::size_t n = std::min(piece, size - offset);
    check.feed(data + offset, n);
    offset += n;
  }
  return check.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string whole = judge(data, size, std::max<std::size_t>(size, 1), false);
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  if (judge(data, size, piece, false) != whole || judge(data, size, piece, true) != whole) std::abort();
  return 0;
}
