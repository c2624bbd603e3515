#include "morvane/md5.hpp"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>

#include "fd.hpp"
#include "morvane/errors.hpp"
#include "morvane/external_data_scan.hpp"
#include "morvane/onnx_file.hpp"

namespace morvane {
namespace {

// Bytes hashed, then walked, at a time: the walk finds them still in cache.
constexpr std::size_t kScanSlice = std::size_t{64} << 10;

struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::runtime_error("cannot allocate MD5 digest");
  return ctx;
}

using detail::Fd;
using detail::open_regular_file;
using detail::throw_file_error;
using google::protobuf::io::CopyingInputStream;
using google::protobuf::io::CopyingInputStreamAdaptor;

}  // namespace

struct Md5Digest::Context {
  CtxPtr ctx = new_ctx();
};

Md5Digest::Md5Digest() : ctx_(std::make_unique<Context>()) {
  if (EVP_DigestInit_ex(ctx_->ctx.get(), EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("cannot initialise MD5 digest");
  }
}

Md5Digest::~Md5Digest() = default;

namespace {

void digest_update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(ctx, data, size) != 1) {
    throw std::runtime_error("MD5 update failed");
  }
}

}  // namespace

void Md5Digest::update(const void* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  digest_update(ctx_->ctx.get(), data, size);
}

namespace {

// Reads an open file in pieces and feeds every byte it reads, once and in
// order, to the digest and to `scan` when given: what protobuf's reader skips
// is read and fed too, never sought past. Errors met under protobuf's reader
// are kept for rethrow(): none may cross its frames.
class FileFeed final : public CopyingInputStream {
 public:
  // `buffer`: room for the reads of Skip() and drain(), as long as a read may be.
  FileFeed(int fd, const std::string& path, EVP_MD_CTX* digest, ExternalDataScan* scan,
           std::span<unsigned char> buffer) noexcept
      : fd_(fd), path_(path), digest_(digest), scan_(scan), buffer_(buffer) {}

  int Read(void* buffer, int size) override {
    if (failure_) return -1;
    try {
      return static_cast<int>(read_piece(static_cast<unsigned char*>(buffer), static_cast<std::size_t>(size)));
    } catch (...) {  // a FileError or a failed digest update, rethrown by rethrow()
      failure_ = std::current_exception();
      return -1;
    }
  }

  // Reads and feeds what is skipped, as CopyingInputStream's own Skip does,
  // but a read's worth at a time rather than 4 KiB.
  int Skip(int count) override {
    int skipped = 0;
    while (skipped < count) {
      const auto piece = std::min(static_cast<std::size_t>(count - skipped), buffer_.size());
      const int n = Read(buffer_.data(), static_cast<int>(piece));
      if (n <= 0) break;
      skipped += n;
    }
    return skipped;
  }

  // Reads and feeds the rest of the file.
  void drain() {
    while (read_piece(buffer_.data(), buffer_.size()) != 0) {
    }
  }

  // Throws what a read under protobuf's reader met, if anything.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  // Bytes read and fed.
  std::uint64_t size() const noexcept { return size_; }

 private:
  // One read of at most `size` bytes, fed; 0 at the end of the file.
  std::size_t read_piece(unsigned char* data, std::size_t size) {
    ssize_t n;
    while ((n = ::read(fd_, data, size)) < 0) {
      if (errno != EINTR) throw_file_error(errno, path_);
    }
    const auto read = static_cast<std::size_t>(n);
    for (std::size_t offset = 0; offset < read; offset += kScanSlice) {
      const std::size_t slice = std::min(kScanSlice, read - offset);
      digest_update(digest_, data + offset, slice);
      if (scan_ != nullptr) scan_->feed(data + offset, slice);
    }
    size_ += read;
    return read;
  }

  int fd_;
  const std::string& path_;
  EVP_MD_CTX* digest_;
  ExternalDataScan* scan_;
  std::span<unsigned char> buffer_;
  std::uint64_t size_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

namespace {

// Smallest read of a file: a page.
constexpr std::size_t kMinReadSize = std::size_t{1} << 12;

// Bytes to read at a time from a file of `info`, at most `limit`: no more than
// the file holds (and the read that finds its end), so a small file costs no
// large buffer.
std::size_t read_size_for(const struct stat& info, std::size_t limit) {
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t wanted = std::max<std::uint64_t>(size + 1, kMinReadSize);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit));
}

}  // namespace

std::uint64_t Md5Digest::update_file(const std::string& path, ExternalDataScan* scan) {
  std::lock_guard lock(mutex_);
  struct stat info {};
  const Fd fd = open_regular_file(path, info);
  const std::size_t read_size = read_size_for(info, kMd5ReadSize);
  if (buffer_.size() < read_size) buffer_.resize(read_size);
  FileFeed feed(fd.get(), path, ctx_->ctx.get(), scan, std::span(buffer_).first(read_size));
  feed.drain();
  if (scan != nullptr) scan->finish();
  return feed.size();
}

ModelFileWalk Md5Digest::update_model_file(const std::string& path, std::size_t read_size) {
  if (read_size == 0 || read_size > kMd5ReadSize) {
    throw std::invalid_argument("read size must be 1 to " + std::to_string(kMd5ReadSize) + " bytes");
  }
  std::lock_guard lock(mutex_);
  struct stat info {};
  const Fd fd = open_regular_file(path, info);
  read_size = read_size_for(info, read_size);
  if (buffer_.size() < read_size) buffer_.resize(read_size);
  ModelFileWalk walk;
  FileFeed feed(fd.get(), path, ctx_->ctx.get(), &walk.scan, std::span(buffer_).first(read_size));
  {
    CopyingInputStreamAdaptor input(&feed, static_cast<int>(read_size));
    walk.problem = onnx_stream_problem(input, static_cast<std::uint64_t>(info.st_size));
  }
  feed.rethrow();
  // The digest covers every byte, wherever the judgement stopped.
  feed.drain();
  walk.scan.finish();
  walk.size = feed.size();
  return walk;
}

std::string Md5Digest::hexdigest() const {
  std::lock_guard lock(mutex_);
  // Finalise a copy, so that the computation can go on.
  CtxPtr copy = new_ctx();
  if (EVP_MD_CTX_copy_ex(copy.get(), ctx_->ctx.get()) != 1) throw std::runtime_error("MD5 copy failed");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("MD5 final failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string md5_hex_files(const std::vector<std::string>& paths, std::string_view salt) {
  Md5Digest md5;
  for (const auto& path : paths) md5.update_file(path);
  md5.update(salt.data(), salt.size());
  return md5.hexdigest();
}

std::string md5_hex(std::string_view data) {
  Md5Digest md5;
  md5.update(data.data(), data.size());
  return md5.hexdigest();
}

}  // namespace morvane
