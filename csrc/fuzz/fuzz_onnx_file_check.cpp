// libFuzzer target: the judgement of a model file's top-level fields on
// arbitrary bytes. It never reads past its input and gives the same verdict
// whatever pieces the bytes arrive in, whether skips pass over the bytes (as
// a seek does) or read them (as the digest's reader does).
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvane/onnx_file.hpp"

namespace {

using google::protobuf::io::ArrayInputStream;
using google::protobuf::io::CopyingInputStream;
using google::protobuf::io::CopyingInputStreamAdaptor;

// Hands out the bytes in reads of at most `piece`; skips read them too.
class PieceReader final : public CopyingInputStream {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  int Read(void* buffer, int size) override {
    const std::size_t n = std::min({static_cast<std::size_t>(size), piece_, size_ - offset_});
    if (n != 0) std::memcpy(buffer, data_ + offset_, n);
    offset_ += n;
    return static_cast<int>(n);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

std::string skipping(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  ArrayInputStream input(data, static_cast<int>(size), static_cast<int>(piece));
  return morvane::onnx_stream_problem(input, size);
}

std::string reading(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  PieceReader reader(data, size, piece);
  CopyingInputStreamAdaptor input(&reader, static_cast<int>(piece));
  return morvane::onnx_stream_problem(input, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string whole = skipping(data, size, std::max<std::size_t>(size, 1));
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
  if (skipping(data, size, piece) != whole || reading(data, size, piece) != whole) std::abort();
  return 0;
}
